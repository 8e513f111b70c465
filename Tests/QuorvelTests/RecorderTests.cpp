#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include "Platform/AVFoundation/AudioInputBackend.hpp"
#include "Quorvel/Recorder.hpp"

namespace {

using avfoundation::AudioDeviceInfo;
using avfoundation::FakeAudioInputBackend;
using quorvel::Recorder;

std::vector<float> frames(size_t count, std::vector<float> frame) {
    std::vector<float> interleaved;
    for (size_t i = 0; i < count; ++i) interleaved.insert(interleaved.end(), frame.begin(), frame.end());
    return interleaved;
}

class RecorderTest : public ::testing::Test {
protected:
    void use(std::shared_ptr<avfoundation::AudioInputBackend> backend) {
        recorder = std::make_unique<Recorder>(std::move(backend), [this](const std::string& line) { lines.push_back(line); });
        recorder->onAudioLevel = [this](float level) { levels.push_back(level); };
    }
    // The recorder's time stands still but where the test moves it.
    void useTestClock() {
        recorder->clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(testTime.load())); };
    }
    template <class Rep, class Period>
    void elapse(std::chrono::duration<Rep, Period> by) {
        testTime += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    }

    std::shared_ptr<FakeAudioInputBackend> input = std::make_shared<FakeAudioInputBackend>(
        std::vector<AudioDeviceInfo>{{7, "USB microphone", 2, 48000}}, 7);
    std::unique_ptr<Recorder> recorder;
    std::vector<std::string> lines;
    std::vector<float> levels;
    std::atomic<int64_t> testTime{int64_t{1} << 40};
};

TEST_F(RecorderTest, KeepsTheFirstChannelAtTheDeviceRateInOneBuffer) {
    use(input);
    recorder->startMic();
    ASSERT_TRUE(recorder->isRecording());
    EXPECT_EQ(input->requestedFramesPerBuffer(), 4096u);
    ASSERT_TRUE(input->deliver(frames(4096, {0.25f, 0.9f})));
    ASSERT_TRUE(input->deliver(frames(1000, {-0.25f, 0.9f})));
    ASSERT_TRUE(input->deliver(frames(17, {0.5f, 0.9f})));
    auto buffer = recorder->stop();
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_FALSE(input->isRunning());
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->format(), *avfoundation::AVAudioFormat::standard(48000, 1));
    ASSERT_EQ(buffer->frameLength(), 4096u + 1000 + 17);
    const float* samples = buffer->floatChannelData()[0];
    EXPECT_EQ(samples[0], 0.25f);
    EXPECT_EQ(samples[4095], 0.25f);
    EXPECT_EQ(samples[4096], -0.25f);
    EXPECT_EQ(samples[5112], 0.5f);
    // One level per delivered buffer, from channel 0 alone: RMS 0.25 and 0.5 both give the cap.
    EXPECT_EQ(levels, (std::vector<float>{1, 1, 1}));

    // The next recording starts from nothing.
    recorder->startMic();
    ASSERT_TRUE(input->deliver(frames(10, {0.1f, 0})));
    buffer = recorder->stop();
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameLength(), 10u);
    EXPECT_TRUE(lines.empty());
}

TEST_F(RecorderTest, KeepsEverySampleCapturedUpToTheStop) {
    // A device at 44.1 kHz hands over only whole 4096-frame buffers (93 ms); the press ends anywhere
    // in one. The recording is as long as the press, up to the last sample.
    auto device = std::make_shared<FakeAudioInputBackend>(std::vector<AudioDeviceInfo>{{1, "Headset", 1, 44100}}, 1);
    use(device);
    useTestClock();
    for (const size_t pressed : {size_t{44100}, size_t{66150 + 1}, size_t{4096 * 3}, size_t{1000}, size_t{4095}}) {
        SCOPED_TRACE(std::to_string(pressed) + " frames");
        ASSERT_TRUE(recorder->startMic());
        std::vector<float> speech(pressed);
        for (size_t i = 0; i < pressed; ++i) speech[i] = static_cast<float>(i % 1000) / 1000.0f;
        // In the 10 ms steps the device's clock runs in.
        for (size_t at = 0; at < pressed; at += 441) {
            elapse(std::chrono::milliseconds(10));
            ASSERT_TRUE(device->capture(std::vector<float>(speech.begin() + static_cast<ptrdiff_t>(at),
                                                           speech.begin() + static_cast<ptrdiff_t>(std::min(at + 441, pressed)))));
        }
        const auto buffer = recorder->stop();
        ASSERT_TRUE(buffer);
        ASSERT_EQ(buffer->frameLength(), pressed);
        EXPECT_EQ(std::vector<float>(buffer->floatChannelData()[0], buffer->floatChannelData()[0] + pressed), speech);
    }
}

TEST_F(RecorderTest, LevelIsEightTimesTheRootMeanSquareCappedAtOne) {
    struct Case {
        std::vector<float> samples;
        float level;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{0, 0, 0, 0}, 0},
        {{0.05f, -0.05f, 0.05f, -0.05f}, 0.4f},
        {{0.125f, -0.125f}, 1},
        {{0.5f}, 1},
        {{0.1f, nan, 0.1f}, 0},
        {{std::numeric_limits<float>::infinity()}, 1},
        {{}, 0},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(Recorder::level(c.samples.data(), static_cast<uint32_t>(c.samples.size())), c.level)
            << c.samples.size();

    use(input);
    recorder->startMic();
    input->deliver(frames(100, {0.05f, 1}));
    input->deliver(frames(100, {0, 1}));
    input->deliver(frames(100, {nan, 1}));
    recorder->stop();
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_NEAR(levels[0], 0.4f, 1e-6);
    EXPECT_EQ(levels[1], 0);
    EXPECT_EQ(levels[2], 0);
}

TEST_F(RecorderTest, NothingToHandOverWithoutARunningOrNonEmptyRecording) {
    use(input);
    EXPECT_EQ(recorder->stop(), nullptr);  // never started
    recorder->startMic();
    EXPECT_EQ(recorder->stop(), nullptr);  // nothing delivered
    recorder->startMic();
    input->deliver({});
    EXPECT_EQ(recorder->stop(), nullptr);  // only an empty buffer
    EXPECT_TRUE(lines.empty());
}

TEST_F(RecorderTest, AMachineWithoutAWorkingInputDeviceIsACleanStartFailure) {
    struct Case {
        std::shared_ptr<FakeAudioInputBackend> backend;
        std::string line;
    };
    auto broken = std::make_shared<FakeAudioInputBackend>(std::vector<AudioDeviceInfo>{{3, "Busy", 1, 44100}}, 3);
    broken->failOpening(3);
    const Case cases[] = {
        {std::make_shared<FakeAudioInputBackend>(),
         "[Quorvel] Failed to start recording: No audio input device is available"},
        {broken, R"([Quorvel] Failed to start recording: The input device "Busy" could not be opened)"},
    };
    for (const auto& c : cases) {
        lines.clear();
        use(c.backend);
        recorder->startMic();
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        EXPECT_FALSE(c.backend->deliver({0.1f}));
        EXPECT_EQ(recorder->stop(), nullptr);
    }
}

// A device that reports another rate once capture has begun (the user switched its mode meanwhile).
class SwitchingBackend : public avfoundation::AudioInputBackend {
public:
    explicit SwitchingBackend(std::shared_ptr<FakeAudioInputBackend> inner) : inner_(std::move(inner)) {}
    std::vector<AudioDeviceInfo> inputDevices() override { return adjust(inner_->inputDevices()); }
    std::optional<AudioDeviceInfo> defaultInputDevice() override {
        auto device = inner_->defaultInputDevice();
        if (device && opened_) device->defaultSampleRate = 8000;
        return device;
    }
    std::unique_ptr<avfoundation::AudioInputStream> openInputStream(uint32_t id, double rate, uint32_t channels, uint32_t frames,
                                                                    avfoundation::AudioInputCallback callback) override {
        auto stream = inner_->openInputStream(id, rate, channels, frames, std::move(callback));
        opened_ = true;
        return stream;
    }

private:
    std::vector<AudioDeviceInfo> adjust(std::vector<AudioDeviceInfo> devices) const {
        if (opened_)
            for (auto& device : devices) device.defaultSampleRate = 8000;
        return devices;
    }
    std::shared_ptr<FakeAudioInputBackend> inner_;
    bool opened_ = false;
};

TEST_F(RecorderTest, TheRecordingKeepsTheRateItWasCapturedAt) {
    use(std::make_shared<SwitchingBackend>(input));
    recorder->startMic();
    input->deliver(frames(480, {0.1f, 0.1f}));
    auto buffer = recorder->stop();
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->format().sampleRate(), 48000);
    EXPECT_EQ(buffer->frameLength(), 480u);
}

// A sound system that takes 200 ms to get ready on first use, as PortAudio's over PulseAudio does, and
// a device whose clock runs in real time: a started stream has captured as many frames as the time
// since its start, handed over at its stop.
class SlowSystemBackend : public avfoundation::AudioInputBackend {
public:
    static constexpr double rate = 48000;

    void prepare() override {
        std::call_once(ready_, [this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::lock_guard lock(lock_);
            prepared_ = true;
            changed_.notify_all();
        });
    }
    bool waitUntilPrepared(std::chrono::milliseconds patience) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, patience, [this] { return prepared_; });
    }
    std::vector<AudioDeviceInfo> inputDevices() override {
        prepare();
        return {device};
    }
    std::optional<AudioDeviceInfo> defaultInputDevice() override {
        prepare();
        return device;
    }
    std::unique_ptr<avfoundation::AudioInputStream> openInputStream(uint32_t, double, uint32_t, uint32_t,
                                                                    avfoundation::AudioInputCallback callback) override {
        prepare();
        return std::make_unique<Stream>(std::move(callback));
    }

private:
    struct Stream : avfoundation::AudioInputStream {
        explicit Stream(avfoundation::AudioInputCallback callback) : callback(std::move(callback)) {}
        void start() override { started = std::chrono::steady_clock::now(); }
        void stop() override {
            const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - started;
            const std::vector<float> captured(static_cast<size_t>(ran.count() * rate), 0.1f);
            const float* channel = captured.data();
            callback(&channel, 1, static_cast<uint32_t>(captured.size()));
        }
        avfoundation::AudioInputCallback callback;
        std::chrono::steady_clock::time_point started;
    };

    const AudioDeviceInfo device{1, "Microphone", 1, rate};
    std::once_flag ready_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool prepared_ = false;
};

TEST_F(RecorderTest, EveryRecordingIsAsLongAsItsPressTheFirstAfterTheStartToo) {
    using namespace std::chrono_literals;
    auto slow = std::make_shared<SlowSystemBackend>();
    use(slow);
    // The user presses once the app is up; the sound system gets ready meanwhile.
    slow->waitUntilPrepared(1s);
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE("press " + std::to_string(press));
        const auto down = std::chrono::steady_clock::now();
        ASSERT_TRUE(recorder->startMic());
        // The microphone opens on a thread of its own: a busy machine may take a moment to run it.
        const auto opened = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(300ms);
        const auto up = std::chrono::steady_clock::now();
        const auto buffer = recorder->stop();
        ASSERT_TRUE(buffer);
        // Everything from the moment the microphone was open up to the stop, nothing from before the press.
        const double heard = buffer->frameLength() / SlowSystemBackend::rate;
        EXPECT_GE(heard, std::chrono::duration<double>(up - opened).count() - 0.05);
        EXPECT_LE(heard, std::chrono::duration<double>(up - down).count() + 0.05);
    }

    // A press before the sound system is ready waits for it, and records.
    use(std::make_shared<SlowSystemBackend>());
    ASSERT_TRUE(recorder->startMic());
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(recorder->stop());
}

size_t threads() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// A sound system that does not answer (a server that hangs): each try to open the microphone is
// bounded, a time-out is tried once more (once the first try's call has come back: never beside it),
// and a second one is told as such, not as a missing device. While that call is still in the sound
// system, a start is answered at once, without a thread.
TEST_F(RecorderTest, AStartTheSoundSystemDoesNotAnswerIsTriedOnceMoreThenToldAsSuch) {
    using namespace std::chrono_literals;
    use(input);
    recorder->startPatience = 300ms;
    input->stall(1);
    // It answers while the second try waits: the microphone opens.
    auto answering = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(450ms);
        input->resume();
    });
    ASSERT_TRUE(recorder->startMic());
    answering.get();
    EXPECT_FALSE(recorder->startTimedOut());
    EXPECT_TRUE(input->deliver(frames(10, {0.1f, 0})));
    EXPECT_TRUE(recorder->stop());
    EXPECT_TRUE(lines.empty());

    recorder->startPatience = 100ms;
    input->stall(1);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(recorder->startMic());
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms) << "two tries";
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_TRUE(recorder->startTimedOut());
    EXPECT_EQ(lines, std::vector<std::string>{
                         R"([Quorvel] Failed to start recording: The input device "USB microphone" did not start within 0.1 s)"});

    const size_t before = threads();
    for (int press = 0; press < 20; ++press) {
        const auto again = std::chrono::steady_clock::now();
        EXPECT_EQ(recorder->startMic(5s), false);
        EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
        EXPECT_EQ(recorder->startTrouble(), Recorder::StartTrouble::notAnswering);
    }
    EXPECT_LE(threads(), before);
    EXPECT_EQ(lines.back(), "[Quorvel] Failed to start recording: The sound system is still not answering");
    EXPECT_FALSE(recorder->settle(std::chrono::steady_clock::now())) << "the first try still waits in the sound system";
    input->resume();
    EXPECT_TRUE(recorder->settle(std::chrono::steady_clock::now() + 5s));
    EXPECT_FALSE(input->isRunning());
    ASSERT_TRUE(recorder->startMic());
    EXPECT_TRUE(input->deliver(frames(10, {0.1f, 0})));
    EXPECT_TRUE(recorder->stop());
}

// The sound system's first preparation hangs (a server stopped before the app started): a start waits
// for it as long as for a device that does not answer, twice, and says the same; the next ones are
// answered at once while it still hangs; once it answers, a start records.
TEST_F(RecorderTest, AStartWhileTheSoundSystemStillGetsReadyHasTheSameBounds) {
    using namespace std::chrono_literals;
    input->stallPreparation();
    use(input);
    recorder->startPatience = 100ms;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(recorder->startMic());
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_TRUE(recorder->startTimedOut());
    EXPECT_EQ(lines, std::vector<std::string>{"[Quorvel] Failed to start recording: The sound system did not get ready within 0.1 s"});
    EXPECT_FALSE(input->isRunning());

    const size_t before = threads();
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(recorder->startMic(5s), false);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
    EXPECT_EQ(recorder->startTrouble(), Recorder::StartTrouble::notAnswering);
    EXPECT_LE(threads(), before);
    EXPECT_FALSE(recorder->settle(std::chrono::steady_clock::now()));

    input->resume();
    for (int i = 0; i < 500 && !recorder->isPrepared(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(recorder->startMic());
    EXPECT_TRUE(input->deliver(frames(10, {0.1f, 0})));
    const auto buffer = recorder->stop();
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameLength(), 10u);
}

// PortAudio looks at the sound system once; a server started after the app, or started again after it
// went away (mid-recording, or while the app was idle: then only a failed open tells), is found only by
// a fresh look, which each start makes while the last one found nothing or the server was missed.
TEST_F(RecorderTest, ASoundSystemThatWasAbsentOrWentAwayIsLookedForAgainAtTheNextStart) {
    const std::vector<AudioDeviceInfo> headset{{4, "Headset", 1, 16000}};
    enum class Gone { atTheStart, midRecording, whileIdle };
    struct Case {
        const char* name;
        Gone gone;
        Recorder::StartTrouble trouble;
        const char* failure;
    };
    for (const Case& c : {Case{"absent at the start", Gone::atTheStart, Recorder::StartTrouble::notRunning, "The sound system is not running"},
                          Case{"gone mid-recording", Gone::midRecording, Recorder::StartTrouble::stopped, "The sound system stopped"},
                          Case{"gone while idle", Gone::whileIdle, Recorder::StartTrouble::stopped, "The sound system stopped"}}) {
        SCOPED_TRACE(c.name);
        const bool runsAtFirst = c.gone != Gone::atTheStart;
        auto system = std::make_shared<FakeAudioInputBackend>(runsAtFirst ? headset : std::vector<AudioDeviceInfo>{},
                                                              runsAtFirst ? std::optional<uint32_t>(4) : std::nullopt);
        if (!runsAtFirst) system->stopServer();
        use(system);
        if (runsAtFirst) {
            ASSERT_TRUE(recorder->startMic());
            ASSERT_TRUE(system->deliver(std::vector<float>(10, 0.1f)));
            if (c.gone == Gone::midRecording) {
                system->stopServer();
                EXPECT_FALSE(system->deliver(std::vector<float>(10, 0.1f)));
                EXPECT_TRUE(recorder->soundSystemWentAway());
            }
            const auto buffer = recorder->stop();
            ASSERT_TRUE(buffer) << "what came before is kept";
            EXPECT_EQ(buffer->frameLength(), 10u);
            if (c.gone == Gone::whileIdle) system->stopServer();
        }
        EXPECT_FALSE(recorder->startMic());
        EXPECT_EQ(recorder->startTrouble(), c.trouble);
        EXPECT_EQ(recorder->startFailure(), c.failure);
        // Still gone: said again.
        EXPECT_FALSE(recorder->startMic());
        EXPECT_EQ(recorder->startTrouble(), c.trouble);
        const int looks = system->looks();

        system->startServer(headset, 4);
        ASSERT_TRUE(recorder->startMic()) << recorder->startFailure();
        EXPECT_GT(system->looks(), looks);
        EXPECT_FALSE(recorder->soundSystemWentAway());
        ASSERT_TRUE(system->deliver(std::vector<float>(20, 0.1f)));
        const auto buffer = recorder->stop();
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->frameLength(), 20u);
        // Found, it is not looked at again.
        ASSERT_TRUE(recorder->startMic());
        recorder->stop();
        EXPECT_EQ(system->looks(), looks + 1);
    }
}

// The caller waits for a start only as long as it chooses; a stop meanwhile drops it, and the device
// that opens afterwards is closed again.
TEST_F(RecorderTest, AStartWaitedForOnlyAsLongAsTheCallerChoosesAndDroppedByAStop) {
    using namespace std::chrono_literals;
    use(input);
    input->stall(1);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(recorder->startMic(50ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(recorder->isStarting());
    EXPECT_EQ(recorder->startOutcome(), std::nullopt);
    EXPECT_EQ(recorder->stop(), nullptr);
    EXPECT_FALSE(recorder->isStarting());
    input->resume();
    EXPECT_TRUE(recorder->settle(std::chrono::steady_clock::now() + 5s));
    EXPECT_FALSE(input->isRunning());
    EXPECT_TRUE(lines.empty());

    // One that opens in time records, and counts the buffers the microphone sends.
    EXPECT_EQ(recorder->startMic(5s), true) << recorder->startFailure();
    EXPECT_EQ(recorder->deviceName(), "USB microphone");
    EXPECT_EQ(recorder->deliveries(), 0u);
    ASSERT_TRUE(input->deliver(frames(10, {0.1f, 0})));
    ASSERT_TRUE(input->deliver(frames(10, {0.1f, 0})));
    EXPECT_EQ(recorder->deliveries(), 2u);
    const auto buffer = recorder->stop();
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameLength(), 20u);
}

// A device without a clock of its own (ALSA's null device, which some images make the default) sends
// as fast as it is read: a recording keeps what the time that passed allows, and says once what it
// dropped. One whose clock runs at its rate, or a little fast, loses nothing, over minutes too.
TEST_F(RecorderTest, ARecordingHoldsNoMoreThanTheTimeThatPassedAllows) {
    using namespace std::chrono_literals;
    constexpr double rate = 16000;
    auto device = std::make_shared<FakeAudioInputBackend>(std::vector<AudioDeviceInfo>{{9, "null", 1, rate}}, 9);
    use(device);
    useTestClock();
    ASSERT_TRUE(recorder->startMic());
    // 25.6 s of sound at once, twice, two seconds apart.
    for (int burst = 0; burst < 2; ++burst) {
        if (burst) elapse(2s);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(device->deliver(std::vector<float>(4096, 0.1f)));
    }
    EXPECT_EQ(recorder->deliveries(), 200u) << "the microphone still counts as sending";
    const auto buffer = recorder->stop();
    ASSERT_TRUE(buffer);
    EXPECT_GE(buffer->frameLength(), 2 * rate) << "the time that passed";
    EXPECT_LE(buffer->frameLength(), (2 * 1.01 + 1) * rate);
    EXPECT_LT(levels.size(), 20u) << "the overlay hears only what is kept";
    EXPECT_EQ(lines, std::vector<std::string>{"[Quorvel] The microphone \"null\" sent 51.2 s of sound in 2 s, faster than time "
                                              "passes: 3 s of it was kept, the rest dropped."});

    lines.clear();
    for (const double fast : {1.0, 1.005}) {
        SCOPED_TRACE(fast);
        ASSERT_TRUE(recorder->startMic());
        // Five minutes, a buffer every 256 ms of the device's clock.
        const size_t buffers = 5 * 60 * 16000 / 4096;
        for (size_t i = 0; i < buffers; ++i) {
            elapse(std::chrono::duration<double>(4096 / rate / fast));
            ASSERT_TRUE(device->deliver(std::vector<float>(4096, 0.1f)));
        }
        const auto recorded = recorder->stop();
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->frameLength(), buffers * 4096);
    }
    EXPECT_TRUE(lines.empty());
}

// As ALSA's null device: once started (and let go by the test) it hands over buffers of silence on a
// thread of its own, as fast as they are taken, until stopped.
class ClocklessBackend : public avfoundation::AudioInputBackend {
public:
    static constexpr double rate = 16000;

    std::vector<AudioDeviceInfo> inputDevices() override { return {device}; }
    std::optional<AudioDeviceInfo> defaultInputDevice() override { return device; }
    std::unique_ptr<avfoundation::AudioInputStream> openInputStream(uint32_t, double, uint32_t, uint32_t framesPerBuffer,
                                                                    avfoundation::AudioInputCallback callback) override {
        return std::make_unique<Stream>(std::move(callback), framesPerBuffer, streaming, flowing);
    }
    bool isStreaming() const { return *streaming > 0; }
    void flow() { *flowing = true; }

private:
    struct Stream : avfoundation::AudioInputStream {
        Stream(avfoundation::AudioInputCallback callback, uint32_t frames, std::shared_ptr<std::atomic<int>> streaming,
               std::shared_ptr<std::atomic<bool>> flowing)
            : callback(std::move(callback)), frames(frames), streaming(std::move(streaming)), flowing(std::move(flowing)) {}
        ~Stream() override { stop(); }
        void start() override {
            ++*streaming;
            sending = std::thread([this] {
                const std::vector<float> silence(frames, 0.0f);
                const float* channel = silence.data();
                while (!stopping && !*flowing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                while (!stopping) callback(&channel, 1, frames);
            });
        }
        void stop() override {
            stopping = true;
            if (!sending.joinable()) return;
            sending.join();
            --*streaming;
        }
        avfoundation::AudioInputCallback callback;
        uint32_t frames;
        std::shared_ptr<std::atomic<int>> streaming;
        std::shared_ptr<std::atomic<bool>> flowing;
        std::atomic<bool> stopping{false};
        std::thread sending;
    };

    const AudioDeviceInfo device{1, "null", 1, rate};
    std::shared_ptr<std::atomic<int>> streaming = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> flowing = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(RecorderTest, ADeviceWithoutAClockIsCutToTheTimeThatPassedAndTheStopEndsIt) {
    using namespace std::chrono_literals;
    auto clockless = std::make_shared<ClocklessBackend>();
    use(clockless);
    useTestClock();
    ASSERT_TRUE(recorder->startMic());
    elapse(2s);
    clockless->flow();
    // 2000 buffers: over eight minutes of sound.
    for (int i = 0; i < 60000 && recorder->deliveries() < 2000; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(recorder->deliveries(), 2000u);
    const auto buffer = recorder->stop();
    EXPECT_FALSE(clockless->isStreaming()) << "the stop ended the capture";
    ASSERT_TRUE(buffer);
    EXPECT_GE(buffer->frameLength(), 2 * ClocklessBackend::rate);
    EXPECT_LE(buffer->frameLength(), (2 * 1.01 + 1) * ClocklessBackend::rate);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[Quorvel] The microphone \"null\" sent ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" of sound in 2 s, faster than time passes: 3 s of it was kept, the rest dropped.")) << lines[0];
}

}  // namespace
