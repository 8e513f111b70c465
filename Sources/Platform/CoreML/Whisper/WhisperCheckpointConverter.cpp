#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <thread>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/ModelFile.hpp"
#include "Platform/CoreML/Whisper/AudioEncoderModel.hpp"
#include "Platform/CoreML/Whisper/ConvertedModelFiles.hpp"
#include "Platform/CoreML/Whisper/MelFilterbank.hpp"
#include "Platform/CoreML/Whisper/MelSpectrogramModel.hpp"
#include "Platform/CoreML/Whisper/Safetensors.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Numbers.hpp"

namespace coreml::whisper {

namespace {

namespace fs = std::filesystem;

// The tag of a folder the converter made, naming the checkpoint it was made from (empty when none was named).
constexpr const char* kIdentityFile = "checkpoint.sha256";
// A tag holds one digest and a line feed: a larger file is no tag the converter wrote.
constexpr size_t kIdentityLimit = 4096;
// The tokenizer's files, copied into the converted folder; every published repository holds the first two.
constexpr const char* kTokenizerFiles[] = {"tokenizer.json",   "tokenizer_config.json",   "vocab.json",     "merges.txt",
                                           "added_tokens.json", "special_tokens_map.json", "normalizer.json"};
// The model folders the converter writes, each holding model.json and weights.bin.
constexpr const char* kModelFolders[] = {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"};
// The largest difference from the computed filterbank that a stored one is taken to agree within:
// stored banks are the computed one rounded to float.
constexpr double kFilterTolerance = 1e-6;

foundation::JSONDocument readJSON(const std::filesystem::path& path) {
    auto text = foundation::readFileIfPresent(path);
    if (!text) throw WhisperModelError("Cannot read " + path.string());
    foundation::JSONDocument document;
    try {
        // Python's JSON writer, which saved these files, writes NaN and Infinity for such numbers:
        // read, they are refused where they stand, with the key named.
        document = foundation::JSONDocument::parse(*text, {.allowInfAndNaN = true});
    } catch (const foundation::JSONError& e) {
        throw WhisperModelError(path.string() + " is not valid JSON: " + e.localizedDescription());
    }
    // Members are looked up in it: anything but an object is this file's error, not the JSON reader's.
    if (!document.root().isObject()) throw WhisperModelError(path.string() + ": the top level must be an object");
    return document;
}

const char* describeKind(const foundation::JSONValue& v) {
    if (!v.exists()) return "missing";
    if (v.isNull()) return "null";
    if (v.isBool()) return "a boolean";
    if (v.isString()) return "a string";
    if (v.isArray()) return "a list";
    if (v.isObject()) return "an object";
    return "out of range";
}

int intMember(const foundation::JSONValue& object, const char* key, const std::filesystem::path& file) {
    auto v = object.member(key);
    if (!v.exists()) throw WhisperModelError(file.string() + ": \"" + key + "\" is missing");
    if (!v.isInteger() || v.asInt64() <= 0 || v.asInt64() > (int64_t(1) << 24))
        throw WhisperModelError(file.string() + ": \"" + key + "\" must be a positive integer (it is " + describeKind(v) +
                                ")");
    return static_cast<int>(v.asInt64());
}

// A key whose value the model's structure fixes: checked when present, what the structure says when absent.
void expectInt(const foundation::JSONValue& object, const char* key, int expected, const std::filesystem::path& file,
               const std::string& why, bool required = false) {
    if (!required && !object.member(key).exists()) return;
    const int value = intMember(object, key, file);
    if (value != expected)
        throw WhisperModelError(file.string() + ": \"" + key + "\" is " + std::to_string(value) + "; the converter needs " +
                                std::to_string(expected) + " (" + why + ")");
}

[[noreturn]] void fileFailed(const std::string& what, const fs::path& path, int error) {
    throw foundation::FileError("Cannot " + what + " " + path.string() + ": " + std::strerror(error));
}

// A checkpoint that comes only in shards names them in an index instead of holding model.safetensors.
void rejectShards(const fs::path& checkpoint) {
    std::error_code ec;
    if (fs::exists(checkpoint / "model.safetensors", ec)) return;
    bool sharded = fs::exists(checkpoint / "model.safetensors.index.json", ec);
    for (fs::directory_iterator it(checkpoint, ec), end; !sharded && !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        sharded = name.starts_with("model-") && name.ends_with(".safetensors") && name.find("-of-") != std::string::npos;
    }
    if (sharded)
        throw WhisperModelError(checkpoint.string() +
                                " holds the model only in shards (model.safetensors.index.json and "
                                "model-0000x-of-0000y.safetensors); the converter needs a single model.safetensors");
}

void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fileFailed("open", folder, errno);
    const bool ok = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) fileFailed("flush", folder, err);
}

bool isOneOf(const std::string& name, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

bool isModelFolder(const std::string& name) {
    return std::any_of(std::begin(kModelFolders), std::end(kModelFolders), [&](const char* n) { return name == n; });
}

// Whether `relative` (a file, or a folder with `isFolder`) is an entry the converter writes.
bool isConverterEntry(const fs::path& relative, bool isFolder) {
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(part.string());
    if (parts.size() == 1 && isFolder) return isModelFolder(parts[0]);
    if (parts.size() == 1)
        return isOneOf(parts[0], {kIdentityFile, kConvertedFilesRecord}) ||
               std::any_of(std::begin(kTokenizerFiles), std::end(kTokenizerFiles), [&](const char* n) { return parts[0] == n; });
    return parts.size() == 2 && !isFolder && isModelFolder(parts[0]) && isOneOf(parts[1], {kModelJSONName, kWeightsName});
}

// A tag as the converter wrote it before it recorded its files: empty, or the checkpoint's digest
// (the hub's SHA-256, or the SHA-1 of a file it keeps outside large-file storage) on one line.
bool isUnrecordedTag(const std::string& tag) {
    if (tag.empty()) return true;
    const std::string_view digest(tag.data(), tag.size() - 1);
    return tag.back() == '\n' && (digest.size() == 40 || digest.size() == 64) &&
           std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Why `folder` is not the converter's own output and nothing else; empty when it is: every entry one
// the converter writes, and its tag what the converter wrote there.
std::string notConvertersOutput(const fs::path& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        const fs::path relative = it->path().lexically_relative(folder);
        if (ec || fs::is_symlink(status) || !isConverterEntry(relative, fs::is_directory(status)))
            return "it holds " + relative.generic_string();
    }
    if (ec) return "it cannot be read: " + ec.message();
    const auto tag = foundation::readFileBounded(folder / kIdentityFile, kIdentityLimit);
    if (!tag) return std::string("it has no ") + kIdentityFile;
    std::optional<std::vector<RecordedFile>> record;
    try {
        record = readFileRecord(folder);
    } catch (const WhisperModelError& e) {
        return e.what();
    }
    if (!record) {
        if (!isUnrecordedTag(*tag)) return std::string("its ") + kIdentityFile + " holds what this converter never writes";
        return {};
    }
    const auto entry = std::find_if(record->begin(), record->end(), [](const RecordedFile& f) { return f.name == kIdentityFile; });
    if (entry == record->end() || entry->size != tag->size() || entry->sha256 != fileSHA256(folder / kIdentityFile))
        return std::string("its ") + kIdentityFile + " is not the one its " + kConvertedFilesRecord + " names";
    return {};
}

// The converted folder must lie apart from the checkpoint: replacing the one would remove the other.
void refuseOverlap(const fs::path& checkpoint, const fs::path& output) {
    auto resolved = [](fs::path path) {
        std::error_code ec;
        path = fs::weakly_canonical(fs::absolute(path, ec), ec).lexically_normal();
        if (path.filename().empty()) path = path.parent_path();
        return path;
    };
    // Whether `inner` is `outer` or lies inside it.
    auto within = [](const fs::path& inner, const fs::path& outer) {
        auto i = inner.begin();
        for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
            if (i == inner.end() || *i != *o) return false;
        return true;
    };
    const fs::path in = resolved(checkpoint), out = resolved(output);
    if (in == out)
        throw foundation::FileError(output.string() + " is the checkpoint's own folder; name another folder for the model");
    if (within(out, in))
        throw foundation::FileError(output.string() + " lies inside the checkpoint's folder " + checkpoint.string() +
                                    "; name a folder outside it for the model");
    if (within(in, out))
        throw foundation::FileError(output.string() + " holds the checkpoint's folder " + checkpoint.string() +
                                    "; name a folder outside it for the model");
}

// The converted folder and the hidden names beside it: ".<name>.partial", where a conversion builds
// the new folder (and where the old one goes once exchanged), ".<name>.partial.old", where the old
// folder steps aside on a file system that cannot exchange two names (".<name>.replaced" in earlier
// versions), and ".<name>.lock", on which conversions into the folder take turns. No model look-up
// takes a hidden name. Beside a folder the caller owns (the app's cache) all of them are the
// converter's; beside any other, only what the converter can tell for its own is ever removed.
struct OutputNames {
    fs::path output, parent, partial, setAside, replaced, lock;
    bool owned = false;

    OutputNames(const fs::path& given, bool ownedOutput) : output(given), owned(ownedOutput) {
        if (output.filename().empty()) output = output.parent_path();
        // A link to a folder elsewhere, named by the user, stays a link: the folder it names is the one
        // replaced. In a folder the caller owns, a link is only a name to replace, never followed.
        std::error_code ec;
        if (!owned && fs::is_symlink(output, ec)) {
            output = fs::canonical(given, ec);
            if (ec) throw foundation::FileError("Cannot follow " + given.string() + ": " + ec.message());
        }
        parent = output.has_parent_path() ? output.parent_path() : fs::path(".");
        const std::string name = output.filename().string();
        partial = parent / ("." + name + ".partial");
        setAside = partial;
        setAside += ".old";
        replaced = parent / ("." + name + ".replaced");
        lock = parent / ("." + name + ".lock");
    }
};

// Written into a folder as it is built, so that a later run knows a half-built folder for its own.
constexpr const char* kBuildingMarker = ".converting";
// What a lock file the converter made holds.
constexpr std::string_view kLockMarker = "lexiphonic-convert-whisper\n";

bool isPresent(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

bool isFolderNotLink(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether the folder at a hidden name beside the output is one a run of the converter left: one it
// was building (its marker, or nothing yet), or a whole converted folder (the old or the new one of a
// swap).
bool isConvertersLeftover(const fs::path& folder) {
    if (!isFolderNotLink(folder)) return false;
    // Nothing but entries the converter writes, its marker and its temporary files (".<name>.tmp-…").
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        const fs::path relative = it->path().lexically_relative(folder);
        const std::string name = relative.filename().string();
        const bool temporary = !fs::is_directory(status) && name.starts_with(".") && name.find(".tmp-") != std::string::npos;
        if (ec || fs::is_symlink(status)) return false;
        if (relative == kBuildingMarker || temporary) continue;
        if (!isConverterEntry(relative, fs::is_directory(status))) return false;
    }
    return !ec;
}

// A whole converted folder: the converter's own, tagged, every recorded file there at its size.
bool isWholeOutput(const fs::path& folder) {
    if (!isFolderNotLink(folder) || isPresent(folder / kBuildingMarker) || !notConvertersOutput(folder).empty()) return false;
    try {
        const auto record = readFileRecord(folder);
        return record && filesUnlikeRecord(folder, *record, false).empty();
    } catch (const WhisperModelError&) {
        return false;
    }
}

// The output's swap: the folder built at the hidden name put in its place whole. A whole folder is the
// converter's own; beside a folder the caller owns every name the swap makes is the converter's, beside
// any other only what the converter can tell for its own.
foundation::FolderSwap outputSwap(const OutputNames& names) {
    return foundation::FolderSwap(
        names.partial, names.output,
        [](const fs::path& folder) { return isWholeOutput(folder) ? std::optional<std::string>("") : std::nullopt; },
        [owned = names.owned](const fs::path& path) { return owned ? isPresent(path) : isConvertersLeftover(path); });
}

// Mends what a run that ended early left beside the output (call with the lock held): a swap cut
// between its two renames has its whole new folder, else the old one, put back under the output's
// name; then every leftover of the converter's goes. Something of the user's under a hidden name
// stays where it is.
void clearLeftovers(const OutputNames& names) {
    auto ours = [&](const fs::path& path) { return names.owned ? isPresent(path) : isConvertersLeftover(path); };
    (void)outputSwap(names).mend();
    // Earlier versions set the old folder aside under another name.
    if (!isPresent(names.output) && isFolderNotLink(names.replaced) && ours(names.replaced))
        (void)::rename(names.replaced.c_str(), names.output.c_str());
    // A folder half built is no use to the next run.
    for (const fs::path& leftover : {names.partial, names.replaced})
        if (ours(leftover)) (void)foundation::removeTreeNoFollow(leftover);
}

// The lock on a folder's conversions: its descriptor, and whether the lock file is the converter's
// (removed as the holder leaves) or someone else's file of that name (locked, never removed).
struct HeldLock {
    int fd = -1;
    bool ours = false;
};

// The converter's lock files hold its marker; earlier versions left them empty.
bool holdsLockMarker(int fd) {
    char text[64];
    const ssize_t n = ::pread(fd, text, sizeof text, 0);
    return n == 0 || (n > 0 && std::string_view(text, static_cast<size_t>(n)) == kLockMarker);
}

// The lock on `path`, waiting for a conversion that holds it while `stop` allows; without `wait`,
// fd -1 when it is held or cannot be had.
HeldLock lock(const OutputNames& names, const std::stop_token& stop, bool wait) {
    const fs::path& path = names.lock;
    for (;;) {
        bool created = true;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0 && errno == ENOENT) continue;  // its holder just left
            // In the caller's own folder, whatever stands there is a stale name to clear.
            if (fd < 0 && names.owned && foundation::removeTreeNoFollow(path)) continue;
        }
        if (fd < 0) {
            if (!wait) return {};
            fileFailed("create", path, errno);
        }
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EWOULDBLOCK && wait && !stop.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            ::close(fd);
            if (!wait) return {};
            if (err != EWOULDBLOCK) fileFailed("lock", path, err);
            throw foundation::CancellationError();
        }
        // The holder before removes the file as it leaves: the lock counts only on the file still there.
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            if (created) (void)!::pwrite(fd, kLockMarker.data(), kLockMarker.size(), 0);
            return {fd, created || names.owned || holdsLockMarker(fd)};
        }
        ::close(fd);
    }
}

void unlock(const fs::path& path, const HeldLock& held) {
    if (held.ours) ::unlink(path.c_str());
    ::close(held.fd);
}

// Builds the new folder under the hidden name and swaps it in whole, so that the output is at every
// moment the old complete folder or the new complete one (or, on a file system that cannot exchange
// and only between two renames, absent with both beside it, which the next run or mendConversion mends).
class OutputSwap {
public:
    OutputSwap(const fs::path& output, const ConversionOptions& options)
        : names_(output, options.ownsOutput), swapOptions_(options.folderSwap) {
        std::error_code ec;
        fs::create_directories(names_.parent, ec);
        if (ec) throw foundation::FileError("Cannot create " + names_.parent.string() + ": " + ec.message());
        if (!names_.owned) checkReplaceable();
        lock_ = lock(names_, options.stop, true);
        try {
            clearLeftovers(names_);
            if (!names_.owned) checkReplaceable();
            for (const fs::path& hidden : {names_.partial, names_.setAside})
                if (isPresent(hidden))
                    throw foundation::FileError(hidden.string() +
                                                " is in the way and is not this converter's; not touching it. Move it away");
            if (!fs::create_directory(names_.partial, ec) || ec)
                throw foundation::FileError("Cannot create " + names_.partial.string() + ": " + ec.message());
            building_ = true;
            foundation::writeFileAtomically(names_.partial / kBuildingMarker, "");
        } catch (...) {
            release();
            throw;
        }
    }
    ~OutputSwap() { release(); }
    OutputSwap(const OutputSwap&) = delete;
    OutputSwap& operator=(const OutputSwap&) = delete;

    // Where the new folder is written.
    const fs::path& folder() const { return names_.partial; }

    // The folder is whole: its marker goes before its files are recorded.
    void finishBuilding() {
        if (::unlink((names_.partial / kBuildingMarker).c_str()) != 0 && errno != ENOENT)
            fileFailed("remove", names_.partial / kBuildingMarker, errno);
    }

    // Flushes the new folder's entries and puts it in place of the output.
    void commit() {
        for (const auto& entry : fs::recursive_directory_iterator(names_.partial))
            if (entry.is_directory()) syncFolder(entry.path());
        syncFolder(names_.partial);
        // Whatever stands under the output's name in the caller's own folder is replaced (a link as a
        // link); the user's was checked to be the converter's own output.
        if (names_.owned && isPresent(names_.output) && !isFolderNotLink(names_.output) &&
            !foundation::removeTreeNoFollow(names_.output))
            fileFailed("replace", names_.output, EEXIST);
        outputSwap(names_).putInPlace(swapOptions_);
        // In place: making the rename durable is all that is left, and the old folder goes with the lock.
        try {
            syncFolder(names_.parent);
        } catch (const foundation::FileError&) {
        }
    }

private:
    void release() {
        if (lock_.fd < 0) return;
        if (building_) {
            if (isPresent(names_.output)) {
                // What this run built, or the old folder it replaced (which the swap moves back to the
                // partial name, or leaves set aside when it ends between its renames).
                (void)foundation::removeTreeNoFollow(names_.partial);
                if (names_.owned || isConvertersLeftover(names_.setAside)) (void)foundation::removeTreeNoFollow(names_.setAside);
            } else {
                // A swap cut short between its renames: a whole folder goes back under the output's name.
                clearLeftovers(names_);
            }
        }
        unlock(names_.lock, lock_);
        lock_ = {};
    }

    // An existing output is replaced only when it is empty or holds what this converter made there
    // and nothing else: a folder named by mistake must not be deleted, whatever else it holds.
    void checkReplaceable() const {
        std::error_code ec;
        const auto status = fs::symlink_status(names_.output, ec);
        if (!fs::exists(status)) return;
        if (!fs::is_directory(status))
            throw foundation::FileError(names_.output.string() + " exists and is not a folder; not replacing it");
        const bool empty = fs::is_empty(names_.output, ec);
        if (ec) throw foundation::FileError("Cannot read " + names_.output.string() + ": " + ec.message());
        if (empty) return;
        const std::string why = notConvertersOutput(names_.output);
        if (!why.empty())
            throw foundation::FileError(names_.output.string() + " is not empty and is not a model this converter made (" + why +
                                        "); not replacing it. Name a new or empty folder");
    }

    OutputNames names_;
    foundation::FolderSwapOptions swapOptions_;
    HeldLock lock_;
    bool building_ = false;
};

// What the conversion takes from a checkpoint's small files.
struct CheckpointFiles {
    WhisperModelConfig config;
    std::vector<float> melFilters;  // [n_mels, 201]
    // A line for the log when the stored filterbank differs from the computed one; else empty.
    std::string filterDifference;
};

// The filterbank preprocessor_config.json stores, [n_mels, 201]; none when it stores none. Files
// saved in 2022 hold it band-major, n_mels rows of 201 values; frequency-major, 201 rows of n_mels,
// is taken too. The two cannot be confused: n_mels is never 201.
std::optional<std::vector<float>> storedFilters(const foundation::JSONValue& root, int melCount, const fs::path& file) {
    auto rows = root.member("mel_filters");
    if (!rows.exists() || rows.isNull()) return std::nullopt;
    const std::string shapeError = file.string() + ": \"mel_filters\" must be " + std::to_string(melCount) +
                                   " rows of 201 values (or 201 rows of " + std::to_string(melCount) + ")";
    if (!rows.isArray()) throw WhisperModelError(shapeError);
    const bool bandMajor = rows.size() == static_cast<size_t>(melCount);
    if (!bandMajor && rows.size() != static_cast<size_t>(kFrequencyBins)) throw WhisperModelError(shapeError);
    const size_t rowLength = bandMajor ? kFrequencyBins : static_cast<size_t>(melCount);
    std::vector<float> filters(static_cast<size_t>(melCount) * kFrequencyBins);
    for (size_t r = 0; r < rows.size(); ++r) {
        auto row = rows[r];
        if (!row.isArray() || row.size() != rowLength) throw WhisperModelError(shapeError);
        for (size_t i = 0; i < rowLength; ++i) {
            auto v = row[i];
            if (!v.isNumber()) throw WhisperModelError(file.string() + ": \"mel_filters\" holds a non-number");
            const double value = v.asDouble();
            // A filterbank weighs the power of each frequency: a weight below zero, or none at all,
            // makes every feature of the model meaningless.
            if (!std::isfinite(value))
                throw WhisperModelError(file.string() + ": \"mel_filters\" holds a value that is not a finite number");
            if (value < 0)
                throw WhisperModelError(file.string() + ": \"mel_filters\" holds a negative value (" +
                                        foundation::format("%g", value) + "); a filterbank has none");
            if (std::fabs(value) > std::numeric_limits<float>::max())
                throw WhisperModelError(file.string() + ": \"mel_filters\" holds a value beyond the float range");
            // Below the smallest normal float a weight is noise the bank was never made of, and it
            // slows every product it takes part in many times over.
            if (value != 0 && std::fabs(value) < std::numeric_limits<float>::min())
                throw WhisperModelError(file.string() + ": \"mel_filters\" holds a value too small for a float (" +
                                        foundation::format("%g", value) + "); a filterbank's weights are normal numbers");
            filters[bandMajor ? r * kFrequencyBins + i : i * kFrequencyBins + r] = static_cast<float>(value);
        }
    }
    if (std::all_of(filters.begin(), filters.end(), [](float f) { return f == 0; }))
        throw WhisperModelError(file.string() + ": \"mel_filters\" holds only zeros; it is no filterbank");
    return filters;
}

// The model's vocabulary must hold every token the tokenizer adds (its special tokens, and the
// timestamps where the files list them): a vocabulary that ends before them converts, and then every
// dictation fails on the first of them the decoder needs.
void checkVocabularyHoldsAddedTokens(const fs::path& checkpoint, int vocabularySize) {
    // The first token past the vocabulary's end, if any.
    std::optional<int64_t> outside;
    std::string token, source;
    auto consider = [&](const foundation::JSONValue& id, std::string_view content, const std::string& where) {
        // An id below zero names no row of the vocabulary: the token could never be decoded.
        if (!id.isInteger() || id.asDouble() < 0)
            throw WhisperModelError(where + ": the id of \"" + std::string(content) + "\" must be a non-negative integer" +
                                    (id.isInteger() ? " (it is " + std::to_string(id.asInt64()) + ")" : std::string()));
        // One past the signed range is past any vocabulary.
        const int64_t value = id.asDouble() >= 9.2e18 ? std::numeric_limits<int64_t>::max() : id.asInt64();
        if (value >= vocabularySize && (!outside || value < *outside)) {
            outside = value;
            token = content;
            source = where;
        }
    };
    const fs::path tokenizerPath = checkpoint / "tokenizer.json";
    const auto tokenizer = readJSON(tokenizerPath);
    if (auto added = tokenizer.root().member("added_tokens"); added.exists() && !added.isNull()) {
        const std::string where = tokenizerPath.string() + " (\"added_tokens\")";
        if (!added.isArray()) throw WhisperModelError(where + " must be a list");
        for (const auto& entry : added.items()) {
            const auto content = entry.member("content");
            consider(entry.member("id"), content.isString() ? content.asStringView() : std::string_view("?"), where);
        }
    }
    const fs::path addedPath = checkpoint / "added_tokens.json";
    std::error_code ec;
    if (fs::exists(addedPath, ec)) {
        const auto added = readJSON(addedPath);
        for (const auto& [content, id] : added.root().members()) consider(id, content, addedPath.string());
    }
    if (outside)
        throw WhisperModelError((checkpoint / "config.json").string() + ": \"vocab_size\" is " + std::to_string(vocabularySize) +
                                ", which does not hold the tokenizer's token \"" + token + "\" (id " +
                                std::to_string(*outside) + " in " + source + ")");
}

CheckpointFiles readCheckpointFiles(const fs::path& checkpoint) {
    CheckpointFiles files;
    files.config = readCheckpointConfig(checkpoint);
    const int melCount = files.config.melCount;

    // The mel stage is built for what every Whisper model hears: 30-s windows of 16 kHz audio, a
    // 400-point FFT every 160 samples. The rest of the file (n_samples, nb_max_frames, padding) follows.
    const auto preprocessorPath = checkpoint / "preprocessor_config.json";
    auto pre = readJSON(preprocessorPath);
    auto root = pre.root();
    const int featureSize = intMember(root, "feature_size", preprocessorPath);
    if (featureSize != melCount)
        throw WhisperModelError(preprocessorPath.string() + ": \"feature_size\" is " + std::to_string(featureSize) +
                                " where config.json's \"num_mel_bins\" is " + std::to_string(melCount));
    expectInt(root, "sampling_rate", 16000, preprocessorPath, "16 kHz audio", true);
    expectInt(root, "n_fft", kFFTSize, preprocessorPath, "the mel stage's FFT", true);
    expectInt(root, "hop_length", kHopLength, preprocessorPath, "the mel stage's hop", true);
    expectInt(root, "chunk_length", kWindowSamples / 16000, preprocessorPath, "30-s windows");

    const std::vector<float> computed = computeMelFilterbank(melCount, 16000, kFFTSize);
    if (auto stored = storedFilters(root, melCount, preprocessorPath)) {
        // Used as stored: the model was trained with whatever its file holds.
        double largest = 0;
        for (size_t i = 0; i < computed.size(); ++i)
            largest = std::max(largest, std::fabs(static_cast<double>((*stored)[i]) - computed[i]));
        if (largest > kFilterTolerance)
            files.filterDifference = preprocessorPath.string() + ": the stored \"mel_filters\" differ from the computed " +
                                     "filterbank by up to " + foundation::format("%.3g", largest) + "; using them as stored";
        files.melFilters = std::move(*stored);
    } else {
        files.melFilters = computed;
    }

    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
        std::error_code ec;
        if (!fs::is_regular_file(checkpoint / name, ec))
            throw WhisperModelError("Cannot find " + (checkpoint / name).string() + " (the tokenizer)");
    }
    checkVocabularyHoldsAddedTokens(checkpoint, files.config.vocabularySize);
    return files;
}

}  // namespace

const std::vector<std::string>& checkpointConfigurationFiles() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> r = {"config.json", "generation_config.json", "preprocessor_config.json"};
        r.insert(r.end(), std::begin(kTokenizerFiles), std::end(kTokenizerFiles));
        return r;
    }();
    return names;
}

WhisperModelConfig checkCheckpointFiles(const std::filesystem::path& checkpoint) {
    if (!fs::is_directory(checkpoint)) throw WhisperModelError("Cannot find the checkpoint folder " + checkpoint.string());
    return readCheckpointFiles(checkpoint).config;
}

WhisperModelConfig readCheckpointConfig(const std::filesystem::path& checkpoint) {
    const auto configPath = checkpoint / "config.json";
    auto doc = readJSON(configPath);
    auto root = doc.root();
    WhisperModelConfig c;
    c.width = intMember(root, "d_model", configPath);
    c.encoderLayers = intMember(root, "encoder_layers", configPath);
    c.encoderHeads = intMember(root, "encoder_attention_heads", configPath);
    c.decoderLayers = intMember(root, "decoder_layers", configPath);
    c.decoderHeads = intMember(root, "decoder_attention_heads", configPath);
    c.melCount = intMember(root, "num_mel_bins", configPath);
    c.vocabularySize = intMember(root, "vocab_size", configPath);
    c.maxTargetPositions = intMember(root, "max_target_positions", configPath);
    expectInt(root, "max_source_positions", kEncoderFrames, configPath, "1500 encoder frames for 30-s windows", true);
    // Whisper's feed-forward layers are four times as wide as the model, with GELU between.
    expectInt(root, "encoder_ffn_dim", 4 * c.width, configPath, "four times d_model");
    expectInt(root, "decoder_ffn_dim", 4 * c.width, configPath, "four times d_model");
    if (auto activation = root.member("activation_function");
        activation.exists() && !(activation.isString() && activation.asStringView() == "gelu"))
        throw WhisperModelError(configPath.string() + ": \"activation_function\" must be \"gelu\"");
    // Whisper's token embeddings are used unscaled; the converted decoder has no scale to apply.
    if (auto scale = root.member("scale_embedding"); scale.exists() && !scale.isNull() && !(scale.isBool() && !scale.asBool()))
        throw WhisperModelError(configPath.string() + ": \"scale_embedding\" must be false (it is " +
                                (scale.isBool()     ? std::string("true")
                                 : scale.isNumber() ? foundation::format("%g", scale.asDouble())
                                                    : std::string(describeKind(scale))) +
                                "); the converter's decoder does not scale its embeddings");
    c.cacheLength = std::min(224, c.maxTargetPositions);

    const auto generationPath = checkpoint / "generation_config.json";
    if (std::filesystem::exists(generationPath)) {
        auto gen = readJSON(generationPath);
        auto heads = gen.root().member("alignment_heads");
        if (heads.exists() && !heads.isNull()) {
            if (!heads.isArray()) throw WhisperModelError(generationPath.string() + ": \"alignment_heads\" must be a list");
            for (const auto& pair : heads.items()) {
                // Range-checked before narrowing: [4294967296, 1] must not become layer 0.
                auto index = [](const foundation::JSONValue& v) {
                    return v.isInteger() && v.asDouble() >= 0 && v.asDouble() <= std::numeric_limits<int>::max();
                };
                if (!pair.isArray() || pair.size() != 2 || !index(pair[0]) || !index(pair[1]))
                    throw WhisperModelError(generationPath.string() +
                                            ": \"alignment_heads\" must hold [layer, head] pairs of non-negative integers");
                c.alignmentHeads.emplace_back(static_cast<int>(pair[0].asInt64()), static_cast<int>(pair[1].asInt64()));
            }
        }
    }
    c.validate();
    return c;
}

WhisperModelConfig convertWhisperCheckpoint(const fs::path& checkpoint, const fs::path& output,
                                            const ConversionOptions& options) {
    if (options.stop.stop_requested()) throw foundation::CancellationError();
    if (!fs::is_directory(checkpoint)) throw WhisperModelError("Cannot find the checkpoint folder " + checkpoint.string());
    refuseOverlap(checkpoint, output);
    rejectShards(checkpoint);

    const CheckpointFiles files = readCheckpointFiles(checkpoint);
    const WhisperModelConfig& config = files.config;
    if (!files.filterDifference.empty()) {
        if (options.log) options.log(files.filterDifference);
        else std::fprintf(stderr, "%s\n", files.filterDifference.c_str());
    }

    // Every tensor is checked before anything is written.
    SafetensorsFile weights(checkpoint / "model.safetensors");
    std::map<std::string, const SafetensorsFile::Entry*> entries;
    for (const auto& [name, shape] : whisperTensorShapes(config)) entries[name] = &weights.floatEntry("model." + name, shape);

    OutputSwap swap(output, options);
    const auto& stored = entries;
    streamWhisperModels(
        swap.folder(), config,
        [&](const std::string& name, size_t first, size_t count, uint16_t* out) {
            // Through F32, as the weights have always been rounded: F16 comes out as it went in,
            // but for signalling NaNs, which turn quiet.
            const SafetensorsFile::Entry& entry = *stored.at(name);
            constexpr size_t kBlock = 4096;
            float block[kBlock];
            for (size_t i = 0; i < count; i += kBlock) {
                const size_t n = std::min(kBlock, count - i);
                weights.readFloats(entry, first + i, n, block);
                convertFloat32ToFloat16(block, out + i, n);
            }
        },
        files.melFilters, options.stop);

    for (const char* name : kTokenizerFiles) {
        auto contents = foundation::readFileIfPresent(checkpoint / name);
        if (contents) foundation::writeFileAtomically(swap.folder() / name, *contents);
    }
    // The converter's tag (empty when no checkpoint is named), then the record of every file with it,
    // so that a later failure can tell damaged files from sound ones.
    foundation::writeFileAtomically(swap.folder() / kIdentityFile,
                                    options.checkpointIdentity.empty() ? std::string() : options.checkpointIdentity + "\n");
    if (options.stop.stop_requested()) throw foundation::CancellationError();
    swap.finishBuilding();
    writeFileRecord(swap.folder());
    if (options.stop.stop_requested()) throw foundation::CancellationError();
    swap.commit();
    return config;
}

void mendConversion(const std::filesystem::path& output, bool owned) {
    // Nothing is mended through a link at the folder's name.
    if (std::error_code ec; fs::is_symlink(output.filename().empty() ? output.parent_path() : output, ec)) return;
    try {
        const OutputNames names(output, owned);
        if (const HeldLock held = lock(names, {}, false); held.fd >= 0) {
            clearLeftovers(names);
            unlock(names.lock, held);
        }
    } catch (const foundation::FileError&) {
    }
}

std::optional<std::string> convertedCheckpointIdentity(const std::filesystem::path& output) {
    fs::path folder = output.filename().empty() ? output.parent_path() : output;
    if (std::error_code ec; fs::is_symlink(folder, ec)) {
        // A link put at the folder's name (the model moved to another disk, say) is read through to a
        // folder of its own.
        folder = fs::canonical(folder, ec);
        if (ec || !isFolderNotLink(folder)) return std::nullopt;
    }
    auto text = foundation::readFileBounded(folder / kIdentityFile, kIdentityLimit);
    if (!text) return std::nullopt;
    // A folder whose recorded files are not all there at their sizes is no longer the model it was.
    try {
        const auto record = readFileRecord(folder);
        if (record && !filesUnlikeRecord(folder, *record, false).empty()) return std::nullopt;
    } catch (const WhisperModelError&) {
        return std::nullopt;
    }
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return *text;
}

std::vector<std::string> discardDamagedConvertedFiles(const std::filesystem::path& folder) {
    std::error_code ec;
    // A link in place of the folder was never served as a model: nothing behind it is touched.
    if (!isFolderNotLink(folder.filename().empty() ? folder.parent_path() : folder)) return {};
    const OutputNames names(folder, false);
    const HeldLock held = lock(names, {}, false);
    // A conversion into the folder is running: it replaces the folder whole anyway.
    if (held.fd < 0) return {};
    struct Unlock {
        const OutputNames& names;
        HeldLock held;
        ~Unlock() { unlock(names.lock, held); }
    } unlockOnReturn{names, held};
    // A folder that cannot be checked file by file goes whole: moved aside in one step first, so that
    // a removal cut short leaves nothing under the model's name.
    auto discardWhole = [&](std::string why) {
        const bool aside = !isPresent(names.replaced) || isConvertersLeftover(names.replaced);
        if (aside && foundation::removeTreeNoFollow(names.replaced) &&
            ::rename(names.output.c_str(), names.replaced.c_str()) == 0) {
            (void)foundation::removeTreeNoFollow(names.replaced);
        } else if (!foundation::removeTreeNoFollow(names.output)) {
            fileFailed("remove", names.output, errno);
        }
        return std::vector<std::string>{std::move(why)};
    };
    std::optional<std::vector<RecordedFile>> record;
    try {
        record = readFileRecord(names.output);
    } catch (const WhisperModelError& e) {
        return discardWhole(e.what());
    }
    if (!record) {
        // Converted before the files were recorded: only what the files tell of themselves can be
        // checked (each model opens, its tensors inside its weights; the tokenizer is there).
        for (const char* model : kModelFolders) {
            try {
                ModelFile::open(names.output / model);
            } catch (const MLModelError& e) {
                return discardWhole(e.what());
            }
        }
        for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
            if (!fs::is_regular_file(fs::symlink_status(names.output / name, ec)))
                return discardWhole((names.output / name).string() + " is missing");
        return {};
    }
    std::vector<std::string> unlike = filesUnlikeRecord(names.output, *record, true);
    // Each name is plain components inside the folder; none is followed through a link.
    for (const std::string& name : unlike) (void)foundation::removeBeneath(names.output, name);
    return unlike;
}

}  // namespace coreml::whisper
