// Editors that do not paste with Control+V, each run as a process of its own (EditorPasteTests), keyed
// and asking for the selections as the real ones do (traced with Debian 12's packages):
// - emacs: a frame of Emacs (GTK or Lucid; class Emacs). Shift+Insert yanks the clipboard, asked for as
//   UTF8_STRING; Control+V scrolls, and so does Control+Shift+V: neither pastes anything.
// - gvim: gvim in insert mode (class Gvim). Shift+Insert pastes the primary selection (Debian maps it to
//   the middle button's paste), asked for as _VIMENC_TEXT, then _VIM_TEXT, then UTF8_STRING, each after
//   the one before was refused; Control+V (with Shift or not) inserts the next key literally.
// What it does is written to files in <folder>, each whole: "window" (its window's id, once mapped),
// "text" (what it has inserted, once it has inserted anything), "log" (each key and what it asked for).
// Usage: pasting-editor emacs|gvim <folder>; it runs until the test ends it (SIGTERM).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "DesktopTests/StandIn.hpp"

namespace {

namespace fs = std::filesystem;

using standin::writeWhole;

class Editor {
public:
    Editor(Display* display, bool emacs, fs::path folder) : display_(display), emacs_(emacs), folder_(std::move(folder)) {
        window_ = standin::showWindow(display_, emacs ? "emacs" : "gvim", emacs ? "Emacs" : "Gvim", KeyPressMask | PropertyChangeMask,
                                      folder_);
    }

    int run() {
        for (;;) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == KeyPress) key(event.xkey);
        }
    }

private:
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    void note(const std::string& line) {
        log_ += line + "\n";
        writeWhole(folder_ / "log", log_);
    }
    void insert(const std::string& text) {
        text_ += text;
        writeWhole(folder_ / "text", text_);
    }

    void key(XKeyEvent& press) {
        const KeySym key = XLookupKeysym(&press, 0);
        if (IsModifierKey(key)) return;
        const bool shift = press.state & ShiftMask, control = press.state & ControlMask;
        const char* name = XKeysymToString(key);
        note(std::string("key ") + (control ? "Control+" : "") + (shift ? "Shift+" : "") + (name ? name : "?"));
        if (literalNext_) {
            // Vim inserts the key itself, as its name for a key that types nothing.
            literalNext_ = false;
            insert(std::string("<") + (shift ? "S-" : "") + (name ? name : "?") + ">");
        } else if (key == XK_Insert && shift && !control) {
            const auto text = emacs_ ? ask("CLIPBOARD", {"UTF8_STRING"}) : ask("PRIMARY", {"_VIMENC_TEXT", "_VIM_TEXT", "UTF8_STRING"});
            if (text) insert(*text);
        } else if (key == XK_v && control) {
            note(emacs_ ? "scrolled" : "the next key is taken literally");
            literalNext_ = !emacs_;
        }
    }

    // Asks for `selection` as each target in turn until one is answered: its text, or nothing.
    std::optional<std::string> ask(const char* selection, const std::vector<const char*>& targets) {
        const Atom property = atom("QUORVEL_TEST_PASTE");
        for (const char* target : targets) {
            XConvertSelection(display_, atom(selection), atom(target), property, window_, CurrentTime);
            XFlush(display_);
            const auto answer = awaitAnswer(property);
            note(std::string("asked ") + selection + " " + target + ": " + (answer ? "\"" + *answer + "\"" : "refused"));
            if (answer) return answer;
        }
        return std::nullopt;
    }

    // The answer to the request just sent, within 5 s; other events wait for their turn after it.
    std::optional<std::string> awaitAnswer(Atom property) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<XEvent> later;
        std::optional<std::string> answer;
        for (bool answered = false; !answered && std::chrono::steady_clock::now() < deadline;) {
            while (!answered && XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != SelectionNotify || event.xselection.requestor != window_) {
                    later.push_back(event);
                    continue;
                }
                answered = true;
                if (event.xselection.property != None) answer = standin::takeProperty(display_, window_, property);
            }
            pollfd wait{ConnectionNumber(display_), POLLIN, 0};
            if (!answered) poll(&wait, 1, 10);
        }
        for (auto it = later.rbegin(); it != later.rend(); ++it) XPutBackEvent(display_, &*it);
        return answer;
    }

    Display* display_;
    bool emacs_;
    fs::path folder_;
    Window window_ = None;
    bool literalNext_ = false;
    std::string text_;
    std::string log_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc == 3 ? argv[1] : "";
    Display* display = kind == "emacs" || kind == "gvim" ? XOpenDisplay(nullptr) : nullptr;
    if (!display) {
        std::fprintf(stderr, "usage: DISPLAY=... pasting-editor emacs|gvim <folder>\n");
        return 2;
    }
    return Editor(display, kind == "emacs", argv[2]).run();
}
