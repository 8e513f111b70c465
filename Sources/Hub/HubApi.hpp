#pragma once
// The client of the model-hosting service: its settings (download base, token, endpoint, offline mode),
// the authorised requests and file metadata, the snapshot of a repository into the local cache, and the
// cache's metadata files. A small value that each caller builds for itself; every network call blocks the
// calling thread and stops early when its stop token fires.
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Hub/Config.hpp"
#include "Hub/Hub.hpp"
#include "Hub/NetworkMonitor.hpp"
#include "Hub/URLSession.hpp"
#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Progress.hpp"

namespace hub {

class HubApi {
public:
    // The hosting service's base URL when neither the caller nor BM_ENDPOINT names one.
    static constexpr std::string_view defaultEndpoint = "https://hub.brindlemoor.com";
    static constexpr std::string_view sha256Pattern = "^[0-9a-f]{64}$";
    static constexpr std::string_view commitHashPattern = "^[0-9a-f]{40}$";
    // The largest metadata file and snapshot record read: a larger one is damage, never read whole.
    static constexpr size_t kMetadataFileLimit = 64u << 10;
    static constexpr size_t kSnapshotRecordLimit = 16u << 20;

    // Cache and offline failures.
    class EnvironmentError : public foundation::Error {
    public:
        enum class Case { invalidMetadataError, offlineModeError, fileIntegrityError, fileWriteError };
        static EnvironmentError invalidMetadataError(std::string message) { return {Case::invalidMetadataError, std::move(message)}; }
        static EnvironmentError offlineModeError(std::string message) { return {Case::offlineModeError, std::move(message)}; }
        static EnvironmentError fileIntegrityError(std::string message) { return {Case::fileIntegrityError, std::move(message)}; }
        static EnvironmentError fileWriteError(std::string message) { return {Case::fileWriteError, std::move(message)}; }

        Case errorCase() const { return case_; }
        const std::string& message() const { return message_; }
        // "Offline mode error: Repository not available locally", ...
        std::optional<std::string> errorDescription() const { return localizedDescription(); }
        std::string localizedDescription() const override;
        std::string describe() const override;

    private:
        EnvironmentError(Case errorCase, std::string message);
        Case case_;
        std::string message_;
    };

    struct Params {
        std::optional<std::filesystem::path> downloadBase = std::nullopt;  // default: ~/Documents/brindlemoor
        std::optional<std::string> bmToken = std::nullopt;  // default: the environment and the token files
        std::optional<std::string> endpoint = std::nullopt;  // default: BM_ENDPOINT, else defaultEndpoint
        bool useBackgroundSession = false;
        // true: always offline; false: never; absent: offline when the network monitor says so.
        std::optional<bool> useOfflineMode = std::nullopt;
        // The monitor whose state decides; the process-wide one when absent.
        std::shared_ptr<NetworkMonitor> networkMonitor = nullptr;
    };

    HubApi();
    explicit HubApi(Params params);
    // The process-wide client with every setting left to its default, built once.
    static HubApi shared();

    std::filesystem::path downloadBase;
    std::optional<std::string> bmToken;
    std::string endpoint;
    bool useBackgroundSession = false;
    std::optional<bool> useOfflineMode;
    // Seconds a listing or a file's metadata request waits while nothing arrives before it fails as
    // timed out. A caller that holds a sound cached copy gives the hub a few seconds only, so that a hub
    // that takes the connection and never answers does not hold it up for a minute.
    double answerTimeout = 60;
    // Whether a download stopped by a full disk keeps its partial file for a resume; false gives the room
    // back at once (a background update, which the user never waits for).
    bool keepsPartialWhenDiskFull = true;
    // How downloads write to their partial files: ::write when unset. Tests stand in a disk that fills up.
    std::function<ssize_t(int file, const void* data, size_t size)> partialFileWriter;
    // Where the snapshot's notices go, a line each ("[Hub] ...": a swap a start finished, a cached copy
    // that serves while the hub is out of reach): the system log when unset. Tests read them.
    std::function<void(const std::string& line)> notices;

    // The "Authorization" value for a token: nothing for no token or an empty one. A trailing line end is
    // dropped; a token holding any other line break or a NUL never reaches a header: it throws
    // HubClientError.authorizationRequired.
    static std::optional<std::string> authorizationValue(const std::optional<std::string>& token);

    // Whether the snapshot works offline: the setting when given, else the network monitor's answer.
    bool isOffline() const;

    // Whether a failure says the hub could not be reached rather than what the hub answered: no route,
    // no name, no connection, no answer in time, a connection dropped, a secure connection that could not
    // be made, an answer that the hub is failing itself (5xx), or a listing that is not the hub's at all
    // (a captive portal's page). An answer about the repository or a file (401, 403, 404) is the hub's.
    static bool hubCannotBeReached(const std::exception_ptr& error);
    // Whether a failure, or one it wraps, is memory that ran out (a thread that could not be started
    // included): what the allocation was for ("no room for ...", empty where it says none), else nothing.
    static std::optional<std::string> outOfMemoryIn(const std::exception_ptr& error);

    // --- Requests and file metadata

    struct Sibling {
        std::string rfilename;
        void encode(foundation::JSONWriter& writer) const;
        static Sibling decode(const foundation::JSONValue& json);
    };
    struct SiblingsResponse {
        std::vector<Sibling> siblings;
        void encode(foundation::JSONWriter& writer) const;
        // Strict: throws foundation::DecodingError for a body without the two keys.
        static SiblingsResponse decode(const foundation::JSONValue& json);
    };
    // The storage-protocol data of a file.
    struct QolFileData {
        std::string fileHash;
        std::string refreshRoute;
        friend bool operator==(const QolFileData&, const QolFileData&) = default;
    };
    struct FileMetadata {
        std::optional<std::string> commitHash;
        std::optional<std::string> etag;  // without a weak prefix or quotes
        std::string location;
        std::optional<int64_t> size;
        std::optional<QolFileData> qolFileData;
    };

    // Authorised GET: the body and the response for a 2xx status. 401/403: authorizationRequired; 404:
    // fileNotFound (last path component); other statuses: httpStatusCode; transfer failures: downloadError.
    std::pair<std::string, HTTPURLResponse> httpGet(const std::string& url, std::stop_token stop = {}) const;
    // Authorised HEAD that follows relative redirects only (still as HEAD); a 3xx that was not followed is
    // the answer. Status errors as for GET; transfer failures are the URL error, unchanged.
    HTTPURLResponse httpHead(const std::string& url, std::stop_token stop = {}) const;

    // The repository's file paths at the revision; with patterns, those matching any of them (fnmatch, no
    // flags: "*" also matches "/"), each once, in listing order.
    std::vector<std::string> getFilenames(const Hub::Repo& repo, const std::string& revision = "main",
                                          const std::vector<std::string>& globs = {}, std::stop_token stop = {}) const;
    // A model repository at "main".
    std::vector<std::string> getFilenames(const std::string& repoId, const std::vector<std::string>& globs = {},
                                          std::stop_token stop = {}) const;
    // One pattern, at "main"; a plain id names a model repository.
    std::vector<std::string> getFilenamesMatching(const Hub::Repo& repo, const std::string& glob,
                                                  std::stop_token stop = {}) const;
    std::vector<std::string> getFilenamesMatching(const std::string& repoId, const std::string& glob,
                                                  std::stop_token stop = {}) const;

    FileMetadata getFileMetadata(const std::string& url, std::stop_token stop = {}) const;
    // The metadata of every listed file, in listing order; the first failure ends it.
    std::vector<FileMetadata> getFileMetadata(const Hub::Repo& repo, const std::string& revision = "main",
                                              const std::vector<std::string>& globs = {},
                                              std::stop_token stop = {}) const;
    // A model repository named by its id.
    std::vector<FileMetadata> getFileMetadataFrom(const std::string& repoId, const std::string& revision = "main",
                                                  const std::vector<std::string>& globs = {},
                                                  std::stop_token stop = {}) const;
    // One pattern.
    std::vector<FileMetadata> getFileMetadataMatching(const Hub::Repo& repo, const std::string& revision,
                                                      const std::string& glob, std::stop_token stop = {}) const;
    std::vector<FileMetadata> getFileMetadataMatching(const std::string& repoId, const std::string& revision,
                                                      const std::string& glob, std::stop_token stop = {}) const;

    // The account the token belongs to.
    Config whoami(std::stop_token stop = {}) const;
    // A JSON file read into a Config.
    Config configuration(const std::filesystem::path& fileURL) const;
    Config configuration(const std::string& fileName, const Hub::Repo& repo) const;

    // Request URLs.
    std::string listingURL(const Hub::Repo& repo, const std::string& revision) const;
    std::string resolveURL(const Hub::Repo& repo, const std::string& revision, const std::string& path) const;
    static std::string resolveURL(const std::string& endpoint, const Hub::Repo& repo, const std::string& revision,
                                  const std::string& path);

    // The relation's target in a "Link" header field.
    static std::optional<std::string> getLinkURL(const HTTPURLResponse& response, std::string_view relation);
    static std::optional<std::string> normalizeEtag(const std::optional<std::string>& etag);
    static std::optional<QolFileData> parseQolFileDataFromResponse(const HTTPURLResponse* response,
                                                                   const std::optional<std::string>& endpoint);

    // --- Snapshot

    using ProgressHandler = std::function<void(const foundation::Progress&)>;
    using ProgressSpeedHandler = std::function<void(const foundation::Progress&, std::optional<double> speed)>;

    // Makes the matching files of the revision available in the local cache and returns the repository
    // folder. Offline, checks the cached files instead (metadata present, digests matching). When the
    // offline decision is left to the client and the hub cannot be reached (no connection, no name, a
    // timeout, a connection dropped, or a 5xx answer), the cached folder is returned when it passes that
    // same check; otherwise the error names both the hub's failure and the cache's. A stop request
    // between files ends it early without an error.
    std::filesystem::path snapshot(const Hub::Repo& repo, const std::string& revision = "main",
                                   const std::vector<std::string>& globs = {}, const ProgressHandler& handler = {},
                                   std::stop_token stop = {}) const;
    std::filesystem::path snapshot(const Hub::Repo& repo, const std::string& revision,
                                   const std::vector<std::string>& globs, const ProgressSpeedHandler& handler,
                                   std::stop_token stop = {}) const;
    // A model repository.
    std::filesystem::path snapshot(const std::string& repoId, const std::string& revision = "main",
                                   const std::vector<std::string>& globs = {}, const ProgressHandler& handler = {},
                                   std::stop_token stop = {}) const;
    std::filesystem::path snapshot(const std::string& repoId, const std::string& revision,
                                   const std::vector<std::string>& globs, const ProgressSpeedHandler& handler,
                                   std::stop_token stop = {}) const;

    // What a snapshot does when its online part fails with `hubError`: the repository's cached folder when
    // the offline decision is left to the client, the hub could not be reached and the cached files
    // matching the patterns (all of them for none) pass the offline check; the check's error naming both
    // causes when they do not pass; `hubError` itself otherwise. For callers that asked the hub something
    // of their own before the snapshot.
    std::filesystem::path snapshotFromCache(const Hub::Repo& repo, std::exception_ptr hubError,
                                            const std::vector<std::string>& globs = {},
                                            std::stop_token stop = {}) const;

    // The repository's cached folder when the cached files matching the patterns (all of them for none)
    // pass the offline check; EnvironmentError saying what is missing or damaged otherwise. Asks the hub
    // nothing: for callers that decide themselves when the cached copy serves.
    std::filesystem::path cachedSnapshot(const Hub::Repo& repo, const std::vector<std::string>& globs = {},
                                         std::stop_token stop = {}) const;

    // Whether the cache holds the files matching the patterns (all for none) as a completed snapshot left
    // them: every file that snapshot listed is there with its metadata. Reads no file's bytes.
    bool hasCachedCopy(const Hub::Repo& repo, const std::vector<std::string>& globs = {}) const;
    // What tells the cached copy of the files matching the patterns (all for none) from any other copy of
    // them: the SHA-256 of their names and of the tags their metadata records (the hub's, which change
    // with the bytes). Nothing when no file matches or one has no metadata. Reads no file's bytes.
    std::optional<std::string> cachedCopyIdentity(const Hub::Repo& repo, const std::vector<std::string>& globs = {}) const;
    // The folder of the metadata of the repository's cached files: `<relative name>.metadata` for each.
    std::filesystem::path metadataLocation(const Hub::Repo& repo) const;

    // After a model from the cache failed to load or run: checks the repository's cached files that match
    // the patterns (all of them for none) so the next online snapshot repairs them. A file whose bytes
    // are not the SHA-256 its metadata records is removed with its metadata; a file whose tag is no
    // digest cannot be checked, so its metadata stops naming the hub's version and the next online
    // snapshot fetches it again (offline it still serves). Returns the relative names of those files.
    // A stop ends the check early.
    std::vector<std::string> discardDamagedFiles(const Hub::Repo& repo, const std::vector<std::string>& globs = {},
                                                 std::stop_token stop = {}) const;

    // --- A newer snapshot beside a cached copy in use

    // Whether every one of `names` is cached as the hub holds it at `revision`: there, of the size the hub
    // reports, with the hub's commit or tag in its metadata. One metadata request a file, no bytes; false
    // before any request when one is missing. The hub's errors unchanged.
    bool isCachedCopyCurrent(const Hub::Repo& repo, const std::string& revision, const std::vector<std::string>& names,
                             std::stop_token stop = {}) const;
    // The snapshot of `globs` made into `staging` (a folder laid out as the download base, on its file
    // system, that only these calls use) instead of the cache: it starts from the cached files of `globs`
    // and their metadata, hard-linked, so that only what the hub changed is fetched and no cached file is
    // written. True when the staged files differ from the cached ones (a file the cache lacks, or one whose
    // tag changed); the process then holds the staging until its swapInStaged (or its end), so that no other
    // process's start or update takes it. A stop ends it early and leaves what came for the next call; the
    // hub's errors unchanged (the cached copy is never the answer here); foundation::FileError when another
    // process holds the staging.
    bool snapshotBeside(const Hub::Repo& repo, const std::string& revision, const std::vector<std::string>& globs,
                        const std::filesystem::path& staging, const ProgressHandler& handler = {},
                        std::stop_token stop = {}) const;
    // The steps of swapInStaged, for tests that end it after one of them.
    enum class SwapStep {
        marked,            // the staging's marker, the stamps in the staged folders and the swap's marker written
        dataInPlace,       // the staged folder in place, the cached one at its staged name
        metadataInPlace,   // the same for its metadata
        recordWritten,     // the cache's record names what the staged snapshot listed
        dataFinished,      // the older folder removed
        metadataFinished,  // the older metadata removed
        unmarked,          // the stamps and the swap's marker removed
        stagingEmptied,    // all of the staging removed but its marker (and its lock)
        stagingUnmarked,   // the staging's marker removed: its folder (with its lock) is left
    };
    struct SwapOptions {
        // How each folder is moved, with putFolderInPlace's own hook after each step of its fallback.
        foundation::FolderSwapOptions folders = {};
        // Called after each step of the swap of the pair.
        std::function<void(SwapStep)> afterStep = nullptr;
    };
    // Puts the staged top-level folder `folder` (one plain name) and its metadata in place of the cached
    // ones, each in one step, has the cache's record name what the staged snapshot listed there, and
    // removes `staging`. The data and its metadata are one swap (foundation::FolderSwap over the two): a
    // marker in `staging`, written first and removed last, says it is under way, so that a swap ended at
    // any step is finished by finishInterruptedSwap with the newer pair in place, never one of each, and
    // nothing of the staging is left. Throws FileError (also while another process holds the staging), and
    // EnvironmentError for a name that is no folder of the repository or a staging folder that is not the
    // download base's own.
    void swapInStaged(const Hub::Repo& repo, const std::string& folder, const std::filesystem::path& staging) const;
    void swapInStaged(const Hub::Repo& repo, const std::string& folder, const std::filesystem::path& staging,
                      const SwapOptions& options) const;
    // At a start, or before `staging` is used again: a swap that ended part-way (its marker, or the one an
    // earlier version wrote) is finished: the new data and metadata whole in place, and the record naming
    // what the staged snapshot listed (where a new copy is not whole, the old pair is put back); then
    // `staging` is removed, and one log line says which pair is in place. A link at the folder's name (the
    // user moved it elsewhere) is never replaced: the swap is finished around it when it leads to the new
    // folder, else the old pair stays and the staged copies go; while it leads nowhere, everything stays for
    // a later start. A staging that holds nothing
    // (a removal ended after its marker) is removed too; one without a marker that holds a download that
    // stopped is kept for a resume. Nothing while another process (or a swap of this one) holds `staging`.
    // True when a swap was under way.
    bool finishInterruptedSwap(const std::filesystem::path& staging) const;
    // Removes `staging` whole with what it holds (a stopped download, or a snapshot staged and never put in
    // place), for an update that will not be: nothing while a swap is under way there (finishInterruptedSwap
    // mends it) or another process holds it. True when nothing is left of it.
    bool discardStaging(const std::filesystem::path& staging) const;
    // Whether a swap from `staging` is under way now, in another process or on another thread of this one:
    // its marker stands and its holder holds the staging. Only looks: for a start that waits for it to end
    // rather than read the cache between its renames.
    bool isSwapUnderWay(const std::filesystem::path& staging) const;

    // downloadBase/<type>/<id>. Throws EnvironmentError.invalidMetadataError for an id that would leave the
    // download base (absolute, "..", empty or "." segments, NUL).
    std::filesystem::path localRepoLocation(const Hub::Repo& repo) const;

    // --- Cache and metadata files

    struct LocalDownloadFileMetadata {
        std::string commitHash;
        std::string etag;
        std::string filename;
        foundation::Date timestamp;
    };

    // Nothing when there is no metadata file, or when it was unusable and has been removed.
    std::optional<LocalDownloadFileMetadata> readDownloadMetadata(const std::filesystem::path& metadataPath) const;
    // Three lines (commit, etag, seconds since 1970), written atomically.
    void writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                               const std::filesystem::path& metadataPath) const;
    static bool isValidHash(std::string_view hash, std::string_view pattern);
    // SHA-256 of the file in lowercase hex, read in 1 MiB pieces.
    static std::string computeFileHash(const std::filesystem::path& file);

    class HubFileDownloader;

private:
    std::shared_ptr<NetworkMonitor> networkMonitor_;

    template <class Handler>
    std::filesystem::path snapshotImpl(const Hub::Repo& repo, const std::string& revision,
                                       const std::vector<std::string>& globs, const Handler& report,
                                       std::stop_token stop) const;
    template <class Handler>
    std::filesystem::path snapshotOnline(const Hub::Repo& repo, const std::string& revision,
                                         const std::vector<std::string>& globs, const Handler& report,
                                         std::stop_token stop, const std::filesystem::path& repoDestination,
                                         const std::filesystem::path& repoMetadataDestination) const;
    // The offline check: every cached file (only those matching `globs` when `onlyMatching`) has its
    // metadata and, with a digest tag, those bytes; every file a snapshot of `globs` listed is there.
    // Returns early, without an error, when `stop` fires.
    void checkOfflineCache(const std::filesystem::path& repoDestination,
                           const std::filesystem::path& repoMetadataDestination, const std::vector<std::string>& globs,
                           bool onlyMatching, std::stop_token stop = {}) const;
    // The file's SHA-256; nothing when `stop` fired first.
    static std::optional<std::string> fileHash(const std::filesystem::path& file, std::stop_token stop);
};

// A name from outside (a listed file, a repository id) that stays inside the folder it is meant for:
// relative, no "..", "." or empty segments, no NUL.
bool isSafeRepositoryPath(std::string_view path);

// One file of one repository revision, brought into the local cache or found current there.
class HubApi::HubFileDownloader {
public:
    HubApi hub;
    Hub::Repo repo;
    std::string revision;
    std::filesystem::path repoDestination;
    std::filesystem::path repoMetadataDestination;
    std::string relativeFilename;
    std::optional<std::string> bmToken;
    std::optional<std::string> endpoint;  // absent: the default endpoint
    bool backgroundSession = false;

    // The file's resolve URL.
    std::string source() const;
    std::filesystem::path destination() const;
    std::filesystem::path metadataPath() const;
    // Whether a file exists at the destination.
    bool downloaded() const;
    // Creates the partial file's folder and, when there is none, an empty partial file.
    void prepareCacheDestination(const std::filesystem::path& incompletePath) const;

    // Returns the destination once the file there is current: reused by commit, by etag (either only when
    // its size is the one the hub reports) or by content, or downloaded (resuming a partial file of the
    // same etag; with a SHA-256 etag the bytes must match it). `progress` receives the fraction done and the
    // speed. When `stop` fires during the transfer, it returns the destination without writing metadata.
    std::filesystem::path download(const std::function<void(double, std::optional<double>)>& progress = {},
                                   std::stop_token stop = {}) const;

private:
    std::filesystem::path fetch(const std::function<void(double, std::optional<double>)>& progress,
                                std::stop_token stop) const;
};

namespace Hub {

// The client's convenience functions, each on a copy of HubApi::shared() at revision "main". A plain id
// names a model repository; the ...Matching forms take one pattern.
std::vector<std::string> getFilenames(const Repo& repo, const std::vector<std::string>& globs = {});
std::vector<std::string> getFilenames(const std::string& repoId, const std::vector<std::string>& globs = {});
std::vector<std::string> getFilenamesMatching(const Repo& repo, const std::string& glob);
std::vector<std::string> getFilenamesMatching(const std::string& repoId, const std::string& glob);
std::filesystem::path snapshot(const Repo& repo, const std::vector<std::string>& globs = {},
                               const HubApi::ProgressHandler& handler = {});
std::filesystem::path snapshot(const Repo& repo, const std::vector<std::string>& globs,
                               const HubApi::ProgressSpeedHandler& handler);
std::filesystem::path snapshot(const std::string& repoId, const std::vector<std::string>& globs = {},
                               const HubApi::ProgressHandler& handler = {});
std::filesystem::path snapshot(const std::string& repoId, const std::vector<std::string>& globs,
                               const HubApi::ProgressSpeedHandler& handler);
std::filesystem::path snapshotMatching(const Repo& repo, const std::string& glob,
                                       const HubApi::ProgressHandler& handler = {});
std::filesystem::path snapshotMatching(const Repo& repo, const std::string& glob,
                                       const HubApi::ProgressSpeedHandler& handler);
std::filesystem::path snapshotMatching(const std::string& repoId, const std::string& glob,
                                       const HubApi::ProgressHandler& handler = {});
std::filesystem::path snapshotMatching(const std::string& repoId, const std::string& glob,
                                       const HubApi::ProgressSpeedHandler& handler);
std::vector<HubApi::FileMetadata> getFileMetadata(const Repo& repo, const std::vector<std::string>& globs = {});
std::vector<HubApi::FileMetadata> getFileMetadata(const std::string& repoId, const std::vector<std::string>& globs = {});
std::vector<HubApi::FileMetadata> getFileMetadataMatching(const Repo& repo, const std::string& glob);
std::vector<HubApi::FileMetadata> getFileMetadataMatching(const std::string& repoId, const std::string& glob);
HubApi::FileMetadata getFileMetadataFileURL(const std::string& fileURL);
// On a new client holding that token (every other setting at its default), not the shared one.
Config whoami(const std::string& token);

}  // namespace Hub

}  // namespace hub
