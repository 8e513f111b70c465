// Where the facade's model comes from: the model repository, its cached copy when the hub cannot be
// reached or does not answer as the hub, or the checkpoint the model's maker publishes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "DecodingTestSupport.hpp"
#include "HubServer/HubServer.hpp"
#include "Lexiphonic/Core/Lexiphonic.hpp"
#include "Lexiphonic/Core/ModelSource.hpp"
#include "Lexiphonic/Core/PublishedCheckpoint.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Files.hpp"
#include "WhisperCheckpoint/WhisperCheckpoint.hpp"

using namespace lexiphonic;
namespace fs = std::filesystem;
using lexiphonic::testing::kRepo;
using hubtest::HubServer;

namespace {

class ModelSourceTest : public ::testing::Test {
protected:
    ModelSourceTest() {
        coreml::whisper::writeTestModel(repos.path() / kRepo / "openai_whisper-tiny");
        coreml::whisper::writeTestModel(repos.path() / kRepo / "openai_whisper-small");
    }

    std::shared_ptr<Lexiphonic> facade(const std::string& variant = "tiny") {
        LexiphonicConfig::Params p;
        p.model = variant;
        p.downloadBase = cache.path();
        p.modelEndpoint = server->baseURL();
        p.modelToken = "";
        p.verbose = false;
        return Lexiphonic::create(p);
    }
    // The facade's set-up error.
    std::string failure(const std::string& variant = "tiny", std::optional<fs::path> downloadBase = std::nullopt) {
        try {
            if (downloadBase) {
                LexiphonicConfig::Params p;
                p.model = variant;
                p.downloadBase = *downloadBase;
                p.modelEndpoint = server->baseURL();
                p.modelToken = "";
                p.verbose = false;
                Lexiphonic::create(p);
            } else {
                facade(variant);
            }
        } catch (const WhisperError& error) {
            return error.message();
        }
        return "no error";
    }
    fs::path cached(const std::string& variant) const { return cache.path() / "models" / kRepo / ("openai_whisper-" + variant); }

    hubtest::TemporaryFolder repos, cache;
    std::unique_ptr<HubServer> server = std::make_unique<HubServer>(HubServer::Options{.root = repos.path()});
};

}  // namespace

TEST(PublishedCheckpoint, NamesTheRepositoryOfEachPublishedVariantAndNoneForOthers) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"large-v3-turbo", "openai/whisper-large-v3-turbo"},
        {"openai_whisper-tiny.en", "openai/whisper-tiny.en"},
        {"openai/whisper-base", "openai/whisper-base"},
        {"large-v2", "openai/whisper-large-v2"},
        {"openai_whisper-large-v3-v20240930_626MB", std::nullopt},
        {"openai_whisper-large-v3-v20240930_turbo_954MB", std::nullopt},
        {"distil-whisper_distil-large-v3", std::nullopt},
        {"large", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [variant, repository] : cases) EXPECT_EQ(PublishedCheckpoint::repository(variant), repository) << variant;
}

TEST_F(ModelSourceTest, WhatTheHubLacksIsMadeFromTheCheckpointOrTheErrorSaysWhyNot) {
    // A variant the repository does not hold and whose checkpoint is published: converted from it.
    hubtest::writePublishedCheckpoint(repos.path() / "openai/whisper-base");
    auto base = facade("base");
    ASSERT_TRUE(base->modelFolder());
    EXPECT_EQ(*base->modelFolder(), cache.path() / "converted" / "openai_whisper-base");
    EXPECT_NO_THROW(base->loadModels());

    // No published checkpoint: the message names the variants that have one.
    for (const char* variant : {"openai_whisper-large-v3-v20240930_626MB", "distil-whisper_distil-large-v3"}) {
        const std::string message = failure(variant);
        EXPECT_NE(message.find("No models found matching"), std::string::npos) << message;
        EXPECT_NE(message.find("There is no published checkpoint for \"" + std::string(variant) +
                               "\" either; the variants that have one are tiny, tiny.en, base, base.en, small, small.en, "
                               "medium, medium.en, large-v2, large-v3, large-v3-turbo."),
                  std::string::npos)
            << message;
    }

    // Weights published only in shards.
    repos.write("openai/whisper-medium/config.json", "{}");
    repos.write("openai/whisper-medium/model-00001-of-00002.safetensors", "x");
    repos.write("openai/whisper-medium/model-00002-of-00002.safetensors", "x");
    repos.write("openai/whisper-medium/model.safetensors.index.json", "{}");
    std::string message = failure("medium");
    EXPECT_NE(message.find("The published checkpoint \"openai/whisper-medium\" holds its weights only in shards "
                           "(model-00001-of-00002.safetensors, model-00002-of-00002.safetensors, "
                           "model.safetensors.index.json)"),
              std::string::npos)
        << message;

    // A published variant whose checkpoint the hub does not hold either.
    message = failure("small.en");
    EXPECT_NE(message.find("The published checkpoint \"openai/whisper-small.en\" was not found either"), std::string::npos)
        << message;
}

// The cached copy serves whenever the hub cannot be reached or does not answer as the hub; only the
// variant in use is checked.
TEST_F(ModelSourceTest, TheCachedVariantServesAHubThatDoesNotAnswerAsTheHub) {
    facade("tiny");
    facade("small");
    // Damage to another cached variant is none of this one's business (nor is hashing it).
    {
        const fs::path other = cached("small") / "TextDecoder.mlmodelc" / "weights.bin";
        std::string bytes = foundation::readFile(other);
        bytes[bytes.size() / 2] ^= 1;
        foundation::writeFileAtomically(other, bytes);
    }

    // A captive network's sign-in page in place of the listing.
    server->addFault({.kind = HubServer::Fault::Kind::htmlPage, .pathContains = "/api/"});
    EXPECT_EQ(facade()->modelFolder(), cached("tiny"));

    // A hub that takes the connection and never answers: the cache serves after a few seconds, not a
    // minute.
    server->clearFaults();
    server->addFault({.kind = HubServer::Fault::Kind::silence, .pathContains = "/api/"});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(facade()->modelFolder(), cached("tiny"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    server->stop();
    EXPECT_EQ(facade()->modelFolder(), cached("tiny"));
}

// A cached copy with files missing (a download that was stopped, or a damaged file removed after the model
// failed to load) is not served when the hub cannot be reached: the error says what to do.
TEST_F(ModelSourceTest, ACachedCopyMissingFilesIsNotServedAndTheErrorSaysTheHubIsNeeded) {
    const std::string expected = "The model \"tiny\" must be fetched again, and the hub cannot be reached: ";
    {
        SCOPED_TRACE("a download stopped part-way");
        server->addFault({.kind = HubServer::Fault::Kind::stall, .bytes = 64 << 10, .pathContains = "TextDecoder.mlmodelc/weights.bin"});
        std::stop_source stop;
        std::thread watcher([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (hubtest::partialDownloadBytes(cache.path(), "TextDecoder.mlmodelc/weights.bin") < (64u << 10) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            stop.request_stop();
        });
        {
            foundation::CancellationScope scope(stop.get_token());
            EXPECT_THROW(facade(), foundation::CancellationError);
        }
        watcher.join();
        server->stop();
        const std::string message = failure();
        EXPECT_EQ(message.rfind(expected, 0), 0u) << message;
        EXPECT_NE(message.find("it must be fetched again"), std::string::npos) << message;
    }
    {
        SCOPED_TRACE("a damaged file removed");
        server = std::make_unique<HubServer>(HubServer::Options{.root = repos.path()});
        facade();
        const fs::path weights = cached("tiny") / "TextDecoder.mlmodelc" / "weights.bin";
        std::string bytes = foundation::readFile(weights);
        bytes[bytes.size() / 2] ^= 1;
        foundation::writeFileAtomically(weights, bytes);
        facade()->discardDamagedModelFiles();
        ASSERT_FALSE(fs::exists(weights));
        server->stop();
        const std::string message = failure();
        EXPECT_EQ(message.rfind(expected, 0), 0u) << message;
        EXPECT_NE(message.find("TextDecoder.mlmodelc/weights.bin is not available locally"), std::string::npos) << message;
    }
}

// Without a model in the cache, each failure says its cause as the user would put it; "Model not found"
// only when there is no such model, and never a name from inside the code.
TEST_F(ModelSourceTest, EachFailureSaysItsCauseInTheUsersWords) {
    hubtest::writePublishedCheckpoint(repos.path() / "openai/whisper-base");
    hubtest::writePublishedCheckpoint(repos.path() / "openai/whisper-base.en");
    repos.write("openai/whisper-base.en/config.json", "{\"model_type\": \"whisper\"}");
    repos.write(std::string(kRepo) + "/distil_openai_whisper-small/config.json", "{}");
    using Kind = HubServer::Fault::Kind;
    struct Row {
        const char* variant;
        std::optional<HubServer::Fault> fault;
        const char* says;
    };
    const Row rows[] = {
        {"base", HubServer::Fault{.kind = Kind::status, .status = 429}, "the hub asked to slow down (HTTP 429)"},
        {"base", HubServer::Fault{.kind = Kind::status, .status = 500}, "the hub cannot be reached ("},
        {"base", HubServer::Fault{.kind = Kind::status, .status = 503, .pathContains = "model.safetensors"},
         "the hub cannot be reached ("},
        {"base", HubServer::Fault{.kind = Kind::htmlPage, .pathContains = "/api/"}, "the hub cannot be reached ("},
        {"small", std::nullopt, "The model \"small\" could not be fetched: Multiple models found matching"},
        {"base", HubServer::Fault{.kind = Kind::status, .status = 403, .pathContains = "model.safetensors"},
         "the hub refused access (HTTP 403)"},
        {"base", HubServer::Fault{.kind = Kind::corrupt, .bytes = 4096, .pathContains = "model.safetensors"},
         "the download's bytes did not match what the hub announced (Hash mismatch for model.safetensors"},
        {"base.en", std::nullopt, "the checkpoint's layout is unknown to this version: "},
        {"small.en", std::nullopt,
         "Model not found. Please check the model or repo name and try again.\nError: No models found matching "
         "\"*openai*small.en/*\" in Repo(id: \"pelluxinc/lexiphonic-coreml\", type: models)\n"
         "The published checkpoint \"openai/whisper-small.en\" was not found either"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.says);
        server->clearFaults();
        if (row.fault) server->addFault(*row.fault);
        hubtest::TemporaryFolder empty;
        const std::string message = failure(row.variant, empty.path());
        EXPECT_NE(message.find(row.says), std::string::npos) << message;
        EXPECT_EQ(message.find("Model not found") != std::string::npos, std::string(row.variant) == "small.en") << message;
        for (const char* internal : {"httpStatusCode", "fileNotFound", "authorizationRequired", "modelsUnavailable",
                                     "fileIntegrityError", "downloadError", "invalidMetadataError", "networkError",
                                     "Error(", "URLError", "unexpectedError", "HubClientError", "EnvironmentError"})
            EXPECT_EQ(message.find(internal), std::string::npos) << message;
    }
}

TEST_F(ModelSourceTest, AHubThatIsDownIsSaidSoWithoutInternalNames) {
    server->stop();
    const std::string message = failure();
    EXPECT_EQ(message.rfind("The model \"tiny\" is not in the cache and the hub cannot be reached (", 0), 0u) << message;
    for (const char* internal : {"URLError", "Error(", "Code=", "networkError", "downloadError", "cannotConnectToHost"})
        EXPECT_EQ(message.find(internal), std::string::npos) << message;
}

TEST(ModelSourceAnswers, AFullDiskIsToldWithTheRoomTheConversionNeeds) {
    // The download and the converted model hold the weights twice for a moment: turbo's 1.6 GB need 3.2.
    EXPECT_EQ(PublishedCheckpoint::diskSpaceNeeded(1'600'000'000, 0), 3'200'000'000);
    EXPECT_EQ(PublishedCheckpoint::diskSpaceNeeded(1'600'000'000, 1'000'000'000), 2'200'000'000);
    const std::exception_ptr written = std::make_exception_ptr(
        hub::Hub::HubClientError::fileSystemError(std::make_exception_ptr(foundation::FileError(
            std::string("Could not write model.safetensors.incomplete: ") + std::strerror(ENOSPC)))));
    EXPECT_EQ(ModelSource::classify(written, false), ModelSource::Answer::diskFull);
    EXPECT_EQ(ModelSource::cause(ModelSource::Answer::diskFull, written).rfind("the disk is full", 0), 0u);
    const std::exception_ptr refused = std::make_exception_ptr(NotEnoughDiskSpaceError("The disk is full: ..."));
    EXPECT_EQ(ModelSource::classify(refused, false), ModelSource::Answer::diskFull);
    // A 401 means "no such repository" to a request without a token and a refusal to one with a token.
    const std::exception_ptr unauthorized = std::make_exception_ptr(hub::Hub::HubClientError::authorizationRequired(401));
    EXPECT_EQ(ModelSource::classify(unauthorized, false), ModelSource::Answer::noSuchModel);
    EXPECT_EQ(ModelSource::classify(unauthorized, true), ModelSource::Answer::refused);
}

// The table is the one decision: every step, answer and cache content has exactly one row, and this is it.
TEST(ModelSourceTable, EveryStepAnswerAndCacheContentHasItsRow) {
    using ModelSource::Answer;
    using ModelSource::Decision;
    using ModelSource::Fetch;
    using ModelSource::Holding;
    using ModelSource::Serves;
    using ModelSource::Step;
    using ModelSource::Tells;
    const Decision fetchNow{Serves::fetched, Fetch::now, Tells::downloading};
    const Decision next{Serves::next, Fetch::none, Tells::nothing};
    const Decision quietly{Serves::cached, Fetch::none, Tells::nothing};
    const Decision saysWhy{Serves::cached, Fetch::none, Tells::cause};
    const Decision behind{Serves::cached, Fetch::background, Tells::background};
    const Decision rejectsServing{Serves::cached, Fetch::none, Tells::cause, true};
    const Decision newer{Serves::fetched, Fetch::none, Tells::newer};
    const Decision error{Serves::none, Fetch::none, Tells::error};
    const Decision rejectsFailing{Serves::none, Fetch::none, Tells::error, true};
    const Decision fetchAgain{Serves::none, Fetch::none, Tells::mustFetchAgain};
    const Decision outOfReach{Serves::none, Fetch::none, Tells::outOfReach};
    const Decision notFound{Serves::none, Fetch::none, Tells::modelNotFound};
    const Decision stopped{Serves::none, Fetch::none, Tells::stopped};
    struct Row {
        Answer answer;
        Decision nothing, incomplete, model;  // by what the cache holds
    };
    const Row repository[] = {
        {Answer::offered, fetchNow, fetchNow, behind},
        {Answer::current, fetchNow, fetchNow, quietly},
        {Answer::noSuchModel, next, next, next},
        {Answer::refused, error, fetchAgain, saysWhy},
        {Answer::slowDown, error, fetchAgain, saysWhy},
        {Answer::unreachable, outOfReach, fetchAgain, saysWhy},
        {Answer::damaged, error, fetchAgain, saysWhy},
        {Answer::diskFull, error, fetchAgain, saysWhy},
        {Answer::unreadable, error, fetchAgain, saysWhy},
        {Answer::unconvertible, error, fetchAgain, saysWhy},
        {Answer::failed, error, fetchAgain, saysWhy},
        {Answer::stopped, stopped, stopped, stopped},
    };
    const Row checkpoint[] = {
        {Answer::offered, fetchNow, fetchNow, behind},
        {Answer::current, fetchNow, fetchNow, quietly},
        {Answer::noSuchModel, notFound, notFound, saysWhy},
        {Answer::refused, error, fetchAgain, saysWhy},
        {Answer::slowDown, error, fetchAgain, saysWhy},
        {Answer::unreachable, outOfReach, fetchAgain, saysWhy},
        {Answer::damaged, error, fetchAgain, saysWhy},
        {Answer::diskFull, error, fetchAgain, saysWhy},
        {Answer::unreadable, error, error, saysWhy},
        {Answer::unconvertible, rejectsFailing, rejectsFailing, rejectsServing},
        {Answer::failed, error, fetchAgain, saysWhy},
        {Answer::stopped, stopped, stopped, stopped},
    };
    // In the background a model serves whatever happens; `offered` is the newer model arrived.
    const std::pair<Answer, Decision> background[] = {
        {Answer::offered, newer},       {Answer::current, quietly},         {Answer::noSuchModel, saysWhy},
        {Answer::refused, saysWhy},     {Answer::slowDown, saysWhy},        {Answer::unreachable, saysWhy},
        {Answer::damaged, saysWhy},     {Answer::diskFull, saysWhy},        {Answer::unreadable, saysWhy},
        {Answer::unconvertible, rejectsServing}, {Answer::failed, saysWhy}, {Answer::stopped, quietly},
    };
    static_assert(std::size(repository) == ModelSource::kAnswerCount && std::size(checkpoint) == ModelSource::kAnswerCount &&
                  std::size(background) == ModelSource::kAnswerCount);
    size_t rows = 0;
    for (const auto& [step, table] : {std::pair{Step::repository, &repository}, std::pair{Step::checkpoint, &checkpoint}}) {
        for (const Row& row : *table) {
            for (const auto& [holding, expected] : {std::pair{Holding::nothing, row.nothing}, std::pair{Holding::incomplete, row.incomplete},
                                                    std::pair{Holding::model, row.model}}) {
                SCOPED_TRACE(::testing::Message() << "step " << int(step) << ", answer " << int(row.answer) << ", holding "
                                                  << int(holding));
                EXPECT_EQ(ModelSource::decide(step, row.answer, holding), expected);
                ++rows;
            }
        }
    }
    for (const auto& [answer, expected] : background) {
        SCOPED_TRACE(::testing::Message() << "background, answer " << int(answer));
        EXPECT_EQ(ModelSource::decide(Step::background, answer, Holding::model), expected);
        EXPECT_THROW(ModelSource::decide(Step::background, answer, Holding::nothing), std::logic_error);
        ++rows;
    }
    // Nothing more, nothing twice.
    EXPECT_EQ(ModelSource::rules().size(), rows);
    // What follows from the rows: a dictation waits for a download only when nothing serves, and
    // "Downloading" goes only with a download the caller waits for.
    for (const ModelSource::Rule& rule : ModelSource::rules()) {
        if (rule.holding == Holding::model) {
            EXPECT_NE(rule.decision.fetch, Fetch::now);
        }
        if (rule.decision.fetch == Fetch::background) {
            EXPECT_EQ(rule.holding, Holding::model);
        }
        EXPECT_EQ(rule.decision.tells == Tells::downloading, rule.decision.fetch == Fetch::now);
    }
}

namespace {

// Every file below `folder` with its bytes, links as "-> target".
std::map<std::string, std::string> entriesBelow(const fs::path& folder) {
    std::map<std::string, std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().lexically_relative(folder).generic_string();
        if (it->is_symlink()) found[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) found[name] = foundation::readFile(it->path());
    }
    return found;
}

size_t fileRequests(const HubServer& server) {
    size_t count = 0;
    for (const auto& request : server.requests())
        if (request.method == "GET" && request.path.find("/resolve/") != std::string::npos) ++count;
    return count;
}

}  // namespace

// The cached model's folder the user moved elsewhere and linked back is the user's, whether or not its
// target is there: while it dangles (a disk not mounted yet) or leads to no whole model, the start says
// in one line where the link points and why it does not serve, online and offline, and nothing is fetched
// over it or written through it. Once the model is back behind it, it serves.
TEST_F(ModelSourceTest, ALinkAtTheModelFoldersNameIsKeptWhileNoModelIsBehindIt) {
    facade();
    hubtest::TemporaryFolder elsewhere;
    const fs::path moved = elsewhere.path() / "tiny", away = elsewhere.path() / "unmounted";
    fs::rename(cached("tiny"), moved);
    fs::create_directory_symlink(moved, cached("tiny"));
    struct Row {
        const char* what;
        std::function<void()> take, giveBack;
        std::string says;
    };
    const Row rows[] = {
        {"the target missing", [&] { fs::rename(moved, away); }, [&] { fs::rename(away, moved); },
         ", which is missing (a disk not mounted?)"},
        {"a file of the model missing behind it",
         [&] { fs::rename(moved / "TextDecoder.mlmodelc/weights.bin", elsewhere.path() / "weights.bin"); },
         [&] { fs::rename(elsewhere.path() / "weights.bin", moved / "TextDecoder.mlmodelc/weights.bin"); },
         ", which holds no whole model"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.take();
        const auto behind = entriesBelow(elsewhere.path());
        const auto cachedBefore = entriesBelow(cache.path());
        for (const bool online : {true, false}) {
            SCOPED_TRACE(online ? "online" : "offline");
            if (online) server = std::make_unique<HubServer>(HubServer::Options{.root = repos.path()});
            else server->stop();
            server->clearRequests();
            const std::string message = failure();
            EXPECT_NE(message.find("The model folder " + cached("tiny").string() + " is a link to " + moved.string() + row.says),
                      std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
            EXPECT_EQ(fs::read_symlink(cached("tiny")), moved);
            EXPECT_EQ(entriesBelow(elsewhere.path()), behind) << "something was written through the link";
            EXPECT_EQ(entriesBelow(cache.path()), cachedBefore) << "something was fetched beside the link";
            EXPECT_EQ(fileRequests(*server), 0u);
        }
        row.giveBack();
        EXPECT_EQ(facade()->modelFolder(), cached("tiny")) << "offline, once the model is back";
        EXPECT_TRUE(fs::is_symlink(cached("tiny")));
    }
}

// A background update of the repository's folder ended at any step of its swap: the next start's mend
// finishes it before the look-up, so the newer files and their metadata serve together, offline too, and
// nothing of the staging is left (the staging root neither).
TEST_F(ModelSourceTest, ARepositorySwapEndedAtAnyStepIsFinishedBeforeTheLookUp) {
    using Step = hub::HubApi::SwapStep;
    const hub::Hub::Repo repo{kRepo, hub::Hub::RepoType::models};
    coreml::whisper::TestModelOptions newer;
    newer.seed = 7;
    for (const Step endAfter : {Step::marked, Step::dataInPlace, Step::metadataInPlace, Step::recordWritten, Step::dataFinished,
                                Step::metadataFinished, Step::unmarked, Step::stagingEmptied, Step::stagingUnmarked}) {
        SCOPED_TRACE(static_cast<int>(endAfter));
        fs::remove_all(cache.path() / "models");
        fs::remove_all(cache.path() / ".next");
        fs::remove_all(repos.path() / kRepo / "openai_whisper-tiny");
        coreml::whisper::writeTestModel(repos.path() / kRepo / "openai_whisper-tiny");
        server = std::make_unique<HubServer>(HubServer::Options{.root = repos.path()});
        facade();
        fs::remove_all(repos.path() / kRepo / "openai_whisper-tiny");
        coreml::whisper::writeTestModel(repos.path() / kRepo / "openai_whisper-tiny", newer);
        const std::string newWeights = foundation::readFile(repos.path() / kRepo / "openai_whisper-tiny/TextDecoder.mlmodelc/weights.bin");
        const hub::HubApi hub({.downloadBase = cache.path(), .bmToken = "", .endpoint = server->baseURL(), .useOfflineMode = false});
        const fs::path staging = cache.path() / ".next" / "openai_whisper-tiny";
        ASSERT_TRUE(hub.snapshotBeside(repo, "main", {"*tiny/*"}, staging));
        struct Ended {};
        EXPECT_THROW(hub.swapInStaged(repo, "openai_whisper-tiny", staging,
                                      {.afterStep = [&](Step done) {
                                          if (done == endAfter) throw Ended{};
                                      }}),
                     Ended);

        server->stop();
        const auto offline = facade();
        EXPECT_EQ(offline->modelFolder(), cached("tiny"));
        EXPECT_NO_THROW(offline->loadModels());
        EXPECT_TRUE(foundation::readFile(cached("tiny") / "TextDecoder.mlmodelc/weights.bin") == newWeights);
        EXPECT_FALSE(fs::exists(cache.path() / ".next"));
    }
}

// After a background update has put the repository's newer files in place, nothing is left of its
// staging: no empty staging root beside the repositories.
TEST_F(ModelSourceTest, ABackgroundUpdateLeavesNoStagingBehind) {
    facade();
    coreml::whisper::TestModelOptions newer;
    newer.seed = 7;
    fs::remove_all(repos.path() / kRepo / "openai_whisper-tiny");
    coreml::whisper::writeTestModel(repos.path() / kRepo / "openai_whisper-tiny", newer);
    ModelSource::Request request{.variant = "tiny", .repo = kRepo, .downloadBase = cache.path(), .token = "",
                                 .endpoint = server->baseURL(), .announce = {}};
    std::atomic<bool> done = false;
    ModelSource::BackgroundUpdate update(ModelSource::Update{request, std::nullopt, "*tiny/*", "openai_whisper-tiny"}, {},
                                         [](const std::function<void()>& swap) { swap(); },
                                         [&](const fs::path&) { done = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(done);
    EXPECT_TRUE(update.stop(deadline));
    EXPECT_FALSE(fs::exists(cache.path() / ".next"));
    EXPECT_NO_THROW(facade()->loadModels());
}
