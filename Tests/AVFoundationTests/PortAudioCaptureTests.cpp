// Capture through PortAudio from the tests' microphone set to behave as a sound card: a reader that
// falls a whole device buffer behind loses what the device played meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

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

}  // namespace
