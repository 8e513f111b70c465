#include "Desktop/FocusedReader.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <gdk/gdkx.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace desktop {

namespace {

// The bits of an X resource id that count within its client; the others name the client, so every
// window a client makes shares them. The split is the server's, the same for every client.
unsigned long resourceIdMask(Display* display) {
    static const unsigned long mask = [display] {
        unsigned long found = 0x1FFFFF;  // the usual split, for up to 256 clients
        int screen = 0;
        xcb_connection_t* connection = xcb_connect(DisplayString(display), &screen);
        if (!xcb_connection_has_error(connection)) found = xcb_get_setup(connection)->resource_id_mask;
        xcb_disconnect(connection);
        return found;
    }();
    return mask;
}

unsigned long clientOfWindow(Display* display, Window window) { return window & ~resourceIdMask(display); }

// The process of the client that made `window`: none without X-Resource 1.2, for a remote client, or
// for a window gone.
std::optional<int64_t> processOfWindow(Display* display, Window window) {
    static const bool hasResource = [display] {
        int event = 0, error = 0, major = 0, minor = 0;
        return XResQueryExtension(display, &event, &error) && XResQueryVersion(display, &major, &minor) &&
               (major > 1 || (major == 1 && minor >= 2));
    }();
    if (!hasResource || window == None) return std::nullopt;
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    GdkDisplay* gdkDisplay = gdk_x11_lookup_xdisplay(display);
    gdk_x11_display_error_trap_push(gdkDisplay);
    const Status status = XResQueryClientIds(display, 1, &spec, &count, &ids);
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    std::optional<int64_t> process;
    if (status == Success) {
        for (long i = 0; i < count && !process; ++i) {
            const pid_t pid = XResGetClientPid(&ids[i]);
            if (pid > 0) process = pid;
        }
        XResClientIdsDestroy(count, ids);
    }
    return process;
}

}  // namespace

unsigned long FocusedReader::keyboardWindow() {
    Display* display = gdk_x11_get_default_xdisplay();
    const Window root = DefaultRootWindow(display);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == PointerRoot) {
        focus = None;
        // Bounded, as the tree may change while it is walked.
        Window at = root;
        for (int depth = 0; at != None && depth < 32; ++depth) {
            Window rootReturn = None, child = None;
            int rootX = 0, rootY = 0, x = 0, y = 0;
            unsigned int buttons = 0;
            if (!XQueryPointer(display, at, &rootReturn, &child, &rootX, &rootY, &x, &y, &buttons)) break;
            if (child != None) focus = child;
            at = child;
        }
    }
    return focus == root ? None : focus;
}

unsigned long FocusedReader::clientOf(unsigned long window) { return clientOfWindow(gdk_x11_get_default_xdisplay(), window); }

FocusedReader::Asker FocusedReader::askerOf(unsigned long window) {
    Display* display = gdk_x11_get_default_xdisplay();
    Asker asker{clientOfWindow(display, window), processOfWindow(display, window)};
    if (asker.process == getpid()) asker.process.reset();
    return asker;
}

std::optional<FocusedReader::Asker> FocusedReader::focused() {
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    const Window focus = keyboardWindow();
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    if (focus == None) return std::nullopt;
    return askerOf(focus);
}

std::optional<FocusedReader::Asker> FocusedReader::manager() {
    Display* display = gdk_x11_get_default_xdisplay();
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD_MANAGER", False));
    if (owner == None) return std::nullopt;
    return askerOf(owner);
}

}  // namespace desktop
