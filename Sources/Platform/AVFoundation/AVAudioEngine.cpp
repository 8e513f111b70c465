#include "Platform/AVFoundation/AVAudioEngine.hpp"

#include <algorithm>
#include <condition_variable>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/AVFoundation/AVFoundationError.hpp"
#include "Platform/Accelerate/vDSP.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"

namespace avfoundation {

namespace {

constexpr uint32_t kMaxNodeChannels = 2;
constexpr int32_t kInvalidDeviceStatus = -10851;  // the property value is not a usable input device

// Calls into the sound system that may not return (a server that hangs, a device suspended
// mid-stream) run on threads of their own: the release of a stopped stream, which waits for the
// device to end its period, and a start. Whoever waits for them does so until a deadline; a call
// still running then is abandoned: never waited for again, not even at the process's end (the
// registry is never destroyed and its threads are detached). While an abandoned call is still inside
// a backend, nothing more is asked of that backend: each call would only queue behind it, on a thread
// and a lock of its own.
class SoundSystemCalls {
public:
    static SoundSystemCalls& shared() {
        static auto* calls = new SoundSystemCalls;
        return *calls;
    }

    struct Call {
        bool abandoned = false;  // under the registry's lock
        // Compared by owner: a backend made later at the same address is another one.
        std::weak_ptr<const AudioInputBackend> backend;

        bool into(const std::shared_ptr<const AudioInputBackend>& other) const {
            return !backend.owner_before(other) && !other.owner_before(backend);
        }
    };
    using Backend = std::shared_ptr<const AudioInputBackend>;

    // Runs `work`, a call into `backend`, on a thread of its own. Throws std::bad_alloc when no thread
    // can be started (memory ran out): `work` has not run then.
    std::shared_ptr<Call> run(const Backend& backend, std::function<void()> work) {
        auto call = std::make_shared<Call>();
        call->backend = backend;
        {
            std::lock_guard guard(lock_);
            running_.push_back(call);
        }
        try {
            std::thread([this, call, work = std::move(work)]() mutable {
                try {
                    work();
                } catch (...) {
                    // A release that fails has no one to tell: the stream is gone all the same.
                }
                work = nullptr;  // what it holds goes before the call counts as over
                std::lock_guard guard(lock_);
                running_.erase(std::find(running_.begin(), running_.end(), call));
                over_.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            std::lock_guard guard(lock_);
            running_.erase(std::find(running_.begin(), running_.end(), call));
            throw foundation::OutOfMemoryError("no room to start a thread for the sound system");
        }
        return call;
    }

    // Off the caller's path where a thread can be had; without one (memory ran out), here.
    void release(const Backend& backend, std::shared_ptr<AudioInputStream> stream) {
        if (!stream) return;
        auto* held = new (std::nothrow) std::shared_ptr<AudioInputStream>(std::move(stream));
        if (!held) return;  // the stream, never moved into it, closes here
        try {
            run(backend, [held] { delete held; });
        } catch (const std::bad_alloc&) {
            delete held;
        }
    }

    void abandon(const std::shared_ptr<Call>& call) {
        std::lock_guard guard(lock_);
        call->abandoned = true;
    }

    // Whether every call into `backend` is over by the deadline (a device is not opened again while
    // its last capture still lets go of it); those still running then are abandoned. False at once
    // while an abandoned one is still running.
    bool waitForCalls(const Backend& backend, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock guard(lock_);
        if (stuckLocked(backend)) return false;
        if (over_.wait_until(guard, deadline, [&] { return !runningLocked(backend); })) return true;
        for (auto& call : running_) call->abandoned = call->abandoned || call->into(backend);
        return false;
    }

    bool stuck(const Backend& backend) {
        std::lock_guard guard(lock_);
        return stuckLocked(backend);
    }

    // Whether every call (into `backend`, or any) is over by the deadline, abandoned ones too.
    bool idle(std::chrono::steady_clock::time_point deadline, const Backend& backend = nullptr) {
        std::unique_lock guard(lock_);
        return over_.wait_until(guard, deadline, [&] { return backend ? !runningLocked(backend) : running_.empty(); });
    }

private:
    bool runningLocked(const Backend& backend) const {
        return std::any_of(running_.begin(), running_.end(), [&](const auto& c) { return c->into(backend); });
    }
    bool stuckLocked(const Backend& backend) const {
        return std::any_of(running_.begin(), running_.end(), [&](const auto& c) { return c->into(backend) && c->abandoned; });
    }

    std::mutex lock_;
    std::condition_variable over_;
    std::vector<std::shared_ptr<Call>> running_;
};

// A start under way on its own thread, and what it came to.
struct StartCall {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    std::shared_ptr<AudioInputStream> stream;  // opened, started or not
    std::exception_ptr error;
};

// Where no input could be opened, a sound server that is not there is the reason told: the user has a
// sound system to start, not a microphone to connect.
void throwIfNoSoundServer(const AudioInputBackend& backend) {
    using Case = SoundSystemStatus::Case;
    const auto status = backend.soundSystemStatus();
    switch (status.state) {
        case Case::notRunning: throw AVAudioError(AVAudioError::Case::soundSystemNotRunning, "The sound system is not running");
        case Case::stopped: throw AVAudioError(AVAudioError::Case::soundSystemStopped, "The sound system stopped");
        case Case::unusableAddress:
            // An address that reaches nothing is named as such; one where a server answers, with why
            // the library does not use it.
            if (status.look.why == SoundServerLook::Why::noAddress)
                throw AVAudioError(AVAudioError::Case::soundSystemAddressUnusable, "The sound system cannot be reached: " + status.look.reason());
            if (status.look.unreachable())
                throw AVAudioError(AVAudioError::Case::soundSystemAddressUnusable,
                                   "The sound system cannot be reached at \"" + status.look.address + "\" (" + status.look.reason() + ")");
            throw AVAudioError(AVAudioError::Case::soundSystemAddressUnusable,
                               "The sound system's address \"" + status.look.address + "\" cannot be used (" + status.look.reason() + ")");
        case Case::running: break;
    }
}

bool failedToOpen(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AVAudioError& audio) {
        return audio.errorCase() == AVAudioError::Case::engineStartFailed;
    } catch (...) {
        return false;
    }
}

std::string seconds(std::chrono::milliseconds time) {
    const auto tenths = (time.count() + 50) / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

}  // namespace

// ---- Input node

std::optional<AudioDeviceInfo> AVAudioInputNode::State::device() const {
    std::optional<uint32_t> selected;
    {
        std::lock_guard guard(lock);
        selected = selectedDevice;
    }
    if (selected) {
        for (const auto& d : backend->inputDevices()) {
            if (d.id == *selected) return d;
        }
        return std::nullopt;
    }
    return backend->defaultInputDevice();
}

AVAudioFormat AVAudioInputNode::inputFormat(AVAudioNodeBus) const {
    const auto d = state_->device();
    if (!d) return AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 0, 0, false);
    return AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, d->defaultSampleRate,
                         std::min(d->inputChannels, kMaxNodeChannels), false);
}

AVAudioFormat AVAudioInputNode::outputFormat(AVAudioNodeBus bus) const { return inputFormat(bus); }

int32_t AVAudioInputNode::setCurrentDevice(uint32_t deviceID) {
    for (const auto& d : state_->backend->inputDevices()) {
        if (d.id == deviceID) {
            std::lock_guard guard(state_->lock);
            state_->selectedDevice = deviceID;
            return 0;
        }
    }
    return kInvalidDeviceStatus;
}

std::optional<uint32_t> AVAudioInputNode::currentDevice() const {
    if (auto d = state_->device()) return d->id;
    return std::nullopt;
}

void AVAudioInputNode::installTap(AVAudioNodeBus bus, uint32_t bufferSize, const std::optional<AVAudioFormat>& format,
                                  AVAudioNodeTapBlock block) {
    if (bus != 0) throw AVAudioError(AVAudioError::Case::invalidArgument, "The input node has only bus 0");
    if (format && *format != outputFormat(bus)) {
        throw AVAudioError(AVAudioError::Case::invalidArgument,
                           "Tap format " + format->description() + " differs from the node's " +
                               outputFormat(bus).description());
    }
    const uint32_t frames = std::max<uint32_t>(bufferSize, 1);
    // Made here, where a shortage fails the tap's installation rather than a delivery.
    auto tap = std::make_shared<AVAudioNodeTapBlock>(std::move(block));
    auto spare = AVAudioPCMBuffer::make(outputFormat(bus), frames);
    if (!spare && outputFormat(bus).isValid()) throw std::bad_alloc();
    std::lock_guard tapGuard(state_->tapLock);
    if (state_->tap) throw AVAudioError(AVAudioError::Case::invalidArgument, "A tap is already installed on bus 0");
    state_->tap = std::move(tap);
    state_->spare = std::move(spare);
    std::lock_guard guard(state_->lock);
    state_->tapBufferSize = frames;
}

void AVAudioInputNode::removeTap(AVAudioNodeBus) {
    std::lock_guard tapGuard(state_->tapLock);
    state_->tap = nullptr;
    state_->spare = nullptr;
}

void AVAudioInputNode::State::deliver(const float* const* channels, uint32_t channelCount, uint32_t frames,
                                      const AVAudioFormat& format) {
    std::lock_guard tapGuard(tapLock);
    if (!tap || frames == 0) return;
    const auto block = tap;  // the block may remove itself
    const auto reusable = spare;
    for (uint32_t done = 0; done < frames;) {
        uint32_t count = frames - done;
        // Free unless the block kept it (or removed the tap meanwhile).
        const bool spareFree = reusable && reusable == spare && reusable.use_count() == 2 && reusable->format() == format;
        std::shared_ptr<AVAudioPCMBuffer> buffer;
        if (spareFree && count <= reusable->frameCapacity()) {
            buffer = reusable;
        } else if (!(buffer = AVAudioPCMBuffer::make(format, count))) {
            // No memory for a buffer of them all: handed over a spare's worth at a time.
            if (!spareFree) return;
            buffer = reusable;
            count = std::min(count, reusable->frameCapacity());
        }
        const uint32_t copied = std::min(channelCount, format.channelCount());
        for (uint32_t c = 0; c < copied; ++c) accelerate::vDSP::mmov(channels[c] + done, buffer->floatChannelData()[c], count);
        buffer->setFrameLength(count);
        const AVAudioTime when{sampleTime, format.sampleRate()};
        sampleTime += count;
        done += count;
        (*block)(buffer, when);
        buffer.reset();  // the spare is free again unless the block kept it
        if (tap != block) return;  // removed by the block itself
    }
}

// ---- Engine

AVAudioEngine::AVAudioEngine(std::shared_ptr<AudioInputBackend> backend)
    : backend_(backend), inputNode_(std::move(backend)) {}

AVAudioEngine::~AVAudioEngine() { stop(); }

// The engine's lock is never held while a stream starts or stops, nor while earlier streams are
// released: a capture thread may be inside a tap that stops or asks this engine, holding the
// backend's delivery lock, which the release may need.
void AVAudioEngine::start() {
    const auto node = inputNode_.state_;
    bool wantsInput = false;
    uint32_t framesPerBuffer = 0;
    {
        std::lock_guard tapGuard(node->tapLock);
        wantsInput = static_cast<bool>(node->tap);
    }
    {
        std::lock_guard nodeGuard(node->lock);
        framesPerBuffer = node->tapBufferSize;
    }
    std::shared_ptr<AudioInputStream> opened;
    {
        std::lock_guard guard(lock_);
        opened = stream_;
    }
    if (!wantsInput && !opened) {
        std::lock_guard guard(lock_);
        running_ = true;
        return;
    }
    std::optional<AudioDeviceInfo> device;
    AVAudioFormat format = inputNode_.outputFormat(0);
    if (!opened) {
        // One call into the sound system at a time: a start does not queue behind one it holds up.
        if (!SoundSystemCalls::shared().waitForCalls(backend_, std::chrono::steady_clock::now() + releasePatience))
            throw AVAudioError(AVAudioError::Case::soundSystemNotAnswering, "The sound system is still not answering");
        device = node->device();
        if (!device) {
            throwIfNoSoundServer(*backend_);
            throw AVAudioError(AVAudioError::Case::engineStartFailed, "No audio input device is available");
        }
        if (!format.isValid()) {
            throw AVAudioError(AVAudioError::Case::engineStartFailed,
                               "The input device \"" + device->name + "\" reports no usable format");
        }
    }

    auto call = std::make_shared<StartCall>();
    auto thread = SoundSystemCalls::shared().run(backend_, [call, backend = backend_, opened, device, format, framesPerBuffer, node]() mutable {
        // This thread keeps no reference once it has handed the stream over: were the last one left here,
        // a stop's release would end at once and the close would stall this thread, which no later start
        // waits for before it opens the device again.
        std::shared_ptr<AudioInputStream> stream = std::move(opened);
        std::exception_ptr error;
        try {
            if (!stream) {
                stream = backend->openInputStream(device->id, format.sampleRate(), format.channelCount(), framesPerBuffer,
                                                  [node, format](const float* const* channels, uint32_t count, uint32_t frames) {
                                                      node->deliver(channels, count, frames, format);
                                                  });
            }
            stream->start();
        } catch (...) {
            error = std::current_exception();
        }
        bool abandoned = false;
        {
            std::lock_guard guard(call->lock);
            call->done = true;
            call->error = error;
            abandoned = call->abandoned;
            if (!abandoned) call->stream = std::move(stream);
            call->finished.notify_all();
        }
        // No one took it: it is closed again.
        if (abandoned && stream) {
            if (!error) stream->stop();
            SoundSystemCalls::shared().release(backend, std::move(stream));
        }
    });

    std::unique_lock guard(call->lock);
    if (!call->finished.wait_for(guard, startPatience, [&] { return call->done; })) {
        call->abandoned = true;
        guard.unlock();
        SoundSystemCalls::shared().abandon(thread);
        {
            std::lock_guard engineGuard(lock_);
            if (stream_ == opened) stream_.reset();  // the worker closes it
            running_ = false;
        }
        const std::string name = device ? device->name : std::string("in use");
        throw AVAudioError(AVAudioError::Case::engineStartTimedOut,
                           "The input device \"" + name + "\" did not start within " + seconds(startPatience));
    }
    auto stream = std::move(call->stream);
    const auto error = call->error;
    guard.unlock();
    if (error) {
        {
            std::lock_guard engineGuard(lock_);
            if (stream_ == opened) stream_.reset();
            running_ = false;
        }
        // A stream that opened but did not start is closed off the caller's path.
        SoundSystemCalls::shared().release(backend_, std::move(stream));
        if (failedToOpen(error)) throwIfNoSoundServer(*backend_);
        std::rethrow_exception(error);
    }
    std::lock_guard engineGuard(lock_);
    stream_ = std::move(stream);
    running_ = true;
}

void AVAudioEngine::pause() {
    std::shared_ptr<AudioInputStream> stream;
    {
        std::lock_guard guard(lock_);
        stream = stream_;
        running_ = false;
    }
    if (stream) stream->stop();
}

void AVAudioEngine::stop() {
    std::shared_ptr<AudioInputStream> stream;
    {
        std::lock_guard guard(lock_);
        stream = std::move(stream_);
        stream_ = nullptr;
        running_ = false;
    }
    if (!stream) return;
    // The tap gets what was captured since its last full buffer before this returns; the device
    // ends its period and closes without holding up the caller.
    stream->stop();
    SoundSystemCalls::shared().release(backend_, std::move(stream));
}

void AVAudioEngine::reset() {
    std::lock_guard tapGuard(inputNode_.state_->tapLock);
    inputNode_.state_->sampleTime = 0;
}

bool AVAudioEngine::isRunning() const {
    std::lock_guard guard(lock_);
    return running_;
}

bool AVAudioEngine::soundSystemIdle(std::chrono::steady_clock::time_point deadline) {
    return SoundSystemCalls::shared().idle(deadline);
}

bool AVAudioEngine::soundSystemIdle(const std::shared_ptr<AudioInputBackend>& backend, std::chrono::steady_clock::time_point deadline) {
    return SoundSystemCalls::shared().idle(deadline, backend);
}

bool AVAudioEngine::soundSystemStuck(const std::shared_ptr<AudioInputBackend>& backend) { return SoundSystemCalls::shared().stuck(backend); }

}  // namespace avfoundation
