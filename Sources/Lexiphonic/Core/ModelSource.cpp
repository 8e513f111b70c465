#include "Lexiphonic/Core/ModelSource.hpp"

#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include "Platform/Foundation/OutOfMemory.hpp"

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

// A failure that is memory running out, in the words every such failure is told in: "Out of memory: "
// and what could not be done, then what the allocation was for where it says; nothing for another.
std::optional<std::string> outOfMemoryWords(const std::string& what, const std::exception_ptr& error) {
    const std::optional<std::string> need = hub::HubApi::outOfMemoryIn(error);
    if (!need) return std::nullopt;
    return std::string(foundation::outOfMemoryPrefix) + what + (need->empty() ? "" : " (" + *need + ")");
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
// out, else the one pattern B does. Where neither singles one out (another build of the variant matches
// both), the one the user moved elsewhere and linked back is the variant's: it is the folder they chose
// to keep, and another served in its place would be another model.
std::optional<std::string> cachedModelFolderName(const fs::path& repoFolder, const std::string& variant) {
    const std::array<std::string, 2> patterns = {"*" + variant + "/*", "*openai*" + variant + "/*"};
    std::vector<std::string> links;  // among the names pattern A matches
    for (const std::string& glob : patterns) {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(repoFolder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            std::error_code kind;
            // A link whose target is missing (a disk not mounted yet) still names the user's model folder.
            const bool link = it->is_symlink(kind);
            const bool dangling = link && !fs::exists(it->status(kind));
            if (name.starts_with(".") || !(it->is_directory(kind) || dangling)) continue;
            if (::fnmatch(glob.c_str(), (name + "/").c_str(), 0) != 0) continue;
            names.push_back(name);
            if (link && &glob == &patterns.front()) links.push_back(name);
        }
        if (names.size() == 1) return names.front();
    }
    if (links.size() == 1) return links.front();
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

// Where a chain of links ends: each link read from the folder it is in, at most as many as the kernel
// follows; the folders on the way are resolved where they exist. `loops` when the chain does not end.
struct LinkEnd {
    fs::path path;
    bool loops = false;
};
LinkEnd followLinks(const fs::path& link) {
    constexpr int kMaximumLinks = 40;  // the kernel's own bound (ELOOP)
    // Resolved where the folders on the way can be, else as written.
    const auto resolved = [](const fs::path& path) {
        std::error_code error;
        const fs::path real = fs::weakly_canonical(path, error);
        return (error || real.empty() ? path : real).lexically_normal();
    };
    fs::path at = link;
    for (int followed = 0; followed < kMaximumLinks; ++followed) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(at, error))) return {resolved(at), false};
        const fs::path target = fs::read_symlink(at, error);
        if (error) return {at, false};
        at = target.is_absolute() ? target : resolved(at.parent_path()) / target;
    }
    return {at.lexically_normal(), true};
}

// The mount points /etc/fstab names, as written there (its octal escapes for blanks undone).
std::vector<fs::path> fstabMountPoints() {
    std::vector<fs::path> points;
    const std::optional<std::string> table = foundation::readFileBounded("/etc/fstab", 1 << 20);
    if (!table) return points;
    size_t start = 0;
    while (start < table->size()) {
        size_t end = table->find('\n', start);
        if (end == std::string::npos) end = table->size();
        const std::string line = table->substr(start, end - start);
        start = end + 1;
        std::vector<std::string> fields;
        for (size_t at = line.find_first_not_of(" \t"); at != std::string::npos && fields.size() < 2;
             at = line.find_first_not_of(" \t", at)) {
            const size_t stop = std::min(line.find_first_of(" \t", at), line.size());
            fields.push_back(line.substr(at, stop - at));
            at = stop;
        }
        if (fields.size() < 2 || fields[0].starts_with("#")) continue;
        const std::string& field = fields[1];
        std::string point;
        for (size_t i = 0; i < field.size(); ++i) {
            const auto octal = [&](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
            if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
                point += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
                i += 3;
            } else {
                point += field[i];
            }
        }
        points.emplace_back(point);
    }
    return points;
}

// Where the system keeps folders for disks to be mounted on: /mnt and /media, a folder in either (made for
// a disk mounted by hand, or by the desktop), and a user's folder for one under /media or /run/media
// (`/media/<user>/<label>`). Nothing else is taken for one: a folder the user made elsewhere for a disk
// cannot be told from a folder that lacks the model.
bool isDiskMountFolder(const fs::path& folder) {
    const fs::path parent = folder.parent_path();
    for (const char* root : {"/mnt", "/media"})
        if (folder == root || parent == root) return true;
    return parent.parent_path() == "/media" || parent.parent_path() == "/run/media";
}

// Whether `folder` is where a disk is mounted while that disk is likely not: an empty folder that is a
// mount point (on another device than the folder around it: an automount whose disk is missing), that
// /etc/fstab names as one, or that is one of the system's folders for disks (a disk not mounted leaves its
// mount point an empty folder of the disk around it, whether or not fstab names it). An empty folder
// that is none of these is just an empty folder.
bool likelyUnmountedDisk(const fs::path& folder) {
    std::error_code error;
    if (folder == folder.root_path() || !fs::is_directory(folder, error) || !fs::is_empty(folder, error) || error) return false;
    struct stat inside {}, around {};
    if (::stat(folder.c_str(), &inside) == 0 && ::stat(folder.parent_path().c_str(), &around) == 0 &&
        inside.st_dev != around.st_dev)
        return true;
    if (isDiskMountFolder(folder)) return true;
    for (const fs::path& point : fstabMountPoints())
        if (point.is_absolute() && fs::weakly_canonical(point, error).lexically_normal() == folder) return true;
    return false;
}

// A link the user put at a model folder's name that leads to no whole model: what the user is told, in one
// line, where it ends and why it does not serve. The link is theirs, kept as it is. Where the likely cause
// is a disk not mounted, that is said, and nothing invites removing the link (which would have the whole
// model fetched again onto the disk the user freed).
std::string linkWithoutModel(const fs::path& link) {
    const LinkEnd end = followLinks(link);
    const std::string start = "The model folder " + link.string() + " is a link to " + end.path.string();
    const std::string kept = "; the link is kept, and the model serves once ";
    if (end.loops) return start + ", a chain of links that leads back into itself" + kept + "it leads to the model's folder";
    std::error_code error;
    if (!fs::exists(end.path, error)) {
        // The nearest folder that is there on the way to it: a disk's mount point, left empty, says why.
        fs::path there = end.path.parent_path();
        while (there != there.root_path() && !fs::exists(there, error)) there = there.parent_path();
        if (likelyUnmountedDisk(there))
            return start + ", which is missing: " + there.string() + " is an empty mount point, so its disk is likely not "
                   "mounted" + kept + "the disk is mounted";
        return start + ", which is missing (a disk not mounted?)" + kept + "its folder is back";
    }
    if (likelyUnmountedDisk(end.path))
        return start + ", an empty mount point: its disk is likely not mounted" + kept + "the disk is mounted";
    return start + ", which holds no whole model; the link is kept: put the whole model there, or remove the link to "
                   "have it fetched";
}

// ---- One model per variant

// The variant's two kinds of model folder in the cache: a copy of the model repository's folder, and a
// model converted from the published checkpoint.
enum class Format { repository, converted };
Format otherFormat(Format format) { return format == Format::repository ? Format::converted : Format::repository; }

// Which copy is the variant's newest while the cache holds both. A copy put in place of the other
// format's (a repository copy replaced by a converted checkpoint, or the converse) is recorded before it
// is put in place, by what only it is: the converted model's tag (its checkpoint's SHA-256), the
// repository copy's id, folder and identity (its files' names and the hub's tags for them), never the
// folder's name alone, which the older copy of its format shares. So the record applies once that copy is
// there whole and never to an older one: a kill at any step, the one right after the record too, leaves a
// record that names the newer copy or none that applies. The hub's word that a copy is current is
// recorded too, so a cache an earlier version left with both is settled at its first start online. One
// line beside the converted folder: "converted <SHA-256>" or "repository <id>/<folder> <identity>"; the
// line earlier versions wrote, "repository <id>/<folder>", still names whichever copy stands there.
fs::path newestRecord(const hub::HubApi& hub, const std::string& variant) {
    const fs::path live = PublishedCheckpoint::convertedFolder(hub, variant);
    return live.parent_path() / ("." + live.filename().string() + ".newest");
}
constexpr size_t kNewestRecordLimit = 4096;

std::string newestLine(Format format, const std::string& identity) {
    return (format == Format::converted ? "converted " : "repository ") + identity + "\n";
}

// The record's name for the repository's copy of `folder` as the cache (or a staging laid out as it)
// holds it; nothing when a file of it has no metadata.
std::optional<std::string> repositoryCopyName(const hub::HubApi& hub, const hub::Hub::Repo& repo, const std::string& folder) {
    const std::optional<std::string> identity = hub.cachedCopyIdentity(repo, {folder + "/*"});
    if (!identity) return std::nullopt;
    return repo.id + "/" + folder + " " + *identity;
}

// The record as it stands, to be replaced. One that cannot be read (no read permission for its owner, a
// link, no plain file, larger than any record) would never apply, and a rewrite keeps a file's
// permissions: it is removed, and one line says so, so that the record written next is read.
std::optional<std::string> recordToReplace(const fs::path& record) {
    struct stat info {};
    if (::lstat(record.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
    if (S_ISREG(info.st_mode) && (info.st_mode & S_IRUSR) != 0)
        if (std::optional<std::string> text = foundation::readFileBounded(record, kNewestRecordLimit)) return text;
    if (::unlink(record.c_str()) == 0)
        Logging::info("The record of the model's newest copy at " + record.string() + " could not be read; it is written anew");
    return std::nullopt;
}

// What an update brings, named as the user reads it: "newer" only where the cache holds a copy of the same
// kind to be newer than; else the published checkpoint, or the repository's folder.
struct UpdateWords {
    std::string what;     // "the newer checkpoint openai/whisper-…", "the newer files of …", "the folder … of …"
    bool plural = false;  // the newer files
    std::string fetched;  // "fetched and converted" (a checkpoint) or "fetched"

    const char* is() const { return plural ? "are" : "is"; }
    std::string capitalized() const {
        std::string text = what;
        if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
        return text;
    }
};
UpdateWords updateWords(const Request& request, bool checkpoint, bool newer, const std::string& folder) {
    if (checkpoint)
        return {(newer ? "the newer checkpoint " : "the published checkpoint ") +
                    PublishedCheckpoint::repository(request.variant).value_or(""),
                false, "fetched and converted"};
    if (newer) return {"the newer files of " + request.repo, true, "fetched"};
    return {"the folder " + folder + " of " + request.repo, false, "fetched"};
}

// What the cache holds of the variant in both formats, read once.
struct VariantCache {
    VariantCache(const hub::HubApi& hub, const hub::Hub::Repo& repo, const std::string& variant)
        : repositoryRoot(hub.localRepoLocation(repo)), convertedFolder(PublishedCheckpoint::convertedFolder(hub, variant)) {
        name = cachedModelFolderName(repositoryRoot, variant);
        copy = name && hub.hasCachedCopy(repo, {*name + "/*"});
        converted = PublishedCheckpoint::convertedModel(hub, variant);
        const bool twoFormats = PublishedCheckpoint::repository(variant).has_value();
        // The folder the user moved elsewhere and linked back is the variant's model, whatever the other
        // format's folder holds (the repository's, where both are links).
        if (name && PublishedCheckpoint::isLinkedModel(repositoryFolder())) linked = Format::repository;
        else if (twoFormats && PublishedCheckpoint::isLinkedModel(convertedFolder)) linked = Format::converted;
        newest = linked;
        if (newest || !twoFormats) return;
        const std::optional<std::string> record = foundation::readFileBounded(newestRecord(hub, variant), kNewestRecordLimit);
        if (!record) return;
        if (copy && record->starts_with("repository ")) {
            const std::optional<std::string> named = repositoryCopyName(hub, repo, *name);
            if (*record == newestLine(Format::repository, repo.id + "/" + *name) ||
                (named && *record == newestLine(Format::repository, *named)))
                newest = Format::repository;
        }
        const std::optional<std::string> tag = converted ? coreml::whisper::convertedCheckpointIdentity(*converted) : std::nullopt;
        if (tag && *record == newestLine(Format::converted, *tag)) newest = Format::converted;
    }

    fs::path repositoryFolder() const { return repositoryRoot / name.value_or(""); }
    fs::path folder(Format format) const { return format == Format::repository ? repositoryFolder() : convertedFolder; }
    bool whole(Format format) const { return format == Format::repository ? copy : converted.has_value(); }
    // Whether the cache has anything of that format under its name that is its own (not the user's link).
    bool holds(Format format) const {
        std::error_code error;
        if (format == Format::repository) return name && !PublishedCheckpoint::isLinkedModel(repositoryFolder());
        return fs::exists(fs::symlink_status(convertedFolder, error)) && !PublishedCheckpoint::isLinkedModel(convertedFolder);
    }

    fs::path repositoryRoot, convertedFolder;
    std::optional<std::string> name;     // the repository folder's name in the cache
    bool copy = false;                   // that folder complete, as a finished snapshot left it
    std::optional<fs::path> converted;   // a whole converted model (or a link at its name to one)
    std::optional<Format> linked;        // the folder that is the user's link
    std::optional<Format> newest;        // the link's, else the one the record names, there whole
};

// Records the copy of `format` that `identity` names as the variant's newest, where the cache holds
// something of the other format that it replaces (the next mend removes that). A variant of one format,
// or one whose model is the user's link, needs no record. A copy that cannot be named leaves none: no
// record then says that the copy it replaces is the newer.
void recordNewest(const hub::HubApi& hub, const VariantCache& cache, const std::string& variant, Format format,
                  const std::optional<std::string>& identity) noexcept {
    try {
        if (!PublishedCheckpoint::repository(variant) || cache.linked || !cache.holds(otherFormat(format))) return;
        const fs::path record = newestRecord(hub, variant);
        const std::optional<std::string> standing = recordToReplace(record);
        if (!identity) {
            if (standing) fs::remove(record);
            return;
        }
        const std::string line = newestLine(format, *identity);
        if (standing == line) return;
        fs::create_directories(record.parent_path());
        foundation::writeFileAtomically(record, line);
    } catch (const std::exception& error) {
        Logging::error(std::string("Recording which copy of the model is the newest failed: ") + error.what());
    }
}

// One model per variant: once the newest copy (the user's link, or the one the record names) is there
// whole, the other format's copy goes, and the record with it. Never a link, nothing through one. The
// repository copy's metadata goes first, so that a removal cut short leaves nothing that passes for a
// whole copy; the converted model is moved aside in one step first.
void keepOneModel(const hub::HubApi& hub, const Request& request) {
    if (!PublishedCheckpoint::repository(request.variant)) return;
    const hub::Hub::Repo repo{request.repo, hub::Hub::RepoType::models};
    const VariantCache cache(hub, repo, request.variant);
    if (!cache.newest || !cache.whole(*cache.newest)) return;
    const Format older = otherFormat(*cache.newest);
    const fs::path folder = cache.folder(older);
    if (cache.holds(older)) {
        if (older == Format::converted) {
            PublishedCheckpoint::discardConverted(folder);
        } else if (!foundation::removeTreeNoFollow(hub.metadataLocation(repo) / *cache.name) ||
                   !foundation::removeTreeNoFollow(folder)) {
            Logging::error("Removing the older copy of the model at " + folder.string() + " failed; the next start tries again");
        }
        std::error_code error;
        if (fs::exists(fs::symlink_status(folder, error))) return;
        Logging::info("The older copy of the model at " + folder.string() + " is removed: the model at " +
                      cache.folder(*cache.newest).string() + " replaced it");
    }
    std::error_code error;
    fs::remove(newestRecord(hub, request.variant), error);
}

// ---- What an update fetched for a model folder that became the user's link

std::string sizeText(std::uintmax_t bytes) {
    const double size = static_cast<double>(bytes);
    return size >= 1e9 ? foundation::format("%.1f GB", size / 1e9)
           : size >= 1e6 ? foundation::format("%.1f MB", size / 1e6)
                         : foundation::format("%.0f kB", size / 1e3);
}

// A model folder the user moved elsewhere and linked back takes no update: nothing is put in place of the
// link, nor of the other format beside it. What an update of the variant fetched into the cache before the
// link was made (a download a quit stopped, or one that arrived and was refused at its swap) would only
// fill the disk the user freed: the repository's staging for the variant's folder, the converted model
// staged beside the converted folder, and the checkpoint's weights with their partial downloads. They are
// removed, but for what a process still uses (its own update under way), and one line says how much that
// freed. Nothing is removed through a link, nor the link.
class RefusedUpdate {
public:
    // Nothing when the variant's model is no link. What the update left is measured here.
    static std::optional<RefusedUpdate> of(const hub::HubApi& hub, const hub::Hub::Repo& repo, const std::string& variant) {
        const VariantCache cache(hub, repo, variant);
        if (!cache.linked) return std::nullopt;
        return RefusedUpdate(hub, cache, variant);
    }

    // Removes it, and says in one line how much that freed since it was measured.
    void discard() const {
        for (const fs::path& staging : stagings_) {
            try {
                (void)hub_.discardStaging(staging);
            } catch (const std::exception& error) {
                Logging::error("Removing the staged update at " + staging.string() + " failed: " + error.what());
            }
        }
        removeEmptyStagingRoot(hub_);
        PublishedCheckpoint::discardUpdate(hub_, variant_);
        const std::uintmax_t left = foundation::bytesFreedByRemoving(paths());
        if (left >= before_) return;
        Logging::info("The model at " + link_.string() + " is a link to a model moved elsewhere, which no update replaces: "
                      "what an update fetched for it is removed, " + sizeText(before_ - left) +
                      " freed; put the folder itself there to have updates");
    }

private:
    RefusedUpdate(const hub::HubApi& hub, const VariantCache& cache, const std::string& variant)
        : hub_(hub), variant_(variant), link_(cache.folder(*cache.linked)) {
        // The repository's staging of the linked folder, and the one the variant's names single out.
        const fs::path root = repositoryStagingRoot(hub);
        for (const std::optional<std::string>& name :
             {cache.linked == Format::repository ? cache.name : std::nullopt, cachedModelFolderName(root, variant)})
            if (name && foundation::isPlainPathComponent(*name) &&
                std::find(stagings_.begin(), stagings_.end(), root / *name) == stagings_.end())
                stagings_.push_back(root / *name);
        before_ = foundation::bytesFreedByRemoving(paths());
    }

    std::vector<fs::path> paths() const {
        std::vector<fs::path> all = stagings_;
        if (PublishedCheckpoint::repository(variant_)) {
            all.push_back(PublishedCheckpoint::stagingFolder(hub_, variant_));
            for (const fs::path& file : PublishedCheckpoint::fetchedWeights(hub_, variant_)) all.push_back(file);
        }
        return all;
    }

    const hub::HubApi& hub_;
    std::string variant_;
    fs::path link_;
    std::vector<fs::path> stagings_;
    std::uintmax_t before_ = 0;
};

// The swaps of a newer model into the cache under way now (another process's, whose hold on the staging
// says that it lives): their staging folders.
std::vector<fs::path> swapsUnderWay(const hub::HubApi& hub, const std::string& variant) {
    std::vector<fs::path> swaps;
    const fs::path root = repositoryStagingRoot(hub);
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(root, error)))
        for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error))
            if (foundation::isPlainPathComponent(it->path().filename().string()) && hub.isSwapUnderWay(it->path()))
                swaps.push_back(it->path());
    if (PublishedCheckpoint::isSwapUnderWay(hub, variant)) swaps.push_back(PublishedCheckpoint::stagingFolder(hub, variant));
    return swaps;
}

// A swap under way is renames, then the older copy's removal: it is waited for, so that the look-up never
// finds the folder missing between two renames, or new files beside the older metadata. A holder that
// does not end it in `request.swapWait` (stuck, or stopped) is not waited for longer; one line says so.
void awaitSwapsUnderWay(const hub::HubApi& hub, const Request& request) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + request.swapWait;
    const std::stop_token stop = foundation::currentStopToken();
    bool told = false;
    for (std::vector<fs::path> swaps = swapsUnderWay(hub, request.variant); !swaps.empty() && !stop.stop_requested();
         swaps = swapsUnderWay(hub, request.variant)) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            const double seconds = std::chrono::duration<double>(request.swapWait).count();
            Logging::info("The swap of a newer model from " + swaps.front().string() + " under way did not end within " +
                          foundation::format("%g", seconds) + " s; the model is looked for as the cache holds it");
            return;
        }
        if (!told) Logging::info("Waiting for the swap of a newer model from " + swaps.front().string() + " under way");
        told = true;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(20), deadline - now));
    }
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
        : request_(request),
          stop_(stop),
          hub_(makeHubApi(request)),
          repo_{request.repo, hub::Hub::RepoType::models},
          cache_(hub_, repo_, request.variant) {
        hub_.answerTimeout = holding() == Holding::model ? kCachedModelAnswerTimeout : kAnswerTimeout;
        sentToken_ = sendsToken(hub_);
    }

    Found run() {
        refuseLinkWithoutModel();
        Listing listing;
        try {
            listing = findRepositoryFolder(hub_, request_.variant, repo_, stop_);
        } catch (...) {
            repositoryError_ = std::current_exception();
            return act(Step::repository, read(repositoryError_), repositoryError_);
        }
        adoptLinkAt(listing.folder);
        refuseLinkWithoutModel();
        Answer answer = Answer::offered;
        try {
            // Whether the cached copy is the hub's: one metadata request a file, no bytes.
            if (holding() == Holding::model && hub_.isCachedCopyCurrent(repo_, "main", listing.files, stop_))
                answer = Answer::current;
        } catch (...) {
            repositoryError_ = std::current_exception();
            return act(Step::repository, read(repositoryError_), repositoryError_);
        }
        const Update behind{request_, std::nullopt, listing.pattern, listing.folder};
        return act(Step::repository, answer, nullptr, [&](bool announce) {
            // The snapshot reports progress while it fetches: the first report with bytes says files are coming.
            std::atomic<bool> announced = !announce || !request_.announce;
            const auto progress = [&](const foundation::Progress& state) {
                if (state.fractionCompleted() <= 0 || state.fractionCompleted() >= 1 || announced.exchange(true)) return;
                request_.announce(std::nullopt, false);
            };
            refuseLinkWithoutModel(hub_.localRepoLocation(repo_) / listing.folder);
            const fs::path path = snapshotRepositoryFolder(hub_, repo_, listing.pattern, listing.folder, progress, stop_);
            return Found{path, listing.folder, false, std::nullopt};
        }, behind);
    }

private:
    using FetchNow = std::function<Found(bool announce)>;

    Holding holding() const {
        if (cache_.copy || cache_.converted) return Holding::model;
        return cache_.name ? Holding::incomplete : Holding::nothing;
    }

    // The hub names the variant's folder: a link the user put at that name is their model folder too,
    // though the cache's own names singled out another.
    void adoptLinkAt(const std::string& folder) {
        if (cache_.name == folder || !PublishedCheckpoint::isLinkedModel(cache_.repositoryRoot / folder)) return;
        cache_.name = folder;
        cache_.copy = hub_.hasCachedCopy(repo_, {folder + "/*"});
        cache_.linked = cache_.newest = Format::repository;
    }

    // A link the user put at a model folder's name is theirs, and the variant's model: while it leads to no
    // whole model (its target missing, a disk not mounted yet), nothing is fetched or converted over it or
    // beside it, and nothing serves in its place, online or offline; the user is told why. `fetchingInto`:
    // the folder a download is about to write, looked at once more (a link put there since the cache was
    // read is neither written through nor replaced).
    void refuseLinkWithoutModel(const std::optional<fs::path>& fetchingInto = std::nullopt) const {
        std::optional<fs::path> link;
        if (cache_.linked && !cache_.whole(*cache_.linked)) link = cache_.folder(*cache_.linked);
        else if (fetchingInto && PublishedCheckpoint::isLinkedModel(*fetchingInto)) link = fetchingInto;
        if (link) throw WhisperError::modelsUnavailable(linkWithoutModel(*link));
    }

    // A model folder the user moved elsewhere and linked back serves as it is: a newer model would have
    // to replace the link (or be written through it), and one of the other format would only stand
    // beside it unused and fill the disk the user freed, so nothing is fetched, and one log line says why.
    void keepLinked(Step step, const Found& found, const Update& behind) const {
        // The link holds a model of the same kind as the update's: the update is a newer one of it.
        const bool sameFormat = (step == Step::checkpoint) == found.converted;
        const UpdateWords words = updateWords(request_, step == Step::checkpoint, sameFormat, behind.folder);
        Logging::info("Using the model at " + found.folder.string() + ": " + words.what + " " + words.is() + " not " +
                      words.fetched + (sameFormat ? "" : " beside it") + ", because the folder is a link to a model moved "
                      "elsewhere; put the folder itself there to have updates");
    }

    // The copy that serves, once the hub has called it current or it was fetched, is the variant's newest.
    void noteNewest(const Found& found) const {
        const VariantCache now(hub_, repo_, request_.variant);
        if (!found.converted) {
            recordNewest(hub_, now, request_.variant, Format::repository, repositoryCopyName(hub_, repo_, found.folderName));
        } else if (const auto tag = coreml::whisper::convertedCheckpointIdentity(found.folder)) {
            recordNewest(hub_, now, request_.variant, Format::converted, *tag);
        }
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
                        Found found = fetchNow(decision.tells == Tells::downloading);
                        noteNewest(found);
                        return found;
                    } catch (...) {
                        error = std::current_exception();
                        // The repository's folder failed to arrive: the error is the repository's.
                        if (step == Step::repository) repositoryError_ = error;
                    }
                    // A failure's row never fetches: this ends.
                    return act(step, read(error), error);
                }
                break;
            case Serves::cached: {
                // The copy the hub has just called current is the one its answer is about. A hub that
                // answered about the files has had them checked as a snapshot would; one that did not has
                // the repository copy's bytes checked, as the offline snapshot does.
                const bool answered = answer == Answer::current || answer == Answer::offered;
                std::optional<Format> confirmed;
                if (answer == Answer::current) confirmed = step == Step::checkpoint ? Format::converted : Format::repository;
                std::optional<Found> found = cachedModel(confirmed, !answered);
                // The repository copy failed its check: the cache holds less than it seemed.
                if (!found) return act(step, answer, error, fetchNow, behind);
                if (decision.fetch == Fetch::background && behind && cache_.linked) {
                    keepLinked(step, *found, *behind);
                    return *found;
                }
                tell(step, decision.tells, answer, error, *found, behind);
                if (confirmed && found->converted == (*confirmed == Format::converted)) noteNewest(*found);
                if (decision.fetch == Fetch::background && behind) found->update = *behind;
                return *found;
            }
            case Serves::none: break;
        }
        fail(decision.tells, answer, error);
    }

    // The cached model that serves: the user's link alone; else first the copy the hub has just called
    // current, or the newest as recorded; then the repository copy when its files pass their check
    // (`checkBytes`: the digests too), else the converted model; none when neither is left.
    std::optional<Found> cachedModel(std::optional<Format> confirmed, bool checkBytes) {
        const std::optional<Format> first = cache_.linked ? cache_.linked : confirmed ? confirmed : cache_.newest;
        const auto converted = [&] {
            return Found{*cache_.converted, cache_.converted->filename().string(), true, std::nullopt};
        };
        if (first == Format::converted && cache_.converted) return converted();
        if (cache_.copy && !checkBytes) return Found{cache_.repositoryFolder(), *cache_.name, false, std::nullopt};
        if (cache_.copy) {
            try {
                const fs::path folder = hub_.cachedSnapshot(repo_, {*cache_.name + "/*"}, stop_) / *cache_.name;
                foundation::checkCancellation();
                return Found{folder, *cache_.name, false, std::nullopt};
            } catch (const hub::HubApi::EnvironmentError& cacheError) {
                cache_.copy = false;
                cacheProblem_ = cacheError.message();
                // Nothing serves in place of the user's link.
                refuseLinkWithoutModel();
            }
        }
        if (cache_.converted && cache_.linked != Format::repository) return converted();
        return std::nullopt;
    }

    void tell(Step step, Tells tells, Answer answer, const std::exception_ptr& error, const Found& found,
              const std::optional<Update>& behind) const {
        switch (tells) {
            case Tells::cause:
                if (const auto words = outOfMemoryWords("the hub's answer could not be read", error)) {
                    Logging::info(*words + "; using the cached model at " + found.folder.string() + ", and the next start tries again");
                    break;
                }
                Logging::info("Using the cached model at " + found.folder.string() + ": " + cause(answer, error) +
                              (answer == Answer::noSuchModel || answer == Answer::unconvertible ? "" : "; the next start tries again"));
                break;
            case Tells::background: {
                const std::string folder = behind ? behind->folder : std::string();
                const bool checkpoint = step == Step::checkpoint;
                const UpdateWords words = updateWords(request_, checkpoint,
                                                      checkpoint ? cache_.converted.has_value() : cache_.copy && cache_.name == folder,
                                                      folder);
                Logging::info("Using the cached model at " + found.folder.string() + "; " + words.what + " " + words.is() + " " +
                              words.fetched + " in the background");
                break;
            }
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
            cache_.converted ? coreml::whisper::convertedCheckpointIdentity(*cache_.converted) : std::nullopt;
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
        return act(Step::checkpoint, answer, known, [&](bool announce) {
            refuseLinkWithoutModel(PublishedCheckpoint::convertedFolder(hub_, request_.variant));
            const fs::path folder = PublishedCheckpoint::prepare(hub_, request_.variant, remote,
                                                                 announce ? request_.announce : ModelDownloadCallback{}, stop_);
            return Found{folder, folder.filename().string(), true, std::nullopt};
        }, Update{request_, remote, {}, {}});
    }

    // Nothing serves: the user is told why.
    [[noreturn]] void fail(Tells tells, Answer answer, const std::exception_ptr& error) {
        const std::optional<std::string> checkpoint = PublishedCheckpoint::repository(request_.variant);
        const bool atCheckpoint = error && error != repositoryError_;
        if (tells != Tells::stopped)
            if (const auto words = outOfMemoryWords(atCheckpoint ? "the published checkpoint \"" + checkpoint.value_or("") + "\" could not be prepared"
                                                                 : "the model \"" + request_.variant + "\" could not be fetched",
                                                    error))
                throw WhisperError::modelsUnavailable(*words);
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
                if (cacheProblem_.empty() && cache_.name) {
                    try {
                        hub_.cachedSnapshot(repo_, {*cache_.name + "/*"}, stop_);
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
    VariantCache cache_;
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
    awaitSwapsUnderWay(hub, request);
    // Measured before the mends, which remove the new copies of a swap ended over the user's link.
    const std::optional<RefusedUpdate> refused =
        RefusedUpdate::of(hub, {request.repo, hub::Hub::RepoType::models}, request.variant);
    finishInterruptedRepositorySwaps(hub);
    PublishedCheckpoint::mendConverted(hub, request.variant);
    if (refused) refused->discard();
    keepOneModel(hub, request);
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
    thread_ = foundation::startThread<std::jthread>("fetch the newer model", [this](std::stop_token stop) {
        try {
            run(stop);
        } catch (...) {
            // Nothing leaves the thread, not even a message that finds no memory.
            try {
                const std::exception_ptr error = std::current_exception();
                Logging::error(outOfMemoryWords("the background update of the model failed", error)
                                   .value_or("The background update of the model failed: " + foundation::localizedDescription(error)));
            } catch (...) {
            }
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
    const VariantCache before(hub, repo, variant);
    const UpdateWords words = updateWords(update_.request, checkpoint,
                                          checkpoint ? before.converted.has_value() : before.copy && before.name == update_.folder,
                                          update_.folder);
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
            swap = [&hub, &variant, &repo, staged, this] {
                // Recorded before it is put in place, by its tag: a kill after leaves the record naming it,
                // which no older model matches.
                if (const auto tag = coreml::whisper::convertedCheckpointIdentity(staged))
                    recordNewest(hub, VariantCache(hub, repo, variant), variant, Format::converted, *tag);
                if (update_.afterNewestRecorded) update_.afterNewestRecorded();
                PublishedCheckpoint::putStagedInPlace(hub, variant);
            };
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
            swap = [&hub, &repo, &variant, staging, this] {
                // Recorded before it is put in place, by the staged copy's identity: a kill after leaves
                // the record naming it, which the older copy under the same name does not match.
                hub::HubApi staged = hub;
                staged.downloadBase = staging;
                recordNewest(hub, VariantCache(hub, repo, variant), variant, Format::repository,
                             repositoryCopyName(staged, repo, update_.folder));
                if (update_.afterNewestRecorded) update_.afterNewestRecorded();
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
    if (decision.tells == Tells::cause) {
        const std::string failed = " could not be " + std::string(checkpoint ? "prepared" : "fetched") + " in the background";
        if (const auto told = outOfMemoryWords(words.what + failed, error))
            Logging::info(*told + "; the cached model serves, and the next start tries again");
        else
            Logging::info(words.capitalized() + failed + ": " + cause(answer, error) + "; the cached model serves" +
                          (answer == Answer::unconvertible ? "" : ", and the next start tries again"));
    }
    if (decision.serves != Serves::fetched) return;
    bool refused = false;
    swapIn_([&] {
        // The model folder became the user's link meanwhile: no update goes in its place, nor beside it.
        if (const std::optional<RefusedUpdate> linked = RefusedUpdate::of(hub, repo, variant)) {
            linked->discard();
            refused = true;
            return;
        }
        swap();
    });
    if (refused) return;
    if (decision.tells == Tells::newer)
        Logging::info((checkpoint ? "The model converted from " + words.what : words.capitalized()) + " " + words.is() +
                      " in place at " + live.string() + "; " + (words.plural ? "they serve" : "it serves") + " from the next load");
    if (done_) done_(live);
}

}  // namespace lexiphonic::ModelSource
