#pragma once
// For tests that run GTK in their own process: one virtual display per process with GTK on it, and
// turning the main loop while waiting.
// GoogleTest first: X11 defines names (None, Bool) that it uses.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Desktop/GLibMainExecutor.hpp"
#include "Desktop/GtkApplication.hpp"
#include "Desktop/GtkPasteboard.hpp"
#include "Desktop/X11EventServices.hpp"
#include "HubServer/HubServer.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Quorvel/Injector.hpp"
#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/StandIn.hpp"

namespace desktoptest {

// The test model the desktop dictations run: it says a short text whatever it hears, as a real model
// would, and has it ready soon after the stop press.
inline coreml::whisper::TestModelOptions dictatingModel() {
    coreml::whisper::TestModelOptions model;
    model.seed = 26;
    model.steeredTextTokens = 8;
    return model;
}

// A sanitized app runs slower; the waits for its answers stretch with it, the speech it hears does not.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 6;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 3;
#else
inline constexpr int kSlowdown = 1;
#endif

// The first dictation also downloads, prepares and loads the model: alone that is seconds, on a machine
// busy with other work many times that. Its wait ends when the text is there; the bound only says when
// to give up.
inline constexpr std::chrono::milliseconds kFirstDictation = std::chrono::seconds(90) * kSlowdown;

// A loopback hub that serves `model` as the model the app loads first, from a folder of its own, for
// `lifetime` (stretched as the sanitized app's waits are); the app reaches it through AppLaunch::hub.
class ModelHub {
public:
    explicit ModelHub(std::chrono::seconds lifetime, const coreml::whisper::TestModelOptions& model = dictatingModel())
        : server_(serving(repos_.path(), model, lifetime * kSlowdown)) {}
    const std::string& baseURL() const { return server_.baseURL(); }

private:
    static hubtest::HubServer::Options serving(const std::filesystem::path& root,
                                               const coreml::whisper::TestModelOptions& model,
                                               std::chrono::seconds lifetime) {
        coreml::whisper::writeTestModel(root / "pelluxinc/lexiphonic-coreml/openai_whisper-large-v3-turbo", model);
        return {.root = root, .lifetime = lifetime};
    }
    hubtest::TemporaryFolder repos_;
    hubtest::HubServer server_;
};

// Turns the default main context until the condition holds or the time is up.
inline bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline void spinFor(std::chrono::milliseconds time) { spinUntil([] { return false; }, time); }

// Looks at the condition every 10 ms until it holds or the time is up, for tests that run no loop.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// GTK can be initialised once per process: on this display, made on first use; null without Xvfb or when it
// does not come up.
inline VirtualDisplay* desktopSession() {
    static std::unique_ptr<VirtualDisplay> display = [] {
        auto made = std::make_unique<VirtualDisplay>();
        if (!made->isRunning()) return std::unique_ptr<VirtualDisplay>();
        setenv("DISPLAY", made->name().c_str(), 1);
        // A test session has no accessibility bus; GTK's bridge to it would only look for one.
        setenv("NO_AT_BRIDGE", "1", 1);
        if (!desktop::openDisplay()) return std::unique_ptr<VirtualDisplay>();
        return made;
    }();
    return display.get();
}

// The app started as `launch` says (on this process's display unless it names one) and ready; null, the
// test failed with the app's log, when it was not ready in time.
inline std::unique_ptr<AppProcess> startApp(AppLaunch launch) {
    if (launch.display.empty()) launch.display = desktopSession()->name();
    auto app = std::make_unique<AppProcess>(launch);
    if (app->waitUntilReady(std::chrono::seconds(10) * kSlowdown)) return app;
    ADD_FAILURE() << "the app was not ready in time\n" << app->log();
    return nullptr;
}

// 16 kHz mono 16-bit little-endian samples (`pcm`, two bytes each) as a WAV file.
inline void writeWav16k(const std::filesystem::path& path, const std::string& pcm) {
    const auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream(path, std::ios::binary) << "RIFF" << u32(36 + static_cast<uint32_t>(pcm.size())) << "WAVEfmt " << u32(16)
                                          << u16(1) << u16(1) << u32(16000) << u32(32000) << u16(2) << u16(16) << "data"
                                          << u32(static_cast<uint32_t>(pcm.size())) << pcm;
}

// The whole text of a text view.
inline std::string textOf(GtkTextView* view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string result(text);
    g_free(text);
    return result;
}

// A window with a text view, mapped and focused: where a paste goes. `window` is null when it did not
// come up on screen in time; the caller destroys it.
struct FocusedTextWindow {
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
};

inline FocusedTextWindow showFocusedTextWindow() {
    FocusedTextWindow shown{gtk_window_new(GTK_WINDOW_TOPLEVEL), gtk_text_view_new()};
    gtk_container_add(GTK_CONTAINER(shown.window), shown.view);
    gtk_window_set_default_size(GTK_WINDOW(shown.window), 400, 200);
    gtk_widget_show_all(shown.window);
    if (!spinUntil([&] { return gtk_widget_get_mapped(shown.window); })) {
        gtk_widget_destroy(shown.window);
        return {};
    }
    gdk_window_focus(gtk_widget_get_window(shown.window), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(shown.view);
    return shown;
}

using standin::takeProperty;

// Asks for `selection` as `target` (UTF8_STRING: its text) over a connection of its own, as another
// application does, while this process's main loop serves the request if it is the owner: the bytes,
// or nullopt when none were given.
inline std::optional<std::string> readSelection(Display* reader, const char* selection, const char* target = "UTF8_STRING") {
    const Window window = XCreateSimpleWindow(reader, DefaultRootWindow(reader), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(reader, "QUORVEL_TEST_READ", False);
    XConvertSelection(reader, XInternAtom(reader, selection, False), XInternAtom(reader, target, False), property,
                      window, CurrentTime);
    XFlush(reader);
    std::optional<std::string> text;
    bool answered = false;
    spinUntil([&] {
        while (!answered && XPending(reader)) {
            XEvent event;
            XNextEvent(reader, &event);
            if (event.type != SelectionNotify) continue;
            answered = true;
            if (event.xselection.property != None) text = takeProperty(reader, window, property);
        }
        return answered;
    });
    XDestroyWindow(reader, window);
    XFlush(reader);
    return text;
}

// A window of its own client, mapped and given the keyboard focus (there is no window manager): where
// keys go, and a paste is asked for if that client reads the clipboard.
inline Window focusedWindowOf(Display* client) {
    const Window window = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 200, 100, 0, 0, 0);
    XMapWindow(client, window);
    XSync(client, False);
    XSetInputFocus(client, window, RevertToPointerRoot, CurrentTime);
    XSync(client, False);
    return window;
}

// A file's bytes; empty when there is none.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// How often `part` occurs in `text`, without overlaps; 0 for an empty part.
inline size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); !part.empty() && at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Whether the app's overlay (its window titled "Quorvel") is on screen: it is from the start of a
// recording to the end of its dictation.
inline bool overlayShown(Display* display) { return viewableWindowNamed(display, "Quorvel").has_value(); }

// The desktop's keyboard layout for the scope of the object; back to "us" at its end.
class KeyboardLayout {
public:
    explicit KeyboardLayout(const std::string& layout, const std::string& variant = "", int group = 0)
        : ok_(setKeyboardLayout(desktopSession()->name(), layout, variant, group)) {}
    ~KeyboardLayout() { setKeyboardLayout(desktopSession()->name(), "us"); }
    KeyboardLayout(const KeyboardLayout&) = delete;
    KeyboardLayout& operator=(const KeyboardLayout&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// The app's injector over the real desktop backends, the primary selection and the focused window's
// class included.
struct DesktopInjector {
    desktop::GLibMainExecutor executor;
    desktop::GtkPasteboard clipboard;
    desktop::GtkPasteboard primary{desktop::GtkPasteboard::Selection::primary};
    desktop::X11EventServices events;
    desktop::X11Workspace workspace;
    quorvel::Injector injector{clipboard, events, executor, &workspace, &primary};
};

}  // namespace desktoptest

// Skips only where there is no X server to start: one that is there but does not come up is a failure.
#define REQUIRE_DESKTOP()                                                                                   \
    do {                                                                                                    \
        if (!desktoptest::findProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)"; \
        ASSERT_TRUE(desktoptest::desktopSession()) << "Xvfb is installed, but no display could be opened on it";   \
    } while (0)
