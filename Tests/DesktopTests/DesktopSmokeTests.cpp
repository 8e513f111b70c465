// The app as a user runs it, on a virtual X server: a tiny model served by the loopback hub under the
// variant the app asks for, the microphone playing the synthesised speech through PortAudio and ALSA, two presses of
// the hotkey, the text pasted into a window of this test, the transcript on disk, SIGTERM.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "HubServer/HubServer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::spinFor;
using desktoptest::spinUntil;

using desktoptest::kSlowdown;

using desktoptest::readFile;

using desktoptest::textOf;

TEST(DesktopSmoke, TwoHotkeyPressesPasteTheTextSaveTheTranscriptAndSigtermEndsTheApp) {
    if (!fs::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
    REQUIRE_DESKTOP();
#if defined(__SANITIZE_THREAD__)
    // Instrumented, the app takes about a minute per dictation: beyond the test's time limit. Its
    // threads are checked by the app's own tests under TSan.
    GTEST_SKIP() << "a whole dictation under ThreadSanitizer outlasts the test's time limit";
#endif
    const std::string displayName = desktoptest::desktopSession()->name();

    hubtest::TemporaryFolder home;
    const desktoptest::ModelHub hub(90s);
    desktoptest::FedMicrophone microphone(home.path(), QUORVEL_SPEECH);
    ASSERT_TRUE(microphone.ready());

    // The window the text is pasted into, focused.
    const desktoptest::FocusedTextWindow target = desktoptest::showFocusedTextWindow();
    ASSERT_TRUE(target.window);
    GtkWidget* const window = target.window;
    GtkWidget* const view = target.view;

    const auto started = desktoptest::startApp({.home = home.path(), .hub = hub.baseURL()});
    ASSERT_TRUE(started);
    desktoptest::AppProcess& app = *started;

    const fs::path dictations = home.path() / "Transcripts" / "dictations";
    const auto transcript = [&]() -> std::optional<fs::path> {
        std::error_code ignored;
        for (auto& entry : fs::directory_iterator(dictations, ignored))
            if (entry.path().extension() == ".md") return entry.path();
        return std::nullopt;
    };
    const auto pastedAndSaved = [&] { return !textOf(GTK_TEXT_VIEW(view)).empty() && transcript(); };

    Display* typist = XOpenDisplay(displayName.c_str());
    ASSERT_TRUE(typist);
    desktoptest::pressKey(typist, {"Alt_L"}, "space");
    spinFor(3000ms);  // "The quiet river carried seven paper boats..."
    desktoptest::pressKey(typist, {"Alt_L"}, "space");
    // The first dictation also downloads and loads the model.
    const bool done = spinUntil(pastedAndSaved, desktoptest::kFirstDictation);
    XCloseDisplay(typist);
    ASSERT_TRUE(done) << "pasted: \"" << textOf(GTK_TEXT_VIEW(view)) << "\", transcript "
                      << (transcript() ? "saved" : "not saved") << "\n" << app.log();
    spinFor(200ms);  // the whole text has arrived

    const std::string pasted = textOf(GTK_TEXT_VIEW(view));
    const std::string saved = readFile(*transcript());
    const auto body = saved.find("---\n\n");
    ASSERT_NE(body, std::string::npos) << saved;
    EXPECT_EQ(saved.substr(body + 5), pasted);
    EXPECT_NE(app.log().find("[Quorvel] Lexiphonic model loaded."), std::string::npos) << app.log();

    EXPECT_EQ(app.terminate(5s * kSlowdown), 0) << app.log();
    gtk_widget_destroy(window);
}

}  // namespace
