/*
 * Translates the platform's virtual key codes to and from X keycodes through an XKB keyboard map,
 * and the platform's modifier flags to and from X modifier masks. Most virtual keys are matched by
 * the XKB name of the physical place they occupy, so a key keeps its code under any layout. F21 to
 * F35 are matched by keysym instead. Any other X key gets a code offset from unplacedKeyBase.
 * KeyboardMap fetches the symbols, key types and key names once, along with the active group, and
 * answers every later lookup from that copy. capName and isModifierKeysym work on keysyms alone.
 */
#include "Desktop/KeyCodes.hpp"

#include <X11/X.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace desktop {

namespace {

// The modifier flag bits that xModifiersForFlags and flagsForXModifiers translate; no other bits
// are read or produced.
constexpr uint64_t shiftFlag = 0x20000;
constexpr uint64_t controlFlag = 0x40000;
constexpr uint64_t optionFlag = 0x80000;
constexpr uint64_t commandFlag = 0x100000;

struct Place {
    int64_t code;
    std::string_view name;  // the XKB key name of its place
    unsigned long latin;    // the letter it types on an American keyboard, NoSymbol for other keys
};

// The places of the virtual keys, as XKB names them.
constexpr Place places[] = {
    {0, "AC01", XK_a},   {1, "AC02", XK_s},   {2, "AC03", XK_d},   {3, "AC04", XK_f},   {4, "AC06", XK_h},
    {5, "AC05", XK_g},   {6, "AB01", XK_z},   {7, "AB02", XK_x},   {8, "AB03", XK_c},   {9, "AB04", XK_v},
    {10, "LSGT", 0},     {11, "AB05", XK_b},  {12, "AD01", XK_q},  {13, "AD02", XK_w},  {14, "AD03", XK_e},
    {15, "AD04", XK_r},  {16, "AD06", XK_y},  {17, "AD05", XK_t},  {18, "AE01", 0},     {19, "AE02", 0},
    {20, "AE03", 0},     {21, "AE04", 0},     {22, "AE06", 0},     {23, "AE05", 0},     {24, "AE12", 0},
    {25, "AE09", 0},     {26, "AE07", 0},     {27, "AE11", 0},     {28, "AE08", 0},     {29, "AE10", 0},
    {30, "AD12", 0},     {31, "AD09", XK_o},  {32, "AD07", XK_u},  {33, "AD11", 0},     {34, "AD08", XK_i},
    {35, "AD10", XK_p},  {36, "RTRN", 0},     {37, "AC09", XK_l},  {38, "AC07", XK_j},  {39, "AC11", 0},
    {40, "AC08", XK_k},  {41, "AC10", 0},     {42, "BKSL", 0},     {43, "AB08", 0},     {44, "AB10", 0},
    {45, "AB06", XK_n},  {46, "AB07", XK_m},  {47, "AB09", 0},     {48, "TAB", 0},      {49, "SPCE", 0},
    {50, "TLDE", 0},     {51, "BKSP", 0},     {53, "ESC", 0},      {64, "FK17", 0},     {65, "KPDL", 0},
    {67, "KPMU", 0},     {69, "KPAD", 0},     {72, "VOL+", 0},     {73, "VOL-", 0},     {74, "MUTE", 0},
    {75, "KPDV", 0},     {76, "KPEN", 0},     {78, "KPSU", 0},     {79, "FK18", 0},     {80, "FK19", 0},
    {81, "KPEQ", 0},     {82, "KP0", 0},      {83, "KP1", 0},      {84, "KP2", 0},      {85, "KP3", 0},
    {86, "KP4", 0},      {87, "KP5", 0},      {88, "KP6", 0},      {89, "KP7", 0},      {90, "FK20", 0},
    {91, "KP8", 0},      {92, "KP9", 0},      {93, "AE13", 0},     {94, "AB11", 0},     {96, "FK05", 0},
    {97, "FK06", 0},     {98, "FK07", 0},     {99, "FK03", 0},     {100, "FK08", 0},    {101, "FK09", 0},
    {103, "FK11", 0},    {105, "FK13", 0},    {106, "FK16", 0},    {107, "FK14", 0},    {109, "FK10", 0},
    {110, "COMP", 0},    {111, "FK12", 0},    {113, "FK15", 0},    {114, "INS", 0},     {115, "HOME", 0},
    {116, "PGUP", 0},    {117, "DELE", 0},    {118, "FK04", 0},    {119, "END", 0},     {120, "FK02", 0},
    {121, "PGDN", 0},    {122, "FK01", 0},    {123, "LEFT", 0},    {124, "RGHT", 0},    {125, "DOWN", 0},
    {126, "UP", 0},
};

// Keys of the PC keyboard without an Apple counterpart.
constexpr Place pcPlaces[] = {{pauseKeyCode, "PAUS", 0}, {scrollLockKeyCode, "SCLK", 0}, {printKeyCode, "PRSC", 0}};

// keycodeOf and keyCodeOf map the codes f21KeyCode through f21KeyCode + 14 in order to XK_F21
// through XK_F35, found by keysym rather than by place.
constexpr int functionKeysByKeysym = 15;  // F21 to F35

// A linear search of both tables. A code in neither, such as 52, which places skips, gives
// nullptr.
const Place* placeOf(int64_t code) {
    for (const auto& place : places)
        if (place.code == code) return &place;
    for (const auto& place : pcPlaces)
        if (place.code == code) return &place;
    return nullptr;
}

// XKB key names fill exactly XkbKeyNameLength bytes, with no terminator when full. The wanted name
// is zero-padded to that length before a byte compare, so "TAB" matches a stored "TAB" followed by
// a zero byte, while "AC01" must match all four bytes.
bool sameName(const char (&keyName)[XkbKeyNameLength], std::string_view name) {
    char padded[XkbKeyNameLength] = {};
    std::memcpy(padded, name.data(), std::min<size_t>(name.size(), XkbKeyNameLength));
    return std::memcmp(keyName, padded, XkbKeyNameLength) == 0;
}

// The spacing accent of a dead key, as its cap shows it.
gunichar deadKeyAccent(unsigned long keysym) {
    // Keysyms missing from this table give 0, and capName then falls back to the keysym's own
    // Unicode value.
    constexpr std::pair<unsigned long, gunichar> accents[] = {
        {XK_dead_grave, 0x60},     {XK_dead_acute, 0xB4},       {XK_dead_circumflex, 0x5E}, {XK_dead_tilde, 0x7E},
        {XK_dead_macron, 0xAF},    {XK_dead_breve, 0x2D8},      {XK_dead_abovedot, 0x2D9},  {XK_dead_diaeresis, 0xA8},
        {XK_dead_abovering, 0x2DA}, {XK_dead_doubleacute, 0x2DD}, {XK_dead_caron, 0x2C7},    {XK_dead_cedilla, 0xB8},
        {XK_dead_ogonek, 0x2DB},
    };
    for (auto [sym, accent] : accents)
        if (sym == keysym) return accent;
    return 0;
}

}  // namespace

// A null display or a failed fetch leaves xkb_ null, and every lookup then answers nullopt,
// NoSymbol or 0. When the keyboard state cannot be read, group_ keeps its initial value.
KeyboardMap::KeyboardMap(Display* display) : display_(display) {
    if (!display_) return;
    xkb_ = XkbGetMap(display_, XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd);
    if (!xkb_) return;
    if (XkbGetNames(display_, XkbKeyNamesMask, xkb_) != Success) {
        // Without key names the place lookups cannot work, so the map is freed rather than kept
        // partly filled.
        XkbFreeKeyboard(xkb_, 0, True);
        xkb_ = nullptr;
        return;
    }
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) group_ = state.group;
}

KeyboardMap::~KeyboardMap() {
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
}

std::optional<unsigned int> KeyboardMap::keycodeOf(int64_t keyCode) const {
    if (!xkb_) return std::nullopt;
    // The unplaced range is the reverse of keyCodeOf's fallback: unplacedKeyBase + 9 gives X
    // keycode 9 if the map covers it.
    if (keyCode >= unplacedKeyBase) {
        const int64_t keycode = keyCode - unplacedKeyBase;
        if (keycode < xkb_->min_key_code || keycode > xkb_->max_key_code) return std::nullopt;
        return static_cast<unsigned int>(keycode);
    }
    if (keyCode >= f21KeyCode && keyCode < f21KeyCode + functionKeysByKeysym) {
        // f21KeyCode + 3 asks for XK_F24, and the first keycode whose unshifted symbol is XK_F24
        // wins.
        const unsigned long wanted = XK_F21 + static_cast<unsigned long>(keyCode - f21KeyCode);
        for (int keycode = xkb_->min_key_code; keycode <= xkb_->max_key_code; ++keycode)
            if (keysym(static_cast<unsigned int>(keycode), 0) == wanted) return static_cast<unsigned int>(keycode);
        return std::nullopt;
    }
    const Place* place = placeOf(keyCode);
    // Codes in neither table, or a map that has no key names, give no keycode.
    if (!place || !xkb_->names || !xkb_->names->keys) return std::nullopt;
    for (int keycode = xkb_->min_key_code; keycode <= xkb_->max_key_code; ++keycode)
        if (sameName(xkb_->names->keys[keycode].name, place->name)) {
            // A name the map gives a key without symbols is no key of this keyboard.
            if (XkbKeyNumSyms(xkb_, keycode) == 0) return std::nullopt;
            return static_cast<unsigned int>(keycode);
        }
    return std::nullopt;
}

std::optional<int64_t> KeyboardMap::keyCodeOf(unsigned int keycode) const {
    // A keycode outside the fetched map's range has no code.
    if (!xkb_ || keycode < xkb_->min_key_code || keycode > xkb_->max_key_code) return std::nullopt;
    if (xkb_->names && xkb_->names->keys) {
        const auto& name = xkb_->names->keys[keycode].name;
        for (const auto& place : places)
            if (sameName(name, place.name)) return place.code;
        for (const auto& place : pcPlaces)
            if (sameName(name, place.name)) return place.code;
    }
    // A key whose name is in neither table falls back to its unshifted keysym for F21 to F35.
    // Failing that, it gets unplacedKeyBase plus its X keycode, which keycodeOf reverses.
    const unsigned long unshifted = keysym(keycode, 0);
    if (unshifted >= XK_F21 && unshifted <= XK_F35) return f21KeyCode + static_cast<int64_t>(unshifted - XK_F21);
    return unplacedKeyBase + keycode;
}

int KeyboardMap::groupCount() const {
    // The largest number of groups any single key has; 0 when there is no map.
    int most = 0;
    if (!xkb_) return most;
    for (int keycode = xkb_->min_key_code; keycode <= xkb_->max_key_code; ++keycode)
        most = std::max(most, static_cast<int>(XkbKeyNumGroups(xkb_, keycode)));
    return most;
}

unsigned long KeyboardMap::keysym(unsigned int keycode, int level, int group) const {
    if (!xkb_ || keycode < xkb_->min_key_code || keycode > xkb_->max_key_code) return NoSymbol;
    const int groups = XkbKeyNumGroups(xkb_, keycode);
    if (groups == 0) return NoSymbol;
    // An out-of-range group wraps onto the key's own groups: asking for group 3 on a key with 2
    // groups reads group 1.
    group %= groups;
    // A level beyond the width of the key's type in that group gives NoSymbol rather than reading
    // past its symbols.
    if (level >= XkbKeyGroupWidth(xkb_, keycode, group)) return NoSymbol;
    return XkbKeySymEntry(xkb_, keycode, level, group);
}

size_t KeyboardMap::fingerprint() const {
    // The digest starts from the active group, so a group switch alone changes it. It then folds
    // in levels 0 and 1 of every key, using keysym's default group.
    size_t digest = static_cast<size_t>(group_);
    if (!xkb_) return digest;
    for (int keycode = xkb_->min_key_code; keycode <= xkb_->max_key_code; ++keycode)
        for (int level : {0, 1}) digest = digest * 1000003u ^ keysym(static_cast<unsigned int>(keycode), level);
    return digest;
}

std::optional<int64_t> KeyboardMap::keyTyping(unsigned long letter) const {
    if (!xkb_) return std::nullopt;
    const int groups = groupCount();
    // Searches the active group first, then the following groups, wrapping around. With 3 groups
    // and group_ 2 the order is 2, 0, 1. With no groups nothing is searched.
    for (int step = 0; step < groups; ++step) {
        const int group = (group_ + step) % groups;
        for (int keycode = xkb_->min_key_code; keycode <= xkb_->max_key_code; ++keycode) {
            // Keys lacking this group are skipped, because keysym would wrap the group onto one of
            // theirs and match the wrong group.
            if (XkbKeyNumGroups(xkb_, keycode) <= group) continue;
            // Only the unshifted level is compared, and the lowest matching keycode in the group
            // wins.
            if (keysym(static_cast<unsigned int>(keycode), 0, group) == letter)
                return keyCodeOf(static_cast<unsigned int>(keycode));
        }
    }
    return std::nullopt;
}

std::optional<unsigned long> latinLetterOf(int64_t keyCode) {
    const Place* place = placeOf(keyCode);
    // Places that type no American letter store 0, which is NoSymbol, so they and unknown codes
    // give nullopt.
    return place && place->latin ? std::optional(place->latin) : std::nullopt;
}

unsigned int xModifiersForFlags(uint64_t flags) {
    // Command goes to Control, Control to Mod4, Option to Mod1 and Shift to Shift.
    // flagsForXModifiers reverses exactly these four pairs and drops every other X modifier.
    unsigned int mask = 0;
    if (flags & shiftFlag) mask |= ShiftMask;
    if (flags & optionFlag) mask |= Mod1Mask;
    if (flags & commandFlag) mask |= ControlMask;
    if (flags & controlFlag) mask |= Mod4Mask;
    return mask;
}

uint64_t flagsForXModifiers(unsigned int state) {
    uint64_t flags = 0;
    if (state & ShiftMask) flags |= shiftFlag;
    if (state & Mod1Mask) flags |= optionFlag;
    if (state & ControlMask) flags |= commandFlag;
    if (state & Mod4Mask) flags |= controlFlag;
    return flags;
}

std::optional<std::string> capName(unsigned long unshifted, unsigned long shifted) {
    // Keypad keysyms get no cap name.
    if (unshifted >= XK_KP_Space && unshifted <= XK_KP_9) return std::nullopt;
    gunichar printed = deadKeyAccent(unshifted);
    if (!printed) printed = gdk_keyval_to_unicode(static_cast<guint>(unshifted));
    // Characters that are not graphic, spaces included, give no name.
    if (printed == 0 || !g_unichar_isgraph(printed)) return std::nullopt;
    // A letter key's cap shows its capital; the key of "é" and "2" shows "é".
    const gunichar capital = g_unichar_toupper(printed);
    // The capital is shown only when the shifted symbol is that capital or is missing. An a/A key
    // reads "A", but a key typing "é" that shifts to "2" keeps "é".
    if (capital != printed && (shifted == NoSymbol || gdk_keyval_to_unicode(static_cast<guint>(shifted)) == capital))
        printed = capital;
    // The eight zeroed bytes hold the at most six bytes g_unichar_to_utf8 writes, and the zeros
    // that follow end the string.
    char utf8[8] = {};
    g_unichar_to_utf8(printed, utf8);
    return std::string(utf8);
}

bool isModifierKeysym(unsigned long keysym) {
    // Counts the contiguous keysym range from Shift_L to Hyper_R (Shift, Control, the locks, Meta,
    // Alt, Super and Hyper), the ISO lock and group keys, Mode_switch and Num_Lock.
    return (keysym >= XK_Shift_L && keysym <= XK_Hyper_R) || (keysym >= XK_ISO_Lock && keysym <= XK_ISO_Last_Group_Lock) ||
           keysym == XK_Mode_switch || keysym == XK_Num_Lock;
}

}  // namespace desktop
