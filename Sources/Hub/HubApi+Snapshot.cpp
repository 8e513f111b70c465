// The snapshot of a repository revision into the local cache, its offline check, the cached copy it
// falls back on when the hub cannot be reached, and the check that sends damaged files back to the hub.
#include <fnmatch.h>
#include <syslog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>

#include "Hub/HubApi.hpp"
#include "Hub/SHA256.hpp"
#include "Platform/Foundation/DecodingError.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Numbers.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"
#include "Platform/Foundation/URLError.hpp"

namespace hub {

namespace fs = std::filesystem;

namespace {

void addFileUrls(const fs::path& folder, std::vector<fs::path>& files);

// The regular, non-hidden files below `folder`; hidden folders (the metadata folder ".cache" among them)
// are not entered. Enumeration errors are passed over. `throughFolderLinks`: a link in `folder` itself
// to a folder (a model folder the user moved elsewhere and linked back) is read through, to check what
// it holds; what lies below it is never followed. Only for reading: nothing is removed or written there.
std::vector<fs::path> getFileUrls(const fs::path& folder, bool throughFolderLinks = false) {
    std::vector<fs::path> files;
    addFileUrls(folder, files);
    if (!throughFolderLinks) return files;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind;
        if (it->path().filename().string().starts_with(".") || !it->is_symlink(kind) || !it->is_directory(kind)) continue;
        addFileUrls(it->path(), files);
    }
    return files;
}

void addFileUrls(const fs::path& folder, std::vector<fs::path>& files) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    if (error) return;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const bool hidden = it->path().filename().string().starts_with(".");
        if (hidden) {
            if (it->is_directory(error)) it.disable_recursion_pending();
            continue;
        }
        // A link is not the cache's file: what it points at is never read, hashed or linked from here.
        if (it->symlink_status(error).type() == fs::file_type::regular) files.push_back(it->path());
    }
}

fs::path metadataFolder(const fs::path& repoDestination) {
    return repoDestination / ".cache" / "brindlemoor" / "download";
}

fs::path metadataPathOf(const fs::path& file, const fs::path& repoDestination, const fs::path& repoMetadataDestination) {
    return repoMetadataDestination / (file.lexically_relative(repoDestination).string() + ".metadata");
}

bool hubUnreachable(const std::exception_ptr& error, int depth = 0) {
    using Code = foundation::URLError::Code;
    if (!error || depth > 4) return false;
    try {
        std::rethrow_exception(error);
    } catch (const foundation::URLError& urlError) {
        switch (urlError.code()) {
            case Code::timedOut:
            case Code::cannotFindHost:
            case Code::cannotConnectToHost:
            case Code::networkConnectionLost:
            case Code::notConnectedToInternet:
            case Code::secureConnectionFailed:
            case Code::serverCertificateUntrusted: return true;
            default: return false;
        }
    } catch (const Hub::HubClientError& hubError) {
        switch (hubError.errorCase()) {
            case Hub::HubClientError::Case::httpStatusCode:
                return hubError.statusCode() >= 500 && hubError.statusCode() <= 599;
            case Hub::HubClientError::Case::downloadError:
            case Hub::HubClientError::Case::networkError: return hubUnreachable(hubError.underlyingError(), depth + 1);
            default: return false;
        }
    } catch (const foundation::DecodingError&) {
        // The hub always lists a repository as JSON with its files: a 200 answer that is not that (the
        // sign-in page of a captive network, say) came from something standing between us and the hub.
        return true;
    } catch (...) {
        return false;
    }
}

// Which files the repository's snapshots listed: written before their files are fetched, so that a
// snapshot stopped half-way (or files removed since) leaves a cached copy the offline check finds
// incomplete. A cache from before this record has none; its files are then taken as they are.
fs::path snapshotRecordPath(const fs::path& repoDestination) {
    return repoDestination / ".cache" / "brindlemoor" / "snapshot.json";
}

std::optional<std::vector<std::string>> readSnapshotRecord(const fs::path& repoDestination) {
    // A record larger than any listing makes, or a link, is damage: as if there were none.
    const std::optional<std::string> text =
        foundation::readFileBounded(snapshotRecordPath(repoDestination), HubApi::kSnapshotRecordLimit);
    if (!text) return std::nullopt;
    try {
        const foundation::JSONDocument document = foundation::JSONDocument::parse(*text);
        const foundation::JSONValue files = document.root().member("files");
        if (!files.isArray()) return std::nullopt;
        std::vector<std::string> names;
        for (const foundation::JSONValue& file : files.items()) {
            // A name that would leave the folder never came from a listing: the record is not ours.
            if (!file.isString() || !isSafeRepositoryPath(file.asString())) return std::nullopt;
            names.push_back(file.asString());
        }
        return names;
    } catch (const foundation::Error&) {
        return std::nullopt;  // unreadable: as if there were none
    }
}

void writeSnapshotRecord(const fs::path& repoDestination, const std::vector<std::string>& names) {
    foundation::JSONWriter writer;
    writer.beginObject().key("files").beginArray();
    for (const std::string& name : names) writer.value(name);
    writer.endArray().endObject();
    const fs::path path = snapshotRecordPath(repoDestination);
    try {
        fs::create_directories(path.parent_path());
        foundation::writeFileAtomically(path, writer.str() + "\n");
    } catch (const std::exception& error) {
        const auto* platform = dynamic_cast<const foundation::Error*>(&error);
        throw HubApi::EnvironmentError::fileWriteError("Failed to write the snapshot record " + path.string() + ": " +
                                                       (platform ? platform->localizedDescription() : error.what()));
    }
}

void notify(const HubApi& hub, int priority, const std::string& line) {
    if (hub.notices) hub.notices(line);
    else ::syslog(priority, "%s", line.c_str());
}

bool matchesAny(const std::string& name, const std::vector<std::string>& globs) {
    if (globs.empty()) return true;
    for (const std::string& glob : globs)
        if (::fnmatch(glob.c_str(), name.c_str(), 0) == 0) return true;
    return false;
}

}  // namespace

bool HubApi::hubCannotBeReached(const std::exception_ptr& error) { return hubUnreachable(error); }

std::optional<std::string> HubApi::outOfMemoryIn(const std::exception_ptr& error) {
    std::exception_ptr at = error;
    for (int depth = 0; at && depth < 5; ++depth) {
        try {
            std::rethrow_exception(at);
        } catch (const std::bad_alloc& failure) {
            return std::string(foundation::outOfMemoryNeed(failure));
        } catch (const Hub::HubClientError& wrapping) {
            at = wrapping.underlyingError();
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void HubApi::checkOfflineCache(const fs::path& repoDestination, const fs::path& repoMetadataDestination,
                               const std::vector<std::string>& globs, bool onlyMatching, std::stop_token stop) const {
    std::error_code error;
    if (!fs::exists(repoDestination, error))
        throw EnvironmentError::offlineModeError("Repository not available locally");
    std::vector<fs::path> files = getFileUrls(repoDestination, true);
    if (onlyMatching)
        std::erase_if(files, [&](const fs::path& file) {
            return !matchesAny(file.lexically_relative(repoDestination).generic_string(), globs);
        });
    if (files.empty()) throw EnvironmentError::offlineModeError("No files available locally for this repository");
    // What a snapshot listed and is not there (it was stopped, or a damaged file was discarded) is found
    // before anything is hashed.
    if (const auto listed = readSnapshotRecord(repoDestination)) {
        for (const std::string& name : *listed) {
            if (!matchesAny(name, globs)) continue;
            std::error_code missing;
            if (!fs::is_regular_file(repoDestination / name, missing))
                throw EnvironmentError::offlineModeError(name + " is not available locally: it must be fetched again");
        }
    }
    for (const fs::path& file : files) {
        auto metadata = readDownloadMetadata(metadataPathOf(file, repoDestination, repoMetadataDestination));
        if (!metadata)
            throw EnvironmentError::offlineModeError("Metadata not available for " + file.filename().string());
        if (!isValidHash(metadata->etag, sha256Pattern)) continue;
        const auto digest = fileHash(file, stop);
        if (!digest) return;  // stopped: the caller ends without an answer
        if (*digest != metadata->etag)
            throw EnvironmentError::fileIntegrityError("Hash mismatch for " + file.filename().string());
    }
}

fs::path HubApi::cachedSnapshot(const Hub::Repo& repo, const std::vector<std::string>& globs, std::stop_token stop) const {
    const fs::path repoDestination = localRepoLocation(repo);
    checkOfflineCache(repoDestination, metadataFolder(repoDestination), globs, true, stop);
    return repoDestination;
}

bool HubApi::hasCachedCopy(const Hub::Repo& repo, const std::vector<std::string>& globs) const {
    const fs::path repoDestination = localRepoLocation(repo);
    const fs::path repoMetadataDestination = metadataFolder(repoDestination);
    bool any = false;
    std::error_code missing;
    if (const auto listed = readSnapshotRecord(repoDestination)) {
        for (const std::string& name : *listed) {
            if (!matchesAny(name, globs)) continue;
            if (!fs::is_regular_file(repoDestination / name, missing)) return false;
            any = true;
        }
    }
    for (const fs::path& file : getFileUrls(repoDestination, true)) {
        if (!matchesAny(file.lexically_relative(repoDestination).generic_string(), globs)) continue;
        if (!fs::is_regular_file(metadataPathOf(file, repoDestination, repoMetadataDestination), missing)) return false;
        any = true;
    }
    return any;
}

std::optional<std::string> HubApi::cachedCopyIdentity(const Hub::Repo& repo, const std::vector<std::string>& globs) const {
    const fs::path repoDestination = localRepoLocation(repo);
    const fs::path repoMetadataDestination = metadataFolder(repoDestination);
    std::vector<std::pair<std::string, std::string>> tags;
    try {
        for (const fs::path& file : getFileUrls(repoDestination)) {
            std::string name = file.lexically_relative(repoDestination).generic_string();
            if (!matchesAny(name, globs)) continue;
            const auto metadata = readDownloadMetadata(metadataPathOf(file, repoDestination, repoMetadataDestination));
            if (!metadata) return std::nullopt;
            tags.emplace_back(std::move(name), metadata->etag);
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (tags.empty()) return std::nullopt;
    std::sort(tags.begin(), tags.end());
    SHA256 digest;
    for (const auto& [name, tag] : tags) {
        // Each length first: no two lists of names and tags read the same.
        digest.update(std::to_string(name.size()) + ":" + name + std::to_string(tag.size()) + ":" + tag);
    }
    return digest.hexDigest();
}

fs::path HubApi::metadataLocation(const Hub::Repo& repo) const { return metadataFolder(localRepoLocation(repo)); }

template <class Report>
fs::path HubApi::snapshotImpl(const Hub::Repo& repo, const std::string& revision, const std::vector<std::string>& globs,
                              const Report& report, std::stop_token stop) const {
    const fs::path repoDestination = localRepoLocation(repo);
    const fs::path repoMetadataDestination = metadataFolder(repoDestination);
    if (isOffline()) {
        checkOfflineCache(repoDestination, repoMetadataDestination, globs, false, stop);
        return repoDestination;
    }
    try {
        return snapshotOnline(repo, revision, globs, report, stop, repoDestination, repoMetadataDestination);
    } catch (...) {
        return snapshotFromCache(repo, std::current_exception(), globs, stop);
    }
}

fs::path HubApi::snapshotFromCache(const Hub::Repo& repo, std::exception_ptr hubError, const std::vector<std::string>& globs,
                                   std::stop_token stop) const {
    const fs::path repoDestination = localRepoLocation(repo);
    const fs::path repoMetadataDestination = metadataFolder(repoDestination);
    // The network being up says nothing of the hub: one that is down or out of reach leaves the copy
    // already cached as good as the offline path would find it. A client told never to work offline, a
    // stop, and every answer the hub gave about the repository keep their error.
    std::error_code missing;
    if (useOfflineMode || stop.stop_requested() || !hubUnreachable(hubError) || !fs::exists(repoDestination, missing))
        std::rethrow_exception(hubError);
    try {
        // Only what was asked for is checked: a cached copy of other files (other variants of a model)
        // neither costs the time to hash them nor stands in the way.
        checkOfflineCache(repoDestination, repoMetadataDestination, globs, true, stop);
    } catch (const EnvironmentError& cacheError) {
        const std::string message = "The hub could not be reached (" + foundation::localizedDescription(hubError) +
                                    ") and the cached copy cannot be used: " + cacheError.message();
        switch (cacheError.errorCase()) {
            case EnvironmentError::Case::fileIntegrityError: throw EnvironmentError::fileIntegrityError(message);
            case EnvironmentError::Case::invalidMetadataError: throw EnvironmentError::invalidMetadataError(message);
            default: throw EnvironmentError::offlineModeError(message);
        }
    }
    if (stop.stop_requested()) return repoDestination;
    notify(*this, LOG_WARNING, "[Hub] The hub could not be reached (" + foundation::localizedDescription(hubError) +
                                   "): using the cached copy of " + repo.id + " at " + repoDestination.string());
    return repoDestination;
}

template <class Report>
fs::path HubApi::snapshotOnline(const Hub::Repo& repo, const std::string& revision,
                                const std::vector<std::string>& globs, const Report& report, std::stop_token stop,
                                const fs::path& repoDestination, const fs::path& repoMetadataDestination) const {
    const std::vector<std::string> filenames = getFilenames(repo, revision, globs, stop);
    // Every name is checked before anything is fetched, so a bad listing leaves nothing behind.
    for (const std::string& name : filenames)
        if (!isSafeRepositoryPath(name))
            throw EnvironmentError::invalidMetadataError("The server listed a file outside the repository folder: " +
                                                         foundation::debugQuoted(name));

    // The record names the listed files before they are fetched; files that earlier snapshots of other
    // patterns listed stay named.
    if (!filenames.empty() || fs::exists(snapshotRecordPath(repoDestination))) {
        std::vector<std::string> listed;
        if (!globs.empty())
            if (auto earlier = readSnapshotRecord(repoDestination))
                for (std::string& name : *earlier)
                    if (!matchesAny(name, globs)) listed.push_back(std::move(name));
        listed.insert(listed.end(), filenames.begin(), filenames.end());
        writeSnapshotRecord(repoDestination, listed);
    }

    auto progress = std::make_shared<foundation::Progress>(static_cast<int64_t>(filenames.size()));
    if (filenames.empty()) {
        report(*progress);
        return repoDestination;
    }
    for (const std::string& name : filenames) {
        auto child = std::make_shared<foundation::Progress>(100);
        progress->addChild(child, 1);
        const HubFileDownloader downloader{*this,     repo,   revision, repoDestination, repoMetadataDestination,
                                           name,      bmToken, endpoint, useBackgroundSession};
        downloader.download(
            [&](double fraction, std::optional<double> speed) {
                child->setCompletedUnitCount(static_cast<int64_t>(fraction * 100));
                if (speed) {
                    child->setThroughput(speed);
                    progress->setThroughput(speed);
                }
                report(*progress);
            },
            stop);
        if (stop.stop_requested()) return repoDestination;
        child->setCompletedUnitCount(100);
    }
    report(*progress);
    return repoDestination;
}

fs::path HubApi::snapshot(const Hub::Repo& repo, const std::string& revision, const std::vector<std::string>& globs,
                          const ProgressHandler& handler, std::stop_token stop) const {
    return snapshotImpl(
        repo, revision, globs,
        [&](const foundation::Progress& progress) {
            if (handler) handler(progress);
        },
        stop);
}

fs::path HubApi::snapshot(const Hub::Repo& repo, const std::string& revision, const std::vector<std::string>& globs,
                          const ProgressSpeedHandler& handler, std::stop_token stop) const {
    return snapshotImpl(
        repo, revision, globs,
        [&](const foundation::Progress& progress) {
            if (handler) handler(progress, progress.throughput());
        },
        stop);
}

fs::path HubApi::snapshot(const std::string& repoId, const std::string& revision, const std::vector<std::string>& globs,
                          const ProgressHandler& handler, std::stop_token stop) const {
    return snapshot(Hub::Repo{repoId, Hub::RepoType::models}, revision, globs, handler, stop);
}

fs::path HubApi::snapshot(const std::string& repoId, const std::string& revision, const std::vector<std::string>& globs,
                          const ProgressSpeedHandler& handler, std::stop_token stop) const {
    return snapshot(Hub::Repo{repoId, Hub::RepoType::models}, revision, globs, handler, stop);
}

std::vector<std::string> HubApi::discardDamagedFiles(const Hub::Repo& repo, const std::vector<std::string>& globs,
                                                     std::stop_token stop) const {
    const fs::path repoDestination = localRepoLocation(repo);
    const fs::path repoMetadataDestination = metadataFolder(repoDestination);
    std::vector<std::string> discarded;
    for (const fs::path& file : getFileUrls(repoDestination)) {
        if (stop.stop_requested()) break;
        const std::string name = file.lexically_relative(repoDestination).string();
        if (!matchesAny(name, globs)) continue;
        const fs::path metadataPath = metadataPathOf(file, repoDestination, repoMetadataDestination);
        const auto metadata = readDownloadMetadata(metadataPath);
        // Without metadata the next snapshot checks the file against the hub anyway.
        if (!metadata) continue;
        if (isValidHash(metadata->etag, sha256Pattern)) {
            const auto digest = fileHash(file, stop);
            if (!digest || *digest == metadata->etag) continue;
            fs::remove(file);
            fs::remove(metadataPath);
            discarded.push_back(name);
        } else if (!metadata->commitHash.empty() || !metadata->etag.empty()) {
            // Nothing tells whether these bytes are the hub's: the file stays usable offline, but its
            // metadata no longer names the hub's version, so the next online snapshot fetches it again.
            writeDownloadMetadata("", "", metadataPath);
            discarded.push_back(name);
        }
    }
    // A cache from before the record gets one, so that the offline check misses the removed files.
    if (!discarded.empty() && !readSnapshotRecord(repoDestination)) {
        std::vector<std::string> listed = discarded;
        for (const fs::path& file : getFileUrls(repoDestination)) {
            std::string name = file.lexically_relative(repoDestination).generic_string();
            if (std::find(listed.begin(), listed.end(), name) == listed.end()) listed.push_back(std::move(name));
        }
        writeSnapshotRecord(repoDestination, listed);
    }
    return discarded;
}

bool HubApi::isCachedCopyCurrent(const Hub::Repo& repo, const std::string& revision, const std::vector<std::string>& names,
                                 std::stop_token stop) const {
    const fs::path repoDestination = localRepoLocation(repo);
    const fs::path repoMetadataDestination = metadataFolder(repoDestination);
    std::vector<LocalDownloadFileMetadata> cached;
    for (const std::string& name : names) {
        std::error_code missing;
        if (!isSafeRepositoryPath(name) || !fs::is_regular_file(repoDestination / name, missing)) return false;
        auto metadata = readDownloadMetadata(metadataPathOf(repoDestination / name, repoDestination, repoMetadataDestination));
        if (!metadata) return false;
        cached.push_back(std::move(*metadata));
    }
    // The downloader's own rule for a file it need not fetch.
    for (size_t i = 0; i < names.size(); ++i) {
        const FileMetadata remote = getFileMetadata(resolveURL(repo, revision, names[i]), stop);
        std::error_code error;
        const auto size = fs::file_size(repoDestination / names[i], error);
        if (error || (remote.size && static_cast<int64_t>(size) != *remote.size)) return false;
        const bool sameCommit = remote.commitHash && isValidHash(*remote.commitHash, commitHashPattern) &&
                                cached[i].commitHash == *remote.commitHash;
        const bool sameTag = remote.etag && !remote.etag->empty() && cached[i].etag == *remote.etag;
        if (!sameCommit && !sameTag) return false;
    }
    return true;
}

namespace {

// A hard link to `from` at `to` (a copy where the file system has none), unless `to` is there already.
void linkInto(const fs::path& from, const fs::path& to) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(to, error))) return;
    fs::create_directories(to.parent_path());
    fs::create_hard_link(from, to, error);
    if (!error) return;
    // Copied beside it first, so that a copy cut short (a full disk) never stands under the file's name.
    fs::path copying = to;
    copying += ".copying";
    fs::copy_file(from, copying, fs::copy_options::overwrite_existing);
    fs::rename(copying, to);
}

// In the staging while a swap runs, written before anything of it and removed after everything else:
// which repository and folder it puts in place, and the token the new folders are stamped with
// (foundation::FolderSwap's stamps). An earlier version called it ".swapping"; that name is still read.
constexpr std::string_view kSwapMarker = ".swap-under-way";
constexpr std::string_view kEarlierSwapMarker = ".swapping";
constexpr size_t kMarkerLimit = 64u << 10;
// The staging's hold (foundation::FolderSwap::InUse): its lock file, `.staging.lock`, at the staging's root.
constexpr std::string_view kStagingHold = ".staging";

fs::path swapMarker(const fs::path& staging) { return staging / kSwapMarker; }
fs::path earlierSwapMarker(const fs::path& staging) { return staging / kEarlierSwapMarker; }
fs::path stagingHold(const fs::path& staging) { return staging / kStagingHold; }

bool hasSwapMarker(const fs::path& staging) {
    std::error_code error;
    return fs::exists(fs::symlink_status(swapMarker(staging), error)) ||
           fs::exists(fs::symlink_status(earlierSwapMarker(staging), error));
}

bool isRealFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

// One swap at a time in the process, and no start's clean-up in the middle of one.
std::mutex& swapMutex() {
    static std::mutex mutex;
    return mutex;
}

struct SwapMarker {
    Hub::Repo repo;
    std::string folder;
    std::string token;
};

std::string encodeMarker(const SwapMarker& marker) {
    foundation::JSONWriter writer;
    writer.beginObject()
        .key("repo").value(marker.repo.id)
        .key("type").value(std::string(Hub::rawValue(marker.repo.type)))
        .key("folder").value(marker.folder)
        .key("token").value(marker.token)
        .endObject();
    return writer.str() + "\n";
}

// Nothing for a marker this client did not write: every name in it must be one it could have written.
std::optional<SwapMarker> readMarker(const fs::path& staging) {
    std::optional<std::string> text = foundation::readFileBounded(swapMarker(staging), kMarkerLimit);
    if (!text) text = foundation::readFileBounded(earlierSwapMarker(staging), kMarkerLimit);
    if (!text) return std::nullopt;
    try {
        const foundation::JSONDocument document = foundation::JSONDocument::parse(*text);
        const foundation::JSONValue root = document.root();
        const foundation::JSONValue repo = root.member("repo"), type = root.member("type"),
                                    folder = root.member("folder"), token = root.member("token");
        if (!repo.isString() || !type.isString() || !folder.isString() || !token.isString()) return std::nullopt;
        SwapMarker marker{{repo.asString(), Hub::RepoType::models}, folder.asString(), token.asString()};
        bool knownType = false;
        for (const Hub::RepoType kind : {Hub::RepoType::models, Hub::RepoType::datasets, Hub::RepoType::spaces})
            if (Hub::rawValue(kind) == type.asString()) marker.repo.type = kind, knownType = true;
        if (!knownType || !isSafeRepositoryPath(marker.repo.id) || !foundation::isPlainPathComponent(marker.folder) ||
            marker.token.empty() || marker.token.size() > 64)
            return std::nullopt;
        return marker;
    } catch (const foundation::Error&) {
        return std::nullopt;
    }
}

bool overlaps(const fs::path& a, const fs::path& b) {
    const fs::path one = a.lexically_normal(), other = b.lexically_normal();
    const fs::path down = one.lexically_relative(other), up = other.lexically_relative(one);
    return (!down.empty() && *down.begin() != "..") || (!up.empty() && *up.begin() != "..");
}

// The staging folder must lie inside the download base (plain names all the way), apart from the cache
// it is put into, and be reached without a link: a link on the way (planted, or left by anything else)
// is removed as a link. Throws EnvironmentError for a folder that is not the download base's own.
void claimStaging(const fs::path& downloadBase, const fs::path& staging, const std::optional<fs::path>& live) {
    const fs::path base = downloadBase.lexically_normal();
    const fs::path relative = staging.lexically_normal().lexically_relative(base);
    bool plain = !relative.empty();
    for (const fs::path& part : relative) plain = plain && foundation::isPlainPathComponent(part.string());
    if (!plain || (live && overlaps(staging, *live)))
        throw HubApi::EnvironmentError::invalidMetadataError("Not a staging folder of the download base: " +
                                                             foundation::debugQuoted(staging.string()));
    fs::path path = base;
    for (const fs::path& part : relative) {
        path /= part;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        if (!fs::exists(status)) break;
        if (fs::is_directory(status)) continue;
        if (!foundation::removeTreeNoFollow(path))
            throw foundation::FileError("Could not remove \"" + path.string() + "\", which stands in a staging folder's place");
        break;
    }
}

// Everything in `staging` that this client did not make there (links, sockets, devices) is removed as
// it is, before anything is linked, written or read there.
void removeForeignEntries(const fs::path& staging) {
    std::vector<fs::path> foreign;
    std::error_code error;
    fs::recursive_directory_iterator it(staging, fs::directory_options::skip_permission_denied, error);
    if (error) return;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const fs::file_type type = it->symlink_status(error).type();
        if (type != fs::file_type::regular && type != fs::file_type::directory) {
            foreign.push_back(it->path());
            if (type == fs::file_type::symlink) it.disable_recursion_pending();
        }
    }
    for (const fs::path& path : foreign) (void)foundation::removeTreeNoFollow(path);
}

// The names at the staging's root, but for those of its marker and of its hold.
std::vector<fs::path> stagingContents(const fs::path& staging) {
    const fs::path lock = fs::path(std::string(kStagingHold) + ".lock");
    std::vector<fs::path> contents;
    std::error_code error;
    for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
        const fs::path name = it->path().filename();
        if (name != kSwapMarker && name != kEarlierSwapMarker && name != lock) contents.push_back(it->path());
    }
    return contents;
}

// Removes the staging whole, its marker last: a staging with its marker is mended and removed by the next
// start, and one without holds nothing (its hold at most), which the next start removes at once. Where
// something cannot be removed, the marker stays (an unmarked staging that holds something is a download,
// kept), and the next start tries again.
// `hold`: the caller's, released before the folder goes (its lock file is the last entry).
void removeStaging(const fs::path& staging, std::unique_ptr<foundation::FolderSwap::InUse> hold,
                   const std::function<void(HubApi::SwapStep)>& step = nullptr) {
    bool emptied = true;
    for (const fs::path& entry : stagingContents(staging)) emptied = foundation::removeTreeNoFollow(entry) && emptied;
    if (!emptied) return;
    if (step) step(HubApi::SwapStep::stagingEmptied);
    for (const fs::path& marker : {swapMarker(staging), earlierSwapMarker(staging)}) (void)foundation::removeTreeNoFollow(marker);
    if (step) step(HubApi::SwapStep::stagingUnmarked);
    hold.reset();
    (void)::rmdir(staging.c_str());
}

// The record's names for `folder`: those the staged snapshot listed there, and the rest as it was.
void recordStagedFolder(const fs::path& live, const fs::path& staged, const std::string& folder) {
    const std::string prefix = folder + "/";
    std::vector<std::string> listed;
    for (std::string& name : readSnapshotRecord(live).value_or(std::vector<std::string>{}))
        if (!name.starts_with(prefix)) listed.push_back(std::move(name));
    if (const auto stagedNames = readSnapshotRecord(staged)) {
        for (const std::string& name : *stagedNames)
            if (name.starts_with(prefix)) listed.push_back(name);
    } else {
        // No staged record to go by: the folder's files as they are (each has its metadata).
        for (const fs::path& file : getFileUrls(live / folder)) listed.push_back(file.lexically_relative(live).generic_string());
    }
    writeSnapshotRecord(live, listed);
}

// A staged folder is whole once its swap starts (a snapshot completed into it).
std::optional<std::string> wholeFolder(const fs::path& folder) {
    return isRealFolder(folder) ? std::optional<std::string>("") : std::nullopt;
}

// The swap of a folder and its metadata as one: data first.
foundation::FolderSwap folderSwap(const fs::path& live, const fs::path& staged, const std::string& folder) {
    return foundation::FolderSwap({{staged / folder, live / folder}, {metadataFolder(staged) / folder, metadataFolder(live) / folder}},
                                  wholeFolder);
}

}  // namespace

bool HubApi::snapshotBeside(const Hub::Repo& repo, const std::string& revision, const std::vector<std::string>& globs,
                            const fs::path& staging, const ProgressHandler& handler, std::stop_token stop) const {
    HubApi beside = *this;
    beside.downloadBase = staging;
    beside.useOfflineMode = false;
    // Nobody waits for this copy: a full disk gives its room back rather than keep a partial file.
    beside.keepsPartialWhenDiskFull = false;
    const fs::path live = localRepoLocation(repo), liveMetadata = metadataFolder(live);
    const fs::path staged = beside.localRepoLocation(repo), stagedMetadata = metadataFolder(staged);
    std::error_code error;
    std::optional<foundation::FolderSwap::InUse> hold;
    try {
        claimStaging(downloadBase, staging, live);
        // A swap ended part-way is finished first; its staging goes with it.
        finishInterruptedSwap(staging);
        hold.emplace(stagingHold(staging));
        removeForeignEntries(staging);
        for (const fs::path& file : getFileUrls(live)) {
            const std::string name = file.lexically_relative(live).generic_string();
            if (!matchesAny(name, globs)) continue;
            const fs::path metadata = metadataPathOf(file, live, liveMetadata);
            if (!fs::is_regular_file(fs::symlink_status(metadata, error))) continue;  // fetched anew
            linkInto(file, staged / name);
            linkInto(metadata, metadataPathOf(staged / name, staged, stagedMetadata));
        }
    } catch (const fs::filesystem_error&) {
        throw Hub::HubClientError::fileSystemError(std::current_exception());
    }
    beside.snapshot(repo, revision, globs, handler, stop);
    if (stop.stop_requested()) return false;
    for (const fs::path& file : getFileUrls(staged)) {
        const std::string name = file.lexically_relative(staged).generic_string();
        if (!matchesAny(name, globs)) continue;
        const auto now = readDownloadMetadata(metadataPathOf(file, staged, stagedMetadata));
        const auto before = readDownloadMetadata(metadataPathOf(live / name, live, liveMetadata));
        if (!fs::is_regular_file(live / name, error) || !now || !before || now->etag != before->etag) {
            // Until swapInStaged puts it in place, another process's start leaves it alone.
            hold->keep();
            return true;
        }
    }
    return false;
}

void HubApi::swapInStaged(const Hub::Repo& repo, const std::string& folder, const fs::path& staging) const {
    swapInStaged(repo, folder, staging, SwapOptions{});
}

void HubApi::swapInStaged(const Hub::Repo& repo, const std::string& folder, const fs::path& staging,
                          const SwapOptions& options) const {
    if (!foundation::isPlainPathComponent(folder))
        throw EnvironmentError::invalidMetadataError("Not a folder of the repository: " + foundation::debugQuoted(folder));
    HubApi beside = *this;
    beside.downloadBase = staging;
    const fs::path live = localRepoLocation(repo), staged = beside.localRepoLocation(repo);
    const fs::path stagedMetadata = metadataFolder(staged);
    const auto step = [&](SwapStep done) {
        if (options.afterStep) options.afterStep(done);
    };
    std::lock_guard lock(swapMutex());
    claimStaging(downloadBase, staging, live);
    // A link at the folder's name is the user's arrangement (the folder moved elsewhere): never replaced.
    if (std::error_code kind; fs::is_symlink(live / folder, kind))
        throw EnvironmentError::fileWriteError((live / folder).string() + " is a link to a folder moved elsewhere; not replacing it");
    if (!isRealFolder(staged / folder))
        throw EnvironmentError::offlineModeError("Nothing staged for " + foundation::debugQuoted(folder));
    auto hold = std::make_unique<foundation::FolderSwap::InUse>(stagingHold(staging));
    // Data without metadata would not serve offline: a staged folder always has both.
    fs::create_directories(stagedMetadata / folder);
    // The staging's marker, then the swap's marks: the staged pair is whole from here on, so a swap ended
    // at any point after is finished by the next start with the newer pair in place, the token telling
    // the new folders from the old (and a folder not stamped yet being one the swap had not reached).
    // Before the marker, the staging is only a download.
    const foundation::FolderSwap swap = folderSwap(live, staged, folder);
    const SwapMarker marker{repo, folder, foundation::FolderSwap::newToken()};
    foundation::writeFileAtomically(swapMarker(staging), encodeMarker(marker));
    swap.mark(marker.token);
    step(SwapStep::marked);
    int placed = 0, removed = 0;
    swap.putInPlace(options.folders, [&](foundation::FolderSwap::Step) {
        step(placed++ == 0 ? SwapStep::dataInPlace : SwapStep::metadataInPlace);
    });
    recordStagedFolder(live, staged, folder);
    step(SwapStep::recordWritten);
    swap.finish([&](foundation::FolderSwap::Step done) {
        if (done == foundation::FolderSwap::Step::removed) step(removed++ == 0 ? SwapStep::dataFinished : SwapStep::metadataFinished);
    });
    step(SwapStep::unmarked);
    removeStaging(staging, std::move(hold), step);
}

bool HubApi::finishInterruptedSwap(const fs::path& staging) const {
    std::lock_guard lock(swapMutex());
    claimStaging(downloadBase, staging, std::nullopt);
    if (!isRealFolder(staging)) return false;
    // A staging another process (or a swap of this one) holds is its own.
    std::unique_ptr<foundation::FolderSwap::InUse> hold = foundation::FolderSwap::InUse::alone(stagingHold(staging));
    if (!hold) return false;
    if (!hasSwapMarker(staging)) {
        // What a removal ended after the marker left: nothing, or the hold's lock. A download stays.
        if (stagingContents(staging).empty()) removeStaging(staging, std::move(hold));
        return false;
    }
    if (const std::optional<SwapMarker> marker = readMarker(staging)) {
        HubApi beside = *this;
        beside.downloadBase = staging;
        const fs::path live = localRepoLocation(marker->repo), staged = beside.localRepoLocation(marker->repo);
        // A marker naming a repository that holds the staging folder is not one a swap wrote: nothing goes.
        if (overlaps(staging, live)) return false;
        const std::string what = marker->repo.id + "/" + marker->folder;
        try {
            // The new copies are whole (the swap starts only once they are): they are put in place, as the
            // swap would have, and the record names what the staged snapshot listed.
            switch (folderSwap(live, staged, marker->folder).mend(marker->token)) {
                case foundation::FolderSwap::Mended::finished:
                    recordStagedFolder(live, staged, marker->folder);
                    notify(*this, LOG_NOTICE, "[Hub] Finished the swap of " + what + " that ended part-way: the newer copy is in place");
                    break;
                case foundation::FolderSwap::Mended::restored:
                    notify(*this, LOG_NOTICE, "[Hub] The swap of " + what +
                                                  " that ended part-way had no whole newer copy: the older copy is back in place");
                    break;
                case foundation::FolderSwap::Mended::keptLink:
                    notify(*this, LOG_NOTICE, "[Hub] The swap of " + what + " that ended part-way is not finished: " +
                                                  (live / marker->folder).string() +
                                                  " is now a link to a folder moved elsewhere, which is kept; the newer copy is removed");
                    break;
                case foundation::FolderSwap::Mended::nothing: {
                    // A link at the folder's name that leads nowhere (a disk not mounted): which copy it stands
                    // for is told by a start that can read behind it. The staging stays until then.
                    std::error_code error;
                    const fs::path folder = live / marker->folder;
                    if (fs::is_symlink(fs::symlink_status(folder, error)) && !fs::exists(folder, error)) return true;
                    break;
                }
            }
        } catch (const std::exception& failure) {
            notify(*this, LOG_WARNING, "[Hub] Could not finish the swap of " + what + " that ended part-way: " + failure.what());
        }
    }
    removeStaging(staging, std::move(hold));
    return true;
}

bool HubApi::discardStaging(const fs::path& staging) const {
    std::lock_guard lock(swapMutex());
    claimStaging(downloadBase, staging, std::nullopt);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(staging, error))) return true;
    // A swap under way is finishInterruptedSwap's to mend; one another process holds is its own.
    if (!isRealFolder(staging) || hasSwapMarker(staging)) return false;
    std::unique_ptr<foundation::FolderSwap::InUse> hold = foundation::FolderSwap::InUse::alone(stagingHold(staging));
    if (!hold) return false;
    removeStaging(staging, std::move(hold));
    return !fs::exists(fs::symlink_status(staging, error));
}

bool HubApi::isSwapUnderWay(const fs::path& staging) const {
    return hasSwapMarker(staging) && foundation::FolderSwap::InUse::held(stagingHold(staging));
}

}  // namespace hub
