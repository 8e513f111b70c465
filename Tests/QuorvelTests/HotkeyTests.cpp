#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>

#include "Platform/Foundation/DecodingError.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "PlatformFakes/FakeAppKit.hpp"
#include "PlatformFakes/FakeQuartz.hpp"
#include "PlatformFakes/FakeSystem.hpp"
#include "Quorvel/HotkeyManager.hpp"
#include "Quorvel/Injector.hpp"
#include "TemporaryHome.hpp"

namespace {

using quorvel::HotkeyCombo;
using quorvel::HotkeyManager;
using quorvel::HotkeyPreset;
constexpr uint64_t shift = HotkeyCombo::shift, control = HotkeyCombo::control, option = HotkeyCombo::option,
                   command = HotkeyCombo::command;

// The keys as this keyboard names them: Command is the Ctrl key here, Control the Super key.
TEST(HotkeyCombo, DisplayNamesNameTheKeysOfThisKeyboardModifiersFirstInFixedOrder) {
    struct Case {
        HotkeyCombo combo;
        const char* name;
    };
    const Case cases[] = {
        {HotkeyCombo{}, "Alt+Space"},
        {{15, command | shift}, "Ctrl+Shift+R"},
        {{96, 0}, "F5"},
        {{50, control | option}, "Alt+Super+`"},
        {{0, command | shift | option | control}, "Ctrl+Alt+Shift+Super+A"},
        {{51, 0}, "Backspace"},
        {{122, 0}, "F1"},
        {{111, 0}, "F12"},
        {{53, 0}, "Esc"},
        {{10, 0}, "Key(10)"},
        {{-1, 0}, "Key(-1)"},
        // The digit, punctuation and navigation keys read as their caps do.
        {{18, command | option}, "Ctrl+Alt+1"},
        {{29, command}, "Ctrl+0"},
        {{24, option}, "Alt+="},
        {{27, option}, "Alt+-"},
        {{42, option}, "Alt+\\"},
        {{50, control}, "Super+`"},
        {{39, option}, "Alt+'"},
        {{117, 0}, "Delete"},
        {{116, option}, "Alt+Page Up"},
        {{123, command}, "Ctrl+Left"},
        {{114, shift}, "Shift+Insert"},
        {{105, 0}, "F13"},
        {{76, command}, "Ctrl+Enter"},
        {{82, command}, "Ctrl+Keypad 0"},
        {{83, command | option}, "Ctrl+Alt+Keypad 1"},
        // Keys of the PC keyboard that the Apple one lacks.
        {{0x100, 0}, "Pause"},
        {{0x101, 0}, "Scroll Lock"},
        {{0x102, command}, "Ctrl+Print"},
        {{0x103, 0}, "F21"},
        {{0x111, 0}, "F35"},
        {{110, control}, "Super+Menu"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.combo.displayName(), c.name) << c.combo.keyCode;
}

// A key that types text is refused unless Ctrl, Alt or Super is held (Shift alone still types), and so
// is a chord that one of the app's own paste keystrokes would press: Ctrl+V, and Ctrl+Shift+V or
// Shift+Insert in terminals. Alone, only F1-F35, Pause and Scroll Lock serve: the other keys (Esc, the
// arrows, Home...) are every application's.
TEST(HotkeyCombo, RefusesKeysThatTypeTextOrThatApplicationsNeedAndChordsThatThePasteKeystrokesWouldPress) {
    struct Case {
        HotkeyCombo combo;
        std::optional<std::string> refusal;
    };
    const std::string typing = " types text: add Ctrl, Alt or Super";
    const std::string needed = " is a key other applications need: add Ctrl, Alt or Super";
    const Case cases[] = {
        {{38, 0}, "J" + typing},
        {{38, shift}, "J" + typing},
        {{18, 0}, "1" + typing},
        {{49, 0}, "Space" + typing},
        {{49, shift}, "Space" + typing},
        {{36, 0}, "Return" + typing},
        {{48, 0}, "Tab" + typing},
        {{51, 0}, "Backspace" + typing},
        {{117, 0}, "Delete" + typing},
        {{50, 0}, "`" + typing},
        {{82, 0}, "Keypad 0" + typing},
        {{76, 0}, "Enter" + typing},
        {{9, 0}, "V" + typing},
        {{9, command}, "Quorvel pastes with Ctrl+V"},
        {{9, command | shift}, "Quorvel pastes with Ctrl+Shift+V"},
        {{114, shift}, "Quorvel pastes with Shift+Insert"},
        {{114, 0}, "Quorvel pastes with Shift+Insert"},  // a combo without modifiers matches any
        {{53, 0}, "Esc" + needed},
        {{53, shift}, "Esc" + needed},
        {{115, 0}, "Home" + needed},
        {{119, 0}, "End" + needed},
        {{116, 0}, "Page Up" + needed},
        {{121, shift}, "Page Down" + needed},
        {{123, 0}, "Left" + needed},
        {{126, 0}, "Up" + needed},
        {{0x102, 0}, "Print" + needed},
        {{72, 0}, "Volume Up" + needed},
        {{0x205, 0}, "Key(517)" + needed},
        // What can serve: the presets, a held Ctrl, Alt or Super, function keys, Pause and Scroll Lock alone.
        {HotkeyCombo{}, std::nullopt},
        {{15, command | shift}, std::nullopt},
        {{96, 0}, std::nullopt},
        {{96, shift}, std::nullopt},
        {{38, command}, std::nullopt},
        {{38, control}, std::nullopt},
        {{18, command | option}, std::nullopt},
        {{9, command | option}, std::nullopt},
        {{9, option}, std::nullopt},
        {{9, control | shift}, std::nullopt},
        {{114, command}, std::nullopt},
        {{53, command | option}, std::nullopt},
        {{123, control}, std::nullopt},
        {{121, option}, std::nullopt},
        {{0x205, command}, std::nullopt},
        {{105, 0}, std::nullopt},
        {{122, shift}, std::nullopt},
        {{0x103, 0}, std::nullopt},
        {{0x111, 0}, std::nullopt},
        {{0x100, 0}, std::nullopt},
        {{0x101, shift}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.combo.refusal(), c.refusal) << c.combo.displayName();
    // Each refused paste chord is one the tap would match for the keystroke the app sends.
    for (auto keystroke : {quorvel::PasteKeystroke::commandV, quorvel::PasteKeystroke::commandShiftV,
                           quorvel::PasteKeystroke::shiftInsert}) {
        const auto chord = quorvel::Injector::chordOf(keystroke);
        EXPECT_TRUE((HotkeyCombo{chord.key, chord.flags}).refusal()) << HotkeyCombo{chord.key, chord.flags}.displayName();
    }
}

TEST(HotkeyCombo, PresetsAndDefault) {
    EXPECT_EQ(HotkeyCombo{}, (HotkeyCombo{49, 0x80000}));
    const auto& presets = HotkeyPreset::all();
    ASSERT_EQ(presets.size(), 3u);
    EXPECT_EQ(presets[0].title, "Alt+Space");
    EXPECT_EQ(presets[0].combo, (HotkeyCombo{49, 0x80000}));
    EXPECT_EQ(presets[1].title, "Ctrl+Shift+R");
    EXPECT_EQ(presets[1].combo, (HotkeyCombo{15, 0x120000}));
    EXPECT_EQ(presets[2].title, "F5");
    EXPECT_EQ(presets[2].combo, (HotkeyCombo{96, 0}));
}

TEST(HotkeyCombo, EncodesAsJSONAndDecodesOnlyWholeIntegerMembers) {
    EXPECT_EQ(HotkeyCombo{}.encode(), R"({"keyCode":49,"modifiers":524288})");
    EXPECT_EQ(HotkeyCombo::decode(R"({"modifiers":1179648,"extra":[1],"keyCode":15})"), (HotkeyCombo{15, 0x120000}));
    for (const char* bad : {"", "nonsense", "[49, 524288]", R"({"keyCode":49})", R"({"modifiers":0})",
                            R"({"keyCode":"49","modifiers":0})", R"({"keyCode":49,"modifiers":-1})",
                            R"({"keyCode":49.5,"modifiers":0})", R"({"keyCode":49,"modifiers":null})",
                            R"({"keyCode":1e30,"modifiers":0})"})
        EXPECT_THROW(HotkeyCombo::decode(bad), foundation::DecodingError) << bad;
}

class HotkeyManagerTest : public ::testing::Test {
protected:
    std::unique_ptr<HotkeyManager> makeManager() {
        auto manager = std::make_unique<HotkeyManager>(events, defaults, executor,
                                                       [this](const std::string& line) { lines.push_back(line); });
        manager->callback = [this] { ++toggles; };
        return manager;
    }
    // A manager started afresh on `saved` (the JSON form stored under the hotkey's key), with nothing
    // printed or toggled before.
    std::unique_ptr<HotkeyManager> startedOn(const std::string& saved) {
        defaults.setData("quorvel_hotkey", saved);
        lines.clear();
        toggles = 0;
        auto manager = makeManager();
        manager->loadSaved();
        manager->startTap();
        return manager;
    }
    // The manager's "Record Custom..." dialog with `keys` pressed and Save chosen: what it saves, and
    // what its field showed after each key.
    std::pair<std::optional<HotkeyCombo>, std::vector<std::string>> record(const HotkeyManager& manager,
                                                                           const std::vector<appkit::NSEvent>& keys) {
        std::vector<std::string> shown;
        alerts.answer(appkit::NSAlertSecondButtonReturn, [&](const appkit::NSAlert& alert) {
            auto& field = dynamic_cast<appkit::NSTextField&>(*alert.accessoryView);
            for (const auto& key : keys) {
                monitors.deliver(key);
                shown.push_back(field.stringValue());
            }
        });
        auto saved = quorvel::recordCustomHotkey(alerts, monitors, manager);
        return {saved, shown};
    }

    foundation::ManualExecutor executor;
    fakes::FakeEventServices events;
    fakes::InMemoryUserDefaults defaults;
    std::vector<std::string> lines;
    int toggles = 0;
    fakes::FakeAlerts alerts;
    fakes::FakeEventMonitors monitors;
};

TEST_F(HotkeyManagerTest, MatchingKeyDownsAreSwallowedAndToggleInALaterTurnOfTheMainLoop) {
    auto manager = makeManager();
    manager->startTap();
    ASSERT_TRUE(manager->hasTap());
    struct Case {
        HotkeyCombo combo;
        int64_t key;
        uint64_t flags;
        bool swallowed;
    };
    const Case cases[] = {
        {HotkeyCombo{}, 49, option, true},
        {HotkeyCombo{}, 49, option | command, true},  // extra modifiers still match
        {HotkeyCombo{}, 49, 0, false},
        {HotkeyCombo{}, 49, command, false},
        {HotkeyCombo{}, 48, option, false},
        {HotkeyCombo{}, 49, option | 0x100, true},    // bits outside the four modifiers are ignored
        {{96, 0}, 96, shift, true},                   // a combo without modifiers matches with any
        {{96, 0}, 96, 0, true},
        {{15, command | shift}, 15, command, false},
        {{15, command | shift}, 15, command | shift | control, true},
    };
    for (const auto& c : cases) {
        manager->combo = c.combo;  // read at every event, no new tap needed
        toggles = 0;
        auto passed = events.keyDown(c.key, c.flags);
        EXPECT_EQ(!passed.has_value(), c.swallowed) << c.combo.displayName() << " key " << c.key << " flags " << c.flags;
        EXPECT_EQ(toggles, 0) << "the toggle waits for the main loop";
        executor.drain();
        EXPECT_EQ(toggles, c.swallowed ? 1 : 0) << c.combo.displayName();
    }
    // The matching key-up, and the notice that the system disabled the tap, pass unchanged.
    manager->combo = HotkeyCombo{};
    toggles = 0;
    for (auto type : {quartz::CGEventType::keyUp, quartz::CGEventType::tapDisabledByTimeout}) {
        const quartz::CGEvent event{type, 49, option};
        EXPECT_EQ(events.deliver(event), event);
    }
    executor.drain();
    EXPECT_EQ(toggles, 0);
    EXPECT_TRUE(lines.empty());
}

// A held key repeats: one physical press is one toggle, however long the hotkey is held.
TEST_F(HotkeyManagerTest, RepeatsOfAHeldHotkeyAreSwallowedAndToggleNothing) {
    auto manager = makeManager();
    manager->startTap();
    const quartz::CGEvent press{quartz::CGEventType::keyDown, 49, option};
    quartz::CGEvent repeat = press;
    repeat.keyboardEventAutorepeat = true;
    for (int held = 0; held < 2; ++held) {
        EXPECT_FALSE(events.deliver(press));
        for (int i = 0; i < 25; ++i) EXPECT_FALSE(events.deliver(repeat)) << "a repeat reaches no application either";
        executor.drain();
        EXPECT_EQ(toggles, held + 1);
    }
    // The repeat of another key is not the hotkey's business.
    quartz::CGEvent other = repeat;
    other.keyboardEventAutorepeat = true;
    other.keyboardEventKeycode = 48;
    EXPECT_EQ(events.deliver(other), other);
}

TEST_F(HotkeyManagerTest, ARefusedTapIsReportedOnceAndLeavesTheHotkeyInactive) {
    events.refuseTaps = true;
    auto manager = makeManager();
    manager->startTap();
    EXPECT_FALSE(manager->hasTap());
    EXPECT_EQ(lines, std::vector<std::string>{"[Quorvel] Failed to create event tap. Check Accessibility permissions."});
    EXPECT_TRUE(events.keyDown(49, option).has_value());
}

TEST_F(HotkeyManagerTest, DestroyingTheManagerRemovesItsTapAndDropsQueuedToggles) {
    auto manager = makeManager();
    manager->startTap();
    EXPECT_EQ(events.liveTapCount(), 1u);
    EXPECT_FALSE(events.keyDown(49, option).has_value());  // a toggle is queued
    manager.reset();
    EXPECT_EQ(events.liveTapCount(), 0u);
    EXPECT_TRUE(events.keyDown(49, option).has_value());
    executor.drain();
    EXPECT_EQ(toggles, 0);
}

TEST_F(HotkeyManagerTest, SavedHotkeyPersistsAndDamagedValuesKeepTheCurrentOne) {
    auto manager = makeManager();
    manager->combo = HotkeyCombo{96, 0};
    manager->save();
    EXPECT_EQ(defaults.data("quorvel_hotkey"), R"({"keyCode":96,"modifiers":0})");
    auto reloaded = makeManager();
    EXPECT_EQ(reloaded->combo, HotkeyCombo{});
    reloaded->loadSaved();
    EXPECT_EQ(reloaded->combo, (HotkeyCombo{96, 0}));

    for (const char* damaged : {"", "{", R"({"keyCode":96})", "\xFF\xFE"}) {
        defaults.setData("quorvel_hotkey", damaged);
        auto fresh = makeManager();
        fresh->loadSaved();
        EXPECT_EQ(fresh->combo, HotkeyCombo{}) << damaged;
    }
}

// Saved by an earlier version, a chord that cannot serve is set aside as a damaged value is: the
// default serves (or a free preset, as without a saved choice), the console says why, and the saved
// value stays until the user chooses another. Neither the typing nor the app's own paste reaches the tap.
TEST_F(HotkeyManagerTest, ASavedChordThatCannotServeLeavesTheDefaultAndSaysWhy) {
    struct Case {
        const char* saved;
        const char* line;
        std::pair<quartz::CGKeyCode, quartz::CGEventFlags> typed;
    };
    const Case cases[] = {
        {R"({"keyCode":38,"modifiers":0})", "[Quorvel] The saved hotkey J is not used (J types text: add Ctrl, Alt or Super).",
         {38, 0}},
        {R"({"keyCode":49,"modifiers":131072})",
         "[Quorvel] The saved hotkey Shift+Space is not used (Space types text: add Ctrl, Alt or Super).", {49, shift}},
        {R"({"keyCode":9,"modifiers":1048576})",
         "[Quorvel] The saved hotkey Ctrl+V is not used (Quorvel pastes with Ctrl+V).", {9, command}},
        {R"({"keyCode":9,"modifiers":1179648})",
         "[Quorvel] The saved hotkey Ctrl+Shift+V is not used (Quorvel pastes with Ctrl+Shift+V).", {9, command | shift}},
        {R"({"keyCode":114,"modifiers":0})",
         "[Quorvel] The saved hotkey Insert is not used (Quorvel pastes with Shift+Insert).", {114, shift}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        auto manager = startedOn(c.saved);
        EXPECT_EQ(manager->combo, HotkeyCombo{});
        EXPECT_TRUE(manager->isActive());
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        // The notification says it too, with the hotkey that dictates instead: the console line's
        // "The saved hotkey ... is not used" as its title, the reason in parentheses as its text.
        const std::string line = c.line;
        const size_t reason = line.find(" (");
        const auto notice = manager->setAsideNotice();
        ASSERT_TRUE(notice);
        EXPECT_EQ("[Quorvel] " + notice->title, line.substr(0, reason));
        EXPECT_EQ(notice->informativeText, line.substr(reason + 2, line.size() - reason - 4) +
                                               ". Alt+Space starts and stops dictation; choose another hotkey in the Quorvel menu.");
        EXPECT_EQ(defaults.data("quorvel_hotkey"), c.saved);
        EXPECT_TRUE(events.keyDown(c.typed.first, c.typed.second).has_value());
        EXPECT_FALSE(events.keyDown(49, option).has_value());
        executor.drain();
        EXPECT_EQ(toggles, 1);
    }
    // With the default held elsewhere, the first free preset serves, as with no saved choice.
    defaults.setData("quorvel_hotkey", R"({"keyCode":38,"modifiers":0})");
    events.heldElsewhere = {{49, option}};
    auto manager = makeManager();
    manager->loadSaved();
    manager->startTap();
    EXPECT_EQ(manager->combo, (HotkeyCombo{15, command | shift}));
    EXPECT_EQ(manager->replaced(), HotkeyCombo{});
    EXPECT_EQ(manager->setAsideNotice()->informativeText,
              "J types text: add Ctrl, Alt or Super. Ctrl+Shift+R starts and stops dictation; choose another hotkey in the "
              "Quorvel menu.");
    // With every preset held too, no hotkey dictates.
    events.heldElsewhere = {{49, option}, {15, command | shift}, {96, 0}};
    auto unserved = makeManager();
    unserved->loadSaved();
    unserved->startTap();
    EXPECT_EQ(unserved->setAsideNotice()->informativeText,
              "J types text: add Ctrl, Alt or Super. Dictate from the Quorvel menu, or choose another hotkey there.");
    // A saved chord that serves, or none saved, is no notice.
    defaults.setData("quorvel_hotkey", R"({"keyCode":96,"modifiers":0})");
    auto served = makeManager();
    served->loadSaved();
    EXPECT_FALSE(served->setAsideNotice());
    EXPECT_FALSE(makeManager()->setAsideNotice());
}

// A saved hotkey written by hand (the README tells how) or damaged: a key code that names no key of
// this keyboard, a value out of range or that is no whole number, modifier bits that are no modifier,
// a store that cannot be read. Each is one console line and one notification that names the hotkey
// in use, which is asked for and heard; nothing claims another application holds anything.
TEST_F(HotkeyManagerTest, ASavedHotkeyThatNamesNoKeyOrIsDamagedLeavesTheDefaultDictatingAndSaysSoOnce) {
    events.absentKeys = {128, 255};
    const std::string damaged = "[Quorvel] The saved hotkey is not used (its saved value is damaged).";
    const std::string noKey = " is not used (this keyboard has no such key).";
    struct Case {
        std::string saved;
        std::string line;
    };
    const Case cases[] = {
        {R"({"keyCode":99999,"modifiers":524288})", "[Quorvel] The saved hotkey Alt+Key(99999)" + noKey},
        {R"({"keyCode":-1,"modifiers":524288})", "[Quorvel] The saved hotkey Alt+Key(-1)" + noKey},
        {R"({"keyCode":9223372036854775807,"modifiers":1048576})", "[Quorvel] The saved hotkey Ctrl+Key(9223372036854775807)" + noKey},
        {R"({"keyCode":65536,"modifiers":524288})", "[Quorvel] The saved hotkey Alt+Key(65536)" + noKey},
        {R"({"keyCode":128,"modifiers":524288})", "[Quorvel] The saved hotkey Alt+Key(128)" + noKey},
        {R"({"keyCode":255,"modifiers":1048576})", "[Quorvel] The saved hotkey Ctrl+Key(255)" + noKey},
        {R"({"keyCode":49.5,"modifiers":524288})", damaged},
        {R"({"keyCode":"49","modifiers":524288})", damaged},
        {R"({"keyCode":18446744073709551616,"modifiers":524288})", damaged},
        {R"({"keyCode":49,"modifiers":-1})", damaged},
        {R"({"keyCode":49})", damaged},
        {"not JSON", damaged},
        {R"({"keyCode":49,"modifiers":18446744073709551615})",
         "[Quorvel] The saved hotkey is not used (its modifiers 18446744073709551615 hold bits that name no modifier key)."},
        {R"({"keyCode":96,"modifiers":524289})",
         "[Quorvel] The saved hotkey is not used (its modifiers 524289 hold bits that name no modifier key)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        auto manager = startedOn(c.saved);
        EXPECT_EQ(manager->combo, HotkeyCombo{});
        EXPECT_TRUE(manager->isActive());
        EXPECT_FALSE(manager->isTaken(HotkeyCombo{}));
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        const auto notice = manager->setAsideNotice();
        ASSERT_TRUE(notice);
        EXPECT_EQ("[Quorvel] " + notice->title, c.line.substr(0, c.line.find(" (")));
        EXPECT_TRUE(notice->informativeText.ends_with(". Alt+Space starts and stops dictation; choose another hotkey in the Quorvel menu."))
            << notice->informativeText;
        EXPECT_EQ(defaults.data("quorvel_hotkey"), c.saved) << "the user's file is left as it is";
        EXPECT_FALSE(events.keyDown(49, option).has_value());
        executor.drain();
        EXPECT_EQ(toggles, 1);
    }
    // The file of the defaults damaged as a whole, or the hotkey's entry in it: the same.
    const auto folder = std::filesystem::temp_directory_path() / ("quorvel-hotkey-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    for (const char* file : {"not JSON", R"({"quorvel_hotkey": {"data": "7b2z"}})", R"({"quorvel_hotkey": {"data": 7}})"}) {
        SCOPED_TRACE(file);
        foundation::writeFileAtomically(folder / "defaults.json", file);
        foundation::FileUserDefaults store(folder / "defaults.json");
        lines.clear();
        HotkeyManager manager(events, store, executor, [this](const std::string& line) { lines.push_back(line); });
        manager.loadSaved();
        manager.startTap();
        EXPECT_EQ(lines, std::vector<std::string>{damaged});
        ASSERT_TRUE(manager.setAsideNotice());
        EXPECT_EQ(manager.setAsideNotice()->informativeText,
                  "Its saved value is damaged. Alt+Space starts and stops dictation; choose another hotkey in the Quorvel menu.");
        EXPECT_TRUE(manager.isActive());
    }
    std::filesystem::remove_all(folder);
}

// The saved bytes are the same whether an earlier version kept a letter hotkey on the key that types
// its letter or this one keeps it on its place: the hotkey stays on its place, and where this layout
// types the letter on another key (A and Q swap places on a French keyboard) the user hears once
// which key it is.
TEST_F(HotkeyManagerTest, ALetterHotkeyOfAnEarlierVersionIsToldOnceWhereItIsOnThisLayout) {
    events.shortcutKeys = {{0, 12}, {12, 0}};
    events.keyCaps = {{0, "Q"}, {12, "A"}};
    defaults.setData("quorvel_hotkey", R"({"keyCode":0,"modifiers":1572864})");
    auto manager = makeManager();
    manager->loadSaved();
    manager->startTap();
    EXPECT_EQ(manager->combo, (HotkeyCombo{0, command | option}));
    EXPECT_EQ(lines, std::vector<std::string>{"[Quorvel] The hotkey Ctrl+Alt+Q is on the key at the place of A on an American "
                                              "keyboard; an earlier Quorvel kept it on the key that types A."});
    const auto notice = manager->movedNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "The hotkey is now Ctrl+Alt+Q");
    EXPECT_EQ(notice->informativeText,
              "Quorvel keeps a hotkey on its key's place, whatever the layout prints there: the hotkey saved as Ctrl+Alt+A is "
              "the key that prints Q here. If that is not your key, record it again in the Quorvel menu.");
    EXPECT_FALSE(manager->setAsideNotice());
    EXPECT_FALSE(events.keyDown(0, command | option).has_value());
    executor.drain();
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(defaults.data("quorvel_hotkey"), R"({"keyCode":0,"modifiers":1572864})");

    // Told once: the next start says nothing.
    lines.clear();
    auto again = makeManager();
    again->loadSaved();
    EXPECT_EQ(again->combo, (HotkeyCombo{0, command | option}));
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(again->movedNotice());

    // Saved by this version, or where the layout types the letter on its place, nothing is told.
    fakes::InMemoryUserDefaults chosen;
    HotkeyManager choosing(events, chosen, executor, [this](const std::string& line) { lines.push_back(line); });
    choosing.combo = HotkeyCombo{12, command | option};
    choosing.save();
    HotkeyManager reloaded(events, chosen, executor, [this](const std::string& line) { lines.push_back(line); });
    reloaded.loadSaved();
    EXPECT_EQ(reloaded.combo, (HotkeyCombo{12, command | option}));
    EXPECT_FALSE(reloaded.movedNotice());
    events.shortcutKeys.clear();
    events.keyCaps.clear();
    fakes::InMemoryUserDefaults american;
    american.setData("quorvel_hotkey", R"({"keyCode":0,"modifiers":1572864})");
    HotkeyManager onItsPlace(events, american, executor, [this](const std::string& line) { lines.push_back(line); });
    onItsPlace.loadSaved();
    EXPECT_FALSE(onItsPlace.movedNotice());
    EXPECT_TRUE(lines.empty());
}

// Where the keyboard's layout prints another symbol on the key (a French keyboard's "&" on the key that
// gives "1" shifted) the hotkey is named by it, in the console, the dialog and its refusals; keys that
// print nothing keep their own names.
TEST_F(HotkeyManagerTest, KeysAreNamedAsTheKeyboardsLayoutPrintsThem) {
    events.keyCaps = {{18, "&"}, {38, "J"}, {9, "V"}};
    auto manager = makeManager();
    EXPECT_EQ(manager->displayName(HotkeyCombo{18, command | option}), "Ctrl+Alt+&");
    EXPECT_EQ(manager->displayName(HotkeyCombo{}), "Alt+Space");
    EXPECT_EQ(manager->displayName(HotkeyCombo{24, option}), "Alt+=");  // the keyboard does not tell
    defaults.setData("quorvel_hotkey", R"({"keyCode":18,"modifiers":1572864})");
    manager->loadSaved();
    events.heldElsewhere = {{18, command | option}};
    manager->startTap();
    EXPECT_EQ(lines, std::vector<std::string>{"[Quorvel] The hotkey Ctrl+Alt+& is held by another application."});

    const auto [saved, shown] = record(*manager, {{appkit::NSEventType::keyDown, 9, command},
                                                  {appkit::NSEventType::keyDown, 18, command | shift}});
    EXPECT_EQ(saved, (HotkeyCombo{18, command | shift}));
    EXPECT_EQ(shown, (std::vector<std::string>{"Quorvel pastes with Ctrl+V", "Ctrl+Shift+&"}));
    EXPECT_NE(alerts.shown.at(0).informativeText.find("Current: Ctrl+Alt+&"), std::string::npos);
}

// Where the layout types v on another key (Dvorak: the key of "." on an American keyboard), the paste
// presses that key: a chord on it is refused and named as the keyboard prints it, in the dialog and
// from the saved defaults. V's own place prints K there, and the paste never presses it: Ctrl+K serves.
TEST_F(HotkeyManagerTest, ThePasteChordIsRefusedOnTheKeyThatTypesV) {
    events.shortcutKeys = {{9, 47}};
    events.keyCaps = {{47, "V"}, {9, "K"}};
    auto manager = makeManager();
    EXPECT_EQ(manager->refusal(HotkeyCombo{47, command}), "Quorvel pastes with Ctrl+V");
    EXPECT_EQ(manager->refusal(HotkeyCombo{47, command | shift}), "Quorvel pastes with Ctrl+Shift+V");
    EXPECT_EQ(manager->refusal(HotkeyCombo{9, command}), std::nullopt);
    EXPECT_EQ(manager->refusal(HotkeyCombo{9, command | shift}), std::nullopt);
    EXPECT_EQ(manager->refusal(HotkeyCombo{47, command | option}), std::nullopt);

    const auto [saved, shown] = record(*manager, {{appkit::NSEventType::keyDown, 47, command},
                                                  {appkit::NSEventType::keyDown, 9, command}});
    EXPECT_EQ(saved, (HotkeyCombo{9, command}));
    EXPECT_EQ(shown, (std::vector<std::string>{"Quorvel pastes with Ctrl+V", "Ctrl+K"}));

    defaults.setData("quorvel_hotkey", R"({"keyCode":47,"modifiers":1048576})");
    manager->loadSaved();
    EXPECT_EQ(manager->combo, HotkeyCombo{});
    EXPECT_EQ(lines, std::vector<std::string>{"[Quorvel] The saved hotkey Ctrl+V is not used (Quorvel pastes with Ctrl+V)."});
}

// Where no layout of the keyboard types v (Russian alone), programs find no V for Ctrl+V: text fields
// get Shift+Insert, which they bind to the clipboard's paste, terminals Shift+Insert with the primary
// selection. The refusal follows the same chords: Ctrl and the V key's place (Ctrl+М) serves there,
// Shift+Insert is refused. On every layout, what the paste presses is what the hotkey may not be.
TEST_F(HotkeyManagerTest, ThePasteAndTheRefusalAgreeOnEveryLayoutShiftInsertWhereNoLayoutTypesV) {
    fakes::FakeWorkspace workspace;
    fakes::FakePasteboard pasteboard, primary;
    quorvel::Injector injector(pasteboard, events, executor, &workspace, &primary);
    struct Layout {
        const char* name;
        std::map<quartz::CGKeyCode, std::optional<quartz::CGKeyCode>> shortcutKeys;
        std::map<quartz::CGKeyCode, std::string> caps;
        // The chords pressed into a text field, a classic X terminal and another terminal.
        std::vector<std::pair<quartz::CGKeyCode, quartz::CGEventFlags>> pressed;
        std::vector<bool> primaryCarriesText;
        std::vector<std::pair<HotkeyCombo, std::optional<std::string>>> refusals;
    };
    const Layout layouts[] = {
        {"us", {}, {}, {{9, command}, {114, shift}, {9, command | shift}}, {false, true, false},
         {{{9, command}, "Quorvel pastes with Ctrl+V"}, {{114, shift}, "Quorvel pastes with Shift+Insert"}}},
        {"dvorak", {{9, 47}}, {{47, "V"}, {9, "K"}}, {{47, command}, {114, shift}, {47, command | shift}}, {false, true, false},
         {{{47, command}, "Quorvel pastes with Ctrl+V"}, {{9, command}, std::nullopt}}},
        {"ru", {{9, std::nullopt}}, {{9, "М"}}, {{114, shift}, {114, shift}, {114, shift}}, {false, true, true},
         {{{9, command}, std::nullopt},
          {{9, command | shift}, std::nullopt},
          {{114, shift}, "Quorvel pastes with Shift+Insert"},
          {{114, 0}, "Quorvel pastes with Shift+Insert"}}},
    };
    const std::optional<std::string> windows[] = {"Gedit", "XTerm", "Xfce4-terminal"};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        events.shortcutKeys = layout.shortcutKeys;
        events.keyCaps = layout.caps;
        auto manager = makeManager();
        for (const auto& [chord, why] : layout.refusals) EXPECT_EQ(manager->refusal(chord), why) << chord.displayName();
        for (size_t i = 0; i < std::size(windows); ++i) {
            SCOPED_TRACE(*windows[i]);
            workspace.frontmostApplication = windows[i];
            primary.setString("selected", appkit::NSPasteboardTypeString);
            events.posted.clear();
            injector.inject("dictated");
            ASSERT_EQ(events.posted.size(), 2u);
            const auto& down = events.posted[0].event;
            EXPECT_EQ(std::pair(static_cast<quartz::CGKeyCode>(down.keyboardEventKeycode), down.flags), layout.pressed[i]);
            EXPECT_EQ(primary.string(appkit::NSPasteboardTypeString) == "dictated", layout.primaryCarriesText[i]);
            // Whatever the window, the chord pressed is one the hotkey may not be.
            EXPECT_TRUE(manager->refusal(HotkeyCombo{down.keyboardEventKeycode, down.flags}))
                << HotkeyCombo{down.keyboardEventKeycode, down.flags}.displayName();
            executor.advance(appkit::PasteReaderRule::patience);
        }
    }
}

// A layout switch renames the keys: whoever names the hotkey hears of it, and a destroyed manager is
// never called.
TEST_F(HotkeyManagerTest, ALayoutSwitchIsToldSoTheHotkeyIsNamedAfresh) {
    auto manager = makeManager();
    int told = 0;
    manager->layoutChanged = [&] { ++told; };
    manager->combo = HotkeyCombo{18, command | option};
    EXPECT_EQ(manager->displayName(), "Ctrl+Alt+1");
    events.keyCaps = {{18, "&"}};
    events.switchLayout();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(manager->displayName(), "Ctrl+Alt+&");
    manager.reset();
    events.switchLayout();
    EXPECT_EQ(told, 1);
}

// Another application (a window manager) may hold a chord before the app starts. A saved choice is
// the user's and stays; without one, the first preset that can be had serves this run, unsaved.
TEST_F(HotkeyManagerTest, AtLaunchAHeldHotkeyGivesWayToAFreePresetOnlyWhenTheUserSavedNoChoice) {
    using Chord = std::pair<quartz::CGKeyCode, quartz::CGEventFlags>;
    const Chord altSpace{49, option}, ctrlShiftR{15, command | shift}, f5{96, 0};
    struct Case {
        const char* name;
        std::optional<std::string> saved;
        std::vector<Chord> held;
        HotkeyCombo inForce;
        bool active;
        std::optional<HotkeyCombo> replaced;  // the hotkey asked for, when a preset serves instead
        bool taken;                           // the hotkey asked for is held elsewhere
        const char* setAside = nullptr;       // the console's line on the saved value
    };
    const Case cases[] = {
        {"nothing held", std::nullopt, {}, HotkeyCombo{}, true, std::nullopt, false},
        {"the default held", std::nullopt, {altSpace}, {15, command | shift}, true, HotkeyCombo{}, true},
        {"two presets held", std::nullopt, {altSpace, ctrlShiftR}, {96, 0}, true, HotkeyCombo{}, true},
        {"every preset held", std::nullopt, {altSpace, ctrlShiftR, f5}, HotkeyCombo{}, false, std::nullopt, true},
        {"a damaged saved value", "{", {altSpace}, {15, command | shift}, true, HotkeyCombo{}, true,
         "[Quorvel] The saved hotkey is not used (its saved value is damaged)."},
        {"the saved default held", R"({"keyCode":49,"modifiers":524288})", {altSpace}, HotkeyCombo{}, false, std::nullopt, true},
        {"the saved F5 held", R"({"keyCode":96,"modifiers":0})", {f5}, {96, 0}, false, std::nullopt, true},
        // Only the chord itself counts, not a combination with more modifiers.
        {"Alt+Shift+Space held", std::nullopt, {{49, option | shift}}, HotkeyCombo{}, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::InMemoryUserDefaults caseDefaults;
        if (c.saved) caseDefaults.setData("quorvel_hotkey", *c.saved);
        events.heldElsewhere = c.held;
        lines.clear();
        toggles = 0;
        HotkeyManager manager(events, caseDefaults, executor, [this](const std::string& line) { lines.push_back(line); });
        manager.callback = [this] { ++toggles; };
        manager.loadSaved();
        manager.startTap();
        EXPECT_EQ(manager.combo, c.inForce);
        EXPECT_EQ(manager.isActive(), c.active);
        EXPECT_EQ(manager.replaced(), c.replaced);
        const HotkeyCombo wanted = c.replaced.value_or(manager.combo);
        EXPECT_EQ(manager.isTaken(wanted), c.taken);
        std::vector<std::string> expected;
        if (c.setAside) expected.push_back(c.setAside);
        if (c.taken) expected.push_back("[Quorvel] The hotkey " + wanted.displayName() + " is held by another application.");
        EXPECT_EQ(lines, expected);
        // What serves for this run is never saved.
        EXPECT_EQ(caseDefaults.data("quorvel_hotkey"), c.saved);
        EXPECT_FALSE(events.keyDown(c.inForce.keyCode, c.inForce.modifiers));
        executor.drain();
        EXPECT_EQ(toggles, c.active ? 1 : 0);
    }
}

// Once the other application lets go, choosing the same hotkey again asks for it again.
TEST_F(HotkeyManagerTest, ChoosingTheHotkeyAlreadySetAsksForItAgain) {
    defaults.setData("quorvel_hotkey", HotkeyCombo{}.encode());
    events.heldElsewhere = {{49, option}};
    auto manager = makeManager();
    manager->loadSaved();
    manager->startTap();
    EXPECT_FALSE(manager->isActive());
    events.heldElsewhere.clear();
    EXPECT_FALSE(manager->isActive()) << "nothing asked for it since";
    manager->combo = HotkeyCombo{};
    manager->save();
    EXPECT_TRUE(manager->isActive());
    EXPECT_FALSE(manager->isTaken(HotkeyCombo{}));
    EXPECT_FALSE(events.keyDown(49, option));
    executor.drain();
    EXPECT_EQ(toggles, 1);
}

// A chord chosen in the menu (a preset, or recorded) whose key this keyboard lacks: asked for, it
// read as held by another application, was saved, and the tap let go of the hotkey in use, so that no
// hotkey dictated until the next start. It is refused as a saved one is, in the same words.
TEST_F(HotkeyManagerTest, AChosenHotkeyWhoseKeyTheKeyboardLacksIsRefusedAndTheHotkeyInUseKeepsDictating) {
    events.absentKeys = {96, 105};
    struct Case {
        HotkeyCombo chosen;
        const char* name;
    };
    const Case cases[] = {{{96, 0}, "F5"}, {{105, command | option}, "Ctrl+Alt+F13"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The words of a saved one.
        startedOn(HotkeyCombo(c.chosen).encode());
        ASSERT_EQ(lines.size(), 1u);
        const std::string savedLine = lines[0];
        auto manager = startedOn(R"({"keyCode":15,"modifiers":1179648})");
        const auto before = defaults.data("quorvel_hotkey");
        const auto notice = manager->choose(c.chosen);
        EXPECT_EQ(lines, std::vector<std::string>{"[Quorvel] The hotkey " + std::string(c.name) +
                                                  " is not used (this keyboard has no such key)."});
        EXPECT_EQ(savedLine, "[Quorvel] The saved hotkey " + std::string(c.name) + " is not used (this keyboard has no such key).");
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->title, "The hotkey " + std::string(c.name) + " is not used");
        EXPECT_EQ(notice->informativeText,
                  "This keyboard has no such key. Ctrl+Shift+R starts and stops dictation; choose another hotkey in the Quorvel menu.");
        // Nothing saved; the hotkey in use stays, still asked for, and dictates.
        EXPECT_EQ(defaults.data("quorvel_hotkey"), before);
        EXPECT_FALSE(defaults.data("quorvel_hotkey_by_place"));
        EXPECT_EQ(manager->combo, (HotkeyCombo{15, command | shift}));
        EXPECT_TRUE(manager->isActive());
        EXPECT_FALSE(manager->isTaken(c.chosen));
        EXPECT_FALSE(events.keyDown(15, command | shift));
        executor.drain();
        EXPECT_EQ(toggles, 1);
    }
    // A chord the keyboard has is taken in and saved, and nothing is told.
    auto manager = startedOn(HotkeyCombo{}.encode());
    EXPECT_FALSE(manager->choose(HotkeyCombo{97, 0}));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(defaults.data("quorvel_hotkey"), R"({"keyCode":97,"modifiers":0})");
    EXPECT_FALSE(events.keyDown(97, 0));
    EXPECT_TRUE(events.keyDown(49, option));
    executor.drain();
    EXPECT_EQ(toggles, 1);
}

// The settings file in the place of defaults.json is something else: a folder, a FIFO, a device
// behind a link, or its folder is a file; or a file whose read fails (at any user, root too). Reading
// it never waits, it is said once why no saved hotkey is used, and the default dictates; a choice then
// is said not to be saved, serves this run, and leaves what stands there as it was: what could not be
// read may hold what the user keeps.
TEST_F(HotkeyManagerTest, SettingsThatCannotBeReadAreToldOnceTheDefaultDictatesAndAChoiceServesUnsaved) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> make;  // what stands at the file's place
        const char* read;                           // why it cannot be read, after the file's path
        const char* written;                        // why it cannot be written
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& file) { return fs::create_directories(file); }, " is a folder", " is a folder"},
        {"a FIFO", [](const fs::path& file) { return ::mkfifo(file.c_str(), 0600) == 0; }, " is a named pipe (FIFO)",
         " is a named pipe (FIFO)"},
        {"a link to /dev/zero",
         [](const fs::path& file) { return ::symlink("/dev/zero", file.c_str()) == 0; }, " is a device", " is a device"},
        {"a link to /dev/null",
         [](const fs::path& file) { return ::symlink("/dev/null", file.c_str()) == 0; }, " is a device", " is a device"},
        {"its folder a file",
         [](const fs::path& file) {
             fs::remove(file.parent_path());
             foundation::writeFileAtomically(file.parent_path(), "x");
             return true;
         },
         " cannot be read (Not a directory)", " cannot be written (Not a directory)"},
        // A regular file whose first bytes are no memory of the process reading it.
        {"a link to a file whose read fails",
         [](const fs::path& file) { return ::symlink("/proc/self/mem", file.c_str()) == 0; },
         " cannot be read (Input/output error)", " cannot be read (Input/output error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quorveltests::TemporaryHome home;
        const fs::path file = home.path() / "quorvel" / "defaults.json";
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(c.make(file));
        // Made on another thread, so that a read that waits (for a FIFO's writer) fails the test
        // instead of stopping it.
        auto made = std::async(std::launch::async, [&] { return std::make_unique<foundation::FileUserDefaults>(file); });
        if (made.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "reading the settings waits";
            ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
        }
        auto store = made.get();
        lines.clear();
        toggles = 0;
        HotkeyManager manager(events, *store, executor, [this](const std::string& line) { lines.push_back(line); });
        manager.callback = [this] { ++toggles; };
        manager.loadSaved();
        manager.startTap();
        const std::string unread = "Quorvel's settings cannot be read: " + file.string() + c.read;
        EXPECT_EQ(lines, std::vector<std::string>{"[Quorvel] The saved hotkey is not used (" + unread + ")."});
        ASSERT_TRUE(manager.setAsideNotice());
        EXPECT_EQ(manager.setAsideNotice()->title, "The saved hotkey is not used");
        EXPECT_EQ(manager.setAsideNotice()->informativeText,
                  unread + ". Alt+Space starts and stops dictation; choose another hotkey in the Quorvel menu.");
        EXPECT_EQ(manager.combo, HotkeyCombo{});
        EXPECT_FALSE(events.keyDown(49, option));
        executor.drain();
        EXPECT_EQ(toggles, 1);

        lines.clear();
        const auto notice = manager.choose(HotkeyCombo{96, 0});
        const std::string unwritten = "Quorvel's settings cannot be written: " + file.string() + c.written;
        EXPECT_EQ(lines, std::vector<std::string>{"[Quorvel] The hotkey F5 is not saved (" + unwritten +
                                                  "): it is the hotkey until Quorvel ends."});
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->title, "The hotkey F5 is not saved");
        EXPECT_EQ(notice->informativeText, unwritten + ". F5 is the hotkey until Quorvel ends.");
        EXPECT_EQ(manager.combo, (HotkeyCombo{96, 0}));
        EXPECT_FALSE(events.keyDown(96, 0));
        EXPECT_TRUE(events.keyDown(49, option));
        executor.drain();
        EXPECT_EQ(toggles, 2);
        // What stands there is left as it was: nothing was written over it, nor beside it.
        auto again = std::async(std::launch::async, [&] { return foundation::FileUserDefaults(file).readFailure(); });
        ASSERT_EQ(again.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(again.get(), file.string() + c.read);
        if (fs::is_directory(file.parent_path())) {
            EXPECT_EQ(quorveltests::fileNames(file.parent_path()), std::vector<std::string>{"defaults.json"});
        }
    }
}

class CustomHotkeyDialogTest : public ::testing::Test {
protected:
    // Answers the dialog with `response` after the keys are pressed during its modal session.
    std::optional<HotkeyCombo> run(appkit::NSModalResponse response, std::vector<appkit::NSEvent> keys) {
        alerts.answer(response, [this, keys](const appkit::NSAlert& alert) {
            auto& field = dynamic_cast<appkit::NSTextField&>(*alert.accessoryView);
            for (auto& key : keys) {
                consumed.push_back(!monitors.deliver(key).has_value());
                shownTexts.push_back(field.stringValue());
            }
        });
        return quorvel::recordCustomHotkey(alerts, monitors, HotkeyCombo{});
    }
    static appkit::NSEvent key(uint16_t code, uint64_t flags = 0) { return {appkit::NSEventType::keyDown, code, flags}; }

    fakes::FakeAlerts alerts;
    fakes::FakeEventMonitors monitors;
    std::vector<bool> consumed;
    std::vector<std::string> shownTexts;
};

TEST_F(CustomHotkeyDialogTest, CapturesTheLastKeyDownWithItsModifiersAndConsumesEveryKeyButEscapeAlone) {
    // Return is captured like any key, and Escape with a modifier; the last one before Save wins. Caps
    // Lock (0x10000) and device-dependent bits are dropped.
    auto combo = run(appkit::NSAlertSecondButtonReturn,
                     {key(36), key(53, command | option), key(15, command | shift | 0x10000 | 0x8)});
    EXPECT_EQ(combo, (HotkeyCombo{15, 0x120000}));
    EXPECT_EQ(consumed, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(shownTexts,
              (std::vector<std::string>{"Return types text: add Ctrl, Alt or Super", "Ctrl+Alt+Esc", "Ctrl+Shift+R"}));
    EXPECT_EQ(monitors.monitorCount(), 0u);

    ASSERT_EQ(alerts.shown.size(), 1u);
    const auto& alert = alerts.shown[0];
    EXPECT_EQ(alert.messageText, "Record Custom Hotkey");
    EXPECT_EQ(alert.informativeText, "Press the key combination you want to use, then click Save.\n\nCurrent: Alt+Space");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Cancel", "Save"}));
    auto& field = dynamic_cast<appkit::NSTextField&>(*alert.accessoryView);
    EXPECT_EQ(field.frame, appkit::NSRect(0, 0, 250, 24));
    EXPECT_EQ(field.placeholderString, "Click here and press your hotkey...");
    EXPECT_FALSE(field.isEditable);
    EXPECT_EQ(field.alignment, appkit::NSTextAlignment::center);
}

// The dialog says why a chord cannot serve, stays open for another, and Save after it keeps the hotkey.
TEST_F(CustomHotkeyDialogTest, AChordThatCannotServeIsShownWithTheReasonAndNotSaved) {
    EXPECT_EQ(run(appkit::NSAlertSecondButtonReturn, {key(9, command)}), std::nullopt);
    EXPECT_EQ(run(appkit::NSAlertSecondButtonReturn, {key(38)}), std::nullopt);
    // A refused chord replaces an earlier good one: Save does not take a chord the field no longer shows.
    EXPECT_EQ(run(appkit::NSAlertSecondButtonReturn, {key(18, command | option), key(114, shift)}), std::nullopt);
    // A good chord after a refused one is taken.
    EXPECT_EQ(run(appkit::NSAlertSecondButtonReturn, {key(9, command | shift), key(18, command | option)}),
              (HotkeyCombo{18, command | option}));
    EXPECT_EQ(consumed, std::vector<bool>(6, true));
    EXPECT_EQ(shownTexts, (std::vector<std::string>{"Quorvel pastes with Ctrl+V", "J types text: add Ctrl, Alt or Super",
                                                    "Ctrl+Alt+1", "Quorvel pastes with Shift+Insert",
                                                    "Quorvel pastes with Ctrl+Shift+V", "Ctrl+Alt+1"}));
    EXPECT_EQ(monitors.monitorCount(), 0u);
}

// Escape alone goes on to the dialog, which takes it as Cancel; it is never the captured chord.
TEST_F(CustomHotkeyDialogTest, EscapeAloneIsLeftToTheDialogAndCapturesNothing) {
    EXPECT_EQ(run(appkit::NSAlertSecondButtonReturn, {key(18, command | option), key(53)}), (HotkeyCombo{18, command | option}));
    EXPECT_EQ(run(appkit::NSAlertSecondButtonReturn, {key(53)}), std::nullopt);
    EXPECT_EQ(consumed, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(shownTexts, (std::vector<std::string>{"Ctrl+Alt+1", "Ctrl+Alt+1", ""}));
}

TEST_F(CustomHotkeyDialogTest, CancelOrSaveWithoutAKeyChangesNothing) {
    EXPECT_EQ(run(appkit::NSAlertFirstButtonReturn, {key(96)}), std::nullopt);
    EXPECT_EQ(run(appkit::NSAlertSecondButtonReturn, {}), std::nullopt);
    EXPECT_EQ(monitors.monitorCount(), 0u);
    // Outside the dialog nothing is captured any more.
    EXPECT_TRUE(monitors.deliver(key(1)).has_value());
}

}  // namespace
