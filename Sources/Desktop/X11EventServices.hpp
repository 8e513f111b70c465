#pragma once
// Keyboard events on X11. The "tap" grabs the watched key on the root window (XGrabKey) with its
// modifiers, every combination of extra modifiers (held extras still match) and of the lock modifiers
// (Caps Lock, Num Lock), and grabs again whenever it is asked to watch a key. The key is the tap's
// when its exact modifiers, with every lock variant, are; another client holding a combination with
// extras does not take it. While the key is held the server repeats it; those presses reach the tap
// marked as repeats. Synthetic key events go through XTest. Also the workspace: the active window's
// application and the focused window's, and opening files and URLs with xdg-open.
#include <functional>
#include <memory>
#include <vector>

#include "Platform/AppKit/NSWorkspace.hpp"
#include "Platform/Quartz/CGEvent.hpp"

namespace desktop {

class X11EventServices : public quartz::EventServices {
public:
    // GTK is initialised on an X11 display.
    X11EventServices();
    ~X11EventServices() override;
    X11EventServices(const X11EventServices&) = delete;
    X11EventServices& operator=(const X11EventServices&) = delete;
    std::shared_ptr<quartz::CFMachPort> tapCreate(quartz::CGEventTapLocation location, quartz::CGEventTapPlacement placement,
                                                  quartz::CGEventTapOptions options, quartz::CGEventMask eventsOfInterest,
                                                  quartz::CGEventTapCallBack callback) override;
    // Nothing for a key this desktop has no keysym for, or without XTest.
    std::optional<quartz::CGEvent> createKeyboardEvent(quartz::CGKeyCode virtualKey, bool keyDown) override;
    // A key-down presses the modifiers of its flags, then the key; the next key-up of the same key
    // releases the key, then those modifiers. Modifier keys still down are let go first (a press and
    // a release each, which is what X needs to let go of a key another device holds), and a grab the
    // hotkey's key still holds is ended, so the focused window gets exactly the event's keys (the tap
    // then looks for that key's release on the keyboard, as the release goes to the window).
    void post(quartz::CGEventTapLocation tap, const quartz::CGEvent& event) override;
    // The keyboard's state on the server (XQueryKeymap).
    bool keyState(quartz::CGKeyCode virtualKey) const override;
    quartz::CGEventFlags flagsState() const override;
    // What the virtual key's key prints unshifted in the layout chosen now, as the server has the map
    // now: "1" on an American layout, "&" on a French one. A key without a place of its own in the
    // virtual key codes and that prints nothing is named by its keysym ("XF86AudioPlay").
    std::optional<std::string> keyCapName(quartz::CGKeyCode virtualKey) const override;
    // The key that types the letter in the layout chosen now, else in the first layout that has it;
    // nothing when no layout has the letter.
    std::optional<quartz::CGKeyCode> keyForShortcut(quartz::CGKeyCode virtualKey) const override;
    // Whether the server's keyboard map has a key at the virtual key's place.
    bool hasKey(quartz::CGKeyCode virtualKey) const override;
    // Told by the server: a new keyboard map, or another group (layout) chosen. Coalesced into one call
    // in a later turn of the main loop.
    void observeKeyboardLayout(std::function<void()> changed) override;

private:
    friend struct LayoutFilter;
    void letGoOfHeldKeys();
    bool hasXTest_ = false;
    int xkbEventBase_ = -1;
    bool layoutFiltering_ = false;
    unsigned int layoutNotice_ = 0;  // the GLib source of the coming call
    size_t layoutFingerprint_ = 0;   // of the map the observers heard of last
    std::vector<std::function<void()>> layoutObservers_;
    std::vector<unsigned int> heldModifierKeycodes_;
    std::weak_ptr<quartz::CFMachPort> tap_;
};

class X11Workspace : public appkit::NSWorkspace {
public:
    // The class name (WM_CLASS) of the active window (_NET_ACTIVE_WINDOW), or without a window manager
    // (none whose check window, _NET_SUPPORTING_WM_CHECK, is alive) of the window with the keyboard
    // focus, as the user knows the app.
    std::optional<std::string> frontmostApplicationName() const override;
    // The class name of the window the keys go to: the X input focus (with the focus following the
    // pointer, the window under it), or the nearest window above it that has a class. Not the active
    // window's: a frame that embeds another program's window (tabbed, `xterm -into`) is active while
    // that program has the keys. Where the focus is nowhere or has no class, the active window's.
    std::optional<std::string> focusedApplicationName() const override;
    // False for gvim (and Motif's Vim) unless it says, within vimremote::patience, that it is in a mode
    // where Shift+Insert pastes at the cursor; true for every other program.
    bool focusedWindowPastesAtCursor() const override;
    // That window, or the one it lies in, is one of this process's GDK windows.
    bool frontmostApplicationIsCurrent() const override;
    bool open(const std::filesystem::path& file) override;
    bool openURL(std::string_view url) override;
};

}  // namespace desktop
