// Where the facade's model comes from: the model repository, its cached copy when the hub cannot be
// reached or does not answer as the hub, or the checkpoint the model's maker publishes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "ChildProcess/ChildProcess.hpp"
#include "DecodingTestSupport.hpp"
#include "HubServer/HubServer.hpp"
#include "Lexiphonic/Core/Lexiphonic.hpp"
#include "Lexiphonic/Core/ModelSource.hpp"
#include "Lexiphonic/Core/PublishedCheckpoint.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"
#include "LogCapture.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Files.hpp"
#include "WhisperCheckpoint/WhisperCheckpoint.hpp"

using namespace lexiphonic;
namespace fs = std::filesystem;
using lexiphonic::testing::kRepo;
using hubtest::HubServer;
using hubtest::namesIn;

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

// The hub names the variant's folder, and the user's link at that name is their model folder, though the
// cache's own names single out none (another link that both of the variant's patterns match stands beside
// it): the linked model serves as it is and nothing is fetched over it; while it leads to no whole model,
// the error says where the link ends, and nothing is fetched either.
TEST_F(ModelSourceTest, ALinkAtTheFolderTheHubNamesIsTheModelThoughTheCachesNamesSingleOutNone) {
    facade();
    hubtest::TemporaryFolder elsewhere;
    const fs::path moved = elsewhere.path() / "tiny", away = elsewhere.path() / "unmounted";
    fs::rename(cached("tiny"), moved);
    fs::create_directory_symlink(moved, cached("tiny"));
    fs::create_directory_symlink(elsewhere.path() / "distil", cached("tiny").parent_path() / "distil_openai_whisper-tiny");
    const auto behind = entriesBelow(elsewhere.path());
    server->clearRequests();
    EXPECT_EQ(facade()->modelFolder(), cached("tiny"));
    EXPECT_EQ(fileRequests(*server), 0u);

    fs::rename(moved, away);
    EXPECT_EQ(failure(), "The model folder " + cached("tiny").string() + " is a link to " + moved.string() +
                             ", which is missing (a disk not mounted?); the link is kept, and the model serves once its folder is back");
    EXPECT_EQ(fileRequests(*server), 0u);
    fs::rename(away, moved);
    EXPECT_EQ(fs::read_symlink(cached("tiny")), moved);
    EXPECT_EQ(entriesBelow(elsewhere.path()), behind);
}

// A model folder moved elsewhere and linked back while a background update of it runs (here once it has
// fetched, before its swap), in either format: the newer copy is not put in place of the link, nor beside
// it. What the update fetched is removed at once (the repository's staging; the converted model staged
// beside the converted folder and the checkpoint's weights), one line says how much that freed, and
// nothing behind the link changes. The next start, offline, serves the linked model and finds nothing of
// the update left to remove.
TEST_F(ModelSourceTest, AnUpdateOfAFolderLinkedElsewhereMeanwhileIsRemovedAtItsSwap) {
    const fs::path repository = repos.path() / kRepo / "openai_whisper-tiny", away = repos.path() / "withdrawn";
    const fs::path converted = cache.path() / "converted" / "openai_whisper-tiny";
    const fs::path checkpoint = cache.path() / "models/openai/whisper-tiny";
    hubtest::writePublishedCheckpoint(repos.path() / "openai/whisper-tiny");
    coreml::whisper::TestModelOptions newer;
    newer.seed = 7;
    for (const bool convertedModel : {false, true}) {
        SCOPED_TRACE(convertedModel ? "the converted model, a newer checkpoint offered" : "the repository's copy, newer files offered");
        for (const auto& entry : fs::directory_iterator(cache.path())) fs::remove_all(entry.path());
        if (convertedModel) fs::rename(repository, away);
        server = std::make_unique<HubServer>(HubServer::Options{.root = repos.path()});
        const fs::path folder = facade()->modelFolder().value();
        ASSERT_EQ(folder, convertedModel ? converted : cached("tiny"));
        if (convertedModel) {
            hubtest::writePublishedCheckpoint(repos.path() / "openai/whisper-tiny", newer, false);
        } else {
            fs::remove_all(repository);
            coreml::whisper::writeTestModel(repository, newer);
        }

        hubtest::TemporaryFolder elsewhere;
        const fs::path moved = elsewhere.path() / "model";
        std::map<std::string, std::string> behind;
        std::atomic<bool> swapped = false, done = false;
        std::vector<std::string> logged;
        {
            lexiphonic::testing::LogCapture log(pellux::Logging::LogLevel::info);
            ModelSource::Request request{.variant = "tiny", .repo = kRepo, .downloadBase = cache.path(), .token = "",
                                         .endpoint = server->baseURL(), .announce = {}};
            const ModelSource::Found found = ModelSource::locate(request, {});
            ASSERT_TRUE(found.update);
            ModelSource::BackgroundUpdate update(*found.update, {},
                                                 [&](const std::function<void()>& swap) {
                                                     fs::rename(folder, moved);
                                                     fs::create_directory_symlink(moved, folder);
                                                     behind = entriesBelow(moved);
                                                     swap();
                                                     swapped = true;
                                                 },
                                                 [&](const fs::path&) { done = true; });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!swapped && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(swapped);
            EXPECT_TRUE(update.stop(deadline));
            logged = log.messages;
        }
        EXPECT_FALSE(done) << "the update was put in place of the link";
        const std::string freed = "The model at " + folder.string() + " is a link to a model moved elsewhere, which no update "
                                  "replaces: what an update fetched for it is removed, ";
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [&](const std::string& line) {
                      return line.starts_with(freed) && line.ends_with(" freed; put the folder itself there to have updates");
                  }),
                  1)
            << ::testing::PrintToString(logged);
        EXPECT_EQ(fs::read_symlink(folder), moved);
        EXPECT_EQ(entriesBelow(moved), behind) << "something behind the link changed";
        EXPECT_FALSE(fs::exists(cache.path() / ".next"));
        EXPECT_EQ(namesIn(converted.parent_path()), convertedModel ? std::vector<std::string>{"openai_whisper-tiny"}
                                                                   : std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(checkpoint / "model.safetensors"));
        for (const auto& [name, bytes] : entriesBelow(cache.path()))
            EXPECT_FALSE(name.ends_with(".incomplete") || name.find("model.safetensors") != std::string::npos) << name;

        const auto after = entriesBelow(cache.path());
        server->stop();
        const auto offline = facade();
        EXPECT_EQ(offline->modelFolder(), folder);
        EXPECT_NO_THROW(offline->loadModels());
        EXPECT_EQ(entriesBelow(cache.path()), after);
        if (convertedModel) fs::rename(away, repository);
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

namespace {

// What the engine logs at info level, from any thread, while it lives.
class SharedLog {
public:
    SharedLog() {
        pellux::Logging::shared().setLogLevel(pellux::Logging::LogLevel::info);
        pellux::Logging::shared().setLoggingCallback([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            added_.notify_all();
        });
    }
    ~SharedLog() {
        pellux::Logging::shared().setLoggingCallback({});
        pellux::Logging::shared().setLogLevel(pellux::Logging::LogLevel::none);
    }
    SharedLog(const SharedLog&) = delete;
    SharedLog& operator=(const SharedLog&) = delete;

    size_t count(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.starts_with(prefix); });
    }
    // Waits until a line begins with `prefix` or `over` holds (checked now and then); true for the line.
    bool awaitLine(const std::string& prefix, const std::function<bool()>& over) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::unique_lock lock(mutex_);
        for (;;) {
            if (std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.starts_with(prefix); }))
                return true;
            if (over() || std::chrono::steady_clock::now() > deadline) return false;
            added_.wait_for(lock, std::chrono::milliseconds(10));
        }
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable added_;
    std::vector<std::string> lines_;
};

constexpr const char* kWaiting = "Waiting for the swap of a newer model from ";

// A start of the engine (for "tiny", logging at info level) on a thread of its own, which loads the model;
// `loaded` is told the folder on that thread before the start ends.
class StartOnItsThread {
public:
    StartOnItsThread(const fs::path& cache, const std::string& endpoint, std::function<void(const fs::path&)> loaded)
        : thread_([this, cache, endpoint, loaded = std::move(loaded)] {
              try {
                  LexiphonicConfig::Params p;
                  p.model = "tiny";
                  p.downloadBase = cache;
                  p.modelEndpoint = endpoint;
                  p.modelToken = "";
                  const auto engine = Lexiphonic::create(p);
                  engine->loadModels();
                  loaded(engine->modelFolder().value_or(fs::path()));
                  failure_.clear();
              } catch (const std::exception& error) {
                  failure_ = error.what();
              }
              ended_ = true;
          }) {}
    ~StartOnItsThread() {
        if (thread_.joinable()) thread_.join();
    }
    StartOnItsThread(const StartOnItsThread&) = delete;
    StartOnItsThread& operator=(const StartOnItsThread&) = delete;

    bool ended() const { return ended_; }
    // Once it has ended: what it failed with, nothing when it loaded the model.
    std::string failure() {
        if (thread_.joinable()) thread_.join();
        return failure_;
    }

private:
    std::atomic<bool> ended_ = false;
    std::string failure_ = "no start";
    std::thread thread_;
};

}  // namespace

// Another program with the engine is putting the repository's newer copy in place, stopped at each step
// from its staged snapshot to the end of its swap (on a file system that cannot exchange two folders, whose
// steps pass through every state an exchange leaves too): a start of this process offline meanwhile waits
// for a swap it finds under way rather than read between its renames (the folder missing, or the newer
// files beside the older metadata), then loads the model: the newer one once it waited for it.
TEST_F(ModelSourceTest, AStartDuringAnotherProcesssRepositorySwapWaitsForItAndLoads) {
    coreml::whisper::TestModelOptions newer;
    newer.seed = 7;
    const fs::path weights = cached("tiny") / "TextDecoder.mlmodelc/weights.bin";
    facade();
    hubtest::TemporaryFolder before;
    fs::copy(cache.path(), before.path() / "cache", fs::copy_options::recursive);
    fs::remove_all(repos.path() / kRepo / "openai_whisper-tiny");
    coreml::whisper::writeTestModel(repos.path() / kRepo / "openai_whisper-tiny", newer);
    const std::string newWeights = foundation::readFile(repos.path() / kRepo / "openai_whisper-tiny/TextDecoder.mlmodelc/weights.bin");
    bool completed = false, waitedOnce = false;
    for (int stopAfter = 0; !completed && stopAfter < 32; ++stopAfter) {
        SCOPED_TRACE("stopped after step " + std::to_string(stopAfter));
        fs::remove_all(cache.path());
        fs::copy(before.path() / "cache", cache.path(), fs::copy_options::recursive);
        server = std::make_unique<HubServer>(HubServer::Options{.root = repos.path()});
        testsupport::ChildProcess other({QUORVEL_STAGED_UPDATE, cache.path().string(), server->baseURL(),
                                         (cache.path() / ".next/openai_whisper-tiny").string(), kRepo, "*tiny/*",
                                         "openai_whisper-tiny", "0", std::to_string(stopAfter)});
        const std::optional<std::string> said = other.readLine();
        ASSERT_TRUE(said == "stopped" || said == "done") << said.value_or("nothing");
        if (said == "done") {
            EXPECT_EQ(other.wait(), 0);
            completed = true;
            break;
        }
        server->stop();
        SharedLog log;
        bool newerLoaded = false;
        StartOnItsThread start(cache.path(), server->baseURL(), [&](const fs::path& folder) {
            newerLoaded = folder == cached("tiny") && foundation::readFile(weights) == newWeights;
        });
        const bool waited = log.awaitLine(kWaiting, [&] { return start.ended(); });
        other.writeLine("go");
        EXPECT_EQ(other.readLine(), "done");
        EXPECT_EQ(other.wait(), 0);
        EXPECT_EQ(start.failure(), "") << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(!waited || newerLoaded) << "the start that waited loaded the older model";
        EXPECT_LE(log.count(kWaiting), 1u);
        waitedOnce = waitedOnce || waited;
    }
    EXPECT_TRUE(completed);
    EXPECT_TRUE(waitedOnce) << "no start found a swap under way";
}

// A swap that its process leaves under way (stuck, or stopped by a debugger) holds a start only as long as
// a swap takes: then one line says so, and the model is looked for as the cache holds it.
TEST_F(ModelSourceTest, ASwapLeftUnderWayHoldsAStartOnlyForItsBound) {
    facade();
    coreml::whisper::TestModelOptions newer;
    newer.seed = 7;
    fs::remove_all(repos.path() / kRepo / "openai_whisper-tiny");
    coreml::whisper::writeTestModel(repos.path() / kRepo / "openai_whisper-tiny", newer);
    testsupport::ChildProcess other({QUORVEL_STAGED_UPDATE, cache.path().string(), server->baseURL(),
                                     (cache.path() / ".next/openai_whisper-tiny").string(), kRepo, "*tiny/*",
                                     "openai_whisper-tiny", "1", "1"});
    ASSERT_EQ(other.readLine(), "stopped");
    server->stop();
    {
        SharedLog log;
        const ModelSource::Request request{.variant = "tiny", .repo = kRepo, .downloadBase = cache.path(), .token = "",
                                           .endpoint = server->baseURL(), .announce = {},
                                           .swapWait = std::chrono::milliseconds(300)};
        ModelSource::mendCache(request);
        EXPECT_EQ(log.count(kWaiting), 1u);
        EXPECT_EQ(log.count("The swap of a newer model from " + (cache.path() / ".next/openai_whisper-tiny").string() +
                            " under way did not end within 0.3 s; the model is looked for as the cache holds it"),
                  1u)
            << ::testing::PrintToString(log.lines());
        EXPECT_EQ(ModelSource::locate(request, {}).folder, cached("tiny"));
    }
    other.writeLine("go");
    EXPECT_EQ(other.readLine(), "done");
    EXPECT_EQ(other.wait(), 0);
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

namespace {

// The converted model of `variant` made in the cache from the checkpoint the hub publishes, tagged as the
// app tags it: a model an earlier start converted.
void convertInto(const fs::path& cache, const fs::path& repos, const HubServer& server, const std::string& variant) {
    const std::string checkpoint = "openai/whisper-" + variant;
    coreml::whisper::convertWhisperCheckpoint(repos / checkpoint, cache / "converted" / ("openai_whisper-" + variant),
                                              {.checkpointIdentity = server.etag(checkpoint, "model.safetensors"), .ownsOutput = true});
}

}  // namespace

// A dangling link at the model folder's name beside another folder that the variant's patterns match too
// (another build of it), or beside a converted model of the variant: the link is the variant's model
// folder, the one the user kept. Nothing is fetched over it or beside it, and neither the other folder
// nor the converted model serves in its place: that would dictate with a model the user did not keep and
// hide that their disk is not mounted. The error says where the link points, online and offline.
TEST_F(ModelSourceTest, ADanglingLinkIsTheVariantsModelFolderWhateverElseTheCacheHolds) {
    hubtest::writePublishedCheckpoint(repos.path() / "openai/whisper-tiny");
    struct Row {
        std::optional<std::string> other;  // a folder both patterns match, or only the first
        bool converted;
    };
    const Row rows[] = {{"distil_openai_whisper-tiny", false}, {"distil_openai_whisper-tiny", true},
                        {"whisper-distil-tiny", true}, {std::nullopt, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.other.value_or("no other folder") + (row.converted ? ", a converted model" : ""));
        fs::remove_all(cache.path() / "models");
        fs::remove_all(cache.path() / "converted");
        server = std::make_unique<HubServer>(HubServer::Options{.root = repos.path()});
        if (row.other) {
            // Fetched while the hub held it; the hub's listing of the variant names only the linked folder.
            coreml::whisper::writeTestModel(repos.path() / kRepo / *row.other);
            facade(*row.other);
            fs::remove_all(repos.path() / kRepo / *row.other);
        }
        if (row.converted) convertInto(cache.path(), repos.path(), *server, "tiny");
        hubtest::TemporaryFolder elsewhere;
        const fs::path unmounted = elsewhere.path() / "unmounted" / "openai_whisper-tiny";
        fs::create_directories(cached("tiny").parent_path());
        fs::create_directory_symlink(unmounted, cached("tiny"));
        const auto before = entriesBelow(cache.path());
        for (const bool online : {true, false}) {
            SCOPED_TRACE(online ? "online" : "offline");
            if (!online) server->stop();
            server->clearRequests();
            const std::string message = failure();
            EXPECT_EQ(message, "The model folder " + cached("tiny").string() + " is a link to " + unmounted.string() +
                                   ", which is missing (a disk not mounted?); the link is kept, and the model serves once "
                                   "its folder is back");
            EXPECT_EQ(entriesBelow(cache.path()), before) << "something was fetched, or removed, beside the link";
            EXPECT_EQ(fileRequests(*server), 0u);
        }
    }
}

// A link that leads nowhere is told by where it ends: the last folder of a chain of links (not a link on
// the way), a chain that leads back into itself. An empty folder that is no mount point is just a folder
// without the model: put it there, or remove the link to have it fetched.
TEST_F(ModelSourceTest, ALinkThatLeadsNowhereIsToldByWhereItEnds) {
    hubtest::TemporaryFolder elsewhere;
    fs::create_directories(cached("tiny").parent_path());
    const fs::path middle = elsewhere.path() / "middle", empty = elsewhere.path() / "empty";
    fs::create_directory(empty);
    struct Row {
        const char* what;
        std::function<void()> arrange;
        std::string says;
    };
    const Row rows[] = {
        {"a chain of links whose last folder is missing",
         [&] {
             fs::create_directory_symlink("moved/openai_whisper-tiny", middle);  // read from its own folder
             fs::create_directory_symlink(middle, cached("tiny"));
         },
         " is a link to " + (elsewhere.path() / "moved/openai_whisper-tiny").string() +
             ", which is missing (a disk not mounted?); the link is kept, and the model serves once its folder is back"},
        {"a chain of links that leads back into itself",
         [&] {
             fs::create_directory_symlink(cached("tiny"), middle);
             fs::create_directory_symlink(middle, cached("tiny"));
         },
         ", a chain of links that leads back into itself; the link is kept, and the model serves once it leads to the "
         "model's folder"},
        {"an empty folder", [&] { fs::create_directory_symlink(empty, cached("tiny")); },
         " is a link to " + empty.string() +
             ", which holds no whole model; the link is kept: put the whole model there, or remove the link to have it fetched"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(cached("tiny"));
        fs::remove(middle);
        row.arrange();
        server->clearRequests();
        const std::string message = failure();
        EXPECT_EQ(message.rfind("The model folder " + cached("tiny").string(), 0), 0u) << message;
        EXPECT_TRUE(message.ends_with(row.says)) << message;
        EXPECT_EQ(fileRequests(*server), 0u);
        EXPECT_TRUE(fs::is_symlink(cached("tiny")));
    }
}

// A link to a disk's mount point while the disk is not mounted, or to a folder on it: the mount point is
// an empty folder. Where it is a mount point (an automount whose disk is missing; here an empty file
// system mounted in a mount namespace of the test's own), /etc/fstab names it as one (there, a bound
// copy in that namespace), or it is one of the system's folders for disks that no fstab names (one the
// user made in /media for a disk mounted by hand, or the desktop's /media/<user>/<label>; /media here the
// namespace's own empty file system), the error names the folder the link ends at and says that the disk
// is likely not mounted, without inviting the user to remove the link (which would fetch the whole model
// again onto the disk they freed).
TEST_F(ModelSourceTest, ALinkToAnEmptyMountPointSaysItsDiskIsLikelyNotMounted) {
    hubtest::TemporaryFolder elsewhere;
    const fs::path disk = elsewhere.path() / "disk", listed = elsewhere.path() / "my data";
    fs::create_directory(disk);
    fs::create_directory(listed);
    const fs::path fstab = elsewhere.path() / "fstab";
    std::string escaped = listed.string();
    escaped.replace(escaped.find(' '), 1, "\\040");
    foundation::writeFileAtomically(fstab, "# <file system> <mount point> <type> <options> <dump> <pass>\n"
                                           "UUID=4f1c2f0e-0000-4000-8000-000000000000 /  ext4 errors=remount-ro 0 1\n"
                                           "  LABEL=data\t" + escaped + "  ext4  defaults,nofail  0  2\n");
    fs::create_directories(cached("tiny").parent_path());
    struct Row {
        fs::path target;
        std::string says;
    };
    const std::string kept = "; the link is kept, and the model serves once the disk is mounted";
    std::vector<Row> rows = {
        {disk, ", an empty mount point: its disk is likely not mounted" + kept},
        {disk / "models" / "openai_whisper-tiny",
         ", which is missing: " + disk.string() + " is an empty mount point, so its disk is likely not mounted" + kept},
        {listed, ", an empty mount point: its disk is likely not mounted" + kept},
        {listed / "openai_whisper-tiny",
         ", which is missing: " + listed.string() + " is an empty mount point, so its disk is likely not mounted" + kept},
    };
    const bool media = fs::is_directory("/media");
    if (media) {
        rows.push_back({"/media/data", ", an empty mount point: its disk is likely not mounted" + kept});
        rows.push_back({"/media/alice/DATA/models/openai_whisper-tiny",
                        ", which is missing: /media/alice/DATA is an empty mount point, so its disk is likely not mounted" + kept});
    }
    std::string unavailable;
    std::vector<std::string> messages;
    // The mounts exist only for this thread, in a mount namespace of its own that ends with it.
    std::thread namespaced([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0 ||
            ::mount(fstab.c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr) != 0 ||
            (media && ::mount("tmpfs", "/media", "tmpfs", 0, "size=64k") != 0)) {
            unavailable = std::strerror(errno);
            return;
        }
        // Folders made for disks, on the file system around them: no fstab names them.
        if (media) {
            fs::create_directories("/media/alice/DATA");
            fs::create_directory("/media/data");
        }
        for (const Row& row : rows) {
            fs::remove(cached("tiny"));
            fs::create_directory_symlink(row.target, cached("tiny"));
            messages.push_back(failure());
        }
    });
    namespaced.join();
    if (!unavailable.empty()) GTEST_SKIP() << "no mount namespace of the test's own: " << unavailable;
    ASSERT_EQ(messages.size(), rows.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(rows[i].target.string());
        EXPECT_EQ(messages[i], "The model folder " + cached("tiny").string() + " is a link to " + rows[i].target.string() + rows[i].says);
    }
    EXPECT_EQ(fileRequests(*server), 0u);
}

// A background update that puts a copy of the other format in place (the repository's copy replaced by
// the model converted from the published checkpoint, once the repository no longer holds the variant; or
// the converse, once it does again) makes that copy the variant's model. The app ends right after the
// swap: the next start, offline, serves the newer copy and removes the one it replaced, metadata and all,
// leaving nothing else beside. The log names what is really fetched: no "newer files" or "newer
// checkpoint" where the cache holds no copy of the same to be newer than.
TEST_F(ModelSourceTest, ACopyOfTheOtherFormatPutInPlaceIsTheModelFromThenOnOfflineToo) {
    const fs::path repository = repos.path() / kRepo / "openai_whisper-tiny", away = repos.path() / "withdrawn";
    const fs::path converted = cache.path() / "converted" / "openai_whisper-tiny";
    const fs::path metadata = cache.path() / "models" / kRepo / ".cache/brindlemoor/download/openai_whisper-tiny";
    hubtest::writePublishedCheckpoint(repos.path() / "openai/whisper-tiny");
    struct Row {
        const char* what;
        bool repositoryFirst;
        std::string fetching;
    };
    const Row rows[] = {
        {"the repository's copy replaced by the converted checkpoint", true,
         "; the published checkpoint openai/whisper-tiny is fetched and converted in the background"},
        {"the converted model replaced by the repository's copy", false,
         "; the folder openai_whisper-tiny of pelluxinc/lexiphonic-coreml is fetched in the background"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(cache.path() / "models");
        fs::remove_all(cache.path() / "converted");
        if (!row.repositoryFirst) fs::rename(repository, away);
        server = std::make_unique<HubServer>(HubServer::Options{.root = repos.path()});
        const fs::path older = facade()->modelFolder().value();
        ASSERT_EQ(older, row.repositoryFirst ? cached("tiny") : converted);
        if (row.repositoryFirst) fs::rename(repository, away);
        else fs::rename(away, repository);

        lexiphonic::testing::LogCapture log(pellux::Logging::LogLevel::info);
        ModelSource::Request request{.variant = "tiny", .repo = kRepo, .downloadBase = cache.path(), .token = "",
                                     .endpoint = server->baseURL(), .announce = {}};
        ModelSource::Found found = ModelSource::locate(request, {});
        EXPECT_EQ(found.folder, older);
        ASSERT_TRUE(found.update);
        hubtest::TemporaryFolder ended;
        std::atomic<bool> done = false;
        {
            // The app ends right after the swap: the cache as it stood then.
            ModelSource::BackgroundUpdate update(*found.update, {},
                                                 [&](const std::function<void()>& swap) {
                                                     swap();
                                                     fs::copy(cache.path(), ended.path() / "cache",
                                                              fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                                                 },
                                                 [&](const fs::path&) { done = true; });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(done);
        }
        EXPECT_NE(std::find(log.messages.begin(), log.messages.end(), "Using the cached model at " + older.string() + row.fetching),
                  log.messages.end())
            << ::testing::PrintToString(log.messages);
        for (const std::string& line : log.messages)
            for (const char* unfounded : {"newer files", "newer checkpoint"}) EXPECT_EQ(line.find(unfounded), std::string::npos) << line;
        fs::remove_all(cache.path());
        fs::rename(ended.path() / "cache", cache.path());

        server->stop();
        const auto offline = facade();
        EXPECT_EQ(offline->modelFolder(), row.repositoryFirst ? converted : cached("tiny"));
        EXPECT_NO_THROW(offline->loadModels());
        EXPECT_FALSE(fs::exists(older)) << "the copy it replaced is kept";
        if (row.repositoryFirst) {
            EXPECT_FALSE(fs::exists(metadata)) << "the replaced copy's metadata is kept";
        }
        const std::vector<std::string> besideConverted = namesIn(converted.parent_path()), inRepository = namesIn(cache.path() / "models" / kRepo);
        EXPECT_EQ(besideConverted, row.repositoryFirst ? std::vector<std::string>{"openai_whisper-tiny"} : std::vector<std::string>{});
        EXPECT_EQ(inRepository, row.repositoryFirst ? std::vector<std::string>{".cache"}
                                                    : std::vector<std::string>({".cache", "openai_whisper-tiny"}));
        if (!fs::exists(repository)) fs::rename(away, repository);
    }
}

// A cache an earlier version left with both copies of the variant, and nothing to say which is the newer
// (no record, or one the app cannot read): it is read as before (offline, the repository's copy first).
// The first start online takes the hub's word for which copy is current, recorded where it is read again,
// and the next start removes the other.
TEST_F(ModelSourceTest, BothCopiesAnEarlierVersionLeftAreSettledByTheHubsWord) {
    const fs::path repository = repos.path() / kRepo / "openai_whisper-tiny", away = repos.path() / "withdrawn";
    const fs::path converted = cache.path() / "converted" / "openai_whisper-tiny";
    const fs::path record = cache.path() / "converted" / ".openai_whisper-tiny.newest";
    hubtest::writePublishedCheckpoint(repos.path() / "openai/whisper-tiny");
    struct Row {
        bool hubHoldsTheRepositorysFolder, unreadableRecord;
    };
    for (const auto [hubHoldsTheRepositorysFolder, unreadableRecord] : {Row{true, false}, Row{false, false}, Row{true, true}, Row{false, true}}) {
        SCOPED_TRACE(hubHoldsTheRepositorysFolder ? "the hub holds the repository's folder" : "the hub holds only the checkpoint");
        SCOPED_TRACE(unreadableRecord ? "a record its owner cannot read" : "no record");
        fs::remove_all(cache.path() / "models");
        fs::remove_all(cache.path() / "converted");
        server = std::make_unique<HubServer>(HubServer::Options{.root = repos.path()});
        facade();
        convertInto(cache.path(), repos.path(), *server, "tiny");
        if (unreadableRecord) {
            foundation::writeFileAtomically(record, "converted " + std::string(64, '0') + "\n");
            fs::permissions(record, fs::perms::none);
        }
        server->stop();
        EXPECT_EQ(facade()->modelFolder(), cached("tiny"));

        if (!hubHoldsTheRepositorysFolder) fs::rename(repository, away);
        server = std::make_unique<HubServer>(HubServer::Options{.root = repos.path()});
        const fs::path current = hubHoldsTheRepositorysFolder ? cached("tiny") : converted;
        const fs::path other = hubHoldsTheRepositorysFolder ? converted : cached("tiny");
        EXPECT_EQ(facade()->modelFolder(), current);
        EXPECT_TRUE(fs::exists(other)) << "removed before a start that found the newer in place";
        EXPECT_NE(fs::status(record).permissions() & fs::perms::owner_read, fs::perms::none) << "a record its owner cannot read";
        server->stop();
        EXPECT_EQ(facade()->modelFolder(), current);
        EXPECT_FALSE(fs::exists(other));
        const std::vector<std::string> besideConverted = namesIn(converted.parent_path());
        EXPECT_EQ(besideConverted, hubHoldsTheRepositorysFolder ? std::vector<std::string>{}
                                                               : std::vector<std::string>{"openai_whisper-tiny"});
        if (!hubHoldsTheRepositorysFolder) fs::rename(away, repository);
    }
}

// A newer converted model put in place on a file system that cannot exchange two folders, its swap
// stopped between its two renames (the model's folder missing meanwhile): a start offline meanwhile waits
// for the swap to end, and loads the newer model.
TEST_F(ModelSourceTest, AStartDuringAConvertedModelsSwapWaitsForItAndLoadsTheNewer) {
    const fs::path converted = cache.path() / "converted" / "openai_whisper-tiny";
    const fs::path staged = cache.path() / "converted" / ".openai_whisper-tiny.next";
    fs::remove_all(repos.path() / kRepo / "openai_whisper-tiny");
    hubtest::writePublishedCheckpoint(repos.path() / "openai/whisper-tiny");
    convertInto(cache.path(), repos.path(), *server, "tiny");
    coreml::whisper::TestModelOptions newer;
    newer.seed = 7;
    hubtest::writePublishedCheckpoint(repos.path() / "newer", newer);
    const std::string newerTag(64, '7');
    coreml::whisper::convertWhisperCheckpoint(repos.path() / "newer", staged, {.checkpointIdentity = newerTag, .ownsOutput = true});
    server->stop();

    std::promise<void> setAside, resume;
    std::thread swap([&] {
        PublishedCheckpoint::swapIn(staged, converted,
                                    foundation::FolderSwapOptions{.exchange = false,
                                                                  .afterFallbackStep = [&](foundation::FolderSwapFallbackStep step) {
                                                                      if (step != foundation::FolderSwapFallbackStep::setAside) return;
                                                                      setAside.set_value();
                                                                      resume.get_future().wait();
                                                                  }});
    });
    setAside.get_future().wait();
    ASSERT_FALSE(fs::exists(converted));
    SharedLog log;
    std::optional<std::string> tag;
    StartOnItsThread start(cache.path(), server->baseURL(),
                           [&](const fs::path& folder) { tag = coreml::whisper::convertedCheckpointIdentity(folder); });
    EXPECT_TRUE(log.awaitLine(kWaiting, [&] { return start.ended(); }));
    resume.set_value();
    swap.join();
    EXPECT_EQ(start.failure(), "") << ::testing::PrintToString(log.lines());
    EXPECT_EQ(tag, newerTag);
}

// A program with the engine is killed right after it recorded which copy its update puts in place is the
// newest, before that copy's swap began: the repository's newer files while the cache holds the repository's
// older copy and a converted model (as an earlier version left them), or a converted model while it holds
// the repository's copy. The record names what is not in place: the next start, offline, serves the copy
// the user had and removes neither copy in place.
TEST_F(ModelSourceTest, AKillRightAfterTheNewestCopyIsRecordedKeepsEveryCopyInPlace) {
    const fs::path repository = repos.path() / kRepo / "openai_whisper-tiny", away = repos.path() / "withdrawn";
    const fs::path converted = cache.path() / "converted" / "openai_whisper-tiny";
    hubtest::writePublishedCheckpoint(repos.path() / "openai/whisper-tiny");
    coreml::whisper::TestModelOptions newer;
    newer.seed = 7;
    for (const bool repositoryUpdate : {true, false}) {
        SCOPED_TRACE(repositoryUpdate ? "the repository's newer files, beside a converted model" : "a converted model");
        fs::remove_all(cache.path());
        fs::create_directories(cache.path());
        server = std::make_unique<HubServer>(HubServer::Options{.root = repos.path()});
        facade();
        if (repositoryUpdate) {
            convertInto(cache.path(), repos.path(), *server, "tiny");
            fs::remove_all(repository);
            coreml::whisper::writeTestModel(repository, newer);
        } else {
            fs::rename(repository, away);
        }

        {
            testsupport::ChildProcess other({QUORVEL_MODEL_UPDATE, cache.path().string(), server->baseURL(), "tiny", kRepo});
            ASSERT_EQ(other.readLine(std::chrono::seconds(120)), "recorded");
            other.kill();
        }
        server->stop();
        const auto offline = facade();
        EXPECT_EQ(offline->modelFolder(), cached("tiny"));
        EXPECT_NO_THROW(offline->loadModels());
        EXPECT_TRUE(fs::exists(cached("tiny")));
        if (repositoryUpdate) {
            EXPECT_TRUE(PublishedCheckpoint::convertedModel(
                            hub::HubApi({.downloadBase = cache.path(), .bmToken = "", .endpoint = server->baseURL()}), "tiny"))
                << "the converted model was removed";
        }
        if (repositoryUpdate) {
            fs::remove_all(repository);
            coreml::whisper::writeTestModel(repository);
        } else {
            fs::rename(away, repository);
        }
    }
}
