#include "Platform/Foundation/Files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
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

std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix) {
    std::filesystem::path name = path;
    name += suffix;
    return name;
}

// Where putFolderInPlace's fallback sets the old folder aside.
std::filesystem::path setAsideFolder(const std::filesystem::path& staged) { return withSuffix(staged, ".old"); }

bool isAbsent(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

bool isLink(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A link at a live folder's name is the user's arrangement (the folder moved elsewhere and linked back).
void refuseLink(const std::filesystem::path& live) {
    if (isLink(live)) throw FileError("\"" + live.string() + "\" is a link to a folder moved elsewhere; not replacing it");
}

// Moves `from` to `to` only while nothing stands at `to` (a copy another process put there meanwhile is
// never replaced); a file system without RENAME_NOREPLACE gets a look first. True when moved.
bool moveToFreeName(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    return isAbsent(to) && ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

void putFolderInPlace(const std::filesystem::path& staged, const std::filesystem::path& live,
                      const FolderSwapOptions& options) {
    refuseLink(live);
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
    return isAbsent(live) && moveToFreeName(aside, live);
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

// ---- Holding a staged folder in use

std::filesystem::path lockFileOf(const std::filesystem::path& staged) { return withSuffix(staged, ".lock"); }

// Whether `fd` is the file named `path` (a holder removes its lock file as it leaves, and a lock on a file
// no longer named guards nothing).
bool namesFile(int fd, const std::filesystem::path& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
           held.st_dev == named.st_dev;
}

// The lock on `file`, created when missing: its descriptor; -1 when another process holds it, or when it
// cannot be had (`error` then says why).
int lockFile(const std::filesystem::path& file, int& error) {
    error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            // A link at the name is never followed: it is removed as a link, and the lock file made.
            if (errno == ELOOP && ::unlink(file.c_str()) == 0) continue;
            error = errno;
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            ::close(fd);
            if (code == EINTR) continue;
            if (code != EWOULDBLOCK) error = code;
            return -1;
        }
        if (namesFile(fd, file)) return fd;
        // Its holder removed it as it left: the file now named is the lock.
        ::close(fd);
    }
    error = EAGAIN;
    return -1;
}

// The lock files this makes stay empty: a file of that name with something in it is someone else's, locked
// but never removed.
void unlockFile(int fd, const std::filesystem::path& file) {
    struct stat held {};
    if (namesFile(fd, file) && ::fstat(fd, &held) == 0 && held.st_size == 0) (void)::unlink(file.c_str());
    ::close(fd);
}

// This process's holds on staged folders: the locked file, the guards sharing it, whether it is kept once
// they end, and the thread that holds it alone.
struct Hold {
    int fd = -1;
    int guards = 0;
    bool kept = false;
    std::optional<std::thread::id> alone;
};
std::mutex holdsMutex;
std::condition_variable holdEnded;
std::map<std::filesystem::path, Hold> holds;

// With holdsMutex held: the hold's lock, taken anew when the file it was on is gone. False when another
// process holds it or it cannot be had (`error`).
bool lockHold(Hold& hold, const std::filesystem::path& staged, int& error) {
    error = 0;
    const std::filesystem::path file = lockFileOf(staged);
    if (hold.fd >= 0 && namesFile(hold.fd, file)) return true;
    if (hold.fd >= 0) ::close(hold.fd);
    hold.fd = lockFile(file, error);
    return hold.fd >= 0;
}

// With holdsMutex held: ends the hold once nothing keeps it.
void endHoldIfUnused(const std::filesystem::path& staged) {
    const auto it = holds.find(staged);
    if (it == holds.end()) return;
    Hold& hold = it->second;
    if (hold.guards > 0 || hold.alone || hold.kept) return;
    if (hold.fd >= 0) unlockFile(hold.fd, lockFileOf(staged));
    holds.erase(it);
}

// Whether the calling thread holds `staged` alone (InUse::alone).
bool heldAloneHere(const std::filesystem::path& staged) {
    std::lock_guard lock(holdsMutex);
    const auto it = holds.find(staged);
    return it != holds.end() && it->second.alone == std::this_thread::get_id();
}

}  // namespace

FolderSwap::InUse::InUse(std::filesystem::path staged) : staged_(std::move(staged)) {
    std::unique_lock lock(holdsMutex);
    // Another thread's clean-up ends soon.
    holdEnded.wait(lock, [&] {
        const auto it = holds.find(staged_);
        return it == holds.end() || !it->second.alone || *it->second.alone == std::this_thread::get_id();
    });
    Hold& hold = holds[staged_];
    int error = 0;
    // The folder the staged one goes into, as the build or the swap would make it.
    std::error_code created;
    if (hold.fd < 0 && staged_.has_parent_path()) std::filesystem::create_directories(staged_.parent_path(), created);
    if (!lockHold(hold, staged_, error)) {
        endHoldIfUnused(staged_);
        if (error != 0) fail("hold", lockFileOf(staged_), error);
        throw FileError("\"" + staged_.string() + "\" is in use by another process");
    }
    ++hold.guards;
    // A kept lock is this guard's now, and ends with it unless kept again.
    hold.kept = false;
}

FolderSwap::InUse::InUse(std::filesystem::path staged, Alone) : staged_(std::move(staged)), alone_(true) {}

std::unique_ptr<FolderSwap::InUse> FolderSwap::InUse::alone(std::filesystem::path staged) {
    std::lock_guard lock(holdsMutex);
    if (const auto it = holds.find(staged); it != holds.end() && (it->second.guards > 0 || it->second.alone)) return nullptr;
    Hold& hold = holds[staged];
    int error = 0;
    if (!lockHold(hold, staged, error)) {
        endHoldIfUnused(staged);
        return nullptr;
    }
    hold.alone = std::this_thread::get_id();
    hold.kept = false;
    return std::unique_ptr<InUse>(new InUse(std::move(staged), Alone{}));
}

bool FolderSwap::InUse::held(const std::filesystem::path& staged) {
    // This process's holds share one lock, which a lock of another description of the file meets too.
    const std::filesystem::path file = lockFileOf(staged);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;  // no lock file (or a link at its name, which no guard locks)
    int result = 0;
    while ((result = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    const bool taken = result != 0 && errno == EWOULDBLOCK;
    // Shared and let go at once: a holder taking its lock anew is refused only in that instant.
    ::close(fd);
    return taken;
}

FolderSwap::InUse::~InUse() {
    std::lock_guard lock(holdsMutex);
    Hold& hold = holds[staged_];
    if (alone_) hold.alone.reset();
    else --hold.guards;
    endHoldIfUnused(staged_);
    holdEnded.notify_all();
}

void FolderSwap::InUse::keep() {
    std::lock_guard lock(holdsMutex);
    holds[staged_].kept = true;
}

std::string FolderSwap::newToken() { return newSwapToken(); }

// ---- The swap

FolderSwap::FolderSwap(std::filesystem::path staged, std::filesystem::path live, Identify identify, Owns owns)
    : FolderSwap(std::vector<Pair>{{std::move(staged), std::move(live)}}, std::move(identify), std::move(owns)) {}

FolderSwap::FolderSwap(std::vector<Pair> pairs, Identify identify, Owns owns)
    : pairs_(std::move(pairs)), identify_(std::move(identify)), owns_(std::move(owns)) {
    if (pairs_.empty()) throw FileError("A folder swap needs a folder to put in place");
    if (!owns_) owns_ = isRealFolder;
}

// The marker beside the first staged folder; earlier versions marked each pair beside its own.
std::optional<std::string> FolderSwap::token() const {
    for (const Pair& pair : pairs_)
        if (auto marked = readMark(withSuffix(pair.staged, ".swapping"))) return marked;
    return std::nullopt;
}

// Earlier versions staged at `.<live>.next` too (the converted model's staging name today) and marked a
// swap beside the live folder with the new copy's identity; their names count only with that staged name.
std::optional<std::filesystem::path> FolderSwap::earlierName(const Pair& pair, const char* suffix) const {
    const std::string name = "." + pair.live.filename().string();
    if (pair.staged.parent_path() != pair.live.parent_path() || pair.staged.filename() != name + ".next") return std::nullopt;
    return pair.live.parent_path() / (name + suffix);
}

std::optional<std::string> FolderSwap::earlierMarkerIdentity() const {
    const auto marker = earlierName(pairs_.front(), ".swapping");
    return marker ? readMark(*marker) : std::nullopt;
}

bool FolderSwap::underWay() const { return token() || earlierMarkerIdentity(); }

std::string FolderSwap::mark(const std::string& given) const {
    const std::string token = given.empty() ? newSwapToken() : given;
    // The stamps first: a marker always names a token every new copy holds.
    for (const Pair& pair : pairs_) writeFileAtomically(pair.staged / kSwapStamp, token + "\n");
    writeFileAtomically(withSuffix(staged(), ".swapping"), token + "\n");
    return token;
}

void FolderSwap::putInPlace(const FolderSwapOptions& options, const std::function<void(Step)>& afterStep) const {
    for (const Pair& pair : pairs_) {
        putFolderInPlace(pair.staged, pair.live, options);
        if (afterStep) afterStep(Step::inPlace);
    }
}

void FolderSwap::removeMarkers() const {
    // The first pair's marker last: while it stands, the swap is under way.
    for (auto pair = pairs_.rbegin(); pair != pairs_.rend(); ++pair) {
        if (const auto earlier = earlierName(*pair, ".swapping")) removePlainFile(*earlier);
        removePlainFile(withSuffix(pair->staged, ".swapping"));
    }
}

void FolderSwap::finish(const std::function<void(Step)>& afterStep) const {
    const auto step = [&](Step done) {
        if (afterStep) afterStep(done);
    };
    // Every pair's old copy now stands under its staged name: moved aside in one step, then removed. Only
    // once every new copy is in place, so that a copy gone from the staged name says the swap got that far.
    for (const Pair& pair : pairs_) {
        const std::filesystem::path discarded = withSuffix(pair.staged, ".discarded");
        if (owns_(discarded) && !removeTreeNoFollow(discarded)) fail("remove", discarded, EEXIST);
        if (isRealFolder(pair.staged) && ::rename(pair.staged.c_str(), discarded.c_str()) != 0) fail("remove", pair.staged, errno);
        step(Step::discarding);
        if (isRealFolder(discarded) && !removeTreeNoFollow(discarded)) fail("remove", discarded, EEXIST);
        step(Step::removed);
    }
    // The stamps before the marker: a marker left alone names a token no copy holds, which mend clears.
    // Nothing is written through a link at a live name.
    for (const Pair& pair : pairs_)
        if (isRealFolder(pair.live)) removePlainFile(pair.live / kSwapStamp);
    removeMarkers();
}

void FolderSwap::swap() const { swap(Options{}); }

void FolderSwap::swap(const Options& options) const {
    const InUse inUse(staged());
    for (const Pair& pair : pairs_) {
        refuseLink(pair.live);
        if (!isRealFolder(pair.staged) || !identify_(pair.staged))
            throw FileError("\"" + pair.staged.string() + "\" holds no whole copy to put in place");
    }
    mark();
    if (options.afterStep) options.afterStep(Step::marked);
    putInPlace(options.folders, options.afterStep);
    finish(options.afterStep);
}

bool FolderSwap::discardStaged() const {
    bool gone = true;
    for (const Pair& pair : pairs_)
        gone = (owns_(pair.staged) ? removeTreeNoFollow(pair.staged) : !isRealFolder(pair.staged) && isAbsent(pair.staged)) && gone;
    return gone;
}

void FolderSwap::clearLeftovers(bool underway) const {
    for (const Pair& pair : pairs_) {
        // Earlier versions' old copies on their way out: `.<live>.discarded`, and (two dots) the staged
        // name's `..<live>.next.discarded`.
        std::vector<std::filesystem::path> leftovers{setAsideFolder(pair.staged), withSuffix(pair.staged, ".discarded")};
        if (const auto earlier = earlierName(pair, ".discarded")) {
            leftovers.push_back(*earlier);
            leftovers.push_back(pair.staged.parent_path() / ("." + pair.staged.filename().string() + ".discarded"));
        }
        for (const std::filesystem::path& leftover : leftovers)
            if (owns_(leftover)) (void)removeTreeNoFollow(leftover);
    }
    if (!underway) return;
    (void)discardStaged();
    for (const Pair& pair : pairs_)
        if (isRealFolder(pair.live)) removePlainFile(pair.live / kSwapStamp);
    removeMarkers();
}

// No swap under way (a swap that marked nothing, as the converter's): a fallback cut between its renames
// gets the new copy back under the live name when it is whole, else the old one.
FolderSwap::Mended FolderSwap::mendUnmarked() const {
    Mended mended = Mended::nothing;
    bool cleared = false;
    for (const Pair& pair : pairs_) {
        const std::filesystem::path aside = setAsideFolder(pair.staged);
        const bool setAside = isRealFolder(aside) && owns_(aside);
        if (isAbsent(pair.live)) {
            const bool takeNew = setAside && owns_(pair.staged) && isRealFolder(pair.staged) && identify_(pair.staged);
            if (takeNew && moveToFreeName(pair.staged, pair.live)) mended = Mended::finished;
            else if (setAside && moveToFreeName(aside, pair.live)) mended = Mended::restored;
        }
        cleared = cleared || setAside;
    }
    // With nothing under a live name, every copy beside it is kept for the next try.
    for (const Pair& pair : pairs_)
        if (isAbsent(pair.live)) return mended;
    clearLeftovers(cleared || mended != Mended::nothing);
    return mended;
}

bool FolderSwap::ours(const std::filesystem::path& folder) const { return isRealFolder(folder) && owns_(folder); }

bool FolderSwap::whole(const std::filesystem::path& folder) const { return isRealFolder(folder) && identify_(folder); }

// Where a marked swap left a pair's new copy. `finished`: its stamp gone from the live folder and nothing at
// the staged name, as the swap leaves a pair once every new copy is in place and every old one gone; it
// clears the pairs' stamps in order, so only after the pairs before it (else the staged copy was lost).
// `notReached`: nothing of the pair moved yet, its staged copy unstamped (a caller's marker, or an earlier
// version's, comes before the stamps). `linked`: a link at the live name (the user moved the folder
// elsewhere) that leads to no new copy: it stays, and with it the old copies. `unknown`: a link that leads
// nowhere (a disk not mounted), so which copy it stands for cannot be told yet.
enum class FolderSwap::At { live, staged, aside, finished, notReached, linked, unknown, nowhere };

std::vector<FolderSwap::At> FolderSwap::whereNewCopiesAre(const IsNew& isNew) const {
    std::vector<At> where;
    for (const Pair& pair : pairs_) {
        const std::filesystem::path aside = setAsideFolder(pair.staged);
        const bool finishedBefore = std::all_of(where.begin(), where.end(), [](At at) { return at == At::finished; });
        const bool linked = isLink(pair.live);
        std::error_code error;
        if (isNew(pair.live)) where.push_back(At::live);
        else if (finishedBefore && (isRealFolder(pair.live) || linked) && isAbsent(pair.staged) && !ours(aside))
            where.push_back(At::finished);
        else if (linked) where.push_back(std::filesystem::exists(pair.live, error) ? At::linked : At::unknown);
        else if (ours(pair.staged) && isNew(pair.staged)) where.push_back(whole(pair.staged) ? At::staged : At::nowhere);
        else if (ours(aside) && isNew(aside)) where.push_back(whole(aside) ? At::aside : At::nowhere);
        else if ((isRealFolder(pair.live) || (isAbsent(pair.live) && !ours(aside))) && ours(pair.staged) && whole(pair.staged))
            where.push_back(At::notReached);
        else where.push_back(At::nowhere);
    }
    return where;
}

// The new copy put in place, as the swap would have.
void FolderSwap::putNewInPlace(const Pair& pair, At at) const {
    const std::filesystem::path aside = setAsideFolder(pair.staged);
    switch (at) {
        case At::aside:
            if (isAbsent(pair.live)) {
                (void)moveToFreeName(aside, pair.live);
                return;
            }
            // A restore cut between its renames set the new copy aside: first where the swap leaves it.
            if (!isAbsent(pair.staged) || ::rename(aside.c_str(), pair.staged.c_str()) != 0) return;
            [[fallthrough]];
        case At::staged:
        case At::notReached:
            if (isAbsent(pair.live)) (void)moveToFreeName(pair.staged, pair.live);
            else putFolderInPlace(pair.staged, pair.live);
            return;
        case At::live:
        case At::finished:
        case At::linked:
        case At::unknown:
        case At::nowhere: return;
    }
}

// The old copy put back: it is whole and holds no stamp. A link at the live name stays, whatever it leads to.
void FolderSwap::putOldBack(const Pair& pair, const IsNew& isNew) const {
    if (isLink(pair.live)) return;
    const std::filesystem::path aside = setAsideFolder(pair.staged);
    const auto isOld = [&](const std::filesystem::path& folder) { return ours(folder) && !isNew(folder) && whole(folder); };
    if (isAbsent(pair.live)) {
        if (isOld(aside)) (void)moveToFreeName(aside, pair.live);
        else if (isOld(pair.staged)) (void)moveToFreeName(pair.staged, pair.live);
    } else if (isNew(pair.live)) {
        // The fallback's last step first: the old copy where the swap leaves it.
        if (isAbsent(pair.staged) && isOld(aside)) (void)::rename(aside.c_str(), pair.staged.c_str());
        if (isOld(pair.staged)) putFolderInPlace(pair.staged, pair.live);
    }
}

FolderSwap::Mended FolderSwap::mend(const std::optional<std::string>& callersToken) const {
    // Held for the mend, so that no swap or build starts meanwhile; its lock file goes with the hold.
    std::unique_ptr<InUse> alone;
    if (!heldAloneHere(staged()) && !(alone = InUse::alone(staged()))) return Mended::nothing;
    const std::optional<std::string> marked = token() ? token() : callersToken;
    const std::optional<std::string> identity = marked ? std::nullopt : earlierMarkerIdentity();
    if (!marked && !identity) return mendUnmarked();

    // A new copy: its stamp holds the marker's token, or (an earlier version's marker) its identity is the
    // one named. Read through a link at a live name too: reading is all that is done there.
    const IsNew isNew = [&](const std::filesystem::path& folder) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
        if (marked) return readMark(folder / kSwapStamp) == marked;
        return identify_(folder) == identity;
    };
    const std::vector<At> where = whereNewCopiesAre(isNew);
    const auto any = [&](At at) { return std::find(where.begin(), where.end(), at) != where.end(); };
    // Left for a mend that can tell which copy the user's link stands for.
    if (any(At::unknown)) return Mended::nothing;
    // Forward once the swap had begun removing old copies, or when every new copy can go in place.
    const bool forward = any(At::finished) || (!any(At::nowhere) && !any(At::linked));
    for (size_t i = 0; i < pairs_.size(); ++i) {
        if (forward) putNewInPlace(pairs_[i], where[i]);
        else putOldBack(pairs_[i], isNew);
    }
    const Mended mended = forward ? Mended::finished : any(At::linked) ? Mended::keptLink : Mended::restored;
    // With nothing under a live name, every copy beside it is kept for the next try.
    for (const Pair& pair : pairs_)
        if (isAbsent(pair.live)) return mended;
    if (forward) {
        finish();
    } else {
        // The markers before the new copies: what a marker no longer names is no newer copy.
        removeMarkers();
    }
    clearLeftovers(true);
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

namespace {

// What a tree holds on disk: each file by its device and inode, with its blocks and its link count.
struct Usage {
    struct File {
        std::uintmax_t bytes = 0;
        nlink_t links = 0, seen = 0;
    };
    std::map<std::pair<dev_t, ino_t>, File> files;
    std::uintmax_t folders = 0;
};

// Adds the entry `name` of the open folder `parent`, never following a link (as removeEntryAt goes).
void addUsageAt(int parent, const char* name, int depth, Usage& usage) {
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    const std::uintmax_t bytes = static_cast<std::uintmax_t>(info.st_blocks) * 512;
    if (!S_ISDIR(info.st_mode)) {
        Usage::File& file = usage.files[{info.st_dev, info.st_ino}];
        file.bytes = bytes;
        file.links = info.st_nlink;
        ++file.seen;
        return;
    }
    usage.folders += bytes;
    if (depth >= kRemovalDepthLimit) return;
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing)) {
        const std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..") names.emplace_back(entryName);
    }
    for (const auto& child : names) addUsageAt(::dirfd(listing), child.c_str(), depth + 1, usage);
    ::closedir(listing);
}

}  // namespace

std::uintmax_t bytesFreedByRemoving(const std::vector<std::filesystem::path>& paths) {
    Usage usage;
    std::set<std::pair<dev_t, ino_t>> counted;  // a path named twice, or inside another one named
    for (const std::filesystem::path& path : paths) {
        std::string text = path.string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        const std::filesystem::path target(text);
        const std::string name = target.filename().string();
        if (!isPlainPathComponent(name)) continue;
        const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        FileDescriptor parent(fd);
        struct stat info {};
        if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !counted.insert({info.st_dev, info.st_ino}).second)
            continue;
        addUsageAt(parent.get(), name.c_str(), 0, usage);
    }
    std::uintmax_t bytes = usage.folders;
    for (const auto& [inode, file] : usage.files)
        if (file.seen >= file.links) bytes += file.bytes;
    return bytes;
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
