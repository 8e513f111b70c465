#pragma once
// Where the facade's model comes from: the variant's folder in the model repository, the copy of it in the
// cache, or the checkpoint the model's maker publishes, converted into the cache. Every answer of the hub
// is read once, into an Answer, and one table says what serves, what is fetched and what the user is told.
// A model in the cache that can serve is never given up for a failure: only a newer model that arrived
// whole (a download complete, a conversion swapped in) replaces it.
#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "Hub/HubApi.hpp"
#include "Lexiphonic/Core/Configurations.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"

namespace lexiphonic {

// The hub could not be reached and the cache holds no usable copy of the model: it must be fetched (or
// fetched again) once the hub answers. A WhisperError.modelsUnavailable to everyone outside.
class HubOutOfReachError : public WhisperError {
public:
    explicit HubOutOfReachError(std::string message) : WhisperError(Case::modelsUnavailable, std::move(message)) {}
};

namespace ModelSource {

// Seconds the hub gets to answer a listing or a file's metadata while the cache holds a model that can
// serve: a hub that takes the connection and never answers must not hold a dictation for a minute.
inline constexpr double kCachedModelAnswerTimeout = 5;

// What the hub answered, or what became of what it sent.
enum class Answer {
    offered,      // it holds the model, newer than the cache's (or the cache has none)
    current,      // it holds the very model the cache holds
    noSuchModel,  // no such repository, folder or file (404; 401 to a request without a token)
    refused,      // 403, or 401 to a request with a token
    slowDown,     // 429
    unreachable,  // no answer, no connection, a 5xx, a page that is not the hub's
    damaged,      // the bytes did not match what the hub announced
    diskFull,     // no room for the download or the conversion
    unreadable,   // a checkpoint laid out in a way the converter cannot read
    failed,       // anything else
    stopped,      // the caller's stop
};

// The one reading of a failure. `sentToken`: whether the requests carried a token, which turns a 401
// from "no such repository" (the hub's answer to anonymous requests for one that does not exist) into
// a refusal.
Answer classify(const std::exception_ptr& error, bool sentToken);
// The failure's cause in the user's words ("the hub refused access (HTTP 403)"), never an internal name.
std::string cause(Answer answer, const std::exception_ptr& error);

// What the cache holds for the variant.
enum class Holding { nothing, model };
// What the table decides.
enum class Serves { fetched, cached, checkpoint, none };
enum class Tells { nothing, download, logLine, error, modelNotFound };
struct Decision {
    Serves serves;
    bool fetches;
    Tells tells;
};
// The table: the repository's answer (`atRepository`) or the checkpoint's, against the cache.
Decision decide(bool atRepository, Answer answer, Holding holding);

struct Request {
    std::string variant;
    std::string repo;
    std::optional<std::filesystem::path> downloadBase;
    std::optional<std::string> token;
    std::optional<std::string> endpoint;
    bool useBackgroundSession = false;
    // Told once, before a download starts: its size when known, and whether a conversion follows.
    ModelDownloadCallback announce;
};

struct Found {
    std::filesystem::path folder;
    std::string folderName;  // the folder's name in the repository (or the converted folder's)
    bool converted = false;  // made from the published checkpoint
};

// The folder the variant's model is loaded from. Throws foundation::CancellationError on a stop,
// HubOutOfReachError when the hub cannot be reached and nothing serves, and WhisperError.modelsUnavailable
// saying the cause otherwise ("Model not found. ..." only when there is no such model).
Found locate(const Request& request, std::stop_token stop);

// The variant's folder of the model repository, fetched into the cache by one snapshot; the hub's errors
// unchanged (a listing naming no folder or several is WhisperError.modelsUnavailable).
std::filesystem::path fetchRepositoryFolder(const hub::HubApi& hub, const std::string& variant, const std::string& repo,
                                            const hub::HubApi::ProgressHandler& progressCallback, std::stop_token stop);

}  // namespace ModelSource

}  // namespace lexiphonic
