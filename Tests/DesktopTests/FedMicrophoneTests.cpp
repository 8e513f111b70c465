// The tests' microphone hears the speech file at its real rate, from its start at every opening, so
// a press of the hotkey records as much audio as it lasts.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "HubServer/HubServer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using desktoptest::kSlowdown;

// 16 kHz mono 16-bit samples 0, 1, 2, ... (wrapping), as a WAV file.
void writeCountingWav(const fs::path& path, int seconds) {
    std::string samples;
    for (int i = 0; i < seconds * 16000; ++i) {
        const auto sample = static_cast<int16_t>(i % 30000);
        samples.append(reinterpret_cast<const char*>(&sample), 2);
    }
    desktoptest::writeWav16k(path, samples);
}

// The capture device "default" as the app under test sees it: the system's configuration with the
// test home's .asoundrc on top.
snd_pcm_t* openCapture(const fs::path& home) {
    snd_config_t* system = nullptr;
    if (snd_config_update_ref(&system) < 0) return nullptr;
    snd_config_t* config = nullptr;
    const int copied = snd_config_copy(&config, system);
    snd_config_unref(system);
    if (copied < 0) return nullptr;
    snd_input_t* input = nullptr;
    snd_pcm_t* pcm = nullptr;
    if (snd_input_stdio_open(&input, (home / ".asoundrc").c_str(), "r") >= 0) {
        const int loaded = snd_config_load(config, input);
        snd_input_close(input);
        if (loaded >= 0 && snd_pcm_open_lconf(&pcm, "default", SND_PCM_STREAM_CAPTURE, 0, config) < 0) pcm = nullptr;
    }
    snd_config_delete(config);
    return pcm;
}

TEST(FedMicrophone, EveryOpeningHearsTheSpeechFromItsStartAtSixteenThousandSamplesASecond) {
    hubtest::TemporaryFolder home;
    writeCountingWav(home.path() / "speech.wav", 3);
    desktoptest::FedMicrophone microphone(home.path(), home.path() / "speech.wav");
    ASSERT_TRUE(microphone.ready());
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE("opening " + std::to_string(opening));
        snd_pcm_t* pcm = openCapture(home.path());
        ASSERT_TRUE(pcm);
        ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 16000, 0, 40000), 0);
        snd_pcm_uframes_t buffer = 0, period = 0;
        ASSERT_EQ(snd_pcm_get_params(pcm, &buffer, &period), 0);
        // A second of speech takes a second to hear: never less, and more only by a period and
        // what a busy machine adds.
        std::vector<int16_t> heard(16000);
        ASSERT_EQ(snd_pcm_start(pcm), 0);
        const auto start = Clock::now();
        for (size_t at = 0; at < heard.size();) {
            const snd_pcm_sframes_t got = snd_pcm_readi(pcm, heard.data() + at, std::min<size_t>(160, heard.size() - at));
            ASSERT_GT(got, 0) << snd_strerror(static_cast<int>(got));
            at += static_cast<size_t>(got);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        snd_pcm_close(pcm);
        EXPECT_GE(seconds, 1.0 - 0.02);
        EXPECT_LE(seconds, 1.0 + static_cast<double>(period) / 16000 + 0.1 * kSlowdown);
        for (size_t i = 0; i < heard.size(); ++i) ASSERT_EQ(heard[i], static_cast<int16_t>(i)) << "sample " << i;
    }
}

TEST(FedMicrophone, AsASoundCardItOverrunsWhenItsReaderIsLateAndGoesOnFromThePresent) {
    hubtest::TemporaryFolder home;
    writeCountingWav(home.path() / "speech.wav", 3);
    desktoptest::FedMicrophone microphone(home.path(), home.path() / "speech.wav", /*overruns=*/true);
    ASSERT_TRUE(microphone.ready());
    snd_pcm_t* pcm = openCapture(home.path());
    ASSERT_TRUE(pcm);
    // The buffer is what the reader asks for, not the forgiving half second.
    ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 16000, 0, 20000), 0);
    snd_pcm_uframes_t buffer = 0, period = 0;
    ASSERT_EQ(snd_pcm_get_params(pcm, &buffer, &period), 0);
    EXPECT_LE(buffer, 320u);
    std::vector<int16_t> heard(160);
    ASSERT_EQ(snd_pcm_readi(pcm, heard.data(), heard.size()), 160);
    EXPECT_EQ(heard[159], 159);

    // Away for far longer than the buffer lasts: the descriptor wakes the reader with an error, as a
    // sound card's does (a reader that polls would wait for ever otherwise), and the read fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<pollfd> descriptors(static_cast<size_t>(snd_pcm_poll_descriptors_count(pcm)));
    ASSERT_EQ(snd_pcm_poll_descriptors(pcm, descriptors.data(), static_cast<unsigned>(descriptors.size())),
              static_cast<int>(descriptors.size()));
    ASSERT_EQ(poll(descriptors.data(), descriptors.size(), 1000), 1);
    unsigned short revents = 0;
    ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm, descriptors.data(), static_cast<unsigned>(descriptors.size()), &revents), 0);
    EXPECT_TRUE(revents & POLLERR);
    EXPECT_EQ(snd_pcm_readi(pcm, heard.data(), heard.size()), -EPIPE);

    // Restarted, it plays what the file holds now: what it played meanwhile is lost.
    ASSERT_EQ(snd_pcm_prepare(pcm), 0);
    ASSERT_EQ(snd_pcm_readi(pcm, heard.data(), heard.size()), 160);
    snd_pcm_close(pcm);
    const auto starts = microphone.starts();
    ASSERT_EQ(starts.size(), 2u);
    const auto resumedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(starts[1] - starts[0]).count() * 16000 / 1000000000;
    EXPECT_GT(resumedAt, 1600);
    EXPECT_EQ(heard[0], static_cast<int16_t>(resumedAt % 30000));
}

}  // namespace
