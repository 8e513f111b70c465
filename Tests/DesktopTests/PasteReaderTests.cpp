// The app's paste meets each kind of program as it really asks for the clipboard: a GTK text view, a
// browser's text area and rich editor, LibreOffice asking from a connection of its own, a terminal
// asking twice at once, beside each kind of clipboard manager. Each is pasted into promptly and frozen
// for 8 s at the keystroke (longer than the app waits before putting the user's clipboard back). Each
// pastes the dictation, never the user's earlier clipboard (it may hold a password); the user's
// clipboard is back within a second of the read; and once the app has ended the clipboard still holds
// the user's own copy. A program frozen past the app's end gets the dictation from a manager that
// keeps a copy of its own.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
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

// The program a row pastes into.
class Reader {
public:
    Reader(const Row& row, const fs::path& folder, std::chrono::milliseconds freeze) {
        if (row.kind)
            client_ = std::make_unique<desktoptest::PastingClient>(desktoptest::desktopSession()->name(), *row.kind, freeze);
        else
            view_ = std::make_unique<desktoptest::TextViewProcess>(folder, 0ms, freeze);
    }
    Window waitForWindow(Display* display) { return client_ ? client_->window() : view_->waitForWindow(display); }
    bool keyed() const { return client_ && client_->keyed(); }
    // The texts it pasted, once it has.
    std::optional<std::vector<std::string>> pasted() const {
        if (client_) return client_->pasted();
        const std::string text = view_->text();
        return text.empty() ? std::nullopt : std::optional<std::vector<std::string>>({text});
    }
    std::string log() const { return client_ ? client_->log() : view_->log(); }

private:
    std::unique_ptr<desktoptest::PastingClient> client_;
    std::unique_ptr<desktoptest::TextViewProcess> view_;
};

class PasteReaders : public desktoptest::DictatingApp, public ::testing::WithParamInterface<Row> {};

TEST_P(PasteReaders, EachPastesTheDictationAndTheUsersClipboardOutlivesTheApp) {
    const Row& row = GetParam();
    const std::string copied = "copied before";
    ClipboardClient manager(displayName(), row.manager);
    ASSERT_TRUE(manager.running()) << "no XFixes on the test's X server";
    Display* display = gdk_x11_get_default_xdisplay();
    // Another application reading the clipboard, only once the paste's reader has read.
    const std::unique_ptr<Display, int (*)(Display*)> observing(XOpenDisplay(displayName().c_str()), XCloseDisplay);
    ASSERT_TRUE(observing);
    Display* observer = observing.get();
    const auto clipboardIs = [&](const std::string& text) {
        return desktoptest::readSelection(observer, "CLIPBOARD") == text;
    };
    // Looked at by another reader every 50 ms, until it is so or the time is up.
    const auto clipboardBecomes = [&](const std::string& text, std::chrono::steady_clock::time_point by) {
        for (;; spinFor(50ms)) {
            if (clipboardIs(text)) return true;
            if (std::chrono::steady_clock::now() > by) return false;
        }
    };

    auto app = startApp();
    ASSERT_TRUE(app);
    // The user's own copy must outlive the app, the target having read.
    const auto endApp = [&] {
        EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
        app.reset();
        EXPECT_TRUE(clipboardBecomes(copied, std::chrono::steady_clock::now() + 2s))
            << "after the app's end: \"" << desktoptest::readSelection(observer, "CLIPBOARD").value_or("(nothing)") << "\"";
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
            ASSERT_TRUE(spinUntil([&] { return reader.keyed(); }, 30000ms * kSlowdown)) << app->log();
            spinFor(quorvel::Injector::restorePatience + 1s);
            ASSERT_FALSE(reader.pasted()) << "it read before the app's end";
            EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
            app.reset();
        }
        ASSERT_TRUE(spinUntil([&] { return reader.pasted().has_value(); }, 30000ms * kSlowdown + frozenFor + 2s))
            << reader.log() << (app ? app->log() : "");
        const auto read = std::chrono::steady_clock::now();
        ASSERT_TRUE(spinUntil([&] { return transcripts().size() > dictations; }));
        const std::string dictated = lastDictation();
        ASSERT_FALSE(dictated.empty());
        const std::vector<std::string> texts = *reader.pasted();
        for (const std::string& pasted : texts)
            EXPECT_EQ(pasted, dictated) << "what it asked for and got:\n" << reader.log();
        if (app) {
            EXPECT_TRUE(clipboardBecomes(copied, read + 1s * kSlowdown))
                << "the user's clipboard is not back: \""
                << desktoptest::readSelection(observer, "CLIPBOARD").value_or("(nothing)") << "\"";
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

}  // namespace
