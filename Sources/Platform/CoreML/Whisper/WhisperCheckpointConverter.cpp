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
#include "Platform/CoreML/Whisper/AudioEncoderModel.hpp"
#include "Platform/CoreML/Whisper/MelSpectrogramModel.hpp"
#include "Platform/CoreML/Whisper/Safetensors.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/JSON.hpp"

namespace coreml::whisper {

namespace {

namespace fs = std::filesystem;

// Names the checkpoint a converted folder was made from.
constexpr const char* kIdentityFile = "checkpoint.sha256";
// The model folders a converted folder holds.
constexpr const char* kModelFolders[] = {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"};

foundation::JSONDocument readJSON(const std::filesystem::path& path) {
    auto text = foundation::readFileIfPresent(path);
    if (!text) throw WhisperModelError("Cannot read " + path.string());
    foundation::JSONDocument document;
    try {
        document = foundation::JSONDocument::parse(*text);
    } catch (const foundation::JSONError& e) {
        throw WhisperModelError(path.string() + " is not valid JSON: " + e.localizedDescription());
    }
    // Members are looked up in it: anything but an object is this file's error, not the JSON reader's.
    if (!document.root().isObject()) throw WhisperModelError(path.string() + ": the top level must be an object");
    return document;
}

int intMember(const foundation::JSONValue& object, const char* key, const std::filesystem::path& file) {
    auto v = object.member(key);
    if (!v.isInteger() || v.asInt64() <= 0 || v.asInt64() > (int64_t(1) << 24))
        throw WhisperModelError(file.string() + ": \"" + key + "\" must be a positive integer");
    return static_cast<int>(v.asInt64());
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

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The converted folder and the hidden names beside it: ".<name>.partial", where a conversion builds
// the new folder (and where an exchanged old one goes), ".<name>.replaced", where an old folder
// steps aside on a file system that cannot exchange two names, and ".<name>.lock", on which
// conversions into the folder take turns. No model look-up takes a hidden name, and whatever stands
// under them while nobody holds the lock belongs to a run that has ended.
struct OutputNames {
    fs::path output, parent, partial, replaced, lock;

    explicit OutputNames(const fs::path& given) : output(given) {
        if (output.filename().empty()) output = output.parent_path();
        // A link to a folder elsewhere stays a link: the folder it names is the one replaced.
        std::error_code ec;
        if (fs::is_symlink(output, ec)) {
            output = fs::canonical(given, ec);
            if (ec) throw foundation::FileError("Cannot follow " + given.string() + ": " + ec.message());
        }
        parent = output.has_parent_path() ? output.parent_path() : fs::path(".");
        const std::string name = output.filename().string();
        partial = parent / ("." + name + ".partial");
        replaced = parent / ("." + name + ".replaced");
        lock = parent / ("." + name + ".lock");
    }
};

// The lock on `path` (a descriptor to pass to unlock), waiting for a conversion that holds it while
// `stop` allows; without `wait`, -1 when it is held or cannot be had.
int lock(const fs::path& path, const std::stop_token& stop, bool wait) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (!wait) return -1;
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
            if (!wait) return -1;
            if (err != EWOULDBLOCK) fileFailed("lock", path, err);
            throw foundation::CancellationError();
        }
        // The holder before removes the file as it leaves: the lock counts only on the file still there.
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            return fd;
        ::close(fd);
    }
}

void unlock(const fs::path& path, int fd) {
    ::unlink(path.c_str());
    ::close(fd);
}

// Builds the new folder under the hidden name and swaps it in whole, so that the output is at every
// moment absent, the old complete folder or the new complete one.
class OutputSwap {
public:
    OutputSwap(const fs::path& output, const std::stop_token& stop) : names_(output) {
        std::error_code ec;
        fs::create_directories(names_.parent, ec);
        if (ec) throw foundation::FileError("Cannot create " + names_.parent.string() + ": " + ec.message());
        checkReplaceable();
        lock_ = lock(names_.lock, stop, true);
        removeQuietly(names_.partial);
        removeQuietly(names_.replaced);
        if (!fs::create_directory(names_.partial, ec) || ec) {
            unlock(names_.lock, lock_);
            throw foundation::FileError("Cannot create " + names_.partial.string() + ": " + ec.message());
        }
    }
    ~OutputSwap() {
        removeQuietly(names_.partial);
        removeQuietly(names_.replaced);
        unlock(names_.lock, lock_);
    }
    OutputSwap(const OutputSwap&) = delete;
    OutputSwap& operator=(const OutputSwap&) = delete;

    // Where the new folder is written.
    const fs::path& folder() const { return names_.partial; }

    // Flushes the new folder's entries and puts it in place of the output.
    void commit() {
        for (const auto& entry : fs::recursive_directory_iterator(names_.partial))
            if (entry.is_directory()) syncFolder(entry.path());
        syncFolder(names_.partial);
        const char *partial = names_.partial.c_str(), *output = names_.output.c_str();
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(names_.output, ec))) {
            if (::rename(partial, output) != 0) fileFailed("create", names_.output, errno);
        } else if (::renameat2(AT_FDCWD, partial, AT_FDCWD, output, RENAME_EXCHANGE) != 0) {
            if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fileFailed("replace", names_.output, errno);
            // No exchange on this file system: the old folder steps aside first. A crash between the
            // two renames leaves no output, which the next run converts again, never a mix.
            if (::rename(output, names_.replaced.c_str()) != 0) fileFailed("replace", names_.output, errno);
            if (::rename(partial, output) != 0) {
                const int err = errno;
                (void)::rename(names_.replaced.c_str(), output);
                fileFailed("replace", names_.output, err);
            }
        }
        // In place: making the rename durable is all that is left, and the old folder goes with the lock.
        try {
            syncFolder(names_.parent);
        } catch (const foundation::FileError&) {
        }
    }

private:
    // An existing output is replaced only when it is a converted model (or empty): a folder named
    // by mistake must not be deleted.
    void checkReplaceable() const {
        std::error_code ec;
        const auto status = fs::symlink_status(names_.output, ec);
        if (!fs::exists(status)) return;
        if (!fs::is_directory(status))
            throw foundation::FileError(names_.output.string() + " exists and is not a folder");
        bool empty = true, converted = false;
        for (fs::directory_iterator it(names_.output, ec), end; !ec && it != end && !converted; it.increment(ec)) {
            empty = false;
            const std::string name = it->path().filename().string();
            converted = name == kIdentityFile || std::find(std::begin(kModelFolders), std::end(kModelFolders), name) !=
                                                     std::end(kModelFolders);
        }
        if (ec) throw foundation::FileError("Cannot read " + names_.output.string() + ": " + ec.message());
        if (!empty && !converted)
            throw foundation::FileError(names_.output.string() +
                                        " holds something other than a converted model; not replacing it");
    }

    OutputNames names_;
    int lock_ = -1;
};

}  // namespace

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
    if (intMember(root, "max_source_positions", configPath) != kEncoderFrames)
        throw WhisperModelError(configPath.string() + ": \"max_source_positions\" must be 1500 for 30-s windows");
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
    rejectShards(checkpoint);
    WhisperModelConfig config = readCheckpointConfig(checkpoint);

    // mel_filters is stored frequency-major, [201][n_mels].
    const auto preprocessorPath = checkpoint / "preprocessor_config.json";
    auto pre = readJSON(preprocessorPath);
    auto rows = pre.root().member("mel_filters");
    if (!rows.isArray() || rows.size() != static_cast<size_t>(kFrequencyBins))
        throw WhisperModelError(preprocessorPath.string() + ": \"mel_filters\" must be 201 rows of num_mel_bins values");
    std::vector<float> filters(static_cast<size_t>(config.melCount) * kFrequencyBins);
    for (int k = 0; k < kFrequencyBins; ++k) {
        auto row = rows[static_cast<size_t>(k)];
        if (!row.isArray() || row.size() != static_cast<size_t>(config.melCount))
            throw WhisperModelError(preprocessorPath.string() + ": \"mel_filters\" must be 201 rows of num_mel_bins values");
        for (int m = 0; m < config.melCount; ++m) {
            auto v = row[static_cast<size_t>(m)];
            if (!v.isNumber()) throw WhisperModelError(preprocessorPath.string() + ": \"mel_filters\" holds a non-number");
            const double value = v.asDouble();
            if (!(std::fabs(value) <= std::numeric_limits<float>::max()))
                throw WhisperModelError(preprocessorPath.string() + ": \"mel_filters\" holds a value beyond the float range");
            filters[static_cast<size_t>(m) * kFrequencyBins + k] = static_cast<float>(value);
        }
    }

    const auto tokenizerPath = checkpoint / "tokenizer.json";
    if (!fs::exists(tokenizerPath)) throw WhisperModelError("Cannot find " + tokenizerPath.string());

    // Every tensor is checked before anything is written.
    SafetensorsFile weights(checkpoint / "model.safetensors");
    std::map<std::string, const SafetensorsFile::Entry*> entries;
    for (const auto& [name, shape] : whisperTensorShapes(config)) entries[name] = &weights.floatEntry("model." + name, shape);

    OutputSwap swap(output, options.stop);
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
        filters, options.stop);

    for (const char* name : {"tokenizer.json", "tokenizer_config.json", "vocab.json", "merges.txt", "added_tokens.json",
                             "special_tokens_map.json", "normalizer.json"}) {
        auto contents = foundation::readFileIfPresent(checkpoint / name);
        if (contents) foundation::writeFileAtomically(swap.folder() / name, *contents);
    }
    // Last, so that only a complete folder carries it.
    if (!options.checkpointIdentity.empty())
        foundation::writeFileAtomically(swap.folder() / kIdentityFile, options.checkpointIdentity + "\n");
    if (options.stop.stop_requested()) throw foundation::CancellationError();
    swap.commit();
    return config;
}

std::optional<std::string> convertedCheckpointIdentity(const std::filesystem::path& output) {
    // A run killed once its folder was in place leaves the old one beside it, and nothing converts
    // again then: the look-up clears it, unless a conversion is running.
    try {
        const OutputNames names(output);
        if (const int held = lock(names.lock, {}, false); held >= 0) {
            removeQuietly(names.partial);
            removeQuietly(names.replaced);
            unlock(names.lock, held);
        }
    } catch (const foundation::FileError&) {
    }
    auto text = foundation::readFileIfPresent(output / kIdentityFile);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return *text;
}

}  // namespace coreml::whisper
