#include "Quorvel/Recorder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "Platform/AVFoundation/AVFoundationError.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"

namespace quorvel {

// The recording's samples: one block from malloc, which the stop hands over as it is. It grows by
// realloc, which moves a large block by remapping its pages rather than copying them, so a growth
// needs little more than what it adds.
class Samples {
public:
    Samples() = default;
    Samples(Samples&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}
    Samples& operator=(Samples&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    ~Samples() { std::free(data_); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Room for `count` samples more: twice the room, or at least `minimum` more; where that cannot be
    // had, just what is asked. False when not even that can.
    bool makeRoom(size_t count, size_t minimum) noexcept {
        if (capacity_ - size_ >= count) return true;
        const size_t needed = size_ + count;
        return grow(std::max({needed, capacity_ * 2, size_ + minimum})) || grow(needed);
    }
    void append(const float* samples, size_t count, size_t stride) noexcept {
        if (stride == 1) {
            std::memcpy(data_ + size_, samples, count * sizeof(float));
        } else {
            for (size_t i = 0; i < count; ++i) data_[size_ + i] = samples[i * stride];
        }
        size_ += count;
    }
    // The block, fitted to what it holds (where the allocator can), for the caller to free.
    float* release() noexcept {
        if (capacity_ > size_ && size_ > 0)
            if (void* fitted = std::realloc(data_, size_ * sizeof(float))) data_ = static_cast<float*>(fitted);
        size_ = capacity_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    bool grow(size_t capacity) noexcept {
        if (capacity > std::numeric_limits<size_t>::max() / sizeof(float)) return false;
        void* grown = std::realloc(data_, capacity * sizeof(float));
        if (!grown) return false;
        data_ = static_cast<float*>(grown);
        capacity_ = capacity;
        return true;
    }

    float* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

// What the tap fills: one per recording, shared with the tap, so that a buffer still in flight from
// an earlier recording lands nowhere that matters.
struct Recorder::Capture {
    std::mutex bufferLock;
    Samples audioBuffer;
    std::atomic<uint64_t> deliveries{0};
    std::function<void(float)> onAudioLevel;
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::chrono::steady_clock::time_point started;
    // Memory kept aside while recording, given back at the stop: whatever the recording took, the
    // stop has room to hand it over, keep it or say why it could not.
    std::unique_ptr<char[]> stopRoom;
    // Under bufferLock: the device's rate, once the start knows it, and every frame the device sent,
    // kept or not.
    double sampleRate = 0;
    uint64_t sent = 0;
    // Under bufferLock: the samples held when the recording could not grow (memory ran out); nothing
    // more is kept after that.
    std::optional<size_t> cutShortAt;

    // How many frames a device with a clock can have sent by `now`.
    size_t allowance(std::chrono::steady_clock::time_point now) const {
        const double elapsed = std::max(std::chrono::duration<double>(now - started).count(), 0.0);
        const double slack = std::chrono::duration<double>(Recorder::timeSlack).count();
        return static_cast<size_t>((elapsed * 1.01 + slack) * sampleRate);
    }

    // On the capture thread, which nothing may leave: what cannot be kept is told at the stop.
    void append(const avfoundation::AVAudioPCMBuffer& buffer) noexcept {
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
            if (cutShortAt) {
                kept = 0;
            } else if (kept > 0 && !audioBuffer.makeRoom(kept, static_cast<size_t>(std::max(sampleRate, 1.0)))) {
                // Memory ran out: what was recorded stays, the rest of the speech is dropped.
                cutShortAt = audioBuffer.size();
                kept = 0;
            }
            if (kept > 0) audioBuffer.append(first, kept, stride);
        }
        deliveries.fetch_add(1, std::memory_order_relaxed);
        // The overlay shows what is recorded.
        if (kept == 0) return;
        const float value = level(first, kept, stride);
        try {
            if (onAudioLevel) onAudioLevel(value);
        } catch (...) {
            // The overlay misses one level.
        }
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
    // Memory ran out in the start: told on the main thread, which words it.
    std::exception_ptr shortage;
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


// Whether `error` is memory that ran out: an allocation, or a thread that could not be started.
bool isShortage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const std::system_error& failure) {
        return failure.code() == std::errc::resource_unavailable_try_again;
    } catch (...) {
        return false;
    }
}

// The user's words for a shortage in opening the microphone.
std::string shortageWords(const std::exception_ptr& error) {
    constexpr std::string_view step = "the microphone could not be opened";
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc& failure) {
        return foundation::outOfMemoryMessage(step, failure);
    } catch (...) {
        return foundation::outOfMemoryMessage(step, foundation::OutOfMemoryError("no room to start a thread"));
    }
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
            failure = "The sound system did not get ready within " + Recorder::seconds(start->startPatience);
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
                                try {
                                    if (buffer) capture->append(*buffer);
                                } catch (...) {
                                    // Nothing leaves the capture thread: this buffer's sound is lost.
                                }
                            });
            engine->prepare();
            engine->start();
            failure.clear();
            trouble = Recorder::StartTrouble::none;
            break;
        } catch (const std::bad_alloc&) {
            node.removeTap(0);
            engine.reset();
            throw;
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
            start->deviceName = std::move(name);
            start->failure = std::move(failure);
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
    try {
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
    } catch (...) {
        // No thread for it (memory ran out): the start looks at the sound system itself, within its bounds.
        prepared->set_value();
    }
}

bool Recorder::isPrepared() const {
    return preparation_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

Recorder::~Recorder() { tearDown(); }

std::string Recorder::seconds(std::chrono::milliseconds time) {
    const auto tenths = (time.count() + 50) / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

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
    try {
        auto start = std::make_shared<Start>();
        start->capture = std::make_shared<Capture>();
        start->capture->stopRoom.reset(new char[stopRoom]);
        start->capture->onAudioLevel = onAudioLevel;
        // The recording's time runs from the press: a device opened later has sent less by any moment.
        start->capture->clock = clock;
        start->capture->started = clock();
        start->startPatience = startPatience;
        start->releasePatience = releasePatience;
        {
            std::lock_guard lock(startThreads().lock);
            ++startThreads().running;
        }
        try {
            std::thread([start, input = input_, preparation = preparation_]() mutable {
                try {
                    openMicrophone(start, input, preparation);
                } catch (...) {
                    // Memory ran out (or something else failed) on the way: the main thread hears it.
                    std::lock_guard lock(start->lock);
                    if (!start->done) {
                        start->trouble = isShortage(std::current_exception()) ? StartTrouble::outOfMemory : StartTrouble::device;
                        start->shortage = std::current_exception();
                        start->done = true;
                        start->finished.notify_all();
                    }
                }
                start.reset();
                input.reset();
                auto& threads = startThreads();
                std::lock_guard lock(threads.lock);
                --threads.running;
                threads.over.notify_all();
            }).detach();
        } catch (...) {
            std::lock_guard lock(startThreads().lock);
            --startThreads().running;
            throw;
        }
        start_ = start;
        std::unique_lock lock(start->lock);
        start->finished.wait_for(lock, patience, [&] { return start->done; });
    } catch (...) {
        if (!isShortage(std::current_exception())) throw;
        return fail(StartTrouble::outOfMemory, shortageWords(std::current_exception()));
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
    if (start->shortage) {
        return fail(start->trouble, start->trouble == StartTrouble::outOfMemory ? shortageWords(start->shortage)
                                                                               : describeError(start->shortage));
    }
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
    cutShortAt_.reset();
    // The room kept aside goes back first: the stop needs a little memory, whatever the recording took.
    if (capture_) capture_->stopRoom.reset();
    if (start_) start_->capture->stopRoom.reset();
    std::shared_ptr<Capture> capture;
    std::optional<avfoundation::AVAudioFormat> captured;
    bool named = false;  // the device that recorded is known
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
        named = !deviceName_.empty();
    }
    Samples samples;
    uint64_t sent = 0;
    double rate = 0;
    std::optional<size_t> cutAt;
    if (capture) {
        std::lock_guard lock(capture->bufferLock);
        samples = std::move(capture->audioBuffer);
        sent = capture->sent;
        rate = capture->sampleRate;
        cutAt = capture->cutShortAt;
    }
    const size_t held = samples.size();
    const auto length = [rate](uint64_t frames) {
        return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(frames) / rate * 1000));
    };
    // A console line that cannot be built for want of memory is not worth the recording.
    const auto say = [this](const auto& line) {
        try {
            print_(line());
        } catch (const std::bad_alloc&) {
        }
    };
    if (cutAt && rate > 0) {
        cutShortAt_ = length(*cutAt);
        say([&] {
            return "[Quorvel] Out of memory: the recording was cut short at " + seconds(*cutShortAt_) + "; the rest of the speech was dropped.";
        });
    } else if (sent > held && rate > 0) {
        const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(capture->clock() - capture->started);
        say([&] {
            return "[Quorvel] " + (named ? "The microphone \"" + deviceName_ + "\"" : std::string("The microphone")) + " sent " +
                   seconds(length(sent)) + " of sound in " + seconds(std::max(lasted, std::chrono::milliseconds(0))) +
                   ", faster than time passes: " + seconds(length(held)) + " of it was kept, the rest dropped.";
        });
    }
    if (samples.empty() || !captured) return nullptr;
    // The rate the samples were captured at, not whatever the device says now.
    auto format = avfoundation::AVAudioFormat::standard(captured->sampleRate(), 1);
    if (!format) return nullptr;
    // A buffer counts its frames in 32 bits: a longer recording (a day at 48 kHz) keeps its first part.
    const auto frames = static_cast<uint32_t>(std::min<size_t>(held, std::numeric_limits<uint32_t>::max()));
    // Handed over as they are: a second copy of a long recording is what a short memory cannot give.
    float* block = samples.release();
    auto buffer = avfoundation::AVAudioPCMBuffer::makeNoCopy(*format, block, frames);
    if (!buffer) {
        std::free(block);
        throw foundation::OutOfMemoryError("no room to hand the recording over");
    }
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
