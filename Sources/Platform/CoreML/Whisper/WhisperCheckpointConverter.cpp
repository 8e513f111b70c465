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

// Builds the new folder beside `output` under a hidden name that no model lookup takes
// (".<name>.partial") and swaps it in whole, so that `output` is at every moment absent, the old
// complete folder or the new complete one. Conversions into one output take turns on
// ".<name>.lock", so whatever stands under the hidden names belongs to a run that has ended: the
// next run removes it.
class OutputSwap {
public:
    OutputSwap(fs::path output, const std::stop_token& stop) : output_(std::move(output)) {
        if (output_.filename().empty()) output_ = output_.parent_path();
        std::error_code ec;
        // A link to a folder elsewhere stays a link: the folder it names is the one replaced.
        if (fs::is_symlink(output_, ec)) {
            output_ = fs::canonical(output_, ec);
            if (ec) throw foundation::FileError("Cannot follow " + output_.string() + ": " + ec.message());
        }
        const fs::path parent = output_.has_parent_path() ? output_.parent_path() : fs::path(".");
        fs::create_directories(parent, ec);
        if (ec) throw foundation::FileError("Cannot create " + parent.string() + ": " + ec.message());
        checkReplaceable();
        const std::string name = output_.filename().string();
        partial_ = parent / ("." + name + ".partial");
        replaced_ = parent / ("." + name + ".replaced");
        lockPath_ = parent / ("." + name + ".lock");
        lock_ = takeLock(stop);
        removeQuietly(partial_);
        removeQuietly(replaced_);
        if (!fs::create_directory(partial_, ec) || ec) {
            release();
            throw foundation::FileError("Cannot create " + partial_.string() + ": " + ec.message());
        }
    }
    ~OutputSwap() {
        if (!committed_) removeQuietly(partial_);
        release();
    }
    OutputSwap(const OutputSwap&) = delete;
    OutputSwap& operator=(const OutputSwap&) = delete;

    // Where the new folder is written.
    const fs::path& folder() const { return partial_; }

    // Flushes the new folder's entries and puts it in place of `output`.
    void commit() {
        for (const auto& entry : fs::recursive_directory_iterator(partial_))
            if (entry.is_directory()) syncFolder(entry.path());
        syncFolder(partial_);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(output_, ec))) {
            if (::rename(partial_.c_str(), output_.c_str()) != 0) fileFailed("create", output_, errno);
            committed_ = true;
        } else if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, output_.c_str(), RENAME_EXCHANGE) == 0) {
            committed_ = true;
            syncFolder(output_.parent_path().empty() ? fs::path(".") : output_.parent_path());
            removeQuietly(partial_);  // the old folder now
            return;
        } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            // No exchange on this file system: the old folder steps aside first. A crash between the
            // two renames leaves no output, which the next run converts again, never a mix.
            if (::rename(output_.c_str(), replaced_.c_str()) != 0) fileFailed("replace", output_, errno);
            if (::rename(partial_.c_str(), output_.c_str()) != 0) {
                const int err = errno;
                (void)::rename(replaced_.c_str(), output_.c_str());
                fileFailed("replace", output_, err);
            }
            committed_ = true;
            removeQuietly(replaced_);
        } else {
            fileFailed("replace", output_, errno);
        }
        syncFolder(output_.parent_path().empty() ? fs::path(".") : output_.parent_path());
    }

private:
    // An existing output is replaced only when it is a converted model (or empty): a folder named
    // by mistake must not be deleted.
    void checkReplaceable() const {
        std::error_code ec;
        const auto status = fs::symlink_status(output_, ec);
        if (!fs::exists(status)) return;
        if (!fs::is_directory(status)) throw foundation::FileError(output_.string() + " exists and is not a folder");
        bool empty = true, converted = false;
        for (fs::directory_iterator it(output_, ec), end; !ec && it != end && !converted; it.increment(ec)) {
            empty = false;
            const std::string name = it->path().filename().string();
            converted = name == kIdentityFile || std::find(std::begin(kModelFolders), std::end(kModelFolders), name) !=
                                                     std::end(kModelFolders);
        }
        if (ec) throw foundation::FileError("Cannot read " + output_.string() + ": " + ec.message());
        if (!empty && !converted)
            throw foundation::FileError(output_.string() + " holds something other than a converted model; not replacing it");
    }

    int takeLock(const std::stop_token& stop) const {
        for (;;) {
            const int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) fileFailed("create", lockPath_, errno);
            while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const int err = errno;
                if (err == EINTR) continue;
                if (err != EWOULDBLOCK || stop.stop_requested()) {
                    ::close(fd);
                    if (err != EWOULDBLOCK) fileFailed("lock", lockPath_, err);
                    throw foundation::CancellationError();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // The run before removes the file as it leaves: the lock counts only on the file still there.
            struct stat held {}, named {};
            if (::fstat(fd, &held) == 0 && ::stat(lockPath_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                held.st_dev == named.st_dev)
                return fd;
            ::close(fd);
        }
    }

    void release() {
        if (lock_ < 0) return;
        ::unlink(lockPath_.c_str());
        ::close(lock_);
        lock_ = -1;
    }

    fs::path output_, partial_, replaced_, lockPath_;
    int lock_ = -1;
    bool committed_ = false;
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
    auto text = foundation::readFileIfPresent(output / kIdentityFile);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return *text;
}

}  // namespace coreml::whisper
