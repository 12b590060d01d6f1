/*
 * Starts a program that holds one end of a Unix socket pair under the requested descriptor
 * numbers, and gives the caller the other end, the pid and a pidfd. The pair is close-on-exec, so
 * the program gets its end through the dup2 copies. The parent closes its own copy of that end, or
 * its channel would not report end-of-stream when the child goes.
 */
#include "velk-platform-child.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char **environ;

namespace velk::platform {

ChildStart startChild(const std::vector<std::string> &arguments, const std::vector<int> &childDescriptors,
                      bool ownGroup)
{
    ChildStart child;
    if (arguments.empty()) {
        child.error = EINVAL;
        return child;
    }
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        child.error = errno;
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int descriptor : childDescriptors)
        posix_spawn_file_actions_adddup2(&actions, ends[1], descriptor);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals and the blocked mask pass through exec, so both are reset for the child.
    // KILL and STOP are left out because their action cannot be changed.
    for (int signal = 1; signal < SIGRTMIN; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            sigaddset(&defaults, signal);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes a new group numbered as the child's pid.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    // The error number is the return value, not errno, and argv[0] is taken as a path without a
    // PATH search.
    const int spawned = ::posix_spawn(&child.pid, argv.front(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        child.pid = -1;
        child.error = spawned;
        return child;
    }
    child.channel = ends[0];
    // A failure here leaves pidfd at -1 but the start still counts: the child is running and the
    // caller has its pid.
    child.pidfd = int(::syscall(SYS_pidfd_open, child.pid, 0));
    if (child.pidfd >= 0)
        ::fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
    return child;
}

} // namespace velk::platform
