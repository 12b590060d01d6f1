#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Not included: its Qt headers bring the "slots" keyword into every test.
class QJsonObject;

#include <spawn.h>
#include <sys/types.h>

namespace tolvane::test {

// A fresh folder under $TMPDIR, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; stdout and stderr together go to *output when given.
// Returns the command's exit status (or -1 when it could not be run).
int runCommand(const std::string &command, std::string *output = nullptr);

QByteArray readFile(const std::string &path);
void writeFile(const std::string &path, const QByteArray &data);
// A socket file nobody listens on, as a program that ended without removing its socket leaves.
void makeSocketFile(const std::string &path);

// A file whose presence holds a step of a test tool (the card simulator's signature, the portal
// stand-in's reply) until the test lets it go: made at construction, removed by release() or at
// the latest when the object goes, so that a test that fails midway leaves nothing held.
class FileHold {
public:
    explicit FileHold(std::string path);
    ~FileHold();
    FileHold(const FileHold &) = delete;
    FileHold &operator=(const FileHold &) = delete;

    const std::string &path() const { return path_; }
    void release() const;

private:
    std::string path_;
};

// A tool the set-up script installs is missing: a failure in the test command (CI, or
// TOLVANE_REQUIRE_TOOLS set by scripts/run-tests.sh), a skip when run by hand. Use as
//   if (!toolPresent(...)) { TOOL_MISSING(...); }
bool toolsRequired();
#define TOOL_MISSING(what)                                                     \
    do {                                                                       \
        if (::tolvane::test::toolsRequired())                                  \
            FAIL() << (what) << " is missing (scripts/install-deps.sh installs it)"; \
        GTEST_SKIP() << (what) << " is not installed";                         \
    } while (0)

// The moment of an openssl date line such as "notBefore=Dec 12 13:00:00 2026 GMT", in UTC; an
// invalid QDateTime when the text is none.
QDateTime dateOf(const QString &line);

// Counts from /proc/self: open descriptors (sockets and pipes too) and threads.
int openDescriptors();
int threadCount();

// The parent of a process, from /proc/<pid>/stat; -1 when it cannot be read.
pid_t parentOf(pid_t pid);
// The processes whose parent is not among them: a child forked and not yet past its exec (a
// library spawning a helper) still shows its parent's executable, and is not a second copy.
QVector<pid_t> withoutForkedChildren(const QVector<pid_t> &processes);

// Bytes the calling thread has read so far, by the kernel's count (rchar: every read call, of
// files, pipes and devices alike); -1 when it cannot be read. A read of the count adds its own
// text (about 100 bytes) to the next one.
long long bytesReadByThisThread();

// Starts the program with these arguments after its name, this process's environment with the
// overrides in place of the variables of the same name, and the file actions on its descriptors.
// Returns posix_spawn's result (0 once started, *pid then set).
int spawnProcess(pid_t *pid, const std::string &program, const std::vector<std::string> &arguments,
                 const std::vector<std::pair<std::string, std::string>> &overrides,
                 const posix_spawn_file_actions_t &actions);

// Waits up to the time for the child to end, then kills it; returns its wait status. *killed
// tells whether it had to be killed.
int reapChild(pid_t pid, int timeoutMilliseconds, bool *killed = nullptr);

// Holds an exclusive flock(2) on the file (made when missing) or folder from a child process of its
// own, as another program of the user's would, until release() or at the latest until the time is over.
class FileLockHolder {
public:
    FileLockHolder(const std::string &path, int longestMilliseconds);
    ~FileLockHolder(); // releases
    FileLockHolder(const FileLockHolder &) = delete;
    FileLockHolder &operator=(const FileLockHolder &) = delete;

    // True once the child holds the lock.
    bool holding() const { return holding_; }
    // The child's process id (a fork of this program).
    pid_t pid() const { return pid_; }
    // Lets the lock go; true when it was held until now, false when the child gave up at the time.
    bool release();

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1; // its closing lets the child go
    bool holding_ = false;
};

// A state a program with the user's rights can leave at a path that a start reads.
enum class PathState { Fifo, Folder, Socket, DanglingLink, LinkToDevZero, Oversized, HeldLock, TouchedLock };
const char *nameOf(PathState state);

// Makes the state at the path (nothing may be there) and keeps it while it lives. Oversized: a
// sparse file of the given size. Held: the toolkit's lock file of this process at the path (which
// also holds an advisory lock on it); touched: the same, its time changed every 200 ms.
class PathStateMaker {
public:
    PathStateMaker(PathState state, const std::string &path, long long oversizedBytes = 1LL << 30);
    ~PathStateMaker();
    PathStateMaker(const PathStateMaker &) = delete;
    PathStateMaker &operator=(const PathStateMaker &) = delete;

    bool made() const { return made_; }

private:
    struct Holder;
    Holder *holder_ = nullptr;
    bool made_ = false;
};

// How long a test waits for what must happen, or lets a step that must end at once take: only a
// fault (a wait for ever, or a time-out the test sets longer) comes near it, so a slow or busy
// machine never breaks it.
constexpr int PatientMs = 30000;

// Checks the condition until it holds or the time is over (then once more). Meanwhile handles
// this thread's events when an application object exists, else sleeps.
bool waitUntil(const std::function<bool()> &condition, int timeoutMilliseconds);

// Quotes a word for /bin/sh.
std::string shellQuote(const std::string &word);

// Absolute path below the source tree / build tree.
std::string sourcePath(const std::string &relative);
std::string binaryPath(const std::string &relative);

// The request's compact JSON text with the string value of `key` replaced by these bytes as they
// are, which need not be UTF-8: a request as a page encoding it otherwise would send it.
QByteArray requestTextWithRawValue(QJsonObject request, const QString &key, const QByteArray &bytes);

// Values as the service and the host receive them in a request's text, with what each must read
// as (a null text: the request is refused as not UTF-8).
struct RequestValueCase {
    const char *what;
    QByteArray sent;
    QString read;
};
const std::vector<RequestValueCase> &requestValueCases();

// Requests whose keys must be read exactly, and be few enough, as the service and the host
// receive them; each gives "transactionUUID":"tx-keys".
struct RequestKeysCase {
    enum Outcome {
        Runs,            // "initialize" runs
        UndefinedAction, // the request is read, its action is no command's
        Unusable,        // the request is refused as a whole
    };
    const char *what;
    QByteArray text;
    Outcome outcome;
};
const std::vector<RequestKeysCase> &requestKeysCases();

} // namespace tolvane::test

QT_BEGIN_NAMESPACE
// GoogleTest's failure messages show texts as text.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE
