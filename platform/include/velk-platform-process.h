#pragma once

#include <QString>
#include <QVector>

#include <sys/types.h>

#include <chrono>

namespace velk::platform {

// The signing service's executable: "tolvane-service-macosx" beside the running program's own.
QString serviceExecutablePath();

// Processes of the current user whose executable is the file at `executablePath` (the same
// file, or the same path when the file was replaced since they started), never this process.
// Matches the whole executable, not the 15-character name the kernel keeps. A process that is not
// dumpable (the service) hides its executable's link from its own user: it is then matched by the
// absolute path it was started as, when the kernel's short name agrees. Zombies are not listed.
QVector<pid_t> findProcessesByExecutable(const QString &executablePath);

// How an end went, by the steady clock (tests): when SIGTERM went out, and when SIGKILL went out
// to how many that still ran after the grace time (none: killSent is unset).
struct ProcessEndRecord {
    std::chrono::steady_clock::time_point termSent;
    std::chrono::steady_clock::time_point killSent;
    int killed = 0;
};

// Ends every process findProcessesByExecutable lists: SIGTERM, then waits until all are gone
// (a zombie counts as gone); whatever still runs after `graceMilliseconds` gets SIGKILL and is
// waited for a little longer. Returns how many processes were found; *record, when given, tells
// how the end went.
int endProcessesByExecutable(const QString &executablePath, int graceMilliseconds = 3000,
                             ProcessEndRecord *record = nullptr);

// A folder of the current user's only (mode 0700) for sockets: $XDG_RUNTIME_DIR when it already is
// one (a real folder, not a link, of the user's, mode 0700; it is never changed), else
// ".tolvane-runtime" in the home folder, created when missing. Empty when that cannot be made private.
QString userRuntimeFolder();

// A process that holds a lock on a file or folder, as /proc/locks lists it.
struct LockHolder {
    pid_t pid = 0; // 0: none listed
    QString program; // its executable's file name, else the kernel's short name
    bool stopped = false; // stopped by a signal or a debugger: it will not let go by itself
};

// The holder of the flock (or whole-file lock) on the file or folder at `path`; pid 0 when none
// is listed or the path cannot be looked at.
LockHolder lockHolderOf(const QString &path);

// "process 123 (name), stopped" or "..., running"; "an unknown process" when none is listed.
QString describeLockHolder(const LockHolder &holder);

} // namespace velk::platform
