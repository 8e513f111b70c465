#include "Platform/AVFoundation/AVAudioEngine.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "Platform/AVFoundation/AVFoundationError.hpp"
#include "Platform/Accelerate/vDSP.hpp"

namespace avfoundation {

namespace {

constexpr uint32_t kMaxNodeChannels = 2;
constexpr int32_t kInvalidDeviceStatus = -10851;  // the property value is not a usable input device

// Stopped streams are released here, on a thread of its own: a device may hold its release until
// its current period ends, which no caller of stop() (a hotkey's release, a paste waiting behind it)
// should wait for. A new stream is opened only once the earlier ones are released, as a device may
// not be opened twice.
class StreamReleaser {
public:
    static StreamReleaser& shared() {
        static StreamReleaser releaser;
        return releaser;
    }

    void release(std::shared_ptr<AudioInputStream> stream) {
        if (!stream) return;
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(stream));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake_.notify_all();
    }

    void waitUntilIdle() {
        std::unique_lock guard(lock_);
        if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
        idle_.wait(guard, [&] { return queue_.empty() && !releasing_; });
    }

    ~StreamReleaser() {
        {
            std::lock_guard guard(lock_);
            quit_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [&] { return quit_ || !queue_.empty(); });
            if (queue_.empty()) return;  // quitting, with nothing left to release
            auto stream = std::move(queue_.front());
            queue_.pop_front();
            releasing_ = true;
            guard.unlock();
            stream.reset();
            guard.lock();
            releasing_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::deque<std::shared_ptr<AudioInputStream>> queue_;
    bool releasing_ = false;
    bool quit_ = false;
    std::thread thread_;
};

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
    std::lock_guard tapGuard(state_->tapLock);
    if (state_->tap) throw AVAudioError(AVAudioError::Case::invalidArgument, "A tap is already installed on bus 0");
    state_->tap = std::move(block);
    std::lock_guard guard(state_->lock);
    state_->tapBufferSize = std::max<uint32_t>(bufferSize, 1);
}

void AVAudioInputNode::removeTap(AVAudioNodeBus) {
    std::lock_guard tapGuard(state_->tapLock);
    state_->tap = nullptr;
}

void AVAudioInputNode::State::deliver(const float* const* channels, uint32_t channelCount, uint32_t frames,
                                      const AVAudioFormat& format) {
    std::lock_guard tapGuard(tapLock);
    if (!tap || frames == 0) return;
    auto buffer = AVAudioPCMBuffer::make(format, frames);
    if (!buffer) return;
    const uint32_t copied = std::min(channelCount, format.channelCount());
    for (uint32_t c = 0; c < copied; ++c) accelerate::vDSP::mmov(channels[c], buffer->floatChannelData()[c], frames);
    buffer->setFrameLength(frames);
    const AVAudioTime when{sampleTime, format.sampleRate()};
    sampleTime += frames;
    auto block = tap;  // the block may remove itself
    block(buffer, when);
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
    bool opened = false;
    {
        std::lock_guard guard(lock_);
        opened = static_cast<bool>(stream_);
    }
    if (wantsInput && !opened) StreamReleaser::shared().waitUntilIdle();
    std::shared_ptr<AudioInputStream> stream;
    {
        std::lock_guard guard(lock_);
        if (wantsInput && !stream_) {
            const auto device = node->device();
            if (!device) throw AVAudioError(AVAudioError::Case::engineStartFailed, "No audio input device is available");
            const AVAudioFormat format = inputNode_.outputFormat(0);
            if (!format.isValid()) {
                throw AVAudioError(AVAudioError::Case::engineStartFailed,
                                   "The input device \"" + device->name + "\" reports no usable format");
            }
            stream_ = backend_->openInputStream(device->id, format.sampleRate(), format.channelCount(), framesPerBuffer,
                                                [node, format](const float* const* channels, uint32_t count, uint32_t frames) {
                                                    node->deliver(channels, count, frames, format);
                                                });
        }
        stream = stream_;
    }
    if (stream) {
        try {
            stream->start();
        } catch (...) {
            std::lock_guard guard(lock_);
            if (stream_ == stream) stream_.reset();
            throw;
        }
    }
    std::lock_guard guard(lock_);
    running_ = !stream || stream_ == stream;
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
    StreamReleaser::shared().release(std::move(stream));
}

void AVAudioEngine::reset() {
    std::lock_guard tapGuard(inputNode_.state_->tapLock);
    inputNode_.state_->sampleTime = 0;
}

bool AVAudioEngine::isRunning() const {
    std::lock_guard guard(lock_);
    return running_;
}

}  // namespace avfoundation
