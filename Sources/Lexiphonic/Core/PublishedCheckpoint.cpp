#include "Lexiphonic/Core/PublishedCheckpoint.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>

#include "PelluxCore/Logging.hpp"
#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Numbers.hpp"

namespace lexiphonic::PublishedCheckpoint {

namespace {

namespace fs = std::filesystem;
using pellux::Logging;

// The variants the model's maker publishes a checkpoint of, in size order.
constexpr std::array<std::string_view, 11> kPublished = {
    "tiny", "tiny.en", "base", "base.en", "small", "small.en", "medium", "medium.en", "large-v2", "large-v3",
    "large-v3-turbo"};

constexpr const char* kWeights = "model.safetensors";

// What the converter reads: the weights, the model's configuration and the tokenizer it copies. The
// repository's other weight files (PyTorch, TensorFlow, Flax, fp32 shards) run to gigabytes and are never
// asked for.
const std::vector<std::string>& checkpointFiles() {
    static const std::vector<std::string> files = {
        kWeights,         "config.json",           "generation_config.json", "preprocessor_config.json",
        "tokenizer.json", "tokenizer_config.json", "vocab.json",             "merges.txt",
        "added_tokens.json", "special_tokens_map.json", "normalizer.json"};
    return files;
}

std::string_view publishedName(std::string_view variant) {
    for (std::string_view prefix : {"openai_whisper-", "openai/whisper-"})
        if (variant.starts_with(prefix)) return variant.substr(prefix.size());
    return variant;
}

// The hub's word that there is no such file or repository: 404, or 401, which it answers to a request
// without a token for a repository that does not exist.
bool isNotFoundAnswer(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const hub::Hub::HubClientError& hubError) {
        return hubError.errorCase() == hub::Hub::HubClientError::Case::fileNotFound ||
               hubError.errorCase() == hub::Hub::HubClientError::Case::authorizationRequired;
    } catch (...) {
        return false;
    }
}

// The hub has no model.safetensors for the checkpoint: the error says why, as its listing shows.
WhisperError missingWeights(const hub::HubApi& hub, const hub::Hub::Repo& repo, const std::exception_ptr& headError,
                            std::stop_token stop) {
    std::vector<std::string> names;
    try {
        names = hub.getFilenames(repo, "main", {}, stop);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (stop.stop_requested()) throw foundation::CancellationError();
        return WhisperError::modelsUnavailable("The published checkpoint \"" + repo.id +
                                               (isNotFoundAnswer(error) ? "\" was not found either: " : "\" could not be listed: ") +
                                               foundation::describe(error));
    }
    std::vector<std::string> shards;
    for (const std::string& name : names)
        if (::fnmatch("model-*-of-*.safetensors", name.c_str(), 0) == 0 || name == "model.safetensors.index.json")
            shards.push_back(name);
    if (!shards.empty()) {
        std::string list;
        for (const std::string& name : shards) list += (list.empty() ? "" : ", ") + name;
        return WhisperError::modelsUnavailable("The published checkpoint \"" + repo.id +
                                               "\" holds its weights only in shards (" + list +
                                               "); it can be converted only from a single model.safetensors");
    }
    return WhisperError::modelsUnavailable("The published checkpoint \"" + repo.id + "\" holds no model.safetensors (" +
                                           foundation::describe(headError) + ")");
}

}  // namespace

std::optional<std::string> repository(std::string_view variant) {
    const std::string_view name = publishedName(variant);
    if (std::find(kPublished.begin(), kPublished.end(), name) == kPublished.end()) return std::nullopt;
    return "openai/whisper-" + std::string(name);
}

std::string variantsWithCheckpoint() {
    std::string list;
    for (std::string_view name : kPublished) list += (list.empty() ? "" : ", ") + std::string(name);
    return list;
}

fs::path convertedFolder(const hub::HubApi& hub, std::string_view variant) {
    return hub.downloadBase / "converted" / ("openai_whisper-" + std::string(publishedName(variant)));
}

std::optional<fs::path> convertedModel(const hub::HubApi& hub, std::string_view variant) {
    if (!repository(variant)) return std::nullopt;
    fs::path folder = convertedFolder(hub, variant);
    try {
        if (coreml::whisper::convertedCheckpointIdentity(folder)) return folder;
    } catch (const std::exception&) {
        // An unreadable tag tags nothing.
    }
    return std::nullopt;
}

void discardConverted(const fs::path& folder) noexcept {
    // Moved aside in one step first, so that a removal cut short leaves nothing under the model's name.
    const fs::path aside = folder.parent_path() / ("." + folder.filename().string() + ".discarded");
    try {
        fs::remove_all(aside);
        if (fs::exists(folder)) fs::rename(folder, aside);
        fs::remove_all(aside);
    } catch (const std::exception& error) {
        Logging::error(std::string("Removing the converted model failed: ") + error.what());
    }
}

fs::path prepare(const hub::HubApi& hubApi, std::string_view variant, const ModelDownloadCallback& announce,
                 std::stop_token stop) {
    const std::optional<std::string> repoId = repository(variant);
    if (!repoId)
        throw WhisperError::modelsUnavailable("There is no published checkpoint for \"" + std::string(variant) +
                                              "\"; the variants that have one are " + variantsWithCheckpoint());
    const hub::Hub::Repo repo{*repoId, hub::Hub::RepoType::models};
    const fs::path converted = convertedFolder(hubApi, variant);
    const std::optional<fs::path> earlier = convertedModel(hubApi, variant);
    // The errors are this path's own: the snapshot's fall-back on the cached checkpoint, whose weights
    // are gone once converted, would only stand in the way.
    hub::HubApi hub = hubApi;
    hub.useOfflineMode = false;
    if (earlier) hub.answerTimeout = std::min(hub.answerTimeout, kCachedCopyAnswerTimeout);

    const auto stopped = [&] {
        if (stop.stop_requested()) throw foundation::CancellationError();
    };
    const auto outOfReach = [&](const std::exception_ptr& error) -> fs::path {
        if (earlier) {
            Logging::info("The hub cannot be reached (" + foundation::localizedDescription(error) + "): using the converted model at " +
                          earlier->string());
            return *earlier;
        }
        throw HubOutOfReachError("The model \"" + std::string(variant) +
                                 "\" is not in the cache and the hub cannot be reached (" + foundation::localizedDescription(error) +
                                 "); it is fetched once the hub answers");
    };

    // The weights' SHA-256, as the hub reports it, tells whether the converted model is current.
    hub::HubApi::FileMetadata remote;
    try {
        remote = hub.getFileMetadata(hub.resolveURL(repo, "main", kWeights), stop);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        stopped();
        if (hub::HubApi::hubCannotBeReached(error)) return outOfReach(error);
        if (isNotFoundAnswer(error)) throw missingWeights(hub, repo, error, stop);
        throw WhisperError::modelsUnavailable("The published checkpoint \"" + *repoId +
                                              "\" could not be fetched: " + foundation::describe(error));
    }
    const std::optional<std::string> tag =
        earlier ? coreml::whisper::convertedCheckpointIdentity(*earlier) : std::nullopt;
    if (tag && remote.etag && *tag == *remote.etag) return *earlier;

    const fs::path checkpoint = hub.localRepoLocation(repo);
    const fs::path weights = checkpoint / kWeights;
    const fs::path weightsMetadata = checkpoint / ".cache" / "brindlemoor" / "download" / (std::string(kWeights) + ".metadata");
    std::error_code missing;
    const bool fetchedBefore = fs::exists(weights, missing);
    if (announce) announce(remote.size, true);
    Logging::info("Fetching the published checkpoint " + *repoId + (remote.size ? " (" + std::to_string(*remote.size) + " bytes)" : ""));
    try {
        hub.snapshot(repo, "main", checkpointFiles(),
                     hub::HubApi::ProgressHandler([](const foundation::Progress& progress) {
                         Logging::debug("Download progress: " + foundation::format("%.2f", progress.fractionCompleted()));
                     }),
                     stop);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        stopped();
        if (hub::HubApi::hubCannotBeReached(error)) return outOfReach(error);
        throw WhisperError::modelsUnavailable("The published checkpoint \"" + *repoId +
                                              "\" could not be fetched: " + foundation::describe(error));
    }
    stopped();  // a stopped snapshot returns without an error, its files incomplete
    const auto fetched = hub.readDownloadMetadata(weightsMetadata);
    if (!fs::exists(weights, missing) || !fetched)
        throw WhisperError::modelsUnavailable("The published checkpoint \"" + *repoId + "\" no longer lists " + kWeights);
    // Weights fetched just now were checked against their SHA-256 as they arrived; ones a stopped
    // conversion left behind are checked before they are used.
    if (fetchedBefore && hub::HubApi::isValidHash(fetched->etag, hub::HubApi::sha256Pattern)) {
        const std::string digest = hub::HubApi::computeFileHash(weights);
        stopped();
        if (digest != fetched->etag) {
            fs::remove(weights, missing);
            fs::remove(weightsMetadata, missing);
            throw WhisperError::modelsUnavailable("The published checkpoint \"" + *repoId + "\" in the cache is damaged: " +
                                                  kWeights + " has SHA-256 " + digest + ", the hub announced " +
                                                  fetched->etag + "; it is fetched again at the next start");
        }
    }

    // A stale or half-made folder is never taken for a model.
    discardConverted(converted);
    Logging::info("Converting the checkpoint " + *repoId + " into " + converted.string());
    try {
        coreml::whisper::convertWhisperCheckpoint(checkpoint, converted, {stop, fetched->etag});
    } catch (const foundation::CancellationError&) {
        throw;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        stopped();
        discardConverted(converted);
        throw WhisperError::modelsUnavailable("The published checkpoint \"" + *repoId +
                                              "\" could not be converted: " + foundation::localizedDescription(error));
    }
    // The converted folder holds the weights now: the checkpoint's copy would only double them on disk.
    fs::remove(weights, missing);
    fs::remove(weightsMetadata, missing);
    return converted;
}

}  // namespace lexiphonic::PublishedCheckpoint
