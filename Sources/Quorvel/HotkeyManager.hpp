#pragma once
// The global hotkey: its value and name, the presets, the saved choice, the session-wide key tap that
// swallows it, and the dialog that records a custom combination.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AppKit/NSAlert.hpp"
#include "Platform/AppKit/NSEvent.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Notifications/NSUserNotification.hpp"
#include "Platform/Quartz/CGEvent.hpp"
#include "Quorvel/Console.hpp"

namespace quorvel {

struct HotkeyCombo {
    // Device-independent modifier bits; the only ones a combo ever holds.
    static constexpr uint64_t shift = 0x20000;
    static constexpr uint64_t control = 0x40000;
    static constexpr uint64_t option = 0x80000;
    static constexpr uint64_t command = 0x100000;
    static constexpr uint64_t modifierMask = 0x1E0000;

    int64_t keyCode = 49;  // virtual key code; 49 is Space
    uint64_t modifiers = option;

    // The keys as this keyboard names them, modifiers first in the order Ctrl, Alt, Shift, Super:
    // "Alt+Space", "Ctrl+Shift+R", "F5". The Command bit is the Ctrl key here and Control the Super key.
    std::string displayName() const;
    // The same with the key named `key` (as a keyboard's layout names it).
    std::string displayName(std::string_view key) const;
    // The key's name as its cap shows it ("1", "=", "Page Up"), or "Key(<code>)" for a key without one.
    static std::string keyName(int64_t keyCode);

    // Whether a key-down of the key with these modifier flags is this hotkey: the same key, and every
    // modifier of the combo held (extra ones do not stop a match; a combo without modifiers matches
    // with any).
    bool matches(int64_t eventKeyCode, uint64_t eventFlags) const;
    // Whether the key types or edits text (letters, digits, punctuation, Space, Return, Tab, Backspace,
    // Delete, the keypad) when neither Ctrl, Alt nor Super is held.
    static bool typesText(int64_t keyCode);
    // Whether the key may be the hotkey alone: F1-F35, Pause and Scroll Lock, which applications leave
    // to the user. Every other key (Esc, Tab, the arrows, Home, End, Page Up...) is theirs.
    static bool servesAlone(int64_t keyCode);
    // Why the chord cannot be the hotkey, in a few words the dialog shows; nothing when it can. A key
    // that types text, or that applications need (Esc, the arrows), needs Ctrl, Alt or Super, or it is
    // taken from every application; a chord that one of the app's own paste keystrokes would match
    // starts a recording at every paste. `nameOf` names chords in the reason (by default their
    // displayName); `pasted` are the chords the paste presses (by default on an American keyboard).
    std::optional<std::string> refusal(const std::function<std::string(const HotkeyCombo&)>& nameOf = {},
                                       const std::vector<HotkeyCombo>& pasted = americanPasteChords()) const;
    // The chords the app's paste keystrokes press on an American keyboard.
    static std::vector<HotkeyCombo> americanPasteChords();

    // {"keyCode":49,"modifiers":524288}
    std::string encode() const;
    // Throws foundation::DecodingError when the text is not such an object or a member is missing,
    // not an integer, or out of range; other members are ignored.
    static HotkeyCombo decode(std::string_view json);

    bool operator==(const HotkeyCombo&) const = default;
};

struct HotkeyPreset {
    std::string title;
    HotkeyCombo combo;
    static const std::vector<HotkeyPreset>& all();
};

// The user-defaults key of the saved hotkey.
inline constexpr std::string_view hotkeyDefaultsKey = "quorvel_hotkey";
// Set once the saved hotkey is known to name its key by its place: saved by this version, or the user
// told where a letter hotkey of an earlier one (which kept it on the key typing its letter) now is.
inline constexpr std::string_view hotkeyByPlaceDefaultsKey = "quorvel_hotkey_by_place";

class HotkeyManager {
public:
    // The services outlive the manager.
    HotkeyManager(quartz::EventServices& events, foundation::UserDefaults& defaults, foundation::MainExecutor& mainExecutor,
                  PrintLine print);
    // Removes the tap, so the event system never calls into a destroyed manager.
    ~HotkeyManager();
    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;

    // The chord's name with its key named as the keyboard's layout prints it, where the keyboard tells
    // and the key prints something; otherwise as HotkeyCombo names it.
    std::string displayName(const HotkeyCombo& chord) const;
    std::string displayName() const { return displayName(combo); }
    // HotkeyCombo::refusal with the chord named, and the chords the paste presses, on this keyboard now.
    std::optional<std::string> refusal(const HotkeyCombo& chord) const;

    // What a press of the hotkey runs, in a later turn of the main loop.
    std::function<void()> callback;
    // What runs when the keyboard's layout changes (a key may print something else now): the texts
    // that name the hotkey name it afresh.
    std::function<void()> layoutChanged;
    HotkeyCombo combo;

    // The saved hotkey becomes current when it exists, decodes, names a key of this keyboard with
    // known modifiers and can serve. Otherwise nothing changes, the saved value is left as it is, and
    // unless nothing was saved one console line says why the saved hotkey is not used (kept for
    // setAsideNotice); so it does when the settings cannot be read at all (a folder in their place).
    // A letter hotkey that an earlier version kept on the key typing its letter, where this layout
    // types it elsewhere, serves on its place and is told once (movedNotice).
    void loadSaved();
    // When loadSaved set the saved hotkey aside: the notification that says so, why, and which hotkey
    // dictates instead (or that none does). Asked once the tap is installed.
    std::optional<notifications::NSUserNotification> setAsideNotice() const;
    // When loadSaved found a letter hotkey that an earlier version kept on another key: the
    // notification that names the key it is on now.
    std::optional<notifications::NSUserNotification> movedNotice() const { return moved_; }
    // Saves the current hotkey, the user's choice, and asks for it afresh (a chord chosen again may have
    // been freed meanwhile).
    void save();
    // The user's choice in the menu, a preset or a recorded chord. A chord whose key this keyboard
    // lacks is refused as a saved one is set aside: one console line says why, nothing is saved, and
    // the hotkey in use stays, still asked for. Otherwise the chord becomes the hotkey and is saved;
    // where the settings cannot be written one console line says so, and it is the hotkey until the
    // app ends. Returns the notification that tells the user what went wrong, if anything did.
    std::optional<notifications::NSUserNotification> choose(const HotkeyCombo& chosen);
    // Installs the key-down tap and asks for the hotkey; without permission to watch the keyboard it
    // prints why and the hotkey stays inactive. When another application holds the hotkey and the
    // user has saved no choice, the first preset that can be had serves for this run, unsaved, so a
    // default freed later is back at the next start. A saved choice is never replaced.
    void startTap();
    bool hasTap() const { return tap_ != nullptr; }

    // Whether presses of the current hotkey reach the app.
    bool isActive() const { return tap_ && !isTaken(combo); }
    // Whether another application held the chord when it was last asked for.
    bool isTaken(const HotkeyCombo& chord) const;
    // The hotkey asked for at launch, when another application held it and a preset serves instead.
    const std::optional<HotkeyCombo>& replaced() const { return replaced_; }

private:
    // Whether the chord's key is a key of this keyboard (the server's map has a key at its place).
    bool onThisKeyboard(const HotkeyCombo& chord) const;
    // A notification titled `title` that says why (its first letter raised) and which hotkey
    // dictates now, or that none does.
    notifications::NSUserNotification notice(std::string title, std::string why) const;
    // Asks the tap for the current hotkey and notes whether another application holds it.
    bool watchCombo();
    void reportTaken(const HotkeyCombo& chord);
    std::optional<quartz::CGEvent> handleEvent(quartz::CGEventType type, const quartz::CGEvent& event);

    quartz::EventServices& events_;
    foundation::UserDefaults& defaults_;
    foundation::MainExecutor& mainExecutor_;
    PrintLine print_;
    std::shared_ptr<quartz::CFMachPort> tap_;
    bool saved_ = false;  // the user's own choice was loaded
    struct SetAside {
        std::string name;  // of the saved hotkey; empty when its value cannot name one
        std::string why;
    };
    void setAside(SetAside saved);
    std::optional<SetAside> setAside_;
    std::optional<notifications::NSUserNotification> moved_;
    std::vector<HotkeyCombo> taken_;
    std::optional<HotkeyCombo> replaced_;
    // Callbacks queued on the main loop check this token, so none reaches a destroyed manager.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The "Record Custom Hotkey" dialog: while it is open every key-down of the application is captured
// and consumed, but Escape alone, which cancels the dialog. A chord that cannot serve is not captured:
// the field says why instead, and replaces an earlier chord. Returns the captured combination when the
// user saves after pressing a key.
// `nameOf` names the chords it shows (by default their displayName).
// `refusalOf` judges the chords (by default HotkeyCombo::refusal with `nameOf`).
std::optional<HotkeyCombo> recordCustomHotkey(
    appkit::AlertPresenting& alerts, appkit::EventMonitoring& monitors, const HotkeyCombo& current,
    const std::function<std::string(const HotkeyCombo&)>& nameOf = {},
    const std::function<std::optional<std::string>(const HotkeyCombo&)>& refusalOf = {});
// The dialog for the manager's hotkey, its chords named and judged on this keyboard.
std::optional<HotkeyCombo> recordCustomHotkey(appkit::AlertPresenting& alerts, appkit::EventMonitoring& monitors,
                                              const HotkeyManager& manager);

}  // namespace quorvel
