#pragma once
// Where captured audio comes from: the system's input devices (PortAudio) or, in tests, an
// in-memory fake that the test feeds. The audio engine is built on one of these.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/AVFoundation/SoundServer.hpp"

namespace avfoundation {

struct AudioDeviceInfo {
    uint32_t id = 0;
    std::string name;
    uint32_t inputChannels = 0;
    double defaultSampleRate = 0;

    bool operator==(const AudioDeviceInfo&) const = default;
};

// Receives each captured block as one pointer per channel, `frames` frames each, on the backend's
// capture thread.
using AudioInputCallback = std::function<void(const float* const* channels, uint32_t channelCount, uint32_t frames)>;

// One opened capture; created stopped.
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
    // Throws AVAudioError(engineStartFailed).
    virtual void start() = 0;
    // Ends delivery without waiting for the device: hands what was captured since the last full
    // buffer to the callback as a last, shorter buffer, and returns once no callback runs any more
    // (called from the capture thread itself, once the current callback returns). The device may
    // finish its current period afterwards; destroying the stream waits for that and releases it.
    virtual void stop() = 0;
};

// Whether the sound server runs: it does (or the system has none to ask, only devices), none has run
// in this process, the one that was there has gone away, or one answers only at an address that the
// audio library does not use as written (`look` tells which, and why).
struct SoundSystemStatus {
    enum class Case { running, notRunning, stopped, unusableAddress };
    Case state = Case::running;
    SoundServerLook look;

    SoundSystemStatus(Case state = Case::running, SoundServerLook look = {}) : state(state), look(std::move(look)) {}
    // `running`, `notRunning`, `stopped`, `unusableAddress("tcp:[::1]:4713": ...)`.
    std::string description() const;
};

// The one rule for the sound system's status, from what is found where its server is looked for: one
// that listens, or that cannot be asked, counts as running (a device's failure is then its own); one
// at an address the library does not use is told as such; where none answers, the sound system
// "stopped" once a server was seen since the start, else it is "not running". Every backend tells its
// status through one.
class SoundServerWatch {
public:
    // Notes what was found now, and tells the status it means.
    SoundSystemStatus note(const SoundServerLook& look);

private:
    std::atomic<bool> seen_{false};
};

// Keeps a fresh look at the sound system (the audio library initialised anew) apart from all else in
// the library: never beside a call inside it (one that the sound system holds up may never return),
// nor while a stream is open (the library would pull it from under its capture thread). Every backend
// goes through one, and opens its streams through it: the gate counts them itself.
class AudioLibraryGate {
public:
    using Inside = std::shared_lock<std::shared_mutex>;
    // What opens a stream inside the library, handing it the callback given.
    using Open = std::function<std::unique_ptr<AudioInputStream>(AudioInputCallback callback)>;

    AudioLibraryGate();
    // A call inside the library, for as long as the returned lock is held.
    Inside enter() { return Inside(library_); }
    // Runs `open` inside the library. The stream it returns counts as open from then until it is
    // destroyed and its release has left the library; destroyed from inside its own callback, it is
    // released on a thread of its own (the library cannot close a stream from within its callback).
    std::unique_ptr<AudioInputStream> openStream(AudioInputCallback callback, const Open& open);
    // Runs `look` alone in the library: after the calls inside have left when `wait`, else not at all
    // while a call is inside. Never while a stream is open. Whether it ran.
    bool lookAlone(bool wait, const std::function<void()>& look);
    // How many streams are open.
    int openStreams() const;

    struct Streams;

private:
    std::shared_mutex library_;
    std::shared_ptr<Streams> streams_;  // shared with the streams, which may outlive the gate
};

class AudioInputBackend {
public:
    virtual ~AudioInputBackend() = default;
    // Gets the sound system ready now, so that the first capture does not wait for it (PortAudio probes
    // every sound system first: a fifth of a second over PulseAudio). A backend whose last look found
    // no input device, or whose sound system has gone away since, looks again (a server started
    // meanwhile is then found), but only while nothing is open on it and no call is inside it. Any
    // thread; the other operations wait for a preparation under way. Nothing to do by default.
    virtual void prepare() {}
    // Whether prepare() would look at the sound system afresh. Never waits for the sound system.
    virtual bool wantsLook() const { return false; }
    // Whether the sound server runs now, asked of the server; consulted where no input device was
    // found or one failed to open. Never waits for the sound system.
    virtual SoundSystemStatus soundSystemStatus() const { return {}; }
    // Every device with at least one input channel, in the system's order; empty when there is none
    // or the system cannot be asked.
    virtual std::vector<AudioDeviceInfo> inputDevices() = 0;
    // The system's default input device, if any.
    virtual std::optional<AudioDeviceInfo> defaultInputDevice() = 0;
    // Opens capture of `channels` channels at `sampleRate` from the device, delivering buffers of
    // `framesPerBuffer` frames (and a shorter last one at stop()). Throws
    // AVAudioError(engineStartFailed) when the device is gone or refuses.
    virtual std::unique_ptr<AudioInputStream> openInputStream(uint32_t deviceID, double sampleRate, uint32_t channels,
                                                              uint32_t framesPerBuffer, AudioInputCallback callback) = 0;
};

// The system's devices through PortAudio, initialised by prepare() or on first use, and again by a
// prepare() after a look that found no input device, a stream whose sound system went away, or an
// open that failed while no sound server ran.
std::shared_ptr<AudioInputBackend> portAudioInputBackend();

// A backend whose devices and audio the test decides. Capture is driven by deliver(), which calls
// the open stream's callback on the calling thread while the stream runs.
class FakeAudioInputBackend : public AudioInputBackend {
public:
    explicit FakeAudioInputBackend(std::vector<AudioDeviceInfo> devices = {}, std::optional<uint32_t> defaultDevice = {});

    // The devices are those the last look found (the construction is the first look); a look is made
    // by prepare() when the last one found none or the sound server went away, and no stream is open.
    void prepare() override;
    bool wantsLook() const override;
    SoundSystemStatus soundSystemStatus() const override;
    std::vector<AudioDeviceInfo> inputDevices() override;
    std::optional<AudioDeviceInfo> defaultInputDevice() override;
    std::unique_ptr<AudioInputStream> openInputStream(uint32_t deviceID, double sampleRate, uint32_t channels,
                                                      uint32_t framesPerBuffer, AudioInputCallback callback) override;

    // The sound server goes away: the running stream ends on its own (delivers nothing more), the
    // devices the last look found fail to open, and a look finds none. Gone while no stream ran, the
    // backend learns it only from the server (soundSystemStatus) or a failed open.
    void stopServer();
    // The sound server runs (again), with these devices: the next look finds them.
    void startServer(std::vector<AudioDeviceInfo> devices, std::optional<uint32_t> defaultDevice);
    // How many looks prepare() has made.
    int looks() const;
    // Makes prepare() wait as a sound system that does not answer does, until resume().
    void stallPreparation();

    // Makes every later open of this device fail, as a device that was unplugged or is busy.
    void failOpening(uint32_t deviceID);
    // Makes closing a started stream wait as a device does that ends its current period first: until
    // the next whole number of buffers (of the size it was opened with) since its start.
    void closeAtPeriodEnd();
    // Makes the next `opens` openings, and every release of a stream from now on, wait as calls into a
    // sound system that stopped answering do, until resume().
    void stall(int opens, bool releases = false);
    void resume();
    // Delivers interleaved frames to the running stream as one buffer; false when no stream runs.
    bool deliver(const std::vector<float>& interleaved);
    // The device captures these interleaved frames: the running stream hands them over in buffers of
    // the size it was opened with, and what is left of a buffer at its stop as a last, shorter one.
    // False when no stream runs.
    bool capture(const std::vector<float>& interleaved);
    // The device and buffer size of the last opened stream.
    std::optional<uint32_t> openedDevice() const;
    uint32_t requestedFramesPerBuffer() const;
    bool isRunning() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace avfoundation
