// The desktop backends on a virtual X server: the main loop as executor, the hotkey grabs, the
// clipboard and the synthetic paste.
// GoogleTest first: the X headers define macros (None, Bool) that its names would run into.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <thread>

#include "Desktop/GLibMainExecutor.hpp"
#include "Desktop/GtkApplication.hpp"
#include "Desktop/GtkPasteboard.hpp"
#include "Desktop/KeyCodes.hpp"
#include "Desktop/X11EventServices.hpp"
#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "DesktopTests/WindowManagerGrab.hpp"

namespace {

using namespace std::chrono_literals;
using desktoptest::desktopSession;
using desktoptest::spinFor;
using desktoptest::spinUntil;

TEST(GLibMainExecutor, PostedJobsAreDeferredAndRunInOrderTimersFireAndCancel) {
    desktop::GLibMainExecutor executor;
    std::vector<int> order;
    executor.post([&] {
        order.push_back(1);
        executor.post([&] { order.push_back(3); });
    });
    executor.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());  // never inline, even on the main thread
    ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    int repeats = 0, once = 0, cancelled = 0;
    const auto start = executor.now();
    auto repeating = executor.scheduleRepeating(10ms, [&] { ++repeats; });
    executor.scheduleAfter(30ms, [&] { ++once; });
    auto doomed = executor.scheduleAfter(20ms, [&] { ++cancelled; });
    executor.cancel(doomed);
    ASSERT_TRUE(spinUntil([&] { return once == 1 && repeats >= 3; }));
    EXPECT_GE(executor.now() - start, 30ms);
    executor.cancel(repeating);
    const int seen = repeats;
    spinFor(50ms);
    EXPECT_EQ(repeats, seen);
    EXPECT_EQ(cancelled, 0);
    executor.cancel(repeating);  // twice, or unknown: nothing
    executor.cancel(12345);

    // From another thread: the loop wakes up and runs the job on its own thread.
    EXPECT_TRUE(executor.isMainThread());
    std::atomic<bool> onMain{false}, ran{false};
    std::thread([&] {
        EXPECT_FALSE(executor.isMainThread());
        executor.post([&] {
            onMain = executor.isMainThread();
            ran = true;
        });
    }).join();
    ASSERT_TRUE(spinUntil([&] { return ran.load(); }));
    EXPECT_TRUE(onMain);
}

// Closed at the app's end: a turn of the loop then (the clipboard handed to its keeper) runs none of the
// app's jobs or timers, whenever and from whichever thread they came, only the desktop's own sources.
TEST(GLibMainExecutor, OnceClosedATurnOfTheLoopRunsNoJobNorTimerOnlyTheDesktopsOwnSources) {
    desktop::GLibMainExecutor executor;
    std::atomic<int> ran{0};
    executor.post([&] { ++ran; });
    executor.scheduleAfter(0ms, [&] { ++ran; });
    executor.scheduleRepeating(1ms, [&] { ++ran; });
    std::thread([&] { executor.post([&] { ++ran; }); }).join();
    executor.close();
    executor.post([&] { ++ran; });
    executor.scheduleAfter(1ms, [&] { ++ran; });
    bool served = false;
    g_timeout_add(
        5,
        [](gpointer data) {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &served);
    ASSERT_TRUE(spinUntil([&] { return served; }));
    spinFor(20ms);
    EXPECT_EQ(ran.load(), 0);
}

// A virtual key is a place on the keyboard: its X key code and back, and a key without a place of its
// own keeps its X key code.
TEST(KeyCodes, KeysAndModifiersRoundTrip) {
    REQUIRE_DESKTOP();
    Display* display = gdk_x11_get_default_xdisplay();
    const desktop::KeyboardMap map(display);
    for (int64_t code : {0, 9, 15, 18, 36, 48, 49, 51, 53, 83, 96, 111, 122, 126, 0x100, 0x101, 0x102}) {
        const auto keycode = map.keycodeOf(code);
        ASSERT_TRUE(keycode) << code;
        EXPECT_EQ(map.keyCodeOf(*keycode), code);
    }
    EXPECT_EQ(map.keycodeOf(15), XKeysymToKeycode(display, XK_r));
    EXPECT_EQ(map.keycodeOf(83), XKeysymToKeycode(display, XK_KP_End));  // keypad 1, Num Lock off
    EXPECT_FALSE(map.keycodeOf(52));
    const KeyCode play = XKeysymToKeycode(display, XF86XK_AudioPlay);
    ASSERT_NE(play, 0);
    EXPECT_EQ(map.keyCodeOf(play), quartz::kVK_UnplacedBase + play);
    EXPECT_EQ(map.keycodeOf(quartz::kVK_UnplacedBase + play), play);
    for (uint64_t flags : {0x0ull, 0x20000ull, 0x120000ull, 0x1E0000ull})
        EXPECT_EQ(desktop::flagsForXModifiers(desktop::xModifiersForFlags(flags)), flags);
    EXPECT_EQ(desktop::xModifiersForFlags(0x100000), static_cast<unsigned>(ControlMask));  // Command+V pastes with Control
    EXPECT_EQ(desktop::flagsForXModifiers(LockMask | Mod2Mask), 0u);
}

class HotkeyGrab : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DESKTOP();
        typist = XOpenDisplay(desktopSession()->name().c_str());
        ASSERT_TRUE(typist);
        events = std::make_unique<desktop::X11EventServices>();
        tap = events->tapCreate(quartz::CGEventTapLocation::sessionEventTap, quartz::CGEventTapPlacement::headInsertEventTap,
                               quartz::CGEventTapOptions::defaultTap, quartz::CGEventMaskBit(quartz::CGEventType::keyDown),
                               [this](quartz::CGEventType, const quartz::CGEvent& event) {
                                   seen.push_back(event);
                                   return std::optional<quartz::CGEvent>();
                               });
        tap->addToMainRunLoop();
        tap->enable(true);
    }
    void TearDown() override {
        if (tap) tap->invalidate();
        if (typist) XCloseDisplay(typist);
    }
    // Types the chord and gives the tap time to see it.
    size_t type(const std::vector<std::string>& modifiers, const std::string& key) {
        const size_t before = seen.size();
        desktoptest::pressKey(typist, modifiers, key);
        spinUntil([&] { return seen.size() > before; }, 500ms);
        return seen.size() - before;
    }

    std::unique_ptr<desktop::X11EventServices> events;
    std::shared_ptr<quartz::CFMachPort> tap;
    std::vector<quartz::CGEvent> seen;
    Display* typist = nullptr;
};

TEST_F(HotkeyGrab, TheWatchedChordWithExtraAndLockModifiersIsSeenAndRegrabbedOnChange) {
    tap->watchKey(49, 0x80000);  // Option+Space
    ASSERT_EQ(type({"Alt_L"}, "space"), 1u);
    EXPECT_EQ(seen.back().type, quartz::CGEventType::keyDown);
    EXPECT_EQ(seen.back().keyboardEventKeycode, 49);
    EXPECT_EQ(seen.back().flags & 0x80000, 0x80000u);
    EXPECT_EQ(type({"Alt_L", "Control_L"}, "space"), 1u);  // an extra modifier still matches
    EXPECT_EQ(type({}, "space"), 0u);                      // the bare key is not the hotkey

    desktoptest::pressKey(typist, {}, "Caps_Lock");
    EXPECT_EQ(type({"Alt_L"}, "space"), 1u) << "Caps Lock on";
    desktoptest::pressKey(typist, {}, "Caps_Lock");
    desktoptest::pressKey(typist, {}, "Num_Lock");
    EXPECT_EQ(type({"Alt_L"}, "space"), 1u) << "Num Lock on";
    desktoptest::pressKey(typist, {}, "Num_Lock");

    tap->watchKey(96, 0);  // F5, any modifiers
    EXPECT_EQ(type({"Alt_L"}, "space"), 0u);
    EXPECT_EQ(type({}, "F5"), 1u);
    EXPECT_EQ(seen.back().keyboardEventKeycode, 96);
    EXPECT_EQ(type({"Shift_L"}, "F5"), 1u);

    tap->enable(false);
    EXPECT_EQ(type({}, "F5"), 0u);
}

TEST_F(HotkeyGrab, OnlyAnotherClientHoldingTheExactChordTakesItAndAChordAskedForAgainIsTakenBack) {
    struct Case {
        const char* name;
        KeySym heldKey;
        unsigned int heldModifiers;
        quartz::CGKeyCode watchedKey;
        quartz::CGEventFlags watchedFlags;
        bool ours;
        std::vector<std::string> chord;  // typed: reaches the tap exactly when the chord is ours
        std::vector<std::string> withExtra;  // typed: reaches the tap either way
        const char* key;
    };
    const Case cases[] = {
        {"Control+F5 held, F5 watched", XK_F5, ControlMask, 96, 0, true, {}, {"Shift_L"}, "F5"},
        {"Alt+Space held, Alt+Space watched", XK_space, Mod1Mask, 49, 0x80000, false, {"Alt_L"}, {"Alt_L", "Shift_L"}, "space"},
        {"Control+Shift+R held, Command+Shift+R watched", XK_r, ControlMask | ShiftMask, 15, 0x120000, false,
         {"Control_L", "Shift_L"}, {"Control_L", "Shift_L", "Alt_L"}, "r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktoptest::WindowManagerGrab manager(desktopSession()->name(), c.heldKey, c.heldModifiers);
        EXPECT_EQ(tap->watchKey(c.watchedKey, c.watchedFlags), c.ours);
        EXPECT_EQ(type(c.chord, c.key), c.ours ? 1u : 0u);
        EXPECT_EQ(type(c.withExtra, c.key), 1u);
        // The manager lets go; the same chord asked for again is ours.
        manager.letGo();
        EXPECT_TRUE(tap->watchKey(c.watchedKey, c.watchedFlags));
        EXPECT_EQ(type(c.chord, c.key), 1u);
    }
}

// The paste lets go of the keyboard while the hotkey's key is still down (the user held the stop press
// past the paste's patience for the keys), so that release never reaches the tap: the next press, soon
// after, is a press and not a repeat of the held one.
TEST_F(HotkeyGrab, APressAfterAReleaseTheTapCouldNotSeeIsNotARepeat) {
    tap->watchKey(49, 0x80000);
    const auto send = [&](const char* key, bool press) {
        XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, XStringToKeysym(key)), press, CurrentTime);
        XSync(typist, False);
    };
    XKeyboardControl noRepeat{};
    noRepeat.auto_repeat_mode = AutoRepeatModeOff;
    XChangeKeyboardControl(typist, KBAutoRepeatMode, &noRepeat);
    send("Alt_L", true);
    send("space", true);
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }, 1000ms));
    EXPECT_FALSE(seen.back().keyboardEventAutorepeat);

    // The paste's keystroke, with the chord still held.
    auto down = events->createKeyboardEvent(9, true);
    auto up = events->createKeyboardEvent(9, false);
    ASSERT_TRUE(down && up);
    down->flags = 0x100000;
    events->post(quartz::CGEventTapLocation::hidEventTap, *down);
    events->post(quartz::CGEventTapLocation::hidEventTap, *up);
    spinFor(100ms);
    send("space", false);
    send("Alt_L", false);
    spinFor(200ms);
    send("Alt_L", true);
    send("space", true);
    send("space", false);
    send("Alt_L", false);
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }, 1000ms));
    EXPECT_FALSE(seen.back().keyboardEventAutorepeat) << "the press was taken for a repeat";
    XKeyboardControl repeat{};
    repeat.auto_repeat_mode = AutoRepeatModeDefault;
    XChangeKeyboardControl(typist, KBAutoRepeatMode, &repeat);
    XSync(typist, False);
}

TEST(Clipboard, EveryTargetIsSavedAndRestoredAndCommandVPastesIt) {
    REQUIRE_DESKTOP();
    desktop::GtkPasteboard pasteboard;
    appkit::NSPasteboardItem rich;
    rich.setData("text/html", "<b>abc</b>");
    rich.setData("UTF8_STRING", "abc");
    ASSERT_TRUE(pasteboard.writeObjects({rich}));
    auto saved = pasteboard.pasteboardItems();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].data("text/html"), "<b>abc</b>");
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "abc");

    // What the paste does: the dictated text replaces it, a synthetic Command+V pastes it into the
    // focused window, then the saved targets come back.
    const int64_t changes = pasteboard.changeCount();
    EXPECT_GT(pasteboard.clearContents(), changes);
    EXPECT_FALSE(pasteboard.string(appkit::NSPasteboardTypeString));
    ASSERT_TRUE(pasteboard.setString("dictated — текст", appkit::NSPasteboardTypeString));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
    ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(window); }));
    gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(entry);
    spinFor(100ms);

    desktop::X11EventServices events;
    auto down = events.createKeyboardEvent(9, true);
    auto up = events.createKeyboardEvent(9, false);
    ASSERT_TRUE(down && up);
    down->flags = 0x100000;
    events.post(quartz::CGEventTapLocation::hidEventTap, *down);
    events.post(quartz::CGEventTapLocation::hidEventTap, *up);
    EXPECT_TRUE(spinUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "dictated — текст"; }))
        << gtk_entry_get_text(GTK_ENTRY(entry));

    pasteboard.clearContents();
    pasteboard.writeObjects(saved);
    auto restored = pasteboard.pasteboardItems();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].data("text/html"), "<b>abc</b>");
    EXPECT_EQ(restored[0].data("UTF8_STRING"), "abc");
    gtk_widget_destroy(window);
}

}  // namespace
