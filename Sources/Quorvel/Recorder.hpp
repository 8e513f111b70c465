#pragma once
// The microphone for one dictation: each start builds a fresh audio engine with a tap on its input;
// the tap keeps channel 0 and reports a level for the overlay; stop hands over the whole recording as
// one mono 32-bit float buffer at the input device's own rate. The sound system may stall at any
// moment: the microphone is opened on a thread of its own, so that the caller waits on it only as
// long as it chooses, and nothing more is asked of a sound system that has not answered the last
// call. One that had no input device, or went away, is looked at again at the next start.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AVFoundation/AVAudioEngine.hpp"
#include "Quorvel/Console.hpp"

namespace quorvel {

class Recorder {
public:
    static constexpr uint32_t tapBufferSize = 4096;
    // A microphone that sends nothing for this long has stopped (or never started) sending sound; a
    // working one hands over a buffer every quarter second or so.
    static constexpr std::chrono::milliseconds silenceLimit{2000};
    // A device without a clock of its own (ALSA's null device) sends samples as fast as they are read:
    // gigabytes in seconds. A recording keeps no more than the time since its start allows at the
    // device's rate, give or take a device clock that runs a little fast (1 %) and this much more;
    // what comes beyond that is dropped, and said once at the stop.
    static constexpr std::chrono::milliseconds timeSlack{1000};
    // Memory kept aside while recording and given back at the stop, so that a recording that took all
    // there was can still be handed over, kept or told.
    static constexpr size_t stopRoom = size_t(64) << 10;

    // Each recording opens `input` (the system's devices in the app, a fake in tests), which gets ready
    // on a thread of its own from here on; neither this recorder's end nor the app's waits for it.
    Recorder(std::shared_ptr<avfoundation::AudioInputBackend> input, PrintLine print);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Called on the audio thread with a level in 0...1 for every delivered buffer. Set it before the
    // first recording.
    std::function<void(float)> onAudioLevel;
    // Monotonic time, read on the audio thread too, that bounds how long a recording may be (a clock
    // the test moves, in tests). Set it before the first recording.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    // The bounds of each try to open the microphone (see AVAudioEngine).
    std::chrono::milliseconds startPatience = avfoundation::AVAudioEngine::defaultStartPatience;
    std::chrono::milliseconds releasePatience = avfoundation::AVAudioEngine::defaultReleasePatience;

    // Why the last start failed.
    enum class StartTrouble {
        none,
        device,          // no input device, or one that refuses
        timedOut,        // the sound system did not answer (or get ready) in time, on the second try either
        notAnswering,    // an earlier call into the sound system has still not returned: not asked again
        notRunning,      // no sound server runs, nor did since the app started
        stopped,         // the sound server that was there has gone away
        unusableAddress,  // a sound server answers only at an address the audio library does not use as written
        outOfMemory,     // memory ran out (or no thread could be started) on the way: startFailure() says so
    };

    // Whether the input is ready: a start then opens the microphone at once. Some sound systems take
    // seconds to get ready; a start waits for that within its bounds.
    bool isPrepared() const;
    // Main thread. Opens the microphone on a thread of its own, once the input is ready (looked at
    // afresh first when it had no input device or went away): each of the two tries waits
    // startPatience at most, for the input to get ready and the device to start. Waits `patience` at
    // most: true once recording, false when the start failed (it prints why, keeps the reason in
    // startFailure() and startTrouble(), and leaves the recorder idle), nothing while it is still
    // under way (startOutcome() tells later). While an earlier call into the sound system has not
    // returned, it fails at once, starting no thread.
    std::optional<bool> startMic(std::chrono::milliseconds patience);
    // The same, waiting until the start is over (each try is bounded).
    bool startMic();
    // Main thread. The outcome of the start under way, once it has one; as startMic().
    std::optional<bool> startOutcome();
    bool isStarting() const { return start_ != nullptr; }
    const std::string& startFailure() const { return startFailure_; }
    StartTrouble startTrouble() const { return startTrouble_; }
    // Whether the last failed start was one the sound system did not answer in time, twice.
    bool startTimedOut() const { return startTrouble_ == StartTrouble::timedOut; }
    // Main thread. The recording, labelled with the format the device had when it started; nothing
    // when no recording runs or nothing was captured. A start still under way is dropped: what it
    // opens is closed again. A device that sent more than the time that passed is told in one line,
    // and so is a recording that memory cut short. The samples are handed over as they were recorded,
    // not copied; throws std::bad_alloc (the samples then lost) only where not even the buffer around
    // them can be had.
    std::shared_ptr<avfoundation::AVAudioPCMBuffer> stop();
    // Where the recording the last stop() returned was cut short because memory ran out (it could not
    // grow any more, and what came after was dropped); nothing when it was not.
    std::optional<std::chrono::milliseconds> cutShortAt() const { return cutShortAt_; }
    bool isRecording() const { return engine_ != nullptr; }
    // Buffers delivered since the recording started; a count that stops growing is a microphone that
    // stopped sending sound.
    uint64_t deliveries() const;
    // The name of the recording's input device, as the system calls it.
    const std::string& deviceName() const { return deviceName_; }
    // Whether the sound system went away during the recording (its capture ended by itself).
    bool soundSystemWentAway() const;

    // Whether nothing this recorder started on the sound system still runs by `deadline` (a start, a
    // release): the process may then run its exit handlers beside the audio library.
    bool settle(std::chrono::steady_clock::time_point deadline);

    // "3.2 s", "2 s": a time as the app's messages give it, to the tenth of a second.
    static std::string seconds(std::chrono::milliseconds time);
    // Root mean square times 8, capped at 1; a NaN (a broken input) reads as 0.
    static float level(const float* samples, uint32_t count, uint32_t stride = 1);

    struct Capture;
    struct Start;

private:
    void tearDown();
    // A preparation (a look at the sound system) on a thread of its own.
    void prepareInput();
    bool fail(StartTrouble trouble, std::string failure);

    std::shared_ptr<avfoundation::AudioInputBackend> input_;
    PrintLine print_;
    std::shared_future<void> preparation_;
    // A start gave up waiting for the preparation under way: the next one does not wait again.
    bool preparationAbandoned_ = false;
    std::shared_ptr<Start> start_;
    std::unique_ptr<avfoundation::AVAudioEngine> engine_;
    std::shared_ptr<Capture> capture_;
    std::optional<avfoundation::AVAudioFormat> format_;
    std::string deviceName_;
    std::string startFailure_;
    StartTrouble startTrouble_ = StartTrouble::none;
    std::optional<std::chrono::milliseconds> cutShortAt_;
};

}  // namespace quorvel
