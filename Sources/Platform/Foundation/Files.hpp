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
// The steps of putFolderInPlace's fallback, named for tests that stop a swap after one of them.
enum class FolderSwapStep {
    setAside,  // the old folder moved from `live` to `<staged>.old`
    putInPlace,  // the new folder moved from `staged` to `live`
    oldMoved,  // the old folder moved from `<staged>.old` to `staged`
};

struct FolderSwapOptions {
    // False takes the two-rename fallback even where the file system can exchange (tests).
    bool exchange = true;
    // Called after each fallback step; a test throws from it to end the swap there.
    std::function<void(FolderSwapStep)> afterStep;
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
