#pragma once
// Where the facade's model comes from: the variant's folder in the model repository, the copy of it in the
// cache, or the checkpoint the model's maker publishes, converted into the cache. Every answer of the hub
// is read once, into an Answer, and one table (`decide`) says for each step, answer and cache content which
// folder serves, whether the model is fetched (now, or in the background while the cached one serves) and
// what the user is told; the search does what the row says and nothing else. A model in the cache that can
// serve is never given up for a failure, and a dictation never waits for a download while it is there.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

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

// Seconds the hub gets to answer a listing or a file's metadata: a hub that takes the connection and never
// answers must not hold a dictation for a minute. Short while a model in the cache can serve; with nothing
// cached, short enough that the user hears why within 15 s.
inline constexpr double kCachedModelAnswerTimeout = 5;
inline constexpr double kAnswerTimeout = 10;
// How long a start waits for a swap of the model that another process has under way (renames, and the
// older copy's removal) before it looks for the model as it stands: a holder that is stuck or stopped
// must not hold the start for good.
inline constexpr std::chrono::milliseconds kSwapWait{15000};

// What the hub answered, or what became of what it sent.
enum class Answer {
    offered,        // it holds the model, newer than the cache's (or the cache has none); in the background: it arrived
    current,        // it holds the very model the cache holds
    noSuchModel,    // no such repository, folder or file (404; 401 to a request without a token)
    refused,        // 403, or 401 to a request with a token
    slowDown,       // 429
    unreachable,    // no answer, no connection, a 5xx, a page that is not the hub's
    damaged,        // the bytes did not match what the hub announced
    diskFull,       // no room for the download or the conversion
    unreadable,     // a checkpoint whose small files the converter cannot read (known before its weights come)
    unconvertible,  // weights that failed to convert, or the hub offers weights that did before
    failed,         // anything else
    stopped,        // the caller's stop
};
inline constexpr int kAnswerCount = 12;

// The one reading of a failure. `sentToken`: whether the requests carried a token, which turns a 401
// from "no such repository" (the hub's answer to anonymous requests for one that does not exist) into
// a refusal.
Answer classify(const std::exception_ptr& error, bool sentToken);
// The failure's cause in the user's words ("the hub refused access (HTTP 403)"), never an internal name.
std::string cause(Answer answer, const std::exception_ptr& error);

// Where the search stands: asking the model repository, asking for the published checkpoint, or fetching
// a newer checkpoint in the background while the cached model serves.
enum class Step { repository, checkpoint, background };
// What the cache holds for the variant: nothing, a repository copy with files missing (a stopped download,
// a damaged file removed), or a model that can serve (a complete copy, a converted model).
enum class Holding { nothing, incomplete, model };

// What serves: the step after this one (the checkpoint), the folder fetched, the cached model, or nothing.
enum class Serves { next, fetched, cached, none };
// Whether the model is fetched: not at all, now (the caller waits), or in the background.
enum class Fetch { none, now, background };
// What the user is told.
enum class Tells {
    nothing,
    downloading,     // "Downloading …", once bytes arrive (the caller's announce)
    cause,           // one log line: the cached model serves, and why the hub's answer changed nothing
    background,      // one log line: a newer model is fetched in the background
    newer,           // one log line: the newer model is in place for the next facade
    error,           // the error, with its cause
    mustFetchAgain,  // the error: the cached copy is incomplete and the hub's answer prevents repairing it
    outOfReach,      // the error: nothing usable is cached and the hub cannot be reached
    modelNotFound,   // the error: neither the repository nor the published checkpoint has the model
    stopped,         // the caller's stop: foundation::CancellationError
};
struct Decision {
    Serves serves;
    Fetch fetch;
    Tells tells;
    // The checkpoint is remembered by its SHA-256 as one that does not convert, and its weights deleted:
    // it is not fetched again until the hub offers another.
    bool rejects = false;
    bool operator==(const Decision&) const = default;
};
struct Rule {
    Step step;
    Answer answer;
    Holding holding;
    Decision decision;
};
// The table, every row of it.
const std::vector<Rule>& rules();
// The row for (step, answer, holding). The background step runs only while a model serves: it has rows
// for Holding::model alone, and asking it for another is a logic error.
Decision decide(Step step, Answer answer, Holding holding);

struct Request {
    std::string variant;
    std::string repo;
    std::optional<std::filesystem::path> downloadBase;
    std::optional<std::string> token;
    std::optional<std::string> endpoint;
    bool useBackgroundSession = false;
    // Told once, when the first bytes of a download the caller waits for arrive: its size when known, and
    // whether a conversion follows.
    ModelDownloadCallback announce;
    // How long mendCache waits for another process's swap of the model to end.
    std::chrono::milliseconds swapWait = kSwapWait;
};

// A newer model, to be fetched while the cached model serves: the published checkpoint whose weights
// `remote` describes (converted once fetched), else the repository's folder `folder`, listed by `pattern`.
struct Update {
    Request request;
    std::optional<hub::HubApi::FileMetadata> remote;
    std::string pattern;
    std::string folder;
    // For tests that end the update there: called once the record of the variant's newest copy names the
    // one about to be put in place, before its swap.
    std::function<void()> afterNewestRecorded = nullptr;
};

struct Found {
    std::filesystem::path folder;
    std::string folderName;  // the folder's name in the repository (or the converted folder's)
    bool converted = false;  // made from the published checkpoint
    std::optional<Update> update;
};

// Mends what a run that ended early left in the cache, before anything looks there. A swap of a newer
// model that another process has under way is waited for first, so that nothing reads between its renames
// (at most `swapWait`: then one log line says so, and the cache is read as it stands). A swap of a newer
// repository copy or converted model ended part-way is finished with the new copy in place (or undone,
// where the new copy is not whole), and what it left beside is removed. Then the variant keeps one model:
// once its newest copy is there whole (the user's link at a model folder's name, else the copy of the
// other format that replaced the older, as recorded beside the converted folder), the other format's copy
// goes. Nothing is removed through a link the user put in a model folder's place, nor the link, and no swap
// is finished over it; what an update fetched for the variant while its model folder became such a link is
// removed (one line says how much that freed). What a swap or conversion of this process (or a live other)
// is using is left alone. A look-up (locate) then only reads.
void mendCache(const Request& request);

// The folder the variant's model is loaded from now, and the update to run in the background when the
// table says so. Reads the cache and never renames or removes anything there (mendCache does); it only
// records which copy the hub called current or was fetched, where the cache holds the other format's too.
// A link at a model folder's name is the variant's model: it serves when it leads to a whole model, and
// nothing of either format is fetched over or beside it, nor served in its place. Throws foundation::CancellationError on a stop, HubOutOfReachError when the hub cannot be
// reached and nothing serves, and WhisperError.modelsUnavailable saying the cause otherwise ("Model not
// found. ..." only when there is no such model).
Found locate(const Request& request, std::stop_token stop);

// Runs an Update on a thread of its own, beside the folder in use: fetches the newer checkpoint (resuming
// what a stopped one left) and, once `idle` has returned (the caller waits there for the dictation under
// way to end), converts it; or snapshots the repository's folder into a staging copy, fetching only the
// files that changed. Then `swapIn` runs the step that puts the new folder in place whole (the caller runs
// it when no load of the folder is under way), and `done` is told the folder. A model folder that became the
// user's link meanwhile takes no update: that step removes what the update fetched instead (one line says how
// much that freed), and `done` is not told. A failure is logged as the table says; the cached model keeps
// serving. Destruction stops it and waits for it.
class BackgroundUpdate {
public:
    using SwapIn = std::function<void(const std::function<void()>& swap)>;
    using Done = std::function<void(const std::filesystem::path& folder)>;
    using Idle = std::function<void(std::stop_token)>;
    BackgroundUpdate(Update update, Idle idle, SwapIn swapIn, Done done);
    ~BackgroundUpdate();
    BackgroundUpdate(const BackgroundUpdate&) = delete;
    BackgroundUpdate& operator=(const BackgroundUpdate&) = delete;

    // Asks it to stop (a transfer ends at once; the partial download stays for the next start) and waits
    // until it has ended or `deadline` has passed. True when it has ended.
    bool stop(std::chrono::steady_clock::time_point deadline);

private:
    void run(std::stop_token stop);

    Update update_;
    Idle idle_;
    SwapIn swapIn_;
    Done done_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool finished_ = false;
    std::jthread thread_;
};

// The variant's folder of the model repository, fetched into the cache by one snapshot; the hub's errors
// unchanged (a listing naming no folder or several is WhisperError.modelsUnavailable).
std::filesystem::path fetchRepositoryFolder(const hub::HubApi& hub, const std::string& variant, const std::string& repo,
                                            const hub::HubApi::ProgressHandler& progressCallback, std::stop_token stop);

}  // namespace ModelSource

}  // namespace lexiphonic
