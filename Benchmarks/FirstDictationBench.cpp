// The first dictation of a new user, from the release of the hotkey to the text: the app's engine makes
// its facade against a hub on the loopback interface that holds only the published checkpoint of
// large-v3-turbo in the large-v3 layout (F16 weights of the real shape, about 1.6 GB, no stored
// filterbank), so the dictation waits for the download, the conversion, the load and the transcription
// of 5 s of audio. Each part is timed from the engine's own log lines; "small" is the listings, the
// metadata and the small files, fetched and checked before the weights.
//
// With --newer, the dictation after a restart instead, the converted model cached: once with the hub quiet
// (its checkpoint is the one converted), once with the hub offering a newer checkpoint, which is fetched
// and converted in the background while the cached model serves; then how long until the newer model is
// loaded beside it, and the dictation it serves. With --newer-repository, the same with the model kept in
// the model repository's own format: the hub's repository folder holds the variant, and its newer files are
// fetched beside the cached copy.
//
// Run (from the build folder of a RelWithDebInfo build: cmake --build build --target FirstDictationBench):
//   Benchmarks/FirstDictationBench [--size tiny|base|small|large-v3-turbo] [--runs N] [--folder DIR]
//                                  [--newer | --newer-repository]
// The checkpoint is written once into DIR (default: a temporary folder removed afterwards) and served
// from there; every run starts from an empty cache. The decoder is steered to end after 20 tokens, as a
// 5-second utterance does. Use `taskset -c 0,1` for the 2-core figure.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Hub/HubApi.hpp"
#include "HubServer/HubServer.hpp"
#include "Lexiphonic/Core/Lexiphonic.hpp"
#include "PelluxCore/Logging.hpp"
#include "Platform/AVFoundation/AVAudioPCMBuffer.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Quorvel/LexiphonicEngine.hpp"
#include "WhisperCheckpoint/WhisperCheckpoint.hpp"
#include "WhisperSizes.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// The first time a logged line holding `text` was seen.
struct Marks {
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, std::string>> lines;
    std::optional<Clock::time_point> first(const std::string& text) {
        std::lock_guard lock(mutex);
        for (const auto& [at, line] : lines)
            if (line.find(text) != std::string::npos) return at;
        return std::nullopt;
    }
};

// 5 s of a voiced sound at the engine's rate.
std::shared_ptr<avfoundation::AVAudioPCMBuffer> voicedSound() {
    constexpr uint32_t frames = 16000 * 5;
    auto audio = avfoundation::AVAudioPCMBuffer::make(*avfoundation::AVAudioFormat::standard(16000, 1), frames);
    for (uint32_t i = 0; i < frames; ++i)
        audio->floatChannelData()[0][i] = 0.1f * std::sin(static_cast<float>(i) * 0.07f) * std::sin(static_cast<float>(i) * 0.0007f);
    audio->setFrameLength(frames);
    return audio;
}

std::string loadAverage() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

void writeCheckpoint(const fs::path& checkpoint, const whisperbench::Size& size, uint64_t seed) {
    std::printf("Writing the %s-shaped checkpoint (seed %llu) in the large-v3 layout into %s...\n", size.name,
                static_cast<unsigned long long>(seed), checkpoint.c_str());
    std::fflush(stdout);
    coreml::whisper::TestModelOptions model;
    model.config = size.config;
    model.seed = seed;
    model.steeredTextTokens = 20;
    hubtest::writePublishedCheckpoint(checkpoint, hubtest::CheckpointLayout::v3, model, false);
}

const hub::Hub::Repo kModelRepository{"pelluxinc/lexiphonic-coreml", hub::Hub::RepoType::models};
const std::string kVariantFolder = std::string("openai_whisper-") + quorvel::LexiphonicEngine::modelVariant;

// The variant's folder of the model repository, in the engine's own format.
void writeRepositoryModel(const fs::path& repos, const whisperbench::Size& size, uint64_t seed) {
    const fs::path folder = repos / kModelRepository.id / kVariantFolder;
    std::printf("Writing the %s-shaped model (seed %llu) into %s...\n", size.name, static_cast<unsigned long long>(seed),
                folder.c_str());
    std::fflush(stdout);
    coreml::whisper::TestModelOptions model;
    model.config = size.config;
    model.seed = seed;
    model.steeredTextTokens = 20;
    fs::remove_all(folder);
    coreml::whisper::writeTestModel(folder, model);
}

// The hub on the loopback interface, its hashes of the model's files made before any release.
std::unique_ptr<hubtest::HubServer> startHub(const fs::path& repos, const fs::path& cache) {
    auto server = std::make_unique<hubtest::HubServer>(hubtest::HubServer::Options{.root = repos, .lifetime = std::chrono::seconds(3600)});
    const hub::HubApi warm({.downloadBase = cache, .bmToken = "", .endpoint = server->baseURL()});
    if (fs::exists(repos / kModelRepository.id)) {
        warm.getFileMetadata(kModelRepository, "main", {"*" + kVariantFolder + "/*"});
    } else {
        const hub::Hub::Repo repo{"openai/whisper-large-v3-turbo", hub::Hub::RepoType::models};
        warm.getFileMetadata(warm.resolveURL(repo, "main", "model.safetensors"));
    }
    return server;
}

quorvel::LexiphonicEngine::FacadeFactory factoryFor(const fs::path& cache, const hubtest::HubServer& server) {
    return [&cache, &server](lexiphonic::LexiphonicConfig::Params params) {
        params.downloadBase = cache;
        params.modelEndpoint = server.baseURL();
        params.modelToken = "";
        params.logLevel = pellux::Logging::LogLevel::info;
        return lexiphonic::Lexiphonic::create(std::move(params));
    };
}

// Release -> paste of one dictation, in seconds.
double dictate(quorvel::LexiphonicEngine& engine, const avfoundation::AVAudioPCMBuffer& audio) {
    const auto released = Clock::now();
    engine.transcribe(audio);
    return seconds(released, Clock::now());
}

// The dictation after a restart with the model cached: hub quiet, then a newer model offered (a published
// checkpoint, or the repository's folder).
int benchmarkNewer(const fs::path& repos, const fs::path& checkpoint, const whisperbench::Size& size, int runs,
                   bool repository) {
    const auto audio = voicedSound();
    std::printf("FirstDictationBench %s: %s, %ld CPUs, loopback hub\n", repository ? "--newer-repository" : "--newer",
                size.name, ::sysconf(_SC_NPROCESSORS_ONLN));
    const auto write = [&](uint64_t seed) {
        if (repository) writeRepositoryModel(repos, size, seed);
        else writeCheckpoint(checkpoint, size, seed);
    };
    for (int run = 0; run < runs; ++run) {
        write(1 + 2 * run);
        hubtest::TemporaryFolder cache;
        try {
            {
                auto server = startHub(repos, cache.path());
                quorvel::LexiphonicEngine first("en-US", [](const std::string&) {}, factoryFor(cache.path(), *server));
                const double converted = dictate(first, *audio);
                std::printf("first use (fetch, %sload, transcribe): %.2f s\n", repository ? "" : "convert, ", converted);
            }
            double quiet = 0;
            {
                auto server = startHub(repos, cache.path());
                quorvel::LexiphonicEngine restarted("en-US", [](const std::string&) {}, factoryFor(cache.path(), *server));
                const std::string load = loadAverage();
                quiet = dictate(restarted, *audio);
                std::printf("restart, hub quiet:                release -> paste %8.2f s   (load average %s)\n", quiet, load.c_str());
            }
            write(2 + 2 * run);
            auto server = startHub(repos, cache.path());
            quorvel::LexiphonicEngine restarted("en-US", [](const std::string&) {}, factoryFor(cache.path(), *server));
            const std::string load = loadAverage();
            const auto released = Clock::now();
            const double offered = dictate(restarted, *audio);
            std::printf("restart, newer %s: release -> paste %8.2f s   (load average %s)\n",
                        repository ? "files     " : "checkpoint", offered, load.c_str());
            while (!restarted.newerModelReady()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::printf("newer model fetched%s and loaded %.2f s after that release\n", repository ? "" : ", converted",
                        seconds(released, Clock::now()));
            const std::string later = loadAverage();
            const double swapped = dictate(restarted, *audio);
            std::printf("next dictation, newer model:       release -> paste %8.2f s   (load average %s)\n", swapped, later.c_str());
        } catch (const std::exception& error) {
            std::printf("failed: %s\n", error.what());
            return 1;
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string sizeName = "large-v3-turbo";
    int runs = 1;
    std::optional<fs::path> keep;
    bool newer = false, newerRepository = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--newer") newer = true;
        else if (arg == "--newer-repository") newerRepository = true;
        else if (arg == "--size" && i + 1 < argc) sizeName = argv[++i];
        else if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--folder" && i + 1 < argc) keep = fs::path(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--size NAME] [--runs N] [--folder DIR] [--newer | --newer-repository]\n", argv[0]);
            return 2;
        }
    }
    const whisperbench::Size* size = whisperbench::sizeNamed(sizeName);
    if (!size) {
        std::fprintf(stderr, "unknown size %s\n", sizeName.c_str());
        return 2;
    }

    std::unique_ptr<hubtest::TemporaryFolder> temporary;
    fs::path repos;
    if (keep) {
        repos = *keep;
    } else {
        temporary = std::make_unique<hubtest::TemporaryFolder>();
        repos = temporary->path();
    }
    const fs::path checkpoint = repos / "openai" / (std::string("whisper-") + quorvel::LexiphonicEngine::modelVariant);
    if (newer || newerRepository) return benchmarkNewer(repos, checkpoint, *size, runs, newerRepository);
    if (!fs::exists(checkpoint / "model.safetensors")) writeCheckpoint(checkpoint, *size, 1);
    const double weightsGB = static_cast<double>(fs::file_size(checkpoint / "model.safetensors")) / 1e9;

    const auto audio = voicedSound();

    std::printf("FirstDictationBench: %s (%.2f GB of weights, large-v3 layout), %ld CPUs, loopback hub\n", size->name,
                weightsGB, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%8s %10s %10s %10s %10s %14s %10s\n", "total s", "small s", "download s", "convert s", "load s",
                "transcribe s", "text");
    for (int run = 0; run < runs; ++run) {
        hubtest::TemporaryFolder cache;
        // The loopback server hashes the files once, at its first answer about them: done before the
        // release, so the figures are the client's.
        const auto server = startHub(repos, cache.path());
        Marks marks;
        pellux::Logging::shared().setLoggingCallback([&](const std::string& line) {
            std::lock_guard lock(marks.mutex);
            marks.lines.emplace_back(Clock::now(), line);
        });
        Clock::time_point created;
        const auto make = factoryFor(cache.path(), *server);
        quorvel::LexiphonicEngine engine("en-US", [](const std::string&) {}, [&](lexiphonic::LexiphonicConfig::Params params) {
            auto facade = make(std::move(params));
            created = Clock::now();
            return facade;
        });
        const auto released = Clock::now();
        std::string text;
        try {
            text = engine.transcribe(*audio);
        } catch (const std::exception& error) {
            std::printf("failed: %s\n", error.what());
            return 1;
        }
        const auto pasted = Clock::now();
        pellux::Logging::shared().setLoggingCallback({});
        const auto fetching = marks.first("Fetching the published checkpoint");
        const auto converting = marks.first("Converting the checkpoint");
        const auto loaded = marks.first("Loaded models for whisper size");
        if (!fetching || !converting || !loaded) {
            std::printf("the engine's log lacks a mark: was the model fetched and converted?\n");
            return 1;
        }
        std::printf("%8.2f %10.2f %10.2f %10.2f %10.2f %14.2f %10zu\n", seconds(released, pasted),
                    seconds(released, *fetching), seconds(*fetching, *converting), seconds(*converting, created),
                    seconds(created, *loaded), seconds(*loaded, pasted), text.size());
        std::fflush(stdout);
    }
    return 0;
}
