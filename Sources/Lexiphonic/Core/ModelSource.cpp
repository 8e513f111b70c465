#include "Lexiphonic/Core/ModelSource.hpp"

#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Lexiphonic/Core/PublishedCheckpoint.hpp"
#include "PelluxCore/Logging.hpp"
#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.hpp"
#include "Platform/CoreML/Whisper/WhisperTensors.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Numbers.hpp"

namespace lexiphonic::ModelSource {

namespace fs = std::filesystem;
using hub::Hub::HubClientError;
using pellux::Logging;

namespace {

constexpr const char* kNotFound = "Model not found. Please check the model or repo name and try again.";

using A = Answer;
using H = Holding;

// The rows' actions.
constexpr Decision kFetchNow{Serves::fetched, Fetch::now, Tells::downloading};
constexpr Decision kNext{Serves::next, Fetch::none, Tells::nothing};
constexpr Decision kCachedQuietly{Serves::cached, Fetch::none, Tells::nothing};
constexpr Decision kCachedSaysWhy{Serves::cached, Fetch::none, Tells::cause};
constexpr Decision kCachedFetchesBehind{Serves::cached, Fetch::background, Tells::background};
constexpr Decision kCachedRejects{Serves::cached, Fetch::none, Tells::cause, true};
constexpr Decision kNewerInPlace{Serves::fetched, Fetch::none, Tells::newer};
constexpr Decision kError{Serves::none, Fetch::none, Tells::error};
constexpr Decision kErrorRejects{Serves::none, Fetch::none, Tells::error, true};
constexpr Decision kFetchAgain{Serves::none, Fetch::none, Tells::mustFetchAgain};
constexpr Decision kOutOfReach{Serves::none, Fetch::none, Tells::outOfReach};
constexpr Decision kNotFoundError{Serves::none, Fetch::none, Tells::modelNotFound};
constexpr Decision kStopped{Serves::none, Fetch::none, Tells::stopped};

// A failure never costs a model the cache holds: it serves, and one log line says why. A newer checkpoint
// is fetched in the background while a model serves, never while a dictation waits. The repository's word
// that it has no such model sends the search on to the published checkpoint.
const std::vector<Rule> kRules = [] {
    constexpr Step R = Step::repository, C = Step::checkpoint, B = Step::background;
    std::vector<Rule> rows = {
        // The model repository. It answers `offered` once its listing names the folder and some file of it
        // is not the cache's (or the cache holds no model), `current` when every file is; the snapshot then
        // fetches what the cache lacks (files it holds are not fetched again).
        {R, A::offered, H::nothing, kFetchNow},
        {R, A::offered, H::incomplete, kFetchNow},
        {R, A::offered, H::model, kCachedFetchesBehind},
        {R, A::current, H::nothing, kFetchNow},
        {R, A::current, H::incomplete, kFetchNow},
        {R, A::current, H::model, kCachedQuietly},
        {R, A::noSuchModel, H::nothing, kNext},
        {R, A::noSuchModel, H::incomplete, kNext},
        {R, A::noSuchModel, H::model, kNext},
        {R, A::unreachable, H::nothing, kOutOfReach},
        {R, A::unreachable, H::incomplete, kFetchAgain},
        {R, A::unreachable, H::model, kCachedSaysWhy},
        {R, A::unconvertible, H::nothing, kError},
        {R, A::unconvertible, H::incomplete, kFetchAgain},
        {R, A::unconvertible, H::model, kCachedSaysWhy},
        {R, A::stopped, H::nothing, kStopped},
        {R, A::stopped, H::incomplete, kStopped},
        {R, A::stopped, H::model, kStopped},
        // The published checkpoint. `offered`: weights whose SHA-256 is not the converted model's;
        // `unconvertible` also when they are weights that failed to convert before.
        {C, A::offered, H::nothing, kFetchNow},
        {C, A::offered, H::incomplete, kFetchNow},
        {C, A::offered, H::model, kCachedFetchesBehind},
        {C, A::current, H::nothing, kFetchNow},
        {C, A::current, H::incomplete, kFetchNow},
        {C, A::current, H::model, kCachedQuietly},
        {C, A::noSuchModel, H::nothing, kNotFoundError},
        {C, A::noSuchModel, H::incomplete, kNotFoundError},
        {C, A::noSuchModel, H::model, kCachedSaysWhy},
        {C, A::unreachable, H::nothing, kOutOfReach},
        {C, A::unreachable, H::incomplete, kFetchAgain},
        {C, A::unreachable, H::model, kCachedSaysWhy},
        {C, A::unreadable, H::nothing, kError},
        {C, A::unreadable, H::incomplete, kError},
        {C, A::unreadable, H::model, kCachedSaysWhy},
        {C, A::unconvertible, H::nothing, kErrorRejects},
        {C, A::unconvertible, H::incomplete, kErrorRejects},
        {C, A::unconvertible, H::model, kCachedRejects},
        {C, A::stopped, H::nothing, kStopped},
        {C, A::stopped, H::incomplete, kStopped},
        {C, A::stopped, H::model, kStopped},
        // The background fetch of a newer checkpoint or repository folder, while the cached model serves.
        // `offered`: it arrived (and converted); `current`: no file of the folder changed after all. A stop
        // leaves the partial download for the next start.
        {B, A::offered, H::model, kNewerInPlace},
        {B, A::current, H::model, kCachedQuietly},
        {B, A::noSuchModel, H::model, kCachedSaysWhy},
        {B, A::refused, H::model, kCachedSaysWhy},
        {B, A::slowDown, H::model, kCachedSaysWhy},
        {B, A::unreachable, H::model, kCachedSaysWhy},
        {B, A::damaged, H::model, kCachedSaysWhy},
        {B, A::diskFull, H::model, kCachedSaysWhy},
        {B, A::unreadable, H::model, kCachedSaysWhy},
        {B, A::unconvertible, H::model, kCachedRejects},
        {B, A::failed, H::model, kCachedSaysWhy},
        {B, A::stopped, H::model, kCachedQuietly},
    };
    // The hub's other failures (a refusal, a request to slow down, damaged bytes, a full disk, a layout
    // unknown to this version, anything else) at the first two steps: what the cache holds serves, a copy
    // with files missing must be fetched again, and with nothing the error says the cause.
    for (const Step step : {R, C})
        for (const Answer answer : {A::refused, A::slowDown, A::damaged, A::diskFull, A::failed, A::unreadable}) {
            if (step == C && answer == A::unreadable) continue;
            rows.push_back({step, answer, H::nothing, kError});
            rows.push_back({step, answer, H::incomplete, kFetchAgain});
            rows.push_back({step, answer, H::model, kCachedSaysWhy});
        }
    return rows;
}();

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
            // A link whose target is missing (a disk not mounted yet) still names the user's model folder.
            const bool dangling = it->is_symlink(kind) && !fs::exists(it->status(kind));
            if (name.starts_with(".") || !(it->is_directory(kind) || dangling)) continue;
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

bool sendsToken(const hub::HubApi& hub) {
    try {
        return hub::HubApi::authorizationValue(hub.bmToken).has_value();
    } catch (const std::exception&) {
        return true;  // a token that cannot be sent is the caller's to fix
    }
}

// The variant's folder in the repository's listing: the pattern that singles it out, its name and files.
struct Listing {
    std::string pattern;
    std::string folder;
    std::vector<std::string> files;
};
// The listing's files, each a path inside the repository folder: a name that would climb out of it (or of
// the staging folder its folder name makes) never came from the hub, so the listing is refused whole.
std::vector<std::string> listRepository(const hub::HubApi& hub, const hub::Hub::Repo& repo, const std::string& pattern,
                                        std::stop_token stop) {
    std::vector<std::string> files = hub.getFilenames(repo, "main", {pattern}, stop);
    for (const std::string& file : files)
        if (!hub::isSafeRepositoryPath(file))
            throw hub::HubApi::EnvironmentError::invalidMetadataError(
                "The server listed a file outside the repository folder: " + foundation::debugQuoted(file));
    return files;
}

Listing findRepositoryFolder(const hub::HubApi& hub, const std::string& variant, const hub::Hub::Repo& repo,
                             std::stop_token stop) {
    std::string pattern = "*" + variant + "/*";
    Logging::debug("Searching for models matching \"" + pattern + "\" in " + describeRepo(repo));
    std::vector<std::string> files = listRepository(hub, repo, pattern, stop);
    std::vector<std::string> names = folderNames(files);
    if (names.size() != 1) {
        if (names.size() > 1) Logging::debug("Multiple models found matching \"" + pattern + "\"");
        pattern = "*openai*" + variant + "/*";
        Logging::debug("Searching for models matching \"" + pattern + "\" in " + describeRepo(repo));
        files = listRepository(hub, repo, pattern, stop);
        names = folderNames(files);
    }
    if (names.empty())
        throw NoSuchModelError("No models found matching \"" + pattern + "\" in " + describeRepo(repo));
    if (names.size() != 1)
        throw WhisperError::modelsUnavailable("Multiple models found matching \"" + pattern + "\" in " + describeRepo(repo));
    return {pattern, names.front(), std::move(files)};
}

// Where a newer copy of the repository's folder is fetched while the cached one serves: a hidden folder
// of the download base, laid out as the download base is.
fs::path repositoryStagingRoot(const hub::HubApi& hub) { return hub.downloadBase / ".next"; }
fs::path repositoryStaging(const hub::HubApi& hub, const std::string& folder) {
    if (!foundation::isPlainPathComponent(folder))
        throw hub::HubApi::EnvironmentError::invalidMetadataError("Not a folder of the repository: " +
                                                                  foundation::debugQuoted(folder));
    return repositoryStagingRoot(hub) / folder;
}

// The staging root once nothing is staged in it: an empty folder left after every update otherwise.
void removeEmptyStagingRoot(const hub::HubApi& hub) { (void)::rmdir(repositoryStagingRoot(hub).c_str()); }

// A link the user put at a model folder's name that leads to no whole model: what the user is told, in one
// line, where it points and why it does not serve. The link is theirs, kept as it is.
std::string linkWithoutModel(const fs::path& link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    const std::string where = error ? std::string("a folder that cannot be read") : target.string();
    if (!fs::exists(link, error))
        return "The model folder " + link.string() + " is a link to " + where +
               ", which is missing (a disk not mounted?); the link is kept, and the model serves once its folder is back";
    return "The model folder " + link.string() + " is a link to " + where +
           ", which holds no whole model; the link is kept: put the whole model there, or remove the link to have it fetched";
}

// A swap of a newer copy that a previous run ended part-way is finished (or undone) before the cache is
// looked at, so the start finds one whole copy under the folder's name.
void finishInterruptedRepositorySwaps(const hub::HubApi& hub) {
    const fs::path root = repositoryStagingRoot(hub);
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(root, error))) return;
    std::vector<fs::path> stagings;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error))
        if (foundation::isPlainPathComponent(it->path().filename().string())) stagings.push_back(it->path());
    for (const fs::path& staging : stagings) {
        try {
            hub.finishInterruptedSwap(staging);
        } catch (const std::exception& failure) {
            Logging::info("A staged copy at " + staging.string() + " was left as it is: " + failure.what());
        }
    }
    removeEmptyStagingRoot(hub);
}

fs::path snapshotRepositoryFolder(const hub::HubApi& hub, const hub::Hub::Repo& repo, const std::string& pattern,
                                  const std::string& name, const hub::HubApi::ProgressHandler& progressCallback,
                                  std::stop_token stop) {
    Logging::debug("Downloading model " + name + "...");
    const fs::path folder = hub.snapshot(
        repo, "main", {pattern},
        hub::HubApi::ProgressHandler([&](const foundation::Progress& progress) {
            Logging::debug("Download progress: " + foundation::format("%.2f", progress.fractionCompleted()));
            if (progressCallback) progressCallback(progress);
        }),
        stop);
    // A stopped snapshot returns early without an error: the folder is not complete.
    if (stop.stop_requested()) throw foundation::CancellationError();
    return folder / name;
}

// One search for the variant's model: the repository, then the published checkpoint. Each answer goes
// through `act`, which does what the table's row says.
class Search {
public:
    Search(const Request& request, std::stop_token stop)
        : request_(request), stop_(stop), hub_(makeHubApi(request)), repo_{request.repo, hub::Hub::RepoType::models} {
        cachedName_ = cachedModelFolderName(hub_.localRepoLocation(repo_), request.variant);
        repositoryCopy_ = cachedName_ && hub_.hasCachedCopy(repo_, {*cachedName_ + "/*"});
        converted_ = PublishedCheckpoint::convertedModel(hub_, request.variant);
        hub_.answerTimeout = holding() == Holding::model ? kCachedModelAnswerTimeout : kAnswerTimeout;
        sentToken_ = sendsToken(hub_);
    }

    Found run() {
        // A link the user put at a model folder's name is theirs: while it leads to no whole model (its
        // target missing, a disk not mounted yet), nothing is fetched or converted over it, online or
        // offline, and the user is told where it points.
        if (holding() != Holding::model) {
            const fs::path repositoryFolder = hub_.localRepoLocation(repo_) / cachedName_.value_or("");
            if (cachedName_ && PublishedCheckpoint::isLinkedModel(repositoryFolder))
                throw WhisperError::modelsUnavailable(linkWithoutModel(repositoryFolder));
            const fs::path convertedFolder = PublishedCheckpoint::convertedFolder(hub_, request_.variant);
            if (PublishedCheckpoint::repository(request_.variant) && PublishedCheckpoint::isLinkedModel(convertedFolder))
                throw WhisperError::modelsUnavailable(linkWithoutModel(convertedFolder));
        }
        Listing listing;
        Answer answer = Answer::offered;
        try {
            listing = findRepositoryFolder(hub_, request_.variant, repo_, stop_);
            // Whether the cached copy is the hub's: one metadata request a file, no bytes.
            if (holding() == Holding::model && hub_.isCachedCopyCurrent(repo_, "main", listing.files, stop_))
                answer = Answer::current;
        } catch (...) {
            repositoryError_ = std::current_exception();
            return act(Step::repository, read(repositoryError_), repositoryError_);
        }
        if (answer == Answer::offered && repositoryCopy_ &&
            PublishedCheckpoint::isLinkedModel(hub_.localRepoLocation(repo_) / *cachedName_))
            return keepLinked(hub_.localRepoLocation(repo_) / *cachedName_, *cachedName_, false,
                              "the newer files of " + request_.repo + " are not put in place");
        const Update behind{request_, std::nullopt, listing.pattern, listing.folder};
        return act(Step::repository, answer, nullptr, [&](bool announce) {
            // The snapshot reports progress while it fetches: the first report with bytes says files are coming.
            std::atomic<bool> announced = !announce || !request_.announce;
            const auto progress = [&](const foundation::Progress& state) {
                if (state.fractionCompleted() <= 0 || state.fractionCompleted() >= 1 || announced.exchange(true)) return;
                request_.announce(std::nullopt, false);
            };
            // A link in the folder's place is the user's: it is neither written through nor replaced.
            const fs::path linked = hub_.localRepoLocation(repo_) / listing.folder;
            if (PublishedCheckpoint::isLinkedModel(linked)) throw WhisperError::modelsUnavailable(linkWithoutModel(linked));
            const fs::path path = snapshotRepositoryFolder(hub_, repo_, listing.pattern, listing.folder, progress, stop_);
            return Found{path, listing.folder, false, std::nullopt};
        }, behind);
    }

private:
    using FetchNow = std::function<Found(bool announce)>;

    Holding holding() const {
        if (repositoryCopy_ || converted_) return Holding::model;
        return cachedName_ ? Holding::incomplete : Holding::nothing;
    }

    // A model folder the user moved elsewhere and linked back serves as it is: a newer model would have
    // to replace the link (or be written through it), so it is not fetched, and one log line says why.
    static Found keepLinked(const fs::path& folder, const std::string& name, bool converted, const std::string& newer) {
        Logging::info("Using the model at " + folder.string() + ": " + newer + ", because the folder is a link to a "
                      "model moved elsewhere; put the folder itself there to have updates");
        return Found{folder, name, converted, std::nullopt};
    }

    Answer read(const std::exception_ptr& error) const {
        return stop_.stop_requested() ? Answer::stopped : classify(error, sentToken_);
    }

    // What the row for (step, answer, what the cache holds) says, done.
    Found act(Step step, Answer answer, std::exception_ptr error, const FetchNow& fetchNow = {},
              const std::optional<Update>& behind = std::nullopt) {
        const Decision decision = decide(step, answer, holding());
        if (decision.rejects) reject(error);
        switch (decision.serves) {
            case Serves::next: return fromCheckpoint();
            case Serves::fetched:
                if (decision.fetch == Fetch::now && fetchNow) {
                    try {
                        return fetchNow(decision.tells == Tells::downloading);
                    } catch (...) {
                        error = std::current_exception();
                    }
                    // A failure's row never fetches: this ends.
                    return act(step, read(error), error);
                }
                break;
            case Serves::cached: {
                // The converted model is the one the hub's checkpoint answer is about. A hub that answered
                // about the files has had them checked as a snapshot would; one that did not has the
                // repository copy's bytes checked, as the offline snapshot does.
                const bool answered = answer == Answer::current || answer == Answer::offered;
                std::optional<Found> found = cachedModel(step == Step::checkpoint && answer == Answer::current, !answered);
                // The repository copy failed its check: the cache holds less than it seemed.
                if (!found) return act(step, answer, error, fetchNow, behind);
                tell(step, decision.tells, answer, error, *found);
                if (decision.fetch == Fetch::background && behind) found->update = *behind;
                return *found;
            }
            case Serves::none: break;
        }
        fail(decision.tells, answer, error);
    }

    // The cached model that serves: the repository copy when its files pass their check (`checkBytes`: the
    // digests too), else (or first, when asked) the converted model; none when neither is left.
    std::optional<Found> cachedModel(bool convertedFirst, bool checkBytes) {
        if (convertedFirst && converted_) return Found{*converted_, converted_->filename().string(), true, std::nullopt};
        if (repositoryCopy_ && !checkBytes)
            return Found{hub_.localRepoLocation(repo_) / *cachedName_, *cachedName_, false, std::nullopt};
        if (repositoryCopy_) {
            try {
                const fs::path folder = hub_.cachedSnapshot(repo_, {*cachedName_ + "/*"}, stop_) / *cachedName_;
                foundation::checkCancellation();
                return Found{folder, *cachedName_, false, std::nullopt};
            } catch (const hub::HubApi::EnvironmentError& cacheError) {
                repositoryCopy_ = false;
                cacheProblem_ = cacheError.message();
            }
        }
        if (converted_) return Found{*converted_, converted_->filename().string(), true, std::nullopt};
        return std::nullopt;
    }

    void tell(Step step, Tells tells, Answer answer, const std::exception_ptr& error, const Found& found) const {
        switch (tells) {
            case Tells::cause:
                Logging::info("Using the cached model at " + found.folder.string() + ": " + cause(answer, error) +
                              (answer == Answer::noSuchModel || answer == Answer::unconvertible ? "" : "; the next start tries again"));
                break;
            case Tells::background:
                Logging::info("Using the cached model at " + found.folder.string() + "; " +
                              (step == Step::checkpoint ? "the newer checkpoint " +
                                                              PublishedCheckpoint::repository(request_.variant).value_or("") +
                                                              " is fetched and converted in the background"
                                                        : "the newer files of " + request_.repo + " are fetched in the background"));
                break;
            default: break;
        }
    }

    void reject(const std::exception_ptr& error) const {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const UnconvertibleCheckpointError& e) {
            PublishedCheckpoint::rejectCheckpoint(hub_, request_.variant, e.checkpoint());
        } catch (...) {
        }
    }

    Found fromCheckpoint() {
        const std::optional<std::string> checkpoint = PublishedCheckpoint::repository(request_.variant);
        if (!checkpoint) {
            const std::exception_ptr none = std::make_exception_ptr(NoSuchModelError(
                "There is no published checkpoint for \"" + request_.variant + "\" either; the variants that have one are " +
                PublishedCheckpoint::variantsWithCheckpoint() + "."));
            return act(Step::checkpoint, Answer::noSuchModel, none);
        }
        hub::HubApi::FileMetadata remote;
        try {
            remote = PublishedCheckpoint::weightsMetadata(hub_, request_.variant, stop_);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            return act(Step::checkpoint, read(error), error);
        }
        const std::optional<std::string> tag =
            converted_ ? coreml::whisper::convertedCheckpointIdentity(*converted_) : std::nullopt;
        const std::optional<std::string> rejected = PublishedCheckpoint::rejectedCheckpoint(hub_, request_.variant);
        Answer answer = Answer::offered;
        std::exception_ptr known;
        if (tag && remote.etag && *tag == *remote.etag) {
            answer = Answer::current;
        } else if (rejected && remote.etag && *rejected == *remote.etag) {
            answer = Answer::unconvertible;
            known = std::make_exception_ptr(UnconvertibleCheckpointError(
                "The checkpoint " + *checkpoint + " (SHA-256 " + *rejected + ") did not convert before; it is fetched again "
                "once the hub offers another", *rejected));
        }
        if (answer == Answer::offered && converted_ && PublishedCheckpoint::isLinkedModel(*converted_))
            return keepLinked(*converted_, converted_->filename().string(), true,
                              "the model of the newer checkpoint " + *checkpoint + " is not converted");
        return act(Step::checkpoint, answer, known, [&](bool announce) {
            // Nor is a link in the converted folder's place converted over.
            const fs::path linked = PublishedCheckpoint::convertedFolder(hub_, request_.variant);
            if (PublishedCheckpoint::isLinkedModel(linked)) throw WhisperError::modelsUnavailable(linkWithoutModel(linked));
            const fs::path folder = PublishedCheckpoint::prepare(hub_, request_.variant, remote,
                                                                 announce ? request_.announce : ModelDownloadCallback{}, stop_);
            return Found{folder, folder.filename().string(), true, std::nullopt};
        }, Update{request_, remote, {}, {}});
    }

    // Nothing serves: the user is told why.
    [[noreturn]] void fail(Tells tells, Answer answer, const std::exception_ptr& error) {
        const std::optional<std::string> checkpoint = PublishedCheckpoint::repository(request_.variant);
        const bool atCheckpoint = error && error != repositoryError_;
        switch (tells) {
            case Tells::stopped: throw foundation::CancellationError();
            case Tells::modelNotFound: {
                std::string details = isNoSuchModelError(repositoryError_)
                                          ? cause(Answer::noSuchModel, repositoryError_)
                                          : "The repository \"" + request_.repo + "\" was not found";
                if (atCheckpoint)
                    details += "\n" + (isNoSuchModelError(error) && checkpoint ? cause(answer, error)
                                       : checkpoint ? "The published checkpoint \"" + *checkpoint + "\" was not found either"
                                                    : cause(answer, error));
                throw WhisperError::modelsUnavailable(std::string(kNotFound) + "\nError: " + details);
            }
            case Tells::outOfReach:
                throw HubOutOfReachError("The model \"" + request_.variant + "\" is not in the cache and " + cause(answer, error) +
                                         "; it is fetched once the hub answers");
            case Tells::mustFetchAgain: {
                if (cacheProblem_.empty() && cachedName_) {
                    try {
                        hub_.cachedSnapshot(repo_, {*cachedName_ + "/*"}, stop_);
                    } catch (const hub::HubApi::EnvironmentError& cacheError) {
                        cacheProblem_ = cacheError.message();
                    }
                }
                if (answer == Answer::unreachable)
                    throw HubOutOfReachError("The model \"" + request_.variant +
                                             "\" must be fetched again, and the hub cannot be reached: " + cacheProblem_);
                throw WhisperError::modelsUnavailable("The model \"" + request_.variant + "\" must be fetched again, and " +
                                                      cause(answer, error) + ": " + cacheProblem_);
            }
            default: break;
        }
        const std::string what = atCheckpoint ? "The published checkpoint \"" + checkpoint.value_or("") + "\" could not be prepared: "
                                              : "The model \"" + request_.variant + "\" could not be fetched: ";
        throw WhisperError::modelsUnavailable(what + cause(answer, error) +
                                              (answer == Answer::slowDown ? ": try again in a few minutes" : ""));
    }

    static bool isNoSuchModelError(const std::exception_ptr& error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const NoSuchModelError&) {
            return true;
        } catch (...) {
        }
        return false;
    }

    const Request& request_;
    std::stop_token stop_;
    hub::HubApi hub_;
    hub::Hub::Repo repo_;
    std::optional<std::string> cachedName_;
    bool repositoryCopy_ = false;  // complete, as a finished snapshot left it
    std::optional<fs::path> converted_;
    bool sentToken_ = false;
    std::exception_ptr repositoryError_;
    std::string cacheProblem_;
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
    } catch (const UnconvertibleCheckpointError&) {
        return Answer::unconvertible;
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
        case Answer::unconvertible: return detail;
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

const std::vector<Rule>& rules() { return kRules; }

Decision decide(Step step, Answer answer, Holding holding) {
    for (const Rule& rule : kRules)
        if (rule.step == step && rule.answer == answer && rule.holding == holding) return rule.decision;
    throw std::logic_error("The model source's table has no row for this step, answer and cache");
}

Found locate(const Request& request, std::stop_token stop) { return Search(request, stop).run(); }

void mendCache(const Request& request) {
    const hub::HubApi hub = makeHubApi(request);
    finishInterruptedRepositorySwaps(hub);
    PublishedCheckpoint::mendConverted(hub, request.variant);
}

fs::path fetchRepositoryFolder(const hub::HubApi& hub, const std::string& variant, const std::string& repoId,
                               const hub::HubApi::ProgressHandler& progressCallback, std::stop_token stop) {
    const hub::Hub::Repo repo{repoId, hub::Hub::RepoType::models};
    const Listing listing = findRepositoryFolder(hub, variant, repo, stop);
    return snapshotRepositoryFolder(hub, repo, listing.pattern, listing.folder, progressCallback, stop);
}

// ---- The background update

BackgroundUpdate::BackgroundUpdate(Update update, Idle idle, SwapIn swapIn, Done done)
    : update_(std::move(update)), idle_(std::move(idle)), swapIn_(std::move(swapIn)), done_(std::move(done)) {
    thread_ = std::jthread([this](std::stop_token stop) {
        try {
            run(stop);
        } catch (...) {
            Logging::error("The background update of the model failed: " + foundation::localizedDescription(std::current_exception()));
        }
        std::lock_guard lock(mutex_);
        finished_ = true;
        ended_.notify_all();
    });
}

BackgroundUpdate::~BackgroundUpdate() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

bool BackgroundUpdate::stop(std::chrono::steady_clock::time_point deadline) {
    thread_.request_stop();
    std::unique_lock lock(mutex_);
    return ended_.wait_until(lock, deadline, [&] { return finished_; });
}

void BackgroundUpdate::run(std::stop_token stop) {
    // Dictations come first: this thread yields the CPU to them (Linux sets a nice value per thread).
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    // The job's stop ends what it calls that looks for one (a model load, the tokenizer's fetch).
    foundation::CancellationScope scope(stop);
    const hub::HubApi hub = makeHubApi(update_.request);
    const std::string& variant = update_.request.variant;
    const hub::Hub::Repo repo{update_.request.repo, hub::Hub::RepoType::models};
    const bool checkpoint = update_.remote.has_value();
    const std::string what = checkpoint ? "The newer checkpoint " + PublishedCheckpoint::repository(variant).value_or("")
                                        : "The newer files of " + update_.request.repo;
    fs::path live;
    std::function<void()> swap;
    std::exception_ptr error;
    Answer answer = Answer::offered;
    try {
        if (checkpoint) {
            const fs::path staged = PublishedCheckpoint::stagingFolder(hub, variant);
            live = PublishedCheckpoint::convertedFolder(hub, variant);
            // The conversion takes every CPU for a while: it waits for the dictation under way.
            PublishedCheckpoint::prepare(hub, variant, *update_.remote, {}, stop, staged, [&] {
                if (idle_) idle_(stop);
            });
            swap = [&hub, &variant] { PublishedCheckpoint::putStagedInPlace(hub, variant); };
        } else {
            const fs::path staging = repositoryStaging(hub, update_.folder);
            live = hub.localRepoLocation(repo) / update_.folder;
            const bool changed = hub.snapshotBeside(repo, "main", {update_.pattern}, staging, {}, stop);
            if (stop.stop_requested()) throw foundation::CancellationError();
            if (!changed) {
                answer = Answer::current;
                (void)foundation::removeTreeNoFollow(staging);
                removeEmptyStagingRoot(hub);
            }
            swap = [&hub, &repo, staging, this] {
                hub.swapInStaged(repo, update_.folder, staging);
                removeEmptyStagingRoot(hub);
            };
        }
    } catch (...) {
        error = std::current_exception();
        answer = stop.stop_requested() ? Answer::stopped : classify(error, sendsToken(hub));
    }
    const Decision decision = decide(Step::background, answer, Holding::model);
    if (decision.rejects) {
        try {
            std::rethrow_exception(error);
        } catch (const UnconvertibleCheckpointError& e) {
            PublishedCheckpoint::rejectCheckpoint(hub, variant, e.checkpoint());
        } catch (...) {
        }
    }
    if (decision.tells == Tells::cause)
        Logging::info(what + " could not be " + (checkpoint ? "prepared" : "fetched") + " in the background: " +
                      cause(answer, error) + "; the cached model serves" +
                      (answer == Answer::unconvertible ? "" : ", and the next start tries again"));
    if (decision.serves != Serves::fetched) return;
    swapIn_(swap);
    if (decision.tells == Tells::newer)
        Logging::info(checkpoint ? "The newer model converted from " + PublishedCheckpoint::repository(variant).value_or("") +
                                       " is in place at " + live.string() + "; it serves from its next load"
                                 : what + " are in place at " + live.string() + "; they serve from the next load");
    if (done_) done_(live);
}

}  // namespace lexiphonic::ModelSource
