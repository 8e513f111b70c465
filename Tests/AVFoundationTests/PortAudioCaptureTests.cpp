// Capture through PortAudio from the tests' microphone set to behave as a sound card: a reader that
// falls a whole device buffer behind loses what the device played meanwhile. And from a sound server of
// the test's own that goes away under an open stream: the library is not initialised anew under it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AVFoundationTests/PulseServer.hpp"
#include "Platform/AVFoundation/AVFoundationError.hpp"
#include "Platform/AVFoundation/AudioInputBackend.hpp"

#ifdef QUORVEL_FED_MICROPHONE
#include "Support/FedMicrophone/FedMicrophoneConfig.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef QUORVEL_FED_MICROPHONE

// The capture thread runs at the default priority: on a busy desktop it waits for a core for tens of
// milliseconds, now and then far longer. The device's buffer must hold what it plays meanwhile; held
// up for 150 ms, it outlasts the buffer that PortAudio suggests for this device (about 120 ms).
TEST(PortAudioCapture, ACaptureThreadHeldUpForASeventhOfASecondLosesNoSample) {
    // ALSA finds the device in $HOME/.asoundrc when PortAudio starts, which it does once per process:
    // nothing else in this suite opens PortAudio.
    const fs::path home = fs::temp_directory_path() / ("portaudio-capture-" + std::to_string(::getpid()));
    fs::create_directories(home);
    const fs::path samples = home / "counter.raw";
    {
        // 16 kHz samples counting up, so that a gap shows where it is.
        std::vector<int16_t> counter(3 * 16000);
        for (size_t i = 0; i < counter.size(); ++i) counter[i] = static_cast<int16_t>(static_cast<int>(i % 30000) - 15000);
        std::ofstream(samples, std::ios::binary)
            .write(reinterpret_cast<const char*>(counter.data()), static_cast<std::streamsize>(counter.size() * 2));
        std::ofstream(home / ".asoundrc") << desktoptest::fedMicrophoneConfig(QUORVEL_FED_MICROPHONE, samples, /*overruns=*/true);
    }
    setenv("HOME", home.c_str(), 1);

    auto backend = avfoundation::portAudioInputBackend();
    const auto device = backend->defaultInputDevice();
    ASSERT_TRUE(device) << "no default input device";
    std::mutex mutex;
    std::vector<float> heard;
    bool stalled = false;
    auto stream = backend->openInputStream(device->id, 16000, 1, 160, [&](const float* const* channels, uint32_t, uint32_t frames) {
        bool stall = false;
        {
            std::lock_guard lock(mutex);
            heard.insert(heard.end(), channels[0], channels[0] + frames);
            stall = !stalled && heard.size() >= 4000;
            stalled = stalled || stall;
        }
        if (stall) std::this_thread::sleep_for(150ms);
    });
    stream->start();
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock(mutex);
            if (heard.size() >= 8000) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    stream->stop();
    stream.reset();
    fs::remove_all(home);

    std::lock_guard lock(mutex);
    ASSERT_TRUE(stalled);
    ASSERT_GE(heard.size(), 6000u);
    // The device may start a little into the file; from there on every sample follows the one before.
    const auto sample = [&](size_t i) { return static_cast<int>(std::lround(heard[i] * 32768.0f)); };
    for (size_t i = 1; i < heard.size(); ++i) {
        const int expected = sample(i - 1) == 14999 ? -15000 : sample(i - 1) + 1;
        ASSERT_EQ(sample(i), expected) << "a gap after sample " << i - 1 << " of " << heard.size();
    }
}

#endif

using avfoundationtest::PulseServer;

// Run in a process of its own (PortAudio starts once per process, and must find this test's ALSA
// configuration). Exits 0 when all held, else says what did not.
[[noreturn]] void loseTheServerUnderAnOpenStream() {
    char pattern[] = "/tmp/quorvel-pulse-XXXXXX";
    if (!mkdtemp(pattern)) std::_Exit(3);
    const fs::path folder = pattern;
    PulseServer server(folder);
    // No server outlives the test, whatever it comes to.
    const auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        server.kill();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        std::_Exit(1);
    };
    const std::string pulse = "{\n  type pulse\n  server \"" + server.address() + "\"\n}\n";
    std::ofstream(folder / ".asoundrc") << "pcm.!default " << pulse << "ctl.!default " << pulse;
    fs::create_directories(folder / ".config" / "pulse");
    std::ofstream(folder / ".config" / "pulse" / "client.conf") << "autospawn = no\n";
    setenv("HOME", folder.c_str(), 1);
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    if (!server.launch()) fail("the sound server did not start");

    auto backend = avfoundation::portAudioInputBackend();
    backend->prepare();
    std::atomic<size_t> heard{0};
    const auto open = [&] {
        const auto device = backend->defaultInputDevice();
        if (!device) fail("no default input device");
        return backend->openInputStream(device->id, device->defaultSampleRate, 1, 256,
                                        [&](const float* const*, uint32_t, uint32_t frames) { heard += frames; });
    };
    const auto records = [&](avfoundation::AudioInputStream& stream) {
        const size_t before = heard;
        stream.start();
        for (int i = 0; i < 1000 && heard == before; ++i) std::this_thread::sleep_for(10ms);
        return heard > before;
    };
    auto stream = open();
    if (!records(*stream)) fail("the stream heard nothing");

    // The server goes away under the open stream; a second open fails, and the library is to be looked
    // at afresh. The server is back before the look is asked for.
    server.kill();
    try {
        open();
        fail("a stream opened without its server");
    } catch (const avfoundation::AVAudioError&) {
    }
    if (!backend->wantsLook()) fail("an open that failed without the server did not ask for a fresh look");
    if (!server.launch()) fail("the sound server did not start again");
    backend->prepare();
    if (!backend->wantsLook()) fail("the library was initialised anew under an open stream");

    stream->stop();
    stream.reset();
    backend->prepare();
    if (backend->wantsLook()) fail("no fresh look once the stream was closed");
    stream = open();
    if (!records(*stream)) fail("the stream opened after the fresh look heard nothing");
    stream->stop();
    stream.reset();
    server.kill();
    fs::remove_all(folder);
    std::_Exit(0);
}

TEST(PortAudioServerDeathTest, AStreamOpenWhenTheServerWentAwayHoldsOffTheFreshLookUntilItIsClosed) {
    if (!PulseServer::program() || !fs::exists("/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so"))
        GTEST_SKIP() << "PulseAudio or ALSA's pulse plugin is not installed (scripts/setup.sh installs them)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(loseTheServerUnderAnOpenStream(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
