// Whether a busy machine tears holes in a recording: the app's recorder captures a long press from an
// ALSA device that behaves as a sound card (the tests' fed microphone with "overrun true": a reader
// that falls a whole buffer behind loses what the device played meanwhile) beside busy processes on
// the same cores, and the kept recording is checked against the press and the fed signal.
//
// The device plays a counter (sample i holds i mod 65536), so every lost stretch shows as a jump.
// Each line: how long the press was and how much of it the recording kept, the device's overruns
// (its restarts), the gaps in the signal and what they lost, the audio before the device started,
// and the end of the press not handed over at the stop.
//
// Run (from the build folder), with the cores to use:
//   taskset -c 6,7 Benchmarks/CaptureOverrunBench [--seconds 30] [--busy 8] [--runs 3]
// The busy processes stay on the cores taskset gives.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BusyProcesses.hpp"
#include "Support/FedMicrophone/FedMicrophoneConfig.hpp"
#include "Platform/AVFoundation/AudioInputBackend.hpp"
#include "Quorvel/Recorder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kDeviceRate = 16000;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The device's starts since the file was cleared, in the monotonic clock (steady_clock on Linux).
std::vector<Clock::time_point> deviceStarts(const fs::path& startsFile) {
    std::vector<Clock::time_point> starts;
    std::ifstream in(startsFile);
    for (long long nanoseconds; in >> nanoseconds;)
        starts.emplace_back(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds)));
    return starts;
}

struct Gaps {
    int count = 0;
    int64_t lost = 0;          // samples
    int64_t firstCounter = 0;  // what the recording begins with: the samples before it are lost
    int64_t lastPosition = 0;  // the last sample's place in the file
};

// The counter's jumps. A jump of a whole 65536 samples (4 s) would pass unseen; an overrun loses a
// buffer's worth or a scheduler's delay, far less.
Gaps findGaps(const float* samples, size_t count) {
    Gaps gaps;
    if (count == 0) return gaps;
    auto counter = [&](size_t i) { return static_cast<int64_t>(std::lround(samples[i] * 32768.0f)) + 32768; };
    int64_t previous = counter(0);
    gaps.firstCounter = previous;
    int64_t position = previous;
    for (size_t i = 1; i < count; ++i) {
        const int64_t value = counter(i);
        const int64_t step = ((value - previous) % 65536 + 65536) % 65536;
        if (step != 1) {
            ++gaps.count;
            gaps.lost += (step + 65535) % 65536;  // a step of 0 (a repeat) counts as nothing lost
        }
        position += step;
        previous = value;
    }
    gaps.lastPosition = position;
    return gaps;
}

int usage() {
    std::fprintf(stderr, "usage: CaptureOverrunBench [--seconds N] [--busy N] [--runs N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30, busyCount = 8, runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage();
        const int value = std::atoi(argv[++i]);
        if (value < 0 || (value == 0 && arg != "--busy")) return usage();
        if (arg == "--seconds") seconds = value;
        else if (arg == "--busy") busyCount = value;
        else if (arg == "--runs") runs = value;
        else return usage();
    }
    if (!fs::exists(QUORVEL_FED_MICROPHONE)) {
        std::fprintf(stderr, "CaptureOverrunBench: the fed microphone %s is not built\n", QUORVEL_FED_MICROPHONE);
        return 1;
    }

    // ALSA reads the device from $HOME/.asoundrc when PortAudio starts: a home of our own, first.
    char homeTemplate[] = "/tmp/capture-overrun-XXXXXX";
    if (!mkdtemp(homeTemplate)) return 1;
    const fs::path home = homeTemplate;
    const fs::path samples = home / "counter.raw";
    {
        // Longer than a press: the overruns' restarts skip ahead in the file.
        std::vector<int16_t> counter(static_cast<size_t>((seconds + 10) * kDeviceRate));
        for (size_t i = 0; i < counter.size(); ++i) counter[i] = static_cast<int16_t>(static_cast<int>(i % 65536) - 32768);
        std::ofstream(samples, std::ios::binary)
            .write(reinterpret_cast<const char*>(counter.data()), static_cast<std::streamsize>(counter.size() * 2));
        std::ofstream(home / ".asoundrc") << desktoptest::fedMicrophoneConfig(QUORVEL_FED_MICROPHONE, samples, /*overruns=*/true);
    }
    setenv("HOME", home.c_str(), 1);

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf("%d s presses beside %d busy processes on %d of %u cores\n", seconds, busyCount, CPU_COUNT(&cpus),
                std::thread::hardware_concurrency());

    int status = 0;
    {
        BusyProcesses busy(busyCount, /*everyCpu=*/false);
        quorvel::Recorder recorder(avfoundation::portAudioInputBackend(), [](const std::string& line) { std::puts(line.c_str()); });
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the spinners get going
        for (int run = 0; run < runs && status != 1; ++run) {
            fs::remove(samples.string() + ".starts");
            const auto pressed = Clock::now();
            if (!recorder.startMic()) {
                status = 1;
                break;
            }
            std::this_thread::sleep_until(pressed + std::chrono::seconds(seconds));
            const auto released = Clock::now();
            const auto buffer = recorder.stop();
            const auto starts = deviceStarts(samples.string() + ".starts");
            if (!buffer || starts.empty() || buffer->format().sampleRate() != kDeviceRate) {
                std::printf("run %d: no recording at %g Hz\n", run + 1, kDeviceRate);
                status = 1;
                continue;
            }
            const size_t frames = buffer->frameLength();
            const Gaps gaps = findGaps(buffer->floatChannelData()[0], frames);
            const double press = milliseconds(released - pressed);
            const double kept = static_cast<double>(frames) * 1000 / kDeviceRate;
            // Where the file stood at the release: what the device played up to then.
            const double played = milliseconds(released - starts.front()) * kDeviceRate / 1000;
            std::printf("run %d: press %.0f ms, kept %.0f ms (%.0f ms short) | overruns %zu | gaps %d losing %.1f ms |"
                        " before the device started %.1f ms, before the first sample %.1f ms | end not handed over %.1f ms\n",
                        run + 1, press, kept, press - kept, starts.size() - 1, gaps.count, gaps.lost * 1000 / kDeviceRate,
                        milliseconds(starts.front() - pressed), gaps.firstCounter * 1000 / kDeviceRate,
                        (played - static_cast<double>(gaps.lastPosition + 1)) * 1000 / kDeviceRate);
            if (gaps.count > 0 || starts.size() > 1) status = 3;
            std::fflush(stdout);
        }
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return status;
}
