/*
 * Asks the owner of CLIPBOARD_MANAGER to save the clipboard, through a throwaway window that
 * receives the answer, and turns the main loop until an answer comes or a deadline passes. Both
 * functions round the time left up to whole milliseconds and set a one-shot timeout that raises a
 * flag; that timeout is removed on return unless it has already fired.
 */
#include "Desktop/ClipboardManager.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>

namespace desktop {

namespace {

// A request to the clipboard manager, answered or not.
struct HandOver {
    Window requestor;
    Atom manager;
    bool answered = false;
    bool timedOut = false;
};

// The filter sees every X event GDK receives. It takes only the SelectionNotify for this request's
// window and selection, and stops GDK from handling it; a refusal also counts as an answer.
GdkFilterReturn noteHandOverAnswer(GdkXEvent* native, GdkEvent*, gpointer data) {
    const auto* event = static_cast<const XEvent*>(native);
    auto* handOver = static_cast<HandOver*>(data);
    if (event->type != SelectionNotify || event->xselection.requestor != handOver->requestor ||
        event->xselection.selection != handOver->manager)
        return GDK_FILTER_CONTINUE;
    handOver->answered = true;
    return GDK_FILTER_REMOVE;
}

}  // namespace

void handOverToClipboardManager(std::chrono::steady_clock::time_point deadline) {
    // Rounding up keeps a deadline 0.4 ms away from becoming 0 ms, which would skip the hand-over.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return;
    Display* display = gdk_x11_get_default_xdisplay();
    const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
    if (XGetSelectionOwner(display, manager) == None) return;
    // Asked directly rather than through GTK's store, which waits ten seconds for a manager that does
    // not answer.
    HandOver handOver{XCreateSimpleWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, 0), manager};
    // The filter and the timeout point at `handOver` on this stack frame, so both are removed
    // before it goes.
    gdk_window_add_filter(nullptr, noteHandOverAnswer, &handOver);
    const guint timeout = g_timeout_add(
        static_cast<guint>(std::min<int64_t>(left.count(), G_MAXUINT)),
        [](gpointer data) {
            static_cast<HandOver*>(data)->timedOut = true;
            return G_SOURCE_REMOVE;
        },
        &handOver);
    // No list of targets: the manager keeps every target the clipboard offers.
    XConvertSelection(display, manager, XInternAtom(display, "SAVE_TARGETS", False), None, handOver.requestor, CurrentTime);
    XFlush(display);
    while (!handOver.answered && !handOver.timedOut) g_main_context_iteration(nullptr, TRUE);
    // Once the timeout has fired, GLib has dropped its source already, so removing it again would
    // be an error.
    if (!handOver.timedOut) g_source_remove(timeout);
    gdk_window_remove_filter(nullptr, noteHandOverAnswer, &handOver);
    XDestroyWindow(display, handOver.requestor);
    XFlush(display);
}

void turnLoopUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    bool timedOut = false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // `done` is checked before any timer is added, so nothing is set up when there is no waiting
    // to do.
    if (left <= std::chrono::milliseconds(0) || done()) return;
    const guint timeout = g_timeout_add(
        static_cast<guint>(std::min<int64_t>(left.count(), G_MAXUINT)),
        [](gpointer data) {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &timedOut);
    while (!timedOut && !done()) g_main_context_iteration(nullptr, TRUE);
    if (!timedOut) g_source_remove(timeout);
}

}  // namespace desktop
