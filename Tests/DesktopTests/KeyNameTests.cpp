// The app names a key by its place on the keyboard; the server's keyboard map says what the key prints
// there, in the layout chosen now. Real maps of the X keyboard data (setxkbmap), real key events (XTest).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <vector>

#include "Desktop/GtkDialogs.hpp"
#include "Desktop/KeyCodes.hpp"
#include "Desktop/X11EventServices.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/AppKit/Views.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Quorvel/HotkeyManager.hpp"
#include "Quorvel/Injector.hpp"

namespace {

using quorvel::HotkeyCombo;
constexpr uint64_t ctrlAlt = HotkeyCombo::command | HotkeyCombo::option;

// The keyboard of this process's display set to a layout, with the group chosen; the American layout
// again at the end.
using desktoptest::KeyboardLayout;

#define REQUIRE_SETXKBMAP()                                                                                   \
    do {                                                                                                      \
        REQUIRE_DESKTOP();                                                                                    \
        if (!desktoptest::findProgram("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed (scripts/setup.sh installs it)"; \
    } while (0)

// Every key of the keyboard that is no modifier has a name: its own, what it prints, or its keysym's.
TEST(KeyNames, EveryKeyOfTheKeyboardIsNamed) {
    REQUIRE_DESKTOP();
    desktop::X11EventServices events;
    foundation::ManualExecutor executor;
    foundation::InMemoryUserDefaults defaults;
    quorvel::HotkeyManager manager(events, defaults, executor, [](const std::string&) {});
    const desktop::KeyboardMap map(gdk_x11_get_default_xdisplay());
    int keys = 0;
    for (unsigned int keycode = 8; keycode < 256; ++keycode) {
        const unsigned long keysym = map.keysym(keycode, 0);
        if (keysym == NoSymbol || desktop::isModifierKeysym(keysym)) continue;
        ++keys;
        const auto code = map.keyCodeOf(keycode);
        ASSERT_TRUE(code) << keycode;
        const std::string name = manager.displayName(HotkeyCombo{*code, 0});
        EXPECT_FALSE(name.empty() || name.starts_with("Key(")) << "keycode " << keycode << " " << XKeysymToString(keysym);
    }
    EXPECT_GT(keys, 100);
}

// What the key prints in the layout chosen now names it: the digit key of a French keyboard is "&",
// and Ctrl+Alt on it is Ctrl+Alt+&; its place, and so the virtual key, stays.
TEST(KeyNames, AKeyIsNamedByWhatTheLayoutChosenNowPrintsOnIt) {
    REQUIRE_SETXKBMAP();
    desktop::X11EventServices events;
    foundation::ManualExecutor executor;
    foundation::InMemoryUserDefaults defaults;
    quorvel::HotkeyManager manager(events, defaults, executor, [](const std::string&) {});
    struct Case {
        const char* layout;
        const char* variant;
        int group;
        std::vector<std::pair<quartz::CGKeyCode, std::optional<std::string>>> caps;
    };
    const Case cases[] = {
        {"us", "", 0, {{18, "1"}, {0, "A"}, {12, "Q"}, {24, "="}, {33, "["}, {42, "\\"}, {50, "`"}}},
        {"fr", "", 0, {{18, "&"}, {19, "é"}, {20, "\""}, {28, "_"}, {0, "Q"}, {12, "A"}, {33, "^"}, {6, "W"}}},
        {"de", "", 0, {{16, "Z"}, {6, "Y"}, {27, "ß"}, {41, "Ö"}}},
        {"ru", "", 0, {{18, "1"}, {0, "Ф"}, {9, "М"}, {12, "Й"}}},
        {"us,ru", "", 1, {{0, "Ф"}, {9, "М"}}},
        {"us,ru", "", 0, {{0, "A"}, {9, "V"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " group " + std::to_string(c.group));
        KeyboardLayout layout(c.layout, c.variant, c.group);
        ASSERT_TRUE(layout.ok());
        for (const auto& [code, cap] : c.caps) EXPECT_EQ(events.keyCapName(code), cap) << code;
        // Keys that print nothing, and the keypad's, keep their own names.
        for (quartz::CGKeyCode code : {49, 96, 36, 83, 53}) EXPECT_EQ(events.keyCapName(code), std::nullopt) << code;
        EXPECT_EQ(manager.displayName(HotkeyCombo{83, ctrlAlt}), "Ctrl+Alt+Keypad 1");
        const desktop::KeyboardMap map(gdk_x11_get_default_xdisplay());
        const auto digitKey = map.keycodeOf(18);
        ASSERT_TRUE(digitKey);
        EXPECT_EQ(map.keyCodeOf(*digitKey), 18);
    }
    KeyboardLayout french("fr");
    EXPECT_EQ(manager.displayName(HotkeyCombo{18, ctrlAlt}), "Ctrl+Alt+&");
}

// The paste keystroke of a text field as a window of another client gets it: Ctrl+V on the key that
// types v in the layout chosen now, else in another layout of the keyboard; where no layout types v
// (a Russian layout alone) the window would read Ctrl+М, so it gets Shift+Insert.
TEST(KeyNames, ThePasteKeystrokeIsTheKeyThatTypesVOnEveryLayoutAndShiftInsertWhereNoneDoes) {
    REQUIRE_SETXKBMAP();
    desktop::X11EventServices events;
    Display* target = XOpenDisplay(desktoptest::desktopSession()->name().c_str());
    ASSERT_TRUE(target);
    const Window window = desktoptest::focusedWindowOf(target);
    XSelectInput(target, window, KeyPressMask);
    XSync(target, False);
    struct Case {
        const char* layout;
        const char* variant;
        int group;
        quartz::CGKeyCode key;  // the key's place
        unsigned int state;     // the modifiers the window reads
        KeySym typed;           // what the window reads in its first group
    };
    const Case cases[] = {
        {"us", "", 0, 9, ControlMask, XK_v},
        {"fr", "", 0, 9, ControlMask, XK_v},
        {"us", "dvorak", 0, 47, ControlMask, XK_v},
        {"ru", "", 0, 114, ShiftMask, XK_Insert},
        {"us,ru", "", 1, 9, ControlMask, XK_v},
        {"ru,us", ",dvorak", 0, 47, ControlMask, XK_Cyrillic_yu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + "(" + c.variant + ") group " + std::to_string(c.group));
        KeyboardLayout layout(c.layout, c.variant, c.group);
        ASSERT_TRUE(layout.ok());
        const bool typesV = quorvel::Injector::chordOn(quorvel::PasteKeystroke::commandV, events).has_value();
        const auto chord = quorvel::Injector::chordOn(quorvel::Injector::keystrokeFor(std::nullopt, typesV), events);
        ASSERT_TRUE(chord);
        EXPECT_EQ(chord->key, c.key);
        auto down = events.createKeyboardEvent(chord->key, true);
        auto up = events.createKeyboardEvent(chord->key, false);
        ASSERT_TRUE(down && up);
        down->flags = chord->flags;
        events.post(quartz::CGEventTapLocation::hidEventTap, *down);
        events.post(quartz::CGEventTapLocation::hidEventTap, *up);
        const auto expected = desktop::KeyboardMap(gdk_x11_get_default_xdisplay()).keycodeOf(c.key);
        ASSERT_TRUE(expected);
        std::optional<XKeyEvent> pressed;
        ASSERT_TRUE(desktoptest::waitFor(
            [&] {
                while (!pressed && XPending(target)) {
                    XEvent event;
                    XNextEvent(target, &event);
                    if (event.type == KeyPress && !desktop::isModifierKeysym(XLookupKeysym(&event.xkey, 0)))
                        pressed = event.xkey;
                }
                return pressed.has_value();
            },
            std::chrono::seconds(3)))
            << "no key reached the window";
        EXPECT_EQ(pressed->keycode, *expected);
        EXPECT_EQ(pressed->state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask), c.state);
        EXPECT_EQ(XLookupKeysym(&*pressed, 0), c.typed);
    }
    XCloseDisplay(target);
}

// The hotkey dialog's field shows a refusal whole: the longer reasons run past the field's 250 points,
// and were cut at its edge ("...add Ctrl, Alt").
TEST(KeyNames, TheHotkeyDialogShowsAReasonWhole) {
    REQUIRE_DESKTOP();
    desktop::GtkDialogs dialogs;
    appkit::NSAlert alert;
    alert.messageText = "Record Custom Hotkey";
    alert.informativeText = "Press the key combination you want to use, then click Save.\n\nCurrent: Alt+Space";
    alert.addButton("Cancel");
    alert.addButton("Save");
    auto field = std::make_shared<appkit::NSTextField>(appkit::NSRect(0, 0, 250, 24));
    field->placeholderString = "Click here and press your hotkey...";
    field->isEditable = false;
    field->alignment = appkit::NSTextAlignment::center;
    alert.accessoryView = field;
    struct Look {
        std::shared_ptr<appkit::NSTextField> field;
        std::string reason = "Key(517) is a key other applications need: add Ctrl, Alt or Super";
        int step = 0;
        bool found = false;
        bool whole = false;
        std::string sizes;
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5 * desktoptest::kSlowdown);
    } look;
    look.field = field;
    // The widget that shows the text: is all of its layout inside what it was given?
    struct Walk {
        static void check(GtkWidget* widget, Look& look) {
            PangoLayout* layout = nullptr;
            if (GTK_IS_LABEL(widget) && look.reason == gtk_label_get_text(GTK_LABEL(widget)))
                layout = gtk_label_get_layout(GTK_LABEL(widget));
            else if (GTK_IS_ENTRY(widget) && look.reason == gtk_entry_get_text(GTK_ENTRY(widget)))
                layout = gtk_entry_get_layout(GTK_ENTRY(widget));
            if (layout) {
                int width = 0, height = 0;
                pango_layout_get_pixel_size(layout, &width, &height);
                const int givenWidth = gtk_widget_get_allocated_width(widget), givenHeight = gtk_widget_get_allocated_height(widget);
                look.found = true;
                look.whole = !pango_layout_is_ellipsized(layout) && width <= givenWidth && height <= givenHeight;
                look.sizes = std::to_string(width) + "x" + std::to_string(height) + " in " + std::to_string(givenWidth) + "x" +
                             std::to_string(givenHeight);
            }
            if (GTK_IS_CONTAINER(widget)) {
                GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
                for (GList* child = children; child; child = child->next) check(GTK_WIDGET(child->data), look);
                g_list_free(children);
            }
        }
    };
    // Looked at until the text is laid out whole, or a while: this timer outranks GTK's layout, so on a
    // loaded machine one look may come before the dialog has made room for the new text.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto& look = *static_cast<Look*>(data);
            if (look.step++ == 0) {
                look.field->setStringValue(look.reason);  // as the dialog does for a refused chord
                return G_SOURCE_CONTINUE;
            }
            look.found = look.whole = false;
            std::vector<GtkDialog*> shown;
            GList* windows = gtk_window_list_toplevels();
            for (GList* window = windows; window; window = window->next)
                if (GTK_IS_DIALOG(window->data)) {
                    Walk::check(GTK_WIDGET(window->data), look);
                    shown.push_back(GTK_DIALOG(window->data));
                }
            g_list_free(windows);
            if (!look.whole && std::chrono::steady_clock::now() < look.deadline) return G_SOURCE_CONTINUE;
            for (GtkDialog* dialog : shown) gtk_dialog_response(dialog, 0);
            return G_SOURCE_REMOVE;
        },
        &look);
    dialogs.runModal(alert);
    EXPECT_TRUE(look.found) << "the reason is not shown";
    EXPECT_TRUE(look.whole) << "cut: " << look.sizes;
}

}  // namespace
