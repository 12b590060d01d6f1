// The logger's size bound: a file that passes 10 MiB becomes "<name>.1" and a new one starts,
// with writers in one process or several, each record whole and in exactly one of the two files;
// a writer follows a file that another process renamed or removed within its bound; a lock held
// by another process or a file that cannot be opened again makes a gap of counted records, never
// a wait or a write into the renamed file, the count exact with many writers and written at the
// program's end when the gap outlasts it; values from outside are escaped and cut to a known size,
// letters kept and invisible characters escaped as Python's Unicode data names them.

#include <QDir>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test-support.h"
#include "velk-log-values.h"
#include "velk-logging.h"

namespace {

using tolvane::test::TempDir;

constexpr std::uint64_t MiB = 1024 * 1024;

// Whether loggableText accepts a T (a deleted overload does not).
template <typename T, typename = void>
struct takesLoggableText : std::false_type {};
template <typename T>
struct takesLoggableText<T, std::void_t<decltype(velk::logging::loggableText(std::declval<T>()))>>
    : std::true_type {};

// A record of about 200 bytes that names its writer and its number.
std::string numbered(int writer, long number)
{
    return "writer " + std::to_string(writer) + " record " + std::to_string(number) + " " + std::string(160, 'x');
}

// Writes the records numbered [0, count) through both of the logger's paths, alternately.
void writeNumbered(int writer, long count)
{
    for (long n = 0; n < count; ++n) {
        if (n % 2)
            LOG(INFO) << numbered(writer, n);
        else
            velk::logging::record(el::Level::Info, numbered(writer, n));
    }
}

std::uint64_t sizeOf(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? std::uint64_t(info.st_size) : 0;
}

bool exists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Each writer's record numbers in one file, in file order; every line must be a whole record.
std::map<int, std::vector<long>> numbersIn(const std::string &path)
{
    static const QRegularExpression layout("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} INFO \\[default\\] "
                                           "writer (\\d+) record (\\d+) x{160}$");
    std::map<int, std::vector<long>> numbers;
    const QStringList lines = QString::fromUtf8(tolvane::test::readFile(path)).split('\n');
    EXPECT_TRUE(lines.last().isEmpty()) << path << " ends with a whole line";
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const auto match = layout.match(lines.at(i));
        if (!match.hasMatch()) {
            ADD_FAILURE() << path << " line " << i << ": " << lines.at(i).left(300).toStdString();
            continue;
        }
        numbers[match.captured(1).toInt()].push_back(match.captured(2).toLong());
    }
    return numbers;
}

// The log's checks by the clock come only when the test moves this clock on (test builds), so
// that a loaded machine's pause between two records cannot make one due; else the real clock,
// slept on.
class CheckClock {
public:
    CheckClock()
    {
#ifdef TOLVANE_TEST_SEAMS
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        held = std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        velk::logging::holdCheckClock(held);
#endif
    }
    ~CheckClock()
    {
#ifdef TOLVANE_TEST_SEAMS
        velk::logging::holdCheckClock(0);
#endif
    }
    CheckClock(const CheckClock &) = delete;
    CheckClock &operator=(const CheckClock &) = delete;

    // Past one check interval.
    void passInterval()
    {
#ifdef TOLVANE_TEST_SEAMS
        held += velk::logging::LOG_CHECK_MILLISECONDS + 1;
        velk::logging::holdCheckClock(held);
#else
        std::this_thread::sleep_for(std::chrono::milliseconds(velk::logging::LOG_CHECK_MILLISECONDS + 200));
#endif
    }

private:
    std::int64_t held = 0;
};

class LogRoll : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Back to this test process's own log.
        const QByteArray folder = qgetenv("TOLVANE_TEST_LOG_DIR");
        const std::string dir = folder.isEmpty() ? QDir::tempPath().toStdString() : folder.toStdString();
        velk::logging::configureWithPath(dir + "/tolvane-test-" + program_invocation_short_name + ".log");
    }

    TempDir folder;
    const std::string path = folder.file("tolvane-service.log");
};

// 25 MiB from one writer: rolled twice, the older ".1" replaced, no third file; ".1" and the
// current file together hold the newest records without a gap, each file near the bound at most.
TEST_F(LogRoll, OneWriterKeepsTheNewestRecordsInTwoFilesOfBoundedSize)
{
    const long count = long(25 * MiB / 200);
    velk::logging::configureWithPath(path);
    writeNumbered(0, count);

    const QStringList names = QDir(QString::fromStdString(folder.path())).entryList(QDir::Files | QDir::System);
    EXPECT_EQ(names, (QStringList{"tolvane-service.log", "tolvane-service.log.1", "tolvane-service.log.lock"}));
    const std::uint64_t bound = velk::logging::MAX_LOG_FILE_SIZE + velk::logging::LOG_CHECK_BYTES + 4096;
    EXPECT_LE(sizeOf(path), bound);
    EXPECT_LE(sizeOf(path + ".1"), bound);
    EXPECT_GE(sizeOf(path + ".1"), velk::logging::MAX_LOG_FILE_SIZE);

    const std::vector<long> older = numbersIn(path + ".1")[0];
    const std::vector<long> current = numbersIn(path)[0];
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(current.empty());
    for (std::size_t i = 1; i < older.size(); ++i)
        ASSERT_EQ(older[i], older[i - 1] + 1) << "no gap in .1";
    for (std::size_t i = 1; i < current.size(); ++i)
        ASSERT_EQ(current[i], current[i - 1] + 1) << "no gap in the current file";
    EXPECT_EQ(current.front(), older.back() + 1) << "none lost at the roll";
    EXPECT_EQ(current.back(), count - 1) << "the newest record is in the current file";
    EXPECT_GT(older.front(), 0) << "the first .1 was replaced";
}

// Two processes write one file across a roll: every record of each is in ".1" or the current
// file exactly once, each writer's earlier records in ".1" and its later ones in the current file.
TEST_F(LogRoll, TwoProcessesWritingAcrossARollLoseNoRecord)
{
    const long count = long(6 * MiB / 200); // two writers: one roll, not two
    std::vector<pid_t> writers;
    for (int writer = 1; writer <= 2; ++writer) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            velk::logging::configureWithPath(path);
            writeNumbered(writer, count);
            ::_exit(0);
        }
        writers.push_back(child);
    }
    for (const pid_t child : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    ASSERT_TRUE(exists(path + ".1")) << "rolled";
    auto older = numbersIn(path + ".1");
    auto current = numbersIn(path);
    for (int writer = 1; writer <= 2; ++writer) {
        SCOPED_TRACE(writer);
        std::vector<long> all = older[writer];
        all.insert(all.end(), current[writer].begin(), current[writer].end());
        ASSERT_EQ(long(all.size()), count) << "records in .1: " << older[writer].size();
        for (long n = 0; n < count; ++n)
            ASSERT_EQ(all[std::size_t(n)], n) << "each record once, in the order written";
    }
}

// Another process rolled the file (renamed it) or someone removed it: within LOG_CHECK_BYTES of
// records, or LOG_CHECK_MILLISECONDS after its last check, the writer opens the log's name anew.
TEST_F(LogRoll, AWriterFollowsAFileRenamedOrRemovedWithinItsBound)
{
    const std::string record = std::string(100 - 40, 'r'); // 100 bytes with the record's head
    const long withinBound = long(velk::logging::LOG_CHECK_BYTES / 100) + 1;
    const struct {
        const char *what;
        bool remove;
        bool waitForTheClock;
    } cases[] = {
        {"renamed, records follow", false, false},
        {"renamed, a second later", false, true},
        {"removed, records follow", true, false},
        {"removed, a second later", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir own;
        const std::string log = own.file("tolvane-bes.log");
        velk::logging::configureWithPath(log);
        velk::logging::record(el::Level::Info, "before");
        const int moved = c.remove ? ::unlink(log.c_str()) : ::rename(log.c_str(), (log + ".1").c_str());
        ASSERT_EQ(moved, 0);
        if (c.waitForTheClock) {
            std::this_thread::sleep_for(std::chrono::milliseconds(velk::logging::LOG_CHECK_MILLISECONDS + 200));
            velk::logging::record(el::Level::Info, "after");
        } else {
            for (long n = 0; n < withinBound; ++n)
                velk::logging::record(el::Level::Info, record);
            velk::logging::record(el::Level::Info, "after");
        }
        const QByteArray text = tolvane::test::readFile(log);
        EXPECT_TRUE(text.endsWith(" INFO [default] after\n")) << text.right(200).toStdString();
        if (!c.remove) {
            EXPECT_LE(tolvane::test::readFile(log + ".1").count('\n'), withinBound + 1);
        }
        struct stat info {};
        ASSERT_EQ(::lstat(log.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

// The name taken by a link after another process rolled the file: the writer leaves the renamed
// file within its bound as usual, but opens nothing through the link, says so once and runs on.
TEST_F(LogRoll, AFileOpenedAgainAfterARollFollowsTheStartsRules)
{
    const std::string target = folder.file("elsewhere");
    tolvane::test::writeFile(target, "known content\n");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    velk::logging::configureWithPath(path);
    velk::logging::record(el::Level::Info, "before");
    ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

    testing::internal::CaptureStderr();
    const long records = long(2 * velk::logging::LOG_CHECK_BYTES / 100);
    for (long n = 0; n < records; ++n)
        velk::logging::record(el::Level::Info, std::string(60, 'r'));
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_EQ(tolvane::test::readFile(target), "known content\n");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_LE(tolvane::test::readFile(path + ".1").count('\n'), records / 2 + 2) << "the renamed file left";
    EXPECT_EQ(QString::fromStdString(said).count(QString::fromStdString(path)), 1) << said;
}

// A log file of the user's of the given size (sparse: its bytes are not records).
void presized(const std::string &path, std::uint64_t size)
{
    tolvane::test::writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), off_t(size)), 0);
}

// Writes the same 200-byte record (with its head) the given number of times.
void writeRecords(long count)
{
    for (long n = 0; n < count; ++n)
        velk::logging::record(el::Level::Info, std::string(160, 'x'));
}

// After a gap, the first check that is due (the clock's) opens the log's name anew or rolls the
// file: it starts with "<N> records were dropped here: <cause>" as a warning, N the records
// written that are not in ".1", then holds the record that came next.
void expectLoggingResumesWithTheCount(const std::string &path, long written, const char *cause,
                                      CheckClock *clock = nullptr)
{
    if (clock)
        clock->passInterval();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(velk::logging::LOG_CHECK_MILLISECONDS + 200));
    velk::logging::record(el::Level::Info, "after");
    const long landed = long(tolvane::test::readFile(path + ".1").count('\n'));
    EXPECT_GT(landed, 0);
    const QStringList lines = QString::fromUtf8(tolvane::test::readFile(path)).split('\n');
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    static const QRegularExpression notice("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} WARNING \\[default\\] "
                                           "(\\d+) records were dropped here: (.+)$");
    const auto match = notice.match(lines.at(0));
    ASSERT_TRUE(match.hasMatch()) << lines.at(0).toStdString();
    EXPECT_EQ(match.captured(1).toLong(), written - landed);
    EXPECT_TRUE(match.captured(2).contains(QString::fromUtf8(cause))) << lines.at(0).toStdString();
    EXPECT_TRUE(lines.at(1).endsWith(QStringLiteral(" INFO [default] after"))) << lines.at(1).toStdString();
}

// Another process holds the roll lock (one stopped in the middle of a roll, a backup tool) while
// the file passes its bound: the writer never waits for it. The file grows to twice its bound and
// one check's records at most; the records past that are dropped and counted, and once the lock is
// let go the next check rolls the file, whose successor starts by saying how many were dropped.
TEST_F(LogRoll, ALockHeldByAnotherProcessNeitherStopsTheWriterNorLetsTheFileGrowPastTwiceItsBound)
{
    const std::uint64_t twice = 2 * velk::logging::MAX_LOG_FILE_SIZE;
    const std::uint64_t start = twice - 128 * 1024;
    presized(path, start);
    tolvane::test::FileLockHolder holder(path + ".lock", 60000);
    ASSERT_TRUE(holder.holding());
    velk::logging::configureWithPath(path);

    const long written = long(512 * 1024 / 200);
    testing::internal::CaptureStderr();
    writeRecords(written);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_LE(sizeOf(path), twice + velk::logging::LOG_CHECK_BYTES + 200);
    EXPECT_FALSE(exists(path + ".1")) << "rolled under another process's lock";
    EXPECT_EQ(QString::fromStdString(said).count('\n'), 1) << said;
    EXPECT_NE(said.find(path + " is past twice its size bound"), std::string::npos) << said;
    ASSERT_TRUE(holder.release()) << "the writer waited for the lock";

    expectLoggingResumesWithTheCount(path, written, "another process's lock");
}

// The file opened again after this process's own roll cannot be opened (no descriptor left: the
// lock file and /dev/null cannot be opened either): nothing more goes into the renamed file. The
// records are dropped and counted, standard error says why once, and once a descriptor is free
// the log's name is opened again and its first record gives the count.
TEST_F(LogRoll, AReopenThatFailsWritesNothingIntoTheRenamedFileAndLoggingResumesWithTheCount)
{
    // The roll comes at the first check by the bytes, after some records landed.
    CheckClock clock;
    presized(path, velk::logging::MAX_LOG_FILE_SIZE);
    velk::logging::configureWithPath(path);

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit none = original;
    none.rlim_cur = rlim_t(lowest); // every open now fails with EMFILE
    const long written = long(3 * velk::logging::LOG_CHECK_BYTES / 200);
    testing::internal::CaptureStderr();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    writeRecords(written);
    const std::uint64_t renamedSize = sizeOf(path + ".1");
    const bool named = exists(path);
    ::setrlimit(RLIMIT_NOFILE, &original);
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(named) << "a file was opened without a descriptor to spare";
    const long landed = long(tolvane::test::readFile(path + ".1").count('\n'));
    EXPECT_GT(landed, 0);
    EXPECT_LE(landed * 200, long(velk::logging::LOG_CHECK_BYTES) + 200) << "records after the roll went into .1";
    EXPECT_EQ(QString::fromStdString(said).count('\n'), 1) << said;
    EXPECT_NE(said.find(path), std::string::npos) << said;
    EXPECT_NE(said.find("Too many open files"), std::string::npos) << said;
    EXPECT_EQ(said.find("not a regular file"), std::string::npos) << said;

    // Tried again at most once per check interval: the next one after the limit is back.
    expectLoggingResumesWithTheCount(path, written, "Too many open files", &clock);
    EXPECT_EQ(sizeOf(path + ".1"), renamedSize) << "nothing more in the renamed file";
}

// The notice among a file's lines: how many records it says were dropped; -1 without one (the
// test fails when there are several). *records gets the other lines.
long noticedCount(const std::string &path, long *records = nullptr)
{
    static const QRegularExpression notice("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} WARNING \\[default\\] "
                                           "(\\d+) records were dropped here");
    long count = -1;
    long others = 0;
    const QList<QByteArray> lines = tolvane::test::readFile(path).split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const auto match = notice.match(QString::fromUtf8(lines.at(i)));
        if (!match.hasMatch()) {
            ++others;
            continue;
        }
        EXPECT_EQ(count, -1) << path << ": a second notice: " << lines.at(i).toStdString();
        count = match.captured(1).toLong();
    }
    if (records)
        *records = others;
    return count;
}

// Eight threads write while the file is past twice its bound and another process holds the roll
// lock; the lock is let go while they write on, so the gap ends under them. Each record they made
// is in ".1", in the new file or in the notice's count: none missing from the count, none counted
// twice. Several rounds: the gap's end meets the writers at a different point each time.
TEST_F(LogRoll, EightWritersAtTheGapsEndAreCountedExactly)
{
    constexpr int writers = 8;
    constexpr long mostPerWriter = 200000; // the new file stays far below its bound
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        TempDir own;
        const std::string log = own.file("tolvane-service.log");
        presized(log, 2 * velk::logging::MAX_LOG_FILE_SIZE - 64 * 1024);
        tolvane::test::FileLockHolder holder(log + ".lock", 60000);
        ASSERT_TRUE(holder.holding());
        velk::logging::configureWithPath(log);

        std::atomic<bool> stop{false};
        std::vector<long> written(writers, 0);
        std::atomic<long> made{0};
        std::vector<std::thread> threads;
        testing::internal::CaptureStderr();
        for (int writer = 0; writer < writers; ++writer) {
            threads.emplace_back([&, writer] {
                for (long n = 0; n < mostPerWriter && !stop.load(std::memory_order_relaxed); ++n) {
                    velk::logging::record(el::Level::Info, std::string(160, 'x'));
                    ++written[std::size_t(writer)];
                    ++made;
                }
            });
        }
        // Until the writers have begun `count` more records than they had at the call: counted,
        // not timed, since a loaded machine may give them no turn for a while.
        const auto madeAfter = [&made](long count) {
            const long from = made;
            for (int waited = 0; made < from + writers + count && waited < tolvane::test::PatientMs; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        // Into the gap: the file reaches twice its bound, then stops growing while the writers
        // make records (the check that begins the gap may lose its turn for a while).
        for (int waited = 0;
             sizeOf(log) < 2 * velk::logging::MAX_LOG_FILE_SIZE && waited < tolvane::test::PatientMs; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (std::uint64_t before = 0; before != sizeOf(log) && made < writers * mostPerWriter;) {
            before = sizeOf(log);
            madeAfter(1000);
        }
        const bool held = holder.release();
        // The roll that ends the gap, with the writers still at work.
        for (int waited = 0; !exists(log + ".1") && waited < tolvane::test::PatientMs; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        madeAfter(100);
        stop = true;
        for (std::thread &thread : threads)
            thread.join();
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(held) << "the writers waited for the lock";
        ASSERT_TRUE(exists(log + ".1")) << said;

        long total = 0;
        for (const long count : written)
            total += count;
        const long landed = long(tolvane::test::readFile(log + ".1").count('\n'));
        long after = 0;
        const long dropped = noticedCount(log, &after);
        ASSERT_GT(dropped, 0) << said;
        EXPECT_GT(after, 0) << "the writers stopped before the gap ended";
        EXPECT_LT(after + landed, total) << "nothing was dropped";
        EXPECT_EQ(landed + dropped + after, total) << "in .1: " << landed << ", counted: " << dropped
                                                    << ", after the gap: " << after;
    }
}

// A process that ends while it drops records writes their count at its end: to the log when a
// file of the log's can be had (the one past its bound, or the name opened anew), else to
// standard error.
TEST_F(LogRoll, AProcessEndingInAGapWritesItsCountToTheLogOrElseToStandardError)
{
    // Held for the children too: their first check comes by the bytes, after some records landed.
    CheckClock clock;
    enum class Where { LogFile, NewFile, StandardError };
    const struct {
        const char *what;
        bool overBound;       // else the file is due to roll and its successor cannot be opened
        bool descriptorsBack; // the limit on descriptors is lifted before the end
        Where where;
    } cases[] = {
        {"past twice its bound, another process holding the lock", true, false, Where::LogFile},
        {"not opened again after the roll, a descriptor free at the end", false, true, Where::NewFile},
        {"not opened again after the roll, none free at the end", false, false, Where::StandardError},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir own;
        const std::string log = own.file("tolvane-bes.log");
        const std::string errors = own.file("stderr");
        const long written = long(3 * velk::logging::LOG_CHECK_BYTES / 200);
        presized(log, c.overBound ? 2 * velk::logging::MAX_LOG_FILE_SIZE - 32 * 1024 : velk::logging::MAX_LOG_FILE_SIZE);
        tolvane::test::FileLockHolder holder(log + ".lock", 60000);
        if (c.overBound) {
            ASSERT_TRUE(holder.holding());
        } else {
            holder.release();
        }

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int errorFile = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (errorFile < 0 || ::dup2(errorFile, STDERR_FILENO) < 0)
                ::_exit(3);
            ::close(errorFile);
            velk::logging::configureWithPath(log);
            rlimit original{};
            ::getrlimit(RLIMIT_NOFILE, &original);
            if (!c.overBound) {
                const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                ::close(lowest);
                rlimit none = original;
                none.rlim_cur = rlim_t(lowest);
                if (lowest < 0 || ::setrlimit(RLIMIT_NOFILE, &none) != 0)
                    ::_exit(4);
            }
            writeRecords(written);
            if (c.descriptorsBack)
                ::setrlimit(RLIMIT_NOFILE, &original);
            std::exit(0); // through the program's end, not around it
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_LT(WEXITSTATUS(status), 3) << "the child's set-up failed";

        const std::string said = tolvane::test::readFile(errors).toStdString();
        static const QRegularExpression saidCount("Tolvane: (\\d+) records were dropped");
        const auto saidMatch = saidCount.match(QString::fromStdString(said));
        if (c.where == Where::LogFile) {
            long landed = 0;
            const long dropped = noticedCount(log, &landed);
            EXPECT_EQ(dropped, written - landed) << said;
            EXPECT_GT(landed, 0);
            EXPECT_TRUE(tolvane::test::readFile(log).trimmed().endsWith("another process's lock; records dropped "
                                                                        "until it rolls"))
                << "the count is the last line";
        } else {
            const long landed = long(tolvane::test::readFile(log + ".1").count('\n'));
            EXPECT_GT(landed, 0);
            if (c.where == Where::NewFile) {
                long others = 0;
                EXPECT_EQ(noticedCount(log, &others), written - landed) << said;
                EXPECT_EQ(others, 0);
            } else {
                EXPECT_FALSE(exists(log)) << "a file was opened without a descriptor to spare";
                ASSERT_TRUE(saidMatch.hasMatch()) << said;
                EXPECT_EQ(saidMatch.captured(1).toLong(), written - landed) << said;
                EXPECT_NE(said.find("Too many open files"), std::string::npos) << said;
            }
        }
        if (c.where != Where::StandardError) {
            EXPECT_FALSE(saidMatch.hasMatch()) << "the count went to the log: " << said;
        }
    }
}

// The UTF-8 form of a code point.
std::string utf8Of(char32_t codePoint)
{
    std::string bytes;
    if (codePoint < 0x80) {
        bytes += char(codePoint);
    } else if (codePoint < 0x800) {
        bytes += char(0xc0 | (codePoint >> 6));
        bytes += char(0x80 | (codePoint & 0x3f));
    } else if (codePoint < 0x10000) {
        bytes += char(0xe0 | (codePoint >> 12));
        bytes += char(0x80 | ((codePoint >> 6) & 0x3f));
        bytes += char(0x80 | (codePoint & 0x3f));
    } else {
        bytes += char(0xf0 | (codePoint >> 18));
        bytes += char(0x80 | ((codePoint >> 12) & 0x3f));
        bytes += char(0x80 | ((codePoint >> 6) & 0x3f));
        bytes += char(0x80 | (codePoint & 0x3f));
    }
    return bytes;
}

// Values from outside, in each form a record takes them: well-formed letters, marks, numbers,
// punctuation, symbols and spaces kept; controls, format characters, line and paragraph
// separators, private-use and unassigned characters, the backslash and ill-formed bytes escaped
// as \xHH a byte; whole up to 1,024 bytes of that, otherwise cut before the character (or its
// escapes) that would pass it and marked with the value's full size in bytes (a QString's UTF-8).
// The categories of the characters are Python's unicodedata's.
TEST(LoggedValues, EveryFormIsEscapedThenCutAtItsBound)
{
    const std::string a1023(1023, 'a');
    const struct {
        const char *what;
        std::string value;
        std::string expected;
        bool sameInAQString; // fromUtf8 replaces ill-formed bytes and drops a leading byte-order mark
    } cases[] = {
        {"empty", "", "", true},
        {"short", "https://example.test/page", "https://example.test/page", true},
        {"a line break before a forged record", "v\n2024-05-01 10:00:00,000 INFO [default] x",
         "v\\x0A2024-05-01 10:00:00,000 INFO [default] x", true},
        {"a carriage return, a tab, ESC, DEL and a backslash", "\r\t\x1b\x7f\\", "\\x0D\\x09\\x1B\\x7F\\x5C", true},
        // Kept (L*, M*, N*, P*, S*, Zs).
        {"Turkish letters (Lu, Ll)", "AY\xc5\x9e" "E \xc3\x87\xc4\xb1nar, //\xc4\xb0mzalar, K\xc3\xb6k \xc4\x9f\xc3\xbc",
         "AY\xc5\x9e" "E \xc3\x87\xc4\xb1nar, //\xc4\xb0mzalar, K\xc3\xb6k \xc4\x9f\xc3\xbc", true},
        {"a combining acute (Mn), an Arabic-Indic zero (Nd)", "e\xcc\x81 \xd9\xa0", "e\xcc\x81 \xd9\xa0", true},
        {"an em dash (Pd), guillemets (Pi, Pf)", "\xe2\x80\x94\xc2\xab\xc2\xbb", "\xe2\x80\x94\xc2\xab\xc2\xbb", true},
        {"a euro sign (Sc), a check mark and a face (So)", "\xe2\x82\xac\xe2\x9c\x93\xf0\x9f\x98\x80",
         "\xe2\x82\xac\xe2\x9c\x93\xf0\x9f\x98\x80", true},
        {"a no-break and an ideographic space (Zs)", "a\xc2\xa0" "b\xe3\x80\x80", "a\xc2\xa0" "b\xe3\x80\x80", true},
        // Escaped (Cc, Cf, Zl, Zp, Co, Cn).
        {"C1 controls NEL and CSI (Cc)", "a\xc2\x85" "b\xc2\x9b" "2J", "a\\xC2\\x85b\\xC2\\x9B2J", true},
        {"a byte-order mark before an action (Cf)", "\xef\xbb\xbfinitialize", "\\xEF\\xBB\\xBFinitialize", false},
        {"zero width space, left-to-right and right-to-left marks (Cf)", "a\xe2\x80\x8b" "b\xe2\x80\x8e\xe2\x80\x8f",
         "a\\xE2\\x80\\x8Bb\\xE2\\x80\\x8E\\xE2\\x80\\x8F", true},
        {"a right-to-left override and a word joiner (Cf)", "\xe2\x80\xae" "fdp.exe\xe2\x81\xa0",
         "\\xE2\\x80\\xAEfdp.exe\\xE2\\x81\\xA0", true},
        {"isolates and the Arabic letter mark (Cf)", "\xe2\x81\xa6" "x\xe2\x81\xa9\xd8\x9c",
         "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9\\xD8\\x9C", true},
        {"a soft hyphen (Cf) and a language tag (Cf, four bytes)", "Ay\xc2\xad" "\xf3\xa0\x80\x81",
         "Ay\\xC2\\xAD\\xF3\\xA0\\x80\\x81", true},
        {"line and paragraph separators (Zl, Zp)", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9",
         true},
        {"a private-use (Co) and an unassigned (Cn) character", "\xee\x80\x80\xcd\xb8", "\\xEE\\x80\\x80\\xCD\\xB8",
         true},
        // Ill-formed: each byte of its own.
        {"Latin-1 and a lone continuation byte", "\xe7" "a\x80", "\\xE7a\\x80", false},
        {"a lead byte without its continuation", "\xc5" "A\xe2\x80", "\\xC5A\\xE2\\x80", false},
        {"an overlong slash", "\xc0\xaf", "\\xC0\\xAF", false},
        {"an encoded surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80", false},
        {"above U+10FFFF, and bytes that start nothing", "\xf4\x90\x80\x80\xfe\xff", "\\xF4\\x90\\x80\\x80\\xFE\\xFF",
         false},
        {"a letter after an ill-formed lead byte", "\xe0\xc3\xa7", "\\xE0\xc3\xa7", false},
        // The bound, at a character's edge.
        {"exactly 1024 bytes", a1023 + "b", a1023 + "b", true},
        {"1025 bytes", a1023 + "bc", a1023 + "b [cut, 1025 bytes]", true},
        {"a two-byte letter ending at byte 1024", a1023.substr(1) + "\xc3\xa7", a1023.substr(1) + "\xc3\xa7", true},
        {"a two-byte letter that would pass byte 1024", a1023 + "\xc3\xa7", a1023 + " [cut, 1025 bytes]", true},
        {"a four-byte symbol that would pass byte 1024", std::string(1021, 'a') + "\xf0\x9f\x98\x80",
         std::string(1021, 'a') + " [cut, 1025 bytes]", true},
        {"a format character's escapes ending at byte 1024", std::string(1012, 'a') + "\xef\xbb\xbf",
         std::string(1012, 'a') + "\\xEF\\xBB\\xBF", true},
        {"a format character's escapes that would pass byte 1024", std::string(1013, 'a') + "\xef\xbb\xbf",
         std::string(1013, 'a') + " [cut, 1016 bytes]", true},
        {"200 kB with a line break at the start", "\n" + std::string(200 * 1024, 'u'),
         "\\x0A" + std::string(1020, 'u') + " [cut, 204801 bytes]", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(velk::logging::loggableText(std::string_view(c.value)), c.expected);
        EXPECT_EQ(velk::logging::loggableText(QByteArray::fromStdString(c.value)), c.expected);
        if (c.sameInAQString) {
            EXPECT_EQ(velk::logging::loggableText(QString::fromStdString(c.value)), c.expected);
        }
    }
    EXPECT_EQ(velk::logging::loggableText(std::string_view("a\0b", 3)), "a\\x00b");
    EXPECT_EQ(velk::logging::loggableText(std::string("a\0b", 3)), "a\\x00b");
    EXPECT_EQ(velk::logging::loggableText(QByteArray("a\0b", 3)), "a\\x00b");
    // A C string loses what follows a NUL: no value is taken as one.
    static_assert(!takesLoggableText<const char *>::value);
    static_assert(!takesLoggableText<char *>::value);
    static_assert(takesLoggableText<std::string>::value && takesLoggableText<QByteArray>::value);
}

// Each character alone and between letters, as Python's unicodedata places it: kept as it is, or
// written as the escapes of its bytes. Only the characters whose category Unicode 3.2 and Python's
// own version give alike are asked about, so the toolkit's Unicode version agrees on them.
TEST(LoggedValues, EachCharacterIsKeptOrEscapedByItsCategory)
{
    std::string runs;
    ASSERT_EQ(tolvane::test::runCommand("/usr/bin/python3 " + tolvane::test::shellQuote(tolvane::test::sourcePath(
                                                          "tests/base/logging/log-value-categories.py")),
                                        &runs),
              0)
        << runs;
    long asked = 0;
    int wrong = 0;
    for (const QString &line : QString::fromStdString(runs).split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(' ');
        ASSERT_EQ(fields.size(), 3) << line.toStdString();
        const bool kept = fields[2] == QLatin1String("kept");
        for (uint codePoint = fields[0].toUInt(nullptr, 16); codePoint <= fields[1].toUInt(nullptr, 16); ++codePoint) {
            const std::string bytes = utf8Of(codePoint);
            std::string expected = bytes;
            if (!kept) {
                expected.clear();
                static const char HEX[] = "0123456789ABCDEF";
                for (const char c : bytes) {
                    const auto byte = static_cast<unsigned char>(c);
                    expected += std::string("\\x") + HEX[byte >> 4] + HEX[byte & 0x0f];
                }
            }
            ++asked;
            if (velk::logging::loggableText("x" + bytes + "y") != "x" + expected + "y" && ++wrong <= 20)
                ADD_FAILURE() << "U+" << QString::number(codePoint, 16).toUpper().toStdString() << " should be "
                              << (kept ? "kept" : "escaped");
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(asked, 1000000) << "the reference named too few characters";
}

} // namespace
