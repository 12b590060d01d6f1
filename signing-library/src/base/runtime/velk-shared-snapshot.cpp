#include "velk-computer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLockFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "velk-platform-shared.h"

namespace {

const QString keyVersion = QStringLiteral("shared/cert_snapshot/version");
const QString keyJson = QStringLiteral("shared/cert_snapshot/json");
const QString keyHash = QStringLiteral("shared/cert_snapshot/hash");
const QString keyUpdatedAt = QStringLiteral("shared/cert_snapshot/updatedAtUtc");
const QString keyLastSentHash = QStringLiteral("manager/lastSentHash");
const QString keyLastSentAt = QStringLiteral("manager/lastSentAtUtc");

constexpr int staleLockMilliseconds = 5000;
constexpr int lockWaitMilliseconds = 2000;
// A lock file held by another process is tried again this often within the wait.
constexpr std::chrono::milliseconds lockRetry{100};
#ifdef TOLVANE_TEST_SEAMS
std::atomic<int> testLockWaitMilliseconds{0};
std::atomic<velk::device::SnapshotLockClock *> testLockClock{nullptr};
#endif

class SteadyClock : public velk::device::SnapshotLockClock {
public:
    std::chrono::milliseconds now() override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    void pause(std::chrono::milliseconds span) override { std::this_thread::sleep_for(span); }
};

velk::device::SnapshotLockClock &lockClock()
{
    static SteadyClock steady;
#ifdef TOLVANE_TEST_SEAMS
    if (velk::device::SnapshotLockClock *clock = testLockClock.load())
        return *clock;
#endif
    return steady;
}

int lockWait()
{
#ifdef TOLVANE_TEST_SEAMS
    if (const int wait = testLockWaitMilliseconds.load())
        return wait;
#endif
    return lockWaitMilliseconds;
}

// One QSettings object is not safe to use from several threads at once; every access of
// this module goes through this mutex. Texts cross into and out of the store as fresh
// copies made under it, so no text data stays shared between the store and a caller.
std::mutex settingsMutex;

QString utcNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

// Threads of this process queue here before they compete for the lock file, whose
// polling would otherwise let one thread starve while others take turns.
std::mutex snapshotTurnMutex;
std::condition_variable snapshotTurnFree;
bool snapshotTurnTaken = false;

// The snapshot lock of this computer, taken within 2 seconds in all; held until the
// object goes.
class SnapshotLock {
public:
    SnapshotLock() : file_(velk::platform::certificateSnapshotLockPath())
    {
        velk::device::SnapshotLockClock &clock = lockClock();
        const std::chrono::milliseconds deadline = clock.now() + std::chrono::milliseconds(lockWait());
        {
            std::unique_lock<std::mutex> turn(snapshotTurnMutex);
            while (snapshotTurnTaken) {
                const std::chrono::milliseconds left = deadline - clock.now();
                if (left.count() <= 0)
                    return;
                snapshotTurnFree.wait_for(turn, std::min(left, lockRetry));
            }
            snapshotTurnTaken = true;
        }
        file_.setStaleLockTime(staleLockMilliseconds);
        for (;;) {
            // One try, which also takes over a stale lock.
            locked_ = file_.tryLock(0);
            if (locked_ || file_.error() != QLockFile::LockFailedError)
                break;
            const std::chrono::milliseconds left = deadline - clock.now();
            if (left.count() <= 0)
                break;
            clock.pause(std::min(left, lockRetry));
        }
        if (!locked_)
            releaseTurn();
    }
    ~SnapshotLock()
    {
        if (locked_) {
            file_.unlock();
            releaseTurn();
        }
    }
    SnapshotLock(const SnapshotLock &) = delete;
    SnapshotLock &operator=(const SnapshotLock &) = delete;

    bool locked() const { return locked_; }

private:
    static void releaseTurn()
    {
        {
            std::lock_guard<std::mutex> turn(snapshotTurnMutex);
            snapshotTurnTaken = false;
        }
        snapshotTurnFree.notify_one();
    }

    QLockFile file_;
    bool locked_ = false;
};

} // namespace

QSettings *sharedSettings()
{
    // Never destroyed: it must outlive every user, up to process exit.
    static QSettings *const settings =
        new QSettings(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("Tolvane"),
                      QStringLiteral("SharedSettings"));
    return settings;
}

namespace velk::device {

bool writeCertificateSnapshotToSharedSettings(const QJsonArray &certificates, QString &error)
{
    error.clear();
    const QByteArray json = QJsonDocument(certificates).toJson(QJsonDocument::Compact);
    const QByteArray hash = QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex();

    SnapshotLock lock;
    if (!lock.locked()) {
        error = QStringLiteral("Could not acquire lock to write snapshot.");
        return false;
    }
    QSettings *settings = sharedSettings();
    std::lock_guard<std::mutex> guard(settingsMutex);
    settings->setValue(keyVersion, QStringLiteral("1"));
    settings->setValue(keyJson, QString::fromUtf8(json));
    settings->setValue(keyHash, QString::fromLatin1(hash));
    settings->setValue(keyUpdatedAt, utcNow());
    settings->sync();
    return true;
}

bool readSnapshotIfChanged(QJsonArray &certificates, QString &hash, QString &error)
{
    error.clear();
    certificates = QJsonArray();
    hash.clear();

    QByteArray storedJson;
    QByteArray storedHash;
    {
        SnapshotLock lock;
        if (!lock.locked()) {
            error = QStringLiteral("Could not acquire lock to read snapshot.");
            return false;
        }
        QSettings *settings = sharedSettings();
        std::lock_guard<std::mutex> guard(settingsMutex);
        // Another program may have written since this process last looked.
        settings->sync();
        storedJson = settings->value(keyJson).toString().toUtf8();
        storedHash = settings->value(keyHash).toString().toUtf8();
    }
    if (storedJson.isEmpty() || storedHash.isEmpty())
        return true;

    QByteArray lastSent;
    {
        QSettings *settings = sharedSettings();
        std::lock_guard<std::mutex> guard(settingsMutex);
        lastSent = settings->value(keyLastSentHash).toString().toUtf8();
    }
    if (lastSent == storedHash)
        return true;

    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(storedJson, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
        error = QStringLiteral("Snapshot JSON parse error.");
        return false;
    }
    certificates = document.array();
    hash = QString::fromUtf8(storedHash);
    return true;
}

void markSnapshotSent(const QString &hash)
{
    const QByteArray sent = hash.toUtf8();
    QSettings *settings = sharedSettings();
    std::lock_guard<std::mutex> guard(settingsMutex);
    settings->setValue(keyLastSentHash, QString::fromUtf8(sent));
    settings->setValue(keyLastSentAt, utcNow());
    settings->sync();
}

#ifdef TOLVANE_TEST_SEAMS
void setSnapshotLockWaitForTests(int milliseconds)
{
    testLockWaitMilliseconds.store(milliseconds);
}

void setSnapshotLockClockForTests(SnapshotLockClock *clock)
{
    testLockClock.store(clock);
}
#endif

} // namespace velk::device
