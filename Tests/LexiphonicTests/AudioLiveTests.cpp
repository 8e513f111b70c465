// Live capture through the injected input backend: conversion of any device format to 16 kHz mono,
// energy records, voice checks, streams, devices and start failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "AudioTestSupport.hpp"
#include "Lexiphonic/Core/Audio/AudioProcessor.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"
#include "LogCapture.hpp"
#include "Platform/AVFoundation/AVFoundationError.hpp"

using namespace lexiphonic;
using namespace lexiphonic::testing;
using avfoundation::AudioDeviceInfo;
using avfoundation::FakeAudioInputBackend;

namespace {

// The device listed first takes the requested rate and channel count, so one call gives a device
// of any format. Device 5 has no input channels, and the listing test expects only devices 3 and
// 7.
std::shared_ptr<FakeAudioInputBackend> fakeDevices(double rate = 44100, uint32_t channels = 2) {
    return std::make_shared<FakeAudioInputBackend>(
        std::vector<AudioDeviceInfo>{{3, "USB Microphone", channels, rate}, {5, "Speakers", 0, 48000}, {7, "Webcam", 1, 16000}},
        3);
}

// Interleaved frames [from, from + count) of planar channels.
std::vector<float> interleave(const std::vector<std::vector<float>>& channels, size_t from, size_t count) {
    // Frames are laid out one after another with one value per channel, as a device delivers them.
    // For example, channels {a0,a1} and {b0,b1} with from 0 and count 2 give a0,b0,a1,b1. Every
    // channel needs at least from + count samples.
    std::vector<float> out;
    out.reserve(count * channels.size());
    for (size_t i = from; i < from + count; ++i) {
        for (const auto& ch : channels) out.push_back(ch[i]);
    }
    return out;
}

// Feeds the channels to the running stream in buffers of irregular sizes; returns how many.
size_t feed(FakeAudioInputBackend& backend, const std::vector<std::vector<float>>& channels) {
    // The sizes cycle, so the resampler and the energy records meet buffer edges at many offsets,
    // including a single-frame buffer.
    const size_t sizes[] = {1600, 37, 4096, 1, 999, 2048, 160};
    size_t delivered = 0, buffers = 0;
    while (delivered < channels[0].size()) {
        // The final buffer is cut to what remains: 2000 frames go out as 1600, then 37, then 363.
        const size_t n = std::min(sizes[buffers % std::size(sizes)], channels[0].size() - delivered);
        EXPECT_TRUE(backend.deliver(interleave(channels, delivered, n)));
        delivered += n;
        ++buffers;
    }
    // The count should equal the number of energy records, since each delivered buffer, however
    // small, adds one record.
    return buffers;
}

// Normalised correlation of a, shifted forward by lag, against b over the samples both cover. It
// stays near 1 for the same waveform at any scale, so a constant delay or gain still scores high.
double correlation(const std::vector<float>& a, const std::vector<float>& b, size_t lag = 0) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i + lag < a.size() && i < b.size(); ++i) {
        ab += static_cast<double>(a[i + lag]) * b[i];
        aa += static_cast<double>(a[i + lag]) * a[i + lag];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

std::vector<float> constant(float value, size_t n) { return std::vector<float>(n, value); }

}  // namespace

TEST(AudioLive, DevicesOfAnyFormatBecomeSixteenKilohertzMono) {
    SKIP_WITHOUT_SPEECH();
    const auto original = speechSamples();
    struct Case {
        double rate;
        uint32_t channels;
    };
    // 8000 Hz needs upsampling, the other non-16 kHz rates need downsampling, and the two-channel
    // cases check channel selection.
    for (const Case& c : {Case{16000, 1}, Case{44100, 2}, Case{48000, 1}, Case{22050, 2}, Case{8000, 1}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        auto backend = fakeDevices(c.rate, c.channels);
        auto processor = std::make_shared<AudioProcessor>(backend);
        std::vector<std::vector<float>> received;
        processor->startRecordingLive(std::nullopt, [&](const std::vector<float>& s) { received.push_back(s); });
        // The test expects 1600 frames per buffer from the device whatever its rate.
        EXPECT_EQ(backend->requestedFramesPerBuffer(), 1600u);
        // The device's second channel carries other audio: only the first is recorded.
        auto channels = speechAt(c.rate, static_cast<int>(c.channels));
        // Reversing channel 1 makes it unlike the speech, so output that mixed both channels would
        // fail the correlation check below.
        if (c.channels > 1) std::reverse(channels[1].begin(), channels[1].end());
        const size_t buffers = feed(*backend, channels);
        processor->stopRecording();
        EXPECT_FALSE(backend->isRunning());

        const auto samples = processor->audioSamples();
        std::vector<float> joined;
        for (const auto& r : received) joined.insert(joined.end(), r.begin(), r.end());
        EXPECT_EQ(joined, samples) << "the callback sees exactly what is kept";
        EXPECT_EQ(processor->audioEnergy().size(), buffers);
        if (c.rate == 16000) {
            EXPECT_EQ(samples, original);
        } else {
            // One streaming resampler: nothing repeated or lost between buffers, only the filter's
            // delay (at most 0.15 s) still inside it when recording stops.
            EXPECT_LE(samples.size(), original.size());
            // 2400 samples is 0.15 s at 16 kHz, the most the kept audio may fall short of the
            // clip.
            EXPECT_GE(samples.size() + 2400, original.size());
            double best = 0;
            // Lags up to 63 samples allow for the resampler's delay, which shifts the output
            // against the original.
            for (size_t lag = 0; lag < 64; ++lag) best = std::max(best, correlation(original, samples, lag));
            EXPECT_GT(best, 0.99);
        }

        // Each record follows from its buffer and the quietest of the 20 records before it.
        const auto records = processor->audioEnergy();
        ASSERT_EQ(records.size(), received.size());
        for (size_t i = 0; i < records.size(); ++i) {
            const auto stats = AudioProcessor::calculateEnergy(received[i]);
            float floor = INFINITY;
            // For i below 20 the window starts at 0. For i = 0 it is empty, the floor stays
            // infinite, and the record's relative value is expected to be 0.
            for (size_t j = i >= 20 ? i - 20 : 0; j < i; ++j) floor = std::min(floor, records[j].avg);
            // The floor is raised to 1e-8, so a silent history still gives a usable positive
            // reference.
            const float rel = AudioProcessor::calculateRelativeEnergy(received[i], std::max(floor, 1e-8f));
            ASSERT_EQ(records[i], (AudioEnergy{i == 0 ? 0.0f : rel, stats.avg, stats.max, stats.min})) << "buffer " << i;
        }
        EXPECT_EQ(processor->relativeEnergy().size(), records.size());
    }
}

TEST(AudioLive, RelativeEnergyIsMeasuredAgainstTheRecentQuietFloor) {
    AudioProcessor processor(std::make_shared<FakeAudioInputBackend>());
    // Constant buffers make each record's average equal to the constant, because the average is
    // the root mean square (see the check on {3, -4} below).
    processor.processBuffer(constant(0.01f, 1600));
    processor.processBuffer(constant(0.02f, 1600));
    processor.processBuffer(constant(0.005f, 1600));
    processor.processBuffer(constant(0.05f, 1600));
    auto rel = processor.relativeEnergy();
    EXPECT_EQ(rel[0], 0.0f) << "the first buffer has no floor";
    // The floor for buffer 3 is 0.005, the quietest of the three before it. 0.05 lies 20 dB above
    // it, and 46.0206 is 20·log10(1 / 0.005), the distance from that floor to full scale.
    EXPECT_NEAR(rel[3], 20.0 / 46.0206, 1e-4);
    processor.processBuffer(constant(0.0f, 800));
    processor.processBuffer(constant(1.0f, 800));
    rel = processor.relativeEnergy();
    // A silent buffer sits at no level above any floor, so it scores 0.
    EXPECT_EQ(rel[4], 0.0f);
    // After the silent buffer the floor is clamped to 1e-8, and a full-scale buffer then reaches
    // the top of the range, 1.
    EXPECT_EQ(rel[5], 1.0f);
    // Two 800-sample buffers add 1600 to the four 1600-sample ones.
    EXPECT_EQ(processor.audioSamples().size(), 4 * 1600u + 1600u);

    // Only the last 20 records set the floor.
    AudioProcessor windowed(std::make_shared<FakeAudioInputBackend>());
    windowed.processBuffer(constant(0.001f, 10));
    for (int i = 0; i < 20; ++i) windowed.processBuffer(constant(0.1f, 10));
    // This 22nd buffer sees only records 1 to 20, all 0.1. The quiet first record is outside the
    // window, so the energy equals the floor and scores 0.
    windowed.processBuffer(constant(0.1f, 10));
    EXPECT_EQ(windowed.relativeEnergy().back(), 0.0f);

    EXPECT_FLOAT_EQ(AudioProcessor::calculateRelativeEnergy(constant(0.01f, 4), std::nullopt), 1.0f / 3.0f);
    // sqrt((9 + 16) / 2) = sqrt(12.5), the root mean square.
    EXPECT_FLOAT_EQ(AudioProcessor::calculateAverageEnergy(std::vector<float>{3, -4}), std::sqrt(12.5f));
    EXPECT_EQ(AudioProcessor::calculateEnergy(std::vector<float>{0.5f, -0.25f, 0.1f}).max, 0.5f);
    // min is 0.1 rather than -0.25, so max and min are taken over magnitudes.
    EXPECT_FLOAT_EQ(AudioProcessor::calculateEnergy(std::vector<float>{0.5f, -0.25f, 0.1f}).min, 0.1f);
}

TEST(AudioLive, VoiceIsDetectedInTheOlderPartOfTheRecentRecords) {
    // Every record is 0.1, below the 0.3 threshold, so only the changed index can make a case
    // voiced.
    std::vector<float> thirty(30, 0.1f);
    auto with = [&](size_t index, float value) {
        auto e = thirty;
        e[index] = value;
        return e;
    };
    struct Case {
        std::vector<float> energies;
        float seconds;
        bool voiced;
    };
    // At 3 s all 30 records are in view but the newest 10 are ignored. At 1 s only 10 are in view
    // and all count. The threshold must be exceeded, not met.
    const std::vector<Case> cases = {
        {with(25, 0.9f), 3.0f, false},  // only among the newest 10
        {with(19, 0.9f), 3.0f, true},
        {with(5, 0.3f), 3.0f, false},   // equal to the threshold
        {with(5, 0.9f), 1.0f, false},   // outside the last 10
        {with(22, 0.9f), 1.0f, true},   // 10 in view: all of them
        {{0.1f, 0.1f, 0.1f, 0.1f, 0.9f}, 3.0f, true},
        {with(0, 0.9f), -1.0f, false},
        {{}, 3.0f, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // 0.3 is the threshold each record is compared with.
        EXPECT_EQ(AudioProcessor::isVoiceDetected(cases[i].energies, cases[i].seconds, 0.3f), cases[i].voiced) << "case " << i;
    }
}

TEST(AudioLive, PurgeAndSuppression) {
    auto backend = fakeDevices(16000, 1);
    auto processor = std::make_shared<AudioProcessor>(backend);
    size_t calls = 0;
    processor->startRecordingLive(std::nullopt, [&](const std::vector<float>& s) {
        ++calls;
        if (calls == 2) {
            // Suppression replaces the input with silence before the callback sees it, so the
            // second buffer arrives as three zeros.
            EXPECT_EQ(s, constant(0.0f, 3));
        }
    });
    backend->deliver({0.5f, 0.5f, 0.5f});
    processor->setInputSuppressed(true);
    backend->deliver({0.5f, 0.5f, 0.5f});
    EXPECT_EQ(processor->audioSamples(), (std::vector<float>{0.5f, 0.5f, 0.5f, 0, 0, 0}));
    // The suppressed buffer is recorded as silence, so its relative energy is 0.
    EXPECT_EQ(processor->relativeEnergy().back(), 0.0f);
    EXPECT_EQ(calls, 2u);
    // A purge keeps the newest n samples. Asking for more than are held, 10 against 6, keeps them
    // all.
    processor->purgeAudioSamples(10);
    EXPECT_EQ(processor->audioSamples().size(), 6u);
    processor->purgeAudioSamples(2);
    EXPECT_EQ(processor->audioSamples(), (std::vector<float>{0, 0}));
    processor->purgeAudioSamples(0);
    EXPECT_TRUE(processor->audioSamples().empty());
    // Only samples are dropped; the two buffers' energy records remain.
    EXPECT_EQ(processor->audioEnergy().size(), 2u) << "purging leaves the energy records";
}

TEST(AudioLive, PauseResumeAndStop) {
    auto backend = fakeDevices(16000, 1);
    auto processor = std::make_shared<AudioProcessor>(backend);
    processor->startRecordingLive(7);
    EXPECT_EQ(backend->openedDevice(), 7u);
    backend->deliver({0.1f});
    processor->pauseRecording();
    // While paused the backend is not running, so a delivery is refused and nothing is recorded.
    EXPECT_FALSE(backend->deliver({0.2f}));
    processor->resumeRecordingLive(7);
    EXPECT_TRUE(backend->deliver({0.3f}));
    EXPECT_EQ(processor->audioSamples(), (std::vector<float>{0.1f, 0.3f})) << "pause and resume keep the samples";
    processor->stopRecording();
    // A second stop must not throw.
    processor->stopRecording();
    EXPECT_FALSE(processor->audioEngine());
    // After a stop no engine exists, and naming the same device again does not start one.
    processor->resumeRecordingLive(7);
    EXPECT_FALSE(processor->audioEngine()) << "resuming the same device without an engine starts nothing";
    // A different device starts a new engine, and the two earlier samples are kept.
    processor->resumeRecordingLive(3);
    EXPECT_TRUE(processor->audioEngine());
    EXPECT_EQ(backend->openedDevice(), 3u);
    EXPECT_EQ(processor->audioSamples().size(), 2u);
}

TEST(AudioLive, StreamsDeliverBuffersAndStopRecordingWhenTheyEnd) {
    auto backend = fakeDevices(16000, 1);
    auto processor = std::make_shared<AudioProcessor>(backend);
    {
        auto [stream, continuation] = processor->startStreamingRecordingLive();
        backend->deliver({0.1f, 0.2f});
        backend->deliver({0.3f});
        EXPECT_EQ(stream.next(), (std::vector<float>{0.1f, 0.2f}));
        EXPECT_EQ(stream.next(), (std::vector<float>{0.3f}));
        // Cancelling from the consumer side stops the device and clears both the engine and the
        // buffer callback.
        stream.cancel();
        EXPECT_FALSE(backend->isRunning());
        EXPECT_FALSE(processor->audioEngine());
        EXPECT_FALSE(processor->audioBufferCallback());
    }
    {
        // The producer ends it from the capture thread itself.
        auto [stream, continuation] = processor->startStreamingRecordingLive();
        // Replacing the callback lets the continuation finish the stream from inside the delivery
        // on the capture thread.
        processor->setAudioBufferCallback([c = continuation](const std::vector<float>& s) {
            c.yield(s);
            c.finish();
        });
        std::thread capture([&] { backend->deliver({0.5f}); });
        capture.join();
        EXPECT_EQ(stream.next(), (std::vector<float>{0.5f}));
        // After finish, any buffers already yielded are returned first, then next() reports the
        // end with nullopt.
        EXPECT_EQ(stream.next(), std::nullopt);
        EXPECT_FALSE(backend->isRunning());
    }
    {
        // A start that fails finishes the stream with the error.
        auto silent = std::make_shared<AudioProcessor>(std::make_shared<FakeAudioInputBackend>());
        auto [stream, continuation] = silent->startStreamingRecordingLive();
        EXPECT_THROW(stream.next(), WhisperError);
    }
}

TEST(AudioLive, MissingOrFailingDevicesFailToStartCleanly) {
    // No input device at all: nothing listed, and a start reports the missing format.
    auto none = std::make_shared<FakeAudioInputBackend>(std::vector<AudioDeviceInfo>{{5, "Speakers", 0, 48000}});
    // An output-only device with zero input channels is not listed.
    EXPECT_TRUE(AudioProcessor::getAudioDevices(none).empty());
    auto processor = std::make_shared<AudioProcessor>(none);
    try {
        processor->startRecordingLive();
        FAIL() << "recording without an input device must fail";
    } catch (const WhisperError& e) {
        EXPECT_EQ(e.errorCase(), WhisperError::Case::audioProcessingFailed);
        EXPECT_EQ(e.message(), "Failed to create node format");
    }
    EXPECT_FALSE(processor->audioEngine());

    // A device that refuses to open: the platform's error, and the earlier recording stays.
    auto backend = fakeDevices(16000, 1);
    EXPECT_EQ(AudioProcessor::getAudioDevices(backend), (std::vector<AudioDevice>{{3, "USB Microphone"}, {7, "Webcam"}}));
    auto recorder = std::make_shared<AudioProcessor>(backend);
    recorder->startRecordingLive(3);
    const auto engine = recorder->audioEngine();
    // From now on, opening device 7 fails with the platform's error.
    backend->failOpening(7);
    EXPECT_THROW(recorder->startRecordingLive(7), avfoundation::AVAudioError);
    // The failed start leaves the running engine on device 3 in place.
    EXPECT_EQ(recorder->audioEngine(), engine);
    EXPECT_THROW(recorder->resumeRecordingLive(7), avfoundation::AVAudioError);
    EXPECT_EQ(recorder->audioEngine(), engine);
}

TEST(AudioLive, UnknownDevicesFallBackToTheDefault) {
    auto backend = fakeDevices(16000, 1);
    auto processor = std::make_shared<AudioProcessor>(backend);
    LogCapture log(pellux::Logging::LogLevel::info);
    // An unknown id logs the platform error and recording falls back to the default device. Naming
    // a listed device afterwards succeeds and logs success.
    processor->startRecordingLive(99);
    processor->startRecordingLive(7);
    EXPECT_EQ(log.messages, (std::vector<std::string>{"Error setting Audio Unit property: -10851", "Successfully set input device."}));
    EXPECT_EQ(backend->openedDevice(), 7u);
}

TEST(AudioLive, ReadersGetConsistentCopiesWhileTheCaptureThreadAppends) {
    auto backend = fakeDevices(44100, 2);
    auto processor = std::make_shared<AudioProcessor>(backend);
    processor->startRecordingLive();
    std::atomic<bool> done{false};
    std::thread capture([&] {
        // Each delivery is 441 stereo frames, 0.01 s at 44.1 kHz, so 300 of them give about 48,000
        // samples at 16 kHz.
        for (int i = 0; i < 300; ++i) backend->deliver(std::vector<float>(2 * 441, 0.25f));
        done = true;
    });
    size_t last = 0;
    while (!done) {
        const auto samples = processor->audioSamples();
        const auto energy = processor->relativeEnergy();
        // 48,000 samples is far below 1 << 20, so the purge below never removes anything. The
        // count read must therefore never shrink, and it must never come from a half-appended
        // buffer.
        EXPECT_GE(samples.size(), last);
        last = samples.size();
        processor->purgeAudioSamples(1 << 20);
        (void)energy;
    }
    capture.join();
    processor->stopRecording();
    // Each of the 300 buffers leaves exactly one energy record despite the concurrent reads.
    EXPECT_EQ(processor->audioEnergy().size(), 300u);
}

TEST(AudioLive, TheSystemDevicesAreListedAndAStartRecordsOrFailsCleanly) {
    // Whatever this machine has (CI has no sound hardware): the list is the system's input devices,
    // and a start either records or throws and leaves no engine behind; a stop ends either.
    const auto system = avfoundation::portAudioInputBackend();
    std::vector<AudioDevice> expected;
    for (const auto& d : system->inputDevices()) expected.push_back({d.id, d.name});
    // The listing should match the real backend's input devices in order, with only id and name
    // kept.
    EXPECT_EQ(AudioProcessor::getAudioDevices(), expected);

    auto processor = std::make_shared<AudioProcessor>();
    bool started = true;
    try {
        processor->startRecordingLive();
    } catch (const foundation::Error&) {
        started = false;
    }
    // An engine exists exactly when the start did not throw.
    EXPECT_EQ(processor->audioEngine() != nullptr, started);
    if (expected.empty() && !system->defaultInputDevice()) {
        // With no listed input and no default input, a start cannot succeed.
        EXPECT_FALSE(started) << "recorded without any input device";
    }
    // A stop must be safe after either outcome and leave no engine.
    processor->stopRecording();
    EXPECT_FALSE(processor->audioEngine());
}
