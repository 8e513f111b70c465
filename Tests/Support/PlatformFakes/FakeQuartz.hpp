#pragma once
// In-memory Quartz event services: taps that see the events a test types, and a record of the posted
// synthetic events.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Quartz/CGEvent.hpp"

namespace fakes {

class FakeEventServices : public quartz::EventServices {
public:
    std::shared_ptr<quartz::CFMachPort> tapCreate(quartz::CGEventTapLocation location,
                                                  quartz::CGEventTapPlacement placement,
                                                  quartz::CGEventTapOptions options, quartz::CGEventMask eventsOfInterest,
                                                  quartz::CGEventTapCallBack callback) override;
    std::optional<quartz::CGEvent> createKeyboardEvent(quartz::CGKeyCode virtualKey, bool keyDown) override;
    void post(quartz::CGEventTapLocation tap, const quartz::CGEvent& event) override {
        posted.push_back({tap, event});
    }

    bool keyState(quartz::CGKeyCode key) const override { return heldKeys.count(key) > 0; }
    quartz::CGEventFlags flagsState() const override { return heldFlags; }
    std::optional<std::string> keyCapName(quartz::CGKeyCode key) const override {
        auto found = keyCaps.find(key);
        return found == keyCaps.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<quartz::CGKeyCode> keyForShortcut(quartz::CGKeyCode key) const override {
        auto found = shortcutKeys.find(key);
        return found == shortcutKeys.end() ? std::optional(key) : found->second;
    }
    // Where the layout types a letter on another key (9, V, on 47 on a Dvorak layout), or nowhere
    // (9 on nothing on a Russian layout alone).
    std::map<quartz::CGKeyCode, std::optional<quartz::CGKeyCode>> shortcutKeys;
    bool hasKey(quartz::CGKeyCode key) const override { return absentKeys.count(key) == 0; }
    // Keys this keyboard lacks.
    std::set<quartz::CGKeyCode> absentKeys;
    void observeKeyboardLayout(std::function<void()> changed) override { layoutObservers.push_back(std::move(changed)); }
    // The user switches the keyboard's layout (set keyCaps first): every observer hears of it.
    void switchLayout() {
        auto observers = layoutObservers;
        for (auto& observer : observers) observer();
    }
    std::vector<std::function<void()>> layoutObservers;

    // Runs an event through every live, enabled tap that asked for its type, the most recent first;
    // nothing when a tap swallowed it.
    std::optional<quartz::CGEvent> deliver(const quartz::CGEvent& event);
    std::optional<quartz::CGEvent> keyDown(int64_t keyCode, quartz::CGEventFlags flags = 0) {
        return deliver({quartz::CGEventType::keyDown, keyCode, flags});
    }
    // Taps that are installed and not invalidated.
    size_t liveTapCount() const;

    // The keys the user holds down now, as keyState() and flagsState() report them.
    std::set<quartz::CGKeyCode> heldKeys;
    quartz::CGEventFlags heldFlags = 0;
    // What the keyboard's layout prints on these keys (none: the keyboard cannot tell).
    std::map<quartz::CGKeyCode, std::string> keyCaps;
    // Chords (key code and exact modifier flags) another application holds: a tap cannot watch them,
    // and their key-downs go to that application.
    std::vector<std::pair<quartz::CGKeyCode, quartz::CGEventFlags>> heldElsewhere;
    bool isHeldElsewhere(int64_t keyCode, quartz::CGEventFlags flags) const;
    bool refuseTaps = false;
    bool failEventCreation = false;
    struct Posted {
        quartz::CGEventTapLocation tap;
        quartz::CGEvent event;
    };
    std::vector<Posted> posted;

    struct Tap;

private:
    std::vector<std::weak_ptr<Tap>> taps_;
};

}  // namespace fakes
