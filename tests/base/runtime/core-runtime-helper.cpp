// A second process for the tests: holds the snapshot lock, dies holding it, writes a
// snapshot, or prints the computer fingerprint.
//   core-runtime-helper hold <lock>        lock, print "locked", unlock at end of input
//   core-runtime-helper die <lock>         lock, print "locked", exit without unlocking
//   core-runtime-helper hold-touching <lock>
//                                          as hold, touching the lock file every 200 ms
//   core-runtime-helper write <store> <lock> <json-array>
//   core-runtime-helper fingerprint
//   core-runtime-helper settings-write <file> <prefix> <count>
//                                          sets <prefix><n> = n for each n below count, each
//                                          written through at once, as a settings writer does;
//                                          fails when the toolkit says its lock file was taken
//   core-runtime-helper store-set service|manager|application|tls <key> <value>
//                                          sets the key in that store of ours and writes it
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QSettings>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velk-computer.h"
#include "velk-platform-settings.h"
#include "velk-platform-shared.h"

namespace {

int holdLock(const char *path, bool unlockAtEnd, bool touching = false)
{
    QLockFile lock(QString::fromLocal8Bit(path));
    if (!lock.tryLock(5000)) {
        std::fprintf(stderr, "lock failed\n");
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    if (!unlockAtEnd)
        _exit(0); // no destructor: the lock file stays behind
    char buffer[64];
    if (touching) {
        for (;;) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (::poll(&input, 1, 200) == 0) {
                ::utimensat(AT_FDCWD, path, nullptr, 0);
                continue;
            }
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                return 0;
        }
    }
    while (std::fgets(buffer, sizeof(buffer), stdin) != nullptr) {
    }
    return 0;
}

int writeSnapshot(const char *store, const char *lock, const char *json)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, QString::fromLocal8Bit(store));
    velk::platform::setCertificateSnapshotLockPath(QString::fromLocal8Bit(lock));
    QString error;
    const bool written = velk::device::writeCertificateSnapshotToSharedSettings(
        QJsonDocument::fromJson(QByteArray(json)).array(), error);
    std::printf("%s\n", error.toUtf8().constData());
    return written ? 0 : 1;
}

bool lockTaken = false;

void watchLockWarnings(QtMsgType, const QMessageLogContext &, const QString &message)
{
    std::fprintf(stderr, "%s\n", qUtf8Printable(message));
    if (message.contains(QLatin1String("setNativeLocks failed")) ||
        message.contains(QLatin1String("Could not remove our own lock file")))
        lockTaken = true;
}

int writeSettings(const char *file, const char *prefix, int count)
{
    qInstallMessageHandler(watchLockWarnings);
    for (int n = 0; n < count; ++n) {
        QSettings settings(QString::fromLocal8Bit(file), QSettings::NativeFormat);
        settings.setValue(QString::fromLocal8Bit(prefix) + QString::number(n), n);
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            std::fprintf(stderr, "write %d failed\n", n);
            return 1;
        }
    }
    return lockTaken ? 1 : 0;
}

int setInStore(const char *which, const char *key, const char *value)
{
    const std::pair<const char *, std::unique_ptr<velk::platform::SettingsStore> (*)()> openers[] = {
        {"service", velk::platform::openServiceSettings},
        {"manager", velk::platform::openManagerDefaultSettings},
        {"application", velk::platform::openManagerApplicationSettings},
        {"tls", velk::platform::openTlsMaterialSettings}};
    for (const auto &[name, open] : openers) {
        if (std::strcmp(which, name) != 0)
            continue;
        const std::unique_ptr<velk::platform::SettingsStore> settings = open();
        settings->setValue(QString::fromLocal8Bit(key), QString::fromLocal8Bit(value));
        settings->sync();
        std::printf("%s\n", qUtf8Printable(settings->fileName()));
        return settings->status() == QSettings::NoError ? 0 : 1;
    }
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0)
        return holdLock(argv[2], true);
    if (argc == 3 && std::strcmp(argv[1], "hold-touching") == 0)
        return holdLock(argv[2], true, true);
    if (argc == 3 && std::strcmp(argv[1], "die") == 0)
        return holdLock(argv[2], false);
    if (argc == 5 && std::strcmp(argv[1], "write") == 0)
        return writeSnapshot(argv[2], argv[3], argv[4]);
    if (argc == 2 && std::strcmp(argv[1], "fingerprint") == 0) {
        QString fingerprint;
        velk::device::generateUniqueComputerFingerprint(fingerprint);
        std::printf("%s\n", fingerprint.toLatin1().constData());
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "settings-write") == 0)
        return writeSettings(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 5 && std::strcmp(argv[1], "store-set") == 0)
        return setInStore(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: core-runtime-helper hold|hold-touching|die <lock> | write <store> <lock> <json> | fingerprint | "
                         "settings-write <file> <prefix> <count> | store-set <store> <key> <value>\n");
    return 2;
}
