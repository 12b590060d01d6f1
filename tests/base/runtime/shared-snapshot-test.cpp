/*
 * Exercises the certificate snapshot that one process writes to system-wide settings and another
 * reads: the JSON text, its SHA-256 hash, and a last-sent hash that keeps the same snapshot from
 * being delivered twice. Each test starts from a cleared store without a lock file, calls the
 * write, read and mark functions, then checks their results and often the raw keys. The lock tests
 * run a helper process that holds or abandons the lock, since its owner has to be another process.
 * With the test seams compiled in, a fake clock or a longer limit takes the place of the real
 * wait.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <atomic>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "test-support.h"
#include "velk-computer.h"
#include "velk-platform-shared.h"

namespace {

// The tests read and write these keys directly, so they pin the stored layout as well as the
// functions' results; a key renamed in the library has to change here too.
const QString keyVersion = QStringLiteral("shared/cert_snapshot/version");
const QString keyJson = QStringLiteral("shared/cert_snapshot/json");
const QString keyHash = QStringLiteral("shared/cert_snapshot/hash");
const QString keyUpdatedAt = QStringLiteral("shared/cert_snapshot/updatedAtUtc");
// Marking a snapshot as sent writes these two; a later read that finds the same hash in the
// snapshot reports nothing new.
const QString keyLastSentHash = QStringLiteral("manager/lastSentHash");
const QString keyLastSentAt = QStringLiteral("manager/lastSentAtUtc");

// Whole seconds with a literal Z: fractional seconds or an offset such as +03:00 do not match, so
// a local time stamp fails the check.
const QRegularExpression isoUtc(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));

// This process's system-wide store and lock file, in a folder of its own.
const tolvane::test::TempDir &storeFolder()
{
    // Built on first use and kept until the process exits. The same folder serves every test here,
    // which is why SetUp has to clear the settings and the lock file.
    static const tolvane::test::TempDir folder;
    return folder;
}

std::string lockPath()
{
    return storeFolder().file("tolvane_cert_snapshot.lock");
}

// Lowercase hex, 64 characters, over the raw bytes. For a written snapshot those are the compact
// UTF-8 JSON exactly as stored.
QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Text that does not parse, or whose root is not an array, gives an empty array without any
// failure, so a slip in a test literal shows up only in a later comparison.
QJsonArray parseArray(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

// A second process running the test helper.
class Helper {
public:
    // Does not wait for the start: a program that cannot be run shows up later, as false from
    // waitForLock() or -1 from finish().
    explicit Helper(const QStringList &arguments)
    {
        // Keeps standard error apart, so nothing written there can be taken for the "locked" line.
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(QStringLiteral(CORE_RUNTIME_HELPER), arguments);
    }
    // Closing the input lets a holder end by itself; a child that still runs after the wait is
    // killed. A test that returns early on a failed ASSERT therefore leaves no process holding the
    // lock.
    ~Helper()
    {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(tolvane::test::PatientMs))
            process_.kill();
        // Returns at once if the child has already ended; after a kill it collects the child
        // before the QProcess is destroyed.
        process_.waitForFinished(tolvane::test::PatientMs);
    }
    Helper(const Helper &) = delete;
    Helper &operator=(const Helper &) = delete;

    // Waits for the helper's "locked".
    bool waitForLock()
    {
        // Output may arrive in pieces: "lock" without its newline is not a line yet, so the loop
        // waits for more. A time-out, or a child that ends without a line, gives false.
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(tolvane::test::PatientMs))
                return false;
        }
        return process_.readLine().trimmed() == "locked";
    }
    // Ends a holder (end of its input) or waits for a one-shot helper; returns its exit code.
    int finish()
    {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(tolvane::test::PatientMs))
            return -1;
        // A crash gives -1 just as a time-out does, so neither can pass for exit code 0.
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

private:
    QProcess process_;
};

// Gives each test an empty store and no lock file. Folder and settings are common to the whole
// process, so two of these tests must not run at once in it.
class SharedSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the first sharedSettings() call: setPath does not move QSettings
        // objects that already exist. It also keeps the tests off the machine's real system
        // settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope,
                           QString::fromStdString(storeFolder().path()));
        velk::platform::setCertificateSnapshotLockPath(QString::fromStdString(lockPath()));
        // Clears away a lock file that an earlier test may have left, for example one that failed
        // midway.
        QFile::remove(QString::fromStdString(lockPath()));
        sharedSettings()->clear();
        // Writes the cleared state to disk at once, so that a helper process cannot find the
        // previous test's snapshot.
        sharedSettings()->sync();
    }

    // Expects a read that succeeds but has nothing to deliver. All three outputs start with stale
    // content, so a read that merely left them untouched would fail here.
    static void expectNothingNew()
    {
        QJsonArray certificates = parseArray("[1]");
        QString hash = QStringLiteral("stale");
        QString error = QStringLiteral("stale");
        EXPECT_TRUE(velk::device::readSnapshotIfChanged(certificates, hash, error));
        EXPECT_TRUE(certificates.isEmpty());
        EXPECT_TRUE(hash.isEmpty());
        EXPECT_TRUE(error.isEmpty());
    }
};

// Takes one snapshot through write, read and mark, then replaces it by others, which must be
// delivered because their hashes differ from the marked one.
TEST_F(SharedSnapshotTest, WriteReadMarkCycle)
{
    expectNothingNew(); // no snapshot yet

    const QJsonArray first = parseArray(R"([ {"subject": "CN=Ayşe Yılmaz", "serial": "0A1B"} ])");
    // The input names subject first, the expected text serial: QJsonObject keeps its keys sorted,
    // so the order of the input does not change the hash. The non-ASCII name shows that the hash
    // covers UTF-8 bytes.
    const QByteArray firstJson = R"([{"serial":"0A1B","subject":"CN=Ayşe Yılmaz"}])";
    // Preset so that the check after the write proves that success clears an old message.
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(velk::device::writeCertificateSnapshotToSharedSettings(first, error));
    EXPECT_TRUE(error.isEmpty());

    QSettings *settings = sharedSettings();
    EXPECT_EQ(settings->value(keyVersion).toString(), QStringLiteral("1"));
    EXPECT_EQ(settings->value(keyJson).toString(), QString::fromUtf8(firstJson));
    EXPECT_EQ(settings->value(keyHash).toString(), sha256Hex(firstJson));
    EXPECT_TRUE(isoUtc.match(settings->value(keyUpdatedAt).toString()).hasMatch())
        << settings->value(keyUpdatedAt).toString().toStdString();

    QJsonArray certificates;
    QString hash;
    ASSERT_TRUE(velk::device::readSnapshotIfChanged(certificates, hash, error)) << error.toStdString();
    EXPECT_EQ(certificates, first);
    EXPECT_EQ(hash, sha256Hex(firstJson));

    velk::device::markSnapshotSent(hash);
    EXPECT_EQ(settings->value(keyLastSentHash).toString(), hash);
    EXPECT_TRUE(isoUtc.match(settings->value(keyLastSentAt).toString()).hasMatch());
    expectNothingNew();
    expectNothingNew(); // and stays so

    // Nothing is marked from here on, so this read and the next are both measured against the
    // first snapshot's hash.
    const QJsonArray second = parseArray(R"([{"serial":"0C"},{"serial":"0D"}])");
    ASSERT_TRUE(velk::device::writeCertificateSnapshotToSharedSettings(second, error));
    ASSERT_TRUE(velk::device::readSnapshotIfChanged(certificates, hash, error));
    EXPECT_EQ(certificates, second);
    EXPECT_EQ(hash, sha256Hex(R"([{"serial":"0C"},{"serial":"0D"}])"));

    // An empty array is a snapshot too.
    ASSERT_TRUE(velk::device::writeCertificateSnapshotToSharedSettings(QJsonArray(), error));
    ASSERT_TRUE(velk::device::readSnapshotIfChanged(certificates, hash, error));
    // An empty array also stands for "nothing new"; only the hash, filled in here, tells the two
    // apart.
    EXPECT_TRUE(certificates.isEmpty());
    EXPECT_EQ(hash, sha256Hex("[]"));
}

// Each text is stored with its own correct hash, so the hash cannot be the cause of the refusal.
// The object, the string holding "[]" and the number are valid JSON, but the root must be an
// array.
TEST_F(SharedSnapshotTest, StoredTextThatIsNoArrayIsAParseError)
{
    const char *const texts[] = {R"({"serial":"0A"})", "not json", R"([{"serial":"0A"})", "\"[]\"", "5"};
    for (const char *text : texts) {
        sharedSettings()->setValue(keyJson, QString::fromUtf8(text));
        sharedSettings()->setValue(keyHash, sha256Hex(text));
        sharedSettings()->sync();
        // Preset with content: a failed read must empty both, so that a caller cannot go on with
        // old certificates.
        QJsonArray certificates = parseArray("[1]");
        QString hash = QStringLiteral("stale");
        QString error;
        EXPECT_FALSE(velk::device::readSnapshotIfChanged(certificates, hash, error)) << text;
        EXPECT_EQ(error, QStringLiteral("Snapshot JSON parse error.")) << text;
        EXPECT_TRUE(certificates.isEmpty()) << text;
        EXPECT_TRUE(hash.isEmpty()) << text;
    }
}

// Tries the text without a hash, then the hash without its text. Both read as success with empty
// outputs, not as an error.
TEST_F(SharedSnapshotTest, HalfWrittenSnapshotCountsAsNone)
{
    sharedSettings()->setValue(keyJson, QStringLiteral("[1]"));
    sharedSettings()->sync();
    expectNothingNew();
    sharedSettings()->remove(keyJson);
    sharedSettings()->setValue(keyHash, sha256Hex("[1]"));
    sharedSettings()->sync();
    expectNothingNew();
}

// A snapshot left by another program reaches this one, although this one read the store
// before.
TEST_F(SharedSnapshotTest, SnapshotWrittenByAnotherProcessIsPickedUp)
{
    expectNothingNew();
    // The dotted capital İ has to survive the command line and the store as well.
    const char *json = R"([{"serial":"7F","subject":"CN=İsmail"}])";
    Helper writer({QStringLiteral("write"), QString::fromStdString(storeFolder().path()),
                   QString::fromStdString(lockPath()), QString::fromUtf8(json)});
    // The read must not start before the writer has ended, or it could find the store still empty.
    ASSERT_EQ(writer.finish(), 0);

    QJsonArray certificates;
    QString hash;
    QString error;
    ASSERT_TRUE(velk::device::readSnapshotIfChanged(certificates, hash, error)) << error.toStdString();
    EXPECT_EQ(certificates, parseArray(json));
    // The literal is already compact with its keys sorted, so its own hash is that of the stored
    // text.
    EXPECT_EQ(hash, sha256Hex(json));
}

#ifdef TOLVANE_TEST_SEAMS
// The lock's wait on a clock that moves only when the lock pauses between its tries: how long a
// caller waited is read off it, whatever the machine's speed.
class PausedClock : public velk::device::SnapshotLockClock {
public:
    // Registers this object with the lock code; the destructor passes nullptr, so no pointer to a
    // dead clock stays behind.
    PausedClock() { velk::device::setSnapshotLockClockForTests(this); }
    ~PausedClock() override { velk::device::setSnapshotLockClockForTests(nullptr); }
    std::chrono::milliseconds now() override { return elapsed_; }
    // Returns at once instead of sleeping, so a wait of 2 seconds costs the test next to no time.
    void pause(std::chrono::milliseconds span) override { elapsed_ += span; }
    // The time waited since the last call.
    std::chrono::milliseconds waited() { return std::exchange(elapsed_, std::chrono::milliseconds(0)); }

private:
    // Goes back to zero in waited(), so each call under test is measured by itself. Call waited()
    // between two lock attempts, not during one, as now() then jumps back.
    std::chrono::milliseconds elapsed_{0};
};
#endif

// Writers and readers give up on a lock held by a live process after 2 seconds, not before nor
// later, and leave the store as it was.
TEST_F(SharedSnapshotTest, LockHeldByLiveProcessStopsWritersAndReaders)
{
    QString firstError;
    // Goes in before the lock is held: this is the value that the refused write must leave in
    // place.
    ASSERT_TRUE(velk::device::writeCertificateSnapshotToSharedSettings(parseArray(R"(["old"])"), firstError));
    {
        Helper holder({QStringLiteral("hold"), QString::fromStdString(lockPath())});
        // Without this wait the write below could get the lock before the holder does.
        ASSERT_TRUE(holder.waitForLock());
#ifdef TOLVANE_TEST_SEAMS
        // Lives in this block only, so the write after it runs on the normal clock again.
        PausedClock clock;
#endif

        QString error;
        EXPECT_FALSE(velk::device::writeCertificateSnapshotToSharedSettings(parseArray(R"(["new"])"), error));
        EXPECT_EQ(error, QStringLiteral("Could not acquire lock to write snapshot."));
        EXPECT_EQ(sharedSettings()->value(keyJson).toString(), QStringLiteral(R"(["old"])"));
#ifdef TOLVANE_TEST_SEAMS
        // Can be exact, because only the pauses add to the clock and real run time does not count.
        EXPECT_EQ(clock.waited().count(), 2000);
#endif

        QJsonArray certificates;
        QString hash;
        EXPECT_FALSE(velk::device::readSnapshotIfChanged(certificates, hash, error));
        EXPECT_EQ(error, QStringLiteral("Could not acquire lock to read snapshot."));
        EXPECT_TRUE(certificates.isEmpty());
        EXPECT_TRUE(hash.isEmpty());
#ifdef TOLVANE_TEST_SEAMS
        EXPECT_EQ(clock.waited().count(), 2000);
#endif
        EXPECT_EQ(holder.finish(), 0);
    }
    // With the holder gone the same write succeeds, so the refusals left nothing behind that
    // blocks it.
    QString error;
    EXPECT_TRUE(velk::device::writeCertificateSnapshotToSharedSettings(parseArray(R"(["new"])"), error));
    EXPECT_EQ(sharedSettings()->value(keyJson).toString(), QStringLiteral(R"(["new"])"));
}

// The helper ends normally but leaves its lock file, so the writer meets a lock whose owner no
// longer runs.
TEST_F(SharedSnapshotTest, LockOfDeadProcessIsTakenOver)
{
    Helper dying({QStringLiteral("die"), QString::fromStdString(lockPath())});
    ASSERT_TRUE(dying.waitForLock());
    ASSERT_EQ(dying.finish(), 0);
    // Secures the premise: without the file the write would succeed with nothing to take over.
    ASSERT_TRUE(QFile::exists(QString::fromStdString(lockPath())));

    QString error;
    EXPECT_TRUE(velk::device::writeCertificateSnapshotToSharedSettings(parseArray("[1]"), error))
        << error.toStdString();
}

// A lock file without a readable owner is judged by its age alone: past 5 seconds it is
// stale.
TEST_F(SharedSnapshotTest, OwnerlessLockOlderThanFiveSecondsIsStale)
{
    tolvane::test::writeFile(lockPath(), "not a lock record\n");
    utimbuf times{};
    // Backdates the file instead of waiting: 7 seconds is past the limit of 5 with 2 to spare.
    times.actime = times.modtime = std::time(nullptr) - 7;
    ASSERT_EQ(::utime(lockPath().c_str(), &times), 0);

    QString error;
    EXPECT_TRUE(velk::device::writeCertificateSnapshotToSharedSettings(parseArray("[2]"), error))
        << error.toStdString();
}

// Threads of one process share the store object: every snapshot read back must be one
// that was written, with its own hash. Each waits for its turn as long as it takes: a loaded
// machine may hold a turn past the 2 s a caller waits at most (tests above).
TEST_F(SharedSnapshotTest, ConcurrentUseKeepsJsonAndHashTogether)
{
#ifdef TOLVANE_TEST_SEAMS
    velk::device::setSnapshotLockWaitForTests(tolvane::test::PatientMs);
    // Runs on every way out of the test, so the long wait does not carry over to later tests.
    const auto restore = qScopeGuard([] { velk::device::setSnapshotLockWaitForTests(0); });
#endif
    // The threads only count; the one assertion runs on the main thread after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Three threads with eight rounds write 24 different arrays, from [0,0] to [2,7], so no two
    // snapshots share a hash.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 8; ++i) {
                QString error;
                QJsonArray written{t, i};
                if (!velk::device::writeCertificateSnapshotToSharedSettings(written, error))
                    ++failures;
                QJsonArray certificates;
                QString hash;
                // Another thread may have written since, so the result is not compared with this
                // thread's own array. An empty hash is fine too: that snapshot was already marked.
                if (!velk::device::readSnapshotIfChanged(certificates, hash, error))
                    ++failures;
                else if (!hash.isEmpty()) {
                    // Turning the array back into compact JSON restores the stored text, for
                    // example the five characters [1,4], so a hash from another snapshot is
                    // noticed.
                    if (hash != sha256Hex(QJsonDocument(certificates).toJson(QJsonDocument::Compact)))
                        ++failures;
                    velk::device::markSnapshotSent(hash);
                }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
