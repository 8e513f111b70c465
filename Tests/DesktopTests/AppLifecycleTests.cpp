// The app's life on a desktop: it needs a display, runs once per display, and a signal at any moment
// of a dictation (recording, loading, encoding, decoding, pasting) ends it cleanly: exit status 0, no
// sanitizer report, what the user said kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <X11/Xlib.h>

#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "DesktopTests/SessionBus.hpp"
#include "HubServer/HubServer.hpp"
#include "Platform/AVFoundation/AVAudioFile.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using desktoptest::kSlowdown;

// Seconds of speech-like sound (noise shaped into syllables) as a 16 kHz mono 16-bit WAV file.
void writeSpeechLikeWav(const fs::path& path, int seconds) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 0.2f);
    std::string samples;
    for (int i = 0; i < seconds * 16000; ++i) {
        const float envelope = 0.5f + 0.5f * std::sin(i * 2 * 3.14159f * 4 / 16000);
        const float value = std::clamp(envelope * (noise(random) + 0.3f * std::sin(i * 2 * 3.14159f * 180 / 16000)), -1.0f, 1.0f);
        const auto sample = static_cast<int16_t>(value * 32000);
        samples.append(reinterpret_cast<const char*>(&sample), 2);
    }
    desktoptest::writeWav16k(path, samples);
}

// The path a "... kept in <path>" line of the log names, if there is one.
std::optional<fs::path> keptPath(const std::string& log) {
    const std::string marker = "recording is kept in ";
    const auto at = log.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + marker.size();
    return fs::path(log.substr(start, log.find('\n', start) - start));
}

// Whether the overlay (the app's viewable window titled "Quorvel") is on the screen.
using desktoptest::overlayShown;

bool sanitizerReported(const std::string& log) {
    return log.find("Sanitizer") != std::string::npos || log.find("runtime error:") != std::string::npos ||
           log.find("corrupted") != std::string::npos || log.find("double free") != std::string::npos;
}

TEST(AppLifecycle, WithoutADisplayTheAppSaysSoAndExitsOne) {
    hubtest::TemporaryFolder home;
    desktoptest::AppProcess app({.home = home.path()});
    EXPECT_EQ(app.waitForExit(10s * kSlowdown), 1) << app.log();
    EXPECT_EQ(app.log().rfind("[Quorvel] No X11 display", 0), 0u) << app.log();
}

// Started from the application menu, the second one's console is seen by no one: a notification tells.
TEST(AppLifecycle, ASecondInstanceSaysAnotherQuorvelIsRunningAndExitsOne) {
    REQUIRE_DESKTOP();
    hubtest::TemporaryFolder home;
    desktoptest::SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    const auto first = desktoptest::startApp({.home = home.path(), .sessionBus = bus.address(), .log = "first.log"});
    ASSERT_TRUE(first);
    const auto running = [&] {
        const auto shown = bus.notifications();
        return std::count_if(shown.begin(), shown.end(),
                             [](const auto& note) { return note.summary == "Quorvel is already running"; });
    };
    desktoptest::AppProcess second({.display = desktoptest::desktopSession()->name(),
                                    .home = home.path(),
                                    .sessionBus = bus.address(),
                                    .log = "second.log"});
    EXPECT_EQ(second.waitForExit(10s * kSlowdown), 1) << second.log();
    EXPECT_NE(second.log().find("[Quorvel] Another Quorvel is running"), std::string::npos) << second.log();
    EXPECT_EQ(running(), 1) << second.log();
    // The first one keeps running and still ends cleanly.
    EXPECT_FALSE(first->waitForExit(200ms));
    EXPECT_EQ(first->terminate(5s * kSlowdown), 0) << first->log();
}

TEST(AppLifecycle, WithTheHubUnreachableTheRecordingIsKeptBesideTheTranscripts) {
    REQUIRE_DESKTOP();
    const std::string displayName = desktoptest::desktopSession()->name();
    hubtest::TemporaryFolder home;
    writeSpeechLikeWav(home.path() / "speech.wav", 4);
    desktoptest::FedMicrophone microphone(home.path(), home.path() / "speech.wav");
    ASSERT_TRUE(microphone.ready());
    // Port 9 (discard) has no listener on the loopback interface: the connection is refused at once.
    const auto started = desktoptest::startApp({.home = home.path(), .hub = "http://127.0.0.1:9"});
    ASSERT_TRUE(started);
    desktoptest::AppProcess& app = *started;
    Display* typist = XOpenDisplay(displayName.c_str());
    ASSERT_TRUE(typist);
    desktoptest::pressKey(typist, {"Alt_L"}, "space");
    // Held for a second and a half once the app has started the microphone (a slowed app takes a
    // while to open it).
    const auto deadline = std::chrono::steady_clock::now() + 10s * kSlowdown;
    while (microphone.starts().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(microphone.starts().size(), 1u) << app.log();
    std::this_thread::sleep_until(microphone.starts()[0] + 1500ms);
    // Taken before the key is sent: on a busy machine the app may see the release before the sending
    // call returns.
    const auto released = std::chrono::steady_clock::now();
    desktoptest::pressKey(typist, {"Alt_L"}, "space");
    XCloseDisplay(typist);
    ASSERT_TRUE(app.waitForLine("[Quorvel] The recording is kept in ", 20s * kSlowdown)) << app.log();
    const std::string log = app.log();
    const auto kept = keptPath(log);
    ASSERT_TRUE(kept) << log;
    const fs::path wav = *kept;
    EXPECT_EQ(wav.parent_path(), home.path() / "Transcripts" / "failed-dictations");
    // As long as the press, from the moment the app started the microphone to the release: the
    // microphone runs in real time and the recording keeps its end. The app sees the release a
    // little after it was sent, never before.
    const auto starts = microphone.starts();
    ASSERT_EQ(starts.size(), 1u);
    const double pressed = std::chrono::duration<double>(released - starts[0]).count();
    avfoundation::AVAudioFile recording(wav);
    const double seconds = static_cast<double>(recording.length()) / recording.fileFormat().sampleRate();
    EXPECT_GE(seconds, pressed - 0.02 * kSlowdown) << "pressed " << pressed << " s";
    EXPECT_LE(seconds, pressed + 0.25 * kSlowdown) << "pressed " << pressed << " s";
    EXPECT_NE(log.find("[Quorvel] Error: "), std::string::npos) << log;
    EXPECT_EQ(app.terminate(5s * kSlowdown), 0) << log;
}

// A sound system that takes six seconds to get ready (its first opening of the microphone): a press
// meanwhile shows the overlay at once, and a signal a second after the start ends the app within two
// seconds, with or without that press.
TEST(AppLifecycle, WhileTheSoundSystemGetsReadyAPressShowsAtOnceAndASignalEndsTheAppWithinTwoSeconds) {
    REQUIRE_DESKTOP();
    const std::string displayName = desktoptest::desktopSession()->name();
    hubtest::TemporaryFolder home;
    writeSpeechLikeWav(home.path() / "speech.wav", 2);
    desktoptest::FedMicrophone microphone(home.path(), home.path() / "speech.wav", /*overruns=*/false, 6s);
    ASSERT_TRUE(microphone.ready());
    Display* display = XOpenDisplay(displayName.c_str());
    ASSERT_TRUE(display);
    for (const bool pressed : {true, false}) {
        SCOPED_TRACE(pressed ? "pressed" : "not pressed");
        const auto launched = std::chrono::steady_clock::now();
        const auto started = desktoptest::startApp(
            {.home = home.path(), .hub = "http://127.0.0.1:9", .log = pressed ? "pressed.log" : "idle.log"});
        ASSERT_TRUE(started);
        desktoptest::AppProcess& app = *started;
        if (pressed) {
            desktoptest::pressKey(display, {"Alt_L"}, "space");
            EXPECT_TRUE(desktoptest::waitFor([&] { return overlayShown(display); }, 500ms * kSlowdown)) << app.log();
        }
        std::this_thread::sleep_until(launched + 1s);
        EXPECT_EQ(app.terminate(2s * kSlowdown), 0) << app.log();
        EXPECT_TRUE(microphone.starts().empty());
    }
    XCloseDisplay(display);
}

TEST(AppLifecycle, ASignalAtAnyMomentOfADictationEndsTheAppCleanlyAndKeepsWhatWasSaid) {
    REQUIRE_DESKTOP();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a whole dictation under ThreadSanitizer outlasts the test's time limit";
#endif
    const std::string displayName = desktoptest::desktopSession()->name();
    hubtest::TemporaryFolder home;
    // What it says does not matter here: the model is left unsteered.
    coreml::whisper::TestModelOptions model;
    model.seed = 26;
    const desktoptest::ModelHub hub(120s, model);
    writeSpeechLikeWav(home.path() / "speech.wav", 8);
    desktoptest::FedMicrophone microphone(home.path(), home.path() / "speech.wav");
    ASSERT_TRUE(microphone.ready());
    Display* typist = XOpenDisplay(displayName.c_str());
    ASSERT_TRUE(typist);

    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    constexpr int tries = 10 - 2 * (kSlowdown - 1) / 2;  // fewer under a sanitizer, to stay near a minute
    int kept = 0;
    for (int i = 0; i < tries; ++i) {
        const auto started =
            desktoptest::startApp({.home = home.path(), .hub = hub.baseURL(), .log = "app" + std::to_string(i) + ".log"});
        ASSERT_TRUE(started);
        desktoptest::AppProcess& app = *started;
        desktoptest::pressKey(typist, {"Alt_L"}, "space");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(random)));
        // Every fourth try ends the recording itself; the others at a random moment of the transcription
        // (the first also downloads the model) or of the paste.
        if (i % 4 != 3) {
            desktoptest::pressKey(typist, {"Alt_L"}, "space");
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500 * kSlowdown)(random)));
        }
        const int number = signals[i % 3];
        const auto status = app.signal(number, 30s * kSlowdown);
        const std::string log = app.log();
        EXPECT_EQ(status, 0) << "signal " << number << " in try " << i << "\n" << log;
        EXPECT_FALSE(sanitizerReported(log)) << log;
        // A dictation cut short says where it kept what was said, and it is there.
        if (const auto path = keptPath(log)) {
            EXPECT_TRUE(fs::exists(*path)) << log;
            ++kept;
        }
    }
    XCloseDisplay(typist);
    EXPECT_GT(kept, 0) << "no try was cut short while recording or transcribing";
}

}  // namespace
