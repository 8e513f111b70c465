// The speech module's engine over a tiny random-weight model served by the loopback hub under the
// variant the app asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "HubServer/HubServer.hpp"
#include "Lexiphonic/Core/Audio/AudioProcessor.hpp"
#include "Lexiphonic/Core/TextDecoder.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"
#include "Platform/AVFoundation/AVAudioPCMBuffer.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Quorvel/LexiphonicEngine.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::LexiphonicEngine;

// Records what reaches the facade, then transcribes as the facade does.
class RecordingFacade : public lexiphonic::Lexiphonic {
public:
    lexiphonic::TranscriptionResults transcribe(std::span<const float> audioArray,
                                                const std::optional<lexiphonic::DecodingOptions>& decodeOptions,
                                                const lexiphonic::TranscriptionCallback& callback,
                                                const lexiphonic::SegmentDiscoveryCallback& segmentCallback) override {
        sampleCounts.push_back(audioArray.size());
        options.push_back(decodeOptions);
        auto results = Lexiphonic::transcribe(audioArray, decodeOptions, callback, segmentCallback);
        for (const auto& result : results) languages.push_back(result->language());
        return results;
    }
    std::vector<size_t> sampleCounts;
    std::vector<std::optional<lexiphonic::DecodingOptions>> options;
    std::vector<std::string> languages;  // of the results, in order
};

// Notes the prompt and the language each window is decoded with.
class PromptRecordingDecoder : public lexiphonic::TextDecoder {
public:
    lexiphonic::DecodingResult decodeText(lexiphonic::MLMultiArrayRef from, std::shared_ptr<lexiphonic::DecodingInputsType> using_,
                                          lexiphonic::TokenSampling& sampler, const lexiphonic::DecodingOptions& options,
                                          const lexiphonic::TranscriptionCallback& callback) override {
        prompts.push_back(using_->initialPrompt());
        languages.push_back(options.language);
        return TextDecoder::decodeText(std::move(from), std::move(using_), sampler, options, callback);
    }
    std::vector<std::vector<int64_t>> prompts;
    std::vector<std::optional<std::string>> languages;
};

// Where the text decoder's load waits, until the test opens it (or, for a load that looks at its job's
// stop, until that stop): the large model's loads take seconds.
struct LoadGate {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool honoursStop = false;
    bool entered = false, open = false, gone = false;

    void pass() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        if (honoursStop)
            changed.wait(lock, foundation::currentStopToken(), [&] { return open; });
        else
            changed.wait(lock, [&] { return open; });
    }
    void set(bool LoadGate::*what) {
        std::lock_guard lock(mutex);
        this->*what = true;
        changed.notify_all();
    }
    bool reached(bool LoadGate::*what, std::chrono::seconds patience) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, [&] { return this->*what; });
    }
};

class GatedDecoder : public lexiphonic::TextDecoder {
public:
    explicit GatedDecoder(std::shared_ptr<LoadGate> gate) : gate_(std::move(gate)) {}
    ~GatedDecoder() override { gate_->set(&LoadGate::gone); }  // the facade that loaded it has gone
    void loadModel(const std::filesystem::path& at, coreml::MLComputeUnits units, bool prewarmMode) override {
        gate_->pass();
        TextDecoder::loadModel(at, units, prewarmMode);
    }

private:
    std::shared_ptr<LoadGate> gate_;
};

// Counts its loads, and fails its next transcription when asked to. Decodes a few tokens a window:
// what these tests look at is which model serves, not what it says.
class CountingFacade : public lexiphonic::Lexiphonic {
public:
    void loadModels(bool prewarmMode) override {
        ++*loads;
        Lexiphonic::loadModels(prewarmMode);
    }
    lexiphonic::TranscriptionResults transcribe(std::span<const float> audioArray,
                                                const std::optional<lexiphonic::DecodingOptions>& decodeOptions,
                                                const lexiphonic::TranscriptionCallback& callback,
                                                const lexiphonic::SegmentDiscoveryCallback& segmentCallback) override {
        if (failNext.exchange(false)) throw lexiphonic::WhisperError::transcriptionFailed("the decoder ran out of luck");
        lexiphonic::DecodingOptions brief = decodeOptions.value_or(lexiphonic::DecodingOptions());
        brief.sampleLength = 4;
        brief.temperatureFallbackCount = 0;
        return Lexiphonic::transcribe(audioArray, brief, callback, segmentCallback);
    }
    std::shared_ptr<std::atomic<int>> loads;
    std::atomic<bool> failNext = false;
};

std::string encoded(const lexiphonic::DecodingOptions& options) {
    foundation::JSONWriter writer;
    options.encode(writer);
    return writer.str();
}

// The speech samples at `rate` (by linear interpolation), as the recorder would hand them over.
std::shared_ptr<avfoundation::AVAudioPCMBuffer> recording(const std::vector<float>& samples16k, double rate) {
    const auto frames = static_cast<uint32_t>(samples16k.size() * rate / 16000);
    auto buffer = avfoundation::AVAudioPCMBuffer::make(*avfoundation::AVAudioFormat::standard(rate, 1), frames);
    for (uint32_t i = 0; i < frames; ++i) {
        const double at = i * 16000.0 / rate;
        const auto j = static_cast<size_t>(at);
        const float next = j + 1 < samples16k.size() ? samples16k[j + 1] : samples16k[j];
        buffer->floatChannelData()[0][i] = static_cast<float>(samples16k[j] + (next - samples16k[j]) * (at - j));
    }
    buffer->setFrameLength(frames);
    return buffer;
}

class LexiphonicEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
        samples = lexiphonic::AudioProcessor::loadAudioAsFloatArray(QUORVEL_SPEECH);
        samples.resize(16000 * 4);  // the first words are enough
    }
    void serveModel(const coreml::whisper::TestModelOptions& options = {}) {
        coreml::whisper::writeTestModel(
            repos.path() / "pelluxinc/lexiphonic-coreml" / (std::string("openai_whisper-") + LexiphonicEngine::modelVariant),
            options);
    }
    LexiphonicEngine::FacadeFactory factory() {
        return [this](lexiphonic::LexiphonicConfig::Params params) {
            params.downloadBase = cache.path();
            params.modelEndpoint = server.baseURL();
            params.logLevel = pellux::Logging::LogLevel::error;
            params.textDecoder = textDecoder;
            facade = RecordingFacade::create<RecordingFacade>(std::move(params));
            return std::static_pointer_cast<lexiphonic::Lexiphonic>(facade);
        };
    }

    // The cached model folder of the variant.
    fs::path cachedModel() const {
        return cache.path() / "models" / "pelluxinc/lexiphonic-coreml" /
               (std::string("openai_whisper-") + LexiphonicEngine::modelVariant);
    }
    // The size of the partial file of the model file `relative` (0 when there is none).
    uintmax_t partialBytes(const std::string& relative) const { return hubtest::partialDownloadBytes(cache.path(), relative); }
    // Brings `engine` to where the newer model, fetched in the background after its first dictation,
    // is loading, held by `gate`: the model served and dictated once, then a newer one on the hub.
    void startLoadingANewerModel(std::unique_ptr<LexiphonicEngine>& engine, const std::shared_ptr<LoadGate>& gate) {
        serveModel();
        auto audio = recording(samples, 16000);
        LexiphonicEngine("ru-RU", print, plain()).transcribe(*audio);
        coreml::whisper::TestModelOptions newer;
        newer.seed = 7;
        serveModel(newer);
        engine = std::make_unique<LexiphonicEngine>("ru-RU", print, facades(gate));
        engine->transcribe(*audio);
        ASSERT_TRUE(gate->reached(&LoadGate::entered, std::chrono::seconds(180))) << "the newer model was never loaded";
    }
    // Made on the engine's threads too: nothing here is shared with the test.
    LexiphonicEngine::FacadeFactory plain() const {
        return [cache = cache.path(), endpoint = server.baseURL()](lexiphonic::LexiphonicConfig::Params params) {
            params.downloadBase = cache;
            params.modelEndpoint = endpoint;
            params.logLevel = pellux::Logging::LogLevel::error;
            auto facade = CountingFacade::create<CountingFacade>(std::move(params));
            facade->loads = std::make_shared<std::atomic<int>>(0);
            return std::static_pointer_cast<lexiphonic::Lexiphonic>(facade);
        };
    }
    // As plain, each one noted in `made`; the second one made (the newer model's, after the one the
    // engine serves first) loads its decoder through `gate`.
    LexiphonicEngine::FacadeFactory facades(std::shared_ptr<LoadGate> gate) {
        return [this, gate, cache = cache.path(), endpoint = server.baseURL()](lexiphonic::LexiphonicConfig::Params params) {
            params.downloadBase = cache;
            params.modelEndpoint = endpoint;
            params.logLevel = pellux::Logging::LogLevel::error;
            std::lock_guard lock(madeMutex);
            if (made.size() == 1) params.textDecoder = std::make_shared<GatedDecoder>(gate);
            auto facade = CountingFacade::create<CountingFacade>(std::move(params));
            facade->loads = std::make_shared<std::atomic<int>>(0);
            made.push_back(facade);
            return std::static_pointer_cast<lexiphonic::Lexiphonic>(facade);
        };
    }
    std::vector<std::shared_ptr<CountingFacade>> madeFacades() {
        std::lock_guard lock(madeMutex);
        std::vector<std::shared_ptr<CountingFacade>> facades;
        for (const auto& facade : made) facades.push_back(facade.lock());
        return facades;
    }

    std::vector<float> samples;
    hubtest::TemporaryFolder repos, cache;
    hubtest::HubServer server{{.root = repos.path()}};
    std::shared_ptr<RecordingFacade> facade;
    std::shared_ptr<lexiphonic::TextDecoding> textDecoder;  // none: the facade's own
    std::vector<std::string> lines;
    quorvel::PrintLine print = [this](const std::string& line) { lines.push_back(line); };
    std::mutex madeMutex;
    std::vector<std::weak_ptr<CountingFacade>> made;  // as the engine's factory made them
};

TEST_F(LexiphonicEngineTest, MadeOnFirstUseKeptAfterAndFedSixteenKilohertzAskingForTheSpokenLanguage) {
    serveModel();
    LexiphonicEngine engine("ru-RU", print, factory());
    EXPECT_FALSE(engine.pipe());

    // Three times the engine's rate reaches the facade as a third as many samples.
    auto fast = recording(samples, 48000);
    engine.transcribe(*fast);
    ASSERT_TRUE(engine.pipe());
    EXPECT_EQ(lines, (std::vector<std::string>{"[Quorvel] Loading Lexiphonic model...",
                                               "[Quorvel] Downloading the speech model; the first dictation waits for it...",
                                               "[Quorvel] Lexiphonic model loaded."}));
    ASSERT_EQ(facade->sampleCounts.size(), 1u);
    EXPECT_NEAR(static_cast<double>(facade->sampleCounts[0]), fast->frameLength() / 3.0, 16);
    // The language is detected, whatever the locale: the engine's defaults would decode every
    // dictation as English, the locale's language every one as Russian. Nothing else changes.
    ASSERT_TRUE(facade->options[0]);
    EXPECT_EQ(facade->options[0]->language, std::nullopt);
    EXPECT_TRUE(facade->options[0]->detectLanguage);
    lexiphonic::DecodingOptions expected;
    expected.detectLanguage = true;
    EXPECT_EQ(encoded(*facade->options[0]), encoded(expected));

    // The second dictation keeps the facade and says nothing; a 16 kHz recording goes as it is.
    const auto kept = engine.pipe();
    auto exact = recording(samples, 16000);
    engine.transcribe(*exact);
    EXPECT_EQ(engine.pipe(), kept);
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(facade->sampleCounts[1], exact->frameLength());
}

TEST_F(LexiphonicEngineTest, AFailedDownloadLeavesNoFacadeAndTheNextDictationTriesAgain) {
    LexiphonicEngine engine("ru-RU", print, factory());
    auto audio = recording(samples, 16000);
    EXPECT_ANY_THROW(engine.transcribe(*audio));  // nothing served yet
    EXPECT_FALSE(engine.pipe());
    serveModel();
    engine.transcribe(*audio);
    EXPECT_TRUE(engine.pipe());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Quorvel] Loading Lexiphonic model..."), 2);
}

// With the whole model cached, a hub that is down (while the machine's network is up) does not stop a
// dictation after a fresh start.
TEST_F(LexiphonicEngineTest, DictatesFromTheCachedModelWhenTheHubIsDown) {
    serveModel();
    auto audio = recording(samples, 16000);
    LexiphonicEngine("ru-RU", print, factory()).transcribe(*audio);

    server.stop();
    foundation::ScopedEnvironmentOverride networkUp(std::map<std::string, std::string>{{"CI_DISABLE_NETWORK_MONITOR", "1"}});
    LexiphonicEngine restarted("ru-RU", print, factory());
    EXPECT_NO_THROW(restarted.transcribe(*audio));
    EXPECT_TRUE(restarted.pipe());
}

// Files damaged in place keep their sizes, so a start sees nothing amiss. Once the model fails to load, its
// cached files are checked; the next dictation fetches what was wrong and works.
TEST_F(LexiphonicEngineTest, ADamagedCachedModelIsFetchedAgainAfterItFailsToLoad) {
    serveModel();
    auto audio = recording(samples, 16000);
    LexiphonicEngine("ru-RU", print, factory()).transcribe(*audio);

    const fs::path small = cachedModel() / "TextDecoder.mlmodelc" / "model.json";
    const fs::path large = cachedModel() / "TextDecoder.mlmodelc" / "weights.bin";
    ASSERT_GE(fs::file_size(large), 1u << 20) << "the hub gives only a stored file a SHA-256 tag";
    const std::string smallBytes = foundation::readFile(small);
    const std::string largeBytes = foundation::readFile(large);
    foundation::writeFileAtomically(small, std::string(smallBytes.size(), '{'));
    std::string damaged = largeBytes;
    damaged[damaged.size() / 2] ^= 0x55;
    foundation::writeFileAtomically(large, damaged);

    lines.clear();
    LexiphonicEngine restarted("ru-RU", print, factory());
    EXPECT_ANY_THROW(restarted.transcribe(*audio));
    EXPECT_FALSE(restarted.pipe());
    // Said only of a model that loaded.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Quorvel] Lexiphonic model loaded."), 0);
    EXPECT_NO_THROW(restarted.transcribe(*audio));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Quorvel] Lexiphonic model loaded."), 1);
    EXPECT_TRUE(foundation::readFile(small) == smallBytes);
    EXPECT_TRUE(foundation::readFile(large) == largeBytes);
}

// A newer model in the repository is fetched beside the cached one while that one serves: no dictation
// waits for it, no file in use is written, and the dictation after it is ready uses it.
TEST_F(LexiphonicEngineTest, ANewerModelInTheRepositoryIsFetchedBesideTheCachedOneAndServesALaterDictation) {
    // Made on a thread of the engine's too: nothing here is shared with the test.
    const LexiphonicEngine::FacadeFactory plain = [cache = cache.path(), endpoint = server.baseURL()](
                                                      lexiphonic::LexiphonicConfig::Params params) {
        params.downloadBase = cache;
        params.modelEndpoint = endpoint;
        params.logLevel = pellux::Logging::LogLevel::error;
        return lexiphonic::Lexiphonic::create(params);
    };
    serveModel();
    auto audio = recording(samples, 16000);
    LexiphonicEngine("ru-RU", print, plain).transcribe(*audio);
    const std::string stalled = "TextDecoder.mlmodelc/weights.bin";
    const fs::path weights = cachedModel() / stalled;
    const std::string old = foundation::readFile(weights);
    coreml::whisper::TestModelOptions newer;
    newer.seed = 7;
    serveModel(newer);
    const std::string newest = foundation::readFile(repos.path() / "pelluxinc/lexiphonic-coreml" /
                                                    (std::string("openai_whisper-") + LexiphonicEngine::modelVariant) / stalled);
    ASSERT_FALSE(old == newest);
    constexpr uint64_t sent = 256 << 10;
    server.addFault({.kind = hubtest::HubServer::Fault::Kind::stall, .bytes = sent, .pathContains = stalled, .times = 1});
    lines.clear();
    {
        // The transfer stalls; the dictation is not held by it.
        LexiphonicEngine restarted("ru-RU", print, plain);
        restarted.transcribe(*audio);
        EXPECT_TRUE(foundation::readFile(weights) == old);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (partialBytes(stalled) < sent && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GE(partialBytes(stalled), sent);
        EXPECT_FALSE(restarted.newerModelReady());
        const auto ending = std::chrono::steady_clock::now();
        EXPECT_TRUE(restarted.finish(ending + std::chrono::seconds(5)));
        EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(2)) << "the end waited for the download";
    }
    EXPECT_TRUE(foundation::readFile(weights) == old);
    EXPECT_NO_THROW(hub::HubApi({.downloadBase = cache.path()})
                        .cachedSnapshot({"pelluxinc/lexiphonic-coreml", hub::Hub::RepoType::models},
                                        {std::string("*") + LexiphonicEngine::modelVariant + "/*"}))
        << "the copy in use was written";

    server.clearRequests();
    LexiphonicEngine later("ru-RU", print, plain);
    later.transcribe(*audio);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!later.newerModelReady() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(later.newerModelReady());
    EXPECT_TRUE(foundation::readFile(weights) == newest);
    std::vector<std::string> ranges;
    for (const auto& request : server.requests())
        if (request.method == "GET" && request.path.ends_with(stalled)) ranges.push_back(request.range.value_or(""));
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=" + std::to_string(sent) + "-"})) << "what arrived is fetched again";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Quorvel] The newer speech model is in use."), 0);

    const auto first = later.pipe();
    later.transcribe(*audio);
    EXPECT_NE(later.pipe(), first);
    later.transcribe(*audio);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Quorvel] The newer speech model is in use."), 1);
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("[Quorvel] Downloading")) << line;
}

// A cached model folder the user moved to another disk and linked back in its place serves as it is:
// online with a newer model on the hub (which is not fetched: putting it in place would replace the link),
// and offline. The link and what is behind it stay as they were.
TEST_F(LexiphonicEngineTest, ACachedModelMovedElsewhereAndLinkedBackServesOnlineAndOfflineAndIsKept) {
    serveModel();
    auto audio = recording(samples, 16000);
    LexiphonicEngine("ru-RU", print, factory()).transcribe(*audio);
    hubtest::TemporaryFolder elsewhere;
    const fs::path moved = elsewhere.path() / "model";
    fs::rename(cachedModel(), moved);
    fs::create_directory_symlink(moved, cachedModel());
    const auto filesMoved = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(moved))
            if (entry.is_regular_file()) files[entry.path().lexically_relative(moved).string()] = foundation::readFile(entry.path());
        return files;
    };
    const auto files = filesMoved();
    const auto kept = [&] {
        EXPECT_TRUE(fs::is_symlink(cachedModel()));
        EXPECT_EQ(fs::read_symlink(cachedModel()), moved);
        EXPECT_TRUE(filesMoved() == files) << "the model behind the link changed";
        EXPECT_FALSE(fs::exists(cache.path() / ".next")) << "a newer copy was staged";
    };

    coreml::whisper::TestModelOptions newer;
    newer.seed = 7;
    serveModel(newer);
    server.clearRequests();
    {
        SCOPED_TRACE("online, a newer model on the hub");
        LexiphonicEngine restarted("ru-RU", print, factory());
        EXPECT_NO_THROW(restarted.transcribe(*audio));
        EXPECT_FALSE(restarted.newerModelReady());
        for (const auto& request : server.requests())
            EXPECT_FALSE(request.method == "GET" && request.path.find("/resolve/") != std::string::npos) << request.path;
        kept();
    }
    {
        SCOPED_TRACE("offline");
        server.stop();
        foundation::ScopedEnvironmentOverride networkUp(std::map<std::string, std::string>{{"CI_DISABLE_NETWORK_MONITOR", "1"}});
        LexiphonicEngine restarted("ru-RU", print, factory());
        EXPECT_NO_THROW(restarted.transcribe(*audio));
        EXPECT_TRUE(restarted.pipe());
        kept();
    }
}

// The app's end while the newer model loads: the load stops between its models, and one that does not
// (a model's own load, which nothing cuts short) is left behind at the end's deadline, said so, rather
// than waited for past the 2 s the app promises.
class EngineEndTest : public LexiphonicEngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EngineEndTest, TheEndWhileANewerModelLoadsKeepsItsDeadline) {
    const bool honoursStop = GetParam();
    auto gate = std::make_shared<LoadGate>();
    gate->honoursStop = honoursStop;
    std::unique_ptr<LexiphonicEngine> engine;
    startLoadingANewerModel(engine, gate);
    if (HasFatalFailure()) return;

    // The app gives its end 2 s in all; this part of it, one.
    const auto ending = std::chrono::steady_clock::now();
    const bool stopped = engine->finish(ending + std::chrono::seconds(1));
    EXPECT_FALSE(engine->newerModelReady());
    engine.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(2)) << "the end waited for the load";
    EXPECT_EQ(stopped, honoursStop) << "the end said all stopped while the load went on, or the reverse";
    {
        // A load that stopped has let go of its model by the deadline.
        std::lock_guard lock(gate->mutex);
        EXPECT_EQ(gate->gone, honoursStop);
    }
    // What was left behind ends on its own once its model's load returns, and keeps nothing.
    gate->set(&LoadGate::open);
    EXPECT_TRUE(gate->reached(&LoadGate::gone, std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(Loads, EngineEndTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "LookingAtTheStop" : "NotLookingAtIt");
});

// A dictation that fails while the newer model loads leaves no facade; the next one waits for that load
// instead of loading the model again, and the newer model is said to be in use once, when it serves.
TEST_F(LexiphonicEngineTest, ADictationFailingWhileTheNewerModelLoadsLeavesItToServeTheNext) {
    auto gate = std::make_shared<LoadGate>();
    std::unique_ptr<LexiphonicEngine> engine;
    startLoadingANewerModel(engine, gate);
    if (HasFatalFailure()) return;
    auto audio = recording(samples, 16000);
    const std::vector<std::shared_ptr<CountingFacade>> before = madeFacades();
    ASSERT_EQ(before.size(), 2u);  // the one serving, the newer one loading
    lines.clear();

    before[0]->failNext = true;
    EXPECT_THROW(engine->transcribe(*audio), lexiphonic::WhisperError);
    EXPECT_FALSE(engine->pipe());
    // The next dictation starts while the newer model still loads.
    std::exception_ptr failed;
    std::thread next([&] {
        try {
            engine->transcribe(*audio);
        } catch (...) {
            failed = std::current_exception();
        }
    });
    gate->set(&LoadGate::open);
    next.join();
    ASSERT_FALSE(failed) << foundation::localizedDescription(failed);
    EXPECT_EQ(engine->pipe(), before[1]);
    engine->transcribe(*audio);
    engine->transcribe(*audio);

    EXPECT_EQ(madeFacades().size(), 2u) << "a facade was made again";
    EXPECT_EQ(*before[1]->loads, 1) << "the newer model was loaded again";
    EXPECT_EQ(lines, std::vector<std::string>{"[Quorvel] The newer speech model is in use."});
    engine.reset();
}

// The app quitting during the model's download stops the dictation at once, not when the transfer ends on
// its own; what arrived stays for the next download to resume.
TEST_F(LexiphonicEngineTest, AStopDuringTheDownloadEndsTheDictationAtOnce) {
    serveModel();
    constexpr uint64_t sent = 64 << 10;
    const std::string stalled = "TextDecoder.mlmodelc/weights.bin";
    server.addFault({.kind = hubtest::HubServer::Fault::Kind::stall, .bytes = sent, .pathContains = stalled, .times = 1});
    LexiphonicEngine engine("ru-RU", print, factory());
    auto audio = recording(samples, 16000);
    std::stop_source stop;
    std::exception_ptr error;
    std::thread dictation([&] {
        foundation::CancellationScope scope(stop.get_token());
        try {
            engine.transcribe(*audio);
        } catch (...) {
            error = std::current_exception();
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (partialBytes(stalled) < sent && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(partialBytes(stalled), sent) << "the transfer did not stall where the hub stopped sending";

    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    dictation.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), foundation::CancellationError);
    EXPECT_FALSE(engine.pipe());
    EXPECT_EQ(partialBytes(stalled), sent) << "what arrived is kept";
}

// A model whose detection hears English in anything: the app's Russian locale does not override it.
TEST_F(LexiphonicEngineTest, EachWindowIsDecodedInTheDetectedLanguageNotTheLocales) {
    coreml::whisper::TestModelOptions model;
    model.steeredTextTokens = 3;
    serveModel(model);
    auto decoder = std::make_shared<PromptRecordingDecoder>();
    textDecoder = decoder;
    LexiphonicEngine engine("ru-RU", print, factory());
    engine.transcribe(*recording(samples, 16000));

    const auto tokenizer = facade->tokenizer();
    ASSERT_TRUE(tokenizer);
    const auto english = tokenizer->convertTokenToId("<|en|>");
    const auto russian = tokenizer->convertTokenToId("<|ru|>");
    ASSERT_TRUE(english && russian);
    ASSERT_FALSE(decoder->prompts.empty());
    for (size_t i = 0; i < decoder->prompts.size(); ++i) {
        const auto& prompt = decoder->prompts[i];
        EXPECT_EQ(decoder->languages[i], "en");
        EXPECT_NE(std::find(prompt.begin(), prompt.end(), *english), prompt.end()) << "window attempt " << i;
        EXPECT_EQ(std::find(prompt.begin(), prompt.end(), *russian), prompt.end()) << "window attempt " << i;
    }
    EXPECT_EQ(facade->languages, std::vector<std::string>{"en"});
}

}  // namespace
