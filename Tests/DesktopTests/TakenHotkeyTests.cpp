// The app beside a window manager that holds keys of its own, on a desktop with a panel and a
// notification server: a hotkey another client holds is told where the user looks and marked in the
// menu; with no saved choice the first free preset serves and dictates; a chord freed and chosen again
// in the menu dictates; a chord held only with other modifiers is not taken. Beside them, the chords
// that cannot serve (keys that type text, the app's own paste keystroke) and the names of the keys.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "Desktop/TrayStatusBar.hpp"
#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "DesktopTests/SessionBus.hpp"
#include "DesktopTests/WindowManagerGrab.hpp"
#include "HubServer/HubServer.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::kSlowdown;
using desktoptest::waitFor;
using desktoptest::SessionBus;

using desktoptest::countOf;

// A menu label as the panel shows it: "__" is an underscore, a single "_" marks the access key.
std::string shown(const std::string& label) {
    std::string text;
    for (size_t i = 0; i < label.size(); ++i) {
        if (label[i] != '_') text += label[i];
        else if (i + 1 < label.size() && label[i + 1] == '_') text += label[i++];
    }
    return text;
}

std::vector<std::string> labels(const std::vector<SessionBus::MenuEntry>& entries) {
    std::vector<std::string> all;
    for (const auto& entry : entries) {
        all.push_back(shown(entry.label));
        for (auto& child : labels(entry.children)) all.push_back(child);
    }
    return all;
}

// The labels of the entries that carry a check mark.
std::vector<std::string> checkedLabels(const std::vector<SessionBus::MenuEntry>& entries) {
    std::vector<std::string> checked;
    for (const auto& entry : entries) {
        if (entry.checked) checked.push_back(shown(entry.label));
        for (auto& child : checkedLabels(entry.children)) checked.push_back(child);
    }
    return checked;
}

class TakenHotkey : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktoptest::findProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
        if (!desktoptest::findProgram("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup.sh installs it)";
        ASSERT_TRUE(server.isRunning());
        ASSERT_TRUE(bus.isRunning());
        typist = XOpenDisplay(server.name().c_str());
        ASSERT_TRUE(typist);
        desktoptest::writeWav16k(home.path() / "speech.wav", std::string(32000, '\0'));
        microphone = std::make_unique<desktoptest::FedMicrophone>(home.path(), home.path() / "speech.wav");
        ASSERT_TRUE(microphone->ready());
    }
    void TearDown() override {
        if (typist) XCloseDisplay(typist);
    }

    void saveHotkey(const std::string& json) {
        foundation::FileUserDefaults(home.path() / ".config/quorvel/defaults.json").setData("quorvel_hotkey", json);
    }
    // The hub is out of reach: each dictation fails at once and keeps its recording.
    void start() {
        app = desktoptest::startApp(
            {.display = server.name(), .home = home.path(), .hub = "http://127.0.0.1:9", .sessionBus = bus.address()});
        ASSERT_TRUE(app);
        ASSERT_TRUE(waitFor([&] { return bus.hasTrayItem(); }, 5s * kSlowdown)) << "no tray item\n" << app->log();
    }
    // The app's ready line, once it has printed it: that comes after the ready notification, which a
    // loaded machine may deliver well after the tray item shows. Empty when it never came.
    std::string readyLine() const {
        std::string found;
        waitFor(
            [&] {
                std::stringstream lines(app->log());
                for (std::string line; std::getline(lines, line);)
                    if (line.starts_with("[Quorvel] Ready.")) {
                        found = line;
                        break;
                    }
                return !found.empty();
            },
            5s * kSlowdown);
        return found;
    }
    bool notified(const std::string& summary, const std::string& body) {
        return waitFor(
            [&] {
                const auto shown = bus.notifications();
                return std::any_of(shown.begin(), shown.end(), [&](auto& n) { return n.summary == summary && n.body == body; });
            },
            3s * kSlowdown);
    }
    bool menuHas(const std::string& label) {
        return waitFor(
            [&] {
                const auto all = labels(bus.trayMenu());
                return std::find(all.begin(), all.end(), label) != all.end();
            },
            3s * kSlowdown);
    }
    void record(const std::vector<std::pair<std::vector<std::string>, std::string>>& keys, bool closedByKeys = false);
    void typeAndSave(Window dialog, const std::vector<std::pair<std::vector<std::string>, std::string>>& keys,
                     bool closedByKeys = false);
    // The server's keyboard gets another layout; the typing client starts afresh, so that it finds the
    // keysyms it types where this layout has them.
    void switchLayout(const std::string& layout, int group = 0, const std::string& variant = "") {
        ASSERT_TRUE(desktoptest::setKeyboardLayout(server.name(), layout, variant, group)) << layout;
        XCloseDisplay(typist);
        typist = XOpenDisplay(server.name().c_str());
        ASSERT_TRUE(typist);
    }
    std::optional<std::string> savedHotkey() {
        return foundation::FileUserDefaults(home.path() / ".config/quorvel/defaults.json").data("quorvel_hotkey");
    }
    // Chooses the menu entry, once the panel can find it: the app rebuilds its menu as titles change,
    // and a choice made on the menu it replaced is refused.
    bool click(const std::string& label) {
        return waitFor([&] { return bus.clickTrayMenu(label); }, 3s * kSlowdown);
    }
    // Whether the chord starts a dictation (the microphone opens); a started one is ended at once.
    bool dictates(const std::vector<std::string>& modifiers, const std::string& key) {
        const size_t before = microphone->starts().size();
        const size_t kept = countOf(app->log(), "recording is kept in");
        desktoptest::pressKey(typist, modifiers, key);
        if (!waitFor([&] { return microphone->starts().size() > before; }, 3s * kSlowdown)) return false;
        std::this_thread::sleep_for(300ms);  // something to keep
        desktoptest::pressKey(typist, modifiers, key);
        EXPECT_TRUE(waitFor([&] { return countOf(app->log(), "recording is kept in") > kept; }, 10s * kSlowdown)) << app->log();
        return true;
    }

    desktoptest::VirtualDisplay server;
    SessionBus bus;
    hubtest::TemporaryFolder home;
    std::unique_ptr<desktoptest::FedMicrophone> microphone;
    std::unique_ptr<desktoptest::AppProcess> app;
    Display* typist = nullptr;
};

TEST_F(TakenHotkey, WithNoSavedChoiceAFreePresetServesAndTheDefaultFreedAndChosenDictates) {
    desktoptest::WindowManagerGrab manager(server.name(), XK_space, Mod1Mask);
    ASSERT_TRUE(manager.holds());
    start();
    EXPECT_EQ(readyLine(), "[Quorvel] Ready. Press Ctrl+Shift+R to dictate.");
    EXPECT_TRUE(notified("The hotkey Alt+Space is taken",
                         "Another application holds Alt+Space. For now Ctrl+Shift+R starts and stops dictation. Choose "
                         "another hotkey in the Quorvel menu."));
    EXPECT_TRUE(notified("Quorvel is ready", "Press Ctrl+Shift+R to start dictating"));
    EXPECT_TRUE(menuHas("Dictate  (Ctrl+Shift+R)"));
    EXPECT_TRUE(menuHas("Hotkey: Ctrl+Shift+R"));
    EXPECT_TRUE(menuHas("Alt+Space (taken by another application)"));
    EXPECT_TRUE(dictates({"Control_L", "Shift_L"}, "r")) << app->log();
    // The icon, as the panel finds it: the app's own, in the folder the item names.
    EXPECT_EQ(bus.trayProperty("IconName"), "quorvel-symbolic");
    EXPECT_EQ(bus.trayProperty("IconThemePath"), desktop::iconThemePath()->string());

    manager.letGo();
    ASSERT_TRUE(click("Alt+Space (taken by another application)"));
    EXPECT_TRUE(menuHas("Hotkey: Alt+Space")) << app->log();
    EXPECT_TRUE(dictates({"Alt_L"}, "space")) << app->log();
    EXPECT_EQ(app->terminate(5s * kSlowdown), 0) << app->log();
}

TEST_F(TakenHotkey, ASavedChoiceHeldElsewhereStaysAndChosenAgainOnceFreedDictates) {
    saveHotkey(R"({"keyCode":49,"modifiers":524288})");
    desktoptest::WindowManagerGrab manager(server.name(), XK_space, Mod1Mask);
    start();
    EXPECT_EQ(readyLine(),
              "[Quorvel] Ready. Alt+Space is held by another application: dictate from the menu, or choose another hotkey there.");
    EXPECT_TRUE(notified("The hotkey Alt+Space is taken",
                         "Another application holds Alt+Space. Choose another hotkey in the Quorvel menu."));
    EXPECT_TRUE(menuHas("Hotkey: Alt+Space (taken by another application)"));
    EXPECT_TRUE(menuHas("Dictate"));

    // The user frees it in the desktop's settings and picks it again in the menu.
    manager.letGo();
    ASSERT_TRUE(click("Alt+Space (taken by another application)"));
    EXPECT_TRUE(menuHas("Hotkey: Alt+Space")) << app->log();
    EXPECT_TRUE(dictates({"Alt_L"}, "space")) << app->log();
    EXPECT_EQ(app->terminate(5s * kSlowdown), 0) << app->log();
}

TEST_F(TakenHotkey, AChordHeldOnlyWithAnotherModifierIsNotTaken) {
    saveHotkey(R"({"keyCode":96,"modifiers":0})");
    desktoptest::WindowManagerGrab manager(server.name(), XK_F5, ControlMask);
    start();
    EXPECT_EQ(readyLine(), "[Quorvel] Ready. Press F5 to dictate.");
    EXPECT_TRUE(notified("Quorvel is ready", "Press F5 to start dictating"));
    EXPECT_TRUE(dictates({}, "F5")) << app->log();
    EXPECT_TRUE(menuHas("Hotkey: F5"));
    for (const auto& shown : bus.notifications()) EXPECT_EQ(shown.summary.find("taken"), std::string::npos) << shown.summary;
    EXPECT_EQ(app->log().find("held by another application"), std::string::npos) << app->log();
    EXPECT_EQ(app->terminate(5s * kSlowdown), 0) << app->log();
}

// A saved hotkey that types text, or that the app's own paste would press, was grabbed from every
// application: typing "jam" lost its "j" to a dictation, and each paste started a new recording. Such a
// chord is not used: its key reaches the window in front, and the default serves.
TEST_F(TakenHotkey, ASavedChordThatTypesTextOrPastesIsLeftToTheWindowInFront) {
    struct Case {
        const char* saved;
        const char* name;
        std::vector<std::string> modifiers;
        const char* key;
    };
    const Case cases[] = {
        {R"({"keyCode":38,"modifiers":0})", "J", {}, "j"},
        {R"({"keyCode":9,"modifiers":1048576})", "Ctrl+V", {"Control_L"}, "v"},
        {R"({"keyCode":53,"modifiers":0})", "Esc", {}, "Escape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log: the last run's lines must not answer for this one.
        app.reset();
        fs::remove(home.path() / "app.log");
        saveHotkey(c.saved);
        ASSERT_NO_FATAL_FAILURE(start());
        EXPECT_NE(app->log().find(std::string("[Quorvel] The saved hotkey ") + c.name + " is not used ("), std::string::npos)
            << app->log();
        EXPECT_EQ(readyLine(), "[Quorvel] Ready. Press Alt+Space to dictate.");
        // Said where the user looks too, beside the hotkey that serves.
        const std::string log = app->log();
        const size_t reason = log.find(" (", log.find("[Quorvel] The saved hotkey ")) + 2;
        const std::string why = log.substr(reason, log.find(").\n", reason) - reason);
        EXPECT_TRUE(notified(std::string("The saved hotkey ") + c.name + " is not used",
                             why + ". Alt+Space starts and stops dictation; choose another hotkey in the Quorvel menu."))
            << why;
        // A window of another client, in front, types the key.
        Display* editor = XOpenDisplay(server.name().c_str());
        ASSERT_TRUE(editor);
        const Window window = desktoptest::focusedWindowOf(editor);
        XSelectInput(editor, window, KeyPressMask);
        XSync(editor, False);
        const size_t before = microphone->starts().size();
        desktoptest::pressKey(typist, c.modifiers, c.key);
        const KeySym wanted = XStringToKeysym(c.key);
        bool typed = false;
        EXPECT_TRUE(waitFor(
            [&] {
                while (!typed && XPending(editor)) {
                    XEvent event;
                    XNextEvent(editor, &event);
                    typed = event.type == KeyPress && XLookupKeysym(&event.xkey, 0) == wanted;
                }
                return typed;
            },
            3s * kSlowdown))
            << "the key never reached the window";
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(microphone->starts().size(), before) << "the key started a dictation";
        XCloseDisplay(editor);
        EXPECT_EQ(app->terminate(5s * kSlowdown), 0) << app->log();
    }
}

// A defaults.json edited by hand (the README tells how) with a key code that names no key of this
// keyboard, a damaged value, or modifier bits that are no modifier: the app said another application
// held "Alt+Key(99999)" and left the user without a hotkey, or read all ones as every modifier. Each is
// said once on the console and in a notification, and the default is grabbed and dictates.
TEST_F(TakenHotkey, ASavedHotkeyThatNamesNoKeyOrIsDamagedLeavesTheDefaultDictating) {
    const std::string defaultsFile = (home.path() / ".config/quorvel/defaults.json").string();
    const auto hex = [](const std::string& bytes) {
        std::string out;
        for (unsigned char byte : bytes) {
            static constexpr char digits[] = "0123456789abcdef";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
        return out;
    };
    struct Case {
        std::string file;  // the whole of defaults.json
        std::string title;
        std::string why;
    };
    const std::string damaged = "its saved value is damaged";
    const Case cases[] = {
        {R"({"quorvel_hotkey": {"data": ")" + hex(R"({"keyCode":99999,"modifiers":524288})") + R"("}})",
         "The saved hotkey Alt+Key(99999) is not used", "this keyboard has no such key"},
        {R"({"quorvel_hotkey": {"data": ")" + hex(R"({"keyCode":255,"modifiers":1048576})") + R"("}})",
         "The saved hotkey Ctrl+Key(255) is not used", "this keyboard has no such key"},
        {R"({"quorvel_hotkey": {"data": ")" + hex(R"({"keyCode":49.5,"modifiers":524288})") + R"("}})",
         "The saved hotkey is not used", damaged},
        {R"({"quorvel_hotkey": {"data": ")" + hex(R"({"keyCode":49,"modifiers":18446744073709551615})") + R"("}})",
         "The saved hotkey is not used", "its modifiers 18446744073709551615 hold bits that name no modifier key"},
        {R"({"quorvel_hotkey": {"data": "7b226b65zz"}})", "The saved hotkey is not used", damaged},
        {"quorvel_hotkey = Alt+Space", "The saved hotkey is not used", damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        app.reset();
        fs::remove(home.path() / "app.log");
        fs::create_directories(home.path() / ".config/quorvel");
        std::ofstream(defaultsFile, std::ios::binary | std::ios::trunc) << c.file;
        ASSERT_NO_FATAL_FAILURE(start());
        const std::string log = app->log();
        EXPECT_EQ(countOf(log, "[Quorvel] " + c.title.substr(0, c.title.size() - std::string(" is not used").size()) +
                                   " is not used (" + c.why + ")."),
                  1u)
            << log;
        EXPECT_EQ(log.find("held by another application"), std::string::npos) << log;
        EXPECT_EQ(readyLine(), "[Quorvel] Ready. Press Alt+Space to dictate.");
        std::string why = c.why;
        why.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(why.front())));
        EXPECT_TRUE(notified(c.title, why + ". Alt+Space starts and stops dictation; choose another hotkey in the Quorvel menu."));
        EXPECT_TRUE(menuHas("Hotkey: Alt+Space"));
        EXPECT_TRUE(dictates({"Alt_L"}, "space")) << app->log();
        EXPECT_EQ(app->terminate(5s * kSlowdown), 0) << app->log();
    }
}

// A preset whose key this keyboard lacks (no F5 in its map): the console said so, but the notification
// said another application held F5, F5 was saved, and no hotkey dictated until the next start. It is
// refused in the words a saved one gets; the hotkey in use keeps its check mark and dictates.
TEST_F(TakenHotkey, APresetWhoseKeyTheKeyboardLacksIsRefusedAndTheHotkeyInUseKeepsDictating) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(menuHas("Hotkey: Alt+Space"));
    // F5's key stays in the map by its name, without symbols, as in a keymap that gives it none: no key
    // of this keyboard.
    const KeyCode f5 = XKeysymToKeycode(typist, XK_F5);
    ASSERT_NE(f5, 0);
    XkbDescPtr map = XkbGetMap(typist, XkbKeySymsMask | XkbKeyTypesMask | XkbKeyActionsMask, XkbUseCoreKbd);
    ASSERT_TRUE(map);
    XkbMapChangesRec changes{};
    ASSERT_EQ(XkbChangeTypesOfKey(map, f5, 0, XkbGroup1Mask, nullptr, &changes), Success);
    changes.changed |= XkbKeySymsMask;
    changes.first_key_sym = f5;
    changes.num_key_syms = 1;
    ASSERT_TRUE(XkbChangeMap(typist, map, &changes));
    XkbFreeKeyboard(map, 0, True);
    map = XkbGetMap(typist, XkbKeySymsMask, XkbUseCoreKbd);
    ASSERT_TRUE(map);
    EXPECT_EQ(XkbKeyNumSyms(map, f5), 0);
    XkbFreeKeyboard(map, 0, True);
    ASSERT_TRUE(click("F5")) << app->log();
    const std::string line = "[Quorvel] The hotkey F5 is not used (this keyboard has no such key).";
    EXPECT_TRUE(waitFor([&] { return countOf(app->log(), line) == 1; }, 3s * kSlowdown)) << app->log();
    EXPECT_TRUE(notified("The hotkey F5 is not used",
                         "This keyboard has no such key. Alt+Space starts and stops dictation; choose another hotkey in the "
                         "Quorvel menu."));
    EXPECT_TRUE(menuHas("Hotkey: Alt+Space"));
    EXPECT_TRUE(waitFor([&] { return checkedLabels(bus.trayMenu()) == std::vector<std::string>{"Alt+Space"}; }, 3s * kSlowdown))
        << ::testing::PrintToString(checkedLabels(bus.trayMenu()));
    EXPECT_FALSE(savedHotkey());
    EXPECT_EQ(app->log().find("held by another application"), std::string::npos) << app->log();
    for (const auto& shown : bus.notifications()) EXPECT_EQ(shown.summary.find("taken"), std::string::npos) << shown.summary;
    EXPECT_TRUE(dictates({"Alt_L"}, "space")) << app->log();
    EXPECT_EQ(app->terminate(5s * kSlowdown), 0) << app->log();
}

// Something else than a file in the place of defaults.json: a folder, a FIFO, a link to a device. The
// app starts without waiting on it, says once that its settings cannot be read, and the default
// dictates; a preset chosen then is said not to be saved, dictates this run, and what stands in the
// file's place is left as it was.
TEST_F(TakenHotkey, SettingsThatCannotBeReadAreToldOnceTheDefaultDictatesAndAChoiceServesUnsaved) {
    const fs::path file = home.path() / ".config/quorvel/defaults.json";
    struct Case {
        const char* name;
        std::function<bool()> make;
        std::function<bool()> stands;  // it is still there, as it was
        const char* what;
    };
    const Case cases[] = {
        {"a folder", [&] { return fs::create_directory(file); }, [&] { return fs::is_directory(fs::symlink_status(file)); },
         " is a folder"},
        {"a FIFO", [&] { return ::mkfifo(file.c_str(), 0600) == 0; }, [&] { return fs::is_fifo(fs::symlink_status(file)); },
         " is a named pipe (FIFO)"},
        {"a link to /dev/zero", [&] { return ::symlink("/dev/zero", file.c_str()) == 0; },
         [&] { return fs::is_symlink(fs::symlink_status(file)) && fs::read_symlink(file) == "/dev/zero"; }, " is a device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.reset();
        fs::remove(home.path() / "app.log");
        fs::remove_all(file);
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(c.make());
        ASSERT_NO_FATAL_FAILURE(start());
        const std::string unread = "Quorvel's settings cannot be read: " + file.string() + c.what;
        EXPECT_TRUE(notified("The saved hotkey is not used",
                             unread + ". Alt+Space starts and stops dictation; choose another hotkey in the Quorvel menu."));
        EXPECT_EQ(readyLine(), "[Quorvel] Ready. Press Alt+Space to dictate.");
        EXPECT_TRUE(dictates({"Alt_L"}, "space")) << app->log();

        ASSERT_TRUE(click("F5")) << app->log();
        const std::string unwritten = "Quorvel's settings cannot be written: " + file.string() + c.what;
        EXPECT_TRUE(notified("The hotkey F5 is not saved", unwritten + ". F5 is the hotkey until Quorvel ends."));
        EXPECT_TRUE(menuHas("Hotkey: F5")) << app->log();
        EXPECT_TRUE(dictates({}, "F5")) << app->log();
        EXPECT_TRUE(c.stands());
        EXPECT_EQ(app->terminate(5s * kSlowdown), 0) << app->log();
        // Once each, on the console and where the user looks.
        const std::string log = app->log();
        EXPECT_EQ(countOf(log, "[Quorvel] The saved hotkey is not used (" + unread + ")."), 1u) << log;
        EXPECT_EQ(countOf(log, "[Quorvel] The hotkey F5 is not saved (" + unwritten + "): it is the hotkey until Quorvel ends."), 1u)
            << log;
        const auto shown = bus.notifications();
        EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [&](auto& n) { return n.body.starts_with(unread + "."); }), 1);
    }
}

// A letter hotkey saved before keys were kept by their place (on the key that typed the letter) stays
// on its place; on a layout that types the letter elsewhere the user hears once which key that is.
TEST_F(TakenHotkey, ALetterHotkeyOfAnEarlierVersionIsToldOnceOnAFrenchLayout) {
    saveHotkey(R"({"keyCode":0,"modifiers":1572864})");  // Ctrl+Alt and the key of A on an American keyboard
    // A client that stays: a server left without any resets its keyboard to the American layout.
    std::unique_ptr<Display, int (*)(Display*)> keeper(XOpenDisplay(server.name().c_str()), XCloseDisplay);
    ASSERT_TRUE(keeper);
    ASSERT_NO_FATAL_FAILURE(switchLayout("fr"));
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_NE(app->log().find("[Quorvel] The hotkey Ctrl+Alt+Q is on the key at the place of A on an American keyboard; an "
                              "earlier Quorvel kept it on the key that types A."),
              std::string::npos)
        << app->log();
    EXPECT_TRUE(notified("The hotkey is now Ctrl+Alt+Q",
                         "Quorvel keeps a hotkey on its key's place, whatever the layout prints there: the hotkey saved as "
                         "Ctrl+Alt+A is the key that prints Q here. If that is not your key, record it again in the Quorvel menu."));
    EXPECT_EQ(readyLine(), "[Quorvel] Ready. Press Ctrl+Alt+Q to dictate.");
    EXPECT_TRUE(dictates({"Control_L", "Alt_L"}, "q")) << app->log();
    EXPECT_EQ(app->terminate(5s * kSlowdown), 0) << app->log();
    // The next start says nothing of it.
    app.reset();
    fs::remove(home.path() / "app.log");
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(readyLine(), "[Quorvel] Ready. Press Ctrl+Alt+Q to dictate.");
    EXPECT_EQ(app->log().find("an earlier Quorvel"), std::string::npos) << app->log();
    EXPECT_EQ(savedHotkey(), R"({"keyCode":0,"modifiers":1572864})");
    EXPECT_EQ(app->terminate(5s * kSlowdown), 0) << app->log();
}

// The keys are named as the keyboard names them, in the console, the menu and the notification.
TEST_F(TakenHotkey, ADigitHotkeyIsNamedAsItsKeyAndDictates) {
    saveHotkey(R"({"keyCode":18,"modifiers":1572864})");  // Ctrl+Alt+1
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(readyLine(), "[Quorvel] Ready. Press Ctrl+Alt+1 to dictate.");
    EXPECT_TRUE(notified("Quorvel is ready", "Press Ctrl+Alt+1 to start dictating"));
    EXPECT_TRUE(menuHas("Hotkey: Ctrl+Alt+1"));
    EXPECT_TRUE(menuHas("Dictate  (Ctrl+Alt+1)"));
    EXPECT_TRUE(dictates({"Control_L", "Alt_L"}, "1")) << app->log();
    EXPECT_EQ(app->terminate(5s * kSlowdown), 0) << app->log();
}

// The app's dialogs on screen (top-level windows of the dialog type, mapped).
std::vector<Window> shownDialogs(Display* display) {
    const Atom typeAtom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom dialogType = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    // A window may go between the listing and the look at it: that error is no failure.
    XSync(display, False);
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> found;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) count = 0;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], typeAtom, 0, 1, False, XA_ATOM, &type, &format, &items, &after, &data) ==
                Success &&
            data && items == 1 && *reinterpret_cast<Atom*>(data) == dialogType)
            found.push_back(children[i]);
        if (data) XFree(data);
    }
    if (children) XFree(children);
    XSync(display, False);
    XSetErrorHandler(previous);
    return found;
}

// The app's dialog on screen, once it is mapped; None until then.
Window shownDialog(Display* display) {
    const auto dialogs = shownDialogs(display);
    return dialogs.empty() ? None : dialogs.front();
}

// "Record Custom..." as the user works it: keys pressed into the dialog, then a click on Save (the first
// of the two buttons that share the dialog's bottom edge), unless the keys closed it.
void TakenHotkey::record(const std::vector<std::pair<std::vector<std::string>, std::string>>& keys, bool closedByKeys) {
    ASSERT_TRUE(click("Record Custom...")) << app->log();
    Window dialog = None;
    ASSERT_TRUE(waitFor([&] { return (dialog = shownDialog(typist)) != None; }, 5s * kSlowdown)) << "no dialog";
    std::this_thread::sleep_for(200ms);  // drawn and ready for keys
    typeAndSave(dialog, keys, closedByKeys);
}

void TakenHotkey::typeAndSave(Window dialog, const std::vector<std::pair<std::vector<std::string>, std::string>>& keys,
                              bool closedByKeys) {
    XSetInputFocus(typist, dialog, RevertToPointerRoot, CurrentTime);
    XSync(typist, False);
    for (const auto& [modifiers, key] : keys) desktoptest::pressKey(typist, modifiers, key);
    if (closedByKeys) {
        EXPECT_TRUE(waitFor([&] { return shownDialog(typist) == None; }, 3s * kSlowdown)) << "the keys did not close the dialog";
        return;
    }
    // Once the app has read the keys the dialog may grow (a reason shown whole takes more lines), and
    // Save moves down: a click where the bottom edge was before finds no button, and is given again
    // where the edge is now. The clicks come after the keys, so Save never comes before them.
    const auto clickSave = [&] {
        XSync(typist, False);
        // The dialog may close between the look and the click: that error is no failure.
        const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        XWindowAttributes attributes{};
        Window child = None;
        int x = 0, y = 0;
        const bool there = XGetWindowAttributes(typist, dialog, &attributes) &&
                           XTranslateCoordinates(typist, dialog, DefaultRootWindow(typist), attributes.width / 4,
                                                 attributes.height - 12, &x, &y, &child);
        XSync(typist, False);
        XSetErrorHandler(previous);
        if (!there) return;
        XTestFakeMotionEvent(typist, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(typist, 1, True, CurrentTime);
        XTestFakeButtonEvent(typist, 1, False, CurrentTime);
        XSync(typist, False);
    };
    const auto closed = [&] { return shownDialog(typist) == None; };
    const auto deadline = std::chrono::steady_clock::now() + 5s * kSlowdown;
    while (!closed() && std::chrono::steady_clock::now() < deadline) {
        clickSave();
        waitFor(closed, 500ms * kSlowdown);
    }
    EXPECT_TRUE(closed()) << "Save did not close the dialog";
}

// "Record Custom..." as the user works it: keys pressed into the dialog, then a click on Save (the first
// of the two buttons that share the dialog's bottom edge). The app's own paste keystroke and a letter
// alone are refused; a good chord after them is saved.
TEST_F(TakenHotkey, TheCustomDialogRefusesThePasteKeystrokeAndALetterAlone) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(menuHas("Hotkey: Alt+Space"));
    record({{{"Control_L"}, "v"}});
    record({{{}, "j"}});
    record({{{"Control_L", "Shift_L"}, "v"}});
    EXPECT_TRUE(menuHas("Hotkey: Alt+Space")) << app->log();
    EXPECT_FALSE(foundation::FileUserDefaults(home.path() / ".config/quorvel/defaults.json").data("quorvel_hotkey"));
    record({{{"Control_L"}, "v"}, {{"Control_L", "Alt_L"}, "1"}});
    EXPECT_TRUE(menuHas("Hotkey: Ctrl+Alt+1")) << app->log();
    EXPECT_TRUE(dictates({"Control_L", "Alt_L"}, "1")) << app->log();
    EXPECT_EQ(app->terminate(5s * kSlowdown), 0) << app->log();
}

// "Record Custom..." on the keyboard's layouts. Alone, keys other applications need are refused (the
// hotkey stays) and Escape closes the dialog; function keys and Pause serve. With Ctrl, Alt or Super
// every key serves by its place, French digit-row and keypad keys included, and is named by what the
// layout prints on it, in the menu as in the dialog.
TEST_F(TakenHotkey, TheCustomDialogTakesEveryKeyByItsPlaceOnEveryLayout) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Row {
        const char* layout;
        std::vector<std::string> modifiers;
        const char* key;
        std::optional<std::string> saved;  // nothing: the hotkey stays as it is
        const char* name;                  // of the hotkey after it
        bool closes;                       // the key itself closes the dialog
        const char* variant = "";
    };
    const std::string ctrlAlt = "1572864";
    const Row rows[] = {
        {"us", {}, "Escape", std::nullopt, "Alt+Space", true},
        {"us", {}, "Home", std::nullopt, "Alt+Space", false},
        {"us", {}, "End", std::nullopt, "Alt+Space", false},
        {"us", {}, "Left", std::nullopt, "Alt+Space", false},
        {"us", {}, "Prior", std::nullopt, "Alt+Space", false},
        {"us", {"Shift_L"}, "Next", std::nullopt, "Alt+Space", false},
        {"us", {}, "Insert", std::nullopt, "Alt+Space", false},
        {"us", {}, "Tab", std::nullopt, "Alt+Space", false},
        // Dvorak types v on the key of "." (its Ctrl+V is what the app pastes with there).
        {"us", {"Control_L"}, "v", std::nullopt, "Alt+Space", false, "dvorak"},
        {"us", {}, "Pause", R"({"keyCode":256,"modifiers":0})", "Pause", false},
        {"us", {"Control_L", "Alt_L"}, "Escape", R"({"keyCode":53,"modifiers":)" + ctrlAlt + "}", "Ctrl+Alt+Esc", false},
        {"ru", {"Control_L", "Alt_L"}, "Cyrillic_ef", R"({"keyCode":0,"modifiers":)" + ctrlAlt + "}", "Ctrl+Alt+Ф", false},
        {"fr", {"Super_L"}, "eacute", R"({"keyCode":19,"modifiers":262144})", "Super+é", false},
        {"fr", {"Control_L", "Alt_L"}, "underscore", R"({"keyCode":28,"modifiers":)" + ctrlAlt + "}", "Ctrl+Alt+_", false},
        {"fr", {"Control_L", "Alt_L"}, "KP_End", R"({"keyCode":83,"modifiers":)" + ctrlAlt + "}", "Ctrl+Alt+Keypad 1", false},
        {"fr", {"Control_L", "Alt_L"}, "ampersand", R"({"keyCode":18,"modifiers":)" + ctrlAlt + "}", "Ctrl+Alt+&", false},
    };
    std::string layout = "us:";
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.layout) + "(" + row.variant + ") " + row.key);
        if (row.layout + std::string(":") + row.variant != layout) {
            layout = row.layout + std::string(":") + row.variant;
            ASSERT_NO_FATAL_FAILURE(switchLayout(row.layout, 0, row.variant));
        }
        ASSERT_NO_FATAL_FAILURE(record({{row.modifiers, row.key}}, row.closes));
        // The choice is taken in a later turn of the app's loop than the dialog's end: waited for.
        EXPECT_TRUE(waitFor([&] { return savedHotkey() == row.saved; }, 3s * kSlowdown)) << app->log();
        EXPECT_EQ(savedHotkey(), row.saved);
        EXPECT_TRUE(menuHas("Hotkey: " + std::string(row.name))) << ::testing::PrintToString(labels(bus.trayMenu()));
        EXPECT_TRUE(menuHas("Dictate  (" + std::string(row.name) + ")")) << app->log();
    }
    EXPECT_TRUE(dictates({"Control_L", "Alt_L"}, "ampersand")) << app->log();
    EXPECT_EQ(app->terminate(5s * kSlowdown), 0) << app->log();
}

// After a switch of the keyboard's layout, or of the group chosen in it, the whole menu names the
// hotkey by what its key prints now, and the key still dictates.
TEST_F(TakenHotkey, ALayoutSwitchRenamesTheHotkeyInTheWholeMenu) {
    saveHotkey(R"({"keyCode":0,"modifiers":1572864})");  // Ctrl+Alt and the key of A on an American keyboard
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(menuHas("Hotkey: Ctrl+Alt+A"));
    EXPECT_TRUE(menuHas("Dictate  (Ctrl+Alt+A)"));
    ASSERT_NO_FATAL_FAILURE(switchLayout("fr"));
    EXPECT_TRUE(menuHas("Hotkey: Ctrl+Alt+Q")) << app->log();
    EXPECT_TRUE(menuHas("Dictate  (Ctrl+Alt+Q)")) << app->log();
    EXPECT_TRUE(dictates({"Control_L", "Alt_L"}, "q")) << app->log();
    EXPECT_TRUE(menuHas("Dictate  (Ctrl+Alt+Q)")) << app->log();
    ASSERT_NO_FATAL_FAILURE(switchLayout("us,ru", 1));
    EXPECT_TRUE(menuHas("Hotkey: Ctrl+Alt+Ф")) << app->log();
    EXPECT_TRUE(menuHas("Dictate  (Ctrl+Alt+Ф)")) << app->log();
    // The presets too: Ctrl+Shift and the key of R, which prints К there.
    EXPECT_TRUE(menuHas("Ctrl+Shift+К")) << app->log();
    EXPECT_EQ(app->terminate(5s * kSlowdown), 0) << app->log();
}

// The menu still works while the dialog is up: "Record Custom..." chosen again brings that dialog to
// the front rather than opening a second one under which the first took every key, and the dialog
// records.
TEST_F(TakenHotkey, RecordCustomChosenAgainKeepsOneDialogThatRecords) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(click("Record Custom...")) << app->log();
    Window dialog = None;
    ASSERT_TRUE(waitFor([&] { return (dialog = shownDialog(typist)) != None; }, 5s * kSlowdown)) << "no dialog";
    ASSERT_TRUE(click("Record Custom...")) << app->log();
    EXPECT_FALSE(waitFor([&] { return shownDialogs(typist).size() > 1; }, 1s * kSlowdown)) << "a second dialog";
    ASSERT_NO_FATAL_FAILURE(typeAndSave(dialog, {{{"Control_L", "Alt_L"}, "2"}}));
    EXPECT_TRUE(menuHas("Hotkey: Ctrl+Alt+2")) << app->log();
    EXPECT_EQ(savedHotkey(), R"({"keyCode":19,"modifiers":1572864})");
    // And a dialog opened after it records too.
    ASSERT_NO_FATAL_FAILURE(record({{{"Control_L", "Alt_L"}, "3"}}));
    EXPECT_TRUE(menuHas("Hotkey: Ctrl+Alt+3")) << app->log();
    EXPECT_EQ(app->terminate(5s * kSlowdown), 0) << app->log();
}

}  // namespace
