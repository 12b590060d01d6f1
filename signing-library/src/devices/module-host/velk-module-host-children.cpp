// Starting, watching and ending the hosts.

#include "velk-module-host-children.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <vector>

#include <QFileInfo>

#include <easylogging++.h>

#include "velk-log-values.h"
#include "velk-module-host-client.h"
#include "velk-pkcs11.h"

extern char **environ;

namespace velk::kxsigner::modulehost {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char *LOG_PREFIX = "PKCS11 : ";

std::mutex registryMutex;
std::map<QString, std::shared_ptr<detail::Module>> registry;
QString hostProgramPath;
std::atomic<bool> apart{false};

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

// SIGTERM, then SIGKILL when it still runs after END_GRACE. Not reaped: whoever talks to the
// host does that when its channel closes.
void endProcess(const std::shared_ptr<detail::Child> &child)
{
    {
        std::lock_guard<std::mutex> lock(child->mutex);
        if (child->pid <= 0)
            return;
        child->endedOnPurpose = true;
        ::kill(child->pid, SIGTERM);
    }
    const Clock::time_point until = Clock::now() + END_GRACE;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(child->mutex);
            if (child->pid <= 0 || hasEnded(child->pid))
                return;
            if (Clock::now() >= until) {
                ::kill(child->pid, SIGKILL);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reaps an ended (or ending) host and tells whether it crashed. A host that closed its channel
// but runs on is killed first.
void setChild(detail::Module *module, std::shared_ptr<detail::Child> child)
{
    std::lock_guard<std::mutex> lock(module->childMutex);
    module->child = std::move(child);
}

bool reap(detail::Module *module)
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
    // A host's channel closes as it dies: give it a moment to be done.
    for (int waited = 0; pid > 0 && !hasEnded(pid) && waited < 1000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int status = 0;
    {
        std::lock_guard<std::mutex> lock(child->mutex);
        if (child->pid > 0 && !hasEnded(child->pid))
            ::kill(child->pid, SIGKILL);
        if (child->pid > 0)
            ::waitpid(child->pid, &status, 0);
        child->pid = -1;
    }
    ::close(child->fd);
    const bool crashed = !child->endedOnPurpose && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (child->endedOnPurpose)
        LOG(WARNING) << LOG_PREFIX << "The host of " << velk::logging::loggableText(module->library) << " (pid "
                     << pid << ") was ended";
    else if (crashed)
        LOG(ERROR) << LOG_PREFIX << "The host of " << velk::logging::loggableText(module->library) << " (pid "
                   << pid << ") ended with "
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
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    // The host finds its end as descriptor 3 (dup2 clears close-on-exec there).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    const std::string program = hostProgramPath.toStdString();
    const std::string path = module->path.toStdString();
    std::string library = module->library;
    std::vector<char *> arguments{const_cast<char *>(program.c_str()), const_cast<char *>("3"),
                                  const_cast<char *>(path.c_str()), library.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        LOG(ERROR) << LOG_PREFIX << "Cannot start " << program << ": error " << spawned;
        return false;
    }
    auto child = std::make_shared<detail::Child>();
    child->pid = pid;
    child->fd = ends[0];
    setChild(module, std::move(child));
    LOG(INFO) << LOG_PREFIX << "Started the host of " << velk::logging::loggableText(module->library) << " (pid "
              << pid << ")";
    return true;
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

} // namespace

void runModulesApart(const QString &hostProgram)
{
    hostProgramPath = hostProgram;
    apart = !hostProgram.isEmpty();
}

bool modulesRunApart()
{
    return apart;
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
        // Set once, read without a lock. A listing names the module by its path only: its file
        // name stands in.
        module->library = library.empty() ? QFileInfo(driverPath).fileName().toStdString() : library;
    }
    return module;
}

Step readyHost(Module *module)
{
    std::shared_ptr<Child> child = currentChild(module);
    // One that ended since (idle, crashed, ended by a bound) is reaped first.
    if (child) {
        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(child->mutex);
            ended = child->pid <= 0 || hasEnded(child->pid);
        }
        if (ended) {
            reap(module);
            child.reset();
        }
    }
    if (isRefused(module))
        return Step::Refused;
    if (!child) {
        if (!start(module))
            return Step::NotInitialised;
        child = currentChild(module);
    }
    if (child->initialised)
        return Step::Answered;

    QByteArray reply;
    ReadResult read = ReadResult::Closed;
    if (child->initialisePending) {
        // The late reply, when it has come: no wait.
        read = readFrame(child->fd, &reply, 0);
        if (read == ReadResult::TimedOut) {
            LOG(ERROR) << LOG_PREFIX << "Cannot initialize pkcs11 library "
                       << velk::logging::loggableText(module->library)
                       << " - an earlier initialization timed out and has not returned yet";
            return Step::NotInitialised;
        }
    } else {
        FrameWriter request;
        request.byte(std::uint8_t(Operation::Initialize));
        child->inCall = true;
        if (writeFrame(child->fd, request.frame()))
            read = readFrame(child->fd, &reply, msOf(std::chrono::seconds(pkcs11::INITIALIZE_TIMEOUT_SECONDS)));
        child->inCall = false;
        if (read == ReadResult::TimedOut) {
            child->initialisePending = true;
            LOG(INFO) << LOG_PREFIX << "Timeout - Cannot initialize pkcs11 library "
                      << velk::logging::loggableText(module->library) << "; its host goes on initialising it";
            return Step::NotInitialised;
        }
    }
    child->initialisePending = false;
    if (read != ReadResult::Frame) {
        if (read == ReadResult::Malformed)
            endProcess(child);
        reap(module);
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
        read = readFrame(child->fd, reply, timeoutMs);
    child->inCall = false;
    if (read == ReadResult::Frame)
        return Step::Answered;
    if (read == ReadResult::TimedOut) {
        LOG(ERROR) << LOG_PREFIX << "The host of " << velk::logging::loggableText(module->library)
                   << " did not answer within " << timeoutMs << " ms";
        endProcess(child);
    } else if (read == ReadResult::Malformed) {
        endProcess(child);
    }
    // The request that met the crash gets the failure's own code; the bound refuses later ones.
    reap(module);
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
    reap(module);
}

} // namespace detail

} // namespace velk::kxsigner::modulehost
