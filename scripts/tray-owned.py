#!/usr/bin/env python3
"""Exits 0 when a tray host owns the system-tray selection of $DISPLAY's default screen (as the
toolkit looks for one), else 1. libX11 through ctypes: x11-utils has no tool that reads
selection owners. With --wait SECONDS it asks until then."""
import ctypes
import sys
import time

x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultScreen.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]


def owned():
    display = x.XOpenDisplay(None)
    if not display:
        return False
    selection = b"_NET_SYSTEM_TRAY_S%d" % x.XDefaultScreen(display)
    owner = x.XGetSelectionOwner(display, x.XInternAtom(display, selection, 0))
    x.XCloseDisplay(display)
    return bool(owner)


deadline = time.monotonic() + (float(sys.argv[2]) if sys.argv[1:2] == ["--wait"] else 0)
while not owned():
    if time.monotonic() >= deadline:
        sys.exit(1)
    time.sleep(0.02)
sys.exit(0)
