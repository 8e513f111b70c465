#include "Platform/Foundation/Files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "Platform/Foundation/Environment.hpp"

namespace foundation {

namespace {

std::string errorText(int code) { return std::generic_category().message(code); }

[[noreturn]] void fail(const char* action, const std::filesystem::path& path, int code) {
    throw FileError(std::string("Could not ") + action + " \"" + path.string() + "\": " + errorText(code));
}

// A name no other writer in this or another process picks: pid, a counter and random bits.
std::string temporaryName(const std::filesystem::path& target) {
    static std::atomic<uint64_t> counter{0};
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) random = 0;
    char suffix[80];
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%llu-%016llx", static_cast<long>(getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)), static_cast<unsigned long long>(random));
    return "." + target.filename().string() + suffix;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the error close returns (deferred write errors show up here).
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

}  // namespace

namespace {

enum class Placement { replace, createNew };

// Writes the contents to a flushed temporary file beside the target, then moves it into place. With
// createNew the target name is taken only when free (a hard link fails on an existing name), so no
// existing file is ever replaced; the result then says whether the name was free.
bool writeThroughTemporary(const std::filesystem::path& path, std::string_view contents, Placement placement) {
    if (path.filename().empty()) fail("write", path, EISDIR);
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = folder / temporaryName(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) fail("write", path, errno);
    }
    if (fd < 0) fail("write", path, EEXIST);
    FileDescriptor file(fd);

    auto abandon = [&](int code) {
        if (file.get() >= 0) file.close();
        ::unlink(temporary.c_str());
        fail("write", path, code);
    };

    // A file that is being replaced keeps its permissions (a private token file stays private).
    struct stat existing {};
    if (placement == Placement::replace && ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(file.get(), existing.st_mode & 07777) != 0)
        abandon(errno);

    const char* data = contents.data();
    size_t remaining = contents.size();
    while (remaining > 0) {
        ssize_t written = ::write(file.get(), data, remaining);
        if (written < 0) {
            if (errno == EINTR) continue;
            abandon(errno);
        }
        data += written;
        remaining -= static_cast<size_t>(written);
    }
    if (::fsync(file.get()) != 0) abandon(errno);
    if (int code = file.close(); code != 0) abandon(code);
    if (placement == Placement::replace) {
        if (::rename(temporary.c_str(), path.c_str()) != 0) abandon(errno);
    } else {
        // Hard links where the file system has them, else a rename that refuses to replace.
        bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
        if (linked) {
            ::unlink(temporary.c_str());
        } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) {
            linked = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
        }
        if (!linked) {
            if (errno != EEXIST) abandon(errno);
            ::unlink(temporary.c_str());
            return false;
        }
    }

    // Make the rename itself durable; a failure here leaves a complete file, so it is not an error.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents) {
    writeThroughTemporary(path, contents, Placement::replace);
}

bool writeNewFileAtomically(const std::filesystem::path& path, std::string_view contents) {
    return writeThroughTemporary(path, contents, Placement::createNew);
}

namespace {

std::filesystem::path setAsideFolder(const std::filesystem::path& staged) {
    std::filesystem::path aside = staged;
    aside += ".old";
    return aside;
}

bool isAbsent(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace

void putFolderInPlace(const std::filesystem::path& staged, const std::filesystem::path& live,
                      const FolderSwapOptions& options) {
    std::error_code ec;
    std::filesystem::create_directories(live.parent_path(), ec);
    if (ec) fail("create", live.parent_path(), ec.value());
    if (isAbsent(live)) {
        if (::rename(staged.c_str(), live.c_str()) != 0) fail("move into place", staged, errno);
        return;
    }
    if (options.exchange) {
        if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) == 0) return;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail("replace", live, errno);
    }
    auto step = [&](FolderSwapFallbackStep done) {
        if (options.afterFallbackStep) options.afterFallbackStep(done);
    };
    // An earlier swap's old copy: `live` is whole, so the leftover is not needed.
    const std::filesystem::path aside = setAsideFolder(staged);
    if (!removeTreeNoFollow(aside)) fail("remove", aside, EEXIST);
    if (::rename(live.c_str(), aside.c_str()) != 0) fail("replace", live, errno);
    step(FolderSwapFallbackStep::setAside);
    if (::rename(staged.c_str(), live.c_str()) != 0) {
        const int code = errno;
        (void)::rename(aside.c_str(), live.c_str());
        fail("replace", live, code);
    }
    step(FolderSwapFallbackStep::putInPlace);
    // The old folder where the caller looks for it.
    if (::rename(aside.c_str(), staged.c_str()) != 0) (void)removeTreeNoFollow(aside);
    step(FolderSwapFallbackStep::oldMoved);
}

bool restoreInterruptedFolderSwap(const std::filesystem::path& staged, const std::filesystem::path& live) {
    const std::filesystem::path aside = setAsideFolder(staged);
    struct stat info {};
    if (::lstat(aside.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (!isAbsent(live)) return false;
    // RENAME_NOREPLACE: a copy another process put in place meanwhile is never replaced.
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, live.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    return isAbsent(live) && ::rename(aside.c_str(), live.c_str()) == 0;
}

namespace {

// The stamp's and the markers' contents: one token or identity on a line; a larger file is damage.
constexpr std::size_t kSwapMarkLimit = 4096;
constexpr const char* kSwapStamp = ".swapped";

std::optional<std::string> readMark(const std::filesystem::path& file) {
    auto text = readFileBounded(file, kSwapMarkLimit);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return text;
}

bool isRealFolder(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isPlainFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void removePlainFile(const std::filesystem::path& path) {
    if (isPlainFile(path)) (void)::unlink(path.c_str());
}

std::string newSwapToken() {
    unsigned char bytes[16] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<uint64_t> counter{0};
        const uint64_t fallback[2] = {static_cast<uint64_t>(getpid()), counter.fetch_add(1) ^ static_cast<uint64_t>(time(nullptr))};
        std::memcpy(bytes, fallback, sizeof bytes);
    }
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

// The staged folders a swap (or a build into them) of this process is using.
std::mutex swapsInUseMutex;
std::multiset<std::filesystem::path> swapsInUse;

}  // namespace

FolderSwap::FolderSwap(std::filesystem::path staged, std::filesystem::path live, Identify identify, Owns owns)
    : staged_(std::move(staged)), live_(std::move(live)), identify_(std::move(identify)), owns_(std::move(owns)) {
    if (!owns_) owns_ = isRealFolder;
}

FolderSwap::InUse::InUse(std::filesystem::path staged) : staged_(std::move(staged)) {
    std::lock_guard lock(swapsInUseMutex);
    swapsInUse.insert(staged_);
}

FolderSwap::InUse::~InUse() {
    std::lock_guard lock(swapsInUseMutex);
    swapsInUse.erase(swapsInUse.find(staged_));
}

std::string FolderSwap::newToken() { return newSwapToken(); }

bool FolderSwap::isInUse(const std::filesystem::path& staged) {
    std::lock_guard lock(swapsInUseMutex);
    return swapsInUse.count(staged) > 0;
}

std::filesystem::path FolderSwap::sibling(const std::filesystem::path& of, const char* suffix) const {
    std::filesystem::path name = of;
    name += suffix;
    return name;
}

std::optional<std::string> FolderSwap::token() const { return readMark(sibling(staged_, ".swapping")); }

// Earlier versions staged at `.<live>.next` too (the converted model's staging name today) and marked a
// swap beside the live folder with the new copy's identity; their names count only with that staged name.
bool FolderSwap::stagedWhereEarlierVersionsStaged() const {
    return staged_.parent_path() == live_.parent_path() && staged_.filename() == "." + live_.filename().string() + ".next";
}

std::filesystem::path FolderSwap::earlierName(const char* suffix) const {
    return live_.parent_path() / ("." + live_.filename().string() + suffix);
}

std::optional<std::string> FolderSwap::earlierMarkerIdentity() const {
    if (!stagedWhereEarlierVersionsStaged()) return std::nullopt;
    return readMark(earlierName(".swapping"));
}

bool FolderSwap::underWay() const { return token() || earlierMarkerIdentity(); }

bool FolderSwap::markIfNotReached(const std::string& given) const {
    if (given.empty() || isInUse(staged_)) return false;
    // A copy that holds the stamp means the swap got here; a link in the live folder's place is never swapped.
    if (readMark(staged_ / kSwapStamp) == given || readMark(live_ / kSwapStamp) == given) return false;
    if (!isAbsent(live_) && !isRealFolder(live_)) return false;
    if (!isRealFolder(staged_) || !owns_(staged_) || !identify_(staged_)) return false;
    mark(given);
    return true;
}

std::string FolderSwap::mark(const std::string& given) const {
    const std::string token = given.empty() ? newSwapToken() : given;
    // The stamp first: a marker always names a token the new copy holds.
    writeFileAtomically(staged_ / kSwapStamp, token + "\n");
    writeFileAtomically(sibling(staged_, ".swapping"), token + "\n");
    return token;
}

void FolderSwap::putInPlace(const FolderSwapOptions& options) const { putFolderInPlace(staged_, live_, options); }

void FolderSwap::finish(const std::function<void(Step)>& afterStep) const {
    const auto step = [&](Step done) {
        if (afterStep) afterStep(done);
    };
    // The old copy now stands under the staged name: moved aside in one step, then removed.
    const std::filesystem::path discarded = sibling(staged_, ".discarded");
    if (owns_(discarded) && !removeTreeNoFollow(discarded)) fail("remove", discarded, EEXIST);
    if (isRealFolder(staged_) && ::rename(staged_.c_str(), discarded.c_str()) != 0) fail("remove", staged_, errno);
    step(Step::discarding);
    if (isRealFolder(discarded) && !removeTreeNoFollow(discarded)) fail("remove", discarded, EEXIST);
    step(Step::removed);
    // The stamp before the marker: a marker left alone names a token no copy holds, which mend clears.
    removePlainFile(live_ / kSwapStamp);
    removePlainFile(sibling(staged_, ".swapping"));
    if (stagedWhereEarlierVersionsStaged()) removePlainFile(earlierName(".swapping"));
}

void FolderSwap::swap() const { swap(Options{}); }

void FolderSwap::swap(const Options& options) const {
    const InUse inUse(staged_);
    const auto step = [&](Step done) {
        if (options.afterStep) options.afterStep(done);
    };
    struct stat info {};
    if (::lstat(live_.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        throw FileError("\"" + live_.string() + "\" is a link to a folder moved elsewhere; not replacing it");
    if (!isRealFolder(staged_) || !identify_(staged_))
        throw FileError("\"" + staged_.string() + "\" holds no whole copy to put in place");
    mark();
    step(Step::marked);
    putInPlace(options.folders);
    step(Step::inPlace);
    finish(options.afterStep);
}

bool FolderSwap::discardStaged() const {
    if (!owns_(staged_)) return !isRealFolder(staged_) && isAbsent(staged_);
    return removeTreeNoFollow(staged_);
}

void FolderSwap::clearLeftovers(bool underway) const {
    for (const char* suffix : {".old", ".discarded"}) {
        const std::filesystem::path leftover = sibling(staged_, suffix);
        if (owns_(leftover)) (void)removeTreeNoFollow(leftover);
    }
    if (stagedWhereEarlierVersionsStaged()) {
        // The old copies earlier versions left on their way out: `.<live>.discarded`, and (two dots) the
        // staged name's `..<live>.next.discarded`.
        const std::filesystem::path earlier[] = {earlierName(".discarded"),
                                                 staged_.parent_path() / ("." + staged_.filename().string() + ".discarded")};
        for (const std::filesystem::path& leftover : earlier)
            if (owns_(leftover)) (void)removeTreeNoFollow(leftover);
    }
    if (!underway) return;
    (void)discardStaged();
    if (isRealFolder(live_)) removePlainFile(live_ / kSwapStamp);
    removePlainFile(sibling(staged_, ".swapping"));
    if (stagedWhereEarlierVersionsStaged()) removePlainFile(earlierName(".swapping"));
}

FolderSwap::Mended FolderSwap::mend(const std::optional<std::string>& callersToken) const {
    if (isInUse(staged_)) return Mended::nothing;
    const std::optional<std::string> marked = token() ? token() : callersToken;
    const std::optional<std::string> identity = marked ? std::nullopt : earlierMarkerIdentity();
    const bool underway = marked || identity;
    const auto whole = [&](const std::filesystem::path& folder) { return isRealFolder(folder) && identify_(folder); };
    // The new copy: its stamp holds the marker's token, or (an earlier version's marker) its identity is
    // the one named.
    const auto isNew = [&](const std::filesystem::path& folder) {
        if (!isRealFolder(folder)) return false;
        if (marked) return readMark(folder / kSwapStamp) == marked;
        if (identity) return identify_(folder) == identity;
        return false;
    };
    const std::filesystem::path aside = sibling(staged_, ".old");
    const bool setAside = isRealFolder(aside) && owns_(aside);
    Mended mended = Mended::nothing;
    if (isAbsent(live_)) {
        // A fallback cut between its renames: the new copy when it is whole, else the old one.
        const bool takeNew = owns_(staged_) && whole(staged_) && (underway ? isNew(staged_) : setAside);
        if (takeNew && ::renameat2(AT_FDCWD, staged_.c_str(), AT_FDCWD, live_.c_str(), RENAME_NOREPLACE) == 0) {
            mended = Mended::finished;
        } else if (takeNew && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && isAbsent(live_) &&
                   ::rename(staged_.c_str(), live_.c_str()) == 0) {
            mended = Mended::finished;
        } else if (setAside && restoreInterruptedFolderSwap(staged_, live_)) {
            mended = Mended::restored;
        }
    } else if (underway && isRealFolder(live_) && !isNew(live_) && isNew(staged_) && whole(staged_)) {
        // The swap had not put the new copy in place yet: it is, as the swap would have.
        putFolderInPlace(staged_, live_);
        mended = Mended::finished;
    }
    // With nothing under the live name, every copy beside it is kept for the next try.
    if (isAbsent(live_)) return mended;
    if (underway) mended = isNew(live_) ? Mended::finished : Mended::restored;
    clearLeftovers(underway || setAside || mended != Mended::nothing);
    return mended;
}

std::string readFile(const std::filesystem::path& path) {
    // Non-blocking open so that a FIFO in place of the file cannot stall us before its type is known.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) fail("read", path, errno);
    FileDescriptor file(fd);
    std::string result;
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail("read", path, errno);
    if (!S_ISREG(info.st_mode))
        throw FileError("Could not read \"" + path.string() + "\": not a regular file");
    if (info.st_size > 0) result.reserve(static_cast<size_t>(info.st_size));
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            fail("read", path, errno);
        }
        if (count == 0) break;
        result.append(buffer.data(), static_cast<size_t>(count));
    }
    return result;
}

std::optional<std::string> readFileIfPresent(const std::filesystem::path& path) {
    try {
        return readFile(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

std::optional<std::string> readFileBounded(const std::filesystem::path& path, std::size_t limit) {
    // O_NOFOLLOW: a link in place of a marker never leads a read outside its folder; O_NONBLOCK: a FIFO
    // cannot stall us before its type is known.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    FileDescriptor file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > limit) return std::nullopt;
    // One byte past the limit is enough to know the file is too large (it may grow while read).
    const std::size_t ceiling = limit == SIZE_MAX ? limit : limit + 1;
    std::string result;
    std::vector<char> buffer(std::min<std::size_t>(ceiling, 1 << 16));
    for (;;) {
        const std::size_t wanted = std::min(buffer.size(), ceiling - result.size());
        if (wanted == 0) break;
        ssize_t count = ::read(fd, buffer.data(), wanted);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (count == 0) break;
        result.append(buffer.data(), static_cast<size_t>(count));
    }
    if (result.size() > limit) return std::nullopt;
    return result;
}

bool isPlainPathComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

namespace {

// Deep enough for any folder the caches hold; bounds the descriptors a hostile tree can make us open.
constexpr int kRemovalDepthLimit = 128;

// Removes the entry `name` of the open folder `parent`, never following a link: a folder is opened
// with O_NOFOLLOW and emptied through its own descriptor.
bool removeEntryAt(int parent, const char* name, int depth) {
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    if (depth >= kRemovalDepthLimit) return false;
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Swapped for a link or a file since the look: remove that as it is.
        if (errno == ELOOP || errno == ENOTDIR) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
        return errno == ENOENT;
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing)) {
        const std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..") names.emplace_back(entryName);
    }
    bool removed = true;
    for (const auto& child : names) removed = removeEntryAt(::dirfd(listing), child.c_str(), depth + 1) && removed;
    ::closedir(listing);
    if (!removed) return false;
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool removeBeneath(const std::filesystem::path& folder, std::string_view relative) {
    std::vector<std::string> components;
    size_t start = 0;
    for (;;) {
        const size_t end = relative.find('/', start);
        const std::string_view component =
            relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!isPlainPathComponent(component)) return false;
        components.emplace_back(component);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    FileDescriptor current(fd);
    std::vector<std::unique_ptr<FileDescriptor>> path;
    int parent = current.get();
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        int next = ::openat(parent, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return errno == ENOENT;
        path.push_back(std::make_unique<FileDescriptor>(next));
        parent = next;
    }
    return removeEntryAt(parent, components.back().c_str(), 0);
}

bool removeTreeNoFollow(const std::filesystem::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::filesystem::path target(text);
    const std::string name = target.filename().string();
    if (!isPlainPathComponent(name)) return false;
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    FileDescriptor parent(fd);
    return removeEntryAt(parent.get(), name.c_str(), 0);
}

std::filesystem::path homeDirectory() {
    if (auto home = environmentValue("HOME"); home && !home->empty()) return *home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    for (;;) {
        int code = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (code == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    if (found && found->pw_dir && found->pw_dir[0] != '\0') return found->pw_dir;
    throw FileError("Could not determine the home folder: HOME is not set and the user has no password entry");
}

std::string expandingTilde(std::string_view path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return std::string(path);
    std::string home = homeDirectory().string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    std::string_view rest = path.substr(1);
    if (home == "/" && !rest.empty()) return std::string(rest);
    return home + std::string(rest);
}

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    bool namesSomething = false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (component == "..") return false;
        if (!component.empty() && component != ".") namesSomething = true;
        start = end + 1;
    }
    // "." or "./" names the folder itself, not something inside it.
    return namesSomething;
}

}  // namespace foundation
