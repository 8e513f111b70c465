#include "Desktop/FocusedReader.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <gdk/gdkx.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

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

// The file the process runs, as /proc says: none for another user's process, or one gone.
std::optional<std::string> executableOf(int64_t process) {
    std::array<char, 4096> path{};
    const std::string link = "/proc/" + std::to_string(process) + "/exe";
    const ssize_t length = readlink(link.c_str(), path.data(), path.size() - 1);
    if (length <= 0) return std::nullopt;
    std::string executable(path.data(), static_cast<size_t>(length));
    // Replaced on disk since it started (an upgrade): still the program of that name.
    constexpr std::string_view deleted = " (deleted)";
    if (executable.ends_with(deleted)) executable.resize(executable.size() - deleted.size());
    return executable;
}

bool hasProperty(Display* display, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found =
        XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
        type != None;
    if (data) XFree(data);
    return found;
}

// The window manager's client window in `frame` (the one carrying WM_STATE), looking a few levels
// down: none where there is none.
Window clientIn(Display* display, Window frame, Atom wmState) {
    std::vector<Window> level{frame};
    for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
        std::vector<Window> next;
        for (const Window window : level) {
            if (hasProperty(display, window, wmState)) return window;
            Window root = None, parent = None, *children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display, window, &root, &parent, &children, &count)) continue;
            for (unsigned int i = 0; i < count && next.size() < 256; ++i) next.push_back(children[i]);
            if (children) XFree(children);
        }
        level = std::move(next);
    }
    return None;
}

// The top-level window `window` lies in: the outermost one the window manager manages (it carries
// WM_STATE; a frame around it is the manager's, also when the focus is on the frame), else the root's
// child. Bounded, as the tree may change while it is walked.
Window topLevelOf(Display* display, Window window) {
    const Atom wmState = XInternAtom(display, "WM_STATE", True);
    Window managed = None, at = window;
    for (int depth = 0; depth < 64; ++depth) {
        if (wmState != None && hasProperty(display, at, wmState)) managed = at;
        Window root = None, parent = None, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, at, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == None || parent == root) break;
        at = parent;
    }
    if (managed == None && wmState != None) managed = clientIn(display, at, wmState);
    return managed != None ? managed : at;
}

// Enough for a toolkit that makes a window of every widget (Tk, Motif), bounding a window's walk.
constexpr size_t kWindowsLooked = 4096;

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
    Asker asker{clientOfWindow(display, window), processOfWindow(display, window), std::nullopt};
    if (asker.process == getpid()) asker.process.reset();
    if (asker.process) asker.executable = executableOf(*asker.process);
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

std::vector<FocusedReader::Asker> FocusedReader::inKeyboardWindow() {
    Display* display = gdk_x11_get_default_xdisplay();
    GdkDisplay* gdkDisplay = gdk_x11_lookup_xdisplay(display);
    std::vector<Asker> owners;
    gdk_x11_display_error_trap_push(gdkDisplay);
    const Window focus = keyboardWindow();
    std::vector<Window> windows;
    if (focus != None) windows.push_back(topLevelOf(display, focus));
    std::vector<unsigned long> clients;
    for (size_t at = 0; at < windows.size(); ++at) {
        const unsigned long client = clientOfWindow(display, windows[at]);
        if (std::find(clients.begin(), clients.end(), client) == clients.end()) {
            clients.push_back(client);
            owners.push_back(askerOf(windows[at]));
        }
        Window root = None, parent = None, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, windows[at], &root, &parent, &children, &count)) continue;
        for (unsigned int i = 0; i < count && windows.size() < kWindowsLooked; ++i) windows.push_back(children[i]);
        if (children) XFree(children);
    }
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    return owners;
}

}  // namespace desktop
