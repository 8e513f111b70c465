#pragma once
// Other applications on the test's display, as the paste meets them: an editor's GTK text view in a
// process of its own, and X clients on threads of their own that copy a text or keep the clipboard as
// desktops' clipboard managers do.
#include "DesktopTests/DesktopTestSupport.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace desktoptest {

// The top-level window of the given class, once it is mapped (on GTK's display: windows that go while it
// looks are passed over).
inline Window mappedWindowOfClass(Display* display, const std::string& windowClass) {
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = None;
    const bool listed = XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    for (unsigned int i = 0; listed && i < count && found == None; ++i) {
        XClassHint hint{nullptr, nullptr};
        if (!XGetClassHint(display, children[i], &hint)) continue;
        XWindowAttributes attributes;
        if (hint.res_class && windowClass == hint.res_class && XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable)
            found = children[i];
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    if (listed && children) XFree(children);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    return found;
}

// Without a window manager the test gives the focus, and puts the pointer there too.
inline void focusWindow(Display* display, Window window) {
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    XWarpPointer(display, None, window, 0, 0, 0, 0, attributes.width / 2, attributes.height / 2);
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
}

// A GTK text view in a process of its own (another application's, as every GTK editor has), which asks
// for the clipboard as GTK does; a busy one stalls on each answer it gets, or is frozen when the paste's
// key reaches it.
class TextViewProcess {
public:
    explicit TextViewProcess(const std::filesystem::path& folder, std::chrono::milliseconds stall = std::chrono::milliseconds(0),
                             std::chrono::milliseconds freeze = std::chrono::milliseconds(0))
        : text_(folder / "text"),
          process_(QUORVEL_PASTING_TEXT_VIEW, {{"DISPLAY", desktopSession()->name()}}, folder / "text-view.log",
                   {text_.string(), std::to_string(stall.count()), std::to_string(freeze.count())}) {}
    // Its window, once mapped; None when it did not come up.
    Window waitForWindow(Display* display) {
        Window window = None;
        spinUntil([&] { return (window = mappedWindowOfClass(display, "Pasting-text-view")) != None; }, std::chrono::seconds(10));
        return window;
    }
    std::string text() const {
        std::ifstream in(text_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // It has had an answer to its first selection request (a paste's first).
    bool asked() const { return std::filesystem::exists(text_.string() + ".asked"); }
    std::string log() const { return process_.log(); }

private:
    std::filesystem::path text_;
    AppProcess process_;
};

// Another application on a connection and a thread of its own, so that it answers whatever this
// process's loop is doing. A copier owns CLIPBOARD with a text it copied (a rich one as HTML too, as a
// browser's copy). The clipboard managers keep a copy of their own and take a clipboard found without
// an owner over within 10 ms (also when its owner has gone), offering that copy whoever has taken the
// clipboard meanwhile; they differ in when they read:
// - a refilling manager (Xfce's settings daemon, xfce4-clipman) reads every new clipboard at once and,
//   as the owner of CLIPBOARD_MANAGER, answers a request to SAVE_TARGETS once it has read the clipboard;
// - a saving manager only reads when asked to SAVE_TARGETS (the convention's bare minimum);
// - a copy keeper (parcellite) reads every new clipboard and knows nothing of CLIPBOARD_MANAGER;
// - a late manager is a refilling manager whose read comes 80 ms (or as told) after each change of
//   owner, and a late keeper (xfce4-clipman) the same without CLIPBOARD_MANAGER;
// - a polling keeper (parcellite as it runs) asks for the clipboard every 50 ms, keeps each text it is
//   handed, takes the clipboard over when it finds it without an owner, and knows nothing of
//   CLIPBOARD_MANAGER; a poll left unanswered for a second (its owner went meanwhile) is an empty
//   clipboard to it: it keeps nothing then.
class ClipboardClient {
public:
    enum class Role { copier, richCopier, refillingManager, savingManager, copyKeeper, lateManager, lateKeeper, pollingKeeper };

    // `lateBy`: how long after each change a late manager or keeper reads.
    ClipboardClient(const std::string& displayName, Role role, std::string text = {},
                    std::chrono::milliseconds lateBy = std::chrono::milliseconds(80))
        : display_(XOpenDisplay(displayName.c_str())), role_(role), text_(std::move(text)), lateBy_(lateBy) {
        if (!display_ || pipe(wake_) != 0) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        property_ = XInternAtom(display_, "QUORVEL_TEST_CLIENT", False);
        manager_ = XInternAtom(display_, "CLIPBOARD_MANAGER", False);
        saveTargets_ = XInternAtom(display_, "SAVE_TARGETS", False);
        plain_ = XInternAtom(display_, "text/plain;charset=utf-8", False);
        html_ = XInternAtom(display_, "text/html", False);
        if (role_ == Role::copier || role_ == Role::richCopier) {
            kept_ = true;
            XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        } else {
            int error = 0;
            if (!XFixesQueryExtension(display_, &fixesEvent_, &error)) return;
            // A polling keeper learns of the clipboard by its polls alone.
            if (role_ != Role::pollingKeeper)
                XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), clipboard_,
                                       XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
            if (role_ != Role::copyKeeper && role_ != Role::pollingKeeper && role_ != Role::lateKeeper)
                XSetSelectionOwner(display_, manager_, window_, CurrentTime);
            // What the clipboard holds now is the first text it keeps.
            if (readsEveryClipboard()) XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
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
    bool readsEveryClipboard() const {
        return role_ == Role::refillingManager || role_ == Role::copyKeeper || role_ == Role::lateManager ||
               role_ == Role::lateKeeper;
    }
    // Counted once the server has it as the owner: a test that sees the count reads from it.
    void takeOver() {
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XSync(display_, False);
        ++refills_;
    }
    void read() {
        XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
        readSent_ = std::chrono::steady_clock::now();
    }

    void run() {
        using clock = std::chrono::steady_clock;
        pollfd waits[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        std::optional<clock::time_point> nextPoll;
        if (role_ == Role::pollingKeeper) nextPoll = clock::now();
        for (;;) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            const auto now = clock::now();
            if (refillAt_ && now >= *refillAt_) {
                refillAt_.reset();
                takeOver();
            }
            if (readAt_ && now >= *readAt_) {
                readAt_.reset();
                read();
            }
            if (nextPoll && now >= *nextPoll) {
                if (readSent_ && now - *readSent_ > std::chrono::seconds(1)) {
                    readSent_.reset();
                    kept_ = false;
                }
                if (!readSent_) read();
                nextPoll = now + std::chrono::milliseconds(50);
            }
            XFlush(display_);
            int timeout = refillAt_ || readAt_ ? 2 : 100;
            if (nextPoll) timeout = std::min(timeout, 10);
            if (poll(waits, 2, timeout) > 0 && (waits[1].revents & POLLIN)) return;
        }
    }

    void handle(const XEvent& event) {
        if (fixesEvent_ && event.type == fixesEvent_ + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            // Left without an owner: cleared, or its owner's window or connection gone.
            if (notify.owner == None || notify.subtype != XFixesSetSelectionOwnerNotify) {
                if (!refillAt_ && kept_) refillAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
            } else if (notify.owner != window_ && readsEveryClipboard()) {
                if (role_ == Role::lateManager || role_ == Role::lateKeeper)
                    readAt_ = std::chrono::steady_clock::now() + lateBy_;
                else
                    read();
            }
        } else if (event.type == SelectionNotify) {
            readSent_.reset();
            if (event.xselection.property != None) {
                if (auto read = takeProperty(display_, window_, property_)) text_ = std::move(*read), kept_ = true;
            } else if (role_ == Role::pollingKeeper && kept_ && XGetSelectionOwner(display_, clipboard_) == None) {
                takeOver();
            }
            // Kept: the owner may go.
            if (saving_) {
                const XSelectionRequestEvent saved = *std::exchange(saving_, std::nullopt);
                reply(saved, saved.property);
            }
        } else if (event.type == SelectionRequest && event.xselectionrequest.selection == manager_) {
            if (event.xselectionrequest.target != saveTargets_) {
                reply(event.xselectionrequest, None);
                return;
            }
            saving_ = event.xselectionrequest;
            XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
        } else if (event.type == SelectionRequest) {
            serve(event.xselectionrequest);
        }
    }

    void reply(const XSelectionRequestEvent& request, Atom property) {
        XEvent answer{};
        answer.xselection.type = SelectionNotify;
        answer.xselection.display = display_;
        answer.xselection.requestor = request.requestor;
        answer.xselection.selection = request.selection;
        answer.xselection.target = request.target;
        answer.xselection.property = property;
        answer.xselection.time = request.time;
        XSendEvent(display_, request.requestor, False, NoEventMask, &answer);
    }

    void serve(const XSelectionRequestEvent& request) {
        const Atom property = request.property != None ? request.property : request.target;
        const bool rich = role_ == Role::richCopier;
        const bool text = request.target == utf8_ || request.target == plain_;
        const bool html = rich && request.target == html_;
        if (request.target == targets_) {
            const Atom offered[] = {targets_, utf8_, plain_, html_};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), rich ? 4 : 3);
        } else if (text || html) {
            const std::string bytes = html ? "<meta charset=\"utf-8\"><b>" + text_ + "</b>" : text_;
            XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        }
        reply(request, request.target == targets_ || text || html ? property : None);
    }

    Display* display_;
    Role role_;
    std::string text_;  // the thread's own once it runs
    std::chrono::milliseconds lateBy_;
    Window window_ = None;
    Atom clipboard_ = None, utf8_ = None, targets_ = None, property_ = None, manager_ = None, saveTargets_ = None,
         plain_ = None, html_ = None;
    bool kept_ = false;  // it has a text to offer
    std::optional<XSelectionRequestEvent> saving_;
    int fixesEvent_ = 0;
    std::optional<std::chrono::steady_clock::time_point> refillAt_;
    std::optional<std::chrono::steady_clock::time_point> readAt_;    // a late manager's next read
    std::optional<std::chrono::steady_clock::time_point> readSent_;  // a read not answered yet
    std::atomic<int> refills_{0};
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace desktoptest
