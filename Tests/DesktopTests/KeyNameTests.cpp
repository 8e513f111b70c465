// The app names a hotkey by its virtual key code; this desktop defines those codes by the keysyms of
// its keyboard map. Every key the map has is named, and a key that prints is named by what it prints.
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include "Desktop/KeyCodes.hpp"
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

}  // namespace
