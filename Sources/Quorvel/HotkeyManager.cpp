/*
 * Implements the dictation hotkey. HotkeyCombo turns virtual key codes and modifier bits into
 * names and JSON, and decides whether a chord may serve. HotkeyManager keeps the current chord,
 * loads and saves it in user defaults, and drops its key-downs through a session event tap.
 * startTap reads saved_, which loadSaved sets, so a saved choice is protected from the preset
 * fallback only when it is loaded first. taken_ records the chords the tap could not get, and
 * isActive and notice read it. Key presses and layout changes reach the callbacks only through the
 * main executor or the events observer, each guarded by the alive_ token.
 */
#include "Quorvel/HotkeyManager.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Foundation/DecodingError.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Quorvel/Injector.hpp"

namespace quorvel {

namespace {

// Virtual key codes of the keys this keyboard has, named as their caps show them; no other key has a
// name.
constexpr std::pair<int64_t, std::string_view> keyNames[] = {
    {0, "A"},  {1, "S"},  {2, "D"},  {3, "F"},  {4, "H"},  {5, "G"},  {6, "Z"},  {7, "X"},  {8, "C"},
    {9, "V"},  {11, "B"}, {12, "Q"}, {13, "W"}, {14, "E"}, {15, "R"}, {16, "Y"}, {17, "T"}, {31, "O"},
    {32, "U"}, {34, "I"}, {35, "P"}, {37, "L"}, {38, "J"}, {40, "K"}, {45, "N"}, {46, "M"},
    {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {23, "5"}, {22, "6"}, {26, "7"}, {28, "8"}, {25, "9"}, {29, "0"},
    {27, "-"}, {24, "="}, {33, "["}, {30, "]"}, {42, "\\"}, {41, ";"}, {39, "'"}, {50, "`"}, {43, ","}, {47, "."},
    {44, "/"},
    {49, "Space"}, {36, "Return"}, {48, "Tab"}, {51, "Backspace"}, {53, "Esc"}, {117, "Delete"},
    {114, "Insert"}, {115, "Home"}, {119, "End"}, {116, "Page Up"}, {121, "Page Down"},
    {123, "Left"}, {124, "Right"}, {126, "Up"}, {125, "Down"},
    {122, "F1"}, {120, "F2"}, {99, "F3"}, {118, "F4"}, {96, "F5"}, {97, "F6"}, {98, "F7"}, {100, "F8"},
    {101, "F9"}, {109, "F10"}, {103, "F11"}, {111, "F12"}, {105, "F13"}, {107, "F14"}, {113, "F15"},
    {106, "F16"}, {64, "F17"}, {79, "F18"}, {80, "F19"}, {90, "F20"},
    {quartz::kVK_Pause, "Pause"}, {quartz::kVK_ScrollLock, "Scroll Lock"}, {quartz::kVK_Print, "Print"},
    {110, "Menu"}, {72, "Volume Up"}, {73, "Volume Down"}, {74, "Mute"},
    {82, "Keypad 0"}, {83, "Keypad 1"}, {84, "Keypad 2"}, {85, "Keypad 3"}, {86, "Keypad 4"}, {87, "Keypad 5"},
    {88, "Keypad 6"}, {89, "Keypad 7"}, {91, "Keypad 8"}, {92, "Keypad 9"}, {65, "Keypad ."}, {67, "Keypad *"},
    {69, "Keypad +"}, {75, "Keypad /"}, {78, "Keypad -"}, {81, "Keypad ="}, {76, "Enter"}, {71, "Clear"},
};

// F1 to F20 as the Apple keyboard numbers them.
constexpr int64_t appleFunctionKeys[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90};

// Escape with no modifier held passes through the recording dialog so it cancels there; it is also
// outside servesAlone, so it never serves alone.
constexpr int64_t escapeKeyCode = 53;

// Why a hotkey whose key the keyboard lacks is not used, saved or chosen.
constexpr std::string_view noSuchKey = "this keyboard has no such key";

}  // namespace

// Searches keyNames in order. A code that is not in it but lies within kVK_F21..kVK_F35 is named
// by its offset: kVK_F21 gives "F21" and kVK_F21 + 2 gives "F23". Any other code gives
// "Key(<code>)".
std::string HotkeyCombo::keyName(int64_t keyCode) {
    for (auto& [code, name] : keyNames)
        if (code == keyCode) return std::string(name);
    if (keyCode >= quartz::kVK_F21 && keyCode <= quartz::kVK_F35) return "F" + std::to_string(21 + keyCode - quartz::kVK_F21);
    return "Key(" + std::to_string(keyCode) + ")";
}

bool HotkeyCombo::servesAlone(int64_t keyCode) {
    // F1-F20 come from appleFunctionKeys. F21-F35 are the contiguous range kVK_F21..kVK_F35, the
    // same range keyName names.
    return std::find(std::begin(appleFunctionKeys), std::end(appleFunctionKeys), keyCode) != std::end(appleFunctionKeys) ||
           (keyCode >= quartz::kVK_F21 && keyCode <= quartz::kVK_F35) || keyCode == quartz::kVK_Pause ||
           keyCode == quartz::kVK_ScrollLock;
}

bool HotkeyCombo::matches(int64_t eventKeyCode, uint64_t eventFlags) const {
    // Only the four modifier bits of the event count, so flags outside modifierMask never block a
    // match or make one.
    const uint64_t held = eventFlags & modifierMask;
    // Example: Alt+Space (modifiers 0x80000) matches a Space press with flags 0xA0000 (Alt and
    // Shift), because the held bits include 0x80000. A combo with modifiers 0 matches Space
    // whatever is held.
    return eventKeyCode == keyCode && (modifiers == 0 || (held & modifiers) == modifiers);
}

bool HotkeyCombo::typesText(int64_t keyCode) {
    // The letter, digit and punctuation keys with Return, Tab, Space and Backspace (0-51; Esc is 53),
    // forward Delete, and the keypad's digits, point, operators and Enter.
    constexpr int64_t keypad[] = {65, 67, 69, 75, 76, 78, 81, 82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
    // The range 0-51 stops below Esc (53), so Esc is judged only by servesAlone.
    return (keyCode >= 0 && keyCode <= 51) || keyCode == 117 ||
           std::find(std::begin(keypad), std::end(keypad), keyCode) != std::end(keypad);
}

std::vector<HotkeyCombo> HotkeyCombo::americanPasteChords() {
    std::vector<HotkeyCombo> chords;
    for (auto keystroke : {PasteKeystroke::commandV, PasteKeystroke::commandShiftV, PasteKeystroke::shiftInsert}) {
        const auto chord = Injector::chordOf(keystroke);
        // Only the key and flags are kept. The flags become the combo's modifiers, which is what
        // refusal compares.
        chords.push_back({chord.key, chord.flags});
    }
    return chords;
}

std::optional<std::string> HotkeyCombo::refusal(const std::function<std::string(const HotkeyCombo&)>& nameOf,
                                                const std::vector<HotkeyCombo>& pasted) const {
    // Without nameOf, each chord is named by HotkeyCombo::displayName, which never asks the
    // keyboard's layout.
    const auto name = [&](const HotkeyCombo& chord) { return nameOf ? nameOf(chord) : chord.displayName(); };
    // Shift does not count here: Shift+R is still alone, so it is refused below as a key that
    // types text.
    const bool alone = !(modifiers & (command | option | control));
    // Tested first, so a text key alone is refused for typing before any other test. The reason
    // names the bare key, without Shift.
    if (typesText(keyCode) && alone) return name(HotkeyCombo{keyCode, 0}) + " types text: add Ctrl, Alt or Super";
    // Each paste chord is tested as if it were a key-down. This combo is refused when its key
    // matches and all of its modifiers are among that paste chord's flags.
    for (const auto& chord : pasted)
        if (matches(chord.keyCode, chord.modifiers)) return "Quorvel pastes with " + name(chord);
    // Only a chord without Ctrl, Alt or Super reaches this test. Function keys, Pause and Scroll
    // Lock may serve alone.
    if (alone && !servesAlone(keyCode))
        return name(HotkeyCombo{keyCode, 0}) + " is a key other applications need: add Ctrl, Alt or Super";
    return std::nullopt;
}

std::string HotkeyCombo::displayName() const { return displayName(keyName(keyCode)); }

// Modifiers are written in this fixed order whatever the bits are; option|control with Space gives
// "Alt+Super+Space".
std::string HotkeyCombo::displayName(std::string_view key) const {
    std::string name;
    if (modifiers & command) name += "Ctrl+";
    if (modifiers & option) name += "Alt+";
    if (modifiers & shift) name += "Shift+";
    if (modifiers & control) name += "Super+";
    return name + std::string(key);
}

std::string HotkeyCombo::encode() const {
    foundation::JSONWriter writer;
    // Both members are written as integers; decode requires exactly these two names.
    writer.beginObject().field("keyCode", keyCode).field("modifiers", modifiers).endObject();
    return writer.str();
}

HotkeyCombo HotkeyCombo::decode(std::string_view json) {
    using foundation::DecodingError;
    // The outer catch turns a parse failure, or any JSONError not caught below, into dataCorrupted
    // "not valid JSON".
    try {
        auto document = foundation::JSONDocument::parse(json);
        auto root = document.root();
        if (!root.isObject())
            throw DecodingError(DecodingError::Case::typeMismatch, "Expected to decode a dictionary.");
        // Each member must exist and be a number before it is converted. A missing one is
        // keyNotFound and a non-number is typeMismatch, both naming the key.
        auto member = [&](std::string_view key) {
            auto value = root.member(key);
            if (!value.exists())
                throw DecodingError(DecodingError::Case::keyNotFound, {std::string(key)},
                                    "No value associated with key \"" + std::string(key) + "\".");
            if (!value.isNumber())
                throw DecodingError(DecodingError::Case::typeMismatch, {std::string(key)},
                                    "Expected to decode a number.");
            return value;
        };
        auto keyCodeValue = member("keyCode");
        auto modifiersValue = member("modifiers");
        HotkeyCombo combo;
        // When asInt64 rejects the number it throws JSONError. That is rethrown here as
        // dataCorrupted naming keyCode, with the error's own description.
        try {
            combo.keyCode = keyCodeValue.asInt64();
        } catch (const foundation::JSONError& error) {
            throw DecodingError(DecodingError::Case::dataCorrupted, {"keyCode"}, error.localizedDescription());
        }
        try {
            combo.modifiers = modifiersValue.asUInt64();
        } catch (const foundation::JSONError& error) {
            throw DecodingError(DecodingError::Case::dataCorrupted, {"modifiers"}, error.localizedDescription());
        }
        return combo;
    } catch (const foundation::JSONError&) {
        throw DecodingError(DecodingError::Case::dataCorrupted, "The given data was not valid JSON.");
    }
}

const std::vector<HotkeyPreset>& HotkeyPreset::all() {
    // Built once, on the first call. This order is the order startTap tries the presets when the
    // default is held elsewhere.
    static const std::vector<HotkeyPreset> presets{
        {"Alt+Space", HotkeyCombo{49, HotkeyCombo::option}},
        {"Ctrl+Shift+R", HotkeyCombo{15, HotkeyCombo::command | HotkeyCombo::shift}},
        {"F5", HotkeyCombo{96, 0}},
    };
    return presets;
}

HotkeyManager::HotkeyManager(quartz::EventServices& events, foundation::UserDefaults& defaults,
                             foundation::MainExecutor& mainExecutor, PrintLine print)
    : events_(events), defaults_(defaults), mainExecutor_(mainExecutor), print_(std::move(print)) {
    // The services outlive the manager and keep the observer: it checks that the manager is there.
    events_.observeKeyboardLayout([this, alive = std::weak_ptr<bool>(alive_)] {
        // The services outlive the manager, so this can fire after it is gone. The weak_ptr
        // expires with the manager's alive_, and the call then does nothing.
        if (alive.expired()) return;
        // Copied before the call, and skipped when no handler is set.
        if (auto run = layoutChanged) run();
    });
}

HotkeyManager::~HotkeyManager() {
    // Invalidating stops the event system from calling handleEvent through the captured this.
    if (tap_) tap_->invalidate();
}

std::optional<std::string> HotkeyManager::refusal(const HotkeyCombo& chord) const {
    std::vector<HotkeyCombo> pasted;
    // Converted to HotkeyCombo so they go through the same matches test as any key-down.
    for (const auto& pressed : Injector::pasteChords(events_)) pasted.push_back({pressed.key, pressed.flags});
    return chord.refusal([this](const HotkeyCombo& named) { return displayName(named); }, pasted);
}

std::string HotkeyManager::displayName(const HotkeyCombo& chord) const {
    // Only codes that fit a CGKeyCode (0-0xFFFF) are sent to the layout. Any other code falls back
    // to keyName, e.g. "Key(70000)".
    const auto cap = chord.keyCode >= 0 && chord.keyCode <= 0xFFFF
                         ? events_.keyCapName(static_cast<quartz::CGKeyCode>(chord.keyCode))
                         : std::nullopt;
    return cap ? chord.displayName(*cap) : chord.displayName();
}

void HotkeyManager::loadSaved() {
    // Cleared first, so a second load reports only its own outcome.
    setAside_.reset();
    moved_.reset();
    // Told once, here: without the settings no saved hotkey can be known (and a choice lasts this run).
    if (auto why = defaults_.readFailure()) {
        setAside({"", "Quorvel's settings cannot be read: " + *why});
        return;
    }
    auto data = defaults_.data(hotkeyDefaultsKey);
    // No data and no damage means nothing was saved: no console line, and the current combo stays.
    if (!data) {
        if (defaults_.isDamaged(hotkeyDefaultsKey)) setAside({"", "its saved value is damaged"});
        return;
    }
    HotkeyCombo saved;
    try {
        saved = HotkeyCombo::decode(*data);
    } catch (const foundation::DecodingError&) {
        setAside({"", "its saved value is damaged"});
        return;
    }
    // Written by hand, or by another program: bits that are no modifier would be matched as none, and
    // a key the keyboard lacks could never be pressed (nor grabbed: it would read as held elsewhere).
    if (saved.modifiers & ~HotkeyCombo::modifierMask) {
        setAside({"", "its modifiers " + std::to_string(saved.modifiers) + " hold bits that name no modifier key"});
        return;
    }
    // Tested before refusal, so a missing key is reported as such rather than judged as a chord.
    if (!onThisKeyboard(saved)) {
        setAside({displayName(saved), std::string(noSuchKey)});
        return;
    }
    // Saved before such chords were refused: it would take keys from every application's typing, or
    // start a recording at each paste. The current hotkey serves, as for a damaged value.
    if (auto why = refusal(saved)) {
        setAside({displayName(saved), *why});
        return;
    }
    // Only a value that passed every check replaces combo. saved_ then keeps startTap from
    // swapping it for a preset.
    combo = saved;
    saved_ = true;
    // The same bytes name a letter's key by its place now and, before, the key that typed the letter:
    // the hotkey stays where it is saved, and the user hears once where that is when this layout types
    // the letter elsewhere.
    if (defaults_.data(hotkeyByPlaceDefaultsKey)) return;
    const auto typing = events_.keyForShortcut(static_cast<quartz::CGKeyCode>(saved.keyCode));
    // When the layout gives no key for the saved code, or gives the same code, nothing has moved
    // and nothing is told.
    if (!typing || *typing == saved.keyCode) return;
    // keyName gives the American cap of the place, while displayName(saved) uses this layout's
    // cap, so the two differ where the layouts do.
    const std::string letter = HotkeyCombo::keyName(saved.keyCode);
    const std::string here = displayName(saved);
    print_("[Quorvel] The hotkey " + here + " is on the key at the place of " + letter +
           " on an American keyboard; an earlier Quorvel kept it on the key that types " + letter + ".");
    // Kept for movedNotice. The cap printed falls back to the American letter when the layout
    // names none.
    moved_ = notifications::NSUserNotification{
        "The hotkey is now " + here,
        "Quorvel keeps a hotkey on its key's place, whatever the layout prints there: the hotkey saved as " +
            saved.displayName() + " is the key that prints " + events_.keyCapName(static_cast<quartz::CGKeyCode>(saved.keyCode)).value_or(letter) +
            " here. If that is not your key, record it again in the Quorvel menu."};
    // Written so later loads stop at the flag check above.
    defaults_.setData(hotkeyByPlaceDefaultsKey, "true");
}

void HotkeyManager::setAside(SetAside saved) {
    // An empty name drops the hotkey and its space: "The saved hotkey is not used (...)."
    print_("[Quorvel] The saved hotkey " + (saved.name.empty() ? std::string() : saved.name + " ") + "is not used (" +
           saved.why + ").");
    setAside_ = std::move(saved);
}

bool HotkeyManager::onThisKeyboard(const HotkeyCombo& chord) const {
    // Uses the same range guard as displayName before the CGKeyCode cast; a code out of range is
    // never on this keyboard.
    return chord.keyCode >= 0 && chord.keyCode <= 0xFFFF && events_.hasKey(static_cast<quartz::CGKeyCode>(chord.keyCode));
}

notifications::NSUserNotification HotkeyManager::notice(std::string title, std::string why) const {
    // Only an ASCII lowercase first letter is raised: "its saved value is damaged" becomes "Its
    // saved value is damaged".
    if (!why.empty() && why.front() >= 'a' && why.front() <= 'z') why.front() = static_cast<char>(why.front() - 'a' + 'A');
    // isActive chooses the tail. With a tap and the current hotkey not taken, the notice names
    // that hotkey; otherwise it points to the menu.
    const std::string instead = isActive() ? displayName() + " starts and stops dictation; choose another hotkey in the Quorvel menu."
                                           : "Dictate from the Quorvel menu, or choose another hotkey there.";
    return {std::move(title), why + ". " + instead};
}

std::optional<notifications::NSUserNotification> HotkeyManager::setAsideNotice() const {
    if (!setAside_) return std::nullopt;
    return notice("The saved hotkey " + (setAside_->name.empty() ? std::string() : setAside_->name + " ") + "is not used",
                  setAside_->why);
}

void HotkeyManager::save() {
    // The by-place flag goes with every save, so loadSaved never treats a hotkey saved now as an
    // earlier letter hotkey.
    defaults_.setData(hotkeyDefaultsKey, combo.encode());
    defaults_.setData(hotkeyByPlaceDefaultsKey, "true");
    saved_ = true;
    // A saved choice ends any preset substitution made in startTap, so replaced() becomes empty.
    replaced_.reset();
    // Every change of the hotkey is saved: the tap hears of it here.
    if (tap_ && !watchCombo()) reportTaken(combo);
}

std::optional<notifications::NSUserNotification> HotkeyManager::choose(const HotkeyCombo& chosen) {
    const std::string name = displayName(chosen);
    // Asked for, the missing key would read as held elsewhere, and the tap would let go of the hotkey
    // in use for nothing.
    if (!onThisKeyboard(chosen)) {
        // Nothing is assigned or saved, so combo and the key the tap watches stay as they were.
        print_("[Quorvel] The hotkey " + name + " is not used (" + std::string(noSuchKey) + ").");
        return notice("The hotkey " + name + " is not used", std::string(noSuchKey));
    }
    // Assigned before save, since save writes and watches combo.
    combo = chosen;
    save();
    // Each change rewrites the whole store: the last write tells whether the choice is kept.
    const auto unsaved = defaults_.writeFailure();
    if (!unsaved) return std::nullopt;
    const std::string why = "Quorvel's settings cannot be written: " + *unsaved;
    print_("[Quorvel] The hotkey " + name + " is not saved (" + why + "): it is the hotkey until Quorvel ends.");
    return notifications::NSUserNotification{"The hotkey " + name + " is not saved",
                                             why + ". " + name + " is the hotkey until Quorvel ends."};
}

bool HotkeyManager::isTaken(const HotkeyCombo& chord) const {
    // Compares key and modifiers through the defaulted operator==.
    return std::find(taken_.begin(), taken_.end(), chord) != taken_.end();
}

bool HotkeyManager::watchCombo() {
    if (!tap_) return false;
    // A code outside CGKeyCode's range counts as not watched, and so as taken.
    const bool watching = combo.keyCode >= 0 && combo.keyCode <= 0xFFFF &&
                          tap_->watchKey(static_cast<quartz::CGKeyCode>(combo.keyCode), combo.modifiers);
    // Erasing and then adding keeps each chord at most once in taken_. A chord freed since the
    // last ask leaves the list.
    std::erase(taken_, combo);
    if (!watching) taken_.push_back(combo);
    return watching;
}

void HotkeyManager::reportTaken(const HotkeyCombo& chord) {
    print_("[Quorvel] The hotkey " + displayName(chord) + " is held by another application.");
}

void HotkeyManager::startTap() {
    // A second call with a tap in place does nothing. After a failed creation tap_ stays empty, so
    // a later call tries again.
    if (tap_) return;
    // A default (not listen-only) tap at the head of the session stream, so handleEvent can drop
    // the hotkey's key-downs before other applications get them.
    tap_ = events_.tapCreate(quartz::CGEventTapLocation::sessionEventTap, quartz::CGEventTapPlacement::headInsertEventTap,
                             quartz::CGEventTapOptions::defaultTap, quartz::CGEventMaskBit(quartz::CGEventType::keyDown),
                             [this](quartz::CGEventType type, const quartz::CGEvent& event) {
                                 return handleEvent(type, event);
                             });
    if (!tap_) {
        // tap_ stays empty, so isActive is false and save asks nothing of the tap.
        print_("[Quorvel] Failed to create event tap. Check Accessibility permissions.");
        return;
    }
    tap_->addToMainRunLoop();
    tap_->enable(true);
    if (watchCombo()) return;
    reportTaken(combo);
    // A loaded choice is kept even when held elsewhere; it stays listed in taken_.
    if (saved_) return;
    const HotkeyCombo wanted = combo;
    for (const auto& preset : HotkeyPreset::all()) {
        if (preset.combo == wanted) continue;
        combo = preset.combo;
        // Each preset that fails stays in taken_. The first that succeeds serves unsaved, and
        // replaced_ remembers the chord asked for.
        if (watchCombo()) {
            replaced_ = wanted;
            return;
        }
    }
    // Nothing can be had: the default stays, with whatever of it the tap still gets.
    combo = wanted;
    // Asking again points the tap back at the default after the presets' asks, and marks it in
    // taken_ once more.
    watchCombo();
}

std::optional<quartz::CGEvent> HotkeyManager::handleEvent(quartz::CGEventType type, const quartz::CGEvent& event) {
    // Other event types pass unchanged, as do key-downs of other chords.
    if (type != quartz::CGEventType::keyDown) return event;
    if (!combo.matches(event.keyboardEventKeycode, event.flags)) return event;
    // One press is one toggle: the repeats of a held key are swallowed too, and do nothing.
    if (event.keyboardEventAutorepeat) return std::nullopt;
    // Returning nullopt drops the event. The callback runs later on the main executor, not inside
    // the tap, and not at all once the manager is gone.
    mainExecutor_.post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        if (auto run = callback) run();
    });
    return std::nullopt;
}

std::optional<HotkeyCombo> recordCustomHotkey(appkit::AlertPresenting& alerts, appkit::EventMonitoring& monitors,
                                              const HotkeyManager& manager) {
    // Judges chords with the manager's refusal, so the current layout's paste chords count, and
    // names them with the layout's caps.
    return recordCustomHotkey(
        alerts, monitors, manager.combo, [&](const HotkeyCombo& chord) { return manager.displayName(chord); },
        [&](const HotkeyCombo& chord) { return manager.refusal(chord); });
}

std::optional<HotkeyCombo> recordCustomHotkey(appkit::AlertPresenting& alerts, appkit::EventMonitoring& monitors,
                                              const HotkeyCombo& current,
                                              const std::function<std::string(const HotkeyCombo&)>& nameOf,
                                              const std::function<std::optional<std::string>(const HotkeyCombo&)>& refusalOf) {
    const auto name = [&](const HotkeyCombo& chord) { return nameOf ? nameOf(chord) : chord.displayName(); };
    appkit::NSAlert alert;
    alert.messageText = "Record Custom Hotkey";
    alert.informativeText = "Press the key combination you want to use, then click Save.\n\nCurrent: " + name(current);
    alert.addButton("Cancel");
    alert.addButton("Save");
    // Shared, so the monitor's handler can update the text field while the alert holds it as its
    // accessory view.
    auto field = std::make_shared<appkit::NSTextField>(appkit::NSRect(0, 0, 250, 24));
    field->placeholderString = "Click here and press your hotkey...";
    field->isEditable = false;
    field->alignment = appkit::NSTextAlignment::center;
    alert.accessoryView = field;

    std::optional<HotkeyCombo> captured;
    auto monitor = monitors.addLocalMonitorForEvents(appkit::NSEventMaskKeyDown, [&](const appkit::NSEvent& event) {
        // Escape alone is the dialog's own Cancel, as in any dialog.
        if (event.keyCode == escapeKeyCode && (event.modifierFlags & HotkeyCombo::modifierMask) == 0)
            return std::optional<appkit::NSEvent>(event);
        // Only the four modifier bits are kept, so a recorded combo never holds other flags.
        const HotkeyCombo pressed{event.keyCode, event.modifierFlags & HotkeyCombo::modifierMask};
        // A refused chord is shown with the reason, and Save then keeps the hotkey as it is.
        const auto why = refusalOf ? refusalOf(pressed) : pressed.refusal(name);
        // A refused press clears any earlier capture, so Save after it returns nothing and the
        // hotkey stays.
        captured = why ? std::nullopt : std::optional(pressed);
        field->setStringValue(why ? *why : name(pressed));
        // An empty result consumes the key-down, so the alert does not receive it.
        return std::optional<appkit::NSEvent>();
    });
    // Blocks until a button is clicked; the handler runs for each key-down meanwhile.
    const appkit::NSModalResponse response = alerts.runModal(alert);
    // Removed before returning, since the handler holds references to captured, field and name.
    monitors.removeMonitor(monitor);
    // The buttons were added Cancel then Save, so the second-button return is Save. Save with no
    // captured chord returns nothing, as Cancel does.
    if (response == appkit::NSAlertSecondButtonReturn && captured) return captured;
    return std::nullopt;
}

}  // namespace quorvel
