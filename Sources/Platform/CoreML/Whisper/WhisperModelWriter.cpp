/*
 * Builds the engine's three Whisper model folders (mel spectrogram, audio encoder, text decoder)
 * from a configuration, and the special-token layout and a small tokenizer. writeModelFolders
 * holds the shared layout: it validates, describes each model's inputs and outputs, and leaves the
 * encoder's and decoder's tensors to a callback. writeWhisperModels's callback converts whole
 * tensors to float16 as it goes. streamWhisperModels's callback only reserves space and records
 * where each tensor goes; once the folders are written, it reopens the weights files and fills
 * them in parallel from a range source, then flushes. whisperSpecialTokens assigns ids from
 * end-of-text upward, and writeTinyTokenizer builds a vocabulary that ends just below them.
 */
#include "Platform/CoreML/Whisper/WhisperModelWriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "Platform/CoreML/ModelFile.hpp"
#include "Platform/CoreML/ModelFolderWriter.hpp"
#include "Platform/CoreML/Whisper/AudioEncoderModel.hpp"
#include "Platform/CoreML/Whisper/MelSpectrogramModel.hpp"
#include "Platform/CoreML/Whisper/ParallelFor.hpp"
#include "Platform/CoreML/Whisper/WhisperArchitectures.hpp"
#include "Platform/CoreML/Whisper/WhisperTensors.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/JSON.hpp"

namespace coreml::whisper {

// Every later size is derived from these fields, so they are bounded here. Each head count must
// divide d_model evenly (512 with 8 heads gives 64 per head). Each alignment head is a (layer,
// head) pair that must name an existing decoder layer and head.
void WhisperModelConfig::validate() const {
    auto bad = [](const std::string& what) { throw WhisperModelError("Invalid model configuration: " + what); };
    if (melCount <= 0 || melCount > 1024) bad("num_mel_bins");
    if (width <= 0 || width > 16384) bad("d_model");
    if (encoderLayers <= 0 || encoderLayers > 256 || decoderLayers <= 0 || decoderLayers > 256) bad("layer count");
    if (encoderHeads <= 0 || width % encoderHeads != 0) bad("encoder_attention_heads must divide d_model");
    if (decoderHeads <= 0 || width % decoderHeads != 0) bad("decoder_attention_heads must divide d_model");
    if (vocabularySize <= 0 || vocabularySize > (1 << 20)) bad("vocab_size");
    if (maxTargetPositions <= 0 || maxTargetPositions > 65536) bad("max_target_positions");
    if (cacheLength <= 0 || cacheLength > maxTargetPositions) bad("the cache length must not exceed max_target_positions");
    for (auto [l, h] : alignmentHeads)
        if (l < 0 || l >= decoderLayers || h < 0 || h >= decoderHeads) bad("alignment head outside the decoder");
}

// Lists every checkpoint tensor with its shape, in a fixed order. The writers add tensors in this
// order. In each block the feed-forward hidden width is 4 × d_model: with d = 384, fc1.weight is
// {1536, 384} and fc2.weight is {384, 1536}.
std::vector<std::pair<std::string, std::vector<int64_t>>> whisperTensorShapes(const WhisperModelConfig& c) {
    const int64_t d = c.width;
    std::vector<std::pair<std::string, std::vector<int64_t>>> r;
    auto linear = [&](const std::string& p, int64_t out, int64_t in, bool bias = true) {
        r.push_back({p + ".weight", {out, in}});
        if (bias) r.push_back({p + ".bias", {out}});
    };
    auto norm = [&](const std::string& p) {
        r.push_back({p + ".weight", {d}});
        r.push_back({p + ".bias", {d}});
    };
    // One attention block ("<layer>.self_attn" or "<layer>.encoder_attn") with its layer norm; keys have no bias.
    auto attention = [&](const std::string& p) {
        linear(p + ".q_proj", d, d);
        linear(p + ".k_proj", d, d, false);
        linear(p + ".v_proj", d, d);
        linear(p + ".out_proj", d, d);
        norm(p + "_layer_norm");
    };
    // `p` already ends in ".", so the names come out as "encoder.layers.0.fc1.weight" and
    // "encoder.layers.0.final_layer_norm.bias".
    auto mlp = [&](const std::string& p) {
        linear(p + "fc1", 4 * d, d);
        linear(p + "fc2", d, 4 * d);
        norm(p + "final_layer_norm");
    };
    // The first convolution takes the mel bins as input channels, with a kernel of width 3.
    r.push_back({"encoder.conv1.weight", {d, c.melCount, 3}});
    r.push_back({"encoder.conv1.bias", {d}});
    r.push_back({"encoder.conv2.weight", {d, d, 3}});
    r.push_back({"encoder.conv2.bias", {d}});
    r.push_back({"encoder.embed_positions.weight", {kEncoderFrames, d}});
    for (int l = 0; l < c.encoderLayers; ++l) {
        std::string p = "encoder.layers." + std::to_string(l) + ".";
        attention(p + "self_attn");
        mlp(p);
    }
    norm("encoder.layer_norm");
    // The token embedding has one row per vocabulary entry, and the position table has one row per
    // target position.
    r.push_back({"decoder.embed_tokens.weight", {c.vocabularySize, d}});
    r.push_back({"decoder.embed_positions.weight", {c.maxTargetPositions, d}});
    for (int l = 0; l < c.decoderLayers; ++l) {
        std::string p = "decoder.layers." + std::to_string(l) + ".";
        attention(p + "self_attn");
        attention(p + "encoder_attn");
        mlp(p);
    }
    norm("decoder.layer_norm");
    return r;
}

namespace {

using DT = MLMultiArrayDataType;

// Uses only the tensors whose names start with `prefix` (rfind at 0 is a starts-with test). It
// strips the prefix, so "encoder.conv1.weight" is stored as "conv1.weight". The source must return
// exactly the product of the shape: {384, 80, 3} needs 92,160 values, and any other count throws.
void addAll(ModelFolderWriter& w, const WhisperModelConfig& c, const TensorSource& source, const std::string& prefix) {
    for (const auto& [name, shape] : whisperTensorShapes(c)) {
        if (name.rfind(prefix, 0) != 0) continue;
        std::vector<float> values = source(name, shape);
        size_t n = 1;
        for (auto s : shape) n *= static_cast<size_t>(s);
        if (values.size() != n) throw WhisperModelError("Tensor " + name + " has the wrong number of values");
        w.addTensorAsFloat16(name.substr(prefix.size()), values, shape);
    }
}

// Writes an object of integer hyperparameters. When `heads` is given, it adds "alignment_heads" as
// an array of [layer, head] pairs.
std::string hyper(const std::vector<std::pair<std::string, int64_t>>& values,
                  const std::vector<std::pair<int, int>>* heads = nullptr) {
    foundation::JSONWriter j;
    j.beginObject();
    for (const auto& [k, v] : values) j.field(k, v);
    if (heads) {
        j.key("alignment_heads").beginArray();
        for (auto [l, h] : *heads) j.beginArray().value(l).value(h).endArray();
        j.endArray();
    }
    j.endObject();
    return j.str();
}

// Adds the tensors whose checkpoint names start with `prefix` to the writer of the model folder.
using AddTensors = std::function<void(ModelFolderWriter&, const std::string& prefix, const std::filesystem::path& model)>;

// The three model folders; the encoder's and decoder's tensors come from `addTensors`.
void writeModelFolders(const std::filesystem::path& folder, const WhisperModelConfig& c,
                       const std::vector<float>& melFilters, const AddTensors& addTensors) {
    // Validating first keeps the shape and size products below within the bounds validate
    // enforces.
    c.validate();
    const int64_t d = c.width, m = c.melCount, S = c.cacheLength;
    // Each decoder cache stacks every layer's width on one axis: 4 layers × 384 gives E = 1536.
    const int64_t E = static_cast<int64_t>(c.decoderLayers) * d;
    if (melFilters.size() != static_cast<size_t>(m) * kFrequencyBins)
        throw WhisperModelError("The mel filterbank must be num_mel_bins x 201");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw foundation::FileError("Cannot create " + folder.string() + ": " + ec.message());

    {
        // The filterbank is this model's only tensor, and it comes from `melFilters` rather than
        // from `addTensors`.
        ModelFolderWriter w(kMelSpectrogramArchitecture);
        w.hyperParameters(hyper({{"num_mel_bins", m}}));
        w.addInput("audio", DT::float32, {kWindowSamples});
        w.addOutput("melspectrogram_features", DT::float16, {1, m, 1, kMelFrames});
        w.addTensor("mel_filters", std::span<const float>(melFilters), {m, kFrequencyBins});
        w.write(folder / "MelSpectrogram.mlmodelc");
    }
    {
        const auto model = folder / "AudioEncoder.mlmodelc";
        ModelFolderWriter w(kAudioEncoderArchitecture);
        w.hyperParameters(hyper({{"num_mel_bins", m},
                                 {"d_model", d},
                                 {"encoder_layers", c.encoderLayers},
                                 {"encoder_attention_heads", c.encoderHeads}}));
        w.addInput("melspectrogram_features", DT::float16, {1, m, 1, kMelFrames});
        w.addOutput("encoder_output_embeds", DT::float16, {1, d, 1, kEncoderFrames});
        // The model path goes to the callback so that the streaming writer can find this model's
        // weights file. The tensors must be added before write().
        addTensors(w, "encoder.", model);
        w.write(model);
    }
    {
        const auto model = folder / "TextDecoder.mlmodelc";
        ModelFolderWriter w(kTextDecoderArchitecture);
        w.hyperParameters(hyper({{"d_model", d},
                                 {"decoder_layers", c.decoderLayers},
                                 {"decoder_attention_heads", c.decoderHeads},
                                 {"vocab_size", c.vocabularySize},
                                 {"max_target_positions", c.maxTargetPositions}},
                                &c.alignmentHeads));
        w.addInput("input_ids", DT::int32, {1});
        w.addInput("cache_length", DT::int32, {1});
        w.addInput("key_cache", DT::float16, {1, E, 1, S});
        w.addInput("value_cache", DT::float16, {1, E, 1, S});
        w.addInput("kv_cache_update_mask", DT::int32, {1, S});
        w.addInput("encoder_output_embeds", DT::float16, {1, d, 1, kEncoderFrames});
        w.addInput("decoder_key_padding_mask", DT::float16, {1, S});
        w.addOutput("logits", DT::float16, {1, 1, c.vocabularySize});
        w.addOutput("key_cache_updates", DT::float16, {1, E, 1, 1});
        w.addOutput("value_cache_updates", DT::float16, {1, E, 1, 1});
        // The alignment output is declared only when the configuration names alignment heads.
        if (!c.alignmentHeads.empty())
            w.addOutput("alignment_heads_weights", DT::float16, {1, kEncoderFrames}, true);
        addTensors(w, "decoder.", model);
        w.write(model);
    }
}

// Owns one descriptor and closes it on destruction, unless it is negative or already closed. A
// move leaves the source at -1 so the descriptor is closed once. The move constructor is what lets
// a vector of these grow.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the error a deferred write may only show here.
    int close() { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

private:
    int fd_;
};

[[noreturn]] void writeFailed(const std::filesystem::path& path, int error) {
    throw foundation::FileError("Cannot write " + path.string() + ": " + std::strerror(error));
}

// pwrite may write less than asked, so this loops until every byte is out and retries on EINTR. A
// zero return is reported as EIO rather than looping forever. pwrite leaves the file offset alone,
// so tasks can share one descriptor.
void writeAt(int fd, const void* data, size_t size, uint64_t offset, const std::filesystem::path& path) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            writeFailed(path, errno);
        }
        if (n == 0) writeFailed(path, EIO);
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

// A stop lands within the run being written: a few milliseconds.
constexpr size_t kRunValues = size_t(1) << 21;
// The values put into one buffer and written with one call.
constexpr size_t kBlockValues = size_t(1) << 17;

}  // namespace

// The model path is not needed here, since every value is handed to the writer in memory.
void writeWhisperModels(const std::filesystem::path& folder, const WhisperModelConfig& c, const TensorSource& source,
                        const std::vector<float>& melFilters) {
    writeModelFolders(folder, c, melFilters, [&](ModelFolderWriter& w, const std::string& prefix, const auto&) {
        addAll(w, c, source, prefix);
    });
}

// Works in two passes. The first writes the folders with only space reserved for the weights and
// records a slot for each tensor. The second fills those slots concurrently. On any failure or
// stop, it throws after the tasks return.
void streamWhisperModels(const std::filesystem::path& folder, const WhisperModelConfig& c,
                         const TensorRangeSource& source, const std::vector<float>& melFilters,
                         const std::stop_token& stop) {
    // One entry per model that has tensors: the encoder, then the decoder. The mel model never
    // calls the callback, so it has no entry.
    struct Weights {
        std::filesystem::path path;
        uint64_t size;
    };
    // A tensor's place: which weights file (an index into `weights`), its byte offset there, and
    // its value count.
    struct Slot {
        std::string name;
        size_t file;
        uint64_t offset;
        size_t count;
    };
    std::vector<Weights> weights;
    std::vector<Slot> slots;
    writeModelFolders(folder, c, melFilters, [&](ModelFolderWriter& w, const std::string& prefix, const auto& model) {
        for (const auto& [name, shape] : whisperTensorShapes(c)) {
            if (name.rfind(prefix, 0) != 0) continue;
            const uint64_t offset = w.addTensorSpace(name.substr(prefix.size()), DT::float16, shape);
            // The weights entry for this model is pushed only after its slots, so weights.size()
            // at this point is the index that entry will take.
            slots.push_back({name, weights.size(), offset, static_cast<size_t>(elementCount(shape))});
        }
        // weightsSize() is read after every reservation, so it covers the whole file the following
        // write() produces.
        weights.push_back({model / kWeightsName, w.weightsSize()});
    });

    std::vector<FileDescriptor> files;
    for (const auto& [path, size] : weights) {
        // The file is opened without O_CREAT, so it must already exist from the folder's write().
        files.emplace_back(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        if (files.back().get() < 0) writeFailed(path, errno);
        // Claims the space up front: a full disk fails here, not a gigabyte later.
        if (size && ::fallocate(files.back().get(), 0, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP)
            writeFailed(path, errno);
    }

    // Splits each tensor into runs of at most kRunValues values, so large tensors spread over
    // tasks. A 51865 × 384 embedding of 19,916,160 values gives 9 full runs and one of 1,041,792.
    // The runs point into `slots`, which no longer changes.
    struct Run {
        const Slot* slot;
        size_t first, count;
    };
    std::vector<Run> runs;
    for (const auto& slot : slots)
        for (size_t first = 0; first < slot.count; first += kRunValues)
            runs.push_back({&slot, first, std::min(kRunValues, slot.count - first)});

    // Shared by every task. `abandoned` ends the others after a stop or a failure, and `failure`
    // keeps the first exception under the mutex.
    std::atomic<bool> abandoned{false};
    std::mutex failureMutex;
    std::exception_ptr failure;
    parallelTasks(runs.size(), [&](size_t begin, size_t end) {
        // Each task allocates one block buffer, on first use, and reuses it for all its runs. It
        // is left uninitialised because the source fills it before each write.
        std::unique_ptr<uint16_t[]> block;
        for (size_t i = begin; i < end; ++i) {
            const Run& run = runs[i];
            const int fd = files[run.slot->file].get();
            const auto& path = weights[run.slot->file].path;
            try {
                for (size_t done = 0; done < run.count; done += kBlockValues) {
                    // Checked before every block, so a stop or another task's failure ends this
                    // task within one block.
                    if (abandoned.load(std::memory_order_relaxed) || stop.stop_requested()) {
                        abandoned.store(true, std::memory_order_relaxed);
                        return;
                    }
                    if (!block) block = std::make_unique_for_overwrite<uint16_t[]>(kBlockValues);
                    const size_t n = std::min(kBlockValues, run.count - done);
                    // Float16 values take two bytes each. An element index becomes a byte offset
                    // by doubling it from the slot's offset: element 2,228,224 of a tensor lies
                    // 4,456,448 bytes past its slot.
                    source(run.slot->name, run.first + done, n, block.get());
                    writeAt(fd, block.get(), n * 2, run.slot->offset + (run.first + done) * 2, path);
                }
                // Starts writing the run to disk now, so that the flush at the end has little left to wait for.
                (void)::sync_file_range(fd, static_cast<off_t>(run.slot->offset + run.first * 2),
                                        static_cast<off_t>(run.count * 2), SYNC_FILE_RANGE_WRITE);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                // Only the first failure is kept. Later ones come after the abandon and add
                // nothing.
                if (!failure) failure = std::current_exception();
                abandoned.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    // Failures also set `abandoned`, so the failure is checked first. Otherwise an error would be
    // reported as a cancellation.
    if (failure) std::rethrow_exception(failure);
    if (abandoned.load()) throw foundation::CancellationError();
    // Each file is flushed with fsync, then closed with its result checked, because a deferred
    // write error may surface only at close.
    for (size_t i = 0; i < files.size(); ++i) {
        if (::fsync(files[i].get()) != 0) writeFailed(weights[i].path, errno);
        if (const int err = files[i].close(); err != 0) writeFailed(weights[i].path, err);
    }
}

// Ids run from end-of-text upward. There are 2 opening tokens, one per language, 6 task and
// control tokens, and 1501 timestamps. For 50257 with 99 languages: 50257 + 2 + 99 + 6 + 1501 =
// 51865. With 99 languages, the last entry of the 100-entry table ("yue") is left out. Any other
// vocabulary size throws.
WhisperSpecialTokens whisperSpecialTokens(int vocabularySize) {
    static const char* const languages[] = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
    int languageCount;
    int eot;
    if (vocabularySize == 51864) {
        eot = 50256;
        languageCount = 99;
    } else if (vocabularySize == 51865) {
        eot = 50257;
        languageCount = 99;
    } else if (vocabularySize == 51866) {
        eot = 50257;
        languageCount = 100;
    } else {
        throw WhisperModelError("No Whisper token layout for a vocabulary of " + std::to_string(vocabularySize));
    }
    WhisperSpecialTokens r;
    r.endOfText = eot;
    int id = eot;
    auto add = [&](std::string s) { r.tokens.emplace_back(id++, std::move(s)); };
    add("<|endoftext|>");
    add("<|startoftranscript|>");
    for (int i = 0; i < languageCount; ++i) add(std::string("<|") + languages[i] + "|>");
    add("<|translate|>");
    add("<|transcribe|>");
    add("<|startoflm|>");
    add("<|startofprev|>");
    add("<|nospeech|>");
    add("<|notimestamps|>");
    // Timestamps step by 0.02 seconds, from "<|0.00|>" to "<|30.00|>". For i = 73: 73/50 = 1 and
    // (73 % 50) × 2 = 46, giving "<|1.46|>".
    for (int i = 0; i <= 1500; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "<|%d.%02d|>", i / 50, (i % 50) * 2);
        add(buf);
    }
    // The count must land exactly on the vocabulary size, so every id from end-of-text to the last
    // id is named once.
    if (id != vocabularySize) throw WhisperModelError("Whisper token layout does not fill the vocabulary");
    return r;
}

namespace {
// The byte-level alphabet: printable bytes stand for themselves, the others map to U+0100 upward.
// `order` lists the bytes in the usual id order: the printable ones first, then the remapped ones.
struct ByteAlphabet {
    // The UTF-8 symbol each byte value stands for, indexed by byte.
    std::vector<std::string> symbol = std::vector<std::string>(256);
    std::vector<int> order;
};

// 188 bytes map to themselves. The other 68 take code points from U+0100 upward, in byte order.
// Space (0x20) is the 33rd remapped byte, so it becomes U+0120, written in UTF-8 as 0xC4 0xA0. In
// `order` it comes after the 188 direct bytes, at 188 + 32 = 220. Every code point is below
// U+0800, so two bytes always suffice.
ByteAlphabet byteAlphabet() {
    ByteAlphabet a;
    std::vector<bool> direct(256, false);
    for (int b = '!'; b <= '~'; ++b) direct[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
        int cp = direct[b] ? b : 256 + extra++;
        std::string s;
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
        a.symbol[b] = s;
    }
    for (int b = 0; b < 256; ++b)
        if (direct[b]) a.order.push_back(b);
    for (int b = 0; b < 256; ++b)
        if (!direct[b]) a.order.push_back(b);
    return a;
}
}  // namespace

// The vocabulary is the 256 byte symbols (ids 0 to 255), then the 17 merge products (256 to 272),
// then fillers up to end-of-text. For end-of-text 50257, the fillers run from "Ġw273" to
// "Ġw50256". Each merge uses only symbols that exist before it.
void writeTinyTokenizer(const std::filesystem::path& folder, int vocabularySize) {
    WhisperSpecialTokens special = whisperSpecialTokens(vocabularySize);
    const ByteAlphabet alphabet = byteAlphabet();
    const std::string space = alphabet.symbol[' '];  // "Ġ", id 220
    // Merges that make a few common English words single tokens.
    const std::vector<std::pair<std::string, std::string>> merges = {
        {space, "t"}, {"h", "e"}, {space + "t", "he"}, {space, "a"}, {"i", "n"}, {space, "w"},
        {"o", "r"}, {space + "w", "or"}, {"l", "d"}, {space + "wor", "ld"}, {"e", "l"}, {"l", "o"},
        {"h", "el"}, {"hel", "lo"}, {space, "hello"}, {space + "a", "n"}, {space + "an", "d"}};
    std::vector<std::string> vocab;
    for (int b : alphabet.order) vocab.push_back(alphabet.symbol[b]);
    for (const auto& [a, b] : merges) vocab.push_back(a + b);
    // Filler words keep the ordinary ids contiguous up to the first special token.
    for (int i = static_cast<int>(vocab.size()); i < special.endOfText; ++i) vocab.push_back(space + "w" + std::to_string(i));

    foundation::JSONWriter j;
    j.beginObject();
    j.field("version", "1.0");
    j.key("truncation").null();
    j.key("padding").null();
    // The special tokens are listed as added tokens at their own ids, which continue where the
    // ordinary vocabulary stops.
    j.key("added_tokens").beginArray();
    for (const auto& [id, content] : special.tokens) {
        j.beginObject();
        j.field("id", id).field("content", content);
        j.field("single_word", false).field("lstrip", false).field("rstrip", false);
        j.field("normalized", false).field("special", true);
        j.endObject();
    }
    j.endArray();
    j.key("normalizer").null();
    j.key("pre_tokenizer").beginObject();
    j.field("type", "ByteLevel").field("add_prefix_space", false).field("trim_offsets", true).field("use_regex", true);
    j.endObject();
    j.key("post_processor").beginObject();
    j.field("type", "ByteLevel").field("add_prefix_space", true).field("trim_offsets", false).field("use_regex", true);
    j.endObject();
    j.key("decoder").beginObject();
    j.field("type", "ByteLevel").field("add_prefix_space", true).field("trim_offsets", true).field("use_regex", true);
    j.endObject();
    j.key("model").beginObject();
    j.field("type", "BPE");
    j.key("dropout").null();
    j.key("unk_token").null();
    j.field("continuing_subword_prefix", "").field("end_of_word_suffix", "");
    j.field("fuse_unk", false).field("byte_fallback", false);
    j.key("vocab").beginObject();
    // The ids are the vector positions, so they run without gaps from 0 to end-of-text minus 1.
    for (size_t i = 0; i < vocab.size(); ++i) j.field(vocab[i], static_cast<int64_t>(i));
    j.endObject();
    j.key("merges").beginArray();
    // Each merge is stored as its two parts joined by a space, in the order they are applied.
    for (const auto& [a, b] : merges) j.value(a + " " + b);
    j.endArray();
    j.endObject();
    j.endObject();

    // The configuration gives every special role (begin, end, unknown, padding) to
    // "<|endoftext|>".
    foundation::JSONWriter cfg({.pretty = true});
    cfg.beginObject();
    cfg.field("add_prefix_space", false);
    cfg.field("bos_token", "<|endoftext|>");
    cfg.field("eos_token", "<|endoftext|>");
    cfg.field("unk_token", "<|endoftext|>");
    cfg.field("pad_token", "<|endoftext|>");
    cfg.field("errors", "replace");
    cfg.field("model_max_length", static_cast<int64_t>(1024));
    cfg.field("tokenizer_class", "WhisperTokenizer");
    cfg.endObject();

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw foundation::FileError("Cannot create " + folder.string() + ": " + ec.message());
    foundation::writeFileAtomically(folder / "tokenizer.json", j.str());
    foundation::writeFileAtomically(folder / "tokenizer_config.json", cfg.str());
}

}  // namespace coreml::whisper
