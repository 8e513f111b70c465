/*
 * Simulates an audio input backend whose devices, sound server and stalls are set by control
 * calls, while the backend's queries read a snapshot taken at the last look. All state sits in one
 * shared State, so each FakeStream keeps it alive and makes its callback the running one on
 * start(). Audio is pushed in either by deliver(), which hands one buffer straight over, or by
 * capture(), which gathers interleaved samples into whole buffers of the requested size and leaves
 * the remainder for stop(). `lock` guards devices, server and stalls and backs the `resumed`
 * condition; the recursive deliveryLock serialises callbacks with start, stop and the server's
 * loss.
 */
#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/AVFoundation/AVFoundationError.hpp"
#include "Platform/AVFoundation/AudioInputBackend.hpp"

namespace avfoundation {

struct FakeAudioInputBackend::State {
    // What the last look found.
    std::vector<AudioDeviceInfo> devices;
    std::optional<uint32_t> defaultDevice;
    SoundServerWatch watch;  // told what the server's socket would say at each look and status
    // What the next look finds.
    std::vector<AudioDeviceInfo> systemDevices;
    std::optional<uint32_t> systemDefault;
    bool server = true;
    bool lost = false;  // the server went away under a stream, or an open failed without it
    // Counts completed looks; read by looks().
    int looks = 0;
    // Taken before `lock`, as the system's library is entered before anything else.
    AudioLibraryGate gate;
    // What the server's socket says now.
    SoundServerPresence presence() const { return server ? SoundServerPresence::listening : SoundServerPresence::absent; }
    bool stalledPreparation = false;
    std::set<uint32_t> failing;
    bool closeAtPeriodEnd = false;
    // A sound system that does not answer: openings and releases wait until it is resumed.
    int stalledOpens = 0;
    bool stalledReleases = false;
    // Waited on with `lock`; only resume() notifies it.
    std::condition_variable resumed;
    // The last open that passed every check, with its requested buffer size; reported by
    // openedDevice() and requestedFramesPerBuffer().
    std::optional<uint32_t> openedDevice;
    uint32_t framesPerBuffer = 0;
    // The running stream's callback and channel count. The delivery lock is held while the callback
    // runs, so stop() returns only once no delivery is in flight.
    mutable std::recursive_mutex deliveryLock;
    AudioInputCallback running;
    uint32_t channels = 0;
    // Frames per buffer of the running stream, used by capture() to size whole buffers.
    uint32_t runningBuffer = 0;
    // Captured frames (interleaved) not yet handed over as a whole buffer.
    std::vector<float> captured;
    // 0 when nothing runs; ids handed out from nextId start at 1, so 0 never matches a stream.
    uint64_t runningId = 0;
    uint64_t nextId = 1;
    mutable std::mutex lock;

    static bool anyInput(const std::vector<AudioDeviceInfo>& list) {
        return std::any_of(list.begin(), list.end(), [](const AudioDeviceInfo& d) { return d.inputChannels > 0; });
    }
    // A list holding only devices with zero input channels also asks for a look.
    bool wantsLook() const { return lost || !anyInput(devices); }  // under `lock`
};

namespace {

class FakeStream final : public AudioInputStream {
public:
    FakeStream(std::shared_ptr<FakeAudioInputBackend::State> state, AudioInputCallback callback, uint32_t channels,
               uint32_t framesPerBuffer, double sampleRate, uint64_t id)
        : state_(std::move(state)), callback_(std::move(callback)), channels_(channels), framesPerBuffer_(framesPerBuffer),
          sampleRate_(sampleRate), id_(id) {}
    // Flushes via stop(), then blocks while releases are stalled, then optionally sleeps to the
    // end of the current period.
    ~FakeStream() override {
        stop();
        bool wait = false;
        {
            const auto inside = state_->gate.enter();
            std::unique_lock guard(state_->lock);
            state_->resumed.wait(guard, [&] { return !state_->stalledReleases; });
            wait = state_->closeAtPeriodEnd;
        }
        if (wait && started_) {
            // E.g. 480 frames at 48000 Hz gives a 10 ms period; started 23 ms ago, ceil(2.3) is 3,
            // so it sleeps until 30 ms after the start.
            const std::chrono::duration<double> period(framesPerBuffer_ / sampleRate_);
            const auto ran = std::chrono::steady_clock::now() - *started_;
            const auto periods = std::ceil(std::chrono::duration<double>(ran) / period);
            std::this_thread::sleep_until(*started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * periods));
        }
    }
    void start() override {
        // Set only on the first start, so period boundaries stay measured from it across restarts.
        if (!started_) started_ = std::chrono::steady_clock::now();
        std::lock_guard guard(state_->deliveryLock);
        state_->running = callback_;
        state_->channels = channels_;
        state_->runningBuffer = framesPerBuffer_;
        // A start replaces whatever stream was running without flushing its gathered frames.
        state_->captured.clear();
        state_->runningId = id_;
    }
    void stop() override {
        std::lock_guard guard(state_->deliveryLock);
        // Does nothing for a stream that was never started, already stopped, replaced by a later
        // start, or cleared by stopServer().
        if (state_->runningId != id_) return;
        auto callback = std::move(state_->running);
        std::vector<float> rest;
        rest.swap(state_->captured);
        state_->running = nullptr;
        state_->runningId = 0;
        // The leftover goes out as a final short buffer, e.g. 6 floats on 2 channels make 3
        // frames; the slot is emptied first, so a callback that stops again finds nothing.
        if (!rest.empty()) handOver(callback, rest.data(), channels_, static_cast<uint32_t>(rest.size() / channels_));
    }

    // Calls `callback` with `frames` interleaved frames made planar.
    static void handOver(const AudioInputCallback& callback, const float* interleaved, uint32_t channels, uint32_t frames) {
        // E.g. L0 R0 L1 R1 on 2 channels becomes {L0, L1} and {R0, R1}; the pointers stay valid
        // only during the call.
        std::vector<std::vector<float>> planar(channels, std::vector<float>(frames));
        for (uint32_t i = 0; i < frames; ++i) {
            for (uint32_t c = 0; c < channels; ++c) planar[c][i] = interleaved[static_cast<size_t>(i) * channels + c];
        }
        std::vector<const float*> pointers;
        for (const auto& p : planar) pointers.push_back(p.data());
        callback(pointers.data(), channels, frames);
    }

private:
    std::shared_ptr<FakeAudioInputBackend::State> state_;
    AudioInputCallback callback_;
    uint32_t channels_;
    uint32_t framesPerBuffer_;
    double sampleRate_;
    uint64_t id_;
    std::optional<std::chrono::steady_clock::time_point> started_;
};

}  // namespace

// Snapshot and system start equal, so no look is wanted if the list has an input; only then is the
// watch told the server listens.
FakeAudioInputBackend::FakeAudioInputBackend(std::vector<AudioDeviceInfo> devices, std::optional<uint32_t> defaultDevice)
    : state_(std::make_shared<State>()) {
    state_->systemDevices = devices;
    state_->systemDefault = defaultDevice;
    if (State::anyInput(devices)) state_->watch.note(SoundServerPresence::listening);
    state_->devices = std::move(devices);
    state_->defaultDevice = defaultDevice;
}

// Blocks while preparation is stalled until resume(); skips the look when the snapshot has inputs
// and no stream was lost.
void FakeAudioInputBackend::prepare() {
    {
        std::unique_lock guard(state_->lock);
        state_->resumed.wait(guard, [&] { return !state_->stalledPreparation; });
        if (!state_->wantsLook()) return;
    }
    state_->gate.lookAlone(false, [&] {
        std::lock_guard guard(state_->lock);
        state_->devices = state_->systemDevices;
        state_->defaultDevice = state_->systemDefault;
        state_->watch.note(state_->presence());
        // The fresh snapshot clears a loss, even if the server is still absent.
        state_->lost = false;
        ++state_->looks;
    });
}

bool FakeAudioInputBackend::wantsLook() const {
    std::lock_guard guard(state_->lock);
    return state_->wantsLook();
}

SoundSystemStatus FakeAudioInputBackend::soundSystemStatus() const {
    std::lock_guard guard(state_->lock);
    return state_->watch.note(state_->presence());
}

// The snapshot is left as it was, so inputDevices() keeps listing the gone server's devices until
// a look.
void FakeAudioInputBackend::stopServer() {
    bool ran = false;
    {
        // The running stream ends without a stop: what it had not handed over is lost with the server.
        std::lock_guard guard(state_->deliveryLock);
        ran = static_cast<bool>(state_->running);
        state_->running = nullptr;
        state_->runningId = 0;
        state_->captured.clear();
    }
    std::lock_guard guard(state_->lock);
    state_->server = false;
    // Set only if a stream was running; an earlier loss is kept.
    state_->lost = state_->lost || ran;
    state_->systemDevices.clear();
    state_->systemDefault.reset();
}

// Only the system side changes; prepare() copies it into the snapshot only when wantsLook() holds.
void FakeAudioInputBackend::startServer(std::vector<AudioDeviceInfo> devices, std::optional<uint32_t> defaultDevice) {
    std::lock_guard guard(state_->lock);
    state_->server = true;
    state_->systemDevices = std::move(devices);
    state_->systemDefault = defaultDevice;
}

int FakeAudioInputBackend::looks() const {
    std::lock_guard guard(state_->lock);
    return state_->looks;
}

void FakeAudioInputBackend::stallPreparation() {
    std::lock_guard guard(state_->lock);
    state_->stalledPreparation = true;
}

std::vector<AudioDeviceInfo> FakeAudioInputBackend::inputDevices() {
    std::lock_guard guard(state_->lock);
    std::vector<AudioDeviceInfo> inputs;
    for (const auto& d : state_->devices) {
        if (d.inputChannels > 0) inputs.push_back(d);
    }
    return inputs;
}

// A default that is unlisted or has no input channels yields nullopt.
std::optional<AudioDeviceInfo> FakeAudioInputBackend::defaultInputDevice() {
    std::lock_guard guard(state_->lock);
    if (!state_->defaultDevice) return std::nullopt;
    for (const auto& d : state_->devices) {
        if (d.id == *state_->defaultDevice && d.inputChannels > 0) return d;
    }
    return std::nullopt;
}

namespace {
std::unique_ptr<AudioInputStream> openInside(const std::shared_ptr<FakeAudioInputBackend::State>& state_, uint32_t deviceID,
                                             double sampleRate, uint32_t channels, uint32_t framesPerBuffer,
                                             AudioInputCallback callback);
}  // namespace

std::unique_ptr<AudioInputStream> FakeAudioInputBackend::openInputStream(uint32_t deviceID, double sampleRate,
                                                                         uint32_t channels, uint32_t framesPerBuffer,
                                                                         AudioInputCallback callback) {
    return state_->gate.openStream(std::move(callback), [&](AudioInputCallback counted) -> std::unique_ptr<AudioInputStream> {
        return openInside(state_, deviceID, sampleRate, channels, framesPerBuffer, std::move(counted));
    });
}

namespace {

// Inside the library, through the gate.
std::unique_ptr<AudioInputStream> openInside(const std::shared_ptr<FakeAudioInputBackend::State>& state_, uint32_t deviceID,
                                             double sampleRate, uint32_t channels, uint32_t framesPerBuffer,
                                             AudioInputCallback callback) {
    std::unique_lock guard(state_->lock);
    // Each stalled open uses up one unit of the count before waiting.
    if (state_->stalledOpens > 0) {
        --state_->stalledOpens;
        state_->resumed.wait(guard, [&] { return state_->stalledOpens < 0; });
    }
    const auto device = std::find_if(state_->devices.begin(), state_->devices.end(),
                                     [&](const AudioDeviceInfo& d) { return d.id == deviceID; });
    // Checks run in order: unknown device, then failing device or absent server, then format.
    if (device == state_->devices.end() || device->inputChannels == 0) {
        throw AVAudioError(AVAudioError::Case::engineStartFailed, "No input device " + std::to_string(deviceID));
    }
    // Marked before the throw below, so the next prepare() looks again.
    if (!state_->server) state_->lost = true;  // the devices listed are the gone server's
    if (state_->failing.count(deviceID) || !state_->server) {
        throw AVAudioError(AVAudioError::Case::engineStartFailed,
                           "The input device \"" + device->name + "\" could not be opened");
    }
    // E.g. 3 channels on a 2-channel device, or a zero sample rate, throws.
    if (channels == 0 || channels > device->inputChannels || sampleRate <= 0) {
        throw AVAudioError(AVAudioError::Case::engineStartFailed, "Unsupported capture format");
    }
    state_->openedDevice = deviceID;
    state_->framesPerBuffer = framesPerBuffer;
    return std::make_unique<FakeStream>(state_, std::move(callback), channels, framesPerBuffer, sampleRate, state_->nextId++);
}

}  // namespace

void FakeAudioInputBackend::failOpening(uint32_t deviceID) {
    std::lock_guard guard(state_->lock);
    state_->failing.insert(deviceID);
}

// `opens` opens block; `releases` blocks stream destructors. Both hold until resume().
void FakeAudioInputBackend::stall(int opens, bool releases) {
    std::lock_guard guard(state_->lock);
    state_->stalledOpens = opens;
    state_->stalledReleases = releases;
}

// -1 satisfies the open wait and clears the count; preparation is released too.
void FakeAudioInputBackend::resume() {
    std::lock_guard guard(state_->lock);
    state_->stalledOpens = -1;
    state_->stalledReleases = false;
    state_->stalledPreparation = false;
    state_->resumed.notify_all();
}

// Stays on: every later stream destructor sleeps to its period end.
void FakeAudioInputBackend::closeAtPeriodEnd() {
    std::lock_guard guard(state_->lock);
    state_->closeAtPeriodEnd = true;
}

// Frames are truncated, e.g. 5 floats on 2 channels hand over 2 frames and drop the last float.
// Returns false when no stream runs.
bool FakeAudioInputBackend::deliver(const std::vector<float>& interleaved) {
    std::lock_guard guard(state_->deliveryLock);
    if (!state_->running || state_->channels == 0) return false;
    const uint32_t channels = state_->channels;
    const uint32_t frames = static_cast<uint32_t>(interleaved.size() / channels);
    // A copy: the callback may stop the stream, which clears the slot.
    auto callback = state_->running;
    FakeStream::handOver(callback, interleaved.data(), channels, frames);
    return true;
}

bool FakeAudioInputBackend::capture(const std::vector<float>& interleaved) {
    std::lock_guard guard(state_->deliveryLock);
    if (!state_->running || state_->channels == 0) return false;
    const uint64_t id = state_->runningId;
    const uint32_t channels = state_->channels;
    // A zero buffer size counts as 1 frame. E.g. 4 frames on 2 channels make 8-float blocks; 20
    // gathered floats give two buffers and leave 4 for stop().
    const size_t block = static_cast<size_t>(std::max<uint32_t>(state_->runningBuffer, 1)) * channels;
    auto& captured = state_->captured;
    // Drops a trailing partial frame, e.g. 7 floats on 2 channels keep 6.
    captured.insert(captured.end(), interleaved.begin(), interleaved.end() - static_cast<ptrdiff_t>(interleaved.size() % channels));
    // Whole buffers, as long as the stream runs (a callback may stop it).
    while (state_->runningId == id && captured.size() >= block) {
        std::vector<float> whole(captured.begin(), captured.begin() + static_cast<ptrdiff_t>(block));
        captured.erase(captured.begin(), captured.begin() + static_cast<ptrdiff_t>(block));
        auto callback = state_->running;
        FakeStream::handOver(callback, whole.data(), channels, static_cast<uint32_t>(block / channels));
    }
    return true;
}

std::optional<uint32_t> FakeAudioInputBackend::openedDevice() const {
    std::lock_guard guard(state_->lock);
    return state_->openedDevice;
}

uint32_t FakeAudioInputBackend::requestedFramesPerBuffer() const {
    std::lock_guard guard(state_->lock);
    return state_->framesPerBuffer;
}

// Taken under deliveryLock, so it never sees a half-finished start or stop.
bool FakeAudioInputBackend::isRunning() const {
    std::lock_guard guard(state_->deliveryLock);
    return static_cast<bool>(state_->running);
}

}  // namespace avfoundation
