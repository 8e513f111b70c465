#pragma once
// The model's maker publishes each Whisper variant on the hub as a checkpoint ("openai/whisper-<name>").
// This engine runs its own model format, so a variant that the model repository does not hold is made
// from that checkpoint: only the files the converter reads are fetched, converted once into the cache and
// tagged with the checkpoint's SHA-256; the checkpoint's weights are not kept beside the converted ones.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Hub/HubApi.hpp"
#include "Lexiphonic/Core/Configurations.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"

namespace lexiphonic {

// Seconds the hub gets to answer a listing or a file's metadata when the cache holds a sound copy of the
// model: a hub that takes the connection and never answers must not hold a dictation for a minute.
inline constexpr double kCachedCopyAnswerTimeout = 5;

// The hub could not be reached and the cache holds no usable copy of the model: it must be fetched (or
// fetched again) once the hub answers. A WhisperError.modelsUnavailable to everyone outside.
class HubOutOfReachError : public WhisperError {
public:
    explicit HubOutOfReachError(std::string message) : WhisperError(Case::modelsUnavailable, std::move(message)) {}
};

namespace PublishedCheckpoint {

// The checkpoint repository of a variant named with or without the "openai_whisper-" or "openai/whisper-"
// prefix; none for a name with a build suffix, a distilled variant or any other that has none.
std::optional<std::string> repository(std::string_view variant);
// The variants that have one, for messages: "tiny, tiny.en, ..., large-v3-turbo".
std::string variantsWithCheckpoint();

// Where a variant's converted model is kept: <download base>/converted/openai_whisper-<name>.
std::filesystem::path convertedFolder(const hub::HubApi& hub, std::string_view variant);
// That folder when a conversion completed there (the converter tags only a complete folder).
std::optional<std::filesystem::path> convertedModel(const hub::HubApi& hub, std::string_view variant);

// The variant's converted model, current with the published checkpoint: kept when its tag is the SHA-256
// the hub reports for the checkpoint's weights (one request), else fetched and converted afresh, after
// `announce` is told the size. With the hub out of reach, an earlier conversion serves; without one,
// HubOutOfReachError. A stop throws foundation::CancellationError and leaves what the next call finishes
// (the partial download, the fetched checkpoint). Other failures are WhisperError.modelsUnavailable
// naming the checkpoint (missing, published only in shards, bytes not matching their SHA-256, not
// convertible).
std::filesystem::path prepare(const hub::HubApi& hub, std::string_view variant, const ModelDownloadCallback& announce,
                              std::stop_token stop);

// Removes a converted model; a removal cut short leaves nothing under its name.
void discardConverted(const std::filesystem::path& folder) noexcept;

}  // namespace PublishedCheckpoint

}  // namespace lexiphonic
