#pragma once
// Files: whole-file reads and atomic writes.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// restoreInterruptedFolderSwap puts the old one back. Creates `live`'s parent folders. Throws FileError.
void putFolderInPlace(const std::filesystem::path& staged, const std::filesystem::path& live,
                      const FolderSwapOptions& options = {});
// Mends a fallback swap cut short between its renames: when `live` is absent and `<staged>.old` holds
// the old folder, that folder goes back under `live` (a staged new copy stays at `staged`, for the
// caller to retry or drop). When `live` exists, a `<staged>.old` is left for the caller's clean-up.
// True when it put a folder back.
bool restoreInterruptedFolderSwap(const std::filesystem::path& staged, const std::filesystem::path& live);
// One way to put a whole new folder in place of another and to mend what a swap ended part-way left.
// The caller names the two folders and says what a whole copy is; the names this makes are fixed:
//   `<staged>.swapping`   the marker, beside the staged folder while a swap runs: the new copy's token
//   `<folder>/.swapped`   the stamp inside the new copy: the same token, so that the new copy is told
//                         from the old whichever name each stands under (no inode numbers: vfat too)
//   `<staged>.old`        the old copy stepped aside by putFolderInPlace's fallback
//   `<staged>.discarded`  the old copy on its way out
// Only a folder (never a link) at one of these names, or a marker or stamp that is a plain file, is
// taken for this component's; anything else there is left as it is, and nothing is removed through a
// link. Where `staged` is `.<live>.next` (the converted model's staging name, today's and earlier
// versions'), the names earlier versions gave their leftovers there are read and cleared too: a
// `.<live>.swapping` marker beside the live folder that holds the new copy's identity (as `identify`
// gives it), `.<live>.discarded`, and `..<live>.next.discarded` (the old copy on its way out). A caller
// whose own marker names the token (a swap of several folders as one) passes it to mend.
class FolderSwap {
public:
    // A whole copy's identity (any text, may be empty); nothing when the folder is no whole copy.
    using Identify = std::function<std::optional<std::string>(const std::filesystem::path&)>;
    enum class Step {
        marked,      // the stamp in the new copy, then the marker beside it, hold the token
        inPlace,     // the new copy stands at `live`, the old one at `staged`
        discarding,  // the old copy moved to `<staged>.discarded`
        removed,     // the old copy removed (the stamp and the marker go next)
    };
    struct Options {
        // How putFolderInPlace moves the folders, with its own hook after each step of its fallback.
        FolderSwapOptions folders{};
        // Called after each step of the whole swap.
        std::function<void(Step)> afterStep = nullptr;
    };
    // What mend found: no swap under way, or one that ends with the new copy, or with the old one, in place.
    enum class Mended { nothing, finished, restored };

    // Whether a folder at one of the names this makes is a leftover of its own: any real folder when
    // not given; a caller whose folders sit beside the user's own names a stricter test.
    using Owns = std::function<bool(const std::filesystem::path&)>;

    FolderSwap(std::filesystem::path staged, std::filesystem::path live, Identify identify, Owns owns = nullptr);

    const std::filesystem::path& staged() const { return staged_; }
    const std::filesystem::path& live() const { return live_; }

    // The whole swap: mark, putFolderInPlace, then the old copy removed and the marks cleared. `live` is at
    // every moment the old copy or the new one (or, between the fallback's two renames, absent with both
    // beside it); an end after any step is mended by mend(). Throws FileError, also when `staged` is not
    // whole or `live` is a link.
    void swap() const;
    void swap(const Options& options) const;
    // The same in three parts, for a caller that swaps two folders as one: marks both, then puts both in
    // place, then finishes both. mark() returns the token.
    std::string mark(const std::string& token = {}) const;
    void putInPlace(const FolderSwapOptions& options = {}) const;
    void finish(const std::function<void(Step)>& afterStep = nullptr) const;

    // After an end part-way: a swap under way (its marker) is finished when the new copy is whole, else
    // the old copy is put back; a fallback cut between its renames gets a whole copy back under `live`
    // (the new one when the marker or `staged` being whole says so). Then every leftover of this
    // component's beside the folders goes; `staged` too once a swap was under way, else it is left for
    // the caller (a download kept for a resume). Nothing while a swap of this process uses `staged`.
    // `callersToken`: the token the caller's own marker names, for a swap of several folders as one (it
    // stands for a marker beside `staged`, which such a swap need not have).
    Mended mend(const std::optional<std::string>& callersToken = std::nullopt) const;
    // For a caller whose own marker says a swap of several folders is under way, begun once every staged
    // copy was whole: when neither copy holds the token's stamp yet (the swap ended before it reached this
    // folder, so nothing of it has moved), the staged copy is stamped, so that mend(token) finishes this
    // folder with the others. True when it stamped.
    bool markIfNotReached(const std::string& token) const;
    // Whether a swap is under way (a marker of this or an earlier version).
    bool underWay() const;
    // Removes `staged` when it is this component's (a real folder, not a link); true when nothing is left.
    bool discardStaged() const;

    // Marks `staged` in use by this process for the guard's life: mend() leaves it alone meanwhile.
    class InUse {
    public:
        explicit InUse(std::filesystem::path staged);
        ~InUse();
        InUse(const InUse&) = delete;
        InUse& operator=(const InUse&) = delete;

    private:
        std::filesystem::path staged_;
    };
    static bool isInUse(const std::filesystem::path& staged);
    // A fresh token: 128 random bits in hex.
    static std::string newToken();

private:
    std::filesystem::path sibling(const std::filesystem::path& of, const char* suffix) const;
    std::optional<std::string> token() const;
    // The identity an earlier version's marker beside the live folder names.
    std::optional<std::string> earlierMarkerIdentity() const;
    // Whether `staged` is `.<live>.next`, where earlier versions staged too (so their names are read).
    bool stagedWhereEarlierVersionsStaged() const;
    // `.<live><suffix>`: the names earlier versions gave their marker and their old copy.
    std::filesystem::path earlierName(const char* suffix) const;
    void clearLeftovers(bool underway) const;

    std::filesystem::path staged_, live_;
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
// The user's home folder: $HOME, else the password database entry.
std::filesystem::path homeDirectory();
// Expands a leading "~" or "~/" to the home folder.
std::string expandingTilde(std::string_view path);
// True when a name from outside (listing, archive entry, user input) stays inside its folder:
// relative, no "..", no empty or "." tricks that climb out.
bool isSafeRelativePath(std::string_view path);

}  // namespace foundation
