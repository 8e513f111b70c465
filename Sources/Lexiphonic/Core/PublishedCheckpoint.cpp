#include "Lexiphonic/Core/PublishedCheckpoint.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "PelluxCore/Logging.hpp"
#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.hpp"
#include "Platform/CoreML/Whisper/WhisperTensors.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Files.hpp"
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

std::string_view publishedName(std::string_view variant) {
    for (std::string_view prefix : {"openai_whisper-", "openai/whisper-"})
        if (variant.starts_with(prefix)) return variant.substr(prefix.size());
    return variant;
}

bool isNotFound(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const hub::Hub::HubClientError& hubError) {
        return hubError.errorCase() == hub::Hub::HubClientError::Case::fileNotFound;
    } catch (...) {
        return false;
    }
}

void stopped(std::stop_token stop) {
    if (stop.stop_requested()) throw foundation::CancellationError();
}

std::string gigabytes(int64_t bytes) { return foundation::format("%.1f GB", static_cast<double>(bytes) / 1e9); }

// The download and the conversion need room for the weights twice: refused before a byte is fetched.
void requireDiskSpace(const fs::path& folder, int64_t size, int64_t present) {
    struct statvfs disk {};
    std::error_code error;
    fs::create_directories(folder, error);
    if (::statvfs(folder.c_str(), &disk) != 0) return;  // unknown: the writes will tell
    const int64_t free = static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize);
    const int64_t needed = diskSpaceNeeded(size, present);
    if (free >= needed) return;
    throw NotEnoughDiskSpaceError("The disk is full: preparing the speech model needs " + gigabytes(needed) +
                                  " free (the download and its conversion hold the weights twice for a moment), and " +
                                  gigabytes(free) + " are free at " + folder.string());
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

fs::path stagingFolder(const hub::HubApi& hub, std::string_view variant) {
    const fs::path live = convertedFolder(hub, variant);
    return live.parent_path() / ("." + live.filename().string() + ".next");
}

namespace {
// The markers beside the converted folder hold one digest: a larger one is damage.
constexpr size_t kMarkerLimit = 4096;

fs::path discardedFolder(const fs::path& folder) {
    return folder.parent_path() / ("." + folder.filename().string() + ".discarded");
}

fs::path rejectedFile(const hub::HubApi& hub, std::string_view variant) {
    const fs::path live = convertedFolder(hub, variant);
    return live.parent_path() / ("." + live.filename().string() + ".rejected");
}
fs::path checkpointWeights(const hub::HubApi& hub, std::string_view variant) {
    return hub.localRepoLocation({repository(variant).value_or(""), hub::Hub::RepoType::models}) / kWeights;
}
fs::path checkpointWeightsMetadata(const hub::HubApi& hub, std::string_view variant) {
    return hub.metadataLocation({repository(variant).value_or(""), hub::Hub::RepoType::models}) /
           (std::string(kWeights) + ".metadata");
}
}  // namespace

std::optional<std::string> rejectedCheckpoint(const hub::HubApi& hub, std::string_view variant) {
    if (!repository(variant)) return std::nullopt;
    // One digest and a line feed: a larger file is damage, and reading it whole would cost every start.
    auto text = foundation::readFileBounded(rejectedFile(hub, variant), kMarkerLimit);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return *text;
}

void rejectCheckpoint(const hub::HubApi& hub, std::string_view variant, const std::string& checkpoint) noexcept {
    try {
        const fs::path file = rejectedFile(hub, variant);
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        foundation::writeFileAtomically(file, checkpoint + "\n");
        // Kept, the weights would be converted again, and fail again, at every start.
        fs::remove(checkpointWeights(hub, variant), ec);
        fs::remove(checkpointWeightsMetadata(hub, variant), ec);
        Logging::info("The checkpoint with SHA-256 " + checkpoint + " does not convert; its weights are deleted, and it is "
                      "not fetched again until the hub offers another");
    } catch (const std::exception& error) {
        Logging::error(std::string("Remembering the checkpoint that does not convert failed: ") + error.what());
    }
}

namespace {

// A whole converted model's tag; nothing for a folder that is not one.
std::optional<std::string> identity(const fs::path& folder) {
    try {
        return coreml::whisper::convertedCheckpointIdentity(folder);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The update's swap: the staged model put in place of the converted folder whole.
foundation::FolderSwap modelSwap(const fs::path& staged, const fs::path& live) { return {staged, live, identity}; }

bool isPresent(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The checkpoint's weights once the model converted from them is in place: they would only double it
// on disk.
void removeConvertedWeights(const hub::HubApi& hub, std::string_view variant) {
    const fs::path metadata = checkpointWeightsMetadata(hub, variant);
    const auto fetched = hub.readDownloadMetadata(metadata);
    if (!fetched || fetched->etag.empty()) return;
    const fs::path live = convertedFolder(hub, variant);
    if (isLinkedModel(live) || coreml::whisper::convertedCheckpointIdentity(live) != fetched->etag) return;
    std::error_code ec;
    fs::remove(checkpointWeights(hub, variant), ec);
    fs::remove(metadata, ec);
}

}  // namespace

bool isLinkedModel(const fs::path& folder) {
    std::error_code ec;
    return fs::is_symlink(folder, ec);
}

std::vector<fs::path> fetchedWeights(const hub::HubApi& hub, std::string_view variant) {
    std::vector<fs::path> files;
    if (!repository(variant)) return files;
    const fs::path metadata = checkpointWeightsMetadata(hub, variant);
    for (const fs::path& file : {checkpointWeights(hub, variant), metadata})
        if (isPresent(file)) files.push_back(file);
    // "model.safetensors.<tag>.incomplete", beside the metadata.
    std::error_code error;
    for (fs::directory_iterator it(metadata.parent_path(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(std::string(kWeights) + ".") && name.ends_with(".incomplete")) files.push_back(it->path());
    }
    return files;
}

void swapIn(const fs::path& staged, const fs::path& live) { swapIn(staged, live, SwapOptions{}); }

void swapIn(const fs::path& staged, const fs::path& live, const SwapOptions& options) {
    if (isLinkedModel(live))
        throw foundation::FileError(live.string() + " is a link to a model moved elsewhere; the newer model is not put in its place");
    modelSwap(staged, live).swap(options);
}

void swapIn(const fs::path& staged, const fs::path& live, const foundation::FolderSwapOptions& options) {
    swapIn(staged, live, SwapOptions{.folders = options});
}

void putStagedInPlace(const hub::HubApi& hub, std::string_view variant) {
    swapIn(stagingFolder(hub, variant), convertedFolder(hub, variant));
    removeConvertedWeights(hub, variant);
}

void mendConverted(const hub::HubApi& hub, std::string_view variant) {
    if (!repository(variant)) return;
    const fs::path live = convertedFolder(hub, variant);
    const fs::path staged = stagingFolder(hub, variant);
    try {
        // The converter's own leftovers first (a conversion it was running when the app ended).
        coreml::whisper::mendConversion(live, true);
        // A conversion or a swap into the staging folder owns what stands beside, in this process or in
        // another one (whose newer model, converted and not put in place yet, is its own).
        if (const auto alone = foundation::FolderSwap::InUse::alone(staged)) {
            coreml::whisper::mendConversion(staged, true);
            const foundation::FolderSwap swap = modelSwap(staged, live);
            // Only a swap's marks say which copy is the newer: a whole model at the staged name without
            // them may as well be the old one an earlier version's swap left there for removal, so it is
            // removed, never put in place (the weights it was converted from stay for the next update).
            // A link at the folder's name is never replaced: a swap it ended is finished around it or
            // undone, or, while it leads nowhere (a disk not mounted), left for a start that can tell.
            swap.mend();
            if (isPresent(live) && !swap.underWay()) (void)swap.discardStaged();
        }
        (void)foundation::removeTreeNoFollow(discardedFolder(live));
        removeConvertedWeights(hub, variant);
    } catch (const std::exception& error) {
        Logging::error(std::string("Mending the converted model's folder failed: ") + error.what());
    }
}

void discardUpdate(const hub::HubApi& hub, std::string_view variant) noexcept {
    if (!repository(variant)) return;
    try {
        const fs::path staged = stagingFolder(hub, variant);
        // A conversion or a swap into the staging name holds it, with the weights it is made from.
        const auto alone = foundation::FolderSwap::InUse::alone(staged);
        if (!alone) return;
        const foundation::FolderSwap swap = modelSwap(staged, convertedFolder(hub, variant));
        if (swap.underWay()) return;
        (void)swap.discardStaged();
        for (const fs::path& file : fetchedWeights(hub, variant)) (void)foundation::removeTreeNoFollow(file);
    } catch (const std::exception& error) {
        Logging::error(std::string("Removing the update of the converted model failed: ") + error.what());
    }
}

bool isSwapUnderWay(const hub::HubApi& hub, std::string_view variant) {
    if (!repository(variant)) return false;
    const fs::path staged = stagingFolder(hub, variant);
    return modelSwap(staged, convertedFolder(hub, variant)).underWay() && foundation::FolderSwap::InUse::held(staged);
}

std::optional<fs::path> convertedModel(const hub::HubApi& hub, std::string_view variant) {
    if (!repository(variant)) return std::nullopt;
    const fs::path folder = convertedFolder(hub, variant);
    try {
        if (coreml::whisper::convertedCheckpointIdentity(folder)) return folder;
    } catch (const std::exception&) {
        // An unreadable tag tags nothing.
    }
    return std::nullopt;
}

void discardConverted(const fs::path& folder) noexcept {
    // Moved aside in one step first, so that a removal cut short leaves nothing under the model's name;
    // a link is removed as a link.
    const fs::path aside = discardedFolder(folder);
    try {
        if (!foundation::removeTreeNoFollow(aside)) throw foundation::FileError("Could not remove " + aside.string());
        std::error_code ec;
        if (fs::exists(fs::symlink_status(folder, ec))) fs::rename(folder, aside);
        if (!foundation::removeTreeNoFollow(aside)) throw foundation::FileError("Could not remove " + aside.string());
    } catch (const std::exception& error) {
        Logging::error(std::string("Removing the converted model failed: ") + error.what());
    }
}

int64_t diskSpaceNeeded(int64_t size, int64_t present) { return std::max<int64_t>(2 * size - present, size); }

hub::HubApi::FileMetadata weightsMetadata(const hub::HubApi& hub, std::string_view variant, std::stop_token stop) {
    const std::string repoId = repository(variant).value_or("");
    const hub::Hub::Repo repo{repoId, hub::Hub::RepoType::models};
    try {
        return hub.getFileMetadata(hub.resolveURL(repo, "main", kWeights), stop);
    } catch (...) {
        if (!isNotFound(std::current_exception())) throw;
    }
    // The listing tells a checkpoint without weights from one that is not there at all (whose listing
    // fails as the request did).
    std::vector<std::string> shards;
    for (const std::string& name : hub.getFilenames(repo, "main", {}, stop))
        if (::fnmatch("model-*-of-*.safetensors", name.c_str(), 0) == 0 || name == "model.safetensors.index.json")
            shards.push_back(name);
    if (shards.empty())
        throw NoSuchModelError("The published checkpoint \"" + repoId + "\" holds no " + kWeights);
    std::string list;
    for (const std::string& name : shards) list += (list.empty() ? "" : ", ") + name;
    throw UnreadableCheckpointError("The published checkpoint \"" + repoId + "\" holds its weights only in shards (" +
                                    list + "); it can be converted only from a single model.safetensors");
}

fs::path prepare(const hub::HubApi& hub, std::string_view variant, const hub::HubApi::FileMetadata& remote,
                 const ModelDownloadCallback& announce, std::stop_token stop, const std::optional<fs::path>& destination,
                 const std::function<void()>& beforeConverting) {
    const std::string repoId = repository(variant).value_or("");
    const hub::Hub::Repo repo{repoId, hub::Hub::RepoType::models};
    const fs::path converted = destination.value_or(convertedFolder(hub, variant));
    // Nobody waits for a staged model: a full disk gives the partial download's room back.
    hub::HubApi fetching = hub;
    if (destination) fetching.keepsPartialWhenDiskFull = false;
    // A newer model converted beside the one in use is left alone by the mend of a facade made meanwhile,
    // and by another process's start until it is put in place.
    std::optional<foundation::FolderSwap::InUse> inUse;
    if (destination) inUse.emplace(converted);
    const fs::path checkpoint = hub.localRepoLocation(repo);
    const fs::path weights = checkpoint / kWeights;
    const fs::path weightsMetadata = checkpointWeightsMetadata(hub, variant);

    // The small files first, checked as the conversion reads them: a checkpoint the converter cannot read
    // costs kilobytes, not the weights. The repository's other weight files (PyTorch, TensorFlow, Flax,
    // fp32 shards) run to gigabytes and are never asked for.
    fetching.snapshot(repo, "main", coreml::whisper::checkpointConfigurationFiles(), hub::HubApi::ProgressHandler{}, stop);
    stopped(stop);  // a stopped snapshot returns without an error, its files incomplete
    coreml::whisper::checkCheckpointFiles(checkpoint);

    std::error_code missing;
    const bool fetchedBefore = fs::exists(weights, missing);
    if (!fetchedBefore) {
        const int64_t size = remote.size.value_or(0);
        // What a stopped download left counts as there: it is resumed, not fetched again.
        const fs::path partial = weightsMetadata.parent_path() / (std::string(kWeights) + "." + remote.etag.value_or("") + ".incomplete");
        const auto partialSize = fs::file_size(partial, missing);
        try {
            requireDiskSpace(hub.downloadBase, size, missing ? 0 : static_cast<int64_t>(partialSize));
        } catch (const NotEnoughDiskSpaceError&) {
            if (!fetching.keepsPartialWhenDiskFull) fs::remove(partial, missing);
            throw;
        }
        Logging::info("Fetching the published checkpoint " + repoId + " (" + std::to_string(size) + " bytes)");
    }
    // "Downloading" is said once bytes arrive, not before: a hub that then stalls or refuses has sent none.
    // Progress may be reported from the transfer's threads: told once whichever reports first.
    std::atomic<bool> announced = fetchedBefore || !announce;
    fetching.snapshot(repo, "main", {kWeights},
                 hub::HubApi::ProgressHandler([&](const foundation::Progress& progress) {
                     Logging::debug("Download progress: " + foundation::format("%.2f", progress.fractionCompleted()));
                     if (progress.fractionCompleted() <= 0 || announced.exchange(true)) return;
                     announce(remote.size, true);
                 }),
                 stop);
    stopped(stop);
    const auto fetched = hub.readDownloadMetadata(weightsMetadata);
    if (!fs::exists(weights, missing) || !fetched)
        throw NoSuchModelError("The published checkpoint \"" + repoId + "\" no longer lists " + kWeights);
    // Weights fetched just now were checked against their SHA-256 as they arrived; ones a stopped
    // conversion left behind are checked before they are used.
    if (fetchedBefore && hub::HubApi::isValidHash(fetched->etag, hub::HubApi::sha256Pattern)) {
        const std::string digest = hub::HubApi::computeFileHash(weights);
        stopped(stop);
        if (digest != fetched->etag) {
            fs::remove(weights, missing);
            fs::remove(weightsMetadata, missing);
            throw hub::HubApi::EnvironmentError::fileIntegrityError(
                std::string(kWeights) + " in the cache has SHA-256 " + digest + ", the hub announced " + fetched->etag +
                "; it is fetched again at the next start");
        }
    }

    if (beforeConverting) {
        beforeConverting();
        stopped(stop);
    }
    // The converter swaps the new folder in whole: until then the model converted before stays.
    Logging::info("Converting the checkpoint " + repoId + " into " + converted.string());
    try {
        // The converted folders are the app's own: whatever a damaged one holds is replaced.
        coreml::whisper::convertWhisperCheckpoint(checkpoint, converted,
                                                  {.stop = stop, .checkpointIdentity = fetched->etag, .ownsOutput = true});
    } catch (const coreml::whisper::WhisperModelError& error) {
        throw UnconvertibleCheckpointError("The checkpoint " + repoId + " does not convert: " + error.localizedDescription(),
                                           fetched->etag);
    }
    // The converted folder in use holds the weights now: the checkpoint's copy would only double them on
    // disk. A staged model's stay until it is in place, so that an end before costs no download; the model
    // stays this process's until its swap (whose marker comes only then), or the process's end.
    if (inUse) inUse->keep();
    if (!destination) {
        fs::remove(weights, missing);
        fs::remove(weightsMetadata, missing);
    }
    return converted;
}

}  // namespace lexiphonic::PublishedCheckpoint
