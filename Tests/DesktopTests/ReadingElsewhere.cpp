// Programs whose paste is not simply read by the focused window's own connection, each run as a process
// of its own (PasteElsewhereTests), as traced with the real ones:
// - window: takes the keys and reads nothing (a viewer, a game, a field that refuses pastes; or a
//   Windows program under Wine, whose clipboard another process reads);
// - doubleReader: a browser's text area on a loaded machine: TARGETS and the text at the keystroke,
//   the text again 300 ms later, and its paste dropped (nothing pasted) when the clipboard changed owner
//   in between;
// - desktopReader: Wine's desktop process, reading for the window of another process: it asks TARGETS
//   at every change of the clipboard's owner, and reads the text as soon as that window has had the
//   paste's keystroke (its "keyed" file, polled every 2 ms: the server's round trip in Wine).
// What each does is written to files in <folder>, each whole: "window" (its window's id, once mapped),
// "ready" (it watches the clipboard), "keyed" (the paste's keystroke reached it), "log" (what it asked
// for and got), "pasted" (the text it pasted, once it has asked for everything; empty when dropped).
// Usage: reading-elsewhere window <folder> <instance> <class>
//        reading-elsewhere doubleReader <folder>
//        reading-elsewhere desktopReader <folder> <the window's folder>
// It runs until the test ends it (SIGTERM).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long it waits for an answer before it takes the request as refused.
constexpr auto answerPatience = 5s;

void writeWhole(const fs::path& path, const std::string& bytes) {
    const fs::path partial = path.string() + ".partial";
    std::ofstream(partial, std::ios::binary) << bytes;
    fs::rename(partial, path);
}

class Program {
public:
    Program(const char* display, fs::path folder) : display_(XOpenDisplay(display)), folder_(std::move(folder)) {
        if (!display_) return;
        int error = 0;
        if (!XFixesQueryExtension(display_, &fixesEvent_, &error)) fixesEvent_ = -1;
        requestor_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, requestor_, PropertyChangeMask);
    }
    ~Program() {
        if (display_) XCloseDisplay(display_);
    }
    bool connected() const { return display_ && fixesEvent_ >= 0; }

    // A window of its own that takes the keys, mapped, its id written.
    void showWindow(const char* instance, const char* windowClass) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 400, 200, 0, 0, 0);
        XClassHint hint{const_cast<char*>(instance), const_cast<char*>(windowClass)};
        XSetClassHint(display_, window_, &hint);
        XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        XEvent event;
        do XNextEvent(display_, &event);
        while (event.type != MapNotify || event.xmap.window != window_);
        writeWhole(folder_ / "window", std::to_string(window_));
    }
    // Owner changes of the clipboard come as events from now on.
    void watchOwnerChanges() {
        XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), atom("CLIPBOARD"), XFixesSetSelectionOwnerNotifyMask);
        XSync(display_, False);
        writeWhole(folder_ / "ready", "");
    }

    // Takes the keys and never reads.
    int window() {
        for (;;) {
            XEvent event;
            XNextEvent(display_, &event);
            if (isPasteKey(event)) keyed();
        }
    }

    int doubleReader() {
        watchOwnerChanges();
        for (;;) {
            XEvent event;
            XNextEvent(display_, &event);
            if (!isPasteKey(event)) continue;
            keyed();
            ask("TARGETS");
            const auto first = ask("text/plain;charset=utf-8");
            const int changesBefore = ownerChanges_;
            wait(300ms);
            const auto second = ask("text/plain;charset=utf-8");
            const int changes = ownerChanges_ - changesBefore;
            note("owner changes between the reads: " + std::to_string(changes));
            // The paste is made with the second read; a change of owner meanwhile drops it.
            writeWhole(folder_ / "pasted", changes == 0 && first && second ? *second : std::string());
        }
    }

    int desktopReader(const fs::path& windowFolder) {
        watchOwnerChanges();
        bool pasted = false;
        for (;;) {
            handleEvents(2ms);
            if (targetsDue_) {
                targetsDue_ = false;
                ask("TARGETS");
            }
            if (!pasted && fs::exists(windowFolder / "keyed")) {
                pasted = true;
                const auto text = ask("UTF8_STRING");
                writeWhole(folder_ / "pasted", text.value_or(""));
            }
        }
    }

private:
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    void note(const std::string& line) {
        log_ += line + "\n";
        writeWhole(folder_ / "log", log_);
    }

    bool isPasteKey(const XEvent& event) {
        if (event.type != KeyPress) return false;
        const KeySym key = XLookupKeysym(const_cast<XKeyEvent*>(&event.xkey), 0);
        return key == XK_v || key == XK_V || key == XK_Insert;
    }

    void keyed() {
        if (!fs::exists(folder_ / "keyed")) writeWhole(folder_ / "keyed", "");
    }

    // Counts the owner changes among the events it takes; true for a SelectionNotify to its requestor.
    bool take(const XEvent& event) {
        if (event.type == fixesEvent_ + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notify.owner != None) ++ownerChanges_, targetsDue_ = true;
            return false;
        }
        return event.type == SelectionNotify && event.xselection.requestor == requestor_;
    }

    // Handles events for `time`, an answer it did not wait for dropped.
    void handleEvents(std::chrono::milliseconds time) {
        const auto until = Clock::now() + time;
        for (;;) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                take(event);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return;
            pollfd wait{ConnectionNumber(display_), POLLIN, 0};
            poll(&wait, 1, static_cast<int>(left));
        }
    }
    void wait(std::chrono::milliseconds time) { handleEvents(time); }

    // Asks for the clipboard as `target` and waits for the answer: its bytes, or nothing when refused or
    // not answered in time.
    std::optional<std::string> ask(const char* target) {
        const Atom property = atom("QUORVEL_TEST_PASTE");
        XConvertSelection(display_, atom("CLIPBOARD"), atom(target), property, requestor_, CurrentTime);
        XFlush(display_);
        const auto deadline = Clock::now() + answerPatience;
        std::optional<std::string> answer;
        bool answered = false;
        while (!answered && Clock::now() < deadline) {
            while (!answered && XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (!take(event)) continue;
                answered = true;
                if (event.xselection.property != None) answer = takeProperty(property);
            }
            pollfd wait{ConnectionNumber(display_), POLLIN, 0};
            if (!answered) poll(&wait, 1, 10);
        }
        std::string shown = answer ? "\"" + *answer + "\"" : std::string(answered ? "refused" : "not answered");
        if (answer && std::string(target) == "TARGETS") shown = "(" + std::to_string(answer->size() / sizeof(long)) + " targets)";
        note(std::string("asked ") + target + ": " + shown);
        return answer;
    }

    std::optional<std::string> takeProperty(Atom property) {
        Atom type;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<std::string> bytes;
        if (XGetWindowProperty(display_, requestor_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                               &data) == Success &&
            data)
            bytes = std::string(reinterpret_cast<const char*>(data), items * (format == 32 ? sizeof(long) : format / 8));
        if (data) XFree(data);
        return bytes;
    }

    Display* display_;
    fs::path folder_;
    int fixesEvent_ = -1;
    Window requestor_ = None;
    Window window_ = None;
    int ownerChanges_ = 0;
    bool targetsDue_ = false;
    std::string log_;
};

}  // namespace

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    const std::string role = argc > 2 ? argv[1] : "";
    const bool usage = (role == "window" && argc == 5) || (role == "doubleReader" && argc == 3) ||
                       (role == "desktopReader" && argc == 4);
    if (!usage || !display) {
        std::fprintf(stderr,
                     "usage: DISPLAY=... reading-elsewhere window <folder> <instance> <class> | doubleReader <folder> | "
                     "desktopReader <folder> <window's folder>\n");
        return 2;
    }
    Program program(display, argv[2]);
    if (!program.connected()) return 1;
    if (role == "window") {
        program.showWindow(argv[3], argv[4]);
        return program.window();
    }
    if (role == "doubleReader") {
        program.showWindow("chromium", "Chromium");
        return program.doubleReader();
    }
    return program.desktopReader(argv[3]);
}
