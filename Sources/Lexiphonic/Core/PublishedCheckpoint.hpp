#pragma once
// The model's maker publishes each Whisper variant on the hub as a checkpoint ("openai/whisper-<name>").
// This engine runs its own model format, so a variant that the model repository does not hold is made
// from that checkpoint: only the files the converter reads are fetched, converted once into the cache and
// tagged with the checkpoint's SHA-256; the checkpoint's weights are not kept beside the converted ones.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Hub/HubApi.hpp"
#include "Lexiphonic/Core/Configurations.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"
#include "Platform/Foundation/Files.hpp"

namespace lexiphonic {

// There is no such model where it was looked for: the message says which.
class NoSuchModelError : public WhisperError {
public:
    explicit NoSuchModelError(std::string message) : WhisperError(Case::modelsUnavailable, std::move(message)) {}
};

// The published checkpoint is laid out in a way the converter cannot read (weights only in shards, say).
class UnreadableCheckpointError : public WhisperError {
public:
    explicit UnreadableCheckpointError(std::string message) : WhisperError(Case::modelsUnavailable, std::move(message)) {}
};

// The checkpoint's weights were fetched and failed to convert: `checkpoint` is their SHA-256.
class UnconvertibleCheckpointError : public WhisperError {
public:
    UnconvertibleCheckpointError(std::string message, std::string checkpoint)
        : WhisperError(Case::modelsUnavailable, std::move(message)), checkpoint_(std::move(checkpoint)) {}
    const std::string& checkpoint() const { return checkpoint_; }

private:
    std::string checkpoint_;
};

// The disk lacks the room the download and the conversion need.
class NotEnoughDiskSpaceError : public WhisperError {
public:
    explicit NotEnoughDiskSpaceError(std::string message) : WhisperError(Case::modelsUnavailable, std::move(message)) {}
};

namespace PublishedCheckpoint {

// The checkpoint repository of a variant named with or without the "openai_whisper-" or "openai/whisper-"
// prefix; none for a name with a build suffix, a distilled variant or any other that has none.
std::optional<std::string> repository(std::string_view variant);
// The variants that have one, for messages: "tiny, tiny.en, ..., large-v3-turbo".
std::string variantsWithCheckpoint();

// Where a variant's converted model is kept: <download base>/converted/openai_whisper-<name>.
std::filesystem::path convertedFolder(const hub::HubApi& hub, std::string_view variant);
// That folder when a conversion completed there (the converter tags only a complete folder), or a link
// at its name to such a folder (a model the user moved elsewhere). The folder is the app's own: a
// damaged or missing tag or record means no model, which is converted again whatever the folder then
// holds. Only reads: what an update ended early left is mendConverted's.
std::optional<std::filesystem::path> convertedModel(const hub::HubApi& hub, std::string_view variant);
// Mends what an update ended early left beside the converted folder: a swap under way (its marker, its
// stamp, or an earlier version's marker) is finished with the whole newer model in place, else the old
// model goes back under the folder's name; a model at the staging name without those marks is never
// taken for the newer one. Then every copy left beside it is removed (under today's names and the
// earlier versions'), and the checkpoint's weights once the model converted from them is in place.
// Nothing at the staging name while this process or another converts or swaps into it, or holds the newer
// model it converted there to put it in place later; nothing is removed through a link.
void mendConverted(const hub::HubApi& hub, std::string_view variant);
// Whether a swap of a newer model into the converted folder is under way now, in another process or on
// another thread of this one (its marks, and its holder holding the staging folder). Only looks.
bool isSwapUnderWay(const hub::HubApi& hub, std::string_view variant);
// Whether the converted folder is a link at its name (the user's arrangement, kept as it is).
bool isLinkedModel(const std::filesystem::path& folder);
// The checkpoint's weights as downloads leave them in the cache, those there: the file, its metadata, and
// the partial download of every tag.
std::vector<std::filesystem::path> fetchedWeights(const hub::HubApi& hub, std::string_view variant);
// Removes what an update of the converted model fetched and made, for one that will not be put in place:
// the model staged beside the converted folder and the checkpoint's weights (fetchedWeights). Nothing while
// a process converts or swaps into the staging name, or holds the model it staged there, nor while a swap
// is under way there (mendConverted's); nothing through a link.
void discardUpdate(const hub::HubApi& hub, std::string_view variant) noexcept;

// What the hub reports for the checkpoint's weights (one request): its SHA-256 tells whether a converted
// model is current. A checkpoint that is there without a single model.safetensors is NoSuchModelError, or
// UnreadableCheckpointError when it holds its weights only in shards; other failures are the hub's errors.
hub::HubApi::FileMetadata weightsMetadata(const hub::HubApi& hub, std::string_view variant, std::stop_token stop);

// Where a newer model is converted while the converted model serves: a hidden name beside it, which no
// model look-up takes.
std::filesystem::path stagingFolder(const hub::HubApi& hub, std::string_view variant);

// Fetches the checkpoint whose weights `remote` describes and converts it into `destination`
// (convertedFolder when none): the small files first, checked before the weights are fetched, then the
// weights, checked against their SHA-256; `announce` is told their size once their first bytes arrive.
// `beforeConverting`, when given, is called between the download and the conversion (and may wait).
// The converted model it replaces stays until the new one is complete. A stop throws
// foundation::CancellationError and leaves what the next call finishes (the partial download, the fetched
// checkpoint); weights that fail to convert throw UnconvertibleCheckpointError; other failures are thrown
// as they come, for the caller to read. Into a `destination` (a newer model staged while another serves)
// nobody waits: a full disk removes the partial download to give its room back, and the weights stay
// until swapIn has put the new model in place; converted into the folder in use, they go at once. A
// `destination` is this process's from the start until the swap that puts it in place (or the process's
// end): foundation::FileError when another process holds it.
std::filesystem::path prepare(const hub::HubApi& hub, std::string_view variant, const hub::HubApi::FileMetadata& remote,
                              const ModelDownloadCallback& announce, std::stop_token stop,
                              const std::optional<std::filesystem::path>& destination = std::nullopt,
                              const std::function<void()>& beforeConverting = {});

// The steps of swapIn, for tests that end it after one of them.
using SwapStep = foundation::FolderSwap::Step;
using SwapOptions = foundation::FolderSwap::Options;
// Puts the converted folder `staged` in place of `live` in one step (the old one is removed after), so that
// `live` is at every moment the old model or the new one; where the file system cannot exchange two names,
// an end between the two renames leaves both whole. The swap is foundation::FolderSwap's: its marks tell
// the new model from the old until the old one is gone, so that an end at any step is finished by the
// next mendConverted with the new model in place. A `live` that is a link (the user's arrangement) is
// never replaced: FileError.
void swapIn(const std::filesystem::path& staged, const std::filesystem::path& live);
void swapIn(const std::filesystem::path& staged, const std::filesystem::path& live, const SwapOptions& options);
void swapIn(const std::filesystem::path& staged, const std::filesystem::path& live,
            const foundation::FolderSwapOptions& options);
// The update's last step: the model staged beside the variant's converted folder is put in place
// (swapIn), then the checkpoint's weights it was converted from are removed.
void putStagedInPlace(const hub::HubApi& hub, std::string_view variant);

// The SHA-256 of the variant's checkpoint that failed to convert, when one did.
std::optional<std::string> rejectedCheckpoint(const hub::HubApi& hub, std::string_view variant);
// Remembers `checkpoint` (a SHA-256) as one that does not convert and deletes its fetched weights.
void rejectCheckpoint(const hub::HubApi& hub, std::string_view variant, const std::string& checkpoint) noexcept;

// Bytes of free disk the conversion of weights of `size` bytes needs, of which `present` are already
// downloaded: the download and the converted model hold the weights twice until the download is dropped.
int64_t diskSpaceNeeded(int64_t size, int64_t present);

// Removes a converted model; a removal cut short leaves nothing under its name.
void discardConverted(const std::filesystem::path& folder) noexcept;

}  // namespace PublishedCheckpoint

}  // namespace lexiphonic
