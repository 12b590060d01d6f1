#include "velk-platform-settings.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QLockFile>

#include "velk-platform.h"

namespace velk::platform {

namespace {

using namespace std::chrono_literals;

// A writer holds its lock file from the moment after it makes it: one that has stayed empty and
// unheld this long has no live writer.
constexpr auto ABANDONED_AGE = 3s;
// How long an open waits for another process's lock on the store to change before it leaves the
// store unsaved.
constexpr auto LIVE_HOLDER_WAIT = 3s;
constexpr auto LOCK_POLL = 50ms;

std::mutex storeMutex;
QString managerPathOverride;
QString applicationPathOverride;
SettingsWarningSink warningSink = nullptr;
// Stores left unsaved in this run, each with a store that lives as long as the process, so that
// what one use sets the next one reads.
std::set<QString> unsavedStores;
std::vector<QSettings *> *const unsavedKeepers = new std::vector<QSettings *>;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    const int fd;
};

// The store's writer takes "<file>.lock" and holds an advisory lock on it while it writes; to take
// a stale one away it first takes "<file>.lock.rmlock" the same way, and so on for that one. The
// toolkit reads each of them it meets, and opens the store file, without a time-out. The chain
// ends where the name outgrows what a folder takes.
std::vector<QByteArray> lockChain(const QString &path)
{
    std::vector<QByteArray> chain;
    QByteArray lock = QFile::encodeName(path) + ".lock";
    const int folderLength = lock.size() - QFile::encodeName(QFileInfo(path).fileName()).size() - 5;
    for (; lock.size() - folderLength <= NAME_MAX; lock += ".rmlock")
        chain.push_back(lock);
    return chain;
}

const char *kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a device";
}

// The first entry that is not a regular file: the store file (which may be the user's link to
// one of their own) or a lock chain entry. Empty when there is none.
QString blockingEntry(const QString &path)
{
    struct stat info {};
    const QByteArray file = QFile::encodeName(path);
    if (::stat(file.constData(), &info) == 0 && !S_ISREG(info.st_mode))
        return path + QStringLiteral(" is ") + QLatin1String(kindOf(info.st_mode));
    for (const QByteArray &lock : lockChain(path)) {
        if (::lstat(lock.constData(), &info) == 0 && !S_ISREG(info.st_mode))
            return QFile::decodeName(lock) + QStringLiteral(" is ") + QLatin1String(kindOf(info.st_mode));
    }
    return QString();
}

std::chrono::nanoseconds sinceModified(const struct stat &info)
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::seconds(now.tv_sec - info.st_mtim.tv_sec) +
           std::chrono::nanoseconds(now.tv_nsec - info.st_mtim.tv_nsec);
}

// A writer ended between making a lock chain entry and writing its owner into it (it reads the
// machine's and boot's identifiers in between) leaves it empty, and the next writer waits 30 s
// for it as for a live owner's. A live writer's entry is empty and unheld too, between its making
// and its lock: only an entry empty and unheld since ABANDONED_AGE goes. A younger one is watched
// until then; a writer that locks, writes or removes it meanwhile keeps it.
void removeAbandonedLock(const QByteArray &lock)
{
    const Descriptor file(::open(lock.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.fd < 0)
        return;
    const auto watchedUntil = std::chrono::steady_clock::now() + ABANDONED_AGE + LOCK_POLL;
    for (;;) {
        struct stat info {};
        if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0 || info.st_nlink == 0 ||
            info.st_uid != ::geteuid())
            return;
        if (sinceModified(info) >= ABANDONED_AGE) {
            // Held by us, it cannot be taken away and made again by another: the name still
            // leads to it when unlinked.
            struct stat named {};
            if (::flock(file.fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(lock.constData(), &named) == 0 &&
                named.st_dev == info.st_dev && named.st_ino == info.st_ino && named.st_size == 0)
                ::unlink(lock.constData());
            return;
        }
        if (std::chrono::steady_clock::now() >= watchedUntil)
            return;
        std::this_thread::sleep_for(LOCK_POLL);
    }
}

struct LockState {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified {};
    off_t size = 0;
    bool operator==(const LockState &other) const
    {
        return present == other.present && device == other.device && inode == other.inode &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               size == other.size;
    }
};

LockState lockState(const QByteArray &lock)
{
    struct stat info {};
    if (::lstat(lock.constData(), &info) != 0)
        return {};
    return {true, info.st_dev, info.st_ino, info.st_mtim, info.st_size};
}

// The toolkit waits for a held lock without end. A lock that passes from writer to writer is
// waited for by the store as usual; one that stays as it is for LIVE_HOLDER_WAIT is kept by
// another process: the text naming it, else empty. The lock of an ended writer is taken away on
// the way.
QString lockKeeper(const QByteArray &lock)
{
    const LockState first = lockState(lock);
    if (!first.present)
        return QString();
    QLockFile probe(QFile::decodeName(lock));
    if (probe.tryLock(0)) {
        probe.unlock();
        return QString();
    }
    if (probe.error() != QLockFile::LockFailedError)
        return QString();
    const auto until = std::chrono::steady_clock::now() + LIVE_HOLDER_WAIT;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(LOCK_POLL);
        if (!(lockState(lock) == first))
            return QString();
    }
    qint64 pid = 0;
    QString host, application;
    probe.getLockInfo(&pid, &host, &application);
    return QStringLiteral("%1 is held by process %2 (%3)").arg(QFile::decodeName(lock), QString::number(pid), application);
}

void warn(const QString &text)
{
    SettingsWarningSink sink;
    {
        std::lock_guard<std::mutex> guard(storeMutex);
        sink = warningSink;
    }
    if (sink)
        sink(text);
    else
        qWarning("%s", qUtf8Printable(text));
}

// Kept in memory: a name below a device file, where the toolkit can neither read nor make the file
// or its lock, so that its writes fail at once (AccessError).
QString inMemoryName(const QString &path)
{
    return QStringLiteral("/dev/null") + path;
}

// From now on in this run the store is kept in memory, first filled with what its file holds when
// that is a regular file. Said once a run, with why.
std::unique_ptr<QSettings> leaveUnsaved(const QString &path, const QString &why, const QString &remedy)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(storeMutex);
        first = unsavedStores.insert(path).second;
        if (first) {
            auto *keeper = new QSettings(inMemoryName(path), QSettings::NativeFormat);
            struct stat info {};
            if (::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode)) {
                const QSettings saved(path, QSettings::NativeFormat);
                for (const QString &key : saved.allKeys())
                    keeper->setValue(key, saved.value(key));
            }
            unsavedKeepers->push_back(keeper);
        }
    }
    if (first)
        warn(QStringLiteral("Settings store %1 is not saved in this run: %2; %3").arg(path, why, remedy));
    return std::make_unique<QSettings>(inMemoryName(path), QSettings::NativeFormat);
}

bool isUnsaved(const QString &path)
{
    std::lock_guard<std::mutex> guard(storeMutex);
    return unsavedStores.count(path) != 0;
}

std::unique_ptr<QSettings> openPrivateSettings(const QString &path)
{
    if (isUnsaved(path))
        return std::make_unique<QSettings>(inMemoryName(path), QSettings::NativeFormat);
    const QString blocking = blockingEntry(path);
    if (!blocking.isEmpty())
        return leaveUnsaved(path, blocking + QStringLiteral(" where a regular file or nothing belongs"),
                            QStringLiteral("remove it to have the settings saved again"));
    makePrivateFile(path);
    const std::vector<QByteArray> chain = lockChain(path);
    for (const QByteArray &lock : chain)
        removeAbandonedLock(lock);

    const QString holder = lockKeeper(chain.front());
    if (!holder.isEmpty())
        return leaveUnsaved(path, holder,
                            QStringLiteral("end that process, or remove the file if no such process runs, to have "
                                           "the settings saved again"));
    return std::make_unique<QSettings>(path, QSettings::NativeFormat);
}

} // namespace

// The settings writer replaces the file through a temporary copy that takes over the mode of
// the file it replaces; a file that exists with 0600 before the first write therefore stays so.
void makePrivateFile(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir(folder).exists()) {
        QDir().mkpath(folder);
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
    const QByteArray name = QFile::encodeName(path);
    const Descriptor file(::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat info {};
    if (file.fd >= 0 && ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode))
        ::fchmod(file.fd, 0600);
}

void setSettingsWarningSink(SettingsWarningSink sink)
{
    std::lock_guard<std::mutex> guard(storeMutex);
    warningSink = sink;
}

namespace {

QString pathIn(const QString &moved, const char *inConfigurationFolder)
{
    std::lock_guard<std::mutex> guard(storeMutex);
    return moved.isEmpty() ? QDir(configurationFolder()).filePath(QLatin1String(inConfigurationFolder)) : moved;
}

void move(QString *moved, const QString &path)
{
    std::lock_guard<std::mutex> guard(storeMutex);
    *moved = path;
}

} // namespace

QString managerDefaultSettingsPath()
{
    return pathIn(managerPathOverride, "Tolvane/tolvane-management.conf");
}

void setManagerDefaultSettingsPath(const QString &path)
{
    move(&managerPathOverride, path);
}

std::unique_ptr<QSettings> openManagerDefaultSettings()
{
    return openPrivateSettings(managerDefaultSettingsPath());
}

QString managerApplicationSettingsPath()
{
    return pathIn(applicationPathOverride, "Tolvane/TolvaneApp.conf");
}

void setManagerApplicationSettingsPath(const QString &path)
{
    move(&applicationPathOverride, path);
}

std::unique_ptr<QSettings> openManagerApplicationSettings()
{
    return openPrivateSettings(managerApplicationSettingsPath());
}

QString serviceSettingsPath()
{
    return QDir(configurationFolder()).filePath(QStringLiteral("com.velk.tolvane/TolvaneJSONPService.conf"));
}

std::unique_ptr<QSettings> openServiceSettings()
{
    return openPrivateSettings(serviceSettingsPath());
}

} // namespace velk::platform
