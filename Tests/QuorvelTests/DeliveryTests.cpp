#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/Files.hpp"
#include "PlatformFakes/FakeAppKit.hpp"
#include "PlatformFakes/FakeQuartz.hpp"
#include "PlatformFakes/FakeSystem.hpp"
#include "Quorvel/Delivery.hpp"
#include "Quorvel/Injector.hpp"
#include "Quorvel/Storage.hpp"
#include "TemporaryHome.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class InjectorTest : public ::testing::Test {
protected:
    foundation::ManualExecutor executor;
    fakes::FakePasteboard pasteboard;
    fakes::FakeEventServices events;
    quorvel::Injector injector{pasteboard, events, executor};
};

TEST_F(InjectorTest, PastesWithCommandVAndRestoresThePreviousTextAfterATenthOfASecond) {
    pasteboard.setString("abc", appkit::NSPasteboardTypeString);
    injector.inject("Привет, мир");
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "Привет, мир");
    ASSERT_EQ(events.posted.size(), 2u);
    EXPECT_EQ(events.posted[0].tap, quartz::CGEventTapLocation::hidEventTap);
    EXPECT_EQ(events.posted[0].event, (quartz::CGEvent{quartz::CGEventType::keyDown, 9, 0x100000}));
    EXPECT_EQ(events.posted[1].event, (quartz::CGEvent{quartz::CGEventType::keyUp, 9, 0}));

    executor.advance(99ms);
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "Привет, мир");
    executor.advance(1ms);
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "abc");
    EXPECT_EQ(pasteboard.pasteboardItems().size(), 1u);
}

TEST_F(InjectorTest, EveryItemAndTypeThePasteboardHeldComesBack) {
    // An image and a file list the user copied, with no text among them: nothing may be lost.
    appkit::NSPasteboardItem image{{{"public.png", std::string("\x89PNG\r\n\x1a\n\0\1", 10)}, {"public.tiff", "II*"}}};
    appkit::NSPasteboardItem file{{{"public.file-url", "file:///home/u/a.txt"}, {appkit::NSPasteboardTypeString, "a.txt"}}};
    pasteboard.writeObjects({image, file});
    injector.inject("text");
    executor.advance(100ms);
    EXPECT_EQ(pasteboard.pasteboardItems(), (std::vector<appkit::NSPasteboardItem>{image, file}));

    // An empty pasteboard stays empty after the restore.
    pasteboard.clearContents();
    injector.inject("text");
    executor.advance(100ms);
    EXPECT_TRUE(pasteboard.pasteboardItems().empty());
}

TEST_F(InjectorTest, WithoutKeyboardEventsTheTextStaysOnThePasteboard) {
    pasteboard.setString("abc", appkit::NSPasteboardTypeString);
    events.failEventCreation = true;
    injector.inject("dictated");
    executor.advance(1s);
    EXPECT_TRUE(events.posted.empty());
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "dictated");
    EXPECT_EQ(executor.pendingTimers(), 0u);
}

// An X selection hands the text over only when the window asks for it: the restore asks the pasteboard
// whether the paste is over, at every look and for as long as it takes (the pasteboard's rule bounds
// it), and leaves alone what another application put there meanwhile. The paste ends once the
// pasteboard knows whether a program read it.
TEST_F(InjectorTest, OnAPasteboardServedOnRequestTheRestoreWaitsUntilThePasteIsOver) {
    using quorvel::Injector;
    using quorvel::PasteEnding;
    const auto held = [&] { return pasteboard.string(appkit::NSPasteboardTypeString); };
    std::optional<PasteEnding> ended;
    const auto inject = [&](const std::string& text) {
        ended.reset();
        injector.inject(text, [&](PasteEnding ending) { ended = ending; });
    };

    // A busy window reads after a second: "abc" comes back at the next look, and the paste ends as read.
    pasteboard.setString("abc", appkit::NSPasteboardTypeString);
    pasteboard.over = false;
    pasteboard.read = false;
    inject("dictated");
    executor.advance(1s);
    EXPECT_EQ(held(), "dictated");
    pasteboard.over = true;
    pasteboard.read = true;
    executor.advance(Injector::restoreDelay);
    EXPECT_EQ(held(), "abc");
    EXPECT_EQ(ended, PasteEnding::read);
    EXPECT_EQ(executor.pendingTimers(), 0u);

    // The injector keeps no patience of its own: the paste lasts as long as the pasteboard says.
    pasteboard.over = false;
    pasteboard.read = false;
    inject("dictated");
    executor.advance(20s);
    EXPECT_EQ(held(), "dictated");
    EXPECT_FALSE(ended);
    pasteboard.over = true;
    executor.advance(Injector::restoreDelay);
    EXPECT_EQ(held(), "abc");
    EXPECT_EQ(ended, PasteEnding::unread);

    // Over, read by a program that may yet turn out to be a clipboard manager: "abc" is back at once,
    // and the paste ends once the pasteboard knows.
    pasteboard.read = std::nullopt;
    inject("dictated");
    executor.advance(Injector::restoreDelay);
    EXPECT_EQ(held(), "abc");
    executor.advance(2s);
    EXPECT_FALSE(ended);
    pasteboard.read = false;
    executor.advance(Injector::restoreDelay);
    EXPECT_EQ(ended, PasteEnding::unread);
    EXPECT_EQ(executor.pendingTimers(), 0u);

    // The user copies something else before any window read: that copy stays.
    pasteboard.over = false;
    inject("dictated");
    executor.advance(300ms);
    pasteboard.clearContents();
    pasteboard.setString("copied meanwhile", appkit::NSPasteboardTypeString);
    pasteboard.taken = true;
    pasteboard.over = true;
    executor.advance(Injector::restoreDelay);
    EXPECT_EQ(held(), "copied meanwhile");
    EXPECT_EQ(ended, PasteEnding::takenOver);
    EXPECT_EQ(executor.pendingTimers(), 0u);
    pasteboard.taken = false;

    // A second dictation while the first still waits: the first ends unread, and what comes back in
    // the end is the user's own text, not the first dictation.
    pasteboard.clearContents();
    pasteboard.setString("abc", appkit::NSPasteboardTypeString);
    pasteboard.over = false;
    inject("first");
    executor.advance(500ms);
    EXPECT_FALSE(ended);
    inject("second");
    EXPECT_EQ(ended, PasteEnding::unread) << "the first";
    EXPECT_EQ(held(), "second");
    pasteboard.over = true;
    pasteboard.read = true;
    executor.advance(100ms);
    EXPECT_EQ(held(), "abc");
    EXPECT_EQ(ended, PasteEnding::read) << "the second";
    EXPECT_EQ(pasteboard.pasteboardItems().size(), 1u);
}

// The stop press may still be held when the text is ready. The keystroke waits until the hotkey's key
// and every modifier are up, so the window gets exactly the paste chord; the restore counts from the
// keystroke. Held past releasePatience, the keystroke goes anyway.
TEST_F(InjectorTest, TheKeystrokeWaitsUntilTheHotkeysKeysAreUp) {
    using quorvel::Injector;
    injector.hotkeyKey = [] { return std::optional<quartz::CGKeyCode>(49); };
    struct Case {
        const char* name;
        std::set<quartz::CGKeyCode> keys;
        quartz::CGEventFlags flags;
        std::chrono::milliseconds heldFor;
    };
    const Case cases[] = {
        {"the chord", {49}, 0x80000, 300ms},
        {"Alt alone", {}, 0x80000, 500ms},
        {"Space alone", {49}, 0, 500ms},
        {"Shift, from another chord", {}, 0x20000, 200ms},
        {"the chord, past the patience", {49}, 0x80000, 10s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard.clearContents();
        pasteboard.setString("abc", appkit::NSPasteboardTypeString);
        events.posted.clear();
        events.heldKeys = c.keys;
        events.heldFlags = c.flags;
        injector.inject("dictated");
        EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "dictated");
        const auto waited = std::min<std::chrono::milliseconds>(c.heldFor, Injector::releasePatience);
        executor.advance(waited - Injector::keyLook);
        EXPECT_TRUE(events.posted.empty()) << "no keystroke while the keys are down";
        EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "dictated") << "the text waits with it";
        if (c.heldFor < Injector::releasePatience) {
            events.heldKeys.clear();
            events.heldFlags = 0;
        }
        executor.advance(Injector::keyLook);
        ASSERT_EQ(events.posted.size(), 2u);
        EXPECT_EQ(events.posted[0].event, (quartz::CGEvent{quartz::CGEventType::keyDown, 9, 0x100000}));
        executor.advance(Injector::restoreDelay - 1ms);
        EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "dictated");
        executor.advance(1ms);
        EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "abc");
        events.heldKeys.clear();
        events.heldFlags = 0;
    }
    // A key that is not the hotkey's, held while the text arrives, does not hold the paste up.
    events.posted.clear();
    events.heldKeys = {0};
    injector.inject("dictated");
    EXPECT_EQ(events.posted.size(), 2u);
}

// At the app's end the restore still waiting is made, then the pasteboards hand over what they hold,
// so it outlives the app, both by the one deadline given.
TEST_F(InjectorTest, FinishingMakesTheWaitingRestoreAndHandsThePasteboardsOver) {
    fakes::FakePasteboard primary;
    quorvel::Injector aware(pasteboard, events, executor, nullptr, &primary);
    pasteboard.setString("abc", appkit::NSPasteboardTypeString);
    pasteboard.over = false;
    pasteboard.read = false;
    std::optional<quorvel::PasteEnding> ended;
    aware.inject("dictated", [&](quorvel::PasteEnding ending) { ended = ending; });
    executor.advance(300ms);
    const auto deadline = std::chrono::steady_clock::now() + 800ms;
    // The end waits for the paste's reader first, the dictation still on offer; it reads meanwhile.
    pasteboard.whilePasteAwaited = [&] {
        EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "dictated");
        EXPECT_TRUE(pasteboard.handedOver.empty());
        pasteboard.read = true;
    };
    aware.finish(deadline);
    EXPECT_EQ(pasteboard.pasteOverDeadlines, std::vector{deadline});
    EXPECT_EQ(ended, quorvel::PasteEnding::read);
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "abc");
    ASSERT_EQ(pasteboard.handedOver.size(), 1u);
    EXPECT_EQ(pasteboard.handedOver[0], (std::vector<appkit::NSPasteboardItem>{{{{appkit::NSPasteboardTypeString, "abc"}}}}));
    EXPECT_EQ(pasteboard.handOverDeadlines, std::vector{deadline});
    ASSERT_EQ(primary.handedOver.size(), 1u);
    EXPECT_EQ(primary.handOverDeadlines, std::vector{deadline});
    executor.advance(appkit::PasteReaderRule::patience);
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "abc");

    // No reader while the end waits: the user's copy is handed over all the same, never the dictation.
    pasteboard.whilePasteAwaited = nullptr;
    pasteboard.read = false;
    aware.inject("dictated", [&](quorvel::PasteEnding ending) { ended = ending; });
    executor.advance(300ms);
    aware.finish(std::chrono::steady_clock::now() + 800ms);
    EXPECT_EQ(ended, quorvel::PasteEnding::appEnded);
    EXPECT_EQ(pasteboard.handedOver.back(), (std::vector<appkit::NSPasteboardItem>{{{{appkit::NSPasteboardTypeString, "abc"}}}}));
    pasteboard.over = true;
    pasteboard.read = true;

    // A keystroke still waiting for the keys is dropped: the user's clipboard comes back all the same.
    events.heldKeys = {49};
    aware.hotkeyKey = [] { return std::optional<quartz::CGKeyCode>(49); };
    events.posted.clear();
    aware.inject("not pasted");
    aware.finish(std::chrono::steady_clock::now() + 800ms);
    EXPECT_TRUE(events.posted.empty());
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "abc");
    events.heldKeys.clear();
    executor.advance(quorvel::Injector::releasePatience);
    EXPECT_TRUE(events.posted.empty());
}

// Pasting into whichever window is in front: its class picks the keystroke it pastes with.
TEST_F(InjectorTest, TheKeystrokeIsTheOneTheFocusedWindowPastesWith) {
    fakes::FakeWorkspace workspace;
    fakes::FakePasteboard primary;
    quorvel::Injector aware(pasteboard, events, executor, &workspace, &primary);
    struct Case {
        std::optional<std::string> windowClass;
        quartz::CGKeyCode key;
        quartz::CGEventFlags flags;
        bool primaryCarriesText;
    };
    const Case cases[] = {
        {"Gedit", 9, 0x100000, false},                // GTK and Qt text fields: Control+V
        {"DesktopTests", 9, 0x100000, false},
        {std::nullopt, 9, 0x100000, false},
        {"XTerm", 114, 0x20000, true},                // Shift+Insert pastes PRIMARY
        {"URxvt", 114, 0x20000, true},
        {"st-256color", 114, 0x20000, true},
        {"Gnome-terminal-server", 9, 0x120000, false},  // Control+Shift+V
        {"konsole", 9, 0x120000, false},
        {"kitty", 9, 0x120000, false},
        {"Alacritty", 9, 0x120000, false},
        {"Xfce4-terminal", 9, 0x120000, false},
        {"Emacs", 114, 0x20000, false},               // Control+V scrolls; Shift+Insert pastes the clipboard
        {"Gvim", 114, 0x20000, true},                 // Control+V takes the next key literally
        {"Vim", 114, 0x20000, true},                  // gvim on Motif
        {"Xedit", 114, 0x20000, true},                // Control+V pages down
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windowClass.value_or("no window"));
        workspace.frontmostApplication = c.windowClass;
        pasteboard.setString("clip", appkit::NSPasteboardTypeString);
        primary.setString("selected", appkit::NSPasteboardTypeString);
        events.posted.clear();
        aware.inject("dictated");
        ASSERT_EQ(events.posted.size(), 2u);
        EXPECT_EQ(events.posted[0].event, (quartz::CGEvent{quartz::CGEventType::keyDown, c.key, c.flags}));
        EXPECT_EQ(events.posted[1].event, (quartz::CGEvent{quartz::CGEventType::keyUp, c.key, 0}));
        EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "dictated");
        EXPECT_EQ(primary.string(appkit::NSPasteboardTypeString), c.primaryCarriesText ? "dictated" : "selected");
        // Both come back as they were.
        executor.advance(100ms);
        EXPECT_EQ(pasteboard.pasteboardItems(), (std::vector<appkit::NSPasteboardItem>{{{{appkit::NSPasteboardTypeString, "clip"}}}}));
        EXPECT_EQ(primary.pasteboardItems(), (std::vector<appkit::NSPasteboardItem>{{{{appkit::NSPasteboardTypeString, "selected"}}}}));
        pasteboard.clearContents();
        primary.clearContents();
    }
}

// The keys may be held for a while after the text arrived, and the focus may move meanwhile (Alt+Tab
// with the chord's Alt still down): the keystroke, and whether the primary selection carries the
// text, are those of the program that has the keys when the keystroke is sent, even where it is
// embedded in another's window (an xterm in a tabbing frame, the frame in front).
TEST_F(InjectorTest, TheKeystrokeIsChosenForTheProgramWithTheKeysWhenItIsSent) {
    fakes::FakeWorkspace workspace;
    fakes::FakePasteboard primary;
    quorvel::Injector aware(pasteboard, events, executor, &workspace, &primary);
    struct Case {
        const char* atText;
        const char* frontAtKeystroke;
        const char* atKeystroke;  // the program with the keys
        quartz::CGEvent keyDown;
        std::optional<std::string> primaryWhilePasting;
    };
    const Case cases[] = {
        {"Gedit", "XTerm", "XTerm", {quartz::CGEventType::keyDown, 114, 0x20000}, "dictated"},
        {"XTerm", "Gedit", "Gedit", {quartz::CGEventType::keyDown, 9, 0x100000}, "selected"},
        {"Gedit", "kitty", "kitty", {quartz::CGEventType::keyDown, 9, 0x120000}, "selected"},
        {"Gedit", "tabbed", "XTerm", {quartz::CGEventType::keyDown, 114, 0x20000}, "dictated"},
        {"Gedit", "tabbed", "kitty", {quartz::CGEventType::keyDown, 9, 0x120000}, "selected"},
        {"Gedit", "XTerm", "Gedit", {quartz::CGEventType::keyDown, 9, 0x100000}, "selected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.atText) + " to " + c.atKeystroke + " in " + c.frontAtKeystroke);
        workspace.focusedApplication.reset();
        primary.clearContents();
        primary.setString("selected", appkit::NSPasteboardTypeString);
        events.posted.clear();
        pasteboard.awaitedReaders = 0;
        workspace.frontmostApplication = c.atText;
        events.heldFlags = 0x80000;
        aware.inject("dictated");
        executor.advance(500ms);
        EXPECT_EQ(primary.string(appkit::NSPasteboardTypeString), "selected") << "nothing is chosen before the keystroke";
        workspace.frontmostApplication = c.frontAtKeystroke;
        workspace.focusedApplication = c.atKeystroke;
        events.heldFlags = 0;
        executor.advance(quorvel::Injector::keyLook);
        ASSERT_EQ(events.posted.size(), 2u);
        EXPECT_EQ(events.posted[0].event, c.keyDown);
        EXPECT_EQ(primary.string(appkit::NSPasteboardTypeString), c.primaryWhilePasting);
        // The reader awaited is the window the keystroke goes to: that pasteboard is asked then.
        EXPECT_EQ(pasteboard.awaitedReaders + primary.awaitedReaders, 1);
        executor.advance(quorvel::Injector::restoreDelay);
        EXPECT_EQ(primary.string(appkit::NSPasteboardTypeString), "selected");
        EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), std::nullopt);
        primary.awaitedReaders = 0;
    }
}

// A window of the app itself (its hotkey dialog, recording a chord) would take the keystroke as input
// of its own: none is sent, and the text stays on the pasteboard for a paste by hand. What counts is
// the window in front when the keystroke would go.
TEST_F(InjectorTest, NoKeystrokeGoesToAWindowOfTheAppItself) {
    fakes::FakeWorkspace workspace;
    quorvel::Injector aware(pasteboard, events, executor, &workspace);
    struct Case {
        bool oursAtText, oursAtKeystroke;
    };
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(std::string(c.oursAtText ? "ours" : "another") + " then " + (c.oursAtKeystroke ? "ours" : "another"));
        pasteboard.clearContents();
        pasteboard.setString("abc", appkit::NSPasteboardTypeString);
        events.posted.clear();
        workspace.frontmostIsCurrent = c.oursAtText;
        events.heldFlags = 0x80000;
        aware.inject("dictated");
        executor.advance(300ms);
        workspace.frontmostIsCurrent = c.oursAtKeystroke;
        events.heldFlags = 0;
        executor.advance(1s);
        EXPECT_EQ(events.posted.size(), c.oursAtKeystroke ? 0u : 2u);
        EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), c.oursAtKeystroke ? "dictated" : "abc");
        EXPECT_EQ(executor.pendingTimers(), 0u);
    }
}

// An X selection in memory: each reader, a client of its own, is handed the contents when it asks,
// and the paste's reader is told apart as the desktop's pasteboard does it (appkit::PasteReaderRule),
// on the executor's clock. A clipboard manager reads at every change of owner (ownerChanged).
class ServedPasteboard : public appkit::NSPasteboard {
public:
    using Client = appkit::PasteReaderRule::Client;
    explicit ServedPasteboard(foundation::MainExecutor& executor) : executor_(executor) {}

    int64_t changeCount() const override { return changes_; }
    int64_t clearContents() override {
        items_.clear();
        owned_ = false;
        readers.contentsSet(executor_.now(), asker(focused));
        return ++changes_;
    }
    std::optional<std::string> string(std::string_view type) const override {
        if (!owned_) return other_;
        for (auto& item : items_)
            if (auto data = item.data(type)) return data;
        return std::nullopt;
    }
    bool setString(std::string_view text, std::string_view type) override {
        appkit::NSPasteboardItem item;
        item.setData(type, std::string(text));
        return writeObjects({item});
    }
    std::vector<appkit::NSPasteboardItem> pasteboardItems() const override {
        if (!owned_) return other_ ? std::vector<appkit::NSPasteboardItem>{{{{appkit::NSPasteboardTypeString, *other_}}}}
                                   : std::vector<appkit::NSPasteboardItem>{};
        return items_;
    }
    bool writeObjects(const std::vector<appkit::NSPasteboardItem>& items) override {
        items_ = items;
        owned_ = !items_.empty();
        taken_ = false;
        ++changes_;
        readers.contentsSet(executor_.now(), asker(focused));
        if (owned_ && ownerChanged) ownerChanged();
        return true;
    }
    bool takenOver() const override { return taken_; }
    std::chrono::milliseconds ownerChangeReads() const override {
        return focused ? appkit::PasteReaderRule::managersRead : 0ms;
    }
    void awaitPasteReader() override {
        std::vector<appkit::PasteReaderRule::Asker> managers;
        if (managerSelectionOwner) managers.push_back(*asker(managerSelectionOwner));
        readers.pasteStarts(string(appkit::NSPasteboardTypeString).value_or(""), executor_.now(), asker(focused), managers);
    }
    bool pasteOver() const override { return readers.pasteOver(executor_.now()); }
    appkit::PasteResult pasteResult() const override { return readers.pasteResult(executor_.now()); }
    // The end's wait for the paste: what the readers do meanwhile (the executor's clock stands still).
    void awaitPasteOver(std::chrono::steady_clock::time_point) override {
        ++endWaits;
        if (whileTheEndWaits) whileTheEndWaits();
    }
    void handOverContents(std::chrono::steady_clock::time_point) override { handedOver = string(appkit::NSPasteboardTypeString); }

    // What `client` is handed when it asks for `type` (X target names; TARGETS one a line); none when
    // it is refused.
    std::optional<std::string> ask(Client client, const std::string& type) {
        if (!owned_) return appkit::PasteReaderRule::isTextType(type) ? other_ : std::nullopt;
        if (readers.forPaste(*asker(client), type, executor_.now())) {
            auto data = readers.pasteData(type);
            if (data && type != "TARGETS") readers.answered(asker(client), true, executor_.now());
            return data;
        }
        const auto& item = items_.front();
        std::optional<std::string> data;
        if (type == "TARGETS") {
            std::string names = "TARGETS\n";
            for (auto& name : item.types())
                names += name == appkit::NSPasteboardTypeString ? "UTF8_STRING\ntext/plain;charset=utf-8\n" : name + "\n";
            return names;
        }
        data = appkit::PasteReaderRule::isTextType(type) ? item.data(appkit::NSPasteboardTypeString) : item.data(type);
        if (data) readers.answered(asker(client), false, executor_.now());
        return data;
    }
    // Another application copies: the user's newer copy.
    void anotherApplicationCopies(const std::string& text) {
        owned_ = false;
        taken_ = true;
        other_ = text;
        readers.takenOver();
        if (ownerChanged) ownerChanged();
    }

    std::optional<Client> focused;
    std::optional<Client> managerSelectionOwner;
    std::function<void()> ownerChanged;
    std::optional<std::string> handedOver;
    std::function<void()> whileTheEndWaits;
    int endWaits = 0;
    appkit::PasteReaderRule readers;
    // The process of each client; a client missing from it is one whose process the display cannot
    // name (a remote one). Empty: the timing rule alone tells readers apart.
    std::map<Client, appkit::PasteReaderRule::Process> processes;
    // The file each client's process runs, where a test says (a compatibility layer's loader).
    std::map<Client, std::string> executables;

private:
    std::optional<appkit::PasteReaderRule::Asker> asker(std::optional<Client> client) const {
        if (!client) return std::nullopt;
        const auto process = processes.find(*client);
        const auto executable = executables.find(*client);
        return appkit::PasteReaderRule::Asker{*client, process == processes.end() ? std::nullopt : std::optional(process->second),
                                              executable == executables.end() ? std::nullopt : std::optional(executable->second)};
    }

    foundation::MainExecutor& executor_;
    std::vector<appkit::NSPasteboardItem> items_;
    std::optional<std::string> other_;
    bool owned_ = false, taken_ = false;
    int64_t changes_ = 0;
};

// What a reader shows of an HTML answer: its text, line breaks kept.
std::string shownOfHtml(std::string html) {
    std::string shown;
    for (size_t i = 0; i < html.size(); ++i) {
        if (html.compare(i, 4, "<br>") == 0) shown += '\n';
        if (html[i] == '<') {
            i = html.find('>', i);
            continue;
        }
        if (html[i] != '&') {
            shown += html[i];
            continue;
        }
        const size_t end = html.find(';', i);
        const std::string entity = html.substr(i, end - i + 1);
        shown += entity == "&amp;" ? "&" : entity == "&lt;" ? "<" : entity == "&gt;" ? ">" : entity == "&#34;" ? "\"" : entity == "&#39;" ? "'" : "?";
        i = end;
    }
    return shown;
}

// The programs a paste meets, by the requests each makes for one paste (traced on Xfce and openbox);
// each returns what it pastes. `window` is the client of the window that got the keystroke, `second`
// another connection of the same program.
using ServedReader = std::function<std::optional<std::string>(ServedPasteboard&, ServedPasteboard::Client window,
                                                              ServedPasteboard::Client second)>;
const ServedReader gtkTextView = [](ServedPasteboard& board, auto window, auto) {
    if (auto own = board.ask(window, "GTK_TEXT_BUFFER_CONTENTS")) return own;
    board.ask(window, "TARGETS");
    return board.ask(window, "text/plain;charset=utf-8");
};
const ServedReader textArea = [](ServedPasteboard& board, auto window, auto) {
    board.ask(window, "TARGETS");
    return board.ask(window, "text/plain;charset=utf-8");
};
// Asks for HTML when offered, else for the text.
std::optional<std::string> richRead(ServedPasteboard& board, ServedPasteboard::Client client) {
    const auto targets = board.ask(client, "TARGETS");
    if (targets && targets->find("text/html\n") != std::string::npos) {
        const auto html = board.ask(client, "text/html");
        return html ? std::optional(shownOfHtml(*html)) : std::nullopt;
    }
    return board.ask(client, "text/plain;charset=utf-8");
}
const ServedReader richEditor = [](ServedPasteboard& board, auto window, auto) { return richRead(board, window); };
const ServedReader officeSuite = [](ServedPasteboard& board, auto, auto second) { return richRead(board, second); };
// Two requests at once, the second answer pasted; refused, two of another name.
const ServedReader terminal = [](ServedPasteboard& board, auto window, auto) {
    board.ask(window, "text/plain;charset=utf-8");
    if (auto second = board.ask(window, "text/plain;charset=utf-8")) return second;
    board.ask(window, "UTF8_STRING");
    return board.ask(window, "UTF8_STRING");
};

class ServedPasteTest : public ::testing::Test {
protected:
    static constexpr ServedPasteboard::Client window = 0x400000, second = 0x600000, manager = 0xa00000, other = 0xc00000;
    void SetUp() override {
        pasteboard.focused = window;
        // The manager reads every new clipboard at once and keeps the last text it read; once the app
        // is gone it has the clipboard.
        pasteboard.ownerChanged = [this] {
            if (auto text = pasteboard.ask(manager, "UTF8_STRING")) kept = *text;
        };
    }
    void copyBefore(bool browserCopy) {
        appkit::NSPasteboardItem item{{{appkit::NSPasteboardTypeString, "copied before"}}};
        if (browserCopy) item.setData("text/html", "<b>copied before</b>");
        pasteboard.writeObjects({item});
    }

    foundation::ManualExecutor executor;
    ServedPasteboard pasteboard{executor};
    fakes::FakeEventServices events;
    quorvel::Injector injector{pasteboard, events, executor};
    std::optional<std::string> kept;
    const std::string dictated = "Диктовка: <a> & \"b\"\nвторая строка";
};

// Each program, prompt and frozen 8 s when the paste arrives, beside a clipboard manager that reads
// every new clipboard (known as the owner of CLIPBOARD_MANAGER, or only by reading at once): it
// pastes the dictation, with every request of its paste, and nothing else; the user's clipboard is
// back within a second of a prompt read, and is what the manager keeps after the app's end, also an
// end that comes before a late reader's read (which then gets the user's copy from the manager).
// Where processes are unknown, an office suite reading from a connection other than its window's
// reads for the window only while the paste is under way: frozen, it gets the user's copy.
TEST_F(ServedPasteTest, EveryProgramPastesTheDictationPromptOrLateAndTheUsersClipboardOutlivesTheApp) {
    struct Row {
        const char* name;
        ServedReader reader;
        bool browserCopy;       // the user's clipboard offers HTML too
        bool readsElsewhere;    // from a connection other than its window's
    };
    const Row rows[] = {
        {"GTK text view", gtkTextView, false, false}, {"text area", textArea, false, false},
        {"rich editor", richEditor, true, false},     {"office suite", officeSuite, true, true},
        {"terminal", terminal, false, false},
    };
    for (const auto& row : rows) {
        for (const bool byProcess : {false, true}) {
            for (const bool managerKnown : {true, false}) {
                for (const auto late : {0ms, 8000ms}) {
                    for (const bool endBeforeTheRead : {false, true}) {
                        if (endBeforeTheRead && late == 0ms) continue;
                        SCOPED_TRACE(std::string(row.name) + (byProcess ? ", processes known" : ", a remote display") +
                                     (managerKnown ? ", a known manager" : ", a manager that reads at once") +
                                     (late > 0ms ? ", frozen 8 s" : ", prompt") + (endBeforeTheRead ? ", the app ending first" : ""));
                        ServedPasteboard board(executor);
                        board.focused = window;
                        if (byProcess) board.processes = {{window, 10}, {second, 10}, {manager, 20}, {other, 30}};
                        if (managerKnown) board.managerSelectionOwner = manager;
                        std::optional<std::string> keeps;
                        board.ownerChanged = [&] {
                            if (auto text = board.ask(manager, "UTF8_STRING")) keeps = *text;
                        };
                        quorvel::Injector paste(board, events, executor);
                        appkit::NSPasteboardItem item{{{appkit::NSPasteboardTypeString, "copied before"}}};
                        if (row.browserCopy) item.setData("text/html", "<b>copied before</b>");
                        board.writeObjects({item});
                        events.posted.clear();

                        paste.inject(dictated);
                        EXPECT_EQ(keeps, dictated) << "the manager reads the new clipboard";
                        executor.advance(60ms);
                        ASSERT_EQ(events.posted.size(), 2u);
                        if (endBeforeTheRead) {
                            executor.advance(6s);
                            paste.finish(std::chrono::steady_clock::now() + 1s);
                            EXPECT_EQ(board.handedOver, "copied before");
                            EXPECT_EQ(keeps, "copied before") << "what the late reader gets from the manager once the app is gone";
                            continue;
                        }
                        executor.advance(late + 20ms);
                        EXPECT_EQ(row.reader(board, window, second),
                                  row.readsElsewhere && !byProcess && late > 0ms ? "copied before" : dictated);
                        executor.advance(late > 0ms ? 100ms : 1s);
                        EXPECT_EQ(board.string(appkit::NSPasteboardTypeString), "copied before");
                        EXPECT_EQ(board.ask(other, "UTF8_STRING"), "copied before");
                        EXPECT_EQ(keeps, "copied before");
                        // The user's own next paste there, a few seconds on.
                        executor.advance(3s);
                        EXPECT_EQ(row.reader(board, window, second), "copied before");
                        paste.finish(std::chrono::steady_clock::now() + 1s);
                        EXPECT_EQ(board.handedOver, "copied before");
                        EXPECT_EQ(keeps, "copied before");
                        executor.advance(appkit::PasteReaderRule::patience);
                    }
                }
            }
        }
    }
}

// A window that ignored the keystroke is not waited for past the bound, nor past the user's next copy:
// its read then gets what the user copied, and the app's end hands over the user's copy.
TEST_F(ServedPasteTest, TheHoldForAReaderThatNeverAskedEndsAfterTheBoundOrAtTheUsersNextCopy) {
    copyBefore(false);
    injector.inject(dictated);
    executor.advance(appkit::PasteReaderRule::lateReaderLimit + 1s);
    EXPECT_EQ(textArea(pasteboard, window, second), "copied before");
    injector.finish(std::chrono::steady_clock::now() + 1s);
    EXPECT_EQ(pasteboard.handedOver, "copied before");

    injector.inject(dictated);
    executor.advance(appkit::PasteReaderRule::patience + 1s);
    pasteboard.anotherApplicationCopies("copied since");
    executor.advance(10s);
    EXPECT_EQ(textArea(pasteboard, window, second), "copied since");
    EXPECT_EQ(kept, "copied since");
}

// A browser under load reads the text twice (the second time 90 to 400 ms after the first) and drops
// its paste when the clipboard changed owner in between: the user's copy comes back only once its
// paste is over, and still within a second of its read.
TEST_F(ServedPasteTest, TheUsersCopyComesBackOnceTheReadersPasteIsOverWithinASecondOfItsRead) {
    for (const auto again : {90ms, 210ms, 400ms}) {
        SCOPED_TRACE(std::to_string(again.count()) + " ms");
        copyBefore(false);
        injector.inject(dictated);
        executor.advance(appkit::PasteReaderRule::managersRead + 20ms);
        EXPECT_EQ(textArea(pasteboard, window, second), dictated);
        const auto changes = pasteboard.changeCount();
        executor.advance(again);
        EXPECT_EQ(pasteboard.ask(window, "text/plain;charset=utf-8"), dictated);
        EXPECT_EQ(pasteboard.changeCount(), changes) << "the clipboard changed in the middle of the paste";
        executor.advance(1s - again);
        EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "copied before");
        EXPECT_EQ(kept, "copied before");
    }
}

// A program whose window does not read its paste, read by another process (a compatibility layer's
// desktop process, which asks the types at every change of owner): that process gets the dictation,
// and after an end seconds later the manager holds the user's copy. Where it runs the window's loader
// the user's copy is back within a second of its read; where it runs another (a 32-bit program's
// layer), the desktop cannot place it, and the user's copy waits for the patience, so that it gets the
// dictation also when it reads late. Processes are known; beside the manager that reads at once.
TEST_F(ServedPasteTest, AProcessReadingForTheFocusedWindowGetsTheDictationAndTheUsersCopyComesBackAfter) {
    pasteboard.processes = {{window, 10}, {second, 60}, {manager, 20}, {other, 30}};
    pasteboard.ownerChanged = [this] {
        if (auto text = pasteboard.ask(manager, "UTF8_STRING")) kept = *text;
        pasteboard.ask(second, "TARGETS");
    };
    struct Case {
        const char* name;
        bool sameLoader;
        bool typesFirst;
        std::chrono::milliseconds late;  // its read, after the keystroke
    };
    const Case cases[] = {
        {"the window's loader, asking the types first", true, true, 20ms},
        {"the window's loader, asking the text at once", true, false, 20ms},
        {"another loader", false, false, 20ms},
        {"another loader, 1.3 s late", false, true, 1300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard.executables = {{window, "wine64-preloader"}, {second, c.sameLoader ? "wine64-preloader" : "wine-preloader"}};
        copyBefore(true);
        std::optional<quorvel::PasteEnding> ended;
        injector.inject(dictated, [&](quorvel::PasteEnding ending) { ended = ending; });
        executor.advance(appkit::PasteReaderRule::managersRead + c.late);
        if (c.typesFirst) pasteboard.ask(second, "TARGETS");
        EXPECT_EQ(pasteboard.ask(second, "UTF8_STRING"), dictated);
        EXPECT_EQ(pasteboard.ask(other, "UTF8_STRING"), dictated) << "what is on offer until the paste is over";
        executor.advance(300ms);
        EXPECT_EQ(pasteboard.ask(second, "UTF8_STRING"), dictated) << "its paste's second read";
        executor.advance(700ms);
        if (!c.sameLoader) {
            EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), dictated) << "the window's late reader may yet come";
            executor.advance(appkit::PasteReaderRule::patience - c.late - 1s);
        }
        EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "copied before");
        // Neither read the user's copy back as a clipboard tool does.
        executor.advance(appkit::PasteReaderRule::unplacedWithin);
        EXPECT_EQ(ended, quorvel::PasteEnding::read);
        EXPECT_EQ(pasteboard.ask(second, "UTF8_STRING"), "copied before") << "its next paste is the user's";
        executor.advance(6s);
        injector.finish(std::chrono::steady_clock::now() + 2s);
        EXPECT_EQ(pasteboard.handedOver, "copied before");
        EXPECT_EQ(kept, "copied before");
    }
}

// The app's end before the paste is over: the end waits for the read while its time allows, then the
// user's copy is back and is what the manager gets, whether the reader read meanwhile or not; a copy
// the user made since stays. The dictation is never handed over.
TEST_F(ServedPasteTest, AnEndBeforeThePasteIsOverWaitsForTheReadAndHandsOverTheUsersCopy) {
    enum class During { read, nothing, userCopies };
    struct Case {
        const char* name;
        std::chrono::milliseconds endAfter;  // the keystroke
        During during;                       // the end's wait
        std::string handedOver;
        quorvel::PasteEnding ending;
    };
    const Case cases[] = {
        {"the reader reads while the end waits", 300ms, During::read, "copied before", quorvel::PasteEnding::read},
        {"nobody reads", 300ms, During::nothing, "copied before", quorvel::PasteEnding::appEnded},
        {"the user copies meanwhile", 2s, During::userCopies, "copied since", quorvel::PasteEnding::appEnded},
        {"after the patience", appkit::PasteReaderRule::patience + 3s, During::nothing, "copied before",
         quorvel::PasteEnding::unread},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedPasteboard board(executor);
        board.focused = window;
        std::optional<std::string> keeps, pasted;
        board.ownerChanged = [&] {
            if (auto text = board.ask(manager, "UTF8_STRING")) keeps = *text;
        };
        quorvel::Injector paste(board, events, executor);
        board.setString("copied before", appkit::NSPasteboardTypeString);
        std::optional<quorvel::PasteEnding> ended;
        paste.inject(dictated, [&](quorvel::PasteEnding ending) { ended = ending; });
        executor.advance(appkit::PasteReaderRule::managersRead + c.endAfter);
        board.whileTheEndWaits = [&] {
            if (c.during == During::read) pasted = textArea(board, window, second);
            if (c.during == During::userCopies) board.anotherApplicationCopies("copied since");
        };
        paste.finish(std::chrono::steady_clock::now() + 2s);
        EXPECT_EQ(board.endWaits, c.endAfter < appkit::PasteReaderRule::patience ? 1 : 0);
        if (c.during == During::read) {
            EXPECT_EQ(pasted, dictated);
        }
        EXPECT_EQ(board.handedOver, c.handedOver);
        EXPECT_EQ(keeps, c.handedOver);
        EXPECT_EQ(ended, c.ending);
        executor.advance(appkit::PasteReaderRule::patience);
    }
}

// The targets a reader is offered for the paste are the dictation's only: a rich editor whose user's
// clipboard is a browser copy asks for the text, not for HTML it would be refused; asked for HTML
// anyway, it gets the dictation escaped. Types the dictation lacks are refused, not the user's.
TEST_F(ServedPasteTest, ThePastesReaderIsOfferedTheDictationsTypesOnly) {
    appkit::NSPasteboardItem item{{{appkit::NSPasteboardTypeString, "copied before"}, {"image/png", "PNG"}, {"text/html", "<b>c</b>"}}};
    pasteboard.writeObjects({item});
    injector.inject(dictated);
    executor.advance(appkit::PasteReaderRule::patience + 1s);
    const auto targets = pasteboard.ask(window, "TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_EQ(targets->find("text/html"), std::string::npos) << *targets;
    EXPECT_EQ(targets->find("image/png"), std::string::npos) << *targets;
    EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos) << *targets;
    EXPECT_EQ(pasteboard.ask(window, "image/png"), std::nullopt);
    const auto html = pasteboard.ask(window, "text/html");
    ASSERT_TRUE(html);
    EXPECT_EQ(shownOfHtml(*html), dictated);
    EXPECT_EQ(html->find("<a>"), std::string::npos) << *html;
    EXPECT_EQ(pasteboard.ask(other, "image/png"), "PNG");
}

// Every way a paste ends reaches the delivery, which then knows what to keep and what to say. The
// transcript is written whatever the paste's end; a paste that no program read is told, with the
// transcript that holds the words. Where the transcript cannot be written, words that no window is
// known to have are kept beside the failed recordings and one notification says why and where.
TEST(DeliveryTest, EveryWayAPasteEndsWithWhatIsKeptAndWhatIsSaid) {
    using quorvel::PasteEnding;
    struct Case {
        const char* name;
        PasteEnding ending;
        std::optional<std::string> said;  // after "The transcript could not be saved (...) and ", when it is not
        std::optional<std::string> told;  // what the user is told when it is written: the words went nowhere
        std::string clipboard;            // what the clipboard holds once the paste has ended
    };
    const Case cases[] = {
        {"a window read it", PasteEnding::read, std::nullopt, std::nullopt, "abc"},
        {"none did", PasteEnding::unread, "no window took the text", "No window took the text", "abc"},
        {"none did, and the window's late reader got the earlier clipboard", PasteEnding::earlierPasted,
         "the window may have pasted the clipboard you had before", "The window may have pasted the clipboard you had before instead",
         "abc"},
        {"the user copied before any did", PasteEnding::takenOver, "no window took the text", std::nullopt, "copied since"},
        {"no keystroke", PasteEnding::noKeystroke, "the text could not be pasted (it is on the clipboard)", std::nullopt, "dictated"},
        {"a window of the app in front", PasteEnding::appInFront,
         "the text was not pasted, a window of Quorvel being in front (it is on the clipboard)", std::nullopt, "dictated"},
        {"the app ended", PasteEnding::appEnded, "Quorvel ended before a window took the text", std::nullopt, "abc"},
    };
    for (const auto& c : cases) {
        for (const bool writable : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (writable ? "" : ", the transcript not written"));
            quorveltests::TemporaryHome home;
            foundation::ManualExecutor executor;
            foundation::TaskPool pool(1);
            fakes::FakePasteboard pasteboard;
            fakes::FakeEventServices events;
            fakes::FakeWorkspace workspace;
            fakes::FakeNotificationCenter notifications;
            std::vector<std::string> lines;
            auto storage = std::make_shared<quorvel::TranscriptStorage>(
                home.path(), std::make_shared<foundation::FixedClock>(foundation::dateFromTimeIntervalSince1970(1719837296)));
            if (!writable) {
                fs::remove_all(storage->dictationsDir());
                foundation::writeFileAtomically(storage->dictationsDir(), "in the way");
            }
            quorvel::Injector injector(pasteboard, events, executor, &workspace);
            auto delivery = quorvel::Delivery::make(
                {injector, storage, pool, executor, notifications, [&](const std::string& line) { lines.push_back(line); }});
            pasteboard.setString("abc", appkit::NSPasteboardTypeString);
            events.failEventCreation = c.ending == PasteEnding::noKeystroke;
            workspace.frontmostIsCurrent = c.ending == PasteEnding::appInFront;
            const bool read = c.ending == PasteEnding::read;
            pasteboard.over = c.ending != PasteEnding::appEnded && c.ending != PasteEnding::takenOver;
            pasteboard.read = read;
            pasteboard.earlierPasted = c.ending == PasteEnding::earlierPasted;
            delivery->deliver("dictated", std::string("TextEdit"));
            if (c.ending == PasteEnding::takenOver) {
                executor.advance(300ms);
                pasteboard.clearContents();
                pasteboard.setString("copied since", appkit::NSPasteboardTypeString);
                pasteboard.taken = true;
                pasteboard.over = true;
            }
            if (c.ending == PasteEnding::appEnded) {
                executor.advance(1s);
                EXPECT_TRUE(delivery->finish(std::chrono::steady_clock::now() + 5s));
            } else {
                executor.advance(1s);
                // The write is over (the pool runs one job at a time) and its outcome has come back.
                pool.submit([] {}).wait();
                executor.drain();
            }
            EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), c.clipboard);
            EXPECT_EQ(fs::is_directory(storage->dictationsDir()), writable);
            const auto transcripts = writable ? quorveltests::fileNames(storage->dictationsDir()) : std::vector<std::string>{};
            if (writable) {
                EXPECT_EQ(transcripts.size(), 1u);
            }
            const auto kept = fs::exists(storage->dictationAudioDir()) ? quorveltests::fileNames(storage->dictationAudioDir())
                                                                       : std::vector<std::string>{};
            if (writable && c.told) {
                EXPECT_TRUE(kept.empty());
                const fs::path transcript = storage->dictationsDir() / transcripts.at(0);
                ASSERT_EQ(notifications.delivered.size(), 1u);
                EXPECT_EQ(notifications.delivered[0].title, "Dictation not pasted");
                EXPECT_EQ(notifications.delivered[0].informativeText, *c.told + ".\nIt is saved in " + transcript.string());
                EXPECT_EQ(lines, std::vector<std::string>{"[Quorvel] " + *c.told + ": it is saved in " + transcript.string()});
                continue;
            }
            if (writable || !c.said) {
                EXPECT_TRUE(kept.empty());
                EXPECT_TRUE(notifications.delivered.empty());
                EXPECT_EQ(lines.size(), writable ? 0u : 1u);
                continue;
            }
            ASSERT_EQ(kept.size(), 1u);
            const fs::path keptPath = storage->dictationAudioDir() / kept[0];
            EXPECT_TRUE(foundation::readFile(keptPath).ends_with("\nsource_app: TextEdit\n---\n\ndictated"));
            ASSERT_EQ(notifications.delivered.size(), 1u) << "one notification for a dictation";
            EXPECT_EQ(notifications.delivered[0].title, "Dictation not saved");
            EXPECT_TRUE(notifications.delivered[0].informativeText.starts_with("The transcript could not be saved ("));
            EXPECT_TRUE(notifications.delivered[0].informativeText.ends_with(") and " + *c.said + ".\nIt is kept in " + keptPath.string()))
                << notifications.delivered[0].informativeText;
            EXPECT_EQ(lines.back(), "[Quorvel] The transcript could not be saved and " + *c.said + ": the words are kept in " + keptPath.string());
        }
    }
}

class StorageTest : public ::testing::Test {
protected:
    std::vector<std::string> dictationFiles() const { return quorveltests::fileNames(home.path() / "Transcripts" / "dictations"); }
    // The name is local time (whatever the zone of the test run), the header UTC.
    std::string localStem() const { return foundation::formatDate(clock->now(), "yyyy-MM-dd_HH-mm-ss"); }

    quorveltests::TemporaryHome home;
    // 2024-07-01 12:34:56.700 UTC.
    std::shared_ptr<foundation::FixedClock> clock =
        std::make_shared<foundation::FixedClock>(foundation::dateFromTimeIntervalSince1970(1719837296.7));
};

TEST_F(StorageTest, MakesTheFolderTreeAndWritesAMarkdownFileNamedByLocalTimeWithAUTCHeader) {
    quorvel::TranscriptStorage storage(home.path(), clock);
    EXPECT_EQ(storage.baseDir(), home.path() / "Transcripts");
    for (const char* folder : {"dictations", "calls", "calls/audio"}) EXPECT_TRUE(fs::is_directory(storage.baseDir() / folder));

    auto path = storage.saveDictation("first line\nsecond line", std::string("TextEdit"));
    EXPECT_EQ(path, storage.baseDir() / "dictations" / (localStem() + ".md"));
    EXPECT_EQ(foundation::readFile(path),
              "---\ntype: dictation\ndate: 2024-07-01T12:34:56Z\nsource_app: TextEdit\n---\n\nfirst line\nsecond line");

    clock->set(foundation::dateFromTimeIntervalSince1970(1719837400));
    path = storage.saveDictation("x", std::nullopt);
    EXPECT_NE(foundation::readFile(path).find("\nsource_app: unknown\n"), std::string::npos);
    // Existing folders are fine.
    quorvel::TranscriptStorage again(home.path(), clock);
    EXPECT_EQ(dictationFiles().size(), 2u);
}

TEST_F(StorageTest, TranscriptsOfTheSameSecondNeverReplaceEachOther) {
    quorvel::TranscriptStorage storage(home.path(), clock);
    for (const char* text : {"one", "two", "three"}) storage.saveDictation(text, std::nullopt);
    const std::string stem = localStem();
    EXPECT_EQ(dictationFiles(), (std::vector<std::string>{stem + ".md", stem + "_2.md", stem + "_3.md"}));
    auto dir = storage.dictationsDir();
    EXPECT_TRUE(foundation::readFile(dir / (stem + ".md")).ends_with("\n\none"));
    EXPECT_TRUE(foundation::readFile(dir / (stem + "_3.md")).ends_with("\n\nthree"));
}

// The folders are not only made at the start: a save makes the ones it needs, so transcripts are kept
// again once the trouble is gone, without a restart.
TEST_F(StorageTest, ASaveMakesItsFolderWhenItWasRemovedOrCouldNotBeMadeAtTheStart) {
    quorvel::TranscriptStorage storage(home.path(), clock);
    fs::remove_all(storage.baseDir());
    auto path = storage.saveDictation("after the folder was removed", std::nullopt);
    EXPECT_TRUE(foundation::readFile(path).ends_with("\n\nafter the folder was removed"));

    // "Transcripts" was a file at the start, and the user moved it away later.
    fs::remove_all(storage.baseDir());
    foundation::writeFileAtomically(storage.baseDir(), "in the way");
    quorvel::TranscriptStorage blocked(home.path(), clock);
    EXPECT_THROW(blocked.saveDictation("lost", std::nullopt), foundation::FileError);
    fs::remove(storage.baseDir());
    path = blocked.saveDictation("once it was fixed", std::nullopt);
    EXPECT_EQ(path.parent_path(), storage.dictationsDir());
    EXPECT_EQ(dictationFiles().size(), 1u);
}

// The caller hears why, and the words of a dictation that no window took either are kept beside the
// failed dictations' recordings, as long as that folder can be written.
TEST_F(StorageTest, AFolderThatCannotBeMadeOrWrittenIsToldAndTheWordsCanBeKeptBeside) {
    quorvel::TranscriptStorage storage(home.path(), clock);
    fs::remove_all(storage.dictationsDir());
    foundation::writeFileAtomically(storage.dictationsDir(), "in the way");
    try {
        storage.saveDictation("lost", std::nullopt);
        ADD_FAILURE() << "no error";
    } catch (const foundation::FileError& error) {
        EXPECT_NE(std::string(error.what()).find("dictations"), std::string::npos) << error.what();
    }
    const auto kept = storage.keepUndeliveredDictation("kept", std::string("TextEdit"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, storage.dictationAudioDir() / (localStem() + ".md"));
    EXPECT_EQ(foundation::readFile(*kept), "---\ntype: dictation\ndate: 2024-07-01T12:34:56Z\nsource_app: TextEdit\n---\n\nkept");

    // "Transcripts" is a file: no folder can be made under it.
    fs::remove_all(storage.baseDir());
    foundation::writeFileAtomically(storage.baseDir(), "in the way");
    EXPECT_THROW(storage.saveDictation("lost", std::nullopt), foundation::FileError);
    EXPECT_EQ(storage.keepUndeliveredDictation("lost", std::nullopt), std::nullopt);
}

}  // namespace
