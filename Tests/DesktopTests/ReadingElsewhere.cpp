// Programs whose paste is not simply read by the focused window's own connection, each run as a process
// of its own (PasteElsewhereTests), as traced with the real ones:
// - window: takes the keys and reads nothing (a viewer, a game, a field that refuses pastes; or a
//   Windows program under Wine, whose clipboard another process reads);
// - doubleReader: a browser's text area on a loaded machine: TARGETS and the text at the keystroke,
//   the text again 300 ms later, and its paste dropped (nothing pasted) when the clipboard changed owner
//   in between;
// - desktopReader: Wine's desktop process, reading for the window of another process: it asks TARGETS
//   at every change of the clipboard's owner, and reads the text at each paste's keystroke that window
//   has had (its "keyed" file, polled every 2 ms: the server's round trip in Wine), at once or, on a
//   loaded machine, <delay> milliseconds later;
// - twoConnections: a program that asks the types on its window's connection and reads the text on
//   another connection of its own, at each paste's keystroke;
// - historyTool: a clipboard history tool that knows nothing of CLIPBOARD_MANAGER (CopyQ, clipman beside
//   the settings daemon): it reads the text <delay> milliseconds after each change of the clipboard's
//   owner; historyPoller: the same polling every <interval> milliseconds instead;
// - readerStream: a program that reads the clipboard through a new short-lived process every
//   <interval> milliseconds (xclip -o in a loop), each on a connection of its own;
// - keeperTwoConnections: a clipboard manager that reads each change of the clipboard's owner at once
//   on one connection and, where that is a text it has not had before, again <delay> milliseconds
//   later on a second connection of its own (keeping more of a new item).
// Built twice: reading-elsewhere, and clipboard-tool for the programs that read beside the window's
// (the tools, the stream, a one-off reader), which are other programs than the window's.
// What each does is written to files in <folder>, each whole: "window" (its window's id, once mapped),
// "ready" (it watches the clipboard), "keyed" (how many paste keystrokes reached it, once one has),
// "log" (what it asked for and got), "pasted" (the text of its latest paste, once it has asked for
// everything; empty when dropped), then "pastes" (how many it made).
// Usage: reading-elsewhere window <folder> <instance> <class>
//        reading-elsewhere doubleReader <folder>
//        reading-elsewhere desktopReader <folder> <the window's folder> [<delay>]
//        reading-elsewhere twoConnections <folder>
//        reading-elsewhere historyTool <folder> <delay>
//        reading-elsewhere historyPoller <folder> <interval>
//        reading-elsewhere readerStream <folder> <interval>
//        reading-elsewhere keeperTwoConnections <folder> <delay>
// It runs until the test ends it (SIGTERM).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DesktopTests/StandIn.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long it waits for an answer before it takes the request as refused.
constexpr auto answerPatience = 5s;

using standin::writeWhole;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
        if (second_) XCloseDisplay(second_);
        if (display_) XCloseDisplay(display_);
    }
    bool connected() const { return display_ && fixesEvent_ >= 0; }

    // A window of its own that takes the keys, mapped, its id written.
    void showWindow(const char* instance, const char* windowClass) {
        window_ = standin::showWindow(display_, instance, windowClass, KeyPressMask, folder_);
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

    // Its second connection comes up before its window does.
    int twoConnections(const char* display) {
        second_ = XOpenDisplay(display);
        if (!second_) return 1;
        const Window reading = XCreateSimpleWindow(second_, DefaultRootWindow(second_), 0, 0, 1, 1, 0, 0, 0);
        XSync(second_, False);
        showWindow("notes", "Notes");
        for (;;) {
            XEvent event;
            XNextEvent(display_, &event);
            if (!isPasteKey(event)) continue;
            keyed();
            const auto offered = ask("TARGETS");
            const auto text = offered ? ask("UTF8_STRING", second_, reading) : std::nullopt;
            pasted(text.value_or(""));
        }
    }

    int historyTool(std::chrono::milliseconds delay) {
        watchOwnerChanges();
        int changes = ownerChanges_;
        std::optional<Clock::time_point> readAt;
        for (;;) {
            handleEvents(2ms);
            if (ownerChanges_ != changes) {
                changes = ownerChanges_;
                readAt = Clock::now() + delay;
            }
            if (readAt && Clock::now() >= *readAt) {
                readAt.reset();
                ask("UTF8_STRING");
            }
        }
    }

    int historyPoller(std::chrono::milliseconds interval) {
        writeWhole(folder_ / "ready", "");
        for (;;) {
            const auto next = Clock::now() + interval;
            ask("UTF8_STRING");
            handleEvents(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()));
        }
    }

    int readerStream(const char* display, std::chrono::milliseconds interval) {
        writeWhole(folder_ / "ready", "");
        for (int readers = 1;; ++readers) {
            const auto next = Clock::now() + interval;
            if (const pid_t child = fork(); child == 0) {
                quiet_ = true;  // the log is the parent's
                Display* own = XOpenDisplay(display);
                if (!own) _exit(1);
                const Window requestor = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 1, 1, 0, 0, 0);
                const bool answered = ask("UTF8_STRING", own, requestor).has_value();
                XCloseDisplay(own);
                _exit(answered ? 0 : 1);
            }
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            writeWhole(folder_ / "readers", std::to_string(readers));
            handleEvents(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()));
        }
    }

    int keeperTwoConnections(const char* display, std::chrono::milliseconds delay) {
        second_ = XOpenDisplay(display);
        if (!second_) return 1;
        const Window reading = XCreateSimpleWindow(second_, DefaultRootWindow(second_), 0, 0, 1, 1, 0, 0, 0);
        XSync(second_, False);
        watchOwnerChanges();
        int changes = ownerChanges_;
        std::optional<Clock::time_point> readAt;
        std::vector<std::string> had;
        for (;;) {
            handleEvents(2ms);
            if (ownerChanges_ != changes) {
                changes = ownerChanges_;
                const auto text = ask("UTF8_STRING");
                if (text && std::find(had.begin(), had.end(), *text) == had.end()) {
                    had.push_back(*text);
                    readAt = Clock::now() + delay;
                }
            }
            if (readAt && Clock::now() >= *readAt) {
                readAt.reset();
                ask("UTF8_STRING", second_, reading);
            }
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
            pasted(changes == 0 && first && second ? *second : std::string());
        }
    }

    int desktopReader(const fs::path& windowFolder, std::chrono::milliseconds delay) {
        watchOwnerChanges();
        int seen = 0;  // the window's keystrokes taken for a paste
        std::optional<Clock::time_point> readAt;
        for (;;) {
            handleEvents(2ms);
            if (targetsDue_) {
                targetsDue_ = false;
                ask("TARGETS");
            }
            if (!readAt && std::atoi(readFile(windowFolder / "keyed").c_str()) > seen) {
                ++seen;
                readAt = Clock::now() + delay;
            }
            if (readAt && Clock::now() >= *readAt) {
                readAt.reset();
                pasted(ask("UTF8_STRING").value_or(""));
            }
        }
    }

private:
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    void note(const std::string& line) {
        if (quiet_) return;
        log_ += line + "\n";
        writeWhole(folder_ / "log", log_);
    }

    bool isPasteKey(const XEvent& event) {
        if (event.type != KeyPress) return false;
        const KeySym key = XLookupKeysym(const_cast<XKeyEvent*>(&event.xkey), 0);
        return key == XK_v || key == XK_V || key == XK_Insert;
    }

    void keyed() { writeWhole(folder_ / "keyed", std::to_string(++keystrokes_)); }

    void pasted(const std::string& text) {
        writeWhole(folder_ / "pasted", text);
        writeWhole(folder_ / "pastes", std::to_string(++pastes_));
    }

    // Counts the owner changes among the events it takes; true for a SelectionNotify to `requestor`.
    bool take(const XEvent& event, Window requestor) {
        if (event.type == fixesEvent_ + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notify.owner != None) ++ownerChanges_, targetsDue_ = true;
            return false;
        }
        return event.type == SelectionNotify && event.xselection.requestor == requestor;
    }

    // Handles events for `time`, an answer it did not wait for dropped.
    void handleEvents(std::chrono::milliseconds time) {
        const auto until = Clock::now() + time;
        for (;;) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                take(event, requestor_);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return;
            pollfd wait{ConnectionNumber(display_), POLLIN, 0};
            poll(&wait, 1, static_cast<int>(left));
        }
    }
    void wait(std::chrono::milliseconds time) { handleEvents(time); }

    // Asks for the clipboard as `target` from `requestor` on `connection` and waits for the answer: its
    // bytes, or nothing when refused or not answered in time.
    std::optional<std::string> ask(const char* target) { return ask(target, display_, requestor_); }
    std::optional<std::string> ask(const char* target, Display* connection, Window requestor) {
        const Atom property = XInternAtom(connection, "QUORVEL_TEST_PASTE", False);
        XConvertSelection(connection, XInternAtom(connection, "CLIPBOARD", False), XInternAtom(connection, target, False), property,
                          requestor, CurrentTime);
        XFlush(connection);
        const auto deadline = Clock::now() + answerPatience;
        std::optional<std::string> answer;
        bool answered = false;
        while (!answered && Clock::now() < deadline) {
            while (!answered && XPending(connection)) {
                XEvent event;
                XNextEvent(connection, &event);
                if (!take(event, requestor)) continue;
                answered = true;
                if (event.xselection.property != None) answer = standin::takeProperty(connection, requestor, property);
            }
            pollfd wait{ConnectionNumber(connection), POLLIN, 0};
            if (!answered) poll(&wait, 1, 10);
        }
        std::string shown = answer ? "\"" + *answer + "\"" : std::string(answered ? "refused" : "not answered");
        if (answer && std::string(target) == "TARGETS") shown = "(" + std::to_string(answer->size() / sizeof(long)) + " targets)";
        note(std::string("asked ") + target + ": " + shown);
        return answer;
    }

    Display* display_;
    fs::path folder_;
    int fixesEvent_ = -1;
    Window requestor_ = None;
    Window window_ = None;
    Display* second_ = nullptr;  // a second connection, where the program reads on one
    int ownerChanges_ = 0;
    int keystrokes_ = 0;
    int pastes_ = 0;
    bool targetsDue_ = false;
    bool quiet_ = false;
    std::string log_;
};

}  // namespace

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    const std::string role = argc > 2 ? argv[1] : "";
    const bool usage = (role == "window" && argc == 5) || (role == "doubleReader" && argc == 3) ||
                       (role == "desktopReader" && (argc == 4 || argc == 5)) || (role == "twoConnections" && argc == 3) ||
                       ((role == "historyTool" || role == "historyPoller" || role == "readerStream" || role == "keeperTwoConnections") &&
                        argc == 4);
    if (!usage || !display) {
        std::fprintf(stderr,
                     "usage: DISPLAY=... reading-elsewhere window <folder> <instance> <class> | doubleReader <folder> | "
                     "desktopReader <folder> <window's folder> [<delay in ms>] | twoConnections <folder> | "
                     "historyTool <folder> <delay in ms> | historyPoller <folder> <interval in ms> | "
                     "readerStream <folder> <interval in ms> | keeperTwoConnections <folder> <delay in ms>\n");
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
    if (role == "twoConnections") return program.twoConnections(display);
    if (role == "historyTool") return program.historyTool(std::chrono::milliseconds(std::atoi(argv[3])));
    if (role == "historyPoller") return program.historyPoller(std::chrono::milliseconds(std::atoi(argv[3])));
    if (role == "readerStream") return program.readerStream(display, std::chrono::milliseconds(std::atoi(argv[3])));
    if (role == "keeperTwoConnections") return program.keeperTwoConnections(display, std::chrono::milliseconds(std::atoi(argv[3])));
    return program.desktopReader(argv[3], std::chrono::milliseconds(argc == 5 ? std::atoi(argv[4]) : 0));
}
