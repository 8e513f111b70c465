#pragma once
// Another client that grabs a chord on the root window as a window manager does: its exact modifiers
// with every lock variant (xfwm4 holds Alt+Space and Control+F5, openbox Alt+Space).
#include <X11/Xlib.h>

#include <string>

namespace desktoptest {

class WindowManagerGrab {
public:
    WindowManagerGrab(const std::string& display, KeySym key, unsigned int modifiers) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        const KeyCode code = XKeysymToKeycode(display_, key);
        for (unsigned int lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            XGrabKey(display_, code, modifiers | lock, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
    }
    ~WindowManagerGrab() { letGo(); }
    WindowManagerGrab(const WindowManagerGrab&) = delete;
    WindowManagerGrab& operator=(const WindowManagerGrab&) = delete;

    bool holds() const { return display_ != nullptr; }
    // Its grabs go with its connection.
    void letGo() {
        if (!display_) return;
        XCloseDisplay(display_);
        display_ = nullptr;
    }

private:
    Display* display_;
};

}  // namespace desktoptest
