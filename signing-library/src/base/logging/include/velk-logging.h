#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <QString>

#include <easylogging++.h>

namespace velk::logging {

// A log file that passes this size is renamed to "<name>.1" (an older one replaced) and a new
// one started, so that one program's logs never take much more than twice this. The roll takes
// "<name>.lock" and never waits for it: while another process holds it the roll is left to a
// later check, the file may grow to twice this, and records past that are dropped (counted,
// the count the first record after; a program that ends first writes it at its end, to the log
// when it can, else to standard error). Test builds: TOLVANE_TEST_LOG_BOUND (velk-test-seams.h).
constexpr std::uint64_t MAX_LOG_FILE_SIZE = 10 * 1024 * 1024;
// A writer checks that its file still has the log's name, and rolls it when due, after this
// many bytes written by its own process or this long after the last check, whichever is first:
// records that land in a file renamed by another process stay within that bound.
constexpr std::uint64_t LOG_CHECK_BYTES = 64 * 1024;
constexpr int LOG_CHECK_MILLISECONDS = 1000;

// Sets up the logger "default" for one program: its file in the log folder,
// the record format "%datetime %level [%logger] %msg", each record written through at once,
// rolled at MAX_LOG_FILE_SIZE, standard output as given (off for the programs).
// A real log folder of the user's is made or tightened to 0700; a folder that is a link is used
// as it stands. Returns the full path of the log file.
std::string configure(const std::string &logFileName, bool toStandardOutput = false);

// Same, with an explicit log file path (tests): a missing folder made 0700.
// The file is used only when it is a regular file of the user's (opened without following a
// link and without blocking), and then set to 0600; anything else at the path is left
// untouched, said once on standard error, and the program runs on without a file log. The file
// opened again after a roll follows the same rules; until it opens (tried again at most once per
// LOG_CHECK_MILLISECONDS) records are dropped and counted, never written into the renamed file,
// and standard error hears the cause once.
// Each record reaches the file with one write(2) when LOG returns (nothing is left in a
// buffer at a crash); records of all loggers go to this one file.
void configureWithPath(const std::string &logFilePath, bool toStandardOutput = false);

// The log file's path as last configured; empty before.
std::string logFilePath();

// Opens a file to append to by the rules above; -1 (and one line on standard error) otherwise.
int openLogFile(const std::string &path);

// One record of the logger "default" in its layout, written to the configured file with one
// write(2) and without the logger's locks: for records made on every request by many threads
// at once, where those locks would queue them. Records from one thread stay in their order;
// nothing is written before configure().
void record(el::Level level, std::string_view message);

// Holds this thread's records (of record() and of the logger alike) from its construction to its
// end, and writes them then, whole and in their order, with one write(2): the records of one
// request cost one write. Scopes nest; the outermost writes. Records held are lost should the
// process crash meanwhile: releaseHeldRecords() before anything that may (a card, a token).
class HeldRecords {
public:
    HeldRecords();
    ~HeldRecords();
    HeldRecords(const HeldRecords &) = delete;
    HeldRecords &operator=(const HeldRecords &) = delete;
};

// Writes what this thread holds, and writes its later records at once until its outermost
// HeldRecords ends. Without one, nothing.
void releaseHeldRecords();

// The records of record() pass none of the logger's dispatch callbacks: a listener set here hears
// each of them as well (a test's capture of the records). One at a time; null to stop.
using RecordListener = void (*)(el::Level level, std::string_view message);
void setRecordListener(RecordListener listener);

#ifdef TOLVANE_TEST_SEAMS
// Test builds: the checks' clock held at the given reading of the monotonic clock (milliseconds;
// 0 lets it run again), so that a check comes by the bytes alone until the test moves the clock
// on, whatever the machine's speed.
void holdCheckClock(std::int64_t milliseconds);
#endif

// For a crash handler (async-signal-safe): waits a little for records being written, then drops
// every later one, so that the handler's own record is the file's last.
void stopWritingForCrash();

// For a crash handler after stopWritingForCrash (async-signal-safe): writes the bytes to the log
// file that has the log's name now, opened anew by the rules above when another process rolled
// it; false when there is no file log or none can be opened.
bool writeCrashRecord(const char *data, std::size_t size);

} // namespace velk::logging
