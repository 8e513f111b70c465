#include "Lexiphonic/Core/ModelSource.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "Lexiphonic/Core/PublishedCheckpoint.hpp"
#include "PelluxCore/Logging.hpp"
#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.hpp"
#include "Platform/CoreML/Whisper/WhisperTensors.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Numbers.hpp"

namespace lexiphonic::ModelSource {

namespace fs = std::filesystem;
using hub::Hub::HubClientError;
using pellux::Logging;

namespace {

constexpr const char* kNotFound = "Model not found. Please check the model or repo name and try again.";

struct Rule {
    bool atRepository;
    Answer answer;
    Holding holding;
    Decision decision;
};

// What serves, what is fetched and what the user is told. A failure never costs a model the cache holds:
// it serves, and one log line says why. The repository's word that it has no such model sends the search
// on to the published checkpoint.
constexpr Decision kFetch{Serves::fetched, true, Tells::download};
constexpr Decision kCached{Serves::cached, false, Tells::logLine};
constexpr Decision kFail{Serves::none, false, Tells::error};
constexpr std::array kRules{
    Rule{true, Answer::offered, Holding::nothing, kFetch},
    Rule{true, Answer::offered, Holding::model, kFetch},
    Rule{true, Answer::noSuchModel, Holding::nothing, {Serves::checkpoint, false, Tells::nothing}},
    Rule{true, Answer::noSuchModel, Holding::model, {Serves::checkpoint, false, Tells::nothing}},
    Rule{false, Answer::offered, Holding::nothing, kFetch},
    Rule{false, Answer::offered, Holding::model, kFetch},
    Rule{false, Answer::current, Holding::model, {Serves::cached, false, Tells::nothing}},
    Rule{false, Answer::noSuchModel, Holding::nothing, {Serves::none, false, Tells::modelNotFound}},
    Rule{false, Answer::noSuchModel, Holding::model, kCached},
};

// Whether the error, or one it wraps, says the disk is full.
bool saysDiskFull(const std::exception_ptr& error, int depth = 0) {
    if (!error || depth > 4) return false;
    static const std::string noSpace = std::strerror(ENOSPC);
    try {
        std::rethrow_exception(error);
    } catch (const NotEnoughDiskSpaceError&) {
        return true;
    } catch (const fs::filesystem_error& e) {
        return e.code() == std::errc::no_space_on_device;
    } catch (const HubClientError& e) {
        return e.localizedDescription().find(noSpace) != std::string::npos || saysDiskFull(e.underlyingError(), depth + 1);
    } catch (const std::exception& e) {
        return std::string(e.what()).find(noSpace) != std::string::npos;
    } catch (...) {
        return false;
    }
}

std::string describeRepo(const hub::Hub::Repo& repo) {
    return "Repo(id: \"" + repo.id + "\", type: " + std::string(hub::Hub::rawValue(repo.type)) + ")";
}

// The distinct first path components, in listing order.
std::vector<std::string> folderNames(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const auto& path : paths) {
        std::string name = path.substr(0, path.find('/'));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

// The variant's folder among those cached, chosen as a listing's would be: the one pattern A singles
// out, else the one pattern B does.
std::optional<std::string> cachedModelFolderName(const fs::path& repoFolder, const std::string& variant) {
    for (const std::string& glob : {"*" + variant + "/*", "*openai*" + variant + "/*"}) {
        std::vector<std::string> paths;
        std::error_code error;
        for (fs::directory_iterator it(repoFolder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            std::error_code kind;
            if (name.starts_with(".") || !it->is_directory(kind)) continue;
            if (::fnmatch(glob.c_str(), (name + "/").c_str(), 0) == 0) paths.push_back(name + "/");
        }
        if (paths.size() == 1) return paths.front().substr(0, paths.front().size() - 1);
    }
    return std::nullopt;
}

hub::HubApi makeHubApi(const Request& request) {
    hub::HubApi hub({.downloadBase = request.downloadBase,
                     .bmToken = request.token,
                     .endpoint = request.endpoint,
                     .useBackgroundSession = request.useBackgroundSession});
    // What serves when the hub fails is decided here, not by the snapshot's own fall-back.
    hub.useOfflineMode = false;
    return hub;
}

// One search for the variant's model: the repository, then the published checkpoint.
class Search {
public:
    Search(const Request& request, std::stop_token stop)
        : request_(request), stop_(stop), hub_(makeHubApi(request)), repo_{request.repo, hub::Hub::RepoType::models} {
        cachedName_ = cachedModelFolderName(hub_.localRepoLocation(repo_), request.variant);
        repositoryCopy_ = cachedName_.has_value();
        converted_ = PublishedCheckpoint::convertedModel(hub_, request.variant);
        // The one answer timeout: short while a model in the cache can serve (a repository copy that a
        // stopped download left incomplete cannot, and is checked only when the hub fails).
        if (converted_ || (cachedName_ && hub_.hasCachedCopy(repo_, {*cachedName_ + "/*"})))
            hub_.answerTimeout = kCachedModelAnswerTimeout;
        try {
            sentToken_ = hub::HubApi::authorizationValue(hub_.bmToken).has_value();
        } catch (const std::exception&) {
            sentToken_ = true;  // a token that cannot be sent is the caller's to fix
        }
    }

    Found run() {
        try {
            return fromRepository();
        } catch (...) {
            repositoryError_ = std::current_exception();
        }
        const Answer answer = read(repositoryError_);
        if (decide(true, answer, holding()).serves != Serves::checkpoint) return fallBack(answer, repositoryError_, true);
        return fromCheckpoint();
    }

private:
    Holding holding() const { return repositoryCopy_ || converted_ ? Holding::model : Holding::nothing; }

    Answer read(const std::exception_ptr& error) const {
        const Answer answer = stop_.stop_requested() ? Answer::stopped : classify(error, sentToken_);
        if (answer == Answer::stopped) throw foundation::CancellationError();
        return answer;
    }

    Found fromRepository() {
        // The snapshot reports progress only while it fetches: the first report says files are coming.
        bool announced = false;
        const auto progress = [&](const foundation::Progress& state) {
            if (announced || state.fractionCompleted() >= 1 || !request_.announce) return;
            announced = true;
            request_.announce(std::nullopt, false);
        };
        const fs::path folder = fetchRepositoryFolder(hub_, request_.variant, request_.repo, progress, stop_);
        return {folder, folder.filename().string(), false};
    }

    Found fromCheckpoint() {
        const std::optional<std::string> checkpoint = PublishedCheckpoint::repository(request_.variant);
        if (!checkpoint)
            fail(Tells::modelNotFound, Answer::noSuchModel, repositoryError_,
                 "There is no published checkpoint for \"" + request_.variant + "\" either; the variants that have one are " +
                     PublishedCheckpoint::variantsWithCheckpoint() + ".");
        hub::HubApi::FileMetadata remote;
        try {
            remote = PublishedCheckpoint::weightsMetadata(hub_, request_.variant, stop_);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            return fallBack(read(error), error, false);
        }
        const std::optional<std::string> tag =
            converted_ ? coreml::whisper::convertedCheckpointIdentity(*converted_) : std::nullopt;
        const Answer answer = tag && remote.etag && *tag == *remote.etag ? Answer::current : Answer::offered;
        if (!decide(false, answer, holding()).fetches) return {*converted_, converted_->filename().string(), true};
        try {
            const fs::path folder = PublishedCheckpoint::prepare(hub_, request_.variant, remote, request_.announce, stop_);
            return {folder, folder.filename().string(), true};
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            return fallBack(read(error), error, false);
        }
    }

    // A failure: the table says whether the cache serves or the user is told why not.
    Found fallBack(Answer answer, const std::exception_ptr& error, bool atRepository) {
        const Decision decision = decide(atRepository, answer, holding());
        if (decision.serves != Serves::cached) fail(decision.tells, answer, error, {});
        const std::string why = cause(answer, error);
        std::string cacheProblem;
        if (repositoryCopy_) {
            try {
                const fs::path folder = hub_.cachedSnapshot(repo_, {*cachedName_ + "/*"}, stop_) / *cachedName_;
                foundation::checkCancellation();
                Logging::info("Using the cached model at " + folder.string() + ": " + why);
                return {folder, *cachedName_, false};
            } catch (const hub::HubApi::EnvironmentError& cacheError) {
                cacheProblem = cacheError.message();
            }
        }
        if (converted_) {
            Logging::info("Using the converted model at " + converted_->string() + ": " + why +
                          (answer == Answer::noSuchModel || answer == Answer::current ? "" : "; the next start tries again"));
            return {*converted_, converted_->filename().string(), true};
        }
        if (answer == Answer::unreachable)
            throw HubOutOfReachError("The model \"" + request_.variant + "\" must be fetched again, and the hub cannot be reached: " +
                                     cacheProblem);
        throw WhisperError::modelsUnavailable("The model \"" + request_.variant + "\" must be fetched again, and " + why +
                                              ": " + cacheProblem);
    }

    // Nothing serves: the user is told why.
    [[noreturn]] void fail(Tells tells, Answer answer, const std::exception_ptr& error, const std::string& note) {
        const std::optional<std::string> checkpoint = PublishedCheckpoint::repository(request_.variant);
        const bool atCheckpoint = error && error != repositoryError_;
        if (tells == Tells::modelNotFound) {
            std::string details = isNoSuchModelError(repositoryError_)
                                      ? cause(answer, repositoryError_)
                                      : "The repository \"" + request_.repo + "\" was not found";
            if (atCheckpoint)
                details += "\n" + (isNoSuchModelError(error) ? cause(answer, error)
                                                             : "The published checkpoint \"" + checkpoint.value_or("") +
                                                                   "\" was not found either");
            if (!note.empty()) details += "\n" + note;
            throw WhisperError::modelsUnavailable(std::string(kNotFound) + "\nError: " + details);
        }
        if (answer == Answer::unreachable)
            throw HubOutOfReachError("The model \"" + request_.variant + "\" is not in the cache and " + cause(answer, error) +
                                     "; it is fetched once the hub answers");
        const std::string what = atCheckpoint ? "The published checkpoint \"" + checkpoint.value_or("") + "\" could not be prepared: "
                                              : "The model \"" + request_.variant + "\" could not be fetched: ";
        throw WhisperError::modelsUnavailable(what + cause(answer, error) +
                                              (answer == Answer::slowDown ? ": try again in a few minutes" : ""));
    }

    static bool isNoSuchModelError(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const NoSuchModelError&) {
            return true;
        } catch (...) {
            return false;
        }
    }

    const Request& request_;
    std::stop_token stop_;
    hub::HubApi hub_;
    hub::Hub::Repo repo_;
    std::optional<std::string> cachedName_;
    bool repositoryCopy_ = false;
    std::optional<fs::path> converted_;
    bool sentToken_ = false;
    std::exception_ptr repositoryError_;
};

}  // namespace

Answer classify(const std::exception_ptr& error, bool sentToken) {
    if (!error) return Answer::failed;
    if (saysDiskFull(error)) return Answer::diskFull;
    if (hub::HubApi::hubCannotBeReached(error)) return Answer::unreachable;
    try {
        std::rethrow_exception(error);
    } catch (const foundation::CancellationError&) {
        return Answer::stopped;
    } catch (const NoSuchModelError&) {
        return Answer::noSuchModel;
    } catch (const UnreadableCheckpointError&) {
        return Answer::unreadable;
    } catch (const coreml::whisper::WhisperModelError&) {
        return Answer::unreadable;
    } catch (const HubClientError& e) {
        switch (e.errorCase()) {
            case HubClientError::Case::fileNotFound: return Answer::noSuchModel;
            case HubClientError::Case::authorizationRequired:
                return e.statusCode() == 403 || sentToken ? Answer::refused : Answer::noSuchModel;
            case HubClientError::Case::httpStatusCode: return e.statusCode() == 429 ? Answer::slowDown : Answer::failed;
            default: return Answer::failed;
        }
    } catch (const hub::HubApi::EnvironmentError& e) {
        return e.errorCase() == hub::HubApi::EnvironmentError::Case::fileIntegrityError ? Answer::damaged : Answer::failed;
    } catch (...) {
        return Answer::failed;
    }
}

std::string cause(Answer answer, const std::exception_ptr& error) {
    // The error's own words, without the case names of its type.
    std::string detail;
    int status = 0;
    try {
        if (error) std::rethrow_exception(error);
    } catch (const HubClientError& e) {
        detail = e.localizedDescription();
        status = static_cast<int>(e.statusCode());
    } catch (const hub::HubApi::EnvironmentError& e) {
        detail = e.message();
    } catch (const WhisperError& e) {
        detail = e.message();
    } catch (...) {
        detail = foundation::localizedDescription(std::current_exception());
    }
    switch (answer) {
        case Answer::refused:
            return "the hub refused access (HTTP " + std::to_string(status ? status : 401) + ")" +
                   (status == 403 ? "" : ": check the token the app is given");
        case Answer::slowDown: return "the hub asked to slow down (HTTP 429)";
        case Answer::unreachable: return "the hub cannot be reached (" + detail + ")";
        case Answer::damaged: return "the download's bytes did not match what the hub announced (" + detail + ")";
        case Answer::diskFull: return detail.starts_with("The disk is full") ? detail : "the disk is full (" + detail + ")";
        case Answer::unreadable: return "the checkpoint's layout is unknown to this version: " + detail;
        case Answer::noSuchModel:
            try {
                if (error) std::rethrow_exception(error);
            } catch (const WhisperError& e) {
                return e.message();
            } catch (...) {
            }
            return "the hub has no such model (" + detail + ")";
        case Answer::offered:
        case Answer::current:
        case Answer::stopped:
        case Answer::failed: break;
    }
    return detail;
}

Decision decide(bool atRepository, Answer answer, Holding holding) {
    for (const Rule& rule : kRules)
        if (rule.atRepository == atRepository && rule.answer == answer && rule.holding == holding) return rule.decision;
    // Every other failure, at either step: the cache serves when it holds a model, else the user is told.
    return holding == Holding::model ? kCached : kFail;
}

Found locate(const Request& request, std::stop_token stop) { return Search(request, stop).run(); }

fs::path fetchRepositoryFolder(const hub::HubApi& hub, const std::string& variant, const std::string& repoId,
                               const hub::HubApi::ProgressHandler& progressCallback, std::stop_token stop) {
    const hub::Hub::Repo repo{repoId, hub::Hub::RepoType::models};
    std::string pattern = "*" + variant + "/*";
    Logging::debug("Searching for models matching \"" + pattern + "\" in " + describeRepo(repo));
    std::vector<std::string> names = folderNames(hub.getFilenames(repo, "main", {pattern}, stop));
    if (names.size() != 1) {
        if (names.size() > 1) Logging::debug("Multiple models found matching \"" + pattern + "\"");
        pattern = "*openai*" + variant + "/*";
        Logging::debug("Searching for models matching \"" + pattern + "\" in " + describeRepo(repo));
        names = folderNames(hub.getFilenames(repo, "main", {pattern}, stop));
    }
    if (names.empty())
        throw NoSuchModelError("No models found matching \"" + pattern + "\" in " + describeRepo(repo));
    if (names.size() != 1)
        throw WhisperError::modelsUnavailable("Multiple models found matching \"" + pattern + "\" in " + describeRepo(repo));
    Logging::debug("Downloading model " + names.front() + "...");
    const fs::path folder = hub.snapshot(
        repo, "main", {pattern},
        hub::HubApi::ProgressHandler([&](const foundation::Progress& progress) {
            Logging::debug("Download progress: " + foundation::format("%.2f", progress.fractionCompleted()));
            if (progressCallback) progressCallback(progress);
        }),
        stop);
    // A stopped snapshot returns early without an error: the folder is not complete.
    if (stop.stop_requested()) throw foundation::CancellationError();
    return folder / names.front();
}

}  // namespace lexiphonic::ModelSource
