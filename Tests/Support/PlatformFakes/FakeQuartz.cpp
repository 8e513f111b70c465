#include "PlatformFakes/FakeQuartz.hpp"

#include <algorithm>

namespace fakes {

struct FakeEventServices::Tap : quartz::CFMachPort {
    const FakeEventServices* services = nullptr;
    quartz::CGEventTapLocation location;
    quartz::CGEventTapOptions options;
    quartz::CGEventMask mask;
    quartz::CGEventTapCallBack callback;
    bool inRunLoop = false;
    bool enabled = false;
    bool valid = true;

    void addToMainRunLoop() override { inRunLoop = true; }
    void enable(bool on) override { enabled = on; }
    void invalidate() override {
        valid = false;
        // Clearing the callback is enough to keep deliver from calling this tap again, even while
        // a copy of the tap list still holds it.
        callback = nullptr;
    }
    // As on a desktop, a key the keyboard lacks cannot be had either.
    bool watchKey(quartz::CGKeyCode key, quartz::CGEventFlags flags) override {
        return services->hasKey(key) && !services->isHeldElsewhere(key, flags);
    }
};

// Key code and flags must both equal a held pair exactly; the same key with other flags is not
// held elsewhere.
bool FakeEventServices::isHeldElsewhere(int64_t keyCode, quartz::CGEventFlags flags) const {
    return std::find(heldElsewhere.begin(), heldElsewhere.end(), std::pair<quartz::CGKeyCode, quartz::CGEventFlags>(
                                                                     static_cast<quartz::CGKeyCode>(keyCode), flags)) !=
           heldElsewhere.end();
}

std::shared_ptr<quartz::CFMachPort> FakeEventServices::tapCreate(quartz::CGEventTapLocation location,
                                                                 quartz::CGEventTapPlacement placement,
                                                                 quartz::CGEventTapOptions options,
                                                                 quartz::CGEventMask eventsOfInterest,
                                                                 quartz::CGEventTapCallBack callback) {
    // With refuseTaps set, no tap is made and nothing is recorded.
    if (refuseTaps) return nullptr;
    auto tap = std::make_shared<Tap>();
    tap->services = this;
    tap->location = location;
    tap->options = options;
    tap->mask = eventsOfInterest;
    tap->callback = std::move(callback);
    // A head-inserted tap goes first, so it sees and may rewrite an event before every older tap.
    if (placement == quartz::CGEventTapPlacement::headInsertEventTap)
        taps_.insert(taps_.begin(), tap);
    else
        taps_.push_back(tap);
    return tap;
}

std::optional<quartz::CGEvent> FakeEventServices::createKeyboardEvent(quartz::CGKeyCode virtualKey, bool keyDown) {
    if (failEventCreation) return std::nullopt;
    return quartz::CGEvent{keyDown ? quartz::CGEventType::keyDown : quartz::CGEventType::keyUp, virtualKey, 0};
}

std::optional<quartz::CGEvent> FakeEventServices::deliver(const quartz::CGEvent& event) {
    // Only the flag bits kept by this mask take part in the held-chord comparison.
    if (event.type == quartz::CGEventType::keyDown &&
        isHeldElsewhere(event.keyboardEventKeycode, event.flags & 0x1E0000))
        return std::nullopt;  // the application that holds the chord takes it
    std::optional<quartz::CGEvent> current = event;
    // A copy: a callback may install or drop taps.
    auto taps = taps_;
    for (auto& weak : taps) {
        auto tap = weak.lock();
        if (!tap || !tap->valid || !tap->inRunLoop || !tap->enabled || !tap->callback) continue;
        // The notices that a tap was disabled reach it whatever it asked for.
        const bool notice = current->type == quartz::CGEventType::tapDisabledByTimeout ||
                            current->type == quartz::CGEventType::tapDisabledByUserInput;
        if (!notice && !(tap->mask & quartz::CGEventMaskBit(current->type))) continue;
        // Copying the callback keeps it alive if the call invalidates its own tap, which clears
        // tap->callback.
        auto callback = tap->callback;
        auto result = callback(current->type, *current);
        // A listen-only tap's result is ignored, so the event it was given passes on unchanged.
        if (tap->options == quartz::CGEventTapOptions::listenOnly) continue;
        current = result;
        // A filtering tap that returns nothing swallows the event: later taps never see it and
        // deliver returns nothing.
        if (!current) break;
    }
    return current;
}

size_t FakeEventServices::liveTapCount() const {
    // A tap counts only while its owner still holds it and it has not been invalidated.
    return static_cast<size_t>(std::count_if(taps_.begin(), taps_.end(), [](const std::weak_ptr<Tap>& weak) {
        auto tap = weak.lock();
        return tap && tap->valid;
    }));
}

}  // namespace fakes
