// The app names a hotkey by its virtual key code; this desktop defines those codes by the keysyms of
// its keyboard map. Every key the map has is named, and a key that prints is named by what it prints.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include "Desktop/KeyCodes.hpp"
#include "Desktop/X11EventServices.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Quorvel/HotkeyManager.hpp"

namespace {

TEST(KeyNames, EveryKeyOfTheKeyboardMapIsNamedAndAPrintingKeyByWhatItPrints) {
    int keys = 0;
    for (int64_t code = 0; code < 256; ++code) {
        const auto keysym = desktop::keysymForKeyCode(code);
        if (!keysym) continue;
        ++keys;
        const std::string name = quorvel::HotkeyCombo::keyName(code);
        EXPECT_FALSE(name.starts_with("Key(")) << "code " << code << " (" << gdk_keyval_name(static_cast<guint>(*keysym)) << ")";
        const gunichar printed = gdk_keyval_to_unicode(gdk_keyval_to_upper(static_cast<guint>(*keysym)));
        // The keypad's keys print digits too, and are named as the keypad's.
        const bool keypad = *keysym >= GDK_KEY_KP_Space && *keysym <= GDK_KEY_KP_9;
        if (!keypad && printed > 0x20 && g_unichar_isgraph(printed)) {
            char utf8[8] = {};
            g_unichar_to_utf8(printed, utf8);
            EXPECT_EQ(name, utf8) << "code " << code;
        }
    }
    EXPECT_EQ(keys, 80);
}

// The keyboard's map as the server has it: the symbol the key prints unshifted. Where the digit sits on
// the shifted level (as on a French layout, "&" below "1"), the key the user presses for the hotkey is
// named by what it prints.
TEST(KeyNames, TheKeyboardMapNamesTheKeyByWhatItPrintsUnshifted) {
    REQUIRE_DESKTOP();
    desktop::X11EventServices events;
    struct Case {
        quartz::CGKeyCode code;
        std::optional<std::string> cap;
    };
    const Case cases[] = {{18, "1"}, {24, "="}, {38, "J"}, {42, "\\"}, {49, std::nullopt}, {96, std::nullopt},
                          {36, std::nullopt}, {82, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(events.keyCapName(c.code), c.cap) << c.code;

    Display* display = gdk_x11_get_default_xdisplay();
    const KeyCode one = XKeysymToKeycode(display, XK_1);
    ASSERT_NE(one, 0);
    int perKeycode = 0;
    KeySym* saved = XGetKeyboardMapping(display, one, 1, &perKeycode);
    ASSERT_TRUE(saved);
    std::vector<KeySym> french(saved, saved + perKeycode);
    french[0] = XK_ampersand;
    if (perKeycode > 1) french[1] = XK_1;
    XChangeKeyboardMapping(display, one, perKeycode, french.data(), 1);
    XSync(display, False);
    EXPECT_EQ(events.keyCapName(18), "&");
    foundation::ManualExecutor executor;
    foundation::InMemoryUserDefaults defaults;
    quorvel::HotkeyManager manager(events, defaults, executor, [](const std::string&) {});
    EXPECT_EQ(manager.displayName(quorvel::HotkeyCombo{18, quorvel::HotkeyCombo::command | quorvel::HotkeyCombo::option}),
              "Ctrl+Alt+&");
    XChangeKeyboardMapping(display, one, perKeycode, saved, 1);
    XSync(display, False);
    XFree(saved);
}

}  // namespace
