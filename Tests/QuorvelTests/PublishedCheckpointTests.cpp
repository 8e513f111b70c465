// The app's engine against a hub that holds no model of the engine's own format, only the checkpoint the
// model's maker publishes (with the weight files of other formats beside it): the model is fetched,
// converted once into the cache and served from there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "ChildProcess/ChildProcess.hpp"
#include "HubServer/HubServer.hpp"
#include "Lexiphonic/Core/Audio/AudioProcessor.hpp"
#include "Lexiphonic/Core/ModelSource.hpp"
#include "Lexiphonic/Core/PublishedCheckpoint.hpp"
#include "PelluxCore/Logging.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"
#include "Platform/AVFoundation/AVAudioPCMBuffer.hpp"
#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Quorvel/Console.hpp"
#include "Quorvel/LexiphonicEngine.hpp"
#include "WhisperCheckpoint/WhisperCheckpoint.hpp"
#include "MemoryShortage.hpp"

namespace {

namespace fs = std::filesystem;
using hubtest::HubServer;
using quorvel::LexiphonicEngine;
using quorveltests::failureShortOfMemory;

const std::string kCheckpoint = std::string("openai/whisper-") + LexiphonicEngine::modelVariant;

// Every file under `folder`, by relative name, with its bytes.
std::map<std::string, std::string> filesUnder(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).string()] = foundation::readFile(entry.path());
    return files;
}

class PublishedCheckpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
        auto samples = lexiphonic::AudioProcessor::loadAudioAsFloatArray(QUORVEL_SPEECH);
        samples.resize(16000 * 3);
        audio = avfoundation::AVAudioPCMBuffer::make(*avfoundation::AVAudioFormat::standard(16000, 1),
                                                     static_cast<uint32_t>(samples.size()));
        std::copy(samples.begin(), samples.end(), audio->floatChannelData()[0]);
        audio->setFrameLength(static_cast<uint32_t>(samples.size()));
        coreml::whisper::TestModelOptions model;
        model.steeredTextTokens = 3;  // a short text whatever it hears, as a real model would
        hubtest::writePublishedCheckpoint(repos.path() / kCheckpoint, model);
        startHub(false);
    }

    // The hub holds no "pelluxinc/lexiphonic-coreml": it answers 404, or 401 to a request without a token
    // as the service does.
    void startHub(bool unauthorizedForMissing) {
        server.reset();
        server = std::make_unique<HubServer>(
            HubServer::Options{.root = repos.path(), .unauthorizedForMissingRepositories = unauthorizedForMissing});
    }

    LexiphonicEngine engine(std::function<void(lexiphonic::LexiphonicConfig::Params&)> adjust = {}) {
        return LexiphonicEngine(
            "ru-RU", [this](const std::string& line) { lines.push_back(line); },
            [this, adjust](lexiphonic::LexiphonicConfig::Params params) {
                params.downloadBase = cache->path();
                params.modelEndpoint = server->baseURL();
                params.modelToken = "";  // whatever the machine running the tests holds
                params.logLevel = pellux::Logging::LogLevel::error;
                if (adjust) adjust(params);
                return lexiphonic::Lexiphonic::create(params);
            },
            [this](const notifications::NSUserNotification& note) { notes.push_back(note); });
    }

    fs::path converted() const { return cache->path() / "converted" / "openai_whisper-large-v3-turbo"; }
    // Where a newer model is converted beside the one in use.
    fs::path stagedConverted() const { return converted().parent_path() / ".openai_whisper-large-v3-turbo.next"; }
    // The hub offers a newer checkpoint, one that steers the text; returns its weights' tag.
    std::string publishNewerCheckpoint() {
        coreml::whisper::TestModelOptions newer;
        newer.seed = 7;
        newer.steeredTextTokens = 3;
        hubtest::writePublishedCheckpoint(repos.path() / kCheckpoint, newer, false);
        return server->etag(kCheckpoint, "model.safetensors");
    }
    // The model converted and in place, then a newer checkpoint offered: the tags of the two weights.
    std::pair<std::string, std::string> newerCheckpointOffered() {
        engine().transcribe(*audio);
        const std::string older = server->etag(kCheckpoint, "model.safetensors");
        return {older, publishNewerCheckpoint()};
    }
    // The names in the converted model's folder's parent.
    std::vector<std::string> besideConverted() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(converted().parent_path())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path checkpointWeights() const { return cache->path() / "models" / kCheckpoint / "model.safetensors"; }
    // Requests for the checkpoint's weights: "HEAD" or "GET".
    std::vector<HubServer::Request> weightRequests(const std::string& method) const {
        std::vector<HubServer::Request> found;
        for (const auto& request : server->requests())
            if (request.method == method && request.path.ends_with("/model.safetensors")) found.push_back(request);
        return found;
    }
    // What the engine logs while `run` runs (the engine's threads too), at the level its facades ask for.
    static std::vector<std::string> loggedWhile(const std::function<void()>& run) {
        std::vector<std::string> logged;
        std::mutex loggedMutex;
        pellux::Logging::shared().setLoggingCallback([&](const std::string& line) {
            std::lock_guard lock(loggedMutex);
            logged.push_back(line);
        });
        struct Quiet {
            ~Quiet() { pellux::Logging::shared().setLoggingCallback({}); }
        } quietAfter;
        run();
        return logged;
    }
    // The size of the weights' partial download (0 when there is none).
    uintmax_t partialBytes() const { return hubtest::partialDownloadBytes(cache->path(), "model.safetensors"); }

    // One dictation that a stop ends once `ready` holds; what it threw.
    std::exception_ptr stoppedDictation(LexiphonicEngine& stopped, const std::function<bool()>& ready) {
        std::stop_source stop;
        std::exception_ptr error;
        std::thread dictation([&] {
            foundation::CancellationScope scope(stop.get_token());
            try {
                stopped.transcribe(*audio);
            } catch (...) {
                error = std::current_exception();
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
        stop.request_stop();
        dictation.join();
        return error;
    }

    std::shared_ptr<avfoundation::AVAudioPCMBuffer> audio;
    hubtest::TemporaryFolder repos;
    std::unique_ptr<hubtest::TemporaryFolder> cache = std::make_unique<hubtest::TemporaryFolder>();
    std::unique_ptr<HubServer> server;
    std::vector<std::string> lines;
    std::vector<notifications::NSUserNotification> notes;
};

TEST_F(PublishedCheckpointTest, FirstUseFetchesOnlyWhatTheConverterReadsConvertsOnceAndDictates) {
    for (const bool unauthorized : {false, true}) {
        SCOPED_TRACE(unauthorized ? "the missing repository answered 401" : "the missing repository answered 404");
        cache = std::make_unique<hubtest::TemporaryFolder>();
        startHub(unauthorized);
        lines.clear();
        notes.clear();
        LexiphonicEngine first = engine();
        EXPECT_FALSE(first.transcribe(*audio).empty());

        ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "[Quorvel] Loading Lexiphonic model...");
        EXPECT_TRUE(lines[1].starts_with("[Quorvel] Downloading the speech model (") &&
                    lines[1].ends_with(" MB) and preparing it; the first dictation waits for it..."))
            << lines[1];
        EXPECT_EQ(lines[2], "[Quorvel] Lexiphonic model loaded.");
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].title, "Preparing the speech model");
        EXPECT_NE(notes[0].informativeText.find(" MB) and preparing it"), std::string::npos) << notes[0].informativeText;

        for (const auto& request : server->requests()) {
            for (const std::string& decoy : hubtest::checkpointDecoys())
                EXPECT_EQ(request.path.find(decoy), std::string::npos) << request.method << " " << request.path;
            if (request.path.find("lexiphonic-coreml") != std::string::npos) {
                EXPECT_EQ(request.status, unauthorized ? 401 : 404) << request.path;
            }
        }
        EXPECT_EQ(weightRequests("GET").size(), 1u);
        // Converted and tagged with the weights' SHA-256; the checkpoint's copy of them is not kept.
        EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()),
                  server->etag(kCheckpoint, "model.safetensors"));
        EXPECT_FALSE(fs::exists(checkpointWeights()));
        EXPECT_TRUE(fs::exists(cache->path() / "models" / kCheckpoint / "tokenizer.json"));

        server->clearRequests();
        first.transcribe(*audio);
        EXPECT_TRUE(server->requests().empty()) << "the engine keeps its model";
    }
}

TEST_F(PublishedCheckpointTest, ARestartFindsTheConvertedModelCurrentAndWithTheHubStoppedUsesIt) {
    engine().transcribe(*audio);
    const auto identity = coreml::whisper::convertedCheckpointIdentity(converted());
    server->clearRequests();
    lines.clear();
    notes.clear();

    // Online: the weights' SHA-256 from one HEAD tells that the converted model is current.
    engine().transcribe(*audio);
    EXPECT_EQ(weightRequests("HEAD").size(), 1u);
    EXPECT_TRUE(weightRequests("GET").empty()) << "the weights were fetched again to learn nothing";
    EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), identity);
    EXPECT_EQ(lines, (std::vector<std::string>{"[Quorvel] Loading Lexiphonic model...", "[Quorvel] Lexiphonic model loaded."}));
    EXPECT_TRUE(notes.empty());

    // The hub down while the network is up.
    server->stop();
    foundation::ScopedEnvironmentOverride networkUp(std::map<std::string, std::string>{{"CI_DISABLE_NETWORK_MONITOR", "1"}});
    LexiphonicEngine restarted = engine();
    EXPECT_FALSE(restarted.transcribe(*audio).empty());
    EXPECT_TRUE(restarted.pipe());
}

// The layouts the model's maker publishes: large-v3's (F16, no stored filterbank), 2022's (F32, the
// filterbank stored band by band) and the English-only one. The engine dictates on first use from each.
TEST_F(PublishedCheckpointTest, TheEngineDictatesOnFirstUseFromEachPublishedLayout) {
    for (const hubtest::CheckpointLayout layout :
         {hubtest::CheckpointLayout::v3, hubtest::CheckpointLayout::multilingual2022, hubtest::CheckpointLayout::englishOnly2022}) {
        SCOPED_TRACE(hubtest::describe(layout));
        coreml::whisper::TestModelOptions model;
        model.steeredTextTokens = 3;
        fs::remove_all(repos.path() / kCheckpoint);
        hubtest::writePublishedCheckpoint(repos.path() / kCheckpoint, layout, model, false);
        cache = std::make_unique<hubtest::TemporaryFolder>();
        server->clearRequests();
        EXPECT_FALSE(engine().transcribe(*audio).empty());
        EXPECT_EQ(weightRequests("GET").size(), 1u);
        EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), server->etag(kCheckpoint, "model.safetensors"));
    }
}

// A newer checkpoint never holds a dictation while the converted model can serve: it is fetched and
// converted in the background and takes over at a later dictation. A stop during its download (the app
// ending) keeps the old model and leaves what arrived for the next start to resume.
TEST_F(PublishedCheckpointTest, ANewerCheckpointIsFetchedBesideTheCachedModelAndServesALaterDictation) {
    engine().transcribe(*audio);
    const auto old = coreml::whisper::convertedCheckpointIdentity(converted());
    const std::string newest = publishNewerCheckpoint();
    ASSERT_NE(old, newest);
    constexpr uint64_t sent = 256 << 10;
    server->addFault({.kind = HubServer::Fault::Kind::stall, .bytes = sent, .pathContains = "model.safetensors", .times = 1});
    lines.clear();
    {
        // The download stalls; the dictation is not held by it.
        LexiphonicEngine restarted = engine();
        EXPECT_FALSE(restarted.transcribe(*audio).empty());
        EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), old);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (partialBytes() < sent && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GE(partialBytes(), sent);
        EXPECT_FALSE(restarted.newerModelReady());
        const auto ending = std::chrono::steady_clock::now();
        EXPECT_TRUE(restarted.finish(ending + std::chrono::seconds(5)));
        EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(2)) << "the end waited for the download";
    }
    EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), old);
    EXPECT_GE(partialBytes(), sent) << "what arrived was thrown away";
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("[Quorvel] Downloading")) << line;

    server->clearRequests();
    lines.clear();
    LexiphonicEngine later = engine();
    EXPECT_FALSE(later.transcribe(*audio).empty());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!later.newerModelReady() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(later.newerModelReady());
    EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), newest);
    const auto gets = weightRequests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].range, "bytes=" + std::to_string(sent) + "-") << "what arrived is fetched again";
    EXPECT_FALSE(fs::exists(checkpointWeights()));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Quorvel] The newer speech model is in use."), 0);

    const auto first = later.pipe();
    EXPECT_FALSE(later.transcribe(*audio).empty());
    EXPECT_NE(later.pipe(), first);
    EXPECT_FALSE(later.transcribe(*audio).empty());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Quorvel] The newer speech model is in use."), 1);
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("[Quorvel] Downloading")) << line;
}

// A checkpoint whose weights fail to convert is remembered by their SHA-256 and its weights deleted: it is
// not fetched again until the hub offers another, whether a converted model serves meanwhile or not.
TEST_F(PublishedCheckpointTest, ACheckpointThatDoesNotConvertIsNotFetchedAgainUntilTheHubOffersAnother) {
    // Weights uploaded for another configuration: the small files pass their check, the weights do not convert.
    const auto unconvertible = [&](uint64_t seed) {
        hubtest::TemporaryFolder other;
        coreml::whisper::TestModelOptions wider;
        wider.config.width = 128;
        wider.seed = seed;
        hubtest::writePublishedCheckpoint(other.path(), wider, false);
        fs::copy_file(other.path() / "model.safetensors", repos.path() / kCheckpoint / "model.safetensors",
                      fs::copy_options::overwrite_existing);
    };
    std::vector<std::string> logged;
    std::mutex loggedMutex;
    pellux::Logging::shared().setLoggingCallback([&](const std::string& line) {
        std::lock_guard lock(loggedMutex);
        logged.push_back(line);
    });
    const auto info = [](auto& params) { params.logLevel = pellux::Logging::LogLevel::info; };
    {
        SCOPED_TRACE("nothing cached");
        unconvertible(9);
        LexiphonicEngine first = engine(info);
        EXPECT_THROW(first.transcribe(*audio), lexiphonic::WhisperError);
        EXPECT_EQ(weightRequests("GET").size(), 1u);
        EXPECT_FALSE(fs::exists(checkpointWeights())) << "1.6 GB kept for nothing";
        server->clearRequests();
        try {
            first.transcribe(*audio);
            ADD_FAILURE() << "the checkpoint converted";
        } catch (const lexiphonic::WhisperError& error) {
            EXPECT_NE(error.message().find("did not convert before"), std::string::npos) << error.message();
        }
        EXPECT_TRUE(weightRequests("GET").empty()) << "fetched again to fail again";
    }
    {
        SCOPED_TRACE("a converted model serves");
        coreml::whisper::TestModelOptions sound;
        sound.steeredTextTokens = 3;
        hubtest::writePublishedCheckpoint(repos.path() / kCheckpoint, sound, false);
        engine().transcribe(*audio);
        const auto identity = coreml::whisper::convertedCheckpointIdentity(converted());
        unconvertible(10);
        server->clearRequests();
        {
            std::lock_guard lock(loggedMutex);
            logged.clear();
        }
        {
            LexiphonicEngine restarted = engine(info);
            EXPECT_FALSE(restarted.transcribe(*audio).empty());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (bool rejected = false; !rejected && std::chrono::steady_clock::now() < deadline;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::lock_guard lock(loggedMutex);
                rejected = std::any_of(logged.begin(), logged.end(),
                                       [](const std::string& line) { return line.find("does not convert") != std::string::npos; });
            }
        }
        EXPECT_EQ(weightRequests("GET").size(), 1u);
        EXPECT_FALSE(fs::exists(checkpointWeights()));
        EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), identity);
        server->clearRequests();
        EXPECT_FALSE(engine().transcribe(*audio).empty());
        EXPECT_TRUE(weightRequests("GET").empty()) << "fetched again to fail again";
        EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), identity);
    }
    pellux::Logging::shared().setLoggingCallback({});
    // Another checkpoint: fetched (in the background, the converted model serving meanwhile).
    coreml::whisper::TestModelOptions another;
    another.seed = 11;
    another.steeredTextTokens = 3;
    hubtest::writePublishedCheckpoint(repos.path() / kCheckpoint, another, false);
    server->clearRequests();
    LexiphonicEngine offered = engine();
    EXPECT_FALSE(offered.transcribe(*audio).empty());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!offered.newerModelReady() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(weightRequests("GET").size(), 1u);
    EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), server->etag(kCheckpoint, "model.safetensors"));
}

// With nothing cached, the first dictation waits for the model; what stops it is said in the user's words
// and in time: a hub that takes the connection and never answers within 15 s, a disk without room for the
// weights before a byte of them is fetched. "Downloading" is said only once bytes arrive.
TEST_F(PublishedCheckpointTest, WithNothingCachedTheFirstDictationIsToldWhatStopsItInTime) {
    const auto told = [&](LexiphonicEngine& first) {
        try {
            first.transcribe(*audio);
        } catch (const lexiphonic::WhisperError& error) {
            return error.message();
        }
        return std::string("no error");
    };
    {
        SCOPED_TRACE("a hub that never answers");
        server->addFault({.kind = HubServer::Fault::Kind::silence});
        LexiphonicEngine first = engine();
        const auto started = std::chrono::steady_clock::now();
        const std::string message = told(first);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
        EXPECT_NE(message.find("is not in the cache and the hub cannot be reached"), std::string::npos) << message;
        server->clearFaults();
    }
    {
        SCOPED_TRACE("a transfer that sends nothing");
        lines.clear();
        server->clearRequests();
        // Every attempt stalls before its first byte, however long the stop takes to come.
        server->addFault({.kind = HubServer::Fault::Kind::stall, .bytes = 0, .pathContains = "model.safetensors"});
        LexiphonicEngine first = engine();
        const std::exception_ptr error = stoppedDictation(first, [&] { return !weightRequests("GET").empty(); });
        EXPECT_TRUE(error);
        for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("[Quorvel] Downloading")) << line;
        EXPECT_TRUE(notes.empty());
        server->clearFaults();
    }
    {
        SCOPED_TRACE("no room for the weights");
        lines.clear();
        server->clearRequests();
        server->setResponseHeaders("model.safetensors", {{"X-Linked-Size", "900000000000000000"}});
        LexiphonicEngine first = engine();
        const std::string message = told(first);
        EXPECT_NE(message.find("The disk is full: preparing the speech model needs "), std::string::npos) << message;
        EXPECT_TRUE(weightRequests("GET").empty()) << "the weights were fetched before the disk was checked";
        EXPECT_FALSE(fs::exists(converted()));
        for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("[Quorvel] Downloading")) << line;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Quorvel] Lexiphonic model loaded."), 0);
    }
}

// A converted model that dictated serves whatever the hub then answers, short of a newer checkpoint that
// converts; the hub's failure is said in one log line, and the model is never removed for it.
TEST_F(PublishedCheckpointTest, AConvertedModelThatDictatedServesWhateverTheHubThenAnswers) {
    engine().transcribe(*audio);
    const auto identity = coreml::whisper::convertedCheckpointIdentity(converted());
    ASSERT_TRUE(identity);
    std::vector<std::string> logged;
    std::mutex loggedMutex;
    pellux::Logging::shared().setLoggingCallback([&](const std::string& line) {
        std::lock_guard lock(loggedMutex);
        logged.push_back(line);
    });
    const auto saidOnce = [&](const std::string& text) {
        // A newer checkpoint is tried in the background: its line may come after the dictation.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            {
                std::lock_guard lock(loggedMutex);
                const auto said = std::count_if(logged.begin(), logged.end(),
                                                [&](const std::string& line) { return line.find(text) != std::string::npos; });
                if (said > 0 || std::chrono::steady_clock::now() > deadline) return said == 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    struct Row {
        const char* answer;
        std::function<void()> arrange;
        const char* logLine;  // the one line that says why the cached model serves
    };
    const fs::path config = repos.path() / kCheckpoint / "config.json";
    const std::string soundConfig = foundation::readFile(config);
    const Row rows[] = {
        {"429 to every request", [&] { server->addFault({.kind = HubServer::Fault::Kind::status, .status = 429}); },
         "the hub asked to slow down (HTTP 429)"},
        {"403 on model.safetensors",
         [&] { server->addFault({.kind = HubServer::Fault::Kind::status, .status = 403, .pathContains = "model.safetensors"}); },
         "the hub refused access (HTTP 403)"},
        {"404 for model.safetensors",
         [&] { server->addFault({.kind = HubServer::Fault::Kind::status, .status = 404, .pathContains = "model.safetensors"}); },
         "holds no model.safetensors"},
        {"a newer checkpoint the converter cannot read",
         [&] {
             coreml::whisper::TestModelOptions newer;
             newer.seed = 7;
             hubtest::writePublishedCheckpoint(repos.path() / kCheckpoint, newer, false);
             foundation::writeFileAtomically(config, "{\"model_type\": \"whisper\"}");
         },
         "the checkpoint's layout is unknown to this version"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        server->clearFaults();
        server->clearRequests();
        row.arrange();
        {
            std::lock_guard lock(loggedMutex);
            logged.clear();
        }
        LexiphonicEngine restarted = engine([](auto& params) { params.logLevel = pellux::Logging::LogLevel::info; });
        EXPECT_FALSE(restarted.transcribe(*audio).empty());
        EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), identity) << "the working model was replaced";
        EXPECT_TRUE(saidOnce(row.logLine)) << row.logLine;
        // A checkpoint the converter cannot read is known from its small files: its weights are not fetched.
        EXPECT_TRUE(weightRequests("GET").empty());
    }
    // The unreadable checkpoint is tried again at the next start, and once it can be read it replaces
    // the old model.
    server->clearFaults();
    server->clearRequests();
    engine().transcribe(*audio);
    EXPECT_FALSE(weightRequests("HEAD").empty()) << "not tried again";
    EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), identity);
    foundation::writeFileAtomically(config, soundConfig);
    LexiphonicEngine later = engine();
    later.transcribe(*audio);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!later.newerModelReady() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), server->etag(kCheckpoint, "model.safetensors"));
    pellux::Logging::shared().setLoggingCallback({});
}

// A hub that takes the connection and never answers holds the first dictation of a restart for the
// short answer timeout only, when the cache holds the converted model.
TEST_F(PublishedCheckpointTest, AHubThatNeverAnswersHoldsARestartForFiveSeconds) {
    engine().transcribe(*audio);
    server->addFault({.kind = HubServer::Fault::Kind::silence});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(engine().transcribe(*audio).empty());
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(waited, lexiphonic::ModelSource::kCachedModelAnswerTimeout - 0.5);
    EXPECT_LT(waited, lexiphonic::ModelSource::kCachedModelAnswerTimeout + 5);
}

TEST_F(PublishedCheckpointTest, AStopDuringTheDownloadLeavesWhatTheNextStartResumes) {
    constexpr uint64_t sent = 256 << 10;
    server->addFault({.kind = HubServer::Fault::Kind::stall, .bytes = sent, .pathContains = "model.safetensors", .times = 1});
    LexiphonicEngine stopped = engine();
    const std::exception_ptr error = stoppedDictation(stopped, [&] { return partialBytes() >= sent; });
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), foundation::CancellationError);
    EXPECT_FALSE(fs::exists(converted()));

    server->clearRequests();
    EXPECT_FALSE(engine().transcribe(*audio).empty());
    const auto gets = weightRequests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].range, "bytes=" + std::to_string(sent) + "-") << "what arrived is fetched again";
}

// With the conversion stopped part-way the folder is complete or absent; either way the next start
// finishes without fetching the weights again.
TEST_F(PublishedCheckpointTest, AStopDuringTheConversionLeavesWhatTheNextStartFinishes) {
    LexiphonicEngine stopped = engine();
    const std::exception_ptr error = stoppedDictation(stopped, [&] { return fs::exists(cache->path() / "converted"); });
    if (error) {
        EXPECT_THROW(std::rethrow_exception(error), foundation::CancellationError);
    }
    EXPECT_TRUE(!fs::exists(converted()) || coreml::whisper::convertedCheckpointIdentity(converted()))
        << "a folder that a later start would take for a model";

    server->clearRequests();
    lines.clear();
    EXPECT_FALSE(engine().transcribe(*audio).empty());
    EXPECT_TRUE(weightRequests("GET").empty());
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("[Quorvel] Downloading")) << "nothing was downloaded";
    EXPECT_TRUE(coreml::whisper::convertedCheckpointIdentity(converted()));
}

// A dictation that runs out of memory costs the converted model nothing: its files stay as they were,
// and the model still loaded serves the next dictation, with the hub out of reach.
TEST_F(PublishedCheckpointTest, AConvertedModelSurvivesADictationThatRunsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve the address space that the limit counts";
#endif
    LexiphonicEngine dictating = engine();
    ASSERT_FALSE(dictating.transcribe(*audio).empty());
    const auto facade = dictating.pipe();
    const auto sound = filesUnder(converted());
    // Room for the recording and for messages, not for a window of audio (1.9 MB).
    const auto failure = failureShortOfMemory(1 << 20, [&] { dictating.transcribe(*audio); });
    ASSERT_TRUE(failure) << "the dictation did not run out of memory";
    // In the user's words, whichever step ran out.
    const std::string told = quorvel::describeError(failure);
    EXPECT_TRUE(told.starts_with("Out of memory: ")) << told;
    EXPECT_EQ(dictating.pipe(), facade);
    EXPECT_EQ(filesUnder(converted()), sound);

    server->stop();
    foundation::ScopedEnvironmentOverride networkUp(std::map<std::string, std::string>{{"CI_DISABLE_NETWORK_MONITOR", "1"}});
    EXPECT_FALSE(dictating.transcribe(*audio).empty());
    EXPECT_EQ(dictating.pipe(), facade);
    EXPECT_EQ(filesUnder(converted()), sound);
}

// A recording that does not fit in the memory that is free, at the engine's rate or at a microphone's
// (whose conversion runs out before the model is asked): the user reads so, and the model stays in use.
TEST_F(PublishedCheckpointTest, ARecordingThatDoesNotFitInTheFreeMemoryIsToldAndKeepsTheModel) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve the address space that the limit counts";
#endif
    LexiphonicEngine dictating = engine();
    ASSERT_FALSE(dictating.transcribe(*audio).empty());
    const auto facade = dictating.pipe();
    const auto sound = filesUnder(converted());
    for (const double rate : {16000.0, 48000.0}) {
        SCOPED_TRACE(rate);
        // 256 MB of silence, untouched pages: its conversion can find no such room anywhere under the
        // limit; at the engine's rate it is not copied, and the engine runs out instead.
        auto recording = avfoundation::AVAudioPCMBuffer::make(*avfoundation::AVAudioFormat::standard(rate, 1), 64u << 20);
        ASSERT_TRUE(recording);
        recording->setFrameLength(recording->frameCapacity());
        const auto failure = failureShortOfMemory(1 << 20, [&] { dictating.transcribe(*recording); });
        ASSERT_TRUE(failure) << "the dictation did not run out of memory";
        const std::string told = quorvel::describeError(failure);
        EXPECT_TRUE(told.starts_with(rate == 48000 ? "Out of memory: the recording does not fit in the memory that is free"
                                                   : "Out of memory: "))
            << told;
        EXPECT_EQ(dictating.pipe(), facade);
    }
    EXPECT_FALSE(dictating.transcribe(*audio).empty());
    EXPECT_EQ(dictating.pipe(), facade);
    EXPECT_EQ(filesUnder(converted()), sound);
}

// A converted model whose files are damaged is converted again, from the checkpoint fetched anew (its
// weights were not kept): a file cut short is seen at the start, before anything fails; one changed in
// place fails a dictation, which then removes that file alone.
TEST_F(PublishedCheckpointTest, ADamagedConvertedModelIsConvertedAgain) {
    engine().transcribe(*audio);
    const auto sound = filesUnder(converted());
    struct Row {
        const char* what;
        std::string file;
        std::function<std::string(std::string)> damage;
        bool failsOnce;
    };
    const Row rows[] = {
        {"weights cut short", "TextDecoder.mlmodelc/weights.bin", [](std::string bytes) { return bytes.substr(0, bytes.size() / 2); },
         false},
        {"a model description changed in place", "AudioEncoder.mlmodelc/model.json",
         [](std::string bytes) {
             bytes[bytes.find('{')] = '[';
             return bytes;
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        foundation::writeFileAtomically(converted() / row.file, row.damage(sound.at(row.file)));
        server->clearRequests();
        LexiphonicEngine restarted = engine();
        if (row.failsOnce) {
            EXPECT_ANY_THROW(restarted.transcribe(*audio));
            EXPECT_FALSE(restarted.pipe());
            auto left = sound;
            left.erase(row.file);
            EXPECT_EQ(filesUnder(converted()), left) << "more than the damaged file went";
        }
        EXPECT_FALSE(restarted.transcribe(*audio).empty());
        EXPECT_EQ(filesUnder(converted()), sound);
        EXPECT_EQ(weightRequests("GET").size(), 1u);
    }
}

// Every entry under `folder` (links named, not followed), with a file's bytes.
std::map<std::string, std::string> entriesUnder(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        found[e.path().lexically_relative(folder).string()] = e.is_symlink()       ? "-> " + fs::read_symlink(e.path()).string()
                                                              : e.is_regular_file() ? foundation::readFile(e.path())
                                                                                    : "folder";
    return found;
}

// The converted model's folder is the app's own: whatever state a damaged one is in, the next start
// dictates (converting again where it must), and nothing outside the cache changes.
TEST_F(PublishedCheckpointTest, EveryDamagedStateOfTheConvertedFolderDictatesAgainAndTouchesNothingOutside) {
    engine().transcribe(*audio);
    const std::string etag = server->etag(kCheckpoint, "model.safetensors");
    hubtest::TemporaryFolder pristine, home;
    fs::copy(converted(), pristine.path() / "model", fs::copy_options::recursive);
    // The user's files, outside the cache.
    const fs::path outside = home.path() / "x";
    auto fillOutside = [&] {
        fs::remove_all(outside);
        fs::create_directories(outside / "empty");
        foundation::writeFileAtomically(outside / "victim.txt", "the user's");
    };
    const auto rewrite = [&](const std::string& file, const std::function<std::string(std::string)>& change) {
        foundation::writeFileAtomically(converted() / file, change(foundation::readFile(converted() / file)));
    };
    const auto appendRecordLine = [&](const std::string& line) {
        rewrite("files.sha256", [&](std::string text) { return text + line + "\n"; });
    };
    struct Row {
        const char* what;
        std::function<void()> damage;
    };
    const Row rows[] = {
        {"the tag missing", [&] { fs::remove(converted() / "checkpoint.sha256"); }},
        {"the tag cut short", [&] { rewrite("checkpoint.sha256", [](std::string tag) { return tag.substr(0, 20); }); }},
        {"the record's last line cut short",
         [&] { rewrite("files.sha256", [](std::string record) { return record.substr(0, record.size() - 9); }); }},
        {"a record line out of form",
         [&] { rewrite("files.sha256", [](std::string record) { return "not a line of the record\n" + record; }); }},
        {"a stray file beside a file cut short",
         [&] {
             foundation::writeFileAtomically(converted() / ".directory", "[Desktop Entry]\nIcon=folder-blue\n");
             fs::resize_file(converted() / "TextDecoder.mlmodelc" / "weights.bin", 4096);
         }},
        {"a link inside, the record naming a file behind it, a model changed in place",
         [&] {
             fs::create_directory_symlink(outside, converted() / "lnk");
             appendRecordLine(std::string(64, 'e') + " " + std::to_string(fs::file_size(outside / "victim.txt")) +
                              " lnk/victim.txt");
             appendRecordLine(std::string(64, 'e') + " 0 lnk/empty/");
             rewrite("AudioEncoder.mlmodelc/model.json", [](std::string bytes) {
                 bytes[bytes.find('{')] = '[';
                 return bytes;
             });
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fillOutside();
        fs::remove_all(converted());
        fs::copy(pristine.path() / "model", converted(), fs::copy_options::recursive);
        row.damage();
        const auto outsideBefore = entriesUnder(outside);
        lines.clear();
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start);
            LexiphonicEngine restarted = engine();
            std::string text;
            try {
                text = restarted.transcribe(*audio);
            } catch (const std::exception& error) {
                // A model that fails to load is found damaged; the next dictation converts again.
                EXPECT_EQ(std::string(error.what()).find("Name a new or empty folder"), std::string::npos) << error.what();
                text = restarted.transcribe(*audio);
            }
            EXPECT_FALSE(text.empty());
        }
        EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), etag);
        EXPECT_FALSE(fs::is_symlink(converted()));
        EXPECT_EQ(entriesUnder(outside), outsideBefore) << "something outside the cache changed";
        for (const std::string& line : lines) EXPECT_EQ(line.find("folder"), std::string::npos) << line;
    }
}

// A newer model is put in place on a file system that cannot exchange two names: the old folder steps
// aside for a moment. The app ending after any step of that swap (taken here as the disk stood at that
// instant) leaves a whole model that the next start serves, offline too, with nothing left beside it.
TEST_F(PublishedCheckpointTest, ASwapWithoutExchangeEndedAfterAnyStepLeavesAWholeModelForTheNextStart) {
    engine().transcribe(*audio);
    const std::string etag = server->etag(kCheckpoint, "model.safetensors");
    const auto sound = filesUnder(converted());
    const fs::path staged = stagedConverted();
    hubtest::TemporaryFolder ended;
    foundation::ScopedEnvironmentOverride networkUp(std::map<std::string, std::string>{{"CI_DISABLE_NETWORK_MONITOR", "1"}});
    using Step = foundation::FolderSwapFallbackStep;
    for (const Step step : {Step::setAside, Step::putInPlace, Step::oldMoved}) {
        SCOPED_TRACE(static_cast<int>(step));
        // The newer model, converted beside the one in use as the background update does.
        coreml::whisper::convertWhisperCheckpoint(repos.path() / kCheckpoint, staged,
                                                  {.checkpointIdentity = etag, .ownsOutput = true});
        struct End {};
        const foundation::FolderSwapOptions options{.exchange = false, .afterFallbackStep = [&](Step done) {
                                                         if (done != step) return;
                                                         fs::remove_all(ended.path() / "cache");
                                                         fs::copy(cache->path(), ended.path() / "cache",
                                                                  fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                                                         throw End{};
                                                     }};
        EXPECT_THROW(lexiphonic::PublishedCheckpoint::swapIn(staged, converted(), options), End);
        // The app ended there: the next start finds the disk as it stood, and the hub out of reach.
        fs::remove_all(cache->path());
        fs::rename(ended.path() / "cache", cache->path());
        server->stop();
        server->clearRequests();
        {
            LexiphonicEngine offline = engine();
            EXPECT_FALSE(offline.transcribe(*audio).empty());
        }
        EXPECT_EQ(filesUnder(converted()), sound);
        EXPECT_EQ(besideConverted(), std::vector<std::string>{"openai_whisper-large-v3-turbo"});
        startHub(false);
    }
    // Online, the model is current: nothing is fetched.
    EXPECT_FALSE(engine().transcribe(*audio).empty());
    EXPECT_TRUE(weightRequests("GET").empty());
}

// A hub client for the published checkpoint, as the engine makes one.
hub::HubApi checkpointHub(const fs::path& cache, const HubServer& server) {
    hub::HubApi hub({.downloadBase = cache, .bmToken = "", .endpoint = server.baseURL(), .useOfflineMode = false});
    return hub;
}

// A full disk stops the download of the checkpoint's weights. A newer model staged while another serves
// has nobody waiting for it: its partial file goes, and the room with it. The download the first
// dictation waits for keeps its partial file, for the resume once there is room.
TEST_F(PublishedCheckpointTest, AFullDiskStopsTheStagedDownloadAndGivesItsRoomBack) {
    const std::string variant = LexiphonicEngine::modelVariant;
    for (const bool staged : {true, false}) {
        SCOPED_TRACE(staged ? "a newer model staged beside the one in use" : "the model the first dictation waits for");
        cache = std::make_unique<hubtest::TemporaryFolder>();
        hub::HubApi hub = checkpointHub(cache->path(), *server);
        std::atomic<size_t> room = 256u << 10;
        // The disk takes the small files, and of the weights what it has room for; then it refuses.
        hub.partialFileWriter = [&](int file, const void* data, size_t size) -> ssize_t {
            std::error_code unnamed;
            const fs::path partial = fs::read_symlink("/proc/self/fd/" + std::to_string(file), unnamed);
            if (partial.filename().string().find("model.safetensors") == std::string::npos) return ::write(file, data, size);
            if (room == 0) {
                errno = ENOSPC;
                return -1;
            }
            const ssize_t written = ::write(file, data, std::min<size_t>(size, room));
            if (written > 0) room -= static_cast<size_t>(written);
            return written;
        };
        const auto remote = lexiphonic::PublishedCheckpoint::weightsMetadata(hub, variant, {});
        const auto destination = staged ? std::optional(lexiphonic::PublishedCheckpoint::stagingFolder(hub, variant))
                                        : std::nullopt;
        std::exception_ptr error;
        try {
            lexiphonic::PublishedCheckpoint::prepare(hub, variant, remote, {}, {}, destination);
            ADD_FAILURE() << "a full disk did not stop the download";
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(lexiphonic::ModelSource::classify(error, false), lexiphonic::ModelSource::Answer::diskFull);
        if (staged) {
            EXPECT_EQ(partialBytes(), 0u) << "the partial file keeps the room the full disk needs";
        } else {
            EXPECT_GT(partialBytes(), 0u) << "what arrived was thrown away";
        }
        EXPECT_FALSE(fs::exists(checkpointWeights()));

        // A partial file an earlier stopped download left, and a disk found too full before anything is
        // fetched: the same rule.
        const fs::path partial = cache->path() / "models" / kCheckpoint / ".cache/brindlemoor/download" /
                                 ("model.safetensors." + remote.etag.value_or("") + ".incomplete");
        if (!fs::exists(partial)) foundation::writeFileAtomically(partial, std::string(64u << 10, 'w'));
        const uintmax_t left = fs::file_size(partial);
        hub.partialFileWriter = nullptr;
        server->clearRequests();
        auto larger = remote;
        larger.size = int64_t(1) << 60;
        error = nullptr;
        try {
            lexiphonic::PublishedCheckpoint::prepare(hub, variant, larger, {}, {}, destination);
            ADD_FAILURE() << "a disk without the room was not refused";
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(lexiphonic::ModelSource::classify(error, false), lexiphonic::ModelSource::Answer::diskFull);
        EXPECT_TRUE(weightRequests("GET").empty()) << "the weights were fetched before the disk was checked";
        if (staged) {
            EXPECT_FALSE(fs::exists(partial)) << "the earlier partial file keeps the room the full disk needs";
        } else {
            EXPECT_EQ(fs::file_size(partial), left) << "what arrived before was thrown away";
        }
    }
}

// A newer model, fetched and converted beside the one in use, is put in place; the app ends after any
// step of that (or before it), on a file system that exchanges two names and on one that cannot. The
// next start serves the newer model, offline too, with nothing left beside it and the checkpoint's
// weights gone; online it fetches nothing.
TEST_F(PublishedCheckpointTest, AnUpdateEndedAtAnyStepOfItsSwapLeavesTheNewerModelForTheNextStart) {
    const std::string variant = LexiphonicEngine::modelVariant;
    const auto [older, newest] = newerCheckpointOffered();
    ASSERT_NE(older, newest);
    const fs::path staged = stagedConverted();
    {
        const hub::HubApi hub = checkpointHub(cache->path(), *server);
        const auto remote = lexiphonic::PublishedCheckpoint::weightsMetadata(hub, variant, {});
        EXPECT_EQ(lexiphonic::PublishedCheckpoint::prepare(hub, variant, remote, {}, {}, staged), staged);
    }
    ASSERT_EQ(coreml::whisper::convertedCheckpointIdentity(staged), newest);
    ASSERT_TRUE(fs::exists(checkpointWeights())) << "the weights went before the newer model was in place";
    hubtest::TemporaryFolder pristine, ended;
    fs::copy(cache->path(), pristine.path() / "cache", fs::copy_options::recursive);
    foundation::ScopedEnvironmentOverride networkUp(std::map<std::string, std::string>{{"CI_DISABLE_NETWORK_MONITOR", "1"}});

    using Step = lexiphonic::PublishedCheckpoint::SwapStep;
    using FolderStep = foundation::FolderSwapFallbackStep;
    struct Row {
        const char* what;
        bool exchange;
        std::optional<Step> step;
        std::optional<FolderStep> folderStep;
    };
    const Row rows[] = {
        {"exchange: marked", true, Step::marked, std::nullopt},
        {"exchange: in place", true, Step::inPlace, std::nullopt},
        {"exchange: the old model moved aside for removal", true, Step::discarding, std::nullopt},
        {"exchange: the old model removed", true, Step::removed, std::nullopt},
        {"two renames: the old model set aside", false, std::nullopt, FolderStep::setAside},
        {"two renames: the new model in place", false, std::nullopt, FolderStep::putInPlace},
        {"two renames: the old model at the staged name", false, std::nullopt, FolderStep::oldMoved},
        {"two renames: the old model moved aside for removal", false, Step::discarding, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(cache->path());
        fs::copy(pristine.path() / "cache", cache->path(), fs::copy_options::recursive);
        struct End {};
        const auto end = [&] {
            fs::remove_all(ended.path() / "cache");
            fs::copy(cache->path(), ended.path() / "cache", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            throw End{};
        };
        {
            lexiphonic::PublishedCheckpoint::SwapOptions options{
                .folders = {.exchange = row.exchange,
                            .afterFallbackStep = [&](FolderStep done) {
                                if (done == row.folderStep) end();
                            }},
                .afterStep = [&](Step done) {
                    if (done == row.step) end();
                }};
            EXPECT_THROW(lexiphonic::PublishedCheckpoint::swapIn(staged, converted(), options), End);
            // The app ended there: the next start finds the disk as it stood.
            fs::remove_all(cache->path());
            fs::rename(ended.path() / "cache", cache->path());
        }
        server->stop();
        {
            LexiphonicEngine offline = engine();
            EXPECT_FALSE(offline.transcribe(*audio).empty());
        }
        EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), newest);
        EXPECT_EQ(besideConverted(), std::vector<std::string>{"openai_whisper-large-v3-turbo"});
        EXPECT_FALSE(fs::exists(checkpointWeights())) << "the weights of the model in place are kept beside it";
        startHub(false);
        EXPECT_FALSE(engine().transcribe(*audio).empty());
        EXPECT_TRUE(weightRequests("GET").empty()) << "the newer checkpoint was fetched again";
    }
}

// Only a swap's marks say which copy is the newer. A model left at the staged name without them is never
// put in place: neither the older one an earlier version's swap left there for removal (with its old copy
// on the way out under that version's name, `..<name>.next.discarded`), nor a newer one converted whose
// swap had not begun (its weights stay, so the next update converts without fetching them again). The
// next start, offline, serves the model in place and leaves nothing beside it.
TEST_F(PublishedCheckpointTest, AModelAtTheStagedNameWithoutASwapsMarksIsNeverPutInPlace) {
    const std::string variant = LexiphonicEngine::modelVariant;
    const auto [older, newest] = newerCheckpointOffered();
    const fs::path staged = stagedConverted();
    {
        const hub::HubApi hub = checkpointHub(cache->path(), *server);
        const auto remote = lexiphonic::PublishedCheckpoint::weightsMetadata(hub, variant, {});
        lexiphonic::PublishedCheckpoint::prepare(hub, variant, remote, {}, {}, staged);
    }
    ASSERT_EQ(coreml::whisper::convertedCheckpointIdentity(staged), newest);
    hubtest::TemporaryFolder pristine;
    fs::copy(cache->path(), pristine.path() / "cache", fs::copy_options::recursive);
    server->stop();
    foundation::ScopedEnvironmentOverride networkUp(std::map<std::string, std::string>{{"CI_DISABLE_NETWORK_MONITOR", "1"}});

    struct Row {
        const char* what;
        std::function<void()> leave;
        std::string inPlace;
        bool weightsKept;
    };
    const Row rows[] = {
        {"an earlier version's swap ended with the older model at the staged name",
         [&] {
             const fs::path aside = converted().parent_path() / "aside";
             fs::rename(converted(), aside);
             fs::rename(staged, converted());
             fs::rename(aside, staged);
             fs::copy(staged, converted().parent_path() / "..openai_whisper-large-v3-turbo.next.discarded",
                      fs::copy_options::recursive);
         },
         newest, false},
        {"a newer model converted, its swap not begun", [] {}, older, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(cache->path());
        fs::copy(pristine.path() / "cache", cache->path(), fs::copy_options::recursive);
        row.leave();
        LexiphonicEngine offline = engine();
        EXPECT_FALSE(offline.transcribe(*audio).empty());
        EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), row.inPlace);
        EXPECT_EQ(besideConverted(), std::vector<std::string>{"openai_whisper-large-v3-turbo"});
        EXPECT_EQ(fs::exists(checkpointWeights()), row.weightsKept);
    }
}

// Another program with the engine has converted a newer model beside the one in use and not put it in
// place yet (its swap comes once its own dictation is over). This program's start meanwhile serves the
// model in place and leaves the newer one alone, neither removing it nor converting over it; the other
// then puts it in place. Had the other died instead, the next start removes its unswapped model and
// keeps the weights it came from, so that the next update converts without fetching them again.
TEST_F(PublishedCheckpointTest, AnotherProgramsNewerModelIsLeftAloneUntilItIsPutInPlaceOrThatProgramDies) {
    const std::string variant = LexiphonicEngine::modelVariant;
    const auto [older, newest] = newerCheckpointOffered();
    const fs::path staged = stagedConverted();
    for (const bool dies : {true, false}) {
        SCOPED_TRACE(dies ? "the other program dies" : "the other program puts its model in place");
        testsupport::ChildProcess other({QUORVEL_NEWER_MODEL_UPDATE, cache->path().string(), server->baseURL(), variant});
        ASSERT_EQ(other.readLine(std::chrono::seconds(120)), "prepared");
        ASSERT_EQ(coreml::whisper::convertedCheckpointIdentity(staged), newest);
        {
            // This program starts, dictates, and tries the newer checkpoint in the background itself.
            LexiphonicEngine second = engine();
            EXPECT_FALSE(second.transcribe(*audio).empty());
        }
        EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(staged), newest) << "the other program's model was touched";
        EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), older);
        if (dies) {
            other.kill();
            server->stop();
            foundation::ScopedEnvironmentOverride networkUp(std::map<std::string, std::string>{{"CI_DISABLE_NETWORK_MONITOR", "1"}});
            {
                LexiphonicEngine next = engine();
                EXPECT_FALSE(next.transcribe(*audio).empty());
            }
            EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), older);
            EXPECT_TRUE(fs::exists(checkpointWeights())) << "the weights of the model not put in place were deleted";
            startHub(false);
        } else {
            other.writeLine("swap");
            EXPECT_EQ(other.readLine(), "swapped");
            EXPECT_EQ(other.wait(), 0);
            EXPECT_EQ(coreml::whisper::convertedCheckpointIdentity(converted()), newest);
            EXPECT_FALSE(fs::exists(checkpointWeights()));
        }
        EXPECT_EQ(besideConverted(), std::vector<std::string>{"openai_whisper-large-v3-turbo"});
    }
}

// A converted model's folder the user moved elsewhere and linked back is the user's, whether or not a
// model is behind the link: when its target is missing (a disk not mounted yet) or holds no whole model,
// a start says in one line where the link points and why it does not serve, online and offline, and
// neither fetches nor converts over it; nothing behind it changes. Once the model is back, it serves.
TEST_F(PublishedCheckpointTest, ALinkInTheConvertedFoldersPlaceIsKeptWhileNoModelIsBehindIt) {
    engine().transcribe(*audio);
    hubtest::TemporaryFolder elsewhere;
    const fs::path moved = elsewhere.path() / "model", away = elsewhere.path() / "unmounted";
    fs::rename(converted(), moved);
    fs::create_directory_symlink(moved, converted());
    foundation::ScopedEnvironmentOverride networkUp(std::map<std::string, std::string>{{"CI_DISABLE_NETWORK_MONITOR", "1"}});
    const auto told = [&] {
        try {
            engine().transcribe(*audio);
        } catch (const lexiphonic::WhisperError& error) {
            return error.message();
        }
        return std::string("no error");
    };
    struct Row {
        const char* what;
        std::function<void()> take, giveBack;
        std::string says;
    };
    const Row rows[] = {
        {"the target missing", [&] { fs::rename(moved, away); }, [&] { fs::rename(away, moved); },
         ", which is missing (a disk not mounted?)"},
        {"the target's record out of form",
         [&] { fs::rename(moved / "files.sha256", elsewhere.path() / "record"); foundation::writeFileAtomically(moved / "files.sha256", "out of form\n"); },
         [&] { fs::rename(elsewhere.path() / "record", moved / "files.sha256"); }, ", which holds no whole model"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.take();
        const auto behind = filesUnder(elsewhere.path());
        for (const bool online : {true, false}) {
            SCOPED_TRACE(online ? "online" : "offline");
            if (online) startHub(false); else server->stop();
            server->clearRequests();
            const std::string message = told();
            EXPECT_NE(message.find("The model folder " + converted().string() + " is a link to " + moved.string() + row.says),
                      std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
            EXPECT_TRUE(fs::is_symlink(converted()));
            EXPECT_EQ(fs::read_symlink(converted()), moved);
            EXPECT_EQ(filesUnder(elsewhere.path()), behind) << "something behind the link changed";
            EXPECT_EQ(besideConverted(), std::vector<std::string>{"openai_whisper-large-v3-turbo"});
            EXPECT_TRUE(weightRequests("GET").empty()) << "the checkpoint was fetched over the link";
        }
        row.giveBack();
        EXPECT_FALSE(engine().transcribe(*audio).empty());
        EXPECT_TRUE(fs::is_symlink(converted()));
    }
}

// A converted model the user moved to another disk and linked back in its folder's place serves as it
// is: offline, online, and when the hub offers a newer checkpoint (which is not fetched: putting it in
// place would replace the link; one log line says so). The link and the model behind it stay as they were.
TEST_F(PublishedCheckpointTest, AConvertedModelMovedElsewhereAndLinkedBackServesAndIsKept) {
    engine().transcribe(*audio);
    hubtest::TemporaryFolder elsewhere;
    const fs::path moved = elsewhere.path() / "model";
    fs::rename(converted(), moved);
    fs::create_directory_symlink(moved, converted());
    const auto files = filesUnder(moved);
    server->clearRequests();
    const auto kept = [&] {
        EXPECT_TRUE(fs::is_symlink(converted()));
        EXPECT_EQ(fs::read_symlink(converted()), moved);
        EXPECT_EQ(filesUnder(moved), files);
        EXPECT_EQ(besideConverted(), std::vector<std::string>{"openai_whisper-large-v3-turbo"});
        EXPECT_TRUE(weightRequests("GET").empty()) << "a model that is there was fetched";
    };
    {
        SCOPED_TRACE("offline");
        server->stop();
        foundation::ScopedEnvironmentOverride networkUp(std::map<std::string, std::string>{{"CI_DISABLE_NETWORK_MONITOR", "1"}});
        EXPECT_FALSE(engine().transcribe(*audio).empty());
        kept();
    }
    {
        SCOPED_TRACE("online");
        startHub(false);
        EXPECT_FALSE(engine().transcribe(*audio).empty());
        kept();
    }
    {
        SCOPED_TRACE("a newer checkpoint offered");
        publishNewerCheckpoint();
        const std::vector<std::string> logged = loggedWhile([&] {
            LexiphonicEngine restarted = engine([](auto& params) { params.logLevel = pellux::Logging::LogLevel::info; });
            EXPECT_FALSE(restarted.transcribe(*audio).empty());
            EXPECT_FALSE(restarted.newerModelReady());
        });
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                                [](const std::string& line) { return line.find("is a link to a model moved elsewhere") != std::string::npos; }),
                  1)
            << ::testing::PrintToString(logged);
        kept();
    }
}

namespace {

const std::string kModelRepository = "pelluxinc/lexiphonic-coreml";
const std::string kRepositoryFolder = std::string("openai_whisper-") + LexiphonicEngine::modelVariant;
using hubtest::namesIn;

}  // namespace

// A model folder the user moved to another disk and linked back is the variant's model whatever the hub
// then offers in the other format: the converted model linked while the hub comes to hold the model
// repository's folder, or the repository's copy linked while the hub comes to hold only the checkpoint.
// The linked model dictates, nothing of the other format is fetched or converted into the cache the user
// freed, and one log line says why.
TEST_F(PublishedCheckpointTest, AModelLinkedElsewhereIsNotJoinedByACopyOfTheOtherFormat) {
    const fs::path repository = repos.path() / kModelRepository / kRepositoryFolder;
    coreml::whisper::TestModelOptions model;
    model.steeredTextTokens = 3;
    for (const bool convertedLinked : {true, false}) {
        SCOPED_TRACE(convertedLinked ? "the converted model linked, the hub then holding the repository's folder"
                                     : "the repository's copy linked, the hub then holding only the checkpoint");
        cache = std::make_unique<hubtest::TemporaryFolder>();
        const fs::path cachedCopy = cache->path() / "models" / kModelRepository / kRepositoryFolder;
        fs::remove_all(repository);
        if (!convertedLinked) coreml::whisper::writeTestModel(repository, model);
        startHub(false);
        engine().transcribe(*audio);
        const fs::path folder = convertedLinked ? converted() : cachedCopy;
        ASSERT_TRUE(fs::is_directory(folder));
        hubtest::TemporaryFolder elsewhere;
        const fs::path moved = elsewhere.path() / "model";
        fs::rename(folder, moved);
        fs::create_directory_symlink(moved, folder);
        const auto files = filesUnder(moved);
        if (convertedLinked) coreml::whisper::writeTestModel(repository, model);
        else fs::remove_all(repository);
        server->clearRequests();

        const std::vector<std::string> logged = loggedWhile([&] {
            LexiphonicEngine restarted = engine([](auto& params) { params.logLevel = pellux::Logging::LogLevel::info; });
            EXPECT_FALSE(restarted.transcribe(*audio).empty());
            EXPECT_EQ(restarted.pipe()->modelFolder(), folder);
            EXPECT_FALSE(restarted.transcribe(*audio).empty());
            EXPECT_FALSE(restarted.newerModelReady());
        });
        const std::string why = "Using the model at " + folder.string() + ": " +
                                (convertedLinked ? "the folder " + kRepositoryFolder + " of " + kModelRepository +
                                                       " is not fetched beside it"
                                                 : "the published checkpoint " + kCheckpoint + " is not fetched and converted beside it") +
                                ", because the folder is a link to a model moved elsewhere; put the folder itself there to have updates";
        EXPECT_EQ(std::count(logged.begin(), logged.end(), why), 1) << ::testing::PrintToString(logged);
        for (const auto& request : server->requests())
            EXPECT_FALSE(request.method == "GET" && request.path.find("/resolve/") != std::string::npos &&
                         request.path.find(convertedLinked ? kModelRepository : kCheckpoint) != std::string::npos)
                << request.method << " " << request.path;
        EXPECT_EQ(fs::read_symlink(folder), moved);
        EXPECT_EQ(filesUnder(moved), files);
        EXPECT_FALSE(fs::exists(convertedLinked ? cachedCopy : converted())) << "a copy of the other format was put beside the link";
        EXPECT_EQ(namesIn(cache->path() / "converted"),
                  convertedLinked ? std::vector<std::string>{"openai_whisper-large-v3-turbo"} : std::vector<std::string>{});
    }
}

// When a newer model of the other format is in use (the repository's copy replaced by the model converted
// from the checkpoint once the repository no longer holds the variant, or the converse once it does
// again), the copy it replaced is gone, and a start offline serves the newer one.
TEST_F(PublishedCheckpointTest, AModelReplacedByOneOfTheOtherFormatIsGoneAndTheNewerServesOffline) {
    const fs::path repository = repos.path() / kModelRepository / kRepositoryFolder;
    coreml::whisper::TestModelOptions model;
    model.steeredTextTokens = 3;
    foundation::ScopedEnvironmentOverride networkUp(std::map<std::string, std::string>{{"CI_DISABLE_NETWORK_MONITOR", "1"}});
    for (const bool repositoryFirst : {true, false}) {
        SCOPED_TRACE(repositoryFirst ? "the repository's copy replaced by the converted checkpoint"
                                     : "the converted model replaced by the repository's copy");
        cache = std::make_unique<hubtest::TemporaryFolder>();
        const fs::path cachedCopy = cache->path() / "models" / kModelRepository / kRepositoryFolder;
        fs::remove_all(repository);
        if (repositoryFirst) coreml::whisper::writeTestModel(repository, model);
        startHub(false);
        engine().transcribe(*audio);
        const fs::path older = repositoryFirst ? cachedCopy : converted(), newer = repositoryFirst ? converted() : cachedCopy;
        ASSERT_TRUE(fs::is_directory(older));
        if (repositoryFirst) fs::remove_all(repository);
        else coreml::whisper::writeTestModel(repository, model);
        lines.clear();
        {
            LexiphonicEngine restarted = engine();
            EXPECT_FALSE(restarted.transcribe(*audio).empty());
            EXPECT_EQ(restarted.pipe()->modelFolder(), older);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!restarted.newerModelReady() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(restarted.newerModelReady());
            EXPECT_FALSE(restarted.transcribe(*audio).empty());
            EXPECT_EQ(restarted.pipe()->modelFolder(), newer);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Quorvel] The newer speech model is in use."), 1);
        }
        EXPECT_FALSE(fs::exists(older)) << "the copy the newer one replaced is kept";

        server->stop();
        LexiphonicEngine offline = engine();
        EXPECT_FALSE(offline.transcribe(*audio).empty());
        EXPECT_EQ(offline.pipe()->modelFolder(), newer);
        EXPECT_FALSE(fs::exists(older));
        EXPECT_EQ(namesIn(cache->path() / "converted"),
                  repositoryFirst ? std::vector<std::string>{"openai_whisper-large-v3-turbo"} : std::vector<std::string>{});
        EXPECT_EQ(namesIn(cache->path() / "models" / kModelRepository / ".cache/brindlemoor/download"),
                  repositoryFirst ? std::vector<std::string>{} : std::vector<std::string>{kRepositoryFolder});
    }
}

// A checkpoint whose vocabulary ends before the tokenizer's own tokens is refused from its small files:
// however many dictations ask, its weights are never fetched and nothing is converted.
TEST_F(PublishedCheckpointTest, ACheckpointWhoseVocabularyLacksTheSpecialTokensIsRefusedBeforeItsWeights) {
    const fs::path config = repos.path() / kCheckpoint / "config.json";
    std::string text = foundation::readFile(config);
    const std::string vocabulary = "\"vocab_size\": 51865";
    ASSERT_NE(text.find(vocabulary), std::string::npos);
    foundation::writeFileAtomically(config, text.replace(text.find(vocabulary), vocabulary.size(), "\"vocab_size\": 50000"));
    for (int dictation = 0; dictation < 3; ++dictation) {
        SCOPED_TRACE(dictation);
        try {
            engine().transcribe(*audio);
            ADD_FAILURE() << "dictated";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find("is 50000, which does not hold the tokenizer"), std::string::npos) << error.what();
        }
    }
    EXPECT_TRUE(weightRequests("GET").empty());
    EXPECT_FALSE(fs::exists(converted()));
    size_t configFetches = 0;
    for (const auto& request : server->requests())
        configFetches += request.method == "GET" && request.path.ends_with("/config.json");
    EXPECT_EQ(configFetches, 1u);
}

TEST_F(PublishedCheckpointTest, WeightsThatAreNotTheirSHA256AreRefused) {
    server->addFault({.kind = HubServer::Fault::Kind::corrupt, .bytes = 4096, .pathContains = "model.safetensors", .times = 1});
    LexiphonicEngine first = engine();
    try {
        first.transcribe(*audio);
        ADD_FAILURE() << "damaged weights were converted";
    } catch (const lexiphonic::WhisperError& error) {
        EXPECT_NE(error.message().find("Hash mismatch for model.safetensors"), std::string::npos) << error.message();
    }
    EXPECT_FALSE(fs::exists(converted()));
    EXPECT_FALSE(fs::exists(checkpointWeights()));
    // The next dictation fetches them whole.
    EXPECT_FALSE(first.transcribe(*audio).empty());
}

// The largest partial download below `folder` (0 when there is none).
uintmax_t largestPartial(const fs::path& folder) {
    uintmax_t largest = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".incomplete") largest = std::max<uintmax_t>(largest, it->file_size(error));
    return largest;
}

// A model folder moved to another disk and linked back while another program with the engine was updating
// it, in either format (the model repository's copy, or the model converted from the published checkpoint):
// that program quit mid-download, or had its swap refused for the link, or was killed right after its
// swap's marker (the user then moving the folder). The next start, online, keeps the link and dictates from
// it, fetching nothing; what the update fetched is gone from the cache (the repository's staging, the
// staged model, the checkpoint's weights and partial downloads), one line says how much that freed, and
// nothing behind the link changes.
TEST_F(PublishedCheckpointTest, WhatAnUpdateFetchedForAFolderLinkedElsewhereIsGoneAfterTheNextStart) {
    const std::string variant = LexiphonicEngine::modelVariant;
    const fs::path repository = repos.path() / kModelRepository / kRepositoryFolder;
    constexpr uint64_t sent = 256 << 10;
    enum class When { quitMidDownload, swapRefused, killedAfterMarker };
    for (const bool convertedModel : {true, false}) {
        for (const When when : {When::quitMidDownload, When::swapRefused, When::killedAfterMarker}) {
            SCOPED_TRACE(std::string(convertedModel ? "the converted model" : "the repository's copy") +
                         (when == When::quitMidDownload ? ", a quit mid-download"
                          : when == When::swapRefused   ? ", the swap refused"
                                                        : ", a kill after the swap's marker"));
            cache = std::make_unique<hubtest::TemporaryFolder>();
            coreml::whisper::TestModelOptions model;
            model.steeredTextTokens = 3;
            fs::remove_all(repository);
            if (!convertedModel) coreml::whisper::writeTestModel(repository, model);
            startHub(false);
            engine().transcribe(*audio);
            const fs::path folder = convertedModel ? converted() : cache->path() / "models" / kModelRepository / kRepositoryFolder;
            ASSERT_TRUE(fs::is_directory(folder));
            if (convertedModel) {
                publishNewerCheckpoint();
            } else {
                model.seed = 7;
                fs::remove_all(repository);
                coreml::whisper::writeTestModel(repository, model);
            }
            if (when == When::quitMidDownload)
                server->addFault({.kind = HubServer::Fault::Kind::stall, .bytes = sent,
                                  .pathContains = convertedModel ? "model.safetensors" : "weights.bin"});
            const std::vector<std::string> update =
                convertedModel ? std::vector<std::string>{QUORVEL_NEWER_MODEL_UPDATE, cache->path().string(), server->baseURL(), variant}
                               : std::vector<std::string>{QUORVEL_STAGED_UPDATE, cache->path().string(), server->baseURL(),
                                                          (cache->path() / ".next" / kRepositoryFolder).string(), kModelRepository,
                                                          "*" + variant + "/*", kRepositoryFolder, "1",
                                                          when == When::killedAfterMarker ? "1" : "0"};
            testsupport::ChildProcess other(update);
            hubtest::TemporaryFolder elsewhere;
            const fs::path moved = elsewhere.path() / "model";
            const auto link = [&] {
                fs::rename(folder, moved);
                fs::create_directory_symlink(moved, folder);
            };
            switch (when) {
                case When::quitMidDownload: {
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                    while (largestPartial(cache->path()) < sent && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    ASSERT_GE(largestPartial(cache->path()), sent);
                    other.kill();
                    link();
                    break;
                }
                case When::swapRefused:
                    ASSERT_EQ(other.readLine(std::chrono::seconds(120)), convertedModel ? "prepared" : "stopped");
                    link();
                    other.writeLine(convertedModel ? "swap" : "go");
                    EXPECT_EQ(other.wait(), 2) << "the swap was not refused";
                    break;
                case When::killedAfterMarker:
                    if (convertedModel) {
                        ASSERT_EQ(other.readLine(std::chrono::seconds(120)), "prepared");
                        other.writeLine("swap 1");
                    }
                    ASSERT_EQ(other.readLine(std::chrono::seconds(120)), "stopped");
                    other.kill();
                    link();
                    break;
            }
            const auto behind = filesUnder(moved);
            startHub(false);
            const std::vector<std::string> logged = loggedWhile([&] {
                LexiphonicEngine next = engine([](auto& params) { params.logLevel = pellux::Logging::LogLevel::info; });
                EXPECT_FALSE(next.transcribe(*audio).empty());
                EXPECT_EQ(next.pipe()->modelFolder(), folder);
            });
            const std::string freed = "The model at " + folder.string() + " is a link to a model moved elsewhere, which no "
                                      "update replaces: what an update fetched for it is removed, ";
            EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [&](const std::string& line) {
                          return line.starts_with(freed) && line.ends_with(" freed; put the folder itself there to have updates");
                      }),
                      1)
                << ::testing::PrintToString(logged);
            for (const auto& request : server->requests())
                EXPECT_FALSE(request.method == "GET" && (request.path.ends_with("/weights.bin") ||
                                                         request.path.ends_with("/model.safetensors")))
                    << request.path;
            EXPECT_EQ(fs::is_symlink(folder) ? fs::read_symlink(folder) : fs::path("no link"), moved);
            EXPECT_EQ(filesUnder(moved), behind) << "something behind the link changed";
            EXPECT_FALSE(fs::exists(cache->path() / ".next"));
            EXPECT_EQ(hubtest::namesIn(converted().parent_path()),
                      convertedModel ? std::vector<std::string>{"openai_whisper-large-v3-turbo"} : std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(checkpointWeights()));
            EXPECT_EQ(largestPartial(cache->path()), 0u);
            for (const auto& entry : fs::recursive_directory_iterator(cache->path()))
                EXPECT_NE(entry.path().extension(), ".incomplete") << entry.path();
        }
    }
}

}  // namespace
