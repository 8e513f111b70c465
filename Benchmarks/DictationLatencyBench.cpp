// What a user feels: the time from the hotkey press that stops a recording to the text at the cursor,
// over the app's own path (recorder buffer -> speech-module engine -> injector), with the desktop
// faked and a generated model whose decoder is steered to end after about 20 tokens as a 5-second
// utterance does. Also the peak resident memory (getrusage ru_maxrss) after each dictation.
//
// Each configuration runs in a child process of its own: it launches the app, makes the first
// dictation (which loads the model; reported apart), then the rest, 5 s of audio each. "busy" starts
// eight busy-loop processes for the run (always killed afterwards, and by the kernel should this
// process die first). The compute units are the app's defaults.
//
// Run (from the build folder of a RelWithDebInfo build: cmake --build build --target DictationLatencyBench):
//   Benchmarks/DictationLatencyBench --models /tmp/dictation-models
//       every size (tiny, base, large-v3-turbo), each idle at 8 and at 2 threads and busy at 8, 20
//       dictations each; the model folders are written once into /tmp/dictation-models and reused
//   Benchmarks/DictationLatencyBench --size large-v3-turbo --runs idle8,busy8 --models /tmp/dictation-models
//   Benchmarks/DictationLatencyBench --size large-v3-turbo --runs idle8 --dictations 5 --pause 35
//       each dictation after the first 35 s after the one before, as people dictate (the engine
//       releases its large buffers after 30 s idle): set it beside a run without --pause
// Options: --size tiny|base|large-v3-turbo|all, --dictations N (default 20), --tokens N (default 20),
// --pause SECONDS (default 0: back to back),
// --runs idle8,idle2,busy8 (any of them), --models DIR (model folders kept there and reused;
// default: a temporary folder removed afterwards), --path NAME (the reduced-precision product path
// the app's compute units get, e.g. matrixunit forced where the CPU lacks the tiles; default: the
// one the CPU's feature flags pick).
// Each line gives the first dictation (model loading included), then the median release -> paste of
// the others split into the app's part before the engine, the engine, and the app's part after it;
// the app's part after the engine's answer on a line of its own; the engine's own stage times of the
// last dictation; the pages faulted in from release to paste; and the peak resident memory after each one.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BusyProcesses.hpp"
#include "Lexiphonic/Core/Lexiphonic.hpp"
#include "Platform/AVFoundation/AudioInputBackend.hpp"
#include "Platform/CoreML/Whisper/ParallelFor.hpp"
#include "Platform/CoreML/Whisper/ProductPolicy.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "PlatformFakes/FakeAppKit.hpp"
#include "PlatformFakes/FakeQuartz.hpp"
#include "PlatformFakes/FakeSpeech.hpp"
#include "PlatformFakes/FakeSystem.hpp"
#include "Quorvel/AppDelegate.hpp"
#include "Quorvel/LexiphonicEngine.hpp"
#include "WhisperSizes.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kMicrophoneRate = 48000;
constexpr double kDictationSeconds = 5;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double peakMB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
}

// Pages the process has faulted in so far (each one a fresh page touched).
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The engine's facade as the app makes it, timing its part of each dictation.
class TimedFacade : public lexiphonic::Lexiphonic {
public:
    lexiphonic::TranscriptionResults transcribe(std::span<const float> audioArray,
                                                const std::optional<lexiphonic::DecodingOptions>& decodeOptions,
                                                const lexiphonic::TranscriptionCallback& callback,
                                                const lexiphonic::SegmentDiscoveryCallback& segmentCallback) override {
        const auto start = Clock::now();
        auto results = Lexiphonic::transcribe(audioArray, decodeOptions, callback, segmentCallback);
        std::lock_guard lock(mutex);
        if (!results.empty() && results[0]) timings = results[0]->timings();
        entered = start;
        left = Clock::now();
        return results;
    }
    std::mutex mutex;
    Clock::time_point entered, left;
    lexiphonic::TranscriptionTimings timings;
};

// The desktop's event services, noting when the paste keystroke goes out.
class TimedEventServices : public fakes::FakeEventServices {
public:
    void post(quartz::CGEventTapLocation tap, const quartz::CGEvent& event) override {
        if (posted.empty()) firstPost = Clock::now();
        FakeEventServices::post(tap, event);
    }
    Clock::time_point firstPost;
};

struct Dictation {
    double releaseToPasteMs;
    double beforeEngineMs;  // release to the engine's call
    double engineMs;
    double peakMB;
    long faults;  // release to paste
    std::string text;
    lexiphonic::TranscriptionTimings timings;
};

// The app on fakes, with the speech module's engine over the model folder.
class FakedApp {
public:
    FakedApp(const fs::path& modelFolder, const fs::path& home) : home_(home) {
        quorvel::AppDelegate::Services services{
            executor, pool, application, statusBar, workspace, pasteboard, windows, alerts, monitors, events, speech,
            notifications, microphone, accessibility, defaults, audio,
            [this, modelFolder](const std::string& locale) {
                return std::make_shared<quorvel::LexiphonicEngine>(locale, [](const std::string&) {}, [this, modelFolder](lexiphonic::LexiphonicConfig::Params params) {
                    // As the app's own facade, with the model already on disk instead of downloaded.
                    params.modelFolder = modelFolder.string();
                    params.download = false;
                    params.logLevel = pellux::Logging::LogLevel::error;
                    facade = lexiphonic::Lexiphonic::create<TimedFacade>(std::move(params));
                    return std::static_pointer_cast<lexiphonic::Lexiphonic>(facade);
                });
            },
            home, home, std::make_shared<foundation::SystemClock>(), [this](const std::string& line) { lastLine = line; }};
        delegate = quorvel::AppDelegate::make(std::move(services));
        application.setDelegate(delegate);
        application.run();
        runUntil([&] { return lastLine == "[Quorvel] Ready. Press Alt+Space to dictate." && delegate->recorder().isPrepared(); });
    }

    // Press, 5 s of speech from the microphone, press; returns when the paste keystroke is posted.
    Dictation dictate(const std::vector<float>& speechAudio) {
        const quorvel::HotkeyCombo combo;
        events.keyDown(combo.keyCode, combo.modifiers);
        executor.drain();
        // As a device: buffers of the size the engine asked for, a stream that ends its period before
        // it closes, and the release anywhere in a period.
        const size_t chunk = static_cast<size_t>(kMicrophoneRate / 100);
        for (size_t at = 0; at < speechAudio.size(); at += chunk)
            audio->capture(std::vector<float>(speechAudio.begin() + static_cast<ptrdiff_t>(at),
                                              speechAudio.begin() + static_cast<ptrdiff_t>(std::min(at + chunk, speechAudio.size()))));
        std::this_thread::sleep_for(std::chrono::microseconds(pressPhase(random)));
        events.posted.clear();
        const long faultsBefore = minorFaults();
        const auto release = Clock::now();
        events.keyDown(combo.keyCode, combo.modifiers);
        runUntil([&] { return !events.posted.empty() || delegate->state() == quorvel::AppState::idle; });
        if (events.posted.empty()) throw std::runtime_error("nothing was pasted: " + lastLine);
        Dictation d{milliseconds(events.firstPost - release), 0, 0, 0, minorFaults() - faultsBefore,
                    pasteboard.string(appkit::NSPasteboardTypeString).value_or(""), {}};
        if (facade) {
            std::lock_guard lock(facade->mutex);
            d.beforeEngineMs = milliseconds(facade->entered - release);
            d.engineMs = milliseconds(facade->left - facade->entered);
            d.timings = facade->timings;
        }
        // The pasteboard gets its contents back; the app returns to idle.
        executor.advance(quorvel::Injector::restoreDelay);
        runUntil([&] { return delegate->state() == quorvel::AppState::idle; });
        d.peakMB = peakMB();
        return d;
    }

    ~FakedApp() {
        delegate->quit();
        executor.drain();
    }

private:
    void runUntil(const std::function<bool()>& condition) {
        for (;;) {
            executor.drain();
            if (condition()) return;
            executor.waitForPost(50ms);
        }
    }

    fs::path home_;
    foundation::ManualExecutor executor;
    // The app's own pool, one thread per core: each dictation runs on whichever of its threads is
    // free, as in the app. (Made in this child process; a pool made before the fork would have no
    // threads here.)
    foundation::TaskPool& pool = foundation::TaskPool::shared();
    fakes::FakeApplication application;
    fakes::FakeStatusBar statusBar;
    fakes::FakeWorkspace workspace;
    fakes::FakePasteboard pasteboard;
    fakes::FakeWindowServer windows;
    fakes::FakeAlerts alerts;
    fakes::FakeEventMonitors monitors;
    TimedEventServices events;
    fakes::FakeSpeechRecognition speech;
    fakes::FakeNotificationCenter notifications;
    fakes::FakeAudioCaptureAuthorization microphone;
    fakes::FakeAccessibilityTrust accessibility;
    fakes::InMemoryUserDefaults defaults;
    std::shared_ptr<avfoundation::FakeAudioInputBackend> audio = [] {
        auto device = std::make_shared<avfoundation::FakeAudioInputBackend>(
            std::vector<avfoundation::AudioDeviceInfo>{{1, "Built-in Microphone", 1, kMicrophoneRate}}, 1);
        device->closeAtPeriodEnd();
        return device;
    }();
    std::mt19937 random{1};
    std::uniform_int_distribution<int> pressPhase{0, 100000};
    std::shared_ptr<TimedFacade> facade;
    std::string lastLine;
    std::shared_ptr<quorvel::AppDelegate> delegate;
};

// Five seconds at the microphone's rate: a voiced tone with a little noise.
std::vector<float> speechAudio() {
    std::vector<float> samples(static_cast<size_t>(kMicrophoneRate * kDictationSeconds));
    uint32_t noise = 1;
    for (size_t i = 0; i < samples.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / kMicrophoneRate;
        samples[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 720 * t) +
                                        0.01 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
    }
    return samples;
}

struct Run {
    std::string name;
    int threads;
    bool busy;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One configuration, in this (child) process. Returns the exit status.
// Writes the median release -> paste (ms) to `resultFd`.
int runDictations(const std::string& sizeName, const fs::path& modelFolder, const Run& run, int dictations,
                  std::chrono::seconds pause, int resultFd) {
    coreml::whisper::setKernelThreadCount(run.threads);
    char homeTemplate[] = "/tmp/dictation-home-XXXXXX";
    if (!mkdtemp(homeTemplate)) return 1;
    const fs::path home = homeTemplate;
    int status = 0;
    try {
        std::unique_ptr<BusyProcesses> busy;
        if (run.busy) busy = std::make_unique<BusyProcesses>(8);
        FakedApp app(modelFolder, home);
        const auto audio = speechAudio();
        std::vector<Dictation> results;
        for (int i = 0; i < dictations; ++i) {
            if (i > 0) std::this_thread::sleep_for(pause);
            results.push_back(app.dictate(audio));
        }
        if (pause.count() > 0)
            std::printf("%-15s %-6s each dictation %lld s after the one before\n", sizeName.c_str(), run.name.c_str(),
                        static_cast<long long>(pause.count()));

        std::vector<double> warm, before, engine, after, faults;
        for (size_t i = 1; i < results.size(); ++i) {
            warm.push_back(results[i].releaseToPasteMs);
            faults.push_back(static_cast<double>(results[i].faults));
            before.push_back(results[i].beforeEngineMs);
            engine.push_back(results[i].engineMs);
            after.push_back(results[i].releaseToPasteMs - results[i].beforeEngineMs - results[i].engineMs);
        }
        std::printf("%-15s %-6s first %7.0f ms | release->paste median %7.1f ms (min %7.1f, max %7.1f) ="
                    " before engine %5.1f + engine %7.1f + after %5.1f ms\n",
                    sizeName.c_str(), run.name.c_str(), results[0].releaseToPasteMs, median(warm),
                    warm.empty() ? 0 : *std::min_element(warm.begin(), warm.end()),
                    warm.empty() ? 0 : *std::max_element(warm.begin(), warm.end()), median(before), median(engine),
                    median(after));
        // The app's own part from the engine's answer to the keystroke: the text's way to the main
        // thread and into the pasteboard, nothing of the engine's.
        std::printf("%-15s %-6s app after the engine's answer: median %.2f ms (min %.2f, max %.2f)\n", sizeName.c_str(),
                    run.name.c_str(), median(after), after.empty() ? 0 : *std::min_element(after.begin(), after.end()),
                    after.empty() ? 0 : *std::max_element(after.begin(), after.end()));
        const auto& t = results.back().timings;
        std::printf("%-15s %-6s last dictation: engine %.1f ms = mel %.1f + encoder %.1f + decoder set-up %.1f +"
                    " %.0f steps (predictions %.1f, filtering %.1f, sampling %.1f, cache %.1f ms) + other %.1f ms;"
                    " %.0f fallbacks\n",
                    sizeName.c_str(), run.name.c_str(), results.back().engineMs, t.logmels * 1e3, t.encoding * 1e3,
                    t.decodingInit * 1e3, t.totalDecodingLoops, t.decodingPredictions * 1e3, t.decodingFiltering * 1e3,
                    t.decodingSampling * 1e3, t.decodingKvCaching * 1e3,
                    results.back().engineMs - (t.logmels + t.encoding + t.decodingInit + t.decodingPredictions +
                                               t.decodingFiltering + t.decodingSampling + t.decodingKvCaching) * 1e3,
                    t.totalDecodingFallbacks);
        std::ostringstream peaks;
        for (const auto& d : results) peaks << ' ' << static_cast<long>(d.peakMB);
        const double second = results.size() > 1 ? results[1].peakMB : results[0].peakMB;
        std::printf("%-15s %-6s peak RSS MB after each dictation:%s  (growth after the 2nd: %+.1f%%)\n", sizeName.c_str(),
                    run.name.c_str(), peaks.str().c_str(), 100.0 * (results.back().peakMB - second) / second);
        std::printf("%-15s %-6s page faults release->paste: median %.0f\n", sizeName.c_str(), run.name.c_str(),
                    median(faults));
        std::printf("%-15s %-6s text: \"%s\"\n", sizeName.c_str(), run.name.c_str(), results.back().text.c_str());
        const double value = median(warm.empty() ? std::vector<double>{results[0].releaseToPasteMs} : warm);
        if (write(resultFd, &value, sizeof value) != sizeof value) status = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "DictationLatencyBench: %s %s: %s\n", sizeName.c_str(), run.name.c_str(), e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    std::fflush(stdout);
    return status;
}

// Runs `body` in a child process so that each configuration starts with a fresh heap and peak.
bool inChild(const std::function<int()>& body) {
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string sizeArg = "all", runsArg = "idle8,idle2,busy8", modelsArg;
    int dictations = 20, tokens = 20, pauseSeconds = 0;
    std::string pathArg;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--size" && i + 1 < argc) sizeArg = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runsArg = argv[++i];
        else if (a == "--models" && i + 1 < argc) modelsArg = argv[++i];
        else if (a == "--dictations" && i + 1 < argc) dictations = std::max(1, std::atoi(argv[++i]));
        else if (a == "--tokens" && i + 1 < argc) tokens = std::max(1, std::atoi(argv[++i]));
        else if (a == "--path" && i + 1 < argc) pathArg = argv[++i];
        else if (a == "--pause" && i + 1 < argc) pauseSeconds = std::max(0, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr,
                         "usage: DictationLatencyBench [--size tiny|base|large-v3-turbo|all] [--runs idle8,idle2,busy8]"
                         " [--dictations N] [--tokens N] [--models DIR] [--path NAME] [--pause SECONDS]\n");
            return 2;
        }
    }
    // --path NAME: the reduced-precision path the models get (one this CPU runs, e.g. matrixunit
    // where the CPU lacks the tiles, or avx512); by default the one the CPU's flags pick.
    if (!pathArg.empty()) {
        try {
            coreml::whisper::overrideReducedPrecisionProducts(pathArg);
        } catch (const std::invalid_argument&) {
            std::fprintf(stderr, "no product path %s on this CPU\n", pathArg.c_str());
            return 2;
        }
    }
    std::printf("reduced-precision path: %s\n",
                coreml::whisper::modelProducts(coreml::whisper::Precision::reduced).layers->name());
    std::vector<std::string> sizeNames;
    if (sizeArg == "all") sizeNames = {"tiny", "base", "large-v3-turbo"};
    else sizeNames = {sizeArg};
    std::vector<Run> runs;
    for (const Run& r : {Run{"idle8", 8, false}, Run{"idle2", 2, false}, Run{"busy8", 8, true}})
        if (runsArg.find(r.name) != std::string::npos) runs.push_back(r);

    const bool keepModels = !modelsArg.empty();
    fs::path models = modelsArg;
    if (!keepModels) {
        char modelsTemplate[] = "/tmp/dictation-models-XXXXXX";
        if (!mkdtemp(modelsTemplate)) return 1;
        models = modelsTemplate;
    }
    int status = 0;
    for (const auto& sizeName : sizeNames) {
        const auto* size = whisperbench::sizeNamed(sizeName);
        if (!size) {
            std::fprintf(stderr, "DictationLatencyBench: unknown size %s\n", sizeName.c_str());
            status = 2;
            break;
        }
        // A folder per size and steering, so that a kept folder is never run with other steering.
        const fs::path folder = models / (sizeName + "-steered-" + std::to_string(tokens));
        if (!fs::exists(folder / "TextDecoder.mlmodelc" / "model.json")) {
            std::printf("writing the %s model...\n", sizeName.c_str());
            const bool written = inChild([&] {
                coreml::whisper::TestModelOptions options;
                options.config = size->config;
                options.steeredTextTokens = tokens;
                coreml::whisper::writeTestModel(folder, options);
                return 0;
            });
            if (!written) {
                std::fprintf(stderr, "DictationLatencyBench: cannot write the %s model\n", sizeName.c_str());
                status = 1;
                break;
            }
        }
        std::map<std::string, double> medians;
        for (const Run& run : runs) {
            int result[2];
            if (pipe(result) != 0) return 1;
            if (!inChild([&] { return runDictations(sizeName, folder, run, dictations, std::chrono::seconds(pauseSeconds), result[1]); })) status = 1;
            close(result[1]);
            double value = 0;
            if (read(result[0], &value, sizeof value) == sizeof value) medians[run.name] = value;
            close(result[0]);
        }
        // The bounds: the large model pastes within 1.5 s at 8 threads on an idle machine, and a busy
        // machine costs no more than 3 times that.
        if (medians.count("idle8")) {
            std::printf("%-15s idle8 %.0f ms", sizeName.c_str(), medians["idle8"]);
            if (sizeName == "large-v3-turbo") std::printf(" (bound 1500 ms: %s)", medians["idle8"] <= 1500 ? "met" : "MISSED");
            if (medians.count("busy8"))
                std::printf("; busy8/idle8 %.2fx (bound 3x: %s)", medians["busy8"] / medians["idle8"],
                            medians["busy8"] <= 3 * medians["idle8"] ? "met" : "MISSED");
            std::printf("\n");
        }
    }
    if (!keepModels) {
        std::error_code ec;
        fs::remove_all(models, ec);
    }
    return status;
}
