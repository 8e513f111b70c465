// The stop press as people make it, on a virtual X server with the app running: the chord held on
// while the text is already there, one key of it let go before the other, and a press held long
// enough for the server to repeat the key. Each ends one dictation whose text is pasted once into the
// focused window, and the clipboard gets the user's copy back afterwards.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Desktop/GtkPasteboard.hpp"
#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "HubServer/HubServer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::spinFor;
using desktoptest::spinUntil;

// A sanitized app runs slower: its waits stretch, and so do the holds, so that the text is still
// ready while the keys are down.
using desktoptest::kSlowdown;
using desktoptest::textOf;

using desktoptest::countOf;

using desktoptest::overlayShown;

// The typist's keys, pressed and let go one by one through XTest.
class Typist {
public:
    explicit Typist(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~Typist() {
        if (display_) XCloseDisplay(display_);
    }
    Display* display() const { return display_; }
    void down(const char* key) { send(key, true); }
    void up(const char* key) { send(key, false); }
    // The server repeats a held key after `delay`, `rate` times a second; or does not.
    void repeat(bool on, unsigned int delay = 660, unsigned int rate = 25) {
        XKeyboardControl control{};
        control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
        XChangeKeyboardControl(display_, KBAutoRepeatMode, &control);
        if (on) XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, delay, 1000 / rate);
        XSync(display_, False);
    }

private:
    void send(const char* key, bool press) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XStringToKeysym(key)), press, CurrentTime);
        XSync(display_, False);
    }
    Display* display_;
};

TEST(StopPress, HeldOnOrLetGoKeyByKeyOrRepeatedItEndsOneDictationPastedOnceAndTheClipboardComesBack) {
    if (!fs::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
    REQUIRE_DESKTOP();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "whole dictations under ThreadSanitizer outlast the test's time limit";
#endif
    const std::string displayName = desktoptest::desktopSession()->name();
    hubtest::TemporaryFolder home;
    const desktoptest::ModelHub hub(240s);
    desktoptest::FedMicrophone microphone(home.path(), QUORVEL_SPEECH);
    ASSERT_TRUE(microphone.ready());

    const desktoptest::FocusedTextWindow target = desktoptest::showFocusedTextWindow();
    ASSERT_TRUE(target.window);
    GtkWidget* const window = target.window;
    GtkWidget* const view = target.view;
    // The user's own copy, which each paste borrows the clipboard from.
    desktop::GtkPasteboard clipboard;
    clipboard.setString("copied before", appkit::NSPasteboardTypeString);

    const auto started = desktoptest::startApp({.home = home.path(), .hub = hub.baseURL()});
    ASSERT_TRUE(started);
    desktoptest::AppProcess& app = *started;
    const fs::path dictations = home.path() / "Transcripts" / "dictations";
    const auto transcripts = [&] {
        size_t count = 0;
        std::error_code ignored;
        for (auto& entry : fs::directory_iterator(dictations, ignored)) count += entry.path().extension() == ".md";
        return count;
    };
    Typist typist(displayName);
    ASSERT_TRUE(typist.display());
    typist.repeat(false);
    const auto tap = [&] {
        typist.down("Alt_L");
        typist.down("space");
        typist.up("space");
        typist.up("Alt_L");
    };

    // The first dictation also downloads and loads the model; its text is the one every dictation says.
    tap();
    spinFor(1500ms);
    tap();
    ASSERT_TRUE(spinUntil([&] { return !textOf(GTK_TEXT_VIEW(view)).empty() && transcripts() == 1; }, desktoptest::kFirstDictation))
        << app.log();
    spinFor(300ms);
    const std::string said = textOf(GTK_TEXT_VIEW(view));
    ASSERT_TRUE(spinUntil([&] { return clipboard.string(appkit::NSPasteboardTypeString) == "copied before"; }, 6s));

    // Dictations begun after the stop press: each shows the overlay again once it was gone.
    bool shown = false;
    int begun = 0;
    const auto watch = [&] {
        const bool now = overlayShown(typist.display());
        begun += now && !shown;
        shown = now;
        return false;
    };
    const auto spinWatching = [&](std::chrono::milliseconds time) { spinUntil(watch, time); };
    const auto hold = [&](std::chrono::milliseconds time) { spinWatching(time * kSlowdown); };
    struct Case {
        const char* name;
        bool repeat;
        std::function<void()> stop;
    };
    const Case cases[] = {
        {"the chord held 300 ms", false,
         [&] {
             typist.down("Alt_L");
             typist.down("space");
             hold(300ms);
             typist.up("space");
             typist.up("Alt_L");
         }},
        {"Alt held alone", false,
         [&] {
             typist.down("Alt_L");
             typist.down("space");
             typist.up("space");
             hold(500ms);
             typist.up("Alt_L");
         }},
        {"Space held alone", false,
         [&] {
             typist.down("Alt_L");
             typist.down("space");
             typist.up("Alt_L");
             hold(500ms);
             typist.up("space");
         }},
        {"the chord held 1.5 s with the key repeating", true,
         [&] {
             typist.down("Alt_L");
             typist.down("space");
             spinWatching(1500ms);  // past the repeat delay, within the paste's patience for the keys
             typist.up("space");
             typist.up("Alt_L");
         }},
        // The paste goes when its patience for the keys is over, the chord let go for it.
        {"the chord held 4 s", false,
         [&] {
             typist.down("Alt_L");
             typist.down("space");
             spinWatching(4000ms);
             typist.up("space");
             typist.up("Alt_L");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t pastes = countOf(textOf(GTK_TEXT_VIEW(view)), said), saved = transcripts();
        typist.repeat(c.repeat);
        tap();
        spinFor(1500ms);
        shown = true;
        begun = 0;
        c.stop();
        EXPECT_TRUE(spinUntil([&] { return watch() || countOf(textOf(GTK_TEXT_VIEW(view)), said) > pastes; }, 10s * kSlowdown))
            << "pasted: \"" << textOf(GTK_TEXT_VIEW(view)) << "\"\n" << app.log();
        // The transcript is written beside the paste, not before it.
        EXPECT_TRUE(spinUntil([&] { return watch() || transcripts() > saved; }, 10s * kSlowdown));
        // Nothing more comes: no second paste, no second dictation.
        spinWatching(1500ms);
        EXPECT_EQ(begun, 0) << "dictations begun by the stop press";
        EXPECT_EQ(countOf(textOf(GTK_TEXT_VIEW(view)), said), pastes + 1);
        EXPECT_EQ(transcripts(), saved + 1);
        EXPECT_TRUE(spinUntil([&] { return clipboard.string(appkit::NSPasteboardTypeString) == "copied before"; }, 6s));
        typist.repeat(false);
    }
    // No recording was left running by a repeat.
    EXPECT_EQ(app.terminate(5s * kSlowdown), 0) << app.log();
    EXPECT_EQ(app.log().find("Quitting while"), std::string::npos) << app.log();
    gtk_widget_destroy(window);
}

}  // namespace
