// Editors that do not paste with Control+V, each run as a process of its own (EditorPasteTests,
// GvimModeTests), keyed and asking for the selections as the real ones do (traced with Debian 12's packages):
// - emacs: a frame of Emacs (GTK or Lucid; class Emacs). Shift+Insert yanks the clipboard, asked for as
//   UTF8_STRING; Control+V scrolls, and so does Control+Shift+V: neither pastes anything.
// - gvim: gvim (class Gvim) in the mode its third argument names: insert (the default), normal, or
//   normal while too busy to answer ("busy"). Shift+Insert pastes the primary selection (Debian maps it
//   to the middle button's paste), asked for as _VIMENC_TEXT, then _VIM_TEXT, then UTF8_STRING, each
//   after the one before was refused: in Insert mode at the cursor, in Normal mode where the mouse
//   clicked last. Control+V (with Shift or not) inserts the next key literally. Its buffer holds
//   "The quick fox" with the cursor at the end, the last click inside "quick". It is a Vim server as
//   gvim is: listed in the root window's VimRegistry ("<window in hex> GVIM", GVIM1 beside another,
//   ...), its window marked with the property "Vim", it answers "mode(1)" sent to its window's "Comm"
//   property on the asker's (unless busy), and it takes its entry out at its end.
// What it does is written to files in <folder>, each whole: "window" (its window's id, once mapped),
// "text" (what it has inserted, once it has inserted anything), "buffer" (gvim's whole buffer, once it
// is listed as a server), "log" (each key and what it asked for or was asked).
// Usage: pasting-editor emacs|gvim <folder> [insert|normal|busy]; it runs until the test ends it (SIGTERM).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>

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
using namespace std::string_literals;

volatile sig_atomic_t ending = 0;

enum class Mode { none, insert, normal, busy };

class Editor {
public:
    Editor(Display* display, bool emacs, fs::path folder, Mode mode)
        : display_(display), emacs_(emacs), folder_(std::move(folder)), mode_(mode) {
        window_ = standin::showWindow(display_, emacs ? "emacs" : "gvim", emacs ? "Emacs" : "Gvim", KeyPressMask | PropertyChangeMask,
                                      folder_);
        if (emacs_) return;
        serve();
        writeWhole(folder_ / "buffer", buffer_);
    }

    int run() {
        while (!ending) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == KeyPress) key(event.xkey);
                if (event.type == PropertyNotify && event.xproperty.atom == atom("Comm") && event.xproperty.state == PropertyNewValue)
                    answer();
            }
            pollfd wait{ConnectionNumber(display_), POLLIN, 0};
            poll(&wait, 1, 50);
        }
        if (!emacs_) withdraw();
        return 0;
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
        if (emacs_) return;
        // Outside Insert mode the middle button's paste goes where the mouse clicked last.
        const bool atCursor = mode_ == Mode::insert;
        size_t& at = atCursor ? cursor_ : click_;
        buffer_.insert(at, text);
        if (!atCursor && cursor_ >= at) cursor_ += text.size();
        at += text.size();
        writeWhole(folder_ / "buffer", buffer_);
    }

    // The registry on the root window, its entries whole.
    std::vector<std::string> registry() {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string bytes;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), atom("VimRegistry"), 0, 1 << 16, False, XA_STRING, &type, &format,
                               &items, &after, &data) == Success &&
            data && format == 8)
            bytes.assign(reinterpret_cast<const char*>(data), items);
        if (data) XFree(data);
        std::vector<std::string> entries;
        for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
            entries.push_back(bytes.substr(start, end - start));
        return entries;
    }
    void setRegistry(const std::vector<std::string>& entries) {
        std::string bytes;
        for (const auto& entry : entries) bytes += entry + "\0"s;
        XChangeProperty(display_, DefaultRootWindow(display_), atom("VimRegistry"), XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    }

    // Listed under the first of GVIM, GVIM1, GVIM2... that no entry has, the window marked as a server's.
    void serve() {
        XChangeProperty(display_, window_, atom("Vim"), XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("9.0"), 3);
        XGrabServer(display_);
        auto entries = registry();
        for (int n = 0; name_.empty(); ++n) {
            const std::string candidate = n ? "GVIM" + std::to_string(n) : "GVIM";
            bool taken = false;
            for (const auto& entry : entries) taken = taken || entry.substr(entry.find(' ') + 1) == candidate;
            if (!taken) name_ = candidate;
        }
        char hex[32];
        std::snprintf(hex, sizeof hex, "%lx", window_);
        entry_ = std::string(hex) + " " + name_;
        entries.push_back(entry_);
        setRegistry(entries);
        XUngrabServer(display_);
        XSync(display_, False);
        note("serving as " + name_);
    }
    void withdraw() {
        XGrabServer(display_);
        auto entries = registry();
        std::erase(entries, entry_);
        setRegistry(entries);
        XUngrabServer(display_);
        XSync(display_, False);
    }

    // The commands sent to its window, each "\0c\0-n NAME\0-E enc\0-s EXPR\0-r WINDOW SERIAL\0".
    void answer() {
        const auto bytes = standin::takeProperty(display_, window_, atom("Comm")).value_or("");
        std::vector<std::string> pieces;
        for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
            pieces.push_back(bytes.substr(start, end - start));
        for (size_t at = 0; at + 1 < pieces.size(); ++at) {
            if (!pieces[at].empty() || pieces[at + 1] != "c") continue;
            std::string name, expression, reply;
            for (size_t field = at + 2; field < pieces.size() && !pieces[field].empty(); ++field) {
                const std::string& piece = pieces[field];
                if (piece.rfind("-n ", 0) == 0) name = piece.substr(3);
                if (piece.rfind("-s ", 0) == 0) expression = piece.substr(3);
                if (piece.rfind("-r ", 0) == 0) reply = piece.substr(3);
            }
            note("sent to " + name + ": " + expression);
            // A command for another server name is not its; a busy gvim answers nothing.
            if (name != name_ || mode_ == Mode::busy) continue;
            const size_t space = reply.find(' ');
            if (space == std::string::npos) continue;
            const Window asker = std::strtoul(reply.substr(0, space).c_str(), nullptr, 16);
            std::string answer = "\0r\0-E utf-8\0-s "s + reply.substr(space + 1) + "\0"s;
            if (expression == "mode(1)" || expression == "mode()")
                answer += "-r "s + (mode_ == Mode::insert ? "i" : "n") + "\0"s;
            else
                answer += "-r E449: Invalid expression received\0-c 1\0"s;
            XChangeProperty(display_, asker, atom("Comm"), XA_STRING, 8, PropModeAppend, reinterpret_cast<const unsigned char*>(answer.data()),
                            static_cast<int>(answer.size()));
            XFlush(display_);
        }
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
    Mode mode_;
    Window window_ = None;
    bool literalNext_ = false;
    std::string text_;
    std::string log_;
    std::string buffer_ = "The quick fox";
    size_t cursor_ = buffer_.size();
    size_t click_ = 6;  // "The qu|ick fox"
    std::string name_;
    std::string entry_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc == 3 || argc == 4 ? argv[1] : "";
    const std::string named = argc == 4 ? argv[3] : "insert";
    const Mode mode = named == "insert" ? Mode::insert : named == "normal" ? Mode::normal : named == "busy" ? Mode::busy : Mode::none;
    Display* display = (kind == "emacs" || kind == "gvim") && mode != Mode::none ? XOpenDisplay(nullptr) : nullptr;
    if (!display) {
        std::fprintf(stderr, "usage: DISPLAY=... pasting-editor emacs|gvim <folder> [insert|normal|busy]\n");
        return 2;
    }
    // An asker gone before the answer is no reason to end.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    struct sigaction action {};
    action.sa_handler = [](int) { ending = 1; };
    sigaction(SIGTERM, &action, nullptr);
    return Editor(display, kind == "emacs", argv[2], mode).run();
}
