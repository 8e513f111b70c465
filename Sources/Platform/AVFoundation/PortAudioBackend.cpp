#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <portaudio.h>
#if __has_include(<alsa/asoundlib.h>)
#include <alsa/asoundlib.h>
#define QUORVEL_HAVE_ALSA 1
#endif
#ifdef QUORVEL_HAVE_JACK
#include <jack/jack.h>
#endif

#include "Platform/AVFoundation/AVFoundationError.hpp"
#include "Platform/AVFoundation/AudioInputBackend.hpp"
#include "Platform/AVFoundation/SoundServer.hpp"

namespace avfoundation {

namespace {

#ifdef QUORVEL_HAVE_ALSA
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}
#endif
#ifdef QUORVEL_HAVE_JACK
void ignoreJackMessage(const char*) {}
#endif

void silenceClientLibraries() {
    static std::once_flag silenced;
    std::call_once(silenced, [] {
#ifdef QUORVEL_HAVE_ALSA
        // ALSA prints every card it fails to probe to the console; what matters reaches us as
        // PortAudio errors instead.
        snd_lib_error_set_handler(ignoreAlsaError);
#endif
#ifdef QUORVEL_HAVE_JACK
        // Likewise the JACK client library about a sound server that is not running.
        jack_set_error_function(ignoreJackMessage);
        jack_set_info_function(ignoreJackMessage);
#endif
    });
}

// What the device's buffer holds at least: more than a busy machine keeps a thread of the default
// priority waiting (tens of milliseconds, beside other programs' work on every core).
constexpr double kInputBufferSeconds = 0.2;

// PortAudio's own wait for a stream's thread ends in paTimedOut on a busy machine: a later try may
// well work, so it is told apart.
[[noreturn]] void startFailed(const std::string& what, PaError error) {
    throw AVAudioError(error == paTimedOut ? AVAudioError::Case::engineStartTimedOut : AVAudioError::Case::engineStartFailed,
                       what + ": " + Pa_GetErrorText(error));
}

// PortAudio keeps its open streams in a list that opening and closing change unguarded; they may now
// run on several threads at once (a release that the sound system held up returns late).
std::mutex& streamListLock() {
    static std::mutex lock;
    return lock;
}

class PortAudioBackend;
void closeStream(PortAudioBackend& backend, PaStream* stream);
void streamEnded(PortAudioBackend& backend);

// The device hands over small blocks (a few milliseconds each); they are gathered into buffers of
// the size asked for, so that a stop loses at most the block the device is still filling, not up to
// a whole buffer.
struct CallbackContext {
    AudioInputCallback callback;
    uint32_t channels = 0;
    uint32_t framesPerBuffer = 0;
    // Held while a block is gathered and a buffer handed over, so stop() can hand over the rest once
    // no callback runs; recursive, as the callback itself may stop the stream.
    std::recursive_mutex lock;
    bool stopped = false;
    std::vector<std::vector<float>> gathered;  // one per channel, framesPerBuffer each
    std::vector<const float*> pointers;        // to each of them: the capture thread allocates nothing
    uint32_t gatheredFrames = 0;
    PortAudioBackend* backend = nullptr;

    // Hands the gathered frames over (under `lock`).
    void handOver() {
        const uint32_t frames = gatheredFrames;
        gatheredFrames = 0;  // first: a callback that stops the stream must not hand them over again
        if (frames == 0) return;
        try {
            callback(pointers.data(), channels, frames);
        } catch (...) {
            // Nothing leaves the library's thread (it would end the process): what a tap cannot take
            // it tells its owner itself.
        }
    }
};

int captureCallback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* userData) {
    auto* context = static_cast<CallbackContext*>(userData);
    std::lock_guard guard(context->lock);
    if (context->stopped) return paComplete;
    if (!input) return paContinue;
    const auto* const* channels = static_cast<const float* const*>(input);
    unsigned long done = 0;
    while (done < frames && !context->stopped) {
        const auto take = static_cast<uint32_t>(
            std::min<unsigned long>(frames - done, context->framesPerBuffer - context->gatheredFrames));
        for (uint32_t c = 0; c < context->channels; ++c)
            std::copy_n(channels[c] + done, take, context->gathered[c].data() + context->gatheredFrames);
        context->gatheredFrames += take;
        done += take;
        if (context->gatheredFrames == context->framesPerBuffer) context->handOver();
    }
    return context->stopped ? paComplete : paContinue;
}

// A stream that ends without being asked to (the sound server went away, the device was pulled) leaves
// the library's device list stale: the next preparation looks again.
void streamFinished(void* userData) {
    auto* context = static_cast<CallbackContext*>(userData);
    std::lock_guard guard(context->lock);
    if (!context->stopped) streamEnded(*context->backend);
}

class PortAudioStream final : public AudioInputStream {
public:
    PortAudioStream(PaStream* stream, std::unique_ptr<CallbackContext> context)
        : stream_(stream), context_(std::move(context)) {}

    // Waits for the device to end its period: the engine releases its streams off the caller's path.
    // Never from inside the stream's own callback: the gate releases such a stream on another thread.
    ~PortAudioStream() override {
        {
            std::lock_guard guard(context_->lock);
            context_->stopped = true;
        }
        closeStream(*context_->backend, stream_);
    }

    void start() override;

    // No Pa_StopStream here: it would wait for the device's current period to end. The callback
    // ends the stream at its next turn; the destructor or the next start() waits for that.
    void stop() override {
        std::lock_guard guard(context_->lock);
        if (context_->stopped) return;
        context_->stopped = true;
        context_->handOver();
    }

private:
    std::mutex lock_;
    PaStream* stream_;
    std::unique_ptr<CallbackContext> context_;
};

class PortAudioBackend final : public AudioInputBackend {
public:
    void prepare() override {
        bool first = false;
        std::call_once(firstLook_, [&] {
            look(/*first=*/true);
            first = true;
        });
        if (!first) look();
    }

    bool wantsLook() const override {
        std::lock_guard guard(stateLock_);
        return lost_ || !foundInputs_;
    }

    // Asked of the server each time: it may have gone away while the app was idle, which nothing in
    // the library tells until a device fails to open.
    SoundSystemStatus soundSystemStatus() const override { return watch_.note(lookForSoundServer()); }

    std::vector<AudioDeviceInfo> inputDevices() override {
        std::vector<AudioDeviceInfo> devices;
        const auto inside = enter();
        if (!initialised_) return devices;
        const PaDeviceIndex count = Pa_GetDeviceCount();
        for (PaDeviceIndex i = 0; i < count; ++i) {
            if (auto device = info(i)) devices.push_back(*device);
        }
        return devices;
    }

    std::optional<AudioDeviceInfo> defaultInputDevice() override {
        const auto inside = enter();
        if (!initialised_) return std::nullopt;
        const PaDeviceIndex index = Pa_GetDefaultInputDevice();
        if (index == paNoDevice || index < 0) return std::nullopt;
        return info(index);
    }

    std::unique_ptr<AudioInputStream> openInputStream(uint32_t deviceID, double sampleRate, uint32_t channels,
                                                      uint32_t framesPerBuffer, AudioInputCallback callback) override;

    // A call inside the library, for as long as the returned lock is held. The first use without a
    // preparation initialises the library.
    AudioLibraryGate::Inside enter() {
        firstUse();
        return gate_.enter();
    }

    void streamLost() {
        std::lock_guard guard(stateLock_);
        lost_ = true;
    }

private:
    void firstUse() {
        std::call_once(firstLook_, [&] { look(/*first=*/true); });
    }

    std::unique_ptr<AudioInputStream> openInside(uint32_t deviceID, double sampleRate, uint32_t channels,
                                                 uint32_t framesPerBuffer, AudioInputCallback callback);

    // (Re-)initialises the library, alone in it; where a call is inside or a stream open, it is left
    // for a later preparation. Only the first one waits for calls to leave.
    void look(bool first = false) {
        if (!first && !wantsLook()) return;
        gate_.lookAlone(first, [&] { initialise(); });
    }

    void initialise() {
        silenceClientLibraries();
        if (initialised_) Pa_Terminate();
        initialised_ = Pa_Initialize() == paNoError;
        bool inputs = false;
        for (PaDeviceIndex i = 0; initialised_ && i < Pa_GetDeviceCount() && !inputs; ++i) inputs = info(i).has_value();
        watch_.note(lookForSoundServer());
        std::lock_guard guard(stateLock_);
        foundInputs_ = inputs;
        lost_ = false;
    }

    static std::optional<AudioDeviceInfo> info(PaDeviceIndex index) {
        const PaDeviceInfo* raw = Pa_GetDeviceInfo(index);
        if (!raw || raw->maxInputChannels <= 0) return std::nullopt;
        return AudioDeviceInfo{static_cast<uint32_t>(index), raw->name ? raw->name : "",
                               static_cast<uint32_t>(raw->maxInputChannels), raw->defaultSampleRate};
    }

    AudioLibraryGate gate_;
    bool initialised_ = false;  // changed only alone in the library
    std::once_flag firstLook_;
    mutable std::mutex stateLock_;  // never held across a call into the library
    bool foundInputs_ = false;
    bool lost_ = false;
    mutable SoundServerWatch watch_;
};

void closeStream(PortAudioBackend& backend, PaStream* stream) {
    const auto inside = backend.enter();
    Pa_StopStream(stream);  // may wait for the device: not under the stream-list lock
    std::lock_guard guard(streamListLock());
    Pa_CloseStream(stream);
}

void streamEnded(PortAudioBackend& backend) { backend.streamLost(); }

void PortAudioStream::start() {
    const auto inside = context_->backend->enter();
    std::lock_guard guard(lock_);
    // A stream stopped by stop() may still run until its callback has seen the request.
    if (Pa_IsStreamStopped(stream_) == 0) Pa_StopStream(stream_);
    {
        std::lock_guard contextGuard(context_->lock);
        context_->stopped = false;
        context_->gatheredFrames = 0;
    }
    if (PaError error = Pa_StartStream(stream_); error != paNoError) startFailed("The input stream could not start", error);
}

std::unique_ptr<AudioInputStream> PortAudioBackend::openInputStream(uint32_t deviceID, double sampleRate, uint32_t channels,
                                                                    uint32_t framesPerBuffer, AudioInputCallback callback) {
    firstUse();
    return gate_.openStream(std::move(callback), [&](AudioInputCallback counted) {
        return openInside(deviceID, sampleRate, channels, framesPerBuffer, std::move(counted));
    });
}

// Inside the library, through the gate.
std::unique_ptr<AudioInputStream> PortAudioBackend::openInside(uint32_t deviceID, double sampleRate, uint32_t channels,
                                                               uint32_t framesPerBuffer, AudioInputCallback callback) {
    if (!initialised_) throw AVAudioError(AVAudioError::Case::engineStartFailed, "The audio system is not available");
    const auto device = deviceID < static_cast<uint32_t>(std::max<PaDeviceIndex>(Pa_GetDeviceCount(), 0))
                            ? info(static_cast<PaDeviceIndex>(deviceID))
                            : std::nullopt;
    if (!device) throw AVAudioError(AVAudioError::Case::engineStartFailed, "No input device " + std::to_string(deviceID));
    const PaDeviceInfo* raw = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(deviceID));
    PaStreamParameters parameters{};
    parameters.device = static_cast<PaDeviceIndex>(deviceID);
    parameters.channelCount = static_cast<int>(channels);
    parameters.sampleFormat = paFloat32 | paNonInterleaved;
    // The device's buffer must outlast the capture thread's longest wait for a core on a busy
    // desktop (it runs at the default priority), or the device overruns and the middle of the
    // speech is lost; the blocks below stay small, so a stop still leaves only a few milliseconds.
    parameters.suggestedLatency = std::max(raw->defaultHighInputLatency, kInputBufferSeconds);
    auto context = std::make_unique<CallbackContext>();
    context->callback = std::move(callback);
    context->channels = channels;
    context->framesPerBuffer = std::max<uint32_t>(framesPerBuffer, 1);
    context->gathered.assign(channels, std::vector<float>(context->framesPerBuffer));
    for (const auto& channel : context->gathered) context->pointers.push_back(channel.data());
    context->stopped = true;  // until start()
    context->backend = this;
    // Blocks of about 5 ms from the device, gathered into the buffers asked for.
    const auto block = static_cast<unsigned long>(std::clamp(sampleRate / 200, 16.0, 4096.0));
    PaStream* stream = nullptr;
    std::unique_lock listGuard(streamListLock());
    const PaError error = Pa_OpenStream(&stream, &parameters, nullptr, sampleRate, block, paNoFlag, captureCallback,
                                        context.get());
    listGuard.unlock();
    if (error != paNoError) {
        // A device of a server that went away while nothing was open (ALSA's default, listed while it
        // ran): the library's list is stale, and the next preparation looks again.
        if (lookForSoundServer().presence == SoundServerPresence::absent) streamLost();
        startFailed("The input device \"" + device->name + "\" could not be opened", error);
    }
    Pa_SetStreamFinishedCallback(stream, streamFinished);
    return std::make_unique<PortAudioStream>(stream, std::move(context));
}

}  // namespace

std::shared_ptr<AudioInputBackend> portAudioInputBackend() {
    // Never destroyed: a release the sound system holds up may still close its stream at the end.
    static const auto* backend = new std::shared_ptr<PortAudioBackend>(std::make_shared<PortAudioBackend>());
    return *backend;
}

}  // namespace avfoundation
