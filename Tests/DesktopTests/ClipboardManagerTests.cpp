// The paste beside a clipboard manager as desktops run them (xfce4-clipman and the like): it reads
// every new clipboard at once and fills a clipboard left without an owner at once with the last text
// it read. The app's paste and restore never leave the clipboard without an owner, so the manager
// has nothing to fill, and the user's copy comes back.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "Desktop/GLibMainExecutor.hpp"
#include "Desktop/GtkPasteboard.hpp"
#include "Desktop/X11EventServices.hpp"
#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "Quorvel/Injector.hpp"

namespace {

using namespace std::chrono_literals;
using desktoptest::spinFor;
using desktoptest::spinUntil;

// Another application on a connection and a thread of its own, so that it answers whatever this
// process's loop is doing: it owns CLIPBOARD with a text it copied, or, as a clipboard manager, reads
// every new clipboard at once and takes one found without an owner over within 10 ms, offering the
// last text it read, whoever has taken the clipboard meanwhile.
class ClipboardClient {
public:
    enum class Role { copier, refillingManager };

    ClipboardClient(const std::string& displayName, Role role, std::string text = {})
        : display_(XOpenDisplay(displayName.c_str())), role_(role), text_(std::move(text)) {
        if (!display_ || pipe(wake_) != 0) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        property_ = XInternAtom(display_, "QUORVEL_TEST_CLIENT", False);
        if (role_ == Role::copier) {
            XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        } else {
            int error = 0;
            if (!XFixesQueryExtension(display_, &fixesEvent_, &error)) return;
            XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), clipboard_, XFixesSetSelectionOwnerNotifyMask);
            // What the clipboard holds now is the first text it keeps.
            XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
        }
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~ClipboardClient() {
        if (thread_.joinable()) {
            (void)!write(wake_[1], "x", 1);
            thread_.join();
        }
        if (wake_[0] >= 0) close(wake_[0]), close(wake_[1]);
        if (display_) XCloseDisplay(display_);
    }
    ClipboardClient(const ClipboardClient&) = delete;
    ClipboardClient& operator=(const ClipboardClient&) = delete;

    bool running() const { return thread_.joinable(); }
    // Times the manager found the clipboard without an owner and filled it.
    int refills() const { return refills_; }

private:
    void run() {
        pollfd waits[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            if (refillAt_ && std::chrono::steady_clock::now() >= *refillAt_) {
                refillAt_.reset();
                XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
                ++refills_;
            }
            XFlush(display_);
            if (poll(waits, 2, refillAt_ ? 2 : 100) > 0 && (waits[1].revents & POLLIN)) return;
        }
    }

    void handle(const XEvent& event) {
        if (role_ == Role::refillingManager && event.type == fixesEvent_ + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notify.owner == None) {
                if (!refillAt_) refillAt_ = std::chrono::steady_clock::now() + 10ms;
            } else if (notify.owner != window_) {
                XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
            }
        } else if (event.type == SelectionNotify && event.xselection.property != None) {
            if (auto read = desktoptest::takeProperty(display_, window_, property_)) text_ = std::move(*read);
        } else if (event.type == SelectionRequest) {
            serve(event.xselectionrequest);
        }
    }

    void serve(const XSelectionRequestEvent& request) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = display_;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        const Atom property = request.property != None ? request.property : request.target;
        if (request.target == targets_) {
            const Atom offered[] = {targets_, utf8_};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 2);
            reply.xselection.property = property;
        } else if (request.target == utf8_) {
            XChangeProperty(display_, request.requestor, property, utf8_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
            reply.xselection.property = property;
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    }

    Display* display_;
    Role role_;
    std::string text_;  // the thread's own once it runs
    Window window_ = None;
    Atom clipboard_ = None, utf8_ = None, targets_ = None, property_ = None;
    int fixesEvent_ = 0;
    std::optional<std::chrono::steady_clock::time_point> refillAt_;
    std::atomic<int> refills_{0};
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

TEST(ClipboardManager, ARefillingManagerNeverFindsTheClipboardEmptyAndTheUsersCopyComesBack) {
    REQUIRE_DESKTOP();
    const std::string name = desktoptest::desktopSession()->name();
    ClipboardClient editor(name, ClipboardClient::Role::copier, "copied before");
    ClipboardClient manager(name, ClipboardClient::Role::refillingManager);
    ASSERT_TRUE(editor.running() && manager.running()) << "no XFixes on the test's X server";
    Display* pasting = XOpenDisplay(name.c_str());
    ASSERT_TRUE(pasting);
    desktoptest::focusedWindowOf(pasting);
    desktop::GLibMainExecutor executor;
    desktop::GtkPasteboard clipboard;
    desktop::X11EventServices events;
    quorvel::Injector injector(clipboard, events, executor);
    const auto held = [&] { return clipboard.string(appkit::NSPasteboardTypeString); };

    injector.inject("dictated");
    EXPECT_EQ(desktoptest::readSelection(pasting, "CLIPBOARD"), "dictated");
    EXPECT_TRUE(spinUntil([&] { return held() == "copied before"; }));
    spinFor(300ms);  // a manager's late refill would show by now
    EXPECT_EQ(held(), "copied before");
    EXPECT_EQ(manager.refills(), 0);

    // A newer copy by the user, made before the window read the text, is left alone.
    injector.inject("dictated again");
    ClipboardClient newer(name, ClipboardClient::Role::copier, "copied meanwhile");
    spinFor(300ms);
    EXPECT_EQ(held(), "copied meanwhile");
    EXPECT_EQ(manager.refills(), 0);
    XCloseDisplay(pasting);
}

}  // namespace
