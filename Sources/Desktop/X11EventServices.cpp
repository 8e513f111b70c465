#include "Desktop/X11EventServices.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Desktop/FocusedReader.hpp"
#include "Desktop/KeyCodes.hpp"
#include "Desktop/VimRemote.hpp"

namespace desktop {

namespace {

Display* xDisplay() { return gdk_x11_get_default_xdisplay(); }

// The modifier mask that Num Lock sets on this server (Mod2 on nearly every keyboard).
unsigned int numLockMask(Display* display) {
    unsigned int mask = 0;
    const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map && numLock) {
        for (int modifier = 0; modifier < 8; ++modifier)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[modifier * map->max_keypermod + k] == numLock) mask = 1u << modifier;
    }
    if (map) XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
}

class X11Tap : public quartz::CFMachPort {
public:
    X11Tap(quartz::CGEventMask mask, quartz::CGEventTapCallBack callback) : mask_(mask), callback_(std::move(callback)) {}
    ~X11Tap() override { invalidate(); }

    void addToMainRunLoop() override {
        if (filtering_ || invalid_) return;
        gdk_window_add_filter(nullptr, filter, this);
        filtering_ = true;
    }
    void enable(bool enabled) override { enabled_ = enabled; }
    void invalidate() override {
        if (invalid_) return;
        invalid_ = true;
        stopWatchingRelease();
        ungrab();
        if (filtering_) gdk_window_remove_filter(nullptr, filter, this);
        filtering_ = false;
    }

    // Grabs again even when the chord is the one watched: another client may have let go of it since.
    bool watchKey(quartz::CGKeyCode keyCode, quartz::CGEventFlags flags) override {
        if (invalid_) return false;
        stopWatchingRelease();
        ungrab();
        watchedKey_ = keyCode;
        watchedFlags_ = flags;
        keyDown_ = false;
        return grab();
    }

    // The X key code grabbed, 0 when none.
    unsigned int grabbedKeycode() const { return grabbedKeycode_; }

    // Ends the grab that a press of the key started, while the key is still down: its release then
    // goes to the focused window, so it is looked for on the keyboard instead, and the next press
    // counts as a press, not as a repeat of this one.
    void letGoOfPress(Display* display) {
        XUngrabKeyboard(display, CurrentTime);
        if (releaseWatch_ || !keyDown_) return;
        releaseWatch_ = g_timeout_add(releaseLook, watchRelease, this);
    }

private:
    static constexpr guint releaseLook = 20;  // ms, well below the quickest release and press again

    static gboolean watchRelease(gpointer data) {
        auto* self = static_cast<X11Tap*>(data);
        std::array<char, 32> keys{};
        XQueryKeymap(xDisplay(), keys.data());
        const unsigned int code = self->grabbedKeycode_;
        if (code && code < 256 && (keys[code / 8] & (1 << (code % 8)))) return G_SOURCE_CONTINUE;
        self->keyDown_ = false;
        self->releaseWatch_ = 0;
        return G_SOURCE_REMOVE;
    }

    void stopWatchingRelease() {
        if (releaseWatch_) g_source_remove(releaseWatch_);
        releaseWatch_ = 0;
    }

    // True when the chord is this client's: its exact modifiers with every lock variant. The grabs
    // with extra modifiers are a convenience; another client holding one of them (a window manager's
    // Control+F5 beside our F5) takes nothing from the chord.
    bool grab() {
        Display* display = xDisplay();
        const unsigned int keycode = KeyboardMap(display).keycodeOf(watchedKey_).value_or(0);
        if (!keycode) {
            std::fprintf(stderr, "[Quorvel] The hotkey's key (code %u) has no key on this keyboard.\n",
                         static_cast<unsigned>(watchedKey_));
            return false;
        }
        grabbedKeycode_ = keycode;
        // A held key then comes as presses alone, without the release the server would put before each.
        Bool detectable = False;
        XkbSetDetectableAutoRepeat(display, True, &detectable);
        unsigned int delay = 660, interval = 40;
        XkbGetAutoRepeatRate(display, XkbUseCoreKbd, &delay, &interval);
        repeatGap_ = std::max(delay, interval) + 250;
        const unsigned int required = xModifiersForFlags(watchedFlags_);
        const unsigned int extras = (ShiftMask | ControlMask | Mod1Mask | Mod4Mask) & ~required;
        const unsigned int locks[] = {0u, LockMask, numLockMask(display), LockMask | numLockMask(display)};
        Window root = DefaultRootWindow(display);

        GdkDisplay* gdkDisplay = gdk_display_get_default();
        // X refuses each grab on its own (BadAccess), so the chord's own grabs are judged apart.
        gdk_x11_display_error_trap_push(gdkDisplay);
        for (unsigned int lock : locks) XGrabKey(display, keycode, required | lock, root, False, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
        const bool held = gdk_x11_display_error_trap_pop(gdkDisplay) == 0;
        // Every other subset of the extra modifiers, by walking the submasks of `extras`.
        gdk_x11_display_error_trap_push(gdkDisplay);
        for (unsigned int extra = extras; extra != 0; extra = (extra - 1) & extras)
            for (unsigned int lock : locks)
                XGrabKey(display, keycode, required | extra | lock, root, False, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
        gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
        return held;
    }

    void ungrab() {
        if (!grabbedKeycode_) return;
        Display* display = xDisplay();
        GdkDisplay* gdkDisplay = gdk_display_get_default();
        gdk_x11_display_error_trap_push(gdkDisplay);
        XUngrabKey(display, grabbedKeycode_, AnyModifier, DefaultRootWindow(display));
        XSync(display, False);
        gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
        grabbedKeycode_ = 0;
    }

    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<X11Tap*>(data);
        auto* event = static_cast<XEvent*>(native);
        if ((event->type != KeyPress && event->type != KeyRelease) || !self->grabbedKeycode_ ||
            event->xkey.keycode != self->grabbedKeycode_ || event->xkey.window != DefaultRootWindow(event->xkey.display))
            return GDK_FILTER_CONTINUE;
        // The grab already kept the key from every other client; a release only ends the press.
        const Time time = event->xkey.time;
        if (event->type == KeyRelease) {
            self->keyDown_ = false;
            self->releasedAt_ = time;
            return GDK_FILTER_REMOVE;
        }
        // A repeat is a press while the key is down (its release never came), soon after the press or
        // repeat before; or, where the server cannot leave out the releases, a release and a press at
        // the same time.
        const bool repeat = self->keyDown_ ? time - self->pressedAt_ <= self->repeatGap_ : time == self->releasedAt_;
        self->keyDown_ = true;
        self->pressedAt_ = time;
        const auto type = quartz::CGEventType::keyDown;
        if (self->enabled_ && (self->mask_ & quartz::CGEventMaskBit(type)) && self->callback_) {
            const quartz::CGEvent key{type, self->watchedKey_, flagsForXModifiers(event->xkey.state), repeat};
            self->callback_(type, key);
        }
        return GDK_FILTER_REMOVE;
    }

    quartz::CGEventMask mask_;
    quartz::CGEventTapCallBack callback_;
    bool enabled_ = false;
    bool filtering_ = false;
    bool invalid_ = false;
    guint releaseWatch_ = 0;
    quartz::CGKeyCode watchedKey_ = 0;
    quartz::CGEventFlags watchedFlags_ = 0;
    unsigned int grabbedKeycode_ = 0;
    bool keyDown_ = false;
    Time pressedAt_ = 0;
    Time releasedAt_ = 0;  // 0 never matches: the server's times start above it
    Time repeatGap_ = 1000;
};

// The X key codes that are down now.
std::array<char, 32> keysDown(Display* display) {
    std::array<char, 32> keys{};
    XQueryKeymap(display, keys.data());
    return keys;
}

bool isDown(const std::array<char, 32>& keys, unsigned int keycode) {
    return keycode < 256 && (keys[keycode / 8] & (1 << (keycode % 8)));
}

// The key codes of each of the eight modifiers.
std::array<std::vector<KeyCode>, 8> modifierKeycodes(Display* display) {
    std::array<std::vector<KeyCode>, 8> keycodes;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return keycodes;
    for (int modifier = 0; modifier < 8; ++modifier)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (KeyCode code = map->modifiermap[modifier * map->max_keypermod + k]) keycodes[modifier].push_back(code);
    XFreeModifiermap(map);
    return keycodes;
}

}  // namespace

struct LayoutFilter {
    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data);
};

X11EventServices::X11EventServices() {
    int event = 0, error = 0, major = 0, minor = 0;
    hasXTest_ = GDK_IS_X11_DISPLAY(gdk_display_get_default()) && XTestQueryExtension(xDisplay(), &event, &error, &major, &minor);
    int opcode = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default()) && XkbQueryExtension(xDisplay(), &opcode, &event, &error, &major, &minor))
        xkbEventBase_ = event;
}

X11EventServices::~X11EventServices() {
    if (layoutFiltering_) gdk_window_remove_filter(nullptr, LayoutFilter::filter, this);
    if (layoutNotice_) g_source_remove(layoutNotice_);
}

std::shared_ptr<quartz::CFMachPort> X11EventServices::tapCreate(quartz::CGEventTapLocation, quartz::CGEventTapPlacement,
                                                                quartz::CGEventTapOptions, quartz::CGEventMask eventsOfInterest,
                                                                quartz::CGEventTapCallBack callback) {
    auto tap = std::make_shared<X11Tap>(eventsOfInterest, std::move(callback));
    tap_ = tap;
    return tap;
}

bool X11EventServices::keyState(quartz::CGKeyCode virtualKey) const {
    Display* display = xDisplay();
    const auto keycode = KeyboardMap(display).keycodeOf(virtualKey);
    return keycode && isDown(keysDown(display), *keycode);
}

quartz::CGEventFlags X11EventServices::flagsState() const {
    Display* display = xDisplay();
    const auto keys = keysDown(display);
    const auto modifiers = modifierKeycodes(display);
    unsigned int state = 0;
    // Shift, Control, Alt and Super; the locks are states, not keys held.
    for (int modifier : {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod4MapIndex})
        for (KeyCode code : modifiers[modifier])
            if (isDown(keys, code)) state |= 1u << modifier;
    return flagsForXModifiers(state);
}

std::optional<std::string> X11EventServices::keyCapName(quartz::CGKeyCode virtualKey) const {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return std::nullopt;
    // Asked of the server each time: a map or layout changed since is seen at once (naming is rare).
    const KeyboardMap map(xDisplay());
    const auto keycode = map.keycodeOf(virtualKey);
    if (!keycode) return std::nullopt;
    const unsigned long unshifted = map.keysym(*keycode, 0);
    if (unshifted == NoSymbol) return std::nullopt;
    if (auto cap = capName(unshifted, map.keysym(*keycode, 1))) return cap;
    if (virtualKey < unplacedKeyBase) return std::nullopt;
    const char* name = XKeysymToString(unshifted);
    return name ? std::optional<std::string>(name) : std::nullopt;
}

std::optional<quartz::CGKeyCode> X11EventServices::keyForShortcut(quartz::CGKeyCode virtualKey) const {
    const auto letter = latinLetterOf(virtualKey);
    if (!letter || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return virtualKey;
    const KeyboardMap map(xDisplay());
    if (map.groupCount() == 0) return virtualKey;  // the map could not be read: nothing is known
    const auto key = map.keyTyping(*letter);
    if (!key) return std::nullopt;
    return *key >= 0 && *key <= 0xFFFF ? static_cast<quartz::CGKeyCode>(*key) : virtualKey;
}

bool X11EventServices::hasKey(quartz::CGKeyCode virtualKey) const {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return true;
    return KeyboardMap(xDisplay()).keycodeOf(virtualKey).has_value();
}

void X11EventServices::observeKeyboardLayout(std::function<void()> changed) {
    layoutObservers_.push_back(std::move(changed));
    if (layoutFiltering_ || xkbEventBase_ < 0) return;
    Display* display = xDisplay();
    layoutFingerprint_ = KeyboardMap(display).fingerprint();
    // Added to what GDK asks for itself: the group's changes, new maps.
    XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
    gdk_window_add_filter(nullptr, LayoutFilter::filter, this);
    layoutFiltering_ = true;
}

GdkFilterReturn LayoutFilter::filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11EventServices*>(data);
    const auto* event = static_cast<const XkbEvent*>(native);
    if (event->type != self->xkbEventBase_) return GDK_FILTER_CONTINUE;
    const int kind = event->any.xkb_type;
    const bool changed = kind == XkbNewKeyboardNotify || kind == XkbMapNotify ||
                         (kind == XkbStateNotify && (event->state.changed & XkbGroupStateMask));
    if (changed && !self->layoutNotice_)
        self->layoutNotice_ = g_idle_add(
            [](gpointer data) -> gboolean {
                auto* self = static_cast<X11EventServices*>(data);
                self->layoutNotice_ = 0;
                // The server tells of a new map also when only the device typing changed (XTest after
                // the keyboard): observers hear only of maps that print something else.
                const size_t fingerprint = KeyboardMap(xDisplay()).fingerprint();
                if (fingerprint == self->layoutFingerprint_) return G_SOURCE_REMOVE;
                self->layoutFingerprint_ = fingerprint;
                // A copy: an observer may add another.
                auto observers = self->layoutObservers_;
                for (auto& observer : observers)
                    if (observer) observer();
                return G_SOURCE_REMOVE;
            },
            self);
    return GDK_FILTER_CONTINUE;
}

void X11EventServices::letGoOfHeldKeys() {
    Display* display = xDisplay();
    const auto keys = keysDown(display);
    const auto modifiers = modifierKeycodes(display);
    const unsigned int numLock = numLockMask(display);
    for (int modifier = 0; modifier < 8; ++modifier) {
        if (modifier == LockMapIndex || (1u << modifier) == numLock) continue;
        for (KeyCode code : modifiers[modifier]) {
            if (!isDown(keys, code)) continue;
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            XTestFakeKeyEvent(display, code, False, CurrentTime);
        }
    }
    // While the hotkey's key is down its grab sends every key to this process instead of the window.
    if (auto tap = std::dynamic_pointer_cast<X11Tap>(tap_.lock()); tap && isDown(keys, tap->grabbedKeycode()))
        tap->letGoOfPress(display);
}

std::optional<quartz::CGEvent> X11EventServices::createKeyboardEvent(quartz::CGKeyCode virtualKey, bool keyDown) {
    if (!hasXTest_ || !KeyboardMap(xDisplay()).keycodeOf(virtualKey)) return std::nullopt;
    return quartz::CGEvent{keyDown ? quartz::CGEventType::keyDown : quartz::CGEventType::keyUp, virtualKey, 0};
}

void X11EventServices::post(quartz::CGEventTapLocation, const quartz::CGEvent& event) {
    Display* display = xDisplay();
    const unsigned int keycode = KeyboardMap(display).keycodeOf(event.keyboardEventKeycode).value_or(0);
    if (!keycode || !hasXTest_) return;
    if (event.type == quartz::CGEventType::keyDown) {
        letGoOfHeldKeys();
        const unsigned int modifiers = xModifiersForFlags(event.flags);
        const std::pair<unsigned int, KeySym> modifierKeys[] = {
            {ControlMask, XK_Control_L}, {ShiftMask, XK_Shift_L}, {Mod1Mask, XK_Alt_L}, {Mod4Mask, XK_Super_L}};
        for (auto [mask, sym] : modifierKeys) {
            if (!(modifiers & mask)) continue;
            if (KeyCode code = XKeysymToKeycode(display, sym)) {
                XTestFakeKeyEvent(display, code, True, CurrentTime);
                heldModifierKeycodes_.push_back(code);
            }
        }
        XTestFakeKeyEvent(display, keycode, True, CurrentTime);
    } else if (event.type == quartz::CGEventType::keyUp) {
        XTestFakeKeyEvent(display, keycode, False, CurrentTime);
        for (auto it = heldModifierKeycodes_.rbegin(); it != heldModifierKeycodes_.rend(); ++it)
            XTestFakeKeyEvent(display, *it, False, CurrentTime);
        heldModifierKeycodes_.clear();
    }
    XFlush(display);
}

namespace {

// The class name of the window or of its nearest ancestor that has one (the focus may be on a child).
std::optional<std::string> classOf(Display* display, Window window) {
    for (int depth = 0; window != None && depth < 32; ++depth) {
        XClassHint hint{nullptr, nullptr};
        if (XGetClassHint(display, window, &hint)) {
            std::optional<std::string> name;
            if (hint.res_class && *hint.res_class) name = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            if (name) return name;
        }
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == root) break;
        window = parent;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// A property of the window that names one window; None when it is not set or the window is gone (the
// caller traps X errors).
Window windowProperty(Display* display, Window window, const char* name) {
    const Atom atom = XInternAtom(display, name, True);
    if (atom == None) return None;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    Window named = None;
    if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_WINDOW, &type, &format, &count, &remaining, &data) ==
            Success &&
        data && count == 1 && format == 32)
        named = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return named;
}

// The window in front: the window manager's active window while a window manager runs, else the window
// with the keyboard focus. A window manager that crashed or was replaced leaves its last active window
// on the root, possibly long gone; the window it names as its check (which names itself) goes with it.
Window frontWindow(Display* display) {
    const Window root = DefaultRootWindow(display);
    const Window check = windowProperty(display, root, "_NET_SUPPORTING_WM_CHECK");
    Window front = None;
    if (check != None && windowProperty(display, check, "_NET_SUPPORTING_WM_CHECK") == check)
        front = windowProperty(display, root, "_NET_ACTIVE_WINDOW");
    if (front == None) {
        int revert = 0;
        XGetInputFocus(display, &front, &revert);
        if (front == PointerRoot || front == root) front = None;
    }
    return front;
}

// The window the keys go to and its program's class, or where it has none the window in front and its
// class. Call it inside an X error trap.
std::pair<Window, std::optional<std::string>> keyedProgram(Display* display) {
    Window window = FocusedReader::keyboardWindow();
    auto name = window != None ? classOf(display, window) : std::nullopt;
    if (!name) {
        window = frontWindow(display);
        name = window != None ? classOf(display, window) : std::nullopt;
    }
    return {window, name};
}

}  // namespace

std::optional<std::string> X11Workspace::frontmostApplicationName() const {
    Display* display = xDisplay();
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    const Window front = frontWindow(display);
    auto name = front != None ? classOf(display, front) : std::nullopt;
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    return name;
}

std::optional<std::string> X11Workspace::focusedApplicationName() const {
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    auto name = keyedProgram(xDisplay()).second;
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    return name;
}

bool X11Workspace::focusedWindowPastesAtCursor() const {
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    auto [window, name] = keyedProgram(xDisplay());
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    if (!name) return true;
    std::transform(name->begin(), name->end(), name->begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
    if (*name != "gvim" && *name != "vim") return true;
    // Outside Insert mode its paste goes to the last mouse click: pressed only where it says its mode.
    const auto mode = vimremote::modeOfProgramOf(window);
    return mode && vimremote::pastesAtCursor(*mode);
}

bool X11Workspace::frontmostApplicationIsCurrent() const {
    Display* display = xDisplay();
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    bool ours = false;
    // The focus may be on a window inside a toplevel (GDK gives each toplevel a focus window of its own).
    for (Window window = frontWindow(display); window != None && !ours;) {
        ours = gdk_x11_window_lookup_for_display(gdkDisplay, window) != nullptr;
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        window = parent == root ? None : parent;
    }
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    return ours;
}

namespace {

bool xdgOpen(const std::string& target) {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
    GError* error = nullptr;
    const bool started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return started;
}

}  // namespace

bool X11Workspace::open(const std::filesystem::path& file) { return xdgOpen(file.string()); }

bool X11Workspace::openURL(std::string_view url) { return xdgOpen(std::string(url)); }

}  // namespace desktop
