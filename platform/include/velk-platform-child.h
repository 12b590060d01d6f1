#pragma once

// The one way the service starts a program of its own as a child it speaks to (the token
// modules' host, the browsers' store program): over a socketpair, with nothing of the service's
// signal settings, and watched through a pidfd.

#include <sys/types.h>

#include <string>
#include <vector>

namespace velk::platform {

struct ChildStart {
    pid_t pid = -1;
    int channel = -1; // this side's end of the socketpair (close-on-exec)
    int pidfd = -1;   // readable once the child has ended; -1 when the kernel gives none
    int error = 0;    // the socketpair's errno or posix_spawn's error when pid is -1
};

// Starts the program arguments[0] with the child's end of a new socketpair at each of
// childDescriptors (dup2 clears close-on-exec there; every descriptor this process opens is
// close-on-exec, so nothing else is handed over), every signal at its default action and none
// blocked whatever this process set, and, with ownGroup, in a process group of its own (its id is
// the child's pid, so kill(-pid, ...) reaches what the child starts as well).
ChildStart startChild(const std::vector<std::string> &arguments, const std::vector<int> &childDescriptors,
                      bool ownGroup);

} // namespace velk::platform
