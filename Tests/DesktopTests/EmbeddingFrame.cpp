// A tabbing frame (tabbed) in a process of its own, with the window manager's part in it: the frame is
// the active window (_NET_ACTIVE_WINDOW, beside a live _NET_SUPPORTING_WM_CHECK), and a program
// embedded in it (`xterm -into <frame>`) gets the keyboard's focus once it is mapped, as the frame
// hands it on. The frame's id is written to <folder>/frame, whole, once all that is set.
// Usage: embedding-frame <folder>; it runs until the test ends it (SIGTERM).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void setWindowProperty(Display* display, Window window, const char* name, Window value) {
    XChangeProperty(display, window, XInternAtom(display, name, False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
}

}  // namespace

int main(int argc, char** argv) {
    Display* display = argc == 2 ? XOpenDisplay(nullptr) : nullptr;
    if (!display) {
        std::fprintf(stderr, "usage: DISPLAY=... embedding-frame <folder>\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    const Window frame = XCreateSimpleWindow(display, root, 0, 300, 640, 400, 0, 0, 0);
    XClassHint hint{const_cast<char*>("tabbed"), const_cast<char*>("tabbed")};
    XSetClassHint(display, frame, &hint);
    XStoreName(display, frame, "tabbed");
    // A client reparented into the frame is told of here.
    XSelectInput(display, frame, SubstructureNotifyMask);
    XMapWindow(display, frame);
    const Window check = XCreateSimpleWindow(display, root, -1, -1, 1, 1, 0, 0, 0);
    setWindowProperty(display, check, "_NET_SUPPORTING_WM_CHECK", check);
    setWindowProperty(display, root, "_NET_SUPPORTING_WM_CHECK", check);
    setWindowProperty(display, root, "_NET_ACTIVE_WINDOW", frame);
    XSync(display, False);
    const std::filesystem::path written = std::filesystem::path(argv[1]) / "frame";
    std::ofstream(written.string() + ".partial") << frame;
    std::filesystem::rename(written.string() + ".partial", written);

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        // The frame stays the active window; the keys go to what it holds.
        if (event.type == MapNotify && event.xmap.event == frame && event.xmap.window != frame) {
            XSetInputFocus(display, event.xmap.window, RevertToParent, CurrentTime);
            XSync(display, False);
            std::fprintf(stderr, "focused the embedded window 0x%lx\n", event.xmap.window);
        }
    }
}
