// The app's paste meets each kind of program as it really asks for the clipboard: a GTK text view, a
// browser's text area and rich editor, LibreOffice asking from a connection of its own, a terminal
// asking twice at once, beside each kind of clipboard manager. Each is pasted into promptly and frozen
// for 8 s at the keystroke (longer than the app waits before putting the user's clipboard back). Each
// pastes the dictation, never the user's earlier clipboard (it may hold a password); the user's
// clipboard is back within a second of the read; and once the app has ended the clipboard still holds
// the user's own copy. A program frozen past the app's end gets the user's copy from a manager that
// keeps a copy of its own: the end never puts the dictation back over it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "DesktopTests/DictatingApp.hpp"
#include "DesktopTests/OtherApplications.hpp"
#include "DesktopTests/PasteReaders.hpp"
#include "HubServer/HubServer.hpp"
#include "Quorvel/Injector.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::ClipboardClient;
using desktoptest::kSlowdown;
using desktoptest::ReaderKind;
using desktoptest::spinFor;
using desktoptest::spinUntil;

enum class Timing {
    prompt,            // it asks at once
    frozen,            // it asks 8 s after the keystroke
    frozenPastTheEnd,  // the same in a new session of the app, which ends before it asks
};

const char* nameOf(Timing timing) {
    switch (timing) {
        case Timing::prompt: return "prompt";
        case Timing::frozen: return "frozen 8 s";
        case Timing::frozenPastTheEnd: return "frozen 8 s past the app's end";
    }
    return "";
}

struct Row {
    const char* name;
    std::optional<ReaderKind> kind;  // none: a GTK text view in a process of its own
    ClipboardClient::Role manager;
    std::vector<Timing> timings;
};

// For a failure's message.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

constexpr auto frozenFor = 8s;

using desktoptest::readFile;

// A PastingClient in a process of its own (pasting-client), seen through the files it writes.
class PastingProcess {
public:
    PastingProcess(const fs::path& folder, ReaderKind kind, std::chrono::milliseconds freeze)
        : folder_(folder),
          process_(QUORVEL_PASTING_CLIENT, {{"DISPLAY", desktoptest::desktopSession()->name()}}, folder / "pasting-client.log",
                   {folder.string(), std::to_string(static_cast<int>(kind)), std::to_string(freeze.count())}) {}
    // Its window, once mapped; None when it did not come up.
    Window waitForWindow() {
        if (!spinUntil([&] { return fs::exists(folder_ / "window"); }, 10s)) return None;
        return static_cast<Window>(std::strtoul(readFile(folder_ / "window").c_str(), nullptr, 10));
    }
    bool keyed() const { return fs::exists(folder_ / "keyed"); }
    // The texts it pasted, once it has asked for everything.
    std::optional<std::vector<std::string>> pasted() const {
        if (!fs::exists(folder_ / "pasted")) return std::nullopt;
        const std::string bytes = readFile(folder_ / "pasted");
        std::vector<std::string> texts;
        for (size_t at = 0; at < bytes.size();) {
            const size_t line = bytes.find('\n', at);
            if (line == std::string::npos) break;
            const size_t length = std::strtoul(bytes.c_str() + at, nullptr, 10);
            texts.push_back(bytes.substr(line + 1, length));
            at = line + 1 + length;
        }
        return texts;
    }
    std::string log() const { return readFile(folder_ / "log") + process_.log(); }

private:
    fs::path folder_;
    desktoptest::AppProcess process_;
};

// The program a row pastes into.
class Reader {
public:
    Reader(const Row& row, const fs::path& folder, std::chrono::milliseconds freeze) {
        if (row.kind)
            client_ = std::make_unique<PastingProcess>(folder, *row.kind, freeze);
        else
            view_ = std::make_unique<desktoptest::TextViewProcess>(folder, 0ms, freeze);
    }
    Window waitForWindow(Display* display) { return client_ ? client_->waitForWindow() : view_->waitForWindow(display); }
    bool keyed() const { return client_ && client_->keyed(); }
    // The texts it pasted, once it has.
    std::optional<std::vector<std::string>> pasted() const {
        if (client_) return client_->pasted();
        const std::string text = view_->text();
        return text.empty() ? std::nullopt : std::optional<std::vector<std::string>>({text});
    }
    std::string log() const { return client_ ? client_->log() : view_->log(); }

private:
    std::unique_ptr<PastingProcess> client_;
    std::unique_ptr<desktoptest::TextViewProcess> view_;
};

// Another application reading the clipboard, on a connection of its own.
class ClipboardObserver {
public:
    explicit ClipboardObserver(const std::string& display) : display_(XOpenDisplay(display.c_str()), XCloseDisplay) {}
    bool ready() const { return display_ != nullptr; }
    std::string text() const { return desktoptest::readSelection(display_.get(), "CLIPBOARD").value_or("(nothing)"); }
    // Looked at every 50 ms, until it is `expected` or the time is up.
    bool becomes(const std::string& expected, std::chrono::steady_clock::time_point by) const {
        for (;; spinFor(50ms)) {
            if (desktoptest::readSelection(display_.get(), "CLIPBOARD") == expected) return true;
            if (std::chrono::steady_clock::now() > by) return false;
        }
    }

private:
    std::unique_ptr<Display, int (*)(Display*)> display_;
};

class PasteReaders : public desktoptest::DictatingApp, public ::testing::WithParamInterface<Row> {};

TEST_P(PasteReaders, EachPastesTheDictationAndTheUsersClipboardOutlivesTheApp) {
    const Row& row = GetParam();
    const std::string copied = "copied before";
    ClipboardClient manager(displayName(), row.manager);
    ASSERT_TRUE(manager.running()) << "no XFixes on the test's X server";
    Display* display = gdk_x11_get_default_xdisplay();
    // Another application reading the clipboard, only once the paste's reader has read.
    const ClipboardObserver observer(displayName());
    ASSERT_TRUE(observer.ready());
    const auto clipboardBecomes = [&](const std::string& text, std::chrono::steady_clock::time_point by) {
        return observer.becomes(text, by);
    };

    auto app = startApp();
    ASSERT_TRUE(app);
    // The user's own copy must outlive the app, the target having read.
    const auto endApp = [&] {
        EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
        app.reset();
        EXPECT_TRUE(clipboardBecomes(copied, std::chrono::steady_clock::now() + 2s))
            << "after the app's end: \"" << observer.text() << "\"";
    };
    int phase = 0;
    for (const Timing timing : row.timings) {
        SCOPED_TRACE(nameOf(timing));
        if (timing == Timing::frozenPastTheEnd) {
            if (app) endApp();
            app = startApp("app-" + std::to_string(phase + 1) + ".log");
            ASSERT_TRUE(app);
        }
        // The user's copy, from a browser (as HTML too), before each paste.
        ClipboardClient copier(displayName(), ClipboardClient::Role::richCopier, copied);
        const fs::path folder = home.path() / ("reader-" + std::to_string(++phase));
        fs::create_directories(folder);
        Reader reader(row, folder, timing == Timing::prompt ? 0ms : std::chrono::milliseconds(frozenFor));
        const Window window = reader.waitForWindow(display);
        ASSERT_NE(window, None) << reader.log();
        desktoptest::focusWindow(display, window);
        spinFor(100ms);
        const size_t dictations = transcripts().size();

        dictate();
        if (timing == Timing::frozenPastTheEnd) {
            ASSERT_TRUE(spinUntil([&] { return reader.keyed(); }, desktoptest::kFirstDictation)) << app->log();
            spinFor(appkit::PasteReaderRule::patience + 1s);
            ASSERT_FALSE(reader.pasted()) << "it read before the app's end";
            EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
            app.reset();
        }
        ASSERT_TRUE(spinUntil([&] { return reader.pasted().has_value(); }, desktoptest::kFirstDictation + frozenFor + 2s))
            << reader.log() << (app ? app->log() : "");
        const auto read = std::chrono::steady_clock::now();
        ASSERT_TRUE(spinUntil([&] { return transcripts().size() > dictations; }));
        const std::string dictated = lastDictation();
        ASSERT_FALSE(dictated.empty());
        const std::vector<std::string> texts = *reader.pasted();
        // Read only once the app is gone: the manager has the user's copy, never the dictation over it.
        const std::string expected = timing == Timing::frozenPastTheEnd ? copied : dictated;
        for (const std::string& pasted : texts)
            EXPECT_EQ(pasted, expected) << "what it asked for and got:\n" << reader.log();
        if (app) {
            EXPECT_TRUE(clipboardBecomes(copied, read + 1s * kSlowdown))
                << "the user's clipboard is not back: \"" << observer.text() << "\"";
        }
    }
    if (app) endApp();
}

using Role = ClipboardClient::Role;
const std::vector<Timing> promptAndFrozen = {Timing::prompt, Timing::frozen};

INSTANTIATE_TEST_SUITE_P(
    Programs, PasteReaders,
    ::testing::Values(Row{"GtkTextView", std::nullopt, Role::savingManager, promptAndFrozen},
                      Row{"BrowserTextArea", ReaderKind::textArea, Role::savingManager, promptAndFrozen},
                      Row{"BrowserRichEditor", ReaderKind::richEditor, Role::savingManager, promptAndFrozen},
                      Row{"LibreOfficeReadingFromASecondConnection", ReaderKind::secondConnection, Role::savingManager,
                          promptAndFrozen},
                      Row{"TerminalAskingTwiceAtOnce", ReaderKind::terminal, Role::savingManager, promptAndFrozen},
                      Row{"GtkTextViewBesideAManagerReadingEveryCopy", std::nullopt, Role::refillingManager, promptAndFrozen},
                      Row{"RichEditorBesideAManagerKeepingItsOwnCopy", ReaderKind::richEditor, Role::copyKeeper,
                          {Timing::prompt, Timing::frozen, Timing::frozenPastTheEnd}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// An office suite (two X connections in one process; the second reads the clipboard, and asks its
// targets a while after every change of the clipboard's owner, also while another program has the
// keyboard) beside the desktop's managers. Its reads are its own, whatever was seen of it before and
// however its requests and those of others fall around the keystroke: it pastes the dictation, the
// user's clipboard is back within a second of its read, and after the app's end the manager holds the
// user's copy.
struct SuiteRow {
    const char* name;
    Role manager;
    std::chrono::milliseconds freeze;  // before it answers its paste's key (a loaded machine)
    bool textViewFirst;                // a dictation into a GTK text view first, in the same app
    std::chrono::milliseconds lateBy = 80ms;  // a late manager's or keeper's read after each change
};

void PrintTo(const SuiteRow& row, std::ostream* out) { *out << row.name; }

class OfficeSuite : public desktoptest::DictatingApp, public ::testing::WithParamInterface<SuiteRow> {};

TEST_P(OfficeSuite, PastesTheDictationAndTheUsersCopyOutlivesTheApp) {
    const SuiteRow& row = GetParam();
    const std::string copied = "copied before";
    ClipboardClient manager(displayName(), row.manager, {}, row.lateBy);
    ASSERT_TRUE(manager.running()) << "no XFixes on the test's X server";
    Display* display = gdk_x11_get_default_xdisplay();
    const ClipboardObserver observer(displayName());
    ASSERT_TRUE(observer.ready());
    // The user's copy, from a browser (as HTML too).
    ClipboardClient copier(displayName(), ClipboardClient::Role::richCopier, copied);
    auto app = startApp();
    ASSERT_TRUE(app);
    const auto dictated = [&](size_t before) {
        EXPECT_TRUE(spinUntil([&] { return transcripts().size() > before; }, desktoptest::kFirstDictation)) << app->log();
        return lastDictation();
    };

    // Open all along, watching the clipboard while the user dictates elsewhere.
    fs::create_directories(home.path() / "suite");
    PastingProcess suite(home.path() / "suite", ReaderKind::officeSuite, row.freeze);
    const Window window = suite.waitForWindow();
    ASSERT_NE(window, None) << suite.log();
    std::unique_ptr<desktoptest::TextViewProcess> view;
    if (row.textViewFirst) {
        fs::create_directories(home.path() / "view");
        view = std::make_unique<desktoptest::TextViewProcess>(home.path() / "view");
        const Window viewWindow = view->waitForWindow(display);
        ASSERT_NE(viewWindow, None) << view->log();
        desktoptest::focusWindow(display, viewWindow);
        spinFor(100ms);
        const size_t before = transcripts().size();
        dictate();
        ASSERT_TRUE(spinUntil([&] { return !view->text().empty(); }, desktoptest::kFirstDictation)) << app->log();
        EXPECT_EQ(view->text(), dictated(before));
        EXPECT_TRUE(observer.becomes(copied, std::chrono::steady_clock::now() + 2s)) << observer.text();
    }

    desktoptest::focusWindow(display, window);
    spinFor(100ms);
    const size_t before = transcripts().size();
    dictate();
    ASSERT_TRUE(spinUntil([&] { return suite.pasted().has_value(); }, desktoptest::kFirstDictation + 2s)) << suite.log() << app->log();
    const auto read = std::chrono::steady_clock::now();
    const std::string text = dictated(before);
    ASSERT_FALSE(text.empty());
    const std::vector<std::string> texts = *suite.pasted();
    for (const std::string& pasted : texts) EXPECT_EQ(pasted, text) << "what it asked for and got:\n" << suite.log();
    EXPECT_TRUE(observer.becomes(copied, read + 1s * kSlowdown)) << "the user's clipboard is not back: \"" << observer.text() << "\"";
    if (row.textViewFirst) {
        // The user pastes elsewhere a while later, and the app ends later still (a logout).
        spinUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(read + 3s - std::chrono::steady_clock::now()));
        EXPECT_EQ(observer.text(), copied) << "3 s after the suite's read";
        spinUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(read + 7s - std::chrono::steady_clock::now()));
    }
    EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
    app.reset();
    EXPECT_TRUE(observer.becomes(copied, std::chrono::steady_clock::now() + 2s)) << "after the app's end: \"" << observer.text() << "\"";
    EXPECT_GT(manager.refills(), 0) << "the manager did not take the clipboard over";
}

INSTANTIATE_TEST_SUITE_P(
    Managers, OfficeSuite,
    ::testing::Values(SuiteRow{"AfterAPasteIntoAGtkTextViewEndedWithinSecondsBesideAManagerReadingEveryCopy",
                               Role::refillingManager, 0ms, true},
                      SuiteRow{"AnsweringItsKeyLateBesideAManagerPollingEvery50ms", Role::pollingKeeper, 200ms, false},
                      SuiteRow{"InAFreshAppBesideAKeeperThatReads80msAfterEachChange", Role::lateKeeper, 100ms, false},
                      SuiteRow{"BesideTheOwnerOfCLIPBOARD_MANAGERReadingLate", Role::lateManager, 100ms, false},
                      // The keeper reads the dictation before the user's copy is back, and the app ends
                      // as it is back: the keeper has yet to read it.
                      SuiteRow{"EndingAsTheUsersCopyIsBackBesideAKeeperThatReads700msAfterEachChange", Role::lateKeeper,
                               400ms, false, 700ms}),
    [](const ::testing::TestParamInfo<SuiteRow>& info) { return std::string(info.param.name); });

}  // namespace
