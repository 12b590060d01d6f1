// Starting, watching and ending the hosts.

#include "velk-module-host-children.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include <QFile>
#include <QFileInfo>

#include <easylogging++.h>

#include "base/logging/velk-test-seams.h"
#include "velk-log-values.h"
#include "velk-module-host-client.h"
#include "velk-pkcs11.h"
#include "velk-platform-child.h"

namespace velk::kxsigner::modulehost {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char *LOG_PREFIX = "PKCS11 : ";

std::mutex registryMutex;
std::map<QString, std::shared_ptr<detail::Module>> registry;
QString hostProgramPath;
std::atomic<long long> signingBoundMs{-1};
std::function<void(const std::string &)> endedWhileStarting;

int msOf(std::chrono::milliseconds duration)
{
    return int(duration.count());
}

// Whether the process has ended, without reaping it.
bool hasEnded(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits up to timeoutMs for the host to end (its pidfd turns readable); whether it has.
bool awaitEnd(const detail::Child &child, pid_t pid, int timeoutMs)
{
    if (child.pidfd >= 0) {
        pollfd entry{child.pidfd, POLLIN, 0};
        while (::poll(&entry, 1, timeoutMs) < 0 && errno == EINTR) {
        }
        return hasEnded(pid);
    }
    for (int waited = 0; !hasEnded(pid) && waited < timeoutMs; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return hasEnded(pid);
}

// Processes of the group that still run (a zombie has ended). Modules' helpers stay in the
// host's group unless they leave it (setsid).
bool groupRuns(pid_t group)
{
    std::unique_ptr<DIR, int (*)(DIR *)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return false;
    while (const dirent *entry = ::readdir(proc.get())) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(entry->d_name)));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.read(1024);
        // After the command's closing parenthesis: state, parent, group.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields[2].toInt() == group && fields[0] != "Z" && fields[0] != "X")
            return true;
    }
    return false;
}

// The group of an ended (unreaped) host: what its module started and left running gets
// SIGTERM, then SIGKILL after END_GRACE. The unreaped host keeps the group's id from being given
// again.
void endGroup(pid_t group)
{
    if (!groupRuns(group))
        return;
    ::kill(-group, SIGTERM);
    const Clock::time_point until = Clock::now() + END_GRACE;
    while (groupRuns(group) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(-group, SIGKILL);
}

// SIGTERM to the host's group, then SIGKILL when the host still runs after END_GRACE. Its channel
// is shut at once, so that a reader on another thread wakes. Not reaped: whoever talks to the
// host does that.
void endProcess(const std::shared_ptr<detail::Child> &child)
{
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> lock(child->mutex);
        if (child->pid <= 0)
            return;
        pid = child->pid;
        child->endedOnPurpose = true;
        ::kill(-pid, SIGTERM);
        if (child->fd >= 0)
            ::shutdown(child->fd, SHUT_RDWR);
    }
    if (awaitEnd(*child, pid, msOf(END_GRACE)))
        return;
    std::lock_guard<std::mutex> lock(child->mutex);
    if (child->pid > 0)
        ::kill(-child->pid, SIGKILL);
}

void setChild(detail::Module *module, std::shared_ptr<detail::Child> child)
{
    std::lock_guard<std::mutex> lock(module->childMutex);
    module->child = std::move(child);
}

// Reaps an ended (or ending) host, after its group, and tells whether it crashed: any end during
// a call counts, exit(0) included. A host that closed its channel but runs on is killed first.
bool reap(detail::Module *module, bool duringCall)
{
    std::shared_ptr<detail::Child> child = detail::currentChild(module);
    setChild(module, nullptr);
    if (!child)
        return false;
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> lock(child->mutex);
        pid = child->pid;
    }
    if (pid <= 0)
        return false;
    // A host's channel closes as it dies: give it a moment to be done.
    if (!awaitEnd(*child, pid, 1000))
        ::kill(-pid, SIGKILL);
    awaitEnd(*child, pid, 1000);
    // Only this thread reaps, so the group's id stays the host's meanwhile.
    endGroup(pid);
    int status = 0;
    {
        std::lock_guard<std::mutex> lock(child->mutex);
        ::waitpid(pid, &status, 0);
        child->pid = -1;
        ::close(child->fd);
        child->fd = -1;
    }
    const bool exitedWell = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const bool crashed = !child->endedOnPurpose && (duringCall || !exitedWell);
    if (child->endedOnPurpose)
        LOG(WARNING) << LOG_PREFIX << "The host of " << velk::logging::loggableText(module->library) << " (pid "
                     << pid << ") was ended";
    else if (crashed)
        LOG(ERROR) << LOG_PREFIX << "The host of " << velk::logging::loggableText(module->library) << " (pid "
                   << pid << ") ended " << (duringCall ? "during a call " : "") << "with "
                   << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                           : "status " + std::to_string(WEXITSTATUS(status)));
    if (crashed)
        module->crashes.push_back(Clock::now());
    return crashed;
}

bool isRefused(detail::Module *module)
{
    const Clock::time_point now = Clock::now();
    while (!module->crashes.empty() && now - module->crashes.front() >= CRASH_WINDOW)
        module->crashes.pop_front();
    if (int(module->crashes.size()) < CRASH_BOUND)
        return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(module->crashes.front() + CRASH_WINDOW - now).count();
    LOG(ERROR) << LOG_PREFIX << "Module " << velk::logging::loggableText(module->library) << " crashed "
               << module->crashes.size() << " times within " << CRASH_WINDOW.count()
               << " s: refused for " << left << " s more";
    return true;
}

bool start(detail::Module *module)
{
    // The host finds its end as descriptor 3 and sets close-on-exec on it again first thing, so
    // that programs its module starts do not inherit it. Its group is ended with it: what its
    // module starts goes with it.
    const std::string program = hostProgramPath.toStdString();
    const velk::platform::ChildStart started =
        velk::platform::startChild({program, "3", module->path.toStdString(), module->library}, {3}, true);
    if (started.pid <= 0) {
        LOG(ERROR) << LOG_PREFIX << "Cannot start " << program << ": error " << started.error;
        return false;
    }
    auto child = std::make_shared<detail::Child>();
    child->pid = started.pid;
    child->fd = started.channel;
    child->pidfd = started.pidfd;
    setChild(module, std::move(child));
    LOG(INFO) << LOG_PREFIX << "Started the host of " << velk::logging::loggableText(module->library) << " (pid "
              << started.pid << ")";
    return true;
}

// Our hello out, the host's in: a host program of another version (a package upgrade under a
// running service) is ended before any request reaches it.
bool greeted(detail::Module *module)
{
    std::shared_ptr<detail::Child> child = detail::currentChild(module);
    QByteArray frame;
    std::uint64_t version = 0;
    const ReadResult read = writeFrame(child->fd, helloFrame())
                                ? readFrame(child->fd, &frame, msOf(HELLO_BOUND), child->pidfd)
                                : ReadResult::Closed;
    if (read == ReadResult::Frame && helloVersion(frame, &version) && version == PROTOCOL_VERSION)
        return true;
    LOG(ERROR) << LOG_PREFIX << "The host program " << hostProgramPath.toStdString() << " of "
               << velk::logging::loggableText(module->library) << " speaks "
               << (read != ReadResult::Frame         ? std::string("no hello")
                   : helloVersion(frame, &version) ? "protocol version " + std::to_string(version)
                                                   : std::string("no hello"))
               << ", this service protocol version " << PROTOCOL_VERSION << ": it is ended";
    endProcess(child);
    reap(module, false);
    return false;
}

// The Initialize reply: the host's code, 0 when the module is ready.
bool initialisedBy(const QByteArray &reply)
{
    FrameReader reader(reply);
    std::uint8_t outcome = 0;
    std::uint64_t value = 0;
    return reader.byte(&outcome) && reader.number(&value) && outcome == std::uint8_t(Outcome::Returned) &&
           value == 0;
}

// Whether the host shut its channel: it is at its idle end, finalising its module.
bool channelShut(int fd)
{
    pollfd entry{fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The host's resident memory in bytes (0 when it cannot be read).
long long residentBytes(pid_t pid)
{
    QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.read(256).split(' ');
    return fields.size() < 2 ? 0 : fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE);
}

long long memoryBound()
{
#ifdef TOLVANE_TEST_SEAMS
    if (const long long bound = qEnvironmentVariable("TOLVANE_TEST_HOST_MEMORY_BOUND").toLongLong(); bound > 0)
        return bound;
#endif
    return MEMORY_BOUND_BYTES;
}

// An initialisation still pending past the call bound ends its host, from a thread of its own:
// no request may come to do it, and the next one then starts afresh.
struct InitialisationWatch {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
};

InitialisationWatch &initialisationWatch()
{
    // Never destroyed: its thread runs for the program's life.
    static auto *watch = new InitialisationWatch;
    return *watch;
}

void endOverdueInitialisations()
{
    InitialisationWatch &watch = initialisationWatch();
    for (;;) {
        std::vector<std::pair<std::string, std::shared_ptr<detail::Child>>> overdue;
        Clock::time_point next = Clock::time_point::max();
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            for (auto &entry : registry) {
                std::shared_ptr<detail::Child> child = detail::currentChild(entry.second.get());
                if (!child || !child->initialisePending)
                    continue;
                const Clock::time_point due =
                    Clock::time_point(Clock::duration(child->initialiseBegan)) + detail::callBound();
                if (due <= now)
                    overdue.emplace_back(entry.second->library, child);
                else
                    next = std::min(next, due);
            }
        }
        for (auto &[library, child] : overdue) {
            child->initialisePending = false;
            LOG(ERROR) << LOG_PREFIX << "The host of " << velk::logging::loggableText(library)
                       << " was ended while starting: its module's initialization had not returned after "
                       << detail::callBound().count() << " ms";
            endProcess(child);
            if (endedWhileStarting)
                endedWhileStarting(library);
        }
        std::unique_lock<std::mutex> lock(watch.mutex);
        if (next == Clock::time_point::max())
            watch.changed.wait(lock);
        else
            watch.changed.wait_until(lock, next);
    }
}

void watchInitialisation()
{
    InitialisationWatch &watch = initialisationWatch();
    std::lock_guard<std::mutex> lock(watch.mutex);
    if (!watch.running) {
        watch.running = true;
        std::thread(endOverdueInitialisations).detach();
    }
    watch.changed.notify_all();
}

} // namespace

void runModulesApart(const QString &hostProgram)
{
    hostProgramPath = hostProgram;
    pkcs11::useModuleCalls(hostProgram.isEmpty() ? pkcs11::inProcessCalls() : hostCalls());
}

bool modulesRunApart()
{
    return &pkcs11::moduleCalls() == &hostCalls();
}

void onEndedWhileStarting(std::function<void(const std::string &library)> notice)
{
    endedWhileStarting = std::move(notice);
}

void boundSigning(std::chrono::milliseconds commandBound)
{
    signingBoundMs = commandBound.count();
}

std::vector<std::string> endBusyHosts()
{
    std::vector<std::pair<std::string, std::shared_ptr<detail::Child>>> busy;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        for (auto &entry : registry) {
            std::shared_ptr<detail::Child> child = detail::currentChild(entry.second.get());
            if (child && child->inCall)
                busy.emplace_back(entry.second->library, child);
        }
    }
    std::vector<std::string> ended;
    for (auto &[library, child] : busy) {
        LOG(WARNING) << LOG_PREFIX << "Ending the host of " << velk::logging::loggableText(library)
                     << ": its command outlived the bound";
        endProcess(child);
        ended.push_back(library);
    }
    return ended;
}

std::vector<int> hostProcessIds()
{
    std::vector<int> pids;
    std::lock_guard<std::mutex> lock(registryMutex);
    for (auto &entry : registry) {
        std::shared_ptr<detail::Child> child = detail::currentChild(entry.second.get());
        if (!child)
            continue;
        std::lock_guard<std::mutex> childLock(child->mutex);
        if (child->pid > 0)
            pids.push_back(child->pid);
    }
    return pids;
}

namespace detail {

Child::~Child()
{
    if (fd >= 0)
        ::close(fd);
    if (pidfd >= 0)
        ::close(pidfd);
}

std::chrono::milliseconds callBound()
{
    return std::chrono::milliseconds(
        velk::testseams::testWaitMs("TOLVANE_TEST_HOST_CALL_BOUND_MS", msOf(CALL_BOUND)));
}

int signingBound()
{
    return int(std::min<long long>(signingBoundMs, std::numeric_limits<int>::max()));
}

std::shared_ptr<Child> currentChild(Module *module)
{
    std::lock_guard<std::mutex> lock(module->childMutex);
    return module->child;
}

std::shared_ptr<Module> moduleOf(const QString &driverPath, const std::string &library)
{
    const QString canonical = QFileInfo(driverPath).canonicalFilePath();
    const QString key = canonical.isEmpty() ? driverPath : canonical;
    std::lock_guard<std::mutex> lock(registryMutex);
    std::shared_ptr<Module> &module = registry[key];
    if (!module) {
        module = std::make_shared<Module>();
        module->path = driverPath;
        module->library = library.empty() ? QFileInfo(driverPath).fileName().toStdString() : library;
    }
    return module;
}

void nameModule(Module *module, const std::string &library)
{
    if (library.empty())
        return;
    std::lock_guard<std::mutex> lock(registryMutex);
    module->library = library;
}

Step readyHost(Module *module)
{
    std::shared_ptr<Child> child = currentChild(module);
    // One that ended since (idle, crashed, ended by a bound) is reaped first; one that shut its
    // channel is finalising its module at its idle end and is not waited for.
    if (child) {
        bool ended = false;
        bool leaving = false;
        {
            std::lock_guard<std::mutex> lock(child->mutex);
            ended = child->pid <= 0 || hasEnded(child->pid);
            leaving = !ended && channelShut(child->fd);
            if (leaving) {
                child->endedOnPurpose = true;
                ::kill(-child->pid, SIGKILL);
            }
        }
        if (leaving)
            LOG(INFO) << LOG_PREFIX << "The host of " << velk::logging::loggableText(module->library)
                      << " is at its idle end: not waited for";
        if (ended || leaving) {
            reap(module, false);
            child.reset();
        }
    }
    if (isRefused(module))
        return Step::Refused;
    if (!child) {
        if (!start(module) || !greeted(module))
            return Step::NotInitialised;
        child = currentChild(module);
    }
    if (child->initialised)
        return Step::Answered;

    QByteArray reply;
    ReadResult read = ReadResult::Closed;
    if (child->initialisePending) {
        // The late reply, when it has come: no wait.
        read = readFrame(child->fd, &reply, 0, child->pidfd);
        if (read == ReadResult::TimedOut) {
            LOG(ERROR) << LOG_PREFIX << "Cannot initialize pkcs11 library "
                       << velk::logging::loggableText(module->library)
                       << " - an earlier initialization timed out and has not returned yet";
            return Step::NotInitialised;
        }
    } else {
        FrameWriter request;
        request.byte(std::uint8_t(Operation::Initialize));
        const int boundMs = msOf(std::chrono::seconds(pkcs11::INITIALIZE_TIMEOUT_SECONDS));
        child->initialiseBegan = Clock::now().time_since_epoch().count();
        child->inCall = true;
        if (writeFrame(child->fd, request.frame()))
            read = readFrame(child->fd, &reply, boundMs, child->pidfd);
        child->inCall = false;
        if (read == ReadResult::TimedOut) {
            child->initialisePending = true;
            watchInitialisation();
            LOG(INFO) << LOG_PREFIX << "Timeout - Cannot initialize pkcs11 library "
                      << velk::logging::loggableText(module->library) << " within " << boundMs
                      << " ms; its host goes on initialising it";
            return Step::NotInitialised;
        }
    }
    child->initialisePending = false;
    if (read != ReadResult::Frame) {
        if (read == ReadResult::Malformed)
            endProcess(child);
        reap(module, true);
        return Step::NotInitialised;
    }
    child->initialised = initialisedBy(reply);
    if (!child->initialised)
        LOG(ERROR) << LOG_PREFIX << "Cannot initialize pkcs11 library " << velk::logging::loggableText(module->library);
    return child->initialised ? Step::Answered : Step::NotInitialised;
}

Step callHost(Module *module, const QByteArray &request, QByteArray *reply, int timeoutMs)
{
    std::shared_ptr<Child> child = currentChild(module);
    if (!child)
        return Step::Failed;
    child->inCall = true;
    ReadResult read = ReadResult::Closed;
    if (writeFrame(child->fd, request))
        read = readFrame(child->fd, reply, timeoutMs, child->pidfd);
    child->inCall = false;
    if (read == ReadResult::Frame) {
        const long long resident = residentBytes(child->pid);
        if (resident > memoryBound()) {
            LOG(WARNING) << LOG_PREFIX << "The host of " << velk::logging::loggableText(module->library)
                         << " holds " << resident / (1024 * 1024) << " MiB, past its bound of "
                         << memoryBound() / (1024 * 1024) << " MiB: ended once answered";
            endProcess(child);
            reap(module, false);
        }
        return Step::Answered;
    }
    if (read == ReadResult::TimedOut) {
        LOG(ERROR) << LOG_PREFIX << "The host of " << velk::logging::loggableText(module->library)
                   << " did not answer within " << timeoutMs << " ms";
        endProcess(child);
    } else if (read == ReadResult::Malformed) {
        endProcess(child);
    }
    // The request that met the crash gets the failure's own code; the bound refuses later ones.
    reap(module, true);
    return Step::Failed;
}

void endUnreadableHost(Module *module)
{
    std::shared_ptr<Child> child = currentChild(module);
    if (!child)
        return;
    LOG(ERROR) << LOG_PREFIX << "The host of " << velk::logging::loggableText(module->library)
               << " sent a reply that cannot be read: it is ended";
    endProcess(child);
    reap(module, false);
}

} // namespace detail

} // namespace velk::kxsigner::modulehost
