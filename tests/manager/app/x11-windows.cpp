/*
 * Looks at the X server as a window manager would, to find a process's windows and to ask one to
 * close. The search walks the window tree down from the root and compares each window's process
 * property. Both entry points open a display connection of their own and close it on return, so
 * they share none.
 */
#include "x11-windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace tolvane::test {

namespace {

using DisplayHandle = std::unique_ptr<Display, int (*)(Display *)>;

// A window may go while it is looked at: its errors only leave it out.
int ignoreError(Display *, XErrorEvent *)
{
    return 0;
}

DisplayHandle openDisplay()
{
    // The handler holds for the whole process and stays set afterwards. Xlib's default one would
    // end the test program when a window vanishes between two requests.
    XSetErrorHandler(ignoreError);
    return DisplayHandle(XOpenDisplay(nullptr), XCloseDisplay);
}

long pidOf(Display *display, Window window, Atom pidAtom)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char *data = nullptr;
    long pid = -1;
    // Xlib returns format 32 data as longs, 8 bytes each on 64-bit Linux, hence the read through
    // unsigned long. A missing or differently typed property leaves -1.
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining,
                           &data) == Success &&
        data && format == 32 && count == 1)
        pid = long(*reinterpret_cast<unsigned long *>(data));
    if (data)
        XFree(data);
    return pid;
}

void collect(Display *display, Window root, Window window, Atom pidAtom, pid_t pid, QList<XWindowInfo> &found)
{
    Window rootReturn = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count))
        return;
    for (unsigned int i = 0; i < count; ++i) {
        const Window child = children[i];
        if (pidOf(display, child, pidAtom) == long(pid)) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display, child, &attributes))
                found.append({child, QSize(attributes.width, attributes.height), attributes.map_state == IsViewable,
                              window == root});
        }
        // The descent goes on below a match too, so nested windows of the process follow their
        // parent in the list.
        collect(display, root, child, pidAtom, pid, found);
    }
    if (children)
        XFree(children);
}

} // namespace

QList<XWindowInfo> windowsOfProcess(pid_t pid)
{
    QList<XWindowInfo> found;
    DisplayHandle display = openDisplay();
    if (!display)
        return found;
    const Window root = DefaultRootWindow(display.get());
    collect(display.get(), root, root, XInternAtom(display.get(), "_NET_WM_PID", False), pid, found);
    return found;
}

bool closeAsWindowManager(unsigned long window)
{
    DisplayHandle display = openDisplay();
    if (!display)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With no event mask the event goes to the client that created the window. True means only
    // that it was encoded: the error for a vanished window ends in ignoreError.
    const bool sent = XSendEvent(display.get(), window, False, NoEventMask, &event) != 0;
    XSync(display.get(), False);
    return sent;
}

} // namespace tolvane::test
