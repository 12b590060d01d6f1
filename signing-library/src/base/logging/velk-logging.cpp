#include "velk-logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "velk-platform.h"
#include "velk-platform-clock.h"
#include "velk-test-seams.h"

namespace velk::logging {

namespace {

// The logs hold card holders' names and the pages' addresses: for their owner's eyes only.
constexpr mode_t LogFolderMode = 0700;
constexpr mode_t LogFileMode = 0600;
const char *const SinkName = "velk-log-file";

// Makes the folder (parents as usual) for its owner alone, and takes any other rights off an
// existing real folder of the user's. A folder that is a link, or someone else's, is used as
// it stands: its target may be shared on purpose.
void prepareFolder(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    QDir().mkpath(QFileInfo(folder).absolutePath());
    ::mkdir(path.constData(), LogFolderMode);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != LogFolderMode)
        ::fchmod(fd, LogFolderMode);
    ::close(fd);
}

// Async-signal-safe: opens the path to append without following a link at its end and without
// blocking (a FIFO there must not hold the program's start), and keeps the descriptor only for a
// regular file of the user's, which it sets to 0600. Anything else is left as it is. On failure
// *error (when given) is the open's errno, or 0 when what is there is not such a file.
int openRegularFile(const char *path, int *error = nullptr)
{
    const int fd =
        ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, LogFileMode);
    if (fd < 0) {
        // With O_NOFOLLOW, ELOOP is a link at the path.
        if (error)
            *error = errno == ELOOP ? 0 : errno;
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        if (error)
            *error = 0;
        return -1;
    }
    if ((info.st_mode & 07777) != LogFileMode)
        ::fchmod(fd, LogFileMode);
    return fd;
}

// Why openRegularFile failed, for standard error and the log.
std::string whyNotOpened(const std::string &path, int error)
{
    if (error == 0)
        return path + " is not a regular file of this user's; left as it is, no log written";
    return path + " cannot be opened (" + std::strerror(error) + "), no log written";
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The open log file, shared by the logger's sink and record(). Once set its number stays: a new
// file is put in its place with dup3(2), so a thread writing at that moment, or the crash
// handler, never writes through a number that was closed and given to something else.
std::atomic<int> logDescriptor{-1};
std::atomic<bool> logToStandardOutput{false};
// True from a start that opened the log file: its name is followed, and it is written through
// the descriptor unless there is a gap.
std::atomic<bool> fileLogOn{false};

// The log's path and size bound, changed under rollMutex only; the path copied into a plain
// buffer for the crash handler.
std::string logPath;
std::uint64_t sizeBound = MAX_LOG_FILE_SIZE;
char crashPath[4096];
// Held while the file is checked, rolled or replaced; writers only try it and never wait.
std::mutex rollMutex;

// What this process wrote since the file was last checked, and when the next check is due.
std::atomic<std::uint64_t> bytesSinceCheck{0};
std::atomic<std::int64_t> nextCheckMilliseconds{0};

// A gap in the file log: records are counted and dropped instead of written, while the checks
// go on. OverBound: the file passed twice its bound while another process holds the roll
// lock. Unopened: the log's name could not be opened (after a roll, or to follow another
// process's), so the descriptor holds no file to write to. Set and ended under rollMutex.
enum class Gap { None, OverBound, Unopened };
std::atomic<Gap> gap{Gap::None};
// The writers' side of a gap in one word, so that each record is either written or counted in
// the gap that dropped it, however many write at once: the top bit while records are dropped,
// below it their count. Its end takes the count and clears the bit in one step.
constexpr std::uint64_t Dropping = std::uint64_t(1) << 63;
std::atomic<std::uint64_t> dropState{0};
// Under rollMutex: what the gap's record will say, and when the log may be opened again.
std::string gapCause;
std::int64_t nextOpenMilliseconds = 0;

#ifdef TOLVANE_TEST_SEAMS
std::atomic<std::int64_t> heldCheckClock{0};
#endif

std::int64_t monotonicMilliseconds()
{
#ifdef TOLVANE_TEST_SEAMS
    if (const std::int64_t held = heldCheckClock.load(std::memory_order_relaxed))
        return held;
#endif
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void writeAll(int fd, const char *data, std::size_t size)
{
    while (fd >= 0 && size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        size -= std::size_t(written);
    }
}

// One line in the logger's own layout: "%datetime %level [default] %msg", local time to the
// millisecond.
std::string recordLine(el::Level level, std::string_view message)
{
    timeval now{};
    ::gettimeofday(&now, nullptr);
    const tm local = velk::platform::localTimeOf(now.tv_sec);
    char head[64];
    const int headLength = std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d,%03d %s [default] ",
                                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                         local.tm_min, local.tm_sec, int(now.tv_usec / 1000),
                                         el::LevelHelper::convertToString(level));
    std::string line;
    line.reserve(std::size_t(headLength) + message.size() + 1);
    line.append(head, std::size_t(headLength)).append(message).push_back('\n');
    return line;
}

// Puts fd (or, when it is -1, /dev/null) where the log descriptor is; takes fd over. Without a
// descriptor to spare for /dev/null the old file stays behind the number: a gap keeps records
// out of it.
void installDescriptor(int fd)
{
    const int current = logDescriptor.load(std::memory_order_acquire);
    if (current < 0) {
        logDescriptor.store(fd, std::memory_order_release);
        return;
    }
    if (fd < 0)
        fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0 && ::dup3(fd, current, O_CLOEXEC) >= 0) {
        ::close(fd);
        return;
    }
    if (fd >= 0)
        ::close(fd);
}

// Under rollMutex: records are dropped from now on. Standard error hears of it once per gap,
// and again only when the cause changes.
void beginGap(Gap kind, const std::string &cause)
{
    gapCause = cause;
    if (gap.load(std::memory_order_relaxed) == kind)
        return;
    gap.store(kind, std::memory_order_release);
    dropState.fetch_or(Dropping, std::memory_order_acq_rel);
    // Straight to the descriptor: a gap may come of having no descriptor to spare, where the
    // stream library's own checks may not run.
    const std::string said = "Tolvane: " + cause + "\n";
    writeAll(STDERR_FILENO, said.data(), said.size());
}

// Under rollMutex, with the descriptor on the log's file: the first record after a gap says
// how many were dropped and why, then records are written again.
void endGap()
{
    if (gap.load(std::memory_order_relaxed) == Gap::None)
        return;
    // Records made from here on are written; one made at this moment may come before the notice.
    const std::uint64_t dropped = dropState.exchange(0, std::memory_order_acq_rel) & ~Dropping;
    gap.store(Gap::None, std::memory_order_release);
    const std::string notice =
        recordLine(el::Level::Warning, std::to_string(dropped) + " records were dropped here: " + gapCause);
    writeAll(logDescriptor.load(std::memory_order_acquire), notice.data(), notice.size());
}

// Opens the log's name again by the start's rules. Without a usable file records are dropped,
// never written into the file that had the name, and the open is tried again at most once per
// LOG_CHECK_MILLISECONDS.
void reopenUnderLock(std::int64_t now)
{
    int error = 0;
    const int fd = openRegularFile(logPath.c_str(), &error);
    if (fd < 0) {
        nextOpenMilliseconds = now + LOG_CHECK_MILLISECONDS;
        beginGap(Gap::Unopened, whyNotOpened(logPath, error));
        installDescriptor(-1);
        return;
    }
    installDescriptor(fd);
    endGap();
}

// The lock file beside the log, shared by every process that writes it, tried for one roll and
// never waited for: a process stopped in the middle of a roll, or any other holder, must not
// stop this one.
class RollLock {
public:
    explicit RollLock(const std::string &logFile) : fd_(openRegularFile((logFile + ".lock").c_str()))
    {
        if (fd_ < 0)
            return;
        int taken;
        while ((taken = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        heldElsewhere_ = taken != 0 && errno == EWOULDBLOCK;
    }
    ~RollLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RollLock(const RollLock &) = delete;
    RollLock &operator=(const RollLock &) = delete;

    bool heldElsewhere() const { return heldElsewhere_; }

private:
    int fd_;
    bool heldElsewhere_ = false;
};

// Under rollMutex: follows a file renamed or removed by another process, and rolls a file that
// passed the size bound. Under the lock file the name is looked at again, so that of several
// processes that found the file full only one renames it and the others open its successor.
// While another process holds the lock the roll waits for a later check, and past twice the
// bound the records wait with it, dropped.
void checkTheFileUnderLock(std::int64_t now)
{
    if (gap.load(std::memory_order_relaxed) == Gap::Unopened) {
        if (now >= nextOpenMilliseconds)
            reopenUnderLock(now);
        return;
    }
    const int fd = logDescriptor.load(std::memory_order_acquire);
    struct stat open {};
    struct stat named {};
    if (fd < 0 || ::fstat(fd, &open) != 0)
        return;
    if (!(::lstat(logPath.c_str(), &named) == 0 && sameFile(open, named))) {
        reopenUnderLock(now);
        return;
    }
    // By the size of the file that has the name.
    if (std::uint64_t(named.st_size) < sizeBound) {
        endGap();
        return;
    }
    // A lock file that cannot be had does not stop the roll: the size bound comes first.
    RollLock lock(logPath);
    if (lock.heldElsewhere()) {
        if (std::uint64_t(named.st_size) >= 2 * sizeBound)
            beginGap(Gap::OverBound, logPath + " is past twice its size bound and its roll waits for another "
                                               "process's lock; records dropped until it rolls");
        else
            endGap();
        return;
    }
    if (::lstat(logPath.c_str(), &named) != 0 || !sameFile(open, named) ||
        std::uint64_t(named.st_size) < sizeBound) {
        reopenUnderLock(now);
        return;
    }
    // Renaming over an existing file makes the file system write the renamed one out first,
    // and freeing the older one takes a while too: both wait until the writers have moved
    // on to the new file.
    const std::string older = logPath + ".1";
    const std::string oldest = logPath + ".1.old";
    ::unlink(oldest.c_str());
    const bool retired = ::rename(older.c_str(), oldest.c_str()) == 0;
    ::rename(logPath.c_str(), older.c_str());
    reopenUnderLock(now);
    if (retired)
        ::unlink(oldest.c_str());
}

// Before a record is written: the check when it is due, by one thread while the others write on.
void followTheFile(std::size_t recordSize)
{
    const std::uint64_t written = bytesSinceCheck.fetch_add(recordSize, std::memory_order_relaxed) + recordSize;
    const std::int64_t now = monotonicMilliseconds();
    if (written < LOG_CHECK_BYTES && now < nextCheckMilliseconds.load(std::memory_order_relaxed))
        return;
    std::unique_lock<std::mutex> lock(rollMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    bytesSinceCheck.store(0, std::memory_order_relaxed);
    nextCheckMilliseconds.store(now + LOG_CHECK_MILLISECONDS, std::memory_order_relaxed);
    if (fileLogOn.load(std::memory_order_acquire))
        checkTheFileUnderLock(now);
}

// Set at a crash; records being written then are waited for, later ones dropped, so that the
// crash record comes last.
std::atomic<bool> writingStopped{false};
std::atomic<int> writesUnderway{0};

// True when the records fall in a gap, and then counted in it.
bool countedAsDropped(std::uint64_t records)
{
    std::uint64_t state = dropState.load(std::memory_order_acquire);
    while (state & Dropping) {
        if (dropState.compare_exchange_weak(state, state + records, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            return true;
    }
    return false;
}

// What this thread holds while a HeldRecords scope of its is open: records in their order, and
// their number.
struct Held {
    int scopes = 0;
    bool released = false;
    std::string lines;
    std::uint64_t records = 0;
};
thread_local Held held;

bool holding()
{
    return held.scopes > 0 && !held.released;
}

// One or more whole records, with one write(2).
void writeRecords(const std::string &line, std::uint64_t records)
{
    writesUnderway.fetch_add(1, std::memory_order_seq_cst);
    if (!writingStopped.load(std::memory_order_seq_cst) && fileLogOn.load(std::memory_order_relaxed)) {
        // Counted while dropped too, so that the checks go on through a gap and end it.
        followTheFile(line.size());
        if (!countedAsDropped(records))
            writeAll(logDescriptor.load(std::memory_order_acquire), line.data(), line.size());
    }
    writesUnderway.fetch_sub(1, std::memory_order_seq_cst);
    if (logToStandardOutput.load(std::memory_order_relaxed))
        std::cout << line;
}

void writeRecord(std::string line)
{
    if (!holding()) {
        writeRecords(line, 1);
        return;
    }
    if (held.lines.empty())
        held.lines = std::move(line);
    else
        held.lines.append(line);
    ++held.records;
}

void writeHeld()
{
    if (held.records == 0)
        return;
    std::string lines;
    lines.swap(held.lines);
    const std::uint64_t records = held.records;
    held.records = 0;
    writeRecords(lines, records);
}

// Async-signal-safe: writes the bytes to the log file that has the log's name now, opened anew by
// the start's rules when another process rolled it; false when there is no file log or none can
// be opened.
bool writeToTheLogsName(const char *data, std::size_t size)
{
    const int fd = logDescriptor.load(std::memory_order_acquire);
    if (fd < 0 || !fileLogOn.load(std::memory_order_acquire))
        return false;
    struct stat open {};
    struct stat named {};
    if (::fstat(fd, &open) == 0 && !(::lstat(crashPath, &named) == 0 && sameFile(open, named))) {
        const int successor = openRegularFile(crashPath);
        if (successor >= 0) {
            writeAll(successor, data, size);
            ::close(successor);
            return true;
        }
        // In a gap for want of a file the descriptor holds none of the log's.
        if (gap.load(std::memory_order_acquire) == Gap::Unopened)
            return false;
    }
    writeAll(fd, data, size);
    return true;
}

// At the program's end in a gap: its count, to the log when a file of it can be had, else to
// standard error. Records made after this, by threads still at work, are dropped uncounted.
void reportGapAtExit()
{
    if (writingStopped.load(std::memory_order_seq_cst))
        return;
    std::lock_guard<std::mutex> lock(rollMutex);
    if (gap.load(std::memory_order_relaxed) == Gap::None)
        return;
    const std::uint64_t dropped = dropState.exchange(Dropping, std::memory_order_acq_rel) & ~Dropping;
    const std::string counted = std::to_string(dropped) + " records were dropped ";
    const std::string notice =
        recordLine(el::Level::Warning, counted + "here until the program ended: " + gapCause);
    if (writeToTheLogsName(notice.data(), notice.size()))
        return;
    const std::string said = "Tolvane: " + counted + "until the program ended: " + gapCause + "\n";
    writeAll(STDERR_FILENO, said.data(), said.size());
}

// Each record goes to the file with one write(2) on an append-only descriptor: it is in the
// kernel's hands when LOG returns, so a crash right after loses nothing, and no user-space
// buffer needs flushing (the logger's own file stream sought, wrote and flushed per record,
// all under its global lock, and the service's threads queued on that).
class FileSink : public el::LogDispatchCallback {
protected:
    // Runs under the logger's global lock: records reach the file in the order they were made.
    void handle(const el::LogDispatchData *data) override
    {
        if (data->dispatchAction() != el::base::DispatchAction::NormalLog)
            return;
        const el::LogMessage *message = data->logMessage();
        writeRecord(message->logger()->logBuilder()->build(message, true));
    }
};

} // namespace

std::string logFilePath()
{
    std::lock_guard<std::mutex> lock(rollMutex);
    return logPath;
}

int openLogFile(const std::string &path)
{
    int error = 0;
    const int fd = openRegularFile(path.c_str(), &error);
    if (fd < 0)
        std::cerr << "Tolvane: " << whyNotOpened(path, error) << std::endl;
    return fd;
}

void configureWithPath(const std::string &logFilePath, bool toStandardOutput)
{
    const QString folder = QFileInfo(QString::fromStdString(logFilePath)).absolutePath();
    if (!QFileInfo::exists(folder))
        prepareFolder(folder);
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::Enabled, "true");
    conf.setGlobally(el::ConfigurationType::Format, "%datetime %level [%logger] %msg");
    // The sink writes the file and standard output; the logger's own outputs stay off.
    // Its file name stays the default /dev/null: the logger opens any file it is given with a
    // stream, following a link and waiting on a FIFO, even with ToFile off.
    conf.setGlobally(el::ConfigurationType::ToFile, "false");
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    conf.setGlobally(el::ConfigurationType::MaxLogFileSize, "0");
    el::Loggers::reconfigureLogger("default", conf);
    el::Loggers::setDefaultConfigurations(conf, false);

    el::Helpers::installLogDispatchCallback<FileSink>(SinkName);
    el::Helpers::uninstallLogDispatchCallback<el::base::DefaultLogDispatchCallback>("DefaultLogDispatchCallback");
    logToStandardOutput.store(toStandardOutput);

    std::lock_guard<std::mutex> lock(rollMutex);
    logPath = logFilePath;
    const std::size_t copied = std::min(logFilePath.size(), sizeof crashPath - 1);
    std::memcpy(crashPath, logFilePath.data(), copied);
    crashPath[copied] = '\0';
    sizeBound = velk::testseams::logSizeBound(MAX_LOG_FILE_SIZE);
    bytesSinceCheck.store(0);
    nextCheckMilliseconds.store(monotonicMilliseconds() + LOG_CHECK_MILLISECONDS);
    gap.store(Gap::None);
    dropState.store(0);
    static const bool reportsAtExit = std::atexit(reportGapAtExit) == 0;
    (void)reportsAtExit;
    // Without a usable file at the start there is no file log at all.
    const int fd = openLogFile(logPath);
    installDescriptor(fd);
    fileLogOn.store(fd >= 0, std::memory_order_release);
}

std::string configure(const std::string &logFileName, bool toStandardOutput)
{
    const QString folder = velk::platform::logFolder();
    prepareFolder(folder);
    const std::string path = QDir(folder).filePath(QString::fromStdString(logFileName)).toStdString();
    configureWithPath(path, toStandardOutput);
    return path;
}

namespace {
std::atomic<RecordListener> recordListener{nullptr};
} // namespace

#ifdef TOLVANE_TEST_SEAMS
void holdCheckClock(std::int64_t milliseconds)
{
    heldCheckClock.store(milliseconds, std::memory_order_relaxed);
}
#endif

void setRecordListener(RecordListener listener)
{
    recordListener.store(listener, std::memory_order_release);
}

void record(el::Level level, std::string_view message)
{
    if (const RecordListener listener = recordListener.load(std::memory_order_acquire))
        listener(level, message);
    if (logDescriptor.load(std::memory_order_relaxed) < 0 && !logToStandardOutput.load(std::memory_order_relaxed))
        return;
    writeRecord(recordLine(level, message));
}

HeldRecords::HeldRecords()
{
    ++held.scopes;
}

HeldRecords::~HeldRecords()
{
    if (--held.scopes > 0)
        return;
    try {
        writeHeld();
    } catch (...) { // records lost rather than the process
    }
    held.released = false;
}

void releaseHeldRecords()
{
    if (held.scopes == 0)
        return;
    writeHeld();
    held.released = true;
}

void stopWritingForCrash()
{
    writingStopped.store(true, std::memory_order_seq_cst);
    // Bounded: the crashing thread may itself be inside a write.
    for (int round = 0; round < 200 && writesUnderway.load(std::memory_order_seq_cst) > 0; ++round) {
        const timespec pause{0, 250 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

bool writeCrashRecord(const char *data, std::size_t size)
{
    return writeToTheLogsName(data, size);
}

} // namespace velk::logging
