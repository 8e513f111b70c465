#pragma once
// Quartz event services: session-wide event taps, and synthetic keyboard events posted as if typed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quartz {

using CGKeyCode = uint16_t;  // virtual key code
using CGEventFlags = uint64_t;
using CGEventMask = uint64_t;

// Virtual key codes of PC keys the Apple keyboard lacks: Pause, Scroll Lock, Print, then F21 to F35
// in order. A key without a code of its own is kVK_UnplacedBase + the desktop's own number for it.
inline constexpr CGKeyCode kVK_Pause = 0x100;
inline constexpr CGKeyCode kVK_ScrollLock = 0x101;
inline constexpr CGKeyCode kVK_Print = 0x102;
inline constexpr CGKeyCode kVK_F21 = 0x103;
inline constexpr CGKeyCode kVK_F35 = kVK_F21 + 14;
inline constexpr CGKeyCode kVK_UnplacedBase = 0x200;

inline constexpr CGEventFlags kCGEventFlagMaskShift = 0x20000;
inline constexpr CGEventFlags kCGEventFlagMaskControl = 0x40000;
inline constexpr CGEventFlags kCGEventFlagMaskAlternate = 0x80000;
inline constexpr CGEventFlags kCGEventFlagMaskCommand = 0x100000;

enum class CGEventType : uint32_t {
    null = 0,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    // Notices, not events: the system switched the tap off.
    tapDisabledByTimeout = 0xFFFFFFFE,
    tapDisabledByUserInput = 0xFFFFFFFF,
};

// The notices have no bit: they reach every tap.
inline constexpr CGEventMask CGEventMaskBit(CGEventType type) {
    const auto bit = static_cast<uint32_t>(type);
    return bit < 64 ? CGEventMask{1} << bit : 0;
}

struct CGEvent {
    CGEventType type = CGEventType::null;
    int64_t keyboardEventKeycode = 0;  // the keyboard event's key-code field
    CGEventFlags flags = 0;
    // A key-down the keyboard repeats because the key is held, not a new press.
    bool keyboardEventAutorepeat = false;
    bool operator==(const CGEvent&) const = default;
};

enum class CGEventTapLocation { hidEventTap, sessionEventTap, annotatedSessionEventTap };
enum class CGEventTapPlacement { headInsertEventTap, tailAppendEventTap };
enum class CGEventTapOptions { defaultTap, listenOnly };

// Called for every event the tap sees: returns the event to pass on, or nothing to swallow it.
using CGEventTapCallBack = std::function<std::optional<CGEvent>(CGEventType type, const CGEvent& event)>;

// An installed tap. It sees events only once added to the main run loop and enabled; invalidating
// it (or dropping the last reference) removes it, and its callback is never called again.
class CFMachPort {
public:
    virtual ~CFMachPort() = default;
    // Makes a run-loop source for the port and adds it to the main run loop in the common modes.
    virtual void addToMainRunLoop() = 0;
    virtual void enable(bool enabled) = 0;
    virtual void invalidate() = 0;
    // The key and modifiers its owner acts on. A tap that cannot see every key (a desktop where keys
    // are grabbed one by one) watches this one, asking for it afresh at every call; a tap that sees all
    // keys ignores it. False when the key cannot reach the tap: another application holds that very
    // chord, or the keyboard has no such key.
    virtual bool watchKey(CGKeyCode, CGEventFlags) { return true; }
};

class EventServices {
public:
    virtual ~EventServices() = default;
    // Nothing when the system refuses the tap (no permission to watch the keyboard).
    virtual std::shared_ptr<CFMachPort> tapCreate(CGEventTapLocation location, CGEventTapPlacement placement,
                                                  CGEventTapOptions options, CGEventMask eventsOfInterest,
                                                  CGEventTapCallBack callback) = 0;
    // A key-down or key-up of the virtual key, without an event source; nothing when it cannot be made.
    virtual std::optional<CGEvent> createKeyboardEvent(CGKeyCode virtualKey, bool keyDown) = 0;
    // Posted with its flags and nothing else: modifier keys the user holds meanwhile do not add to them.
    virtual void post(CGEventTapLocation tap, const CGEvent& event) = 0;
    // The keyboard as it is now, for the whole session: whether the key is down, and the modifier flags
    // of the modifier keys that are down. Without a way to tell, nothing is down.
    virtual bool keyState(CGKeyCode) const { return false; }
    virtual CGEventFlags flagsState() const { return 0; }
    // What the key prints unshifted on the keyboard's current layout, as its cap shows it ("1", "&",
    // "Ö"); nothing for a key that prints nothing, that the keyboard lacks, or without a way to tell.
    virtual std::optional<std::string> keyCapName(CGKeyCode) const { return std::nullopt; }
    // Whether the keyboard has the key; without a way to tell, every key is there.
    virtual bool hasKey(CGKeyCode) const { return true; }
    // The key to press for the shortcut of a letter key (V of Command-V): where the keyboard's layout
    // types that letter on another key, or only in another of its layouts, that key; the key itself
    // without a way to tell. Nothing where no layout of the keyboard types the letter (a Russian
    // layout alone): programs then find no such letter to match the shortcut against.
    virtual std::optional<CGKeyCode> keyForShortcut(CGKeyCode virtualKey) const { return virtualKey; }
    // Runs `changed` on the main thread whenever the keyboard's layout changes (another map, or another
    // of its layouts chosen), so that names taken from keyCapName can be taken afresh. The services
    // keep it for their life.
    virtual void observeKeyboardLayout(std::function<void()> changed) { (void)changed; }
};

}  // namespace quartz
