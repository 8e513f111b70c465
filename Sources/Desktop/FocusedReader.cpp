#include "Desktop/FocusedReader.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <xcb/xcb.h>

#include <algorithm>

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

void FocusedReader::await(unsigned long selection) {
    Display* display = gdk_x11_get_default_xdisplay();
    awaiting_ = true;
    reads_ = 0;
    readClients_.clear();
    reader_.reset();
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    const Window focus = keyboardWindow(display);
    const Window owner = XGetSelectionOwner(display, selection);
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    if (owner != None) ownClient_ = clientOfWindow(display, owner);
    if (focus != None) reader_ = clientOfWindow(display, focus);
}

void FocusedReader::noteRead(std::optional<unsigned long> requestor) {
    ++reads_;
    if (requestor) readClients_.push_back(clientOf(*requestor));
}

std::optional<unsigned long> FocusedReader::awaitedClient() const {
    if (awaiting_ && reader_ && *reader_ != ownClient_) return reader_;
    return std::nullopt;
}

unsigned long FocusedReader::clientOf(unsigned long window) { return clientOfWindow(gdk_x11_get_default_xdisplay(), window); }

bool FocusedReader::hasRead() const {
    // A window of this process reads without asking X, so then any read counts.
    if (const auto awaited = awaitedClient())
        return std::find(readClients_.begin(), readClients_.end(), *awaited) != readClients_.end();
    return reads_ > 0;
}

}  // namespace desktop
