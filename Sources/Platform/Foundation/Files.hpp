#pragma once
// Files: whole-file reads and atomic writes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Error.hpp"

namespace foundation {

class FileError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Writes through a temporary file in the same folder, flushed, then renamed over the target, so a
// reader sees the old file or the whole new one. Creates no folders. Throws FileError.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents);
// The same, but never replaces anything: false when a file of that name already exists (the new
// contents are then discarded). Throws FileError for every other failure.
bool writeNewFileAtomically(const std::filesystem::path& path, std::string_view contents);
// The steps of putFolderInPlace's two-rename fallback (for a file system that cannot exchange), named for
// tests that stop a swap after one of them.
enum class FolderSwapFallbackStep {
    setAside,  // the old folder moved from `live` to `<staged>.old`
    putInPlace,  // the new folder moved from `staged` to `live`
    oldMoved,  // the old folder moved from `<staged>.old` to `staged`
};

struct FolderSwapOptions {
    // False takes the two-rename fallback even where the file system can exchange (tests).
    bool exchange = true;
    // Called after each step of the two-rename fallback; a test throws from it to end the swap there.
    std::function<void(FolderSwapFallbackStep)> afterFallbackStep;
};

// Puts the folder `staged` in place of `live` in one step, so that `live` is at every moment the old
// folder or the new one: the two are exchanged when `live` exists (the old one then stands at `staged`,
// for the caller to remove), else `staged` is renamed. Where the file system cannot exchange, the old
// folder steps aside to `<staged>.old` for a moment; an end there leaves both whole copies on disk, and
// restoreInterruptedFolderSwap puts the old one back. A link at `live` (a folder the user moved elsewhere
// and linked back) is never replaced, nor moved aside. Creates `live`'s parent folders. Throws FileError.
void putFolderInPlace(const std::filesystem::path& staged, const std::filesystem::path& live,
                      const FolderSwapOptions& options = {});
// Mends a fallback swap cut short between its renames: when `live` is absent and `<staged>.old` holds
// the old folder, that folder goes back under `live` (a staged new copy stays at `staged`, for the
// caller to retry or drop). When `live` exists, a `<staged>.old` is left for the caller's clean-up.
// True when it put a folder back.
bool restoreInterruptedFolderSwap(const std::filesystem::path& staged, const std::filesystem::path& live);
// One way to put whole new folders in place of others, several as one (a folder and its metadata), and to
// mend what a swap ended part-way left. The caller names the pairs (a staged copy and the live folder it
// replaces) and says what a whole copy is; the names this makes are fixed:
//   `<staged>.swapping`   the marker, beside the first pair's staged folder while a swap runs: the token
//   `<folder>/.swapped`   the stamp inside each new copy: the same token, so that a new copy is told from
//                         the old whichever name each stands under (no inode numbers: vfat too)
//   `<staged>.old`        a pair's old copy stepped aside by putFolderInPlace's fallback
//   `<staged>.discarded`  a pair's old copy on its way out
//   `<staged>.lock`       locked by the process whose swap or build uses the staged folder (InUse)
// Only a folder (never a link) at one of these names, or a marker or stamp that is a plain file, is
// taken for this component's; anything else there is left as it is, and nothing is removed through a
// link. Earlier versions marked each pair beside its own staged folder: such a marker is read too. Where
// `staged` is `.<live>.next` (the converted model's staging name, today's and earlier versions'), the
// names earlier versions gave their leftovers there are read and cleared too: a `.<live>.swapping`
// marker beside the live folder that holds the new copy's identity (as `identify` gives it),
// `.<live>.discarded`, and `..<live>.next.discarded` (the old copy on its way out). A caller whose own
// marker names the token (written before this one's, from when every staged copy is whole) passes it to
// mend.
class FolderSwap {
public:
    // A whole copy's identity (any text, may be empty); nothing when the folder is no whole copy.
    using Identify = std::function<std::optional<std::string>(const std::filesystem::path&)>;
    // A staged copy and the live folder it replaces.
    struct Pair {
        std::filesystem::path staged, live;
    };
    enum class Step {
        marked,      // the stamps in the new copies, then the marker beside them, hold the token
        inPlace,     // a pair's new copy stands at its live name, the old one at its staged name
        discarding,  // a pair's old copy moved to `<staged>.discarded`
        removed,     // a pair's old copy removed (once every pair's is, the stamps and the marker go)
    };
    struct Options {
        // How putFolderInPlace moves the folders, with its own hook after each step of its fallback.
        FolderSwapOptions folders{};
        // Called after each step of the whole swap (the steps of a pair once for each pair, in order).
        std::function<void(Step)> afterStep = nullptr;
    };
    // What mend found: no swap under way (or none it can end now), or one that ends with the new copies, or
    // with the old ones, in place; `keptLink`: with the old ones, because a live folder is now a link that
    // leads to no new copy (the user moved the folder elsewhere and linked it back): the link stays and the
    // new copies go.
    enum class Mended { nothing, finished, restored, keptLink };

    // Whether a folder at one of the names this makes is a leftover of its own: any real folder when
    // not given; a caller whose folders sit beside the user's own names a stricter test.
    using Owns = std::function<bool(const std::filesystem::path&)>;

    FolderSwap(std::filesystem::path staged, std::filesystem::path live, Identify identify, Owns owns = nullptr);
    // Several pairs swapped as one: every live folder ends with its new copy or every one with its old.
    FolderSwap(std::vector<Pair> pairs, Identify identify, Owns owns = nullptr);

    // The first pair's folders.
    const std::filesystem::path& staged() const { return pairs_.front().staged; }
    const std::filesystem::path& live() const { return pairs_.front().live; }

    // The whole swap, holding the staged folder in use: mark, put in place, then the old copies removed and
    // the marks cleared. Each live folder is at every moment its old copy or its new one (or, between the
    // fallback's two renames, absent with both beside it); an end after any step is mended by mend().
    // Throws FileError, also when a staged copy is not whole, a live folder is a link, or another process
    // holds the staged folder.
    void swap() const;
    void swap(const Options& options) const;
    // The same in three parts, for a caller that does more in between (each for every pair): mark() returns
    // the token; `afterStep` is called as in swap().
    std::string mark(const std::string& token = {}) const;
    void putInPlace(const FolderSwapOptions& options = {}, const std::function<void(Step)>& afterStep = nullptr) const;
    void finish(const std::function<void(Step)>& afterStep = nullptr) const;

    // After an end part-way: a swap under way (its marker) is finished when every new copy is whole (or the
    // swap had begun removing the old ones), else every old copy is put back. A link at a live name is
    // never replaced: it counts as the new copy when it leads to one (read through, never written), else
    // the old copies stay and the new ones are removed (Mended::keptLink); while it leads nowhere (a disk
    // not mounted), the swap is left as it is (Mended::nothing). A fallback cut between its
    // renames gets a whole copy back under the live name (the new one when the marker or the staged copy
    // being whole says so). Then every leftover of this component's beside the folders goes; the staged
    // folders too once a swap was under way, else they are left for the caller (a download kept for a
    // resume). Holds the first staged folder alone meanwhile (InUse::alone, unless the calling thread
    // does): nothing while a swap or build of this process, or of another, holds it.
    // `callersToken`: the token the caller's own marker names (it stands for the marker).
    Mended mend(const std::optional<std::string>& callersToken = std::nullopt) const;
    // Whether a swap is under way (a marker of this or an earlier version).
    bool underWay() const;
    // Removes the staged folders that are this component's (real folders, not links); true when nothing is left.
    bool discardStaged() const;

    // Holds `staged` in use for the guard's life, so that mend() in this process and in every other leaves
    // it alone. The guards of one process share the hold; across processes it is a lock on
    // `<staged>.lock`, which goes with the process however it ends (so a dead process's swap is mended),
    // and whose file the last guard removes (a file of that name with something in it is not this
    // component's: it stays). Creates the staged folder's parent folders. Throws FileError when another
    // process holds it.
    class InUse {
    public:
        explicit InUse(std::filesystem::path staged);
        ~InUse();
        InUse(const InUse&) = delete;
        InUse& operator=(const InUse&) = delete;

        // Keeps the lock once this guard ends, against other processes only (a mend of this process acts
        // as without it), until the next guard of `staged` in this process takes it over and ends, or the
        // process ends: for a folder built now and put in place later.
        void keep();
        // A hold for the calling thread alone, for a clean-up: nothing while a guard of this process or the
        // lock of another holds `staged` (or the lock cannot be had). A kept lock of this process is taken over.
        static std::unique_ptr<InUse> alone(std::filesystem::path staged);
        // Whether a guard holds `staged` now, in another process or (through a lock of its own) in this one:
        // a look at the lock that leaves it to its holder, for a caller that waits for a swap to end.
        static bool held(const std::filesystem::path& staged);

    private:
        struct Alone {};
        InUse(std::filesystem::path staged, Alone);
        std::filesystem::path staged_;
        bool alone_ = false;
    };
    // A fresh token: 128 random bits in hex.
    static std::string newToken();

private:
    // Where a marked swap left a pair's new copy (defined with mend).
    enum class At;
    // Whether a folder is a new copy of the swap under way.
    using IsNew = std::function<bool(const std::filesystem::path&)>;

    std::optional<std::string> token() const;
    // The identity an earlier version's marker beside the first live folder names.
    std::optional<std::string> earlierMarkerIdentity() const;
    // `.<live><suffix>`: the names earlier versions gave their marker and their old copy, for a pair staged
    // where they staged (nothing otherwise).
    std::optional<std::filesystem::path> earlierName(const Pair& pair, const char* suffix) const;
    Mended mendUnmarked() const;
    // A folder at one of the names this makes that is its own (a real folder), and one that is a whole copy.
    bool ours(const std::filesystem::path& folder) const;
    bool whole(const std::filesystem::path& folder) const;
    std::vector<At> whereNewCopiesAre(const IsNew& isNew) const;
    void putNewInPlace(const Pair& pair, At at) const;
    void putOldBack(const Pair& pair, const IsNew& isNew) const;
    void removeMarkers() const;
    void clearLeftovers(bool underway) const;

    std::vector<Pair> pairs_;
    Identify identify_;
    Owns owns_;
};
// The whole file; throws FileError when it cannot be read or is not a regular file (a FIFO or a
// device is refused before anything is read from it).
std::string readFile(const std::filesystem::path& path);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFileIfPresent(const std::filesystem::path& path);
// The whole file, or nothing when it is missing or unreadable, is not a regular file, is a link, or
// holds more than `limit` bytes (damage: nothing beyond limit + 1 bytes is read).
std::optional<std::string> readFileBounded(const std::filesystem::path& path, std::size_t limit);
// True only for one plain path component: not empty, not "." or "..", no '/', no NUL.
bool isPlainPathComponent(std::string_view name);
// Removes the entry that `relative` (plain components joined by '/') names inside `folder`, never
// following a link below `folder`: a link is removed as a link, a folder with all it holds. True when
// removed or already absent; false when `relative` is not plain, a folder on the way is a link or not
// a folder, or something could not be removed.
bool removeBeneath(const std::filesystem::path& folder, std::string_view relative);
// Removes `path` whole without following a link inside it; when `path` itself is a link, only the
// link goes. True when nothing is left under that name.
bool removeTreeNoFollow(const std::filesystem::path& path);
// The bytes of disk that removing `paths` whole would free: the blocks of everything below them (a link
// as itself, never followed), each file once, and only when every hard link to it lies among them (a
// file also linked from elsewhere stays). 0 for names that are not there. None lies inside another.
std::uintmax_t bytesFreedByRemoving(const std::vector<std::filesystem::path>& paths);
// The user's home folder: $HOME, else the password database entry.
std::filesystem::path homeDirectory();
// Expands a leading "~" or "~/" to the home folder.
std::string expandingTilde(std::string_view path);
// True when a name from outside (listing, archive entry, user input) stays inside its folder:
// relative, no "..", no empty or "." tricks that climb out.
bool isSafeRelativePath(std::string_view path);

}  // namespace foundation
