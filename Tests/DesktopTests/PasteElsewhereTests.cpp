// The paste whoever reads it, and when nobody does, with the app running on a virtual X server beside a
// clipboard manager that owns CLIPBOARD_MANAGER, the user's own copy on the clipboard before each
// dictation, and each program a process of its own: a browser that reads the text twice and drops its
// paste when the clipboard changes owner in between (as on a loaded machine); a window that takes the
// keys and never reads; a window whose paste another process reads (Wine's desktop process, which also
// asks the types at every change of owner), also late and beside a clipboard history tool that reads
// after the keystroke too; a text field plugged into another process's window (XEmbed); a program
// reading the text on another connection than the one that asked its types. Each paste gets the
// dictation, the user's copy is back within a second of the read, and after the app's end (the tray's
// Quit or a signal) the manager holds the user's copy, never the dictation. A paste nobody read is told
// to the user, once, with where the text is; a paste that was read is not.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "DesktopTests/DictatingApp.hpp"
#include "DesktopTests/OtherApplications.hpp"
#include "DesktopTests/SessionBus.hpp"
#include "HubServer/HubServer.hpp"
#include "Platform/AppKit/PasteReaderRule.hpp"

namespace pasteelsewhere {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::ClipboardClient;
using desktoptest::kSlowdown;
using desktoptest::spinFor;
using desktoptest::spinUntil;
using Role = ClipboardClient::Role;
using Clock = std::chrono::steady_clock;

const std::string copied = "copied before";

// How the app ends: the user chooses Quit in the tray's menu, or the session ends it (a logout).
enum class End { trayQuit, signal };

const char* nameOf(End end) { return end == End::trayQuit ? "tray Quit" : "SIGTERM"; }

// A stand-in program in a process of its own, seen through the files it writes in its folder.
class StandIn {
public:
    StandIn(const fs::path& folder, const std::string& program, const std::vector<std::string>& arguments)
        : folder_((fs::create_directories(folder), folder)),
          process_(program, {{"DISPLAY", desktoptest::desktopSession()->name()}, {"NO_AT_BRIDGE", "1"}},
                   folder / "process.log", arguments) {}
    bool has(const std::string& file) const { return fs::exists(folder_ / file); }
    std::string file(const std::string& name) const { return desktoptest::readFile(folder_ / name); }
    // How many paste keystrokes reached it, and how many pastes it has made.
    int keystrokes() const { return std::atoi(file("keyed").c_str()); }
    int pastes() const { return std::atoi(file("pastes").c_str()); }
    // The window it wrote the id of, once it has; None when it did not in time.
    Window waitForWindow() const {
        if (!spinUntil([&] { return has("window"); }, 10s * kSlowdown)) return None;
        return static_cast<Window>(std::strtoul(file("window").c_str(), nullptr, 10));
    }
    std::string log() const { return file("log") + process_.log(); }
    const fs::path& folder() const { return folder_; }

private:
    fs::path folder_;
    desktoptest::AppProcess process_;
};

// Another application reading the clipboard on a connection of its own; it reads only when the test
// says, so that it is no poller of its own. On another connection it sees the clipboard change owner
// without reading it.
class ClipboardObserver {
public:
    explicit ClipboardObserver(const std::string& display)
        : display_(XOpenDisplay(display.c_str()), XCloseDisplay), watching_(XOpenDisplay(display.c_str()), XCloseDisplay) {
        int error = 0;
        if (!watching_ || !XFixesQueryExtension(watching_.get(), &fixesEvent_, &error)) return;
        XFixesSelectSelectionInput(watching_.get(), DefaultRootWindow(watching_.get()), XInternAtom(watching_.get(), "CLIPBOARD", False),
                                   XFixesSetSelectionOwnerNotifyMask);
        XSync(watching_.get(), False);
    }
    bool ready() const { return display_ && fixesEvent_; }
    std::string text() const { return desktoptest::readSelection(display_.get(), "CLIPBOARD").value_or("(nothing)"); }
    // Looked at every 50 ms until it is `expected` or the time is up.
    bool becomes(const std::string& expected, Clock::time_point by) const {
        for (;; spinFor(50ms)) {
            if (desktoptest::readSelection(display_.get(), "CLIPBOARD") == expected) return true;
            if (Clock::now() > by) return false;
        }
    }
    // The changes of owner so far are passed over (a paste's keystroke has gone: its text was set before).
    void watchFromNow() {
        XSync(watching_.get(), False);
        ownerChanged();
    }
    // Read once the clipboard has changed owner since watchFromNow, and at each change after, never
    // before (a program reading right after a paste's keystroke might be taken for the paste's), until
    // it is `expected` or the time is up.
    bool becomesAtAChange(const std::string& expected, Clock::time_point by) {
        for (;; spinFor(10ms)) {
            if (ownerChanged() && desktoptest::readSelection(display_.get(), "CLIPBOARD") == expected) return true;
            if (Clock::now() > by) return false;
        }
    }

private:
    bool ownerChanged() {
        bool changed = false;
        while (XPending(watching_.get())) {
            XEvent event;
            XNextEvent(watching_.get(), &event);
            changed = changed || event.type == fixesEvent_ + XFixesSelectionNotify;
        }
        return changed;
    }

    std::unique_ptr<Display, int (*)(Display*)> display_;
    std::unique_ptr<Display, int (*)(Display*)> watching_;
    int fixesEvent_ = 0;
};

class PasteElsewhere : public desktoptest::DictatingApp {
protected:
    void SetUp() override {
        DictatingApp::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(bus.isRunning()) << "no session bus (dbus-daemon is missing)";
        observer.emplace(displayName());
        ASSERT_TRUE(observer->ready());
    }

    // The app with a tray item, ready.
    std::unique_ptr<desktoptest::AppProcess> startApp(const std::string& log) {
        auto app = desktoptest::startApp({.home = home.path(), .hub = hub->baseURL(), .sessionBus = bus.address(), .log = log});
        if (app) {
            EXPECT_TRUE(desktoptest::waitFor([&] { return bus.hasTrayItem(); }, 5s * kSlowdown)) << "no tray item\n" << app->log();
        }
        return app;
    }
    // Ends the app as `end` says: it exits cleanly within the end's two seconds.
    void endApp(std::unique_ptr<desktoptest::AppProcess>& app, End end) {
        if (end == End::trayQuit) {
            EXPECT_TRUE(desktoptest::waitFor([&] { return bus.clickTrayMenu("Quit Quorvel"); }, 3s * kSlowdown)) << app->log();
            EXPECT_EQ(app->waitForExit(3s * kSlowdown), 0) << app->log();
        } else {
            EXPECT_EQ(app->terminate(3s * kSlowdown), 0) << app->log();
        }
        app.reset();
    }
    // The text of the dictation that made the transcripts more than `before`.
    std::string dictated(size_t before) {
        EXPECT_TRUE(spinUntil([&] { return transcripts().size() > before; }, desktoptest::kFirstDictation));
        return lastDictation();
    }
    void focus(Window window) {
        desktoptest::focusWindow(gdk_x11_get_default_xdisplay(), window);
        spinFor(100ms);
    }
    // The notifications that say a dictation was not pasted.
    std::vector<desktoptest::SessionBus::Notification> notPasted() const {
        std::vector<desktoptest::SessionBus::Notification> found;
        for (auto& shown : bus.notifications()) {
            std::string summary = shown.summary;
            for (auto& c : summary) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (summary.find("not pasted") != std::string::npos) found.push_back(shown);
        }
        return found;
    }
    // Every notification shown, for a failure's message.
    std::string notifications() const {
        std::string all;
        for (auto& shown : bus.notifications()) all += shown.summary + ": " + shown.body + "\n";
        return all;
    }
    // The desktop's manager (the owner of CLIPBOARD_MANAGER, which refills an empty clipboard), the
    // user's copy (from a browser, unless `copy` is none) and the app, ready: none when one did not come up.
    std::unique_ptr<desktoptest::AppProcess> startBesideTheManager(const std::optional<std::string>& copy = copied) {
        manager.emplace(displayName(), Role::refillingManager);
        EXPECT_TRUE(manager->running()) << "no XFixes on the test's X server";
        if (!manager->running()) return nullptr;
        if (copy) copier.emplace(displayName(), Role::richCopier, *copy);
        return startApp("app.log");
    }
    // After the app's end the clipboard is the user's copy, kept by a manager.
    void expectTheUsersCopyAfterTheEnd() {
        EXPECT_TRUE(observer->becomes(copied, Clock::now() + 2s * kSlowdown)) << "after the app's end: \"" << observer->text() << "\"";
    }

    desktoptest::SessionBus bus;
    std::optional<ClipboardObserver> observer;
    std::optional<ClipboardClient> manager, copier;
};

// A browser's text area on a loaded machine: it asks the targets and the text at the keystroke, the
// text again 300 ms later, and pastes nothing when the clipboard changed owner in between. Giving the
// user's copy back in the middle of its paste leaves the text area empty.
TEST_F(PasteElsewhere, ABrowserReadingTheTextTwiceAcrossAChangeOfOwnerPastesTheDictation) {
    ClipboardClient manager(displayName(), Role::refillingManager);
    ASSERT_TRUE(manager.running()) << "no XFixes on the test's X server";
    ClipboardClient copier(displayName(), Role::richCopier, copied);
    auto app = startApp("app.log");
    ASSERT_TRUE(app);
    StandIn browser(home.path() / "browser", QUORVEL_READING_ELSEWHERE, {"doubleReader", (home.path() / "browser").string()});
    const Window window = browser.waitForWindow();
    ASSERT_NE(window, None) << browser.log();
    ASSERT_TRUE(spinUntil([&] { return browser.has("ready"); }, 5s * kSlowdown)) << browser.log();
    focus(window);
    const size_t before = transcripts().size();

    dictate();
    ASSERT_TRUE(spinUntil([&] { return browser.has("pasted"); }, desktoptest::kFirstDictation)) << browser.log() << app->log();
    const auto read = Clock::now();
    const std::string text = dictated(before);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(browser.file("pasted"), text) << "what it asked for and got:\n" << browser.log();
    EXPECT_TRUE(observer->becomes(copied, read + 1s * kSlowdown)) << "the user's copy is not back: \"" << observer->text() << "\"";
    endApp(app, End::signal);
    expectTheUsersCopyAfterTheEnd();
}

// A window that takes the keys and never reads (a viewer, a game, a field that refuses pastes): 8 s
// after the paste the clipboard is the user's copy, and an end then leaves the manager the user's copy,
// not the dictation nobody took.
TEST_F(PasteElsewhere, AfterAPasteNobodyReadTheUsersCopyIsBackAndOutlivesTheApp) {
    for (const End end : {End::trayQuit, End::signal}) {
        SCOPED_TRACE(nameOf(end));
        ClipboardClient manager(displayName(), Role::refillingManager);
        ASSERT_TRUE(manager.running()) << "no XFixes on the test's X server";
        ClipboardClient copier(displayName(), Role::richCopier, copied);
        auto app = startApp(std::string("app-") + (end == End::trayQuit ? "quit" : "signal") + ".log");
        ASSERT_TRUE(app);
        const fs::path folder = home.path() / (end == End::trayQuit ? "viewer-quit" : "viewer-signal");
        StandIn viewer(folder, QUORVEL_READING_ELSEWHERE, {"window", folder.string(), "viewer", "Image-viewer"});
        const Window window = viewer.waitForWindow();
        ASSERT_NE(window, None) << viewer.log();
        focus(window);
        const size_t before = transcripts().size();
        const size_t told = notPasted().size();

        dictate();
        ASSERT_TRUE(spinUntil([&] { return viewer.has("keyed"); }, desktoptest::kFirstDictation)) << app->log();
        const auto keyed = Clock::now();
        EXPECT_FALSE(dictated(before).empty());
        spinUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(keyed + 8s - Clock::now()));
        EXPECT_EQ(observer->text(), copied) << "8 s after the paste";
        // Told once, with where the text is: the transcript.
        const auto notices = notPasted();
        EXPECT_EQ(notices.size(), told + 1) << notifications() << app->log();
        if (notices.size() > told) {
            EXPECT_NE(notices.back().body.find("Transcripts/dictations/"), std::string::npos) << notices.back().body;
        }
        endApp(app, end);
        expectTheUsersCopyAfterTheEnd();
        EXPECT_GT(manager.refills(), 0) << "the manager did not take the clipboard over";
        EXPECT_EQ(notPasted().size(), told + 1) << "told again at the end\n" << notifications();
    }
}

// A window whose paste another process reads for it. Beside the manager alone, or beside a keeper that
// polls the clipboard every 50 ms (and so reads right after the keystroke too), that process gets the
// dictation, the user's copy is back within a second of its read, and an end 7 s later leaves the
// manager the user's copy.
enum class ReadFor {
    wine,  // a Windows program under Wine: its desktop process reads, and asks the types at every change
    plug,  // a GTK text view in a GtkPlug, inside another process's GtkSocket (the X focus is the socket's)
};

struct Row {
    const char* name;
    ReadFor reader;
    bool poller;
    End end;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The window that gets the keys, and the process that reads its paste: Wine's desktop process, of the
// window's own program (the same loader), or a plug of another program than its socket's.
class ReadForTheWindow {
public:
    // The reader reads `late` after each keystroke (a loaded machine).
    ReadForTheWindow(ReadFor kind, const fs::path& folder, std::chrono::milliseconds late = 0ms) : folder_(folder), late_(late) {
        if (kind == ReadFor::wine) {
            window_ = std::make_unique<StandIn>(folder / "notepad", QUORVEL_READING_ELSEWHERE,
                                                std::vector<std::string>{"window", (folder / "notepad").string(), "notepad.exe", "notepad.exe"});
            reader_ = std::make_unique<StandIn>(folder / "explorer", QUORVEL_READING_ELSEWHERE,
                                                std::vector<std::string>{"desktopReader", (folder / "explorer").string(),
                                                                         (folder / "notepad").string(), std::to_string(late.count())});
        } else {
            window_ = std::make_unique<StandIn>(folder / "socket", QUORVEL_EMBEDDED_TEXT_VIEW,
                                                std::vector<std::string>{"socket", (folder / "socket").string()});
        }
    }
    // The window that gets the keys, once the reader is ready too; None when either did not come up.
    Window waitForWindow() {
        const Window window = window_->waitForWindow();
        if (window == None) return None;
        if (!reader_) {
            if (!spinUntil([&] { return window_->has("socket"); }, 5s * kSlowdown)) return None;
            reader_ = std::make_unique<StandIn>(folder_ / "plug", QUORVEL_EMBEDDED_PLUG,
                                                std::vector<std::string>{"plug", (folder_ / "plug").string(), window_->file("socket"),
                                                                         std::to_string(late_.count())});
            if (!spinUntil([&] { return window_->has("plugged"); }, 10s * kSlowdown)) return None;
            return window;
        }
        return spinUntil([&] { return reader_->has("ready"); }, 10s * kSlowdown) ? window : None;
    }
    // What the reader pasted, once it has.
    std::optional<std::string> pasted() const {
        const char* file = reader_ && reader_->has("pasted") ? "pasted" : reader_ && reader_->has("text") ? "text" : nullptr;
        if (!file) return std::nullopt;
        return reader_->file(file);
    }
    // How many paste keystrokes the window had (Wine's: the socket's are the plug's), and how many
    // pastes the reader has made.
    int keystrokes() const { return window_->keystrokes(); }
    int pastes() const { return reader_ ? reader_->pastes() : 0; }
    std::string log() const { return "window:\n" + window_->log() + "reader:\n" + (reader_ ? reader_->log() : ""); }

private:
    fs::path folder_;
    std::chrono::milliseconds late_;
    std::unique_ptr<StandIn> window_;
    std::unique_ptr<StandIn> reader_;
};

class ReadElsewhere : public PasteElsewhere, public ::testing::WithParamInterface<Row> {};

TEST_P(ReadElsewhere, TheReaderGetsTheDictationAndTheUsersCopyComesBackAndOutlivesTheApp) {
    const Row& row = GetParam();
    ClipboardClient manager(displayName(), Role::refillingManager);
    ASSERT_TRUE(manager.running()) << "no XFixes on the test's X server";
    std::optional<ClipboardClient> poller;
    if (row.poller) poller.emplace(displayName(), Role::pollingKeeper);
    ClipboardClient copier(displayName(), Role::richCopier, copied);
    auto app = startApp("app.log");
    ASSERT_TRUE(app);
    ReadForTheWindow program(row.reader, home.path() / "program");
    const Window window = program.waitForWindow();
    ASSERT_NE(window, None) << program.log();
    focus(window);
    const size_t before = transcripts().size();

    dictate();
    ASSERT_TRUE(spinUntil([&] { return program.pasted().has_value(); }, desktoptest::kFirstDictation))
        << program.log() << app->log();
    const auto read = Clock::now();
    const std::string text = dictated(before);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(program.pasted(), text) << program.log();
    EXPECT_TRUE(observer->becomes(copied, read + 1s * kSlowdown)) << "the user's copy is not back: \"" << observer->text() << "\"";
    spinUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(read + 7s - Clock::now()));
    EXPECT_EQ(program.pasted(), text) << "7 s after its read\n" << program.log();
    endApp(app, row.end);
    expectTheUsersCopyAfterTheEnd();
    EXPECT_TRUE(notPasted().empty()) << notifications();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ReadElsewhere,
    ::testing::Values(Row{"WineDesktopProcess", ReadFor::wine, false, End::trayQuit},
                      Row{"WineDesktopProcessBesideAPollerEvery50ms", ReadFor::wine, true, End::signal},
                      Row{"XEmbedPlug", ReadFor::plug, false, End::signal},
                      Row{"XEmbedPlugBesideAPollerEvery50ms", ReadFor::plug, true, End::trayQuit}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A clipboard history tool beside the desktop's manager, which does not own CLIPBOARD_MANAGER: it reads
// each new clipboard 300 ms after its change of owner (CopyQ, clipman beside the settings daemon, on a
// loaded machine), or polls it every 0.5 s. Its read after the keystroke is not the paste's: the
// process reading for the window late (Wine's desktop process, of the window's own loader, 0.85 or
// 1.3 s after the keystroke; a plug of another program frozen 2 s) gets the dictation at the app's
// first dictation (nothing seen of either yet) and at its second, nobody is told it was not pasted, and
// the user's copy of the moment is back within a second of that read and stays.
struct ToolRow {
    const char* name;
    const char* role;  // clipboard-tool's
    std::chrono::milliseconds time;
    ReadFor reader;
    std::chrono::milliseconds late;  // its read after the keystroke
};

void PrintTo(const ToolRow& row, std::ostream* out) { *out << row.name; }

class BesideAHistoryTool : public PasteElsewhere, public ::testing::WithParamInterface<ToolRow> {};

TEST_P(BesideAHistoryTool, ALateReadForTheWindowGetsEachDictation) {
    const ToolRow& row = GetParam();
    ClipboardClient manager(displayName(), Role::refillingManager);
    ASSERT_TRUE(manager.running()) << "no XFixes on the test's X server";
    StandIn tool(home.path() / "tool", QUORVEL_CLIPBOARD_TOOL, {row.role, (home.path() / "tool").string(), std::to_string(row.time.count())});
    ASSERT_TRUE(spinUntil([&] { return tool.has("ready"); }, 5s * kSlowdown)) << tool.log();
    auto app = startApp("app.log");
    ASSERT_TRUE(app);
    ReadForTheWindow program(row.reader, home.path() / "program", row.late);
    const Window window = program.waitForWindow();
    ASSERT_NE(window, None) << program.log();
    for (const std::string& copy : {copied, std::string("copied again")}) {
        SCOPED_TRACE(copy);
        ClipboardClient copier(displayName(), Role::richCopier, copy);
        focus(window);
        const int pastes = program.pastes();
        // A plug's text view keeps what it had: the dictation goes after it.
        const std::string had = row.reader == ReadFor::plug ? program.pasted().value_or("") : std::string();
        const size_t before = transcripts().size();

        dictate();
        ASSERT_TRUE(spinUntil([&] { return program.pastes() > pastes; }, desktoptest::kFirstDictation)) << program.log() << app->log();
        const auto read = Clock::now();
        const std::string text = dictated(before);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(program.pasted(), had + text) << program.log() << "tool:\n" << tool.log() << app->log();
        EXPECT_TRUE(observer->becomes(copy, read + 1s * kSlowdown)) << "the user's copy is not back: \"" << observer->text() << "\"";
        spinUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(read + 5s - Clock::now()));
        EXPECT_EQ(observer->text(), copy) << "5 s after the read";
    }
    EXPECT_TRUE(notPasted().empty()) << notifications();
}

INSTANTIATE_TEST_SUITE_P(
    Tools, BesideAHistoryTool,
    ::testing::Values(ToolRow{"Reading300msAfterEachChange", "historyTool", 300ms, ReadFor::wine, 850ms},
                      ToolRow{"PollingEvery500ms", "historyPoller", 500ms, ReadFor::wine, 850ms},
                      ToolRow{"PollingEvery500msTheWindowRead1300msLateByAnotherProcess", "historyPoller", 500ms, ReadFor::wine, 1300ms},
                      ToolRow{"PollingEvery500msAPlugOfAnotherProgramReading2sLate", "historyPoller", 500ms, ReadFor::plug, 2000ms}),
    [](const ::testing::TestParamInfo<ToolRow>& info) { return std::string(info.param.name); });

// A window that takes the keys and never reads, while another program reads the clipboard once 2.5 s
// after the keystroke (the user's own paste elsewhere, a script): that read is not the window's, so
// the user is told once that the dictation was not pasted.
TEST_F(PasteElsewhere, AReadLaterThanThePastesTimeDoesNotSilenceTheNotice) {
    auto app = startBesideTheManager();
    ASSERT_TRUE(app);
    const fs::path folder = home.path() / "viewer";
    StandIn viewer(folder, QUORVEL_READING_ELSEWHERE, {"window", folder.string(), "viewer", "Image-viewer"});
    const Window window = viewer.waitForWindow();
    ASSERT_NE(window, None) << viewer.log();
    StandIn script(home.path() / "script", QUORVEL_CLIPBOARD_TOOL,
                   {"desktopReader", (home.path() / "script").string(), folder.string(), "2500"});
    ASSERT_TRUE(spinUntil([&] { return script.has("ready"); }, 5s * kSlowdown)) << script.log();
    focus(window);
    const size_t before = transcripts().size();

    dictate();
    ASSERT_TRUE(spinUntil([&] { return viewer.has("keyed"); }, desktoptest::kFirstDictation)) << app->log();
    const auto keyed = Clock::now();
    EXPECT_FALSE(dictated(before).empty());
    ASSERT_TRUE(spinUntil([&] { return script.pastes() == 1; }, 5s * kSlowdown)) << script.log();
    EXPECT_TRUE(spinUntil([&] { return notPasted().size() == 1; }, 10s * kSlowdown)) << notifications() << app->log();
    spinUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(keyed + 12s - Clock::now()));
    EXPECT_EQ(notPasted().size(), 1u) << notifications();
    EXPECT_EQ(observer->text(), copied);
}

// A window whose paste another process reads 1.3 s late, beside a program that reads the clipboard
// through a new short-lived process every 0.1 s (xclip -o in a loop): however many of them read, the
// paste holds open no longer than its patience; the window's reader gets the dictation and the user's
// copy comes back.
TEST_F(PasteElsewhere, AStreamOfNewProcessesReadingHoldsThePasteOpenNoLongerThanItsPatience) {
    auto app = startBesideTheManager();
    ASSERT_TRUE(app);
    ReadForTheWindow program(ReadFor::wine, home.path() / "program", 1300ms);
    const Window window = program.waitForWindow();
    ASSERT_NE(window, None) << program.log();
    StandIn stream(home.path() / "stream", QUORVEL_CLIPBOARD_TOOL, {"readerStream", (home.path() / "stream").string(), "100"});
    ASSERT_TRUE(spinUntil([&] { return stream.has("ready"); }, 5s * kSlowdown)) << stream.log();
    focus(window);
    const size_t before = transcripts().size();

    dictate();
    ASSERT_TRUE(spinUntil([&] { return program.keystrokes() == 1; }, desktoptest::kFirstDictation)) << app->log();
    const auto keyed = Clock::now();
    ASSERT_TRUE(spinUntil([&] { return program.pastes() == 1; }, 5s * kSlowdown)) << program.log() << app->log();
    const std::string text = dictated(before);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(program.pasted(), text) << program.log();
    EXPECT_TRUE(observer->becomes(copied, keyed + appkit::PasteReaderRule::patience))
        << "the user's copy is not back: \"" << observer->text() << "\"\n" << app->log();
    EXPECT_GT(std::atoi(stream.file("readers").c_str()), 20) << stream.log();
    EXPECT_TRUE(notPasted().empty()) << notifications();
}

// A clipboard manager that reads each change at once on one connection and again a moment later on a
// second connection of its own is one program: its second connection's read after the keystroke is
// not taken for the window's reader. A window that never reads then has each of its two dictations
// told as not pasted.
TEST_F(PasteElsewhere, AManagerReadingOnASecondConnectionIsNotTakenForTheWindowsReader) {
    StandIn keeper(home.path() / "keeper", QUORVEL_CLIPBOARD_TOOL, {"keeperTwoConnections", (home.path() / "keeper").string(), "300"});
    ASSERT_TRUE(spinUntil([&] { return keeper.has("ready"); }, 5s * kSlowdown)) << keeper.log();
    auto app = startBesideTheManager(std::nullopt);
    ASSERT_TRUE(app);
    const fs::path folder = home.path() / "viewer";
    StandIn viewer(folder, QUORVEL_READING_ELSEWHERE, {"window", folder.string(), "viewer", "Image-viewer"});
    const Window window = viewer.waitForWindow();
    ASSERT_NE(window, None) << viewer.log();
    for (int dictation = 1; dictation <= 2; ++dictation) {
        SCOPED_TRACE(dictation);
        ClipboardClient copier(displayName(), Role::richCopier, copied);
        focus(window);
        const size_t before = transcripts().size();
        dictate();
        ASSERT_TRUE(spinUntil([&] { return viewer.keystrokes() == dictation; }, desktoptest::kFirstDictation)) << app->log();
        EXPECT_FALSE(dictated(before).empty());
        EXPECT_TRUE(spinUntil([&] { return notPasted().size() == static_cast<size_t>(dictation); }, 10s * kSlowdown))
            << notifications() << "keeper:\n" << keeper.log() << app->log();
        EXPECT_TRUE(observer->becomes(copied, Clock::now() + 2s * kSlowdown)) << observer->text();
    }
}

// A program that asks the types on its window's connection and reads the text on another connection
// of its own: that read is its paste's, so the user's copy is back within a second of it (not after the
// paste's patience), and its next paste, the user's own Control+V, gets the user's copy.
TEST_F(PasteElsewhere, AProgramReadingOnASecondConnectionHasItsPasteOverAtItsRead) {
    ClipboardClient manager(displayName(), Role::refillingManager);
    ASSERT_TRUE(manager.running()) << "no XFixes on the test's X server";
    ClipboardClient copier(displayName(), Role::richCopier, copied);
    auto app = startApp("app.log");
    ASSERT_TRUE(app);
    StandIn program(home.path() / "program", QUORVEL_READING_ELSEWHERE, {"twoConnections", (home.path() / "program").string()});
    const Window window = program.waitForWindow();
    ASSERT_NE(window, None) << program.log();
    focus(window);
    const size_t before = transcripts().size();

    dictate();
    ASSERT_TRUE(spinUntil([&] { return program.keystrokes() == 1; }, desktoptest::kFirstDictation)) << app->log();
    observer->watchFromNow();
    ASSERT_TRUE(spinUntil([&] { return program.pastes() == 1; }, 5s * kSlowdown)) << program.log() << app->log();
    const auto read = Clock::now();
    const std::string text = dictated(before);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(program.file("pasted"), text) << program.log();
    const bool back = observer->becomesAtAChange(copied, read + 1s * kSlowdown);
    EXPECT_TRUE(back) << "the user's copy is not back: \"" << observer->text() << "\"";
    // The user pastes once it is.
    ASSERT_TRUE(back || observer->becomesAtAChange(copied, read + appkit::PasteReaderRule::patience + 1s * kSlowdown))
        << observer->text();

    desktoptest::pressKey(typist, {"Control_L"}, "v");
    ASSERT_TRUE(spinUntil([&] { return program.pastes() == 2; }, 5s * kSlowdown)) << program.log();
    EXPECT_EQ(program.file("pasted"), copied) << program.log() << app->log();
}

}  // namespace pasteelsewhere
