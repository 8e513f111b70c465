// The clipboard's hand-over at the app's end answers every request that reached the app before it gave
// the clipboard up, within the time the end keeps for them. A manager that polls the clipboard and whose
// poll came just before the end otherwise waits out its own timeout (and a paste meanwhile gets
// nothing), and one that keeps nothing from an unanswered poll leaves the clipboard empty. The app's
// side runs in this process, so the test decides when its loop turns: once the hand-over returns, the
// app is gone, and nothing but the hand-over itself has answered.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Desktop/GtkPasteboard.hpp"
#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"

namespace clipboardhandover {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Another client's request for the clipboard's text, sent and routed to the owner by the server; its
// answer is looked for on its own connection only, so this process's loop does not turn meanwhile.
class PendingRead {
public:
    explicit PendingRead(Display* display) : display_(display) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSync(display_, False);
    }
    ~PendingRead() { XDestroyWindow(display_, window_); }
    void send() {
        XConvertSelection(display_, XInternAtom(display_, "CLIPBOARD", False), XInternAtom(display_, "UTF8_STRING", False),
                          property(), window_, CurrentTime);
        XSync(display_, False);
        sent_ = true;
    }
    bool sent() const { return sent_; }
    // The text it was answered with; "(refused)" for a refusal, nothing while it has no answer.
    std::optional<std::string> answer(std::chrono::milliseconds patience) {
        std::optional<std::string> text;
        desktoptest::waitFor(
            [&] {
                while (!text && XPending(display_)) {
                    XEvent event;
                    XNextEvent(display_, &event);
                    if (event.type != SelectionNotify || event.xselection.requestor != window_) continue;
                    text = event.xselection.property == None
                               ? std::string("(refused)")
                               : desktoptest::takeProperty(display_, window_, property()).value_or("(no property)");
                }
                return text.has_value();
            },
            patience);
        return text;
    }

private:
    Atom property() const { return XInternAtom(display_, "QUORVEL_TEST_POLL", False); }
    Display* display_;
    Window window_ = None;
    bool sent_ = false;
};

TEST(ClipboardHandOver, EveryRequestThatReachedTheAppBeforeItGaveTheClipboardUpIsAnswered) {
    REQUIRE_DESKTOP();
    const std::string name = desktoptest::desktopSession()->name();
    struct Case {
        const char* name;
        // The owner of CLIPBOARD_MANAGER never answers: the hand-over waits for it as long as the end
        // allows, and the request reaches the app as that wait ends.
        bool silentManager;
    };
    for (const Case& row : {Case{"queued before the end, no manager", false}, Case{"as the wait for a silent manager ends", true}}) {
        SCOPED_TRACE(row.name);
        const std::unique_ptr<Display, int (*)(Display*)> poller(XOpenDisplay(name.c_str()), XCloseDisplay);
        const std::unique_ptr<Display, int (*)(Display*)> manager(XOpenDisplay(name.c_str()), XCloseDisplay);
        ASSERT_TRUE(poller && manager);
        if (row.silentManager) {
            XSetSelectionOwner(manager.get(), XInternAtom(manager.get(), "CLIPBOARD_MANAGER", False),
                               XCreateSimpleWindow(manager.get(), DefaultRootWindow(manager.get()), 0, 0, 1, 1, 0, 0, 0),
                               CurrentTime);
            XSync(manager.get(), False);
        }
        PendingRead read(poller.get());
        desktop::GtkPasteboard clipboard;
        clipboard.setString("copied before", appkit::NSPasteboardTypeString);
        desktoptest::spinFor(50ms);
        const auto deadline = Clock::now() + 2s;
        // When the hand-over stops waiting for the manager.
        const auto waitEnds = deadline - desktop::GtkPasteboard::answersPatience;
        struct Busy {
            Clock::time_point until;
            PendingRead* read;
        } busy{waitEnds + 30ms, &read};
        if (!row.silentManager) {
            // The loop does not turn between the request and the end.
            read.send();
        } else {
            // The app is busy as its wait for the manager ends (that wait's timer is due before the loop
            // next looks at the display), and the request comes meanwhile: only the end's own turns of
            // the loop after that wait can answer it.
            const auto in = [](Clock::time_point at) {
                return static_cast<guint>(std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count());
            };
            g_timeout_add(
                in(waitEnds - 300ms),
                [](gpointer data) {
                    std::this_thread::sleep_until(static_cast<Busy*>(data)->until);
                    return G_SOURCE_REMOVE;
                },
                &busy);
            g_timeout_add(
                in(waitEnds - 200ms),
                [](gpointer data) {
                    static_cast<Busy*>(data)->read->send();
                    return G_SOURCE_REMOVE;
                },
                &busy);
        }
        clipboard.handOverContents(deadline);
        // The app would be gone now.
        ASSERT_TRUE(read.sent());
        EXPECT_EQ(read.answer(1s), "copied before");
    }
}

}  // namespace clipboardhandover
