#pragma once
// A minimal audio engine: one input node whose bus 0 carries the chosen (or default) input device's
// audio, and a tap on it that receives each captured buffer on the capture thread. The capture comes
// from an AudioInputBackend chosen at construction (the system's devices, or a test's fake).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/AVFoundation/AVAudioFormat.hpp"
#include "Platform/AVFoundation/AVAudioPCMBuffer.hpp"
#include "Platform/AVFoundation/AudioInputBackend.hpp"

namespace avfoundation {

using AVAudioNodeBus = uint32_t;

// When a tapped buffer starts: its first frame counted from the engine's start, at the node's rate.
struct AVAudioTime {
    int64_t sampleTime = 0;
    double sampleRate = 0;
};

using AVAudioNodeTapBlock = std::function<void(const std::shared_ptr<AVAudioPCMBuffer>& buffer, const AVAudioTime& when)>;

class AVAudioEngine;

class AVAudioInputNode {
public:
    // The device's format: its default rate and its channels (two at most: a tap on a microphone
    // needs no more, and some systems report dozens of virtual channels). With no device: rate 0 and
    // no channels, which no usable format accepts.
    AVAudioFormat inputFormat(AVAudioNodeBus bus) const;
    // What taps receive: the standard format (32-bit float, non-interleaved) at the input's rate.
    AVAudioFormat outputFormat(AVAudioNodeBus bus) const;

    // Selects the input device for the next start: 0 on success, a non-zero status when no such
    // input device exists (the previous choice stays).
    int32_t setCurrentDevice(uint32_t deviceID);
    std::optional<uint32_t> currentDevice() const;

    // One tap per bus, only bus 0: buffers of about bufferSize frames in the output format, the last
    // one of a capture shorter. A format, when given, must equal the output format. Throws
    // AVAudioError(invalidArgument) otherwise or when a tap is already installed, std::bad_alloc
    // without memory for its buffer.
    void installTap(AVAudioNodeBus bus, uint32_t bufferSize, const std::optional<AVAudioFormat>& format,
                    AVAudioNodeTapBlock block);
    // Returns once no tap block runs any more (immediately when called from inside the tap).
    void removeTap(AVAudioNodeBus bus);

private:
    friend class AVAudioEngine;
    // Shared with the capture callback, so a callback in flight outlives an engine dropped meanwhile.
    struct State {
        std::shared_ptr<AudioInputBackend> backend;
        mutable std::mutex lock;
        std::optional<uint32_t> selectedDevice;
        uint32_t tapBufferSize = 0;
        // Held while a tap block runs, so removeTap can wait for it; recursive so the block itself
        // may remove the tap or stop the engine.
        std::recursive_mutex tapLock;
        // Shared, so that a delivery takes it without copying the block (which may allocate).
        std::shared_ptr<AVAudioNodeTapBlock> tap;
        // The buffer deliveries reuse while the tap keeps none of them: the capture thread then needs
        // no memory of its own, and a shortage never costs the recording a block of its sound.
        std::shared_ptr<AVAudioPCMBuffer> spare;
        int64_t sampleTime = 0;

        std::optional<AudioDeviceInfo> device() const;
        void deliver(const float* const* channels, uint32_t channelCount, uint32_t frames, const AVAudioFormat& format);
    };
    explicit AVAudioInputNode(std::shared_ptr<AudioInputBackend> backend) : state_(std::make_shared<State>()) {
        state_->backend = std::move(backend);
    }

    std::shared_ptr<State> state_;
};

class AVAudioEngine {
public:
    explicit AVAudioEngine(std::shared_ptr<AudioInputBackend> backend = portAudioInputBackend());
    ~AVAudioEngine();
    AVAudioEngine(const AVAudioEngine&) = delete;
    AVAudioEngine& operator=(const AVAudioEngine&) = delete;

    AVAudioInputNode& inputNode() { return inputNode_; }

    // A sound system may stall at any moment (a server that hangs, a device suspended mid-stream), and
    // then never return from a call. Nothing here waits on it longer than these bounds.
    // How long start() waits for an earlier capture to let go of the device; one that has not by then
    // is abandoned, and the device opened anew.
    static constexpr std::chrono::milliseconds defaultReleasePatience{1000};
    std::chrono::milliseconds releasePatience = defaultReleasePatience;
    // How long start() waits for the device to open and start (a Bluetooth headset may take a second
    // or two to switch to its microphone).
    static constexpr std::chrono::milliseconds defaultStartPatience{2500};
    std::chrono::milliseconds startPatience = defaultStartPatience;

    void prepare() {}
    // Opens the input device (when a tap wants its audio) and starts capture, on a thread of its own.
    // Throws AVAudioError(engineStartFailed) when there is no input device or it cannot be opened or
    // started (soundSystemNotRunning or soundSystemStopped instead when no sound server runs then,
    // soundSystemAddressUnusable when one answers only at an address the audio library does not use,
    // or the address named reaches none: a host name not known, PULSE_SERVER set empty),
    // AVAudioError(engineStartTimedOut) when it did not start within startPatience (what it opens
    // later is closed again), AVAudioError(soundSystemNotAnswering), without asking the backend
    // anything, while an earlier call into it has not returned (a release not within
    // releasePatience, a start abandoned); the engine then stays stopped.
    void start();
    // Stops capture and keeps the device open for a later start.
    void pause();
    // Stops capture: before it returns, the tap receives what was captured since its last full buffer
    // as a last, shorter buffer. The device is closed in the background without waiting for its
    // period to end.
    void stop();
    // Back to the state before the first start; the tap stays.
    void reset();
    bool isRunning() const;

    // Whether every call into the sound system that an engine left running in the background (a
    // release, a start that timed out) is over by `deadline`: the process may then run its exit
    // handlers. Abandoned calls count too, for they may still be inside the audio library.
    static bool soundSystemIdle(std::chrono::steady_clock::time_point deadline);
    // The same for the calls into one backend.
    static bool soundSystemIdle(const std::shared_ptr<AudioInputBackend>& backend, std::chrono::steady_clock::time_point deadline);
    // Whether a call into the backend that was abandoned is still running: a start would be answered
    // at once that the sound system is still not answering. Never waits.
    static bool soundSystemStuck(const std::shared_ptr<AudioInputBackend>& backend);

private:
    std::shared_ptr<AudioInputBackend> backend_;
    AVAudioInputNode inputNode_;
    mutable std::mutex lock_;
    std::shared_ptr<AudioInputStream> stream_;
    bool running_ = false;
};

// Record permission: Linux asks no permission of its own for capture, so it is always granted.
class AVAudioApplication {
public:
    static bool requestRecordPermission() { return true; }
};

}  // namespace avfoundation
