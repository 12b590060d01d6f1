#pragma once

// The windows of a process on the X display as a window manager sees them (Xlib), for tests of
// programs that run in their own process.

#include <QList>
#include <QSize>

#include <sys/types.h>

namespace tolvane::test {

struct XWindowInfo {
    unsigned long id = 0;
    QSize size;
    bool viewable = false;
    bool topLevel = false; // a child of the root window
};

// Every window, at any depth, whose _NET_WM_PID is the process.
QList<XWindowInfo> windowsOfProcess(pid_t pid);

// Asks the window to close as a window manager does: WM_PROTOCOLS with WM_DELETE_WINDOW.
bool closeAsWindowManager(unsigned long window);

} // namespace tolvane::test
