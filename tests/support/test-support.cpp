/*
 * Sets up files, sockets, locks and child processes for tests, reads facts about processes from
 * /proc and supplies request texts with their expected outcomes. The file helpers throw
 * std::runtime_error, whereas FileLockHolder and PathStateMaker report through holding() and
 * made(), which a test has to check before it relies on the state. A child started by spawnProcess
 * is the caller's to collect, for which reapChild serves; FileLockHolder uses it on its own forked
 * child. The case tables are built on the first call and shared as const references.
 */
#include "test-support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <atomic>
#include <chrono>
#include <thread>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tolvane::test {

TempDir::TempDir()
{
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tolvane-test-XXXXXX"));
    if (!dir.isValid())
        throw std::runtime_error("cannot create a temporary folder");
    // The local object only picks the unique name and makes the folder. With auto-removal left on,
    // the folder would vanish at the end of this constructor; ~TempDir removes it instead.
    dir.setAutoRemove(false);
    path_ = dir.path().toStdString();
}

TempDir::~TempDir()
{
    QDir(QString::fromStdString(path_)).removeRecursively();
}

int runCommand(const std::string &command, std::string *output)
{
    // The parentheses make the redirection cover the whole command: for "a; b" a bare 2>&1 would
    // catch the errors of b alone.
    const std::string full = "(" + command + ") 2>&1";
    FILE *pipe = popen(full.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    size_t n;
    // The pipe is drained even when no output is wanted, or a command that writes much would block
    // on a full pipe.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        if (output)
            output->append(buffer, n);
    }
    const int status = pclose(pipe);
    if (status == -1)
        return -1;
    // A shell ended by a signal gives 128 plus its number, as shells report it: SIGKILL (9)
    // becomes 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

QByteArray readFile(const std::string &path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path);
    return f.readAll();
}

void writeFile(const std::string &path, const QByteArray &data)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        throw std::runtime_error("cannot write " + path);
}

FileHold::FileHold(std::string path) : path_(std::move(path))
{
    writeFile(path_, QByteArray());
}

FileHold::~FileHold()
{
    release();
}

// May be called more than once: the result of remove is ignored, so the destructor's call after an
// earlier release does no harm.
void FileHold::release() const
{
    std::remove(path_.c_str());
}

void makeSocketFile(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The ">=" keeps one byte for the closing NUL, which the zeroed address already holds. On
    // Linux sun_path has 108 bytes, so the longest path is 107.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("cannot make a socket for " + path);
    // bind is what creates the file, and closing the descriptor leaves it there. It fails when
    // something already exists at the path.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ::close(fd);
    if (bound != 0)
        throw std::runtime_error("cannot bind " + path);
}

bool toolsRequired()
{
    const char *require = std::getenv("TOLVANE_REQUIRE_TOOLS");
    const char *ci = std::getenv("CI");
    // An empty value or "0" counts as not set for the first variable; CI counts only when it is
    // exactly "true".
    return (require && *require && std::string(require) != "0") || (ci && std::string(ci) == "true");
}

QDateTime dateOf(const QString &line)
{
    // Takes what follows the "=", and simplified() folds the double blank openssl puts before a
    // one-digit day. Cutting the last 4 characters, " GMT", leaves for example "Dec 12 13:00:00
    // 2026" for the format below.
    QString text = line.section(QLatin1Char('='), 1).simplified();
    text.chop(4);
    // Month names in English whatever the machine's locale.
    QDateTime when = QLocale::c().toDateTime(text, QStringLiteral("MMM d HH:mm:ss yyyy"));
    when.setTimeSpec(Qt::UTC);
    return when;
}

// The descriptor opened to list the folder is itself in the list, so compare two calls rather than
// trust one number.
int openDescriptors()
{
    // Sockets are links to nowhere: System lists them too.
    return int(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

int threadCount()
{
    return int(QDir("/proc/self/task").entryList(QDir::NoDotAndDotDot | QDir::Dirs).size());
}

pid_t parentOf(pid_t pid)
{
    // "pid (name) state ppid ...": the name may hold blanks, the last ")" closes it.
    const QByteArray stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // Skipping the ")" and the blank after it makes the state field 0 and the parent's id field 1.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? pid_t(fields[1].toInt()) : -1;
}

QVector<pid_t> withoutForkedChildren(const QVector<pid_t> &processes)
{
    QVector<pid_t> kept;
    for (pid_t pid : processes) {
        // Checks against the full input, not the kept list, so the order of the ids does not
        // matter: of 10 and its child 11 only 10 stays, whichever comes first.
        if (!processes.contains(parentOf(pid)))
            kept << pid;
    }
    return kept;
}

long long bytesReadByThisThread()
{
    // thread-self gives the calling thread's own count; /proc/self/io would add up the whole
    // process.
    const int fd = ::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[1024];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return -1;
    text[got] = '\0';
    long long count = -1;
    // The format is matched from the start of the text, which works because rchar is the first
    // line of the file.
    return std::sscanf(text, "rchar: %lld", &count) == 1 ? count : -1;
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMilliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() >= timeoutMilliseconds)
            return condition();
        // processEvents returns as soon as no event is pending, so the sleep after it is what
        // keeps this loop from spinning.
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

int spawnProcess(pid_t *pid, const std::string &program, const std::vector<std::string> &arguments,
                 const std::vector<std::pair<std::string, std::string>> &overrides,
                 const posix_spawn_file_actions_t &actions)
{
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // An entry such as "LANG=C" gives the name "LANG". Inherited entries with an overridden
        // name are dropped, so the child never sees the variable twice. The test process's own
        // environment stays unchanged.
        const std::string name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                          [&](const auto &pair) { return pair.first == name; });
        if (!replaced)
            environment.push_back(text);
    }
    for (const auto &[name, value] : overrides)
        environment.push_back(name + "=" + value);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers are taken only once the vector of strings is complete: growing it afterwards
    // could move the strings and leave argv dangling. The same holds for envp below.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    return ::posix_spawn(pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
}

int reapChild(pid_t pid, int timeoutMilliseconds, bool *killed)
{
    QElapsedTimer timer;
    timer.start();
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // A negative result means there is no such child to wait for, for instance one already
        // collected; that gives -1 with *killed false.
        if (done == pid || done < 0) {
            if (killed)
                *killed = false;
            return done == pid ? status : -1;
        }
        if (timer.elapsed() >= timeoutMilliseconds)
            break;
        QThread::msleep(5);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // Set whenever the time ran out, even if the child ended by itself just before the signal; the
    // wait status tells how it really ended. The blocking wait above leaves no zombie.
    if (killed)
        *killed = true;
    return status;
}

FileLockHolder::FileLockHolder(const std::string &path, int longestMilliseconds)
{
    // Two pipes link parent and child. The child writes one byte to "ready" once it has the lock;
    // nothing is ever written to "hold", whose closing by the parent is the signal to let go.
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    pid_ = ::fork();
    // The child must close its copy of hold's writing end, or the pipe would stay open after the
    // parent closes its own and the child would wait out its full time.
    if (pid_ == 0) {
        // Only async-signal-safe calls: the test process may have threads.
        ::close(ready[0]);
        ::close(hold[1]);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // A folder cannot be opened for writing, but flock needs no write access, so a read-only
        // descriptor serves.
        if (fd < 0 && errno == EISDIR)
            fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "1", 1) != 1)
            ::_exit(2);
        pollfd entry{hold[0], POLLIN, 0};
        int woken;
        // The hang-up on "hold" makes poll return above 0 and the child exit with 0; running out
        // of time gives 0 and exit status 1. Either way the kernel drops the lock when the process
        // ends.
        while ((woken = ::poll(&entry, 1, longestMilliseconds)) < 0 && errno == EINTR) {
        }
        ::_exit(woken > 0 ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    if (pid_ < 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        return;
    }
    releaseFd_ = hold[1];
    pollfd entry{ready[0], POLLIN, 0};
    char byte = 0;
    // If the child fails before it has the lock, its exit closes the last writing end: poll wakes
    // at once, read returns 0 bytes and holding_ stays false.
    holding_ = ::poll(&entry, 1, 30000) > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
}

FileLockHolder::~FileLockHolder()
{
    release();
}

bool FileLockHolder::release()
{
    // Covers a child that was never started and a second call, such as the destructor's after an
    // explicit release.
    if (pid_ < 0)
        return false;
    ::close(releaseFd_);
    releaseFd_ = -1;
    const int status = reapChild(pid_, 30000);
    pid_ = -1;
    return holding_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string shellQuote(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word) {
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting reopened: it's becomes 'it'\''s'. An empty word
        // becomes ''.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string sourcePath(const std::string &relative)
{
    return std::string(TOLVANE_SOURCE_DIR) + "/" + relative;
}

std::string binaryPath(const std::string &relative)
{
    return std::string(TOLVANE_BINARY_DIR) + "/" + relative;
}

QByteArray requestTextWithRawValue(QJsonObject request, const QString &key, const QByteArray &bytes)
{
    // QJsonObject holds Unicode text and cannot carry invalid UTF-8, so a marker goes through the
    // serialiser and is swapped for the bytes afterwards. They are not escaped: a quote or
    // backslash in them acts as JSON syntax.
    const QByteArray placeholder = "raw-value-placeholder-7f3c";
    request.insert(key, QString::fromLatin1(placeholder));
    QByteArray text = QJsonDocument(request).toJson(QJsonDocument::Compact);
    return text.replace("\"" + placeholder + "\"", "\"" + bytes + "\"");
}

const std::vector<RequestValueCase> &requestValueCases()
{
    // Some literals are split, as in "\xbc" "d", because a hex escape takes in every hex digit
    // that follows and would swallow the d. Doubled backslashes put a JSON escape into the text
    // rather than the character itself.
    static const std::vector<RequestValueCase> cases{
        {"Turkish letters", "tx-\xc3\xa7\xc4\x9f", QStringLiteral("tx-\u00e7\u011f")},
        {"a role", "M\xc3\xbc" "d\xc3\xbcr Yard\xc4\xb1mc\xc4\xb1s\xc4\xb1",
         QStringLiteral("M\u00fcd\u00fcr Yard\u0131mc\u0131s\u0131")},
        {"an escaped pair", "tx-\\ud83d\\ude00", QString::fromUtf16(u"tx-\xd83d\xde00")},
        {"Latin-1", "M\xfc" "d\xfc" "r", QString()},
        {"a stray byte", "tx-\xff-end", QString()},
        {"a cut sequence", "tx-\xc3", QString()},
        {"an overlong form", "tx-\xc0\xaf", QString()},
        {"an encoded surrogate", "tx-\xed\xa0\x80", QString()},
        {"a lone surrogate escape", "tx-\\ud800", QString()},
        {"a U+FEFF alone", "\xef\xbb\xbf", QString(QChar(0xfeff))},
        {"a U+FEFF opening the value", "\xef\xbb\xbfj", QString(QChar(0xfeff)) + "j"},
        {"two U+FEFF opening the value", "\xef\xbb\xbf\xef\xbb\xbftx", QString(2, QChar(0xfeff)) + "tx"},
    };
    return cases;
}

namespace {

// {"action":"initialize","transactionUUID":"tx-keys", then `objects` objects of `perObject`
// keys each in an array: 3 + objects * perObject keys in all.
QByteArray requestWithKeys(int objects, int perObject)
{
    QByteArray text = R"({"action":"initialize","transactionUUID":"tx-keys","objects":[)";
    // With 2 objects of 2 keys the array holds {"k0":0,"k1":0} twice: names repeat between objects
    // but not within one, so duplicates play no part in the outcome.
    for (int object = 0; object < objects; ++object) {
        text += object ? ",{" : "{";
        for (int key = 0; key < perObject; ++key)
            text += (key ? ",\"k" : "\"k") + QByteArray::number(key) + "\":0";
        text += "}";
    }
    return text + "]}";
}

} // namespace

// The last three cases sit at the limit: 3 + 9997 = 10,000 keys run, while 3 + 9998 and 3 + 4999 *
// 2 both make 10,001. The last one shows that keys are counted over the whole request, not per
// object.
const std::vector<RequestKeysCase> &requestKeysCases()
{
    // A request may give 10,000 keys in all.
    static const std::vector<RequestKeysCase> cases{
        {"an action opened by U+FEFF", "{\"action\":\"\xef\xbb\xbfinitialize\",\"transactionUUID\":\"tx-keys\"}",
         RequestKeysCase::UndefinedAction},
        {"a key opened by U+FEFF after the action",
         "{\"action\":\"initialize\",\"\xef\xbb\xbf" "action\":\"nothing\",\"transactionUUID\":\"tx-keys\"}",
         RequestKeysCase::Runs},
        {"a key opened by U+FEFF before the action",
         "{\"\xef\xbb\xbf" "action\":\"nothing\",\"action\":\"initialize\",\"transactionUUID\":\"tx-keys\"}",
         RequestKeysCase::Runs},
        {"keys that differ in a U+FEFF after an escape",
         "{\"action\":\"initialize\",\"a\\n\xef\xbb\xbf" "b\":1,\"a\\nb\":2,\"transactionUUID\":\"tx-keys\"}",
         RequestKeysCase::Runs},
        {"the action given twice", R"({"action":"initialize","transactionUUID":"tx-keys","action":"initialize"})",
         RequestKeysCase::Unusable},
        {"as many keys as a request may give", requestWithKeys(1, 9997), RequestKeysCase::Runs},
        {"one key more", requestWithKeys(1, 9998), RequestKeysCase::Unusable},
        {"one key more, in many small objects", requestWithKeys(4999, 2), RequestKeysCase::Unusable},
    };
    return cases;
}

const char *nameOf(PathState state)
{
    switch (state) {
    case PathState::Fifo:
        return "Fifo";
    case PathState::Folder:
        return "Folder";
    case PathState::Socket:
        return "Socket";
    case PathState::DanglingLink:
        return "DanglingLink";
    case PathState::LinkToDevZero:
        return "LinkToDevZero";
    case PathState::Oversized:
        return "Oversized";
    case PathState::HeldLock:
        return "HeldLock";
    case PathState::TouchedLock:
        return "TouchedLock";
    }
    return "";
}

struct PathStateMaker::Holder {
    explicit Holder(const std::string &path) : lock(QString::fromStdString(path)), path(path) {}
    ~Holder()
    {
        // The thread reads path and touching, so it must be joined before the members go;
        // destroying a joinable std::thread would also end the program. The wait can last one
        // sleep of the thread, about 200 ms.
        touching = false;
        if (toucher.joinable())
            toucher.join();
    }
    QLockFile lock;
    const std::string path;
    std::atomic<bool> touching{false};
    std::thread toucher;
};

PathStateMaker::PathStateMaker(PathState state, const std::string &path, long long oversizedBytes)
{
    switch (state) {
    case PathState::Fifo:
        made_ = ::mkfifo(path.c_str(), 0600) == 0;
        break;
    case PathState::Folder:
        made_ = ::mkdir(path.c_str(), 0700) == 0;
        break;
    case PathState::Socket:
        try {
            makeSocketFile(path);
            made_ = true;
        } catch (const std::runtime_error &) {
            made_ = false;
        }
        break;
    case PathState::DanglingLink:
        made_ = ::symlink((path + ".nowhere").c_str(), path.c_str()) == 0;
        break;
    case PathState::LinkToDevZero:
        made_ = ::symlink("/dev/zero", path.c_str()) == 0;
        break;
    case PathState::Oversized: {
        // O_EXCL refuses a path already in use, as mkfifo, mkdir, symlink and bind do in the other
        // cases, so made() is false rather than an existing file being altered.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        made_ = fd >= 0 && ::ftruncate(fd, oversizedBytes) == 0;
        if (fd >= 0)
            ::close(fd);
        break;
    }
    case PathState::HeldLock:
    case PathState::TouchedLock:
        holder_ = new Holder(path);
        // Zero means a single attempt without waiting for another holder.
        made_ = holder_->lock.tryLock(0);
        if (made_ && state == PathState::TouchedLock) {
            // Set before the thread starts, or its loop could find false and end at once. The
            // lambda copies the pointer to the heap object, which lives until the thread is
            // joined.
            holder_->touching = true;
            holder_->toucher = std::thread([holder = holder_] {
                while (holder->touching) {
                    ::utimensat(AT_FDCWD, holder->path.c_str(), nullptr, 0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            });
        }
        break;
    }
}

PathStateMaker::~PathStateMaker()
{
    // Null for all states but the two locks, where deleting it stops the toucher and then unlocks.
    // Whatever the other states made stays at the path.
    delete holder_;
}

} // namespace tolvane::test
