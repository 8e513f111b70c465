#include "Quorvel/Recorder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "Platform/AVFoundation/AVFoundationError.hpp"

namespace quorvel {

// What the tap fills: one per recording, shared with the tap, so that a buffer still in flight from
// an earlier recording lands nowhere that matters.
struct Recorder::Capture {
    std::mutex bufferLock;
    std::vector<float> audioBuffer;
    std::atomic<uint64_t> deliveries{0};
    std::function<void(float)> onAudioLevel;
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::chrono::steady_clock::time_point started;
    // Under bufferLock: the device's rate, once the start knows it, and every frame the device sent,
    // kept or not.
    double sampleRate = 0;
    uint64_t sent = 0;

    // How many frames a device with a clock can have sent by `now`.
    size_t allowance(std::chrono::steady_clock::time_point now) const {
        const double elapsed = std::max(std::chrono::duration<double>(now - started).count(), 0.0);
        const double slack = std::chrono::duration<double>(Recorder::timeSlack).count();
        return static_cast<size_t>((elapsed * 1.01 + slack) * sampleRate);
    }

    void append(const avfoundation::AVAudioPCMBuffer& buffer) {
        const uint32_t frames = buffer.frameLength();
        const float* const* channels = buffer.floatChannelData();
        if (!channels || !channels[0] || frames == 0) return;
        const float* first = channels[0];
        const uint32_t stride = buffer.stride();
        const auto now = clock();
        uint32_t kept = frames;
        {
            std::lock_guard lock(bufferLock);
            sent += frames;
            // Beyond the time that passed: a device without a clock, whose samples are dropped.
            if (sampleRate > 0) {
                const size_t allowed = allowance(now), held = audioBuffer.size();
                kept = allowed > held ? static_cast<uint32_t>(std::min<size_t>(allowed - held, frames)) : 0;
            }
            if (stride == 1) {
                audioBuffer.insert(audioBuffer.end(), first, first + kept);
            } else {
                for (uint32_t i = 0; i < kept; ++i) audioBuffer.push_back(first[static_cast<size_t>(i) * stride]);
            }
        }
        deliveries.fetch_add(1, std::memory_order_relaxed);
        // The overlay shows what is recorded.
        if (kept == 0) return;
        const float value = level(first, kept, stride);
        if (onAudioLevel) onAudioLevel(value);
    }
};

// A start on its own thread: the main thread asks for its outcome, or drops it.
struct Recorder::Start {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool dropped = false;
    std::chrono::milliseconds startPatience{0}, releasePatience{0};
    std::shared_ptr<Capture> capture;
    std::unique_ptr<avfoundation::AVAudioEngine> engine;
    std::optional<avfoundation::AVAudioFormat> format;
    std::string deviceName;
    std::string failure;
    Recorder::StartTrouble trouble = Recorder::StartTrouble::none;
    bool preparationLate = false;  // the input did not get ready in time
};

namespace {

// Start threads still running, which the process's end must not meet inside the audio library.
struct StartThreads {
    std::mutex lock;
    std::condition_variable over;
    int running = 0;
};

StartThreads& startThreads() {
    static auto* threads = new StartThreads;  // never destroyed: a detached thread may outlive main
    return *threads;
}

std::string nameOf(avfoundation::AudioInputBackend& input, avfoundation::AVAudioInputNode& node) {
    const auto id = node.currentDevice();
    if (!id) return {};
    for (const auto& device : input.inputDevices())
        if (device.id == *id) return device.name;
    return {};
}

std::string seconds(std::chrono::milliseconds time) {
    const auto tenths = (time.count() + 50) / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

Recorder::StartTrouble troubleOf(const std::exception& error) {
    using Case = avfoundation::AVAudioError::Case;
    const auto* audio = dynamic_cast<const avfoundation::AVAudioError*>(&error);
    switch (audio ? audio->errorCase() : Case::engineStartFailed) {
        case Case::engineStartTimedOut: return Recorder::StartTrouble::timedOut;
        case Case::soundSystemNotAnswering: return Recorder::StartTrouble::notAnswering;
        case Case::soundSystemNotRunning: return Recorder::StartTrouble::notRunning;
        case Case::soundSystemStopped: return Recorder::StartTrouble::stopped;
        case Case::soundSystemAddressUnusable: return Recorder::StartTrouble::unusableAddress;
        default: return Recorder::StartTrouble::device;
    }
}

// Opens the microphone once the input is ready; a try the sound system did not answer in time is
// made once more (on a busy machine the next one usually works). Each try has startPatience for both,
// and the second one asks nothing new of the sound system while the first one's call is still in it.
void openMicrophone(const std::shared_ptr<Recorder::Start>& start, const std::shared_ptr<avfoundation::AudioInputBackend>& input,
                    const std::shared_future<void>& preparation) {
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<avfoundation::AVAudioEngine> engine;
    std::optional<avfoundation::AVAudioFormat> format;
    std::string name, failure;
    auto trouble = Recorder::StartTrouble::none;
    bool preparationLate = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::lock_guard lock(start->lock);
            if (start->dropped) break;
        }
        const auto deadline = Clock::now() + start->startPatience;
        // Looked at every little while: a start dropped meanwhile leaves at once.
        bool dropped = false;
        while (!dropped && Clock::now() < deadline &&
               preparation.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            std::lock_guard lock(start->lock);
            dropped = start->dropped;
        }
        if (dropped) break;
        if (preparation.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            failure = "The sound system did not get ready within " + seconds(start->startPatience);
            trouble = Recorder::StartTrouble::timedOut;
            preparationLate = true;
            continue;
        }
        preparationLate = false;
        // The first try's call, abandoned, may still be in the sound system: the second waits for it
        // within its own patience rather than queueing another one behind it.
        if (attempt > 0 && !avfoundation::AVAudioEngine::soundSystemIdle(input, deadline)) break;
        {
            std::lock_guard lock(start->lock);
            if (start->dropped) break;
        }
        const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), std::chrono::milliseconds(1));
        engine = std::make_unique<avfoundation::AVAudioEngine>(input);
        engine->startPatience = left;
        engine->releasePatience = std::min(start->releasePatience, left);
        auto& node = engine->inputNode();
        format = node.outputFormat(0);
        name = nameOf(*input, node);
        {
            // A stop that comes as the device starts keeps what it sent: in this format.
            std::lock_guard lock(start->lock);
            start->format = format;
        }
        {
            std::lock_guard lock(start->capture->bufferLock);
            start->capture->sampleRate = format->sampleRate();
        }
        try {
            node.installTap(0, Recorder::tapBufferSize, format,
                            [capture = start->capture](const std::shared_ptr<avfoundation::AVAudioPCMBuffer>& buffer,
                                                       const avfoundation::AVAudioTime&) {
                                if (buffer) capture->append(*buffer);
                            });
            engine->prepare();
            engine->start();
            failure.clear();
            trouble = Recorder::StartTrouble::none;
            break;
        } catch (const std::exception& error) {
            node.removeTap(0);
            engine.reset();
            failure = describeError(error);
            trouble = troubleOf(error);
            if (trouble != Recorder::StartTrouble::timedOut) break;
        }
    }
    bool dropped = false;
    {
        std::lock_guard lock(start->lock);
        dropped = start->dropped;
        if (!dropped) {
            start->engine = std::move(engine);
            start->format = format;
            start->deviceName = name;
            start->failure = failure;
            start->trouble = trouble;
            start->preparationLate = preparationLate;
        }
        start->done = true;
        start->finished.notify_all();
    }
    // No one wants it any more: the device is let go again.
    if (dropped && engine) {
        engine->stop();
        engine->inputNode().removeTap(0);
        engine.reset();
    }
}

}  // namespace

Recorder::Recorder(std::shared_ptr<avfoundation::AudioInputBackend> input, PrintLine print)
    : input_(std::move(input)), print_(std::move(print)) {
    // The sound system gets ready beside the app's start, not at the first press, whose first
    // syllable it would cost.
    prepareInput();
}

void Recorder::prepareInput() {
    // The thread holds the input; a preparation that hangs holds up nothing.
    preparationAbandoned_ = false;
    auto prepared = std::make_shared<std::promise<void>>();
    preparation_ = prepared->get_future().share();
    std::thread([input = input_, prepared, patience = releasePatience] {
        try {
            // A look is made only while nothing is open on the sound system: the last recording's
            // device is let go first (a sound system that went away lets go at once).
            avfoundation::AVAudioEngine::soundSystemIdle(input, std::chrono::steady_clock::now() + patience);
            input->prepare();
        } catch (...) {
            // A start will meet the same trouble and say what it is.
        }
        prepared->set_value();
    }).detach();
}

bool Recorder::isPrepared() const {
    return preparation_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

Recorder::~Recorder() { tearDown(); }

float Recorder::level(const float* samples, uint32_t count, uint32_t stride) {
    if (count == 0) return 0;
    float sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const float x = samples[static_cast<size_t>(i) * stride];
        sum += x * x;
    }
    const float rms = std::sqrt(sum / static_cast<float>(count));
    if (std::isnan(rms)) return 0;
    return std::min(rms * 8.0f, 1.0f);
}

bool Recorder::fail(StartTrouble trouble, std::string failure) {
    startTrouble_ = trouble;
    startFailure_ = std::move(failure);
    print_("[Quorvel] Failed to start recording: " + startFailure_);
    return false;
}

std::optional<bool> Recorder::startMic(std::chrono::milliseconds patience) {
    tearDown();  // a start without a stop drops the unfinished recording
    startFailure_.clear();
    startTrouble_ = StartTrouble::none;
    if (isPrepared()) {
        // A call still in the sound system that was given up on: another would only queue behind it.
        if (avfoundation::AVAudioEngine::soundSystemStuck(input_))
            return fail(StartTrouble::notAnswering, "The sound system is still not answering");
        // A sound system that had no input device, or went away, may be there now.
        if (input_->wantsLook()) prepareInput();
    } else if (preparationAbandoned_) {
        return fail(StartTrouble::notAnswering, "The sound system is still not answering");
    }
    auto start = std::make_shared<Start>();
    start->capture = std::make_shared<Capture>();
    start->capture->onAudioLevel = onAudioLevel;
    // The recording's time runs from the press: a device opened later has sent less by any moment.
    start->capture->clock = clock;
    start->capture->started = clock();
    start->startPatience = startPatience;
    start->releasePatience = releasePatience;
    start_ = start;
    {
        std::lock_guard lock(startThreads().lock);
        ++startThreads().running;
    }
    std::thread([start, input = input_, preparation = preparation_]() mutable {
        openMicrophone(start, input, preparation);
        start.reset();
        input.reset();
        auto& threads = startThreads();
        std::lock_guard lock(threads.lock);
        --threads.running;
        threads.over.notify_all();
    }).detach();
    {
        std::unique_lock lock(start->lock);
        start->finished.wait_for(lock, patience, [&] { return start->done; });
    }
    return startOutcome();
}

bool Recorder::startMic() {
    if (const auto outcome = startMic(std::chrono::milliseconds(0))) return *outcome;
    {
        const auto start = start_;
        std::unique_lock lock(start->lock);
        start->finished.wait(lock, [&] { return start->done; });
    }
    return startOutcome().value_or(false);
}

std::optional<bool> Recorder::startOutcome() {
    if (!start_) return isRecording();
    auto start = start_;
    {
        std::lock_guard lock(start->lock);
        if (!start->done) return std::nullopt;
    }
    start_.reset();
    if (start->engine) {
        engine_ = std::move(start->engine);
        capture_ = start->capture;
        format_ = start->format;
        deviceName_ = start->deviceName;
        return true;
    }
    if (start->preparationLate) preparationAbandoned_ = true;
    return fail(start->trouble, start->failure);
}

bool Recorder::soundSystemWentAway() const { return engine_ && input_->wantsLook(); }

uint64_t Recorder::deliveries() const { return capture_ ? capture_->deliveries.load(std::memory_order_relaxed) : 0; }

void Recorder::tearDown() {
    if (auto start = std::exchange(start_, nullptr)) {
        std::lock_guard lock(start->lock);
        start->dropped = true;
        // Opened already but not asked for: its own thread does not know, so it is stopped here.
        if (start->engine) {
            start->engine->stop();
            start->engine->inputNode().removeTap(0);
            start->engine.reset();
        }
    }
    if (!engine_) return;
    // Stopping first: the engine's stop hands the tap what was captured since its last full buffer,
    // the end of the last word.
    engine_->stop();
    engine_->inputNode().removeTap(0);
    engine_.reset();
}

std::shared_ptr<avfoundation::AVAudioPCMBuffer> Recorder::stop() {
    std::shared_ptr<Capture> capture;
    std::optional<avfoundation::AVAudioFormat> captured;
    std::string name;
    if (start_ && !startOutcome().value_or(false)) {
        // Still starting: dropped. A device that started just now may have sent something already.
        if (start_) {
            std::lock_guard lock(start_->lock);
            capture = start_->capture;
            captured = start_->format;
        }
        tearDown();
    } else {
        if (!engine_) return nullptr;
        tearDown();
        capture = std::exchange(capture_, nullptr);
        captured = format_;
        name = deviceName_;
    }
    std::vector<float> samples;
    uint64_t sent = 0;
    double rate = 0;
    if (capture) {
        std::lock_guard lock(capture->bufferLock);
        samples.swap(capture->audioBuffer);
        sent = capture->sent;
        rate = capture->sampleRate;
    }
    if (sent > samples.size() && rate > 0) {
        const auto length = [rate](uint64_t frames) {
            return seconds(std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(frames) / rate * 1000)));
        };
        const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(capture->clock() - capture->started);
        print_("[Quorvel] " + (name.empty() ? std::string("The microphone") : "The microphone \"" + name + "\"") + " sent " +
               length(sent) + " of sound in " + seconds(std::max(lasted, std::chrono::milliseconds(0))) +
               ", faster than time passes: " + length(samples.size()) + " of it was kept, the rest dropped.");
    }
    if (samples.empty() || !captured) return nullptr;
    // A buffer counts its frames in 32 bits: a longer recording (a day at 48 kHz) keeps its first part.
    const auto frames = static_cast<uint32_t>(std::min<size_t>(samples.size(), std::numeric_limits<uint32_t>::max()));
    // The rate the samples were captured at, not whatever the device says now.
    auto format = avfoundation::AVAudioFormat::standard(captured->sampleRate(), 1);
    if (!format) return nullptr;
    auto buffer = avfoundation::AVAudioPCMBuffer::make(*format, frames);
    if (!buffer) return nullptr;
    buffer->setFrameLength(frames);
    std::memcpy(buffer->floatChannelData()[0], samples.data(), static_cast<size_t>(frames) * sizeof(float));
    return buffer;
}

bool Recorder::settle(std::chrono::steady_clock::time_point deadline) {
    // A sound system still getting ready is busy in the audio library.
    if (!isPrepared()) return false;
    {
        auto& threads = startThreads();
        std::unique_lock lock(threads.lock);
        if (!threads.over.wait_until(lock, deadline, [&] { return threads.running == 0; })) return false;
    }
    return avfoundation::AVAudioEngine::soundSystemIdle(deadline);
}

}  // namespace quorvel
