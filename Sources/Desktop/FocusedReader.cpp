#include "Desktop/FocusedReader.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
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

// The window keys go to: the focused one, or with the focus following the pointer the innermost one
// under it (not a window manager's frame). None when there is none but the root.
Window keyboardWindow(Display* display) {
    const Window root = DefaultRootWindow(display);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == PointerRoot) {
        focus = None;
        for (Window at = root, child = None; at != None; at = child) {
            Window rootReturn = None;
            int rootX = 0, rootY = 0, x = 0, y = 0;
            unsigned int buttons = 0;
            child = None;
            if (!XQueryPointer(display, at, &rootReturn, &child, &rootX, &rootY, &x, &y, &buttons)) break;
            if (child != None) focus = child;
        }
    }
    return focus == root ? None : focus;
}

}  // namespace

unsigned long FocusedReader::clientOf(unsigned long window) { return clientOfWindow(gdk_x11_get_default_xdisplay(), window); }

std::optional<unsigned long> FocusedReader::focusedClient() {
    Display* display = gdk_x11_get_default_xdisplay();
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    const Window focus = keyboardWindow(display);
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    if (focus == None) return std::nullopt;
    return clientOfWindow(display, focus);
}

std::optional<unsigned long> FocusedReader::managerClient() {
    Display* display = gdk_x11_get_default_xdisplay();
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD_MANAGER", False));
    if (owner == None) return std::nullopt;
    return clientOfWindow(display, owner);
}

}  // namespace desktop
