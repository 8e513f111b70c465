#pragma once
// Stand-ins for the programs a paste goes to, each asking for the clipboard as the real one does once
// the paste's keystroke reaches its focused window (traced on Xfce and openbox): a browser's text area,
// a browser's rich editor, LibreOffice (which asks from another X connection than its window's, and
// asks that connection's TARGETS a while after every change of the clipboard's owner) and a VTE
// terminal (two requests at once for one paste). Each runs in a process of its own (pasting-client,
// PastingProcess), as the real program does, on a thread and connections of its own; it may be frozen
// when the keystroke arrives: it asks only that long after it, and answers nothing meanwhile.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace desktoptest {

// How a program asks for the clipboard when its paste keystroke arrives.
enum class ReaderKind {
    textArea,          // a browser's text area: TARGETS, then text/plain;charset=utf-8
    richEditor,        // a browser's rich editor: TARGETS, then text/html when offered, else plain text
    secondConnection,  // LibreOffice Writer: TARGETS, then text/html, from another X client than its window's
    terminal,          // VTE: two text/plain;charset=utf-8 at once, then two UTF8_STRING when both are refused
    officeSuite,       // the same as secondConnection, that connection asking TARGETS after each owner change
};

// How long after a change of the clipboard's owner an office suite asks for its targets.
inline constexpr auto kOwnerChangeTargetsAfter = std::chrono::milliseconds(200);

// The text an HTML fragment shows (tags dropped, the usual entities and numeric references decoded,
// a line break for <br>), as an editor pastes it.
inline std::string textOfHtml(const std::string& html) {
    std::string text;
    for (size_t at = 0; at < html.size();) {
        if (html[at] == '<') {
            const size_t close = html.find('>', at);
            if (close == std::string::npos) break;
            std::string tag = html.substr(at + 1, close - at - 1);
            for (auto& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (tag.starts_with("br")) text += '\n';
            at = close + 1;
        } else if (html[at] == '&') {
            const size_t semicolon = html.find(';', at);
            const std::string name = semicolon == std::string::npos ? "" : html.substr(at + 1, semicolon - at - 1);
            static const std::pair<const char*, const char*> named[] = {
                {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
            std::optional<std::string> decoded;
            for (auto& [entity, value] : named)
                if (name == entity) decoded = value;
            if (!decoded && name.size() > 1 && name[0] == '#') {
                const bool hex = name[1] == 'x' || name[1] == 'X';
                unsigned long code = std::strtoul(name.c_str() + (hex ? 2 : 1), nullptr, hex ? 16 : 10);
                std::string utf8;
                if (code < 0x80) {
                    utf8 += static_cast<char>(code);
                } else if (code < 0x800) {
                    utf8 += static_cast<char>(0xC0 | (code >> 6));
                    utf8 += static_cast<char>(0x80 | (code & 0x3F));
                } else if (code < 0x10000) {
                    utf8 += static_cast<char>(0xE0 | (code >> 12));
                    utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    utf8 += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    utf8 += static_cast<char>(0xF0 | (code >> 18));
                    utf8 += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                    utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    utf8 += static_cast<char>(0x80 | (code & 0x3F));
                }
                decoded = utf8;
            }
            if (decoded) {
                text += *decoded;
                at = semicolon + 1;
            } else {
                text += html[at++];
            }
        } else {
            text += html[at++];
        }
    }
    return text;
}

// A program's focused-to-be window on a connection of its own which, once the paste's keystroke (V or
// Insert, whatever the modifiers) reaches it and `freeze` has passed, asks for the clipboard as `kind`
// says, once. What it pastes is each text it was handed (an HTML answer as the text it shows); an
// answer refused is an empty paste.
class PastingClient {
public:
    PastingClient(const std::string& displayName, ReaderKind kind, std::chrono::milliseconds freeze)
        : kind_(kind), freeze_(freeze), display_(XOpenDisplay(displayName.c_str())) {
        if (!display_ || pipe(wake_) != 0) return;
        const bool second = kind == ReaderKind::secondConnection || kind == ReaderKind::officeSuite;
        reading_ = second ? XOpenDisplay(displayName.c_str()) : display_;
        if (!reading_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 400, 200, 0, 0, 0);
        static const char* const classes[][2] = {{"Navigator", "firefox"}, {"Navigator", "firefox"},
                                                 {"libreoffice", "libreoffice-writer"}, {"xfce4-terminal", "Xfce4-terminal"},
                                                 {"libreoffice", "libreoffice-writer"}};
        const auto& names = classes[static_cast<int>(kind)];
        XClassHint hint{const_cast<char*>(names[0]), const_cast<char*>(names[1])};
        XSetClassHint(display_, window_, &hint);
        XSelectInput(display_, window_, KeyPressMask);
        XMapWindow(display_, window_);
        // Where the requests come from: the window's client, or the other connection's.
        for (auto& requestor : requestors_)
            requestor = XCreateSimpleWindow(reading_, DefaultRootWindow(reading_), 0, 0, 1, 1, 0, 0, 0);
        int error = 0;
        if (kind == ReaderKind::officeSuite && XFixesQueryExtension(reading_, &fixesEvent_, &error))
            XFixesSelectSelectionInput(reading_, DefaultRootWindow(reading_), atom("CLIPBOARD"), XFixesSetSelectionOwnerNotifyMask);
        XSync(display_, False);
        XSync(reading_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~PastingClient() {
        if (thread_.joinable()) {
            (void)!write(wake_[1], "x", 1);
            thread_.join();
        }
        if (wake_[0] >= 0) close(wake_[0]), close(wake_[1]);
        if (reading_ && reading_ != display_) XCloseDisplay(reading_);
        if (display_) XCloseDisplay(display_);
    }
    PastingClient(const PastingClient&) = delete;
    PastingClient& operator=(const PastingClient&) = delete;

    // Its window, mapped (to be given the focus); None when it could not connect.
    Window window() const { return thread_.joinable() ? window_ : None; }
    // The paste's keystroke has reached it.
    bool keyed() const { return keyed_; }
    // Once it has asked for everything: the texts it was handed, one per text request answered or
    // refused (empty).
    std::optional<std::vector<std::string>> pasted() const {
        std::lock_guard lock(mutex_);
        return pasted_;
    }
    // What it asked for and got, for a failure's message.
    std::string log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    static constexpr auto answerPatience = std::chrono::seconds(5);

    Atom atom(const char* name) const { return XInternAtom(reading_, name, False); }

    void note(const std::string& line) {
        std::lock_guard lock(mutex_);
        log_ += line + "\n";
    }

    // Waits for the wake pipe only (a frozen program handles nothing): false when woken to end.
    bool sleep(std::chrono::milliseconds time) {
        pollfd wake{wake_[0], POLLIN, 0};
        return poll(&wake, 1, static_cast<int>(time.count())) == 0;
    }

    // Waits for an event on `display` that `wanted` accepts (others are dropped): false when woken to
    // end or after `patience`.
    template <typename Wanted>
    bool waitForEvent(Display* display, Wanted wanted, std::optional<std::chrono::milliseconds> patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience.value_or(std::chrono::hours(1));
        pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (wanted(event)) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (poll(waits, 2, static_cast<int>(std::min<long>(left.count(), 100))) > 0 && (waits[1].revents & POLLIN))
                return false;
        }
    }

    // The answer's bytes, which it deletes; a list of 32-bit items comes as longs.
    std::optional<std::string> takeAnswer(Window window, Atom property) {
        Atom type;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<std::string> bytes;
        if (XGetWindowProperty(reading_, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                               &after, &data) == Success &&
            data)
            bytes = std::string(reinterpret_cast<const char*>(data), items * (format == 32 ? sizeof(long) : format / 8));
        if (data) XFree(data);
        return bytes;
    }

    // The target names of a TARGETS answer.
    std::vector<std::string> targetNames(const std::optional<std::string>& answer) {
        std::vector<std::string> names;
        if (!answer) return names;
        // A 32-bit property comes back as longs.
        const auto* atoms = reinterpret_cast<const long*>(answer->data());
        for (size_t i = 0; i < answer->size() / sizeof(long); ++i) {
            char* name = XGetAtomName(reading_, static_cast<Atom>(atoms[i]));
            if (name) names.emplace_back(name), XFree(name);
        }
        return names;
    }

    // Asks for the clipboard as each target from its own requestor window, all at once; the answers
    // in order (nullopt: refused or never answered).
    std::vector<std::optional<std::string>> ask(const std::vector<std::string>& targets) {
        const Atom clipboard = atom("CLIPBOARD");
        const Atom property = atom("QUORVEL_TEST_PASTE");
        for (size_t i = 0; i < targets.size(); ++i)
            XConvertSelection(reading_, clipboard, atom(targets[i].c_str()), property, requestors_[i], CurrentTime);
        XFlush(reading_);
        std::vector<std::optional<std::string>> answers(targets.size());
        std::vector<bool> answered(targets.size(), false);
        size_t left = targets.size();
        waitForEvent(
            reading_,
            [&](const XEvent& event) {
                if (event.type != SelectionNotify) return false;
                for (size_t i = 0; i < targets.size(); ++i) {
                    if (event.xselection.requestor != requestors_[i] || answered[i]) continue;
                    answered[i] = true;
                    --left;
                    if (event.xselection.property != None)
                        answers[i] = takeAnswer(requestors_[i], event.xselection.property);
                }
                return left == 0;
            },
            answerPatience);
        for (size_t i = 0; i < targets.size(); ++i) {
            std::string shown = answers[i] ? "\"" + *answers[i] + "\"" : std::string("refused");
            if (answers[i] && targets[i] == "TARGETS") {
                shown.clear();
                for (auto& name : targetNames(answers[i])) shown += (shown.empty() ? "" : " ") + name;
            }
            note("asked " + targets[i] + ": " + shown);
        }
        return answers;
    }

    // The pasted texts of its paste, asked for as the program does.
    std::vector<std::string> paste() {
        std::vector<std::string> texts;
        const auto text = [&](const std::optional<std::string>& answer, bool html = false) {
            texts.push_back(answer ? (html ? textOfHtml(*answer) : *answer) : std::string());
        };
        if (kind_ == ReaderKind::terminal) {
            auto answers = ask({"text/plain;charset=utf-8", "text/plain;charset=utf-8"});
            if (!answers[0] && !answers[1]) answers = ask({"UTF8_STRING", "UTF8_STRING"});
            for (auto& answer : answers) text(answer);
            return texts;
        }
        const auto offered = targetNames(ask({"TARGETS"})[0]);
        const auto offers = [&](const char* name) { return std::find(offered.begin(), offered.end(), name) != offered.end(); };
        if (kind_ != ReaderKind::textArea && offers("text/html")) {
            text(ask({"text/html"})[0], true);
        } else {
            text(ask({"text/plain;charset=utf-8"})[0]);
        }
        return texts;
    }

    void run() {
        // The keystroke on the window's connection; an office suite's owner changes on its other one.
        // When its next TARGETS is due; the epoch while none is.
        std::chrono::steady_clock::time_point targetsAt{};
        const bool watching = fixesEvent_ != 0;
        pollfd waits[3] = {{wake_[0], POLLIN, 0}, {ConnectionNumber(display_), POLLIN, 0}, {ConnectionNumber(reading_), POLLIN, 0}};
        for (;;) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != KeyPress || keyed_) continue;
                const KeySym key = XLookupKeysym(&event.xkey, 0);
                if (key != XK_v && key != XK_V && key != XK_Insert) continue;
                keyed_ = true;
                if (!sleep(freeze_)) return;
                auto texts = paste();
                std::lock_guard lock(mutex_);
                pasted_ = std::move(texts);
            }
            while (watching && XPending(reading_)) {
                XEvent event;
                XNextEvent(reading_, &event);
                if (event.type == fixesEvent_ + XFixesSelectionNotify &&
                    reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).owner != None)
                    targetsAt = std::chrono::steady_clock::now() + kOwnerChangeTargetsAfter;
            }
            const bool due = targetsAt != std::chrono::steady_clock::time_point{};
            if (due && std::chrono::steady_clock::now() >= targetsAt) {
                targetsAt = {};
                ask({"TARGETS"});
                continue;
            }
            int timeout = 100;
            if (due)
                timeout = static_cast<int>(std::max<long>(
                    1, std::chrono::duration_cast<std::chrono::milliseconds>(targetsAt - std::chrono::steady_clock::now()).count()));
            if (poll(waits, watching ? 3 : 2, timeout) > 0 && (waits[0].revents & POLLIN)) return;
        }
    }

    ReaderKind kind_;
    std::chrono::milliseconds freeze_;
    Display* display_;
    Display* reading_ = nullptr;
    Window window_ = None;
    Window requestors_[2] = {None, None};
    int wake_[2] = {-1, -1};
    int fixesEvent_ = 0;  // an office suite's: owner changes are watched
    std::atomic<bool> keyed_{false};
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> pasted_;
    std::string log_;
    std::thread thread_;
};

}  // namespace desktoptest
