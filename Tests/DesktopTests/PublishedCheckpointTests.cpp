// The app as a new user runs it against a hub that holds no model of the engine's own format, only the
// checkpoint the model's maker publishes (and answers 401 for the missing repository, as the service
// does to a request without a token): the first dictation fetches and converts it, and is pasted.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "HubServer/HubServer.hpp"
#include "WhisperCheckpoint/WhisperCheckpoint.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::kSlowdown;

TEST(PublishedCheckpoint, TheFirstDictationFetchesAndConvertsTheCheckpointAndIsPasted) {
    if (!fs::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
    REQUIRE_DESKTOP();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a whole dictation under ThreadSanitizer outlasts the test's time limit";
#endif
    const std::string displayName = desktoptest::desktopSession()->name();

    hubtest::TemporaryFolder repos, home;
    const coreml::whisper::TestModelOptions model = desktoptest::dictatingModel();
    hubtest::writePublishedCheckpoint(repos.path() / "openai/whisper-large-v3-turbo", hubtest::CheckpointLayout::v3, model);
    hubtest::HubServer server({.root = repos.path(),
                               .unauthorizedForMissingRepositories = true,
                               .lifetime = std::chrono::seconds(90 * kSlowdown)});
    desktoptest::FedMicrophone microphone(home.path(), QUORVEL_SPEECH);
    ASSERT_TRUE(microphone.ready());

    const desktoptest::FocusedTextWindow target = desktoptest::showFocusedTextWindow();
    ASSERT_TRUE(target.window);
    const auto started = desktoptest::startApp({.home = home.path(), .hub = server.baseURL()});
    ASSERT_TRUE(started);
    desktoptest::AppProcess& app = *started;

    Display* typist = XOpenDisplay(displayName.c_str());
    ASSERT_TRUE(typist);
    desktoptest::pressKey(typist, {"Alt_L"}, "space");
    desktoptest::spinFor(2500ms);
    desktoptest::pressKey(typist, {"Alt_L"}, "space");
    const bool pasted = desktoptest::spinUntil([&] { return !desktoptest::textOf(GTK_TEXT_VIEW(target.view)).empty(); },
                                               desktoptest::kFirstDictation);
    XCloseDisplay(typist);
    ASSERT_TRUE(pasted) << app.log();

    const std::string log = app.log();
    EXPECT_NE(log.find("[Quorvel] Downloading the speech model ("), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(home.path() / "Documents/brindlemoor/converted/openai_whisper-large-v3-turbo"));
    for (const auto& request : server.requests())
        for (const std::string& decoy : hubtest::checkpointDecoys())
            EXPECT_EQ(request.path.find(decoy), std::string::npos) << request.method << " " << request.path;

    EXPECT_EQ(app.terminate(5s * kSlowdown), 0) << app.log();
    gtk_widget_destroy(target.window);
}

}  // namespace
