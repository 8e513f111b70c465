// The process that holds the speech engine gives a dictation's large buffers back to the system when
// they are freed, instead of keeping their space resident for ever after; a dictation that runs short
// of memory, wherever it does, says so and leaves the loaded model to the next one; and threads the
// system refuses the engine end nothing.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess/ChildProcess.hpp"
#include "Hub/LanguageModelConfigurationFromHub.hpp"
#include "HubServer/HubServer.hpp"
#include "Lexiphonic/Core/Audio/AudioProcessor.hpp"
#include "Lexiphonic/Core/ModelSource.hpp"
#include "Platform/AVFoundation/AVAudioConverter.hpp"
#include "Platform/AVFoundation/AVAudioPCMBuffer.hpp"
#include "Platform/CoreML/Whisper/ParallelFor.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"
#include "PelluxCore/Logging.hpp"
#include "Quorvel/Console.hpp"
#include "Quorvel/LexiphonicEngine.hpp"
#include "RefusedThreads/RefusedThreads.hpp"
#include "MemoryShortage.hpp"

namespace {

long residentAnonymousKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        long kib = 0;
        if (key == "RssAnon:" && status >> kib) return kib;
    }
    return -1;
}

// A buffer of `bytes`, every page written, then freed, as a dictation's stages do.
void useAndFree(size_t bytes) {
    void* buffer = std::malloc(bytes);
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer, 1, bytes);
    asm volatile("" : : "r"(buffer) : "memory");
    std::free(buffer);
}

TEST(EngineMemory, ALargeBufferFreedAfterALargerOneLeavesNothingResident) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator does not follow glibc's settings";
#endif
    quorvel::LexiphonicEngine engine("en-US", [](const std::string&) {},
                                     [](lexiphonic::LexiphonicConfig::Params) -> std::shared_ptr<lexiphonic::Lexiphonic> {
                                         throw std::runtime_error("unused");
                                     });
    // One dictation's largest buffer, then a smaller one of the next: the smaller one's space must not
    // stay with the process once it is freed.
    useAndFree(24u << 20);
    const long before = residentAnonymousKiB();
    ASSERT_GE(before, 0);
    useAndFree(12u << 20);
    EXPECT_LT(residentAnonymousKiB() - before, 2048);
}

// A real memory limit cannot be set under the sanitizers: they reserve the address space it counts.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_WHERE_MEMORY_CANNOT_RUN_SHORT() GTEST_SKIP() << "the sanitizers reserve the address space that the limit counts"
#else
#define SKIP_WHERE_MEMORY_CANNOT_RUN_SHORT() static_cast<void>(0)
#endif
#define SKIP_WITHOUT_THE_SPEECH_CLIP()                 \
    if (!std::filesystem::exists(QUORVEL_SPEECH)) \
    GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)"

// The 11-s speech clip at `rate`: as recorded at the engine's rate, or each sample repeated as a
// microphone at three times that rate records it, which the engine converts first.
std::shared_ptr<avfoundation::AVAudioPCMBuffer> speechAt(double rate) {
    const auto samples = lexiphonic::AudioProcessor::loadAudioAsFloatArray(QUORVEL_SPEECH);
    const size_t times = rate == 48000 ? 3 : 1;
    auto audio = avfoundation::AVAudioPCMBuffer::make(*avfoundation::AVAudioFormat::standard(rate, 1),
                                                      static_cast<uint32_t>(samples.size() * times));
    for (size_t i = 0; i < samples.size() * times; ++i) audio->floatChannelData()[0][i] = samples[i / times];
    audio->setFrameLength(static_cast<uint32_t>(samples.size() * times));
    return audio;
}

// The engine's words for a failed dictation, without what the app puts before them.
std::string engineWords(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const quorvel::TranscriberError& error) {
        return error.message();
    } catch (...) {
        return quorvel::describeError(std::current_exception());
    }
}

// The loopback hub in a process of its own, serving the repositories under `root`: memory made short in
// this process does not reach it.
class HubApart {
public:
    explicit HubApart(const std::filesystem::path& root) : server_({QUORVEL_HUB_SERVER, root.string()}) {
        url_ = server_.readLine().value_or("");
    }
    const std::string& baseURL() const { return url_; }

private:
    testsupport::ChildProcess server_;
    std::string url_;
};

const std::string kModelFolder = std::string("openai_whisper-") + quorvel::LexiphonicEngine::modelVariant;

// The app's engine on the tiny test model, fetched from a hub on the loopback interface (in this
// process, or apart from it), with the speech clip at 16 and 48 kHz and what it says of each.
struct Dictation {
    explicit Dictation(bool hubApart = false) {
        coreml::whisper::TestModelOptions model;
        model.steeredTextTokens = 3;  // a short text whatever it hears, as a real model would
        coreml::whisper::writeTestModel(repos.path() / "pelluxinc/lexiphonic-coreml" / kModelFolder, model);
        if (hubApart) apart.emplace(repos.path());
        else server.emplace(hubtest::HubServer::Options{.root = repos.path()});
        endpoint = apart ? apart->baseURL() : server->baseURL();
        engine = engineOn(cache.path());
        for (const double rate : {16000.0, 48000.0}) recordings[rate] = speechAt(rate);
    }

    // An engine of its own, with its cache in `folder`; `keepLines` false: its lines are not kept (as the
    // app's console, they then need no memory).
    std::unique_ptr<quorvel::LexiphonicEngine> engineOn(const std::filesystem::path& folder, bool keepLines = true) {
        return std::make_unique<quorvel::LexiphonicEngine>(
            "en-US",
            [this, keepLines](const std::string& line) {
                if (keepLines) lines.push_back(line);
            },
            [this, folder](lexiphonic::LexiphonicConfig::Params params) {
                params.downloadBase = folder;
                params.modelEndpoint = endpoint;
                params.logLevel = pellux::Logging::LogLevel::error;
                return lexiphonic::Lexiphonic::create(std::move(params));
            });
    }

    // The first dictation at each rate: loads the model and learns what it says.
    void learn() {
        for (const double rate : {16000.0, 48000.0}) {
            said[rate] = engine->transcribe(*recordings[rate]);
            ASSERT_FALSE(said[rate].empty());
        }
    }

    hubtest::TemporaryFolder repos, cache;
    std::optional<hubtest::HubServer> server;
    std::optional<HubApart> apart;
    std::string endpoint;
    std::vector<std::string> lines;
    std::unique_ptr<quorvel::LexiphonicEngine> engine;
    std::map<double, std::shared_ptr<avfoundation::AVAudioPCMBuffer>> recordings;
    std::map<double, std::string> said;
};

// Free memory swept as the testers did, from too little for the recording to enough for it all: each
// room is what the process has left when a dictation starts (the tiny model's steps each need a few
// hundred KiB to a few MiB more than the one before), under a limit on the address space and under one
// on the data. Wherever the memory runs out, the user reads "Out of memory: ", and once memory is back
// the next dictation says what it said before, with the model that was loaded (not loaded again).
TEST(EngineMemory, MemoryThatRunsOutAnywhereInADictationIsToldAndTheLoadedModelServesTheNext) {
    SKIP_WHERE_MEMORY_CANNOT_RUN_SHORT();
    SKIP_WITHOUT_THE_SPEECH_CLIP();
    Dictation dictation;
    ASSERT_NO_FATAL_FAILURE(dictation.learn());
    quorvel::LexiphonicEngine& engine = *dictation.engine;
    const auto loaded = engine.pipe();

    struct Room {
        const char* runsOutIn;  // where it ran out on the machine the sizes were measured on
        double rate;
        size_t kib;
    };
    const Room rooms[] = {
        {"the copy of the recording", 16000, 512},
        {"the decoder's caches", 16000, 720},
        {"the decoder's alignment weights", 16000, 1024},
        {"the decoder's masks", 16000, 1520},
        {"the audio window", 16000, 2048},
        {"the mel spectrogram", 16000, 3584},
        {"the encoder", 16000, 4000},
        {"the decoder's logits", 16000, 4200},
        {"nowhere", 16000, 8192},
        {"the copy of a microphone's recording", 48000, 1024},
        {"the resampler", 48000, 3072},
        {"nowhere, converted", 48000, 8192},
    };
    for (const auto limit : {quorveltests::MemoryLimit::addressSpace, quorveltests::MemoryLimit::data}) {
        size_t inTheEngine = 0;
        for (const Room& room : rooms) {
            SCOPED_TRACE(std::string(room.runsOutIn) + ", " + std::to_string(room.kib) + " KiB free under the " +
                         quorveltests::describe(limit));
            const auto& recording = *dictation.recordings[room.rate];
            std::string text;
            const auto failure =
                quorveltests::failureShortOfMemory(room.kib << 10, [&] { text = engine.transcribe(recording); }, limit);
            if (failure) {
                const std::string told = engineWords(failure);
                EXPECT_TRUE(told.starts_with("Out of memory: ")) << told;
                if (told.find("the transcription needs more memory") != std::string::npos) ++inTheEngine;
            } else {
                EXPECT_EQ(text, dictation.said[room.rate]);
            }
            EXPECT_EQ(engine.pipe(), loaded);
            EXPECT_EQ(engine.transcribe(recording), dictation.said[room.rate]);
            EXPECT_EQ(engine.pipe(), loaded);
        }
        EXPECT_GE(inTheEngine, 2u) << "the sweep no longer reaches the engine's own steps under the "
                                   << quorveltests::describe(limit);
    }
    EXPECT_EQ(std::count(dictation.lines.begin(), dictation.lines.end(), "[Quorvel] Lexiphonic model loaded."), 1);
}

// The bytes the process's allocator hands out that `step` keeps.
template <class Step>
size_t bytesKeptBy(Step&& step) {
    const size_t before = mallinfo2().uordblks;
    step();
    const size_t after = mallinfo2().uordblks;
    return after > before ? after - before : 0;
}

// The resampler (libsoxr) does not check its allocations: the engine makes sure of the room it takes
// before each call into it. Here the room left once the recording's converted buffer is made is less
// than the resampler holds once it has converted a block, both measured in this process: without that
// check the resampler's own allocation would fail (and crash it); with it, the user is told.
TEST(EngineMemory, TheResamplerNeverRunsWithoutTheRoomItTakes) {
    SKIP_WHERE_MEMORY_CANNOT_RUN_SHORT();
    SKIP_WITHOUT_THE_SPEECH_CLIP();
    Dictation dictation;
    ASSERT_NO_FATAL_FAILURE(dictation.learn());
    const auto& recording = *dictation.recordings[48000.0];
    // What the recording converted to 16 kHz takes (the engine reads the recording where it is), then
    // what the resampler holds after a block, fed from a copy of the recording made beforehand.
    std::shared_ptr<avfoundation::AVAudioPCMBuffer> copy =
        avfoundation::AVAudioPCMBuffer::make(recording.format(), recording.frameLength());
    ASSERT_TRUE(copy);
    copy->setFrameLength(recording.frameLength());
    std::shared_ptr<avfoundation::AVAudioPCMBuffer> converted;
    const size_t convertedBytes = bytesKeptBy([&] {
        converted = avfoundation::AVAudioPCMBuffer::make(*avfoundation::AVAudioFormat::standard(16000, 1),
                                                         recording.frameLength() / 3 + 1);
    });
    ASSERT_TRUE(converted);
    std::shared_ptr<avfoundation::AVAudioConverter> converter;
    std::shared_ptr<avfoundation::AVAudioPCMBuffer> block =
        avfoundation::AVAudioPCMBuffer::make(*avfoundation::AVAudioFormat::standard(16000, 1), 16384);
    const size_t resamplerBytes = bytesKeptBy([&] {
        converter = avfoundation::AVAudioConverter::make(recording.format(), *avfoundation::AVAudioFormat::standard(16000, 1));
        ASSERT_TRUE(converter);
        std::optional<avfoundation::AVAudioError> error;
        bool fed = false;
        converter->convert(*block, error, [&](uint32_t, avfoundation::AVAudioConverterInputStatus& status) {
            status = fed ? avfoundation::AVAudioConverterInputStatus::endOfStream
                         : avfoundation::AVAudioConverterInputStatus::haveData;
            fed = true;
            return copy;
        });
    });
    ASSERT_GT(convertedBytes, 0u);
    ASSERT_GT(resamplerBytes, 4096u) << "the resampler no longer takes memory of its own";
    copy.reset();
    converted.reset();
    converter.reset();
    block.reset();
    for (const auto limit : {quorveltests::MemoryLimit::addressSpace, quorveltests::MemoryLimit::data})
        for (const size_t quarter : {0, 1, 2, 3}) {
            const size_t room = convertedBytes + resamplerBytes * quarter / 4;
            SCOPED_TRACE(std::to_string(room) + " bytes free under the " + quorveltests::describe(limit));
            const auto failure =
                quorveltests::failureShortOfMemory(room, [&] { dictation.engine->transcribe(recording); }, limit);
            ASSERT_TRUE(failure) << "the dictation found more room than it was given";
            EXPECT_TRUE(engineWords(failure).starts_with("Out of memory: ")) << engineWords(failure);
            EXPECT_EQ(dictation.engine->transcribe(recording), dictation.said[48000.0]);
        }
}

// The rooms of the sweep below: from less than a request takes to more than a first dictation takes.
std::vector<size_t> roomsFrom64KiBTo64MiB() {
    std::vector<size_t> rooms;
    for (size_t kib = 64; kib <= (64u << 10); kib *= 4) rooms.push_back(kib << 10);
    return rooms;
}

// The first dictation looks the model up on the hub, fetches it and loads it, with the threads that
// takes (the network's watch, the transfers' helpers, the kernels'). Memory that runs out anywhere in
// that is told in the words of every shortage, never as a download that failed for no known reason or
// a resource "temporarily unavailable"; the process lives, and once memory is back the next dictation
// has the model.
TEST(EngineMemory, MemoryThatRunsOutInTheFirstLookUpIsToldAndTheNextDictationHasTheModel) {
    SKIP_WHERE_MEMORY_CANNOT_RUN_SHORT();
    SKIP_WITHOUT_THE_SPEECH_CLIP();
    Dictation dictation(true);
    ASSERT_NO_FATAL_FAILURE(dictation.learn());
    const auto& recording = *dictation.recordings[16000.0];
    size_t inTheLookUp = 0;
    for (const auto limit : {quorveltests::MemoryLimit::addressSpace, quorveltests::MemoryLimit::data})
        for (const size_t room : roomsFrom64KiBTo64MiB()) {
            SCOPED_TRACE(std::to_string(room >> 10) + " KiB free under the " + quorveltests::describe(limit));
            hubtest::TemporaryFolder cache;
            const auto engine = dictation.engineOn(cache.path(), false);
            std::string text;
            const auto failure =
                quorveltests::failureShortOfMemory(room, [&] { text = engine->transcribe(recording); }, limit);
            if (failure) {
                const std::string told = engineWords(failure);
                EXPECT_TRUE(told.starts_with("Out of memory: ")) << told;
                if (told.find("could not be fetched") != std::string::npos || told.find("looked up") != std::string::npos)
                    ++inTheLookUp;
            } else {
                EXPECT_EQ(text, dictation.said[16000.0]);
            }
            EXPECT_EQ(engine->transcribe(recording), dictation.said[16000.0]);
        }
    EXPECT_GE(inTheLookUp, 1u) << "the sweep no longer reaches the look-up";
}

// Lines the engine logs, kept in room made before memory runs short: a line logged then must not be lost
// for want of memory to keep it.
class KeptLines {
public:
    KeptLines() {
        for (auto& line : lines_) line.reserve(4096);
        pellux::Logging::shared().setLogLevel(pellux::Logging::LogLevel::info);
        pellux::Logging::shared().setLoggingCallback([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            if (count_ < lines_.size()) lines_[count_++].assign(line, 0, std::min<size_t>(line.size(), 4095));
        });
    }
    ~KeptLines() {
        pellux::Logging::shared().setLoggingCallback({});
        pellux::Logging::shared().setLogLevel(pellux::Logging::LogLevel::none);
    }
    // The first line kept since the last look that contains `text`.
    std::optional<std::string> take(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::optional<std::string> found;
        for (size_t i = 0; i < count_ && !found; ++i)
            if (lines_[i].find(text) != std::string::npos) found = lines_[i];
        count_ = 0;
        return found;
    }

private:
    std::mutex mutex_;
    std::array<std::string, 64> lines_;
    size_t count_ = 0;
};

// A newer model is fetched in the background while the cached one serves. Memory that runs out there
// (the update's own thread included) is told in the words of every shortage; the cached model stays
// as it was, and once memory is back the update puts the newer model in place.
TEST(EngineMemory, MemoryThatRunsOutInTheBackgroundUpdateIsToldAndTheCachedModelStays) {
    SKIP_WHERE_MEMORY_CANNOT_RUN_SHORT();
    SKIP_WITHOUT_THE_SPEECH_CLIP();
    Dictation dictation(true);
    ASSERT_NO_FATAL_FAILURE(dictation.learn());
    coreml::whisper::TestModelOptions newer;
    newer.seed = 7;
    const auto served = dictation.repos.path() / "pelluxinc/lexiphonic-coreml" / kModelFolder;
    std::filesystem::remove_all(served);
    coreml::whisper::writeTestModel(served, newer);
    const lexiphonic::ModelSource::Request request{.variant = quorvel::LexiphonicEngine::modelVariant,
                                                   .repo = "pelluxinc/lexiphonic-coreml",
                                                   .downloadBase = dictation.cache.path(),
                                                   .token = "",
                                                   .endpoint = dictation.endpoint,
                                                   .announce = {}};
    const lexiphonic::ModelSource::Found found = lexiphonic::ModelSource::locate(request, {});
    ASSERT_TRUE(found.update) << "the hub's newer model is not fetched";
    const auto weights = [&] { return foundation::readFile(found.folder / "AudioEncoder.mlmodelc/weights.bin"); };
    const std::string before = weights();

    KeptLines kept;
    // Runs the update until it is done (then "done") or has told why not (then its line).
    const auto update = [&] {
        std::atomic<bool> done = false;
        lexiphonic::ModelSource::BackgroundUpdate running(*found.update, {}, [](const std::function<void()>& swap) { swap(); },
                                                          [&](const std::filesystem::path&) { done = true; });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < until) {
            if (auto line = kept.take("in the background")) return *line;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::string(done ? "done" : "nothing told");
    };
    // The update's own thread refused, as where memory is short.
    if (testsupport::RefusedThreadStarts::available()) {
        try {
            const testsupport::RefusedThreadStarts refused;
            ADD_FAILURE() << "a thread refused did not stop the update: " << update();
        } catch (const std::bad_alloc& shortage) {
            EXPECT_EQ(std::string(shortage.what()), "Out of memory: no room for a thread to fetch the newer model");
        }
        EXPECT_EQ(weights(), before) << "the cached model changed";
    }
    // Memory short on the way (where the update's thread finds memory of its own it may get through).
    bool updated = false;
    for (const auto limit : {quorveltests::MemoryLimit::addressSpace, quorveltests::MemoryLimit::data}) {
        for (const size_t room : {size_t(64) << 10, size_t(12) << 20}) {
            SCOPED_TRACE(std::to_string(room >> 10) + " KiB free under the " + quorveltests::describe(limit));
            std::string told;
            const auto failure = quorveltests::failureShortOfMemory(room, [&] { told = update(); }, limit);
            if (failure) told = engineWords(failure);  // its thread could not start
            updated = told == "done";
            if (updated) break;
            EXPECT_TRUE(told.starts_with("Out of memory: ")) << told;
            EXPECT_EQ(weights(), before) << "the cached model changed";
        }
        if (updated) break;
    }
    if (!updated) {
        EXPECT_EQ(update(), "done");
    }
    EXPECT_NE(weights(), before) << "the newer model is not in place";
}

// Reading the model's tokenizer (its definition is the largest file a model's load reads whole) with
// less room than the file: memory that ran out, naming the file, never a file that cannot be read (the
// engine would then fetch the tokenizer again, and the user read "File system error: std::bad_alloc").
// With memory back the same folder loads.
TEST(EngineMemory, ATokenizerReadShortOfMemoryIsToldAsOutOfMemory) {
    SKIP_WHERE_MEMORY_CANNOT_RUN_SHORT();
    hubtest::TemporaryFolder folder;
    coreml::whisper::writeTestModel(folder.path());
    const size_t bytes = std::filesystem::file_size(folder.path() / "tokenizer.json");
    const hub::HubApi hub({.downloadBase = folder.path(), .useOfflineMode = true});
    const auto load = [&] { return hub::LanguageModelConfigurationFromHub::loadConfig(folder.path(), hub); };
    for (const auto limit : {quorveltests::MemoryLimit::addressSpace, quorveltests::MemoryLimit::data}) {
        SCOPED_TRACE(quorveltests::describe(limit));
        const auto failure = quorveltests::failureShortOfMemory(bytes / 2, [&] { load(); }, limit);
        ASSERT_TRUE(failure) << "the tokenizer found more room than it was given";
        try {
            std::rethrow_exception(failure);
        } catch (const std::bad_alloc& shortage) {
            EXPECT_TRUE(foundation::outOfMemoryNeed(shortage).starts_with("reading tokenizer.json")) << shortage.what();
        } catch (const std::exception& other) {
            ADD_FAILURE() << "not told as memory that ran out: " << quorvel::describeError(other);
        }
        EXPECT_NO_THROW(load());
    }
}

// The child of the test below: the system refuses the kernels' pool its threads from its `first`-th on
// at the dictation that starts the pool (one before ran its kernels on one thread), then gives them.
// Exits 0 when that dictation was told or transcribed, on the threads there were, and the next one on
// every thread, with the same model.
[[noreturn]] void dictateWithThreadsRefusedFrom(int first) {
    Dictation dictation;
    coreml::whisper::setKernelThreadCount(1);
    dictation.learn();
    if (coreml::whisper::startedKernelThreads() != 1) std::exit(2);  // the pool started before
    coreml::whisper::setKernelThreadCount(0);
    const auto loaded = dictation.engine->pipe();
    const auto& recording = *dictation.recordings[16000.0];
    {
        const testsupport::RefusedThreadStarts refused(first);
        try {
            if (dictation.engine->transcribe(recording) != dictation.said[16000.0]) std::exit(3);
        } catch (...) {
            if (!engineWords(std::current_exception()).starts_with("Out of memory: ")) std::exit(4);
        }
        if (refused.count() == 0 || coreml::whisper::startedKernelThreads() != first) std::exit(5);
    }
    if (dictation.engine->transcribe(recording) != dictation.said[16000.0]) std::exit(6);
    if (coreml::whisper::startedKernelThreads() != coreml::whisper::kernelThreadCount()) std::exit(7);
    std::exit(dictation.engine->pipe() == loaded ? 0 : 8);
}

// The kernels' pool starts its threads with the first loop of a dictation. Where the system refuses
// one (memory is short), its first helper or its second, the process lives, the dictation runs on the
// threads there are, one line says so in the words of memory that ran out, and a later dictation runs
// on every thread.
TEST(EngineMemoryDeathTest, ADictationWhoseKernelThreadsAreRefusedRunsAndTheNextHasThemAll) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process whose pool has not started
    if (!testsupport::RefusedThreadStarts::available()) GTEST_SKIP() << "the sanitizer's runtime starts the threads";
    SKIP_WITHOUT_THE_SPEECH_CLIP();
    for (const int first : {1, 2}) {
        SCOPED_TRACE(first == 1 ? "the first helper refused" : "the second helper refused");
        if (coreml::whisper::kernelThreadCount() < first + 1) GTEST_SKIP() << "needs " << first + 1 << " CPUs";
        EXPECT_EXIT(dictateWithThreadsRefusedFrom(first), testing::ExitedWithCode(0),
                    "Out of memory: no room to start another kernel thread");
    }
}

}  // namespace
