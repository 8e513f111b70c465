#pragma once
// The app counts keys in the platform's virtual key codes and device-independent modifier bits; X11
// counts them in key codes, keysyms and modifier masks. This is the one place the two meet.
//
// A virtual key code names a key by its place on the keyboard, whatever the layout prints on it: 0 is
// the key that prints A on an American keyboard, Q on a French one and Ф on a Russian one. X names the
// places the same way (XKB key names: <AC01>), so a hotkey stays on its key across layouts and layout
// switches. Function keys F21-F35 are found by their keysym (keyboards put them where they like), and a
// key with no place in the table gets unplacedKeyBase + its X key code.
//
// Modifiers: Shift is Shift, Option is Alt (Mod1), and Command, the key of shortcuts, is Control, as
// on this desktop (so the paste shortcut Command+V is Control+V); the Control bit is the Super key (Mod4).
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Quartz/CGEvent.hpp"

typedef struct _XDisplay Display;
struct _XkbDesc;

namespace desktop {

inline constexpr int64_t pauseKeyCode = quartz::kVK_Pause;
inline constexpr int64_t scrollLockKeyCode = quartz::kVK_ScrollLock;
inline constexpr int64_t printKeyCode = quartz::kVK_Print;
inline constexpr int64_t f21KeyCode = quartz::kVK_F21;  // F21 to F35 follow in order
inline constexpr int64_t unplacedKeyBase = quartz::kVK_UnplacedBase;

// The keyboard map of the server as it is when made (its keys, their names and symbols, and the group
// chosen now). Cheap enough to make for each question: one round trip.
class KeyboardMap {
public:
    explicit KeyboardMap(Display* display);
    ~KeyboardMap();
    KeyboardMap(const KeyboardMap&) = delete;
    KeyboardMap& operator=(const KeyboardMap&) = delete;

    // The X key code of the virtual key; nothing for a key this keyboard lacks.
    std::optional<unsigned int> keycodeOf(int64_t keyCode) const;
    // The virtual key code of an X key code; nothing for a key code outside the keyboard.
    std::optional<int64_t> keyCodeOf(unsigned int keycode) const;
    // The keysym of the X key at a shift level (0 unshifted, 1 shifted) in the group chosen now, or in
    // `group` (wrapped into the key's groups, as XKB does); NoSymbol where there is none.
    unsigned long keysym(unsigned int keycode, int level) const { return keysym(keycode, level, group_); }
    unsigned long keysym(unsigned int keycode, int level, int group) const;
    int group() const { return group_; }
    int groupCount() const;
    // A digest of what every key prints, unshifted and shifted, in the group chosen now: maps that name
    // the keys alike have the same.
    size_t fingerprint() const;
    // The virtual key that types the letter (a-z) on this keyboard: in the group chosen now, else in
    // the first group that has it; nothing where no group has it (a Russian layout alone).
    std::optional<int64_t> keyTyping(unsigned long letter) const;

private:
    Display* display_;
    _XkbDesc* xkb_ = nullptr;
    int group_ = 0;
};

// The letter keysym (a-z) the virtual key types on an American keyboard; nothing for other keys.
std::optional<unsigned long> latinLetterOf(int64_t keyCode);

// Device-independent modifier bits (0x20000 Shift, 0x40000 Control, 0x80000 Option, 0x100000 Command)
// to an X modifier mask, and back (lock modifiers and buttons are dropped).
unsigned int xModifiersForFlags(uint64_t flags);
uint64_t flagsForXModifiers(unsigned int state);

// What a key with these keysyms (unshifted, shifted) prints, as its cap shows it: a letter key (one
// whose shifted symbol is the capital of its own) upper-cased ("J", "Ф"), any other as it prints ("1",
// "&", "é"), a dead key as the accent it puts ("^"). Nothing for a keysym that prints nothing visible
// (Space, Return, function keys) or a keypad key.
std::optional<std::string> capName(unsigned long unshifted, unsigned long shifted);

// True for keysyms of modifier keys themselves (Shift_L, Control_R, Caps_Lock, ...).
bool isModifierKeysym(unsigned long keysym);

}  // namespace desktop
