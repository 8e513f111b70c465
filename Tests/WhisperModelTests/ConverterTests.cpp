// The checkpoint converter on a synthetic checkpoint laid out as the hosting service publishes it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/ModelFile.hpp"
#include "Platform/CoreML/Whisper/Safetensors.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.hpp"
#include "Platform/CoreML/Whisper/WhisperTensors.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/JSON.hpp"

namespace {

using namespace coreml;
using namespace coreml::whisper;

struct NamedTensor {
    std::string name, dtype;
    std::vector<int64_t> shape;
    std::string bytes;
};

std::string encode(const std::vector<float>& v, const std::string& dtype) {
    std::string out;
    for (float f : v) {
        if (dtype == "F32") {
            out.append(reinterpret_cast<const char*>(&f), 4);
        } else if (dtype == "F16") {
            Float16 h = toFloat16(f);
            out.append(reinterpret_cast<const char*>(&h), 2);
        } else {
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            uint16_t top = static_cast<uint16_t>(bits >> 16);
            out.append(reinterpret_cast<const char*>(&top), 2);
        }
    }
    return out;
}

// Decodes what encode() stored, as the checkpoint's reader must see it.
float stored(float f, const std::string& dtype) {
    if (dtype == "F32") return f;
    if (dtype == "F16") return toFloat32(toFloat16(f));
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    bits &= 0xFFFF0000u;
    std::memcpy(&f, &bits, 4);
    return f;
}

// `headerPadding` spaces after the header move the data off every alignment.
void writeSafetensors(const std::filesystem::path& path, const std::vector<NamedTensor>& tensors,
                      size_t headerPadding = 0) {
    foundation::JSONWriter header;
    header.beginObject();
    header.key("__metadata__").beginObject().field("format", "pt").endObject();
    uint64_t offset = 0;
    std::string data;
    for (const auto& t : tensors) {
        header.key(t.name).beginObject().field("dtype", t.dtype);
        header.key("shape").beginArray();
        for (auto d : t.shape) header.value(d);
        header.endArray();
        header.key("data_offsets").beginArray().value(offset).value(offset + t.bytes.size()).endArray();
        header.endObject();
        offset += t.bytes.size();
        data += t.bytes;
    }
    header.endObject();
    std::string h = header.str() + std::string(headerPadding, ' ');
    std::string file(8, '\0');
    uint64_t n = h.size();
    for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    foundation::writeFileAtomically(path, file + h + data);
}

ConversionOptions tagged(std::string identity) {
    ConversionOptions options;
    options.checkpointIdentity = std::move(identity);
    return options;
}

class ConverterTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("whisper-convert-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        checkpoint_ = root_ / "whisper-tiny-synthetic";
        std::filesystem::create_directories(checkpoint_);
        tensors_.clear();
        dtypeOf_.clear();
        config_ = TestModelOptions::defaultTestConfig();
        config_.melCount = 16;
        config_.width = 32;
        config_.alignmentHeads = {{0, 1}, {1, 3}};
        source_ = randomWeights(config_, 9);
        // The three dtypes a checkpoint may use, spread over the tensors.
        const char* dtypes[] = {"F32", "F16", "BF16"};
        size_t i = 0;
        for (const auto& [name, shape] : whisperTensorShapes(config_)) {
            std::string dtype = dtypes[i++ % 3];
            dtypeOf_[name] = dtype;
            tensors_.push_back({"model." + name, dtype, shape, encode(source_(name, shape), dtype)});
        }
        // Checkpoints also carry the tied output projection; the converter ignores it.
        tensors_.push_back({"proj_out.weight", "F16", {4}, encode({1, 2, 3, 4}, "F16")});
        writeSafetensors(checkpoint_ / "model.safetensors", tensors_);

        filters_ = melFilterbank(config_.melCount);  // [n_mels, 201]
        writeCheckpointConfiguration(checkpoint_, config_, filters_);
        writeTinyTokenizer(checkpoint_, config_.vocabularySize);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // What stands beside the checkpoint: a failed or stopped run must add nothing, hidden or not.
    std::set<std::string> besideCheckpoint() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root_))
            if (e.path() != checkpoint_ && e.path().filename() != "pristine") names.insert(e.path().filename().string());
        return names;
    }

    // The converted folder's three models open, its tokenizer is there, and it carries `identity`.
    void expectComplete(const std::filesystem::path& out, std::optional<std::string> identity) {
        for (const char* model : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"})
            EXPECT_NO_THROW(ModelFile::open(out / model)) << model;
        EXPECT_TRUE(std::filesystem::exists(out / "tokenizer.json"));
        EXPECT_EQ(convertedCheckpointIdentity(out), identity);
    }

public:
    std::filesystem::path root_, checkpoint_;
    WhisperModelConfig config_;
    TensorSource source_;
    std::map<std::string, std::string> dtypeOf_;
    std::vector<NamedTensor> tensors_;
    std::vector<float> filters_;
};

TEST_F(ConverterTest, WritesLoadableModelsWithTheCheckpointsWeights) {
    auto out = root_ / "converted";
    auto used = convertWhisperCheckpoint(checkpoint_, out);
    EXPECT_EQ(used.alignmentHeads, config_.alignmentHeads);
    EXPECT_EQ(used.cacheLength, 224);

    // Every weight lands in its model as the F16 rounding of what the checkpoint stored.
    auto encoderFile = ModelFile::open(out / "AudioEncoder.mlmodelc");
    auto decoderFile = ModelFile::open(out / "TextDecoder.mlmodelc");
    for (const auto& [name, shape] : whisperTensorShapes(config_)) {
        bool isEncoder = name.rfind("encoder.", 0) == 0;
        const auto& file = isEncoder ? *encoderFile : *decoderFile;
        const auto& t = file.tensor(name.substr(isEncoder ? 8 : 8), MLMultiArrayDataType::float16, shape);
        auto values = t.values<Float16>();
        auto original = source_(name, shape);
        for (size_t i = 0; i < original.size(); ++i) {
            float expected = toFloat32(toFloat16(stored(original[i], dtypeOf_[name])));
            ASSERT_EQ(toFloat32(values[i]), expected) << name << "[" << i << "]";
        }
    }
    // The filterbank is turned band-major.
    auto melFile = ModelFile::open(out / "MelSpectrogram.mlmodelc");
    auto stored = melFile->tensor("mel_filters", MLMultiArrayDataType::float32, {config_.melCount, 201}).values<float>();
    for (size_t i = 0; i < filters_.size(); ++i) ASSERT_FLOAT_EQ(stored[i], filters_[i]);
    EXPECT_EQ(foundation::readFile(out / "tokenizer.json"), foundation::readFile(checkpoint_ / "tokenizer.json"));
    EXPECT_TRUE(std::filesystem::exists(out / "tokenizer_config.json"));

    // And the three models run.
    auto mel = MLModel::load(out / "MelSpectrogram.mlmodelc");
    auto audio = MLMultiArray::make({480000}, MLMultiArrayDataType::float32);
    for (int i = 0; i < 480000; ++i) audio->data<float>()[i] = static_cast<float>(std::sin(i * 0.05));
    auto melOut = mel->prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio", audio}}));
    auto encoder = MLModel::load(out / "AudioEncoder.mlmodelc");
    auto encOut = encoder->prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"melspectrogram_features", melOut->featureValue("melspectrogram_features")->multiArrayValue()}}));
    EXPECT_EQ(encOut->featureValue("encoder_output_embeds")->multiArrayValue()->shape(),
              (std::vector<int64_t>{1, config_.width, 1, 1500}));
    auto decoder = MLModel::load(out / "TextDecoder.mlmodelc");
    EXPECT_TRUE(decoder->modelDescription().outputDescriptionsByName.count("alignment_heads_weights"));
}

TEST_F(ConverterTest, ReportsWhatIsWrongWithACheckpoint) {
    struct Case {
        const char* what;
        std::function<void(ConverterTest&)> spoil;
        const char* mention;
    };
    std::vector<Case> cases = {
        {"missing tensor",
         [](ConverterTest& t) {
             auto tensors = t.tensors_;
             tensors.erase(tensors.begin() + 3);
             writeSafetensors(t.checkpoint_ / "model.safetensors", tensors);
         },
         "has no tensor"},
        {"a decoder tensor of the wrong shape",
         [](ConverterTest& t) {
             auto tensors = t.tensors_;
             auto& last = tensors[tensors.size() - 2];  // decoder.layer_norm.bias
             last.shape = {last.shape[0] / 2, 2};
             writeSafetensors(t.checkpoint_ / "model.safetensors", tensors);
         },
         "does not have the shape"},
        {"only in shards",
         [](ConverterTest& t) {
             std::filesystem::rename(t.checkpoint_ / "model.safetensors",
                                     t.checkpoint_ / "model-00001-of-00002.safetensors");
             foundation::writeFileAtomically(t.checkpoint_ / "model.safetensors.index.json", "{\"weight_map\":{}}");
         },
         "only in shards"},
        {"data outside the file",
         [](ConverterTest& t) {
             auto text = foundation::readFile(t.checkpoint_ / "model.safetensors");
             foundation::writeFileAtomically(t.checkpoint_ / "model.safetensors", text.substr(0, text.size() - 10));
         },
         "outside the file"},
        {"header length past the end",
         [](ConverterTest& t) {
             foundation::writeFileAtomically(t.checkpoint_ / "model.safetensors", std::string("\xff\xff\xff\x00\x00\x00\x00\x00{}", 10));
         },
         "past the end"},
        {"wrong max_source_positions",
         [](ConverterTest& t) {
             auto text = foundation::readFile(t.checkpoint_ / "config.json");
             text.replace(text.find("1500"), 4, "1000");
             foundation::writeFileAtomically(t.checkpoint_ / "config.json", text);
         },
         "max_source_positions"},
        {"alignment head outside the decoder",
         [](ConverterTest& t) {
             foundation::writeFileAtomically(t.checkpoint_ / "generation_config.json", "{\"alignment_heads\":[[5,0]]}");
         },
         "alignment head"},
        {"no tokenizer",
         [](ConverterTest& t) { std::filesystem::remove(t.checkpoint_ / "tokenizer.json"); }, "tokenizer.json"},
        // Hostile inputs: each used to hang, wrap around or be stored silently.
        {"model.safetensors is a FIFO",
         [](ConverterTest& t) {
             std::filesystem::remove(t.checkpoint_ / "model.safetensors");
             ::mkfifo((t.checkpoint_ / "model.safetensors").c_str(), 0600);
         },
         "not a regular file"},
        {"config.json is a FIFO",
         [](ConverterTest& t) {
             std::filesystem::remove(t.checkpoint_ / "config.json");
             ::mkfifo((t.checkpoint_ / "config.json").c_str(), 0600);
         },
         "config.json"},
        {"mel filter beyond the float range",
         [](ConverterTest& t) {
             auto text = foundation::readFile(t.checkpoint_ / "preprocessor_config.json");
             auto at = text.find("[[") + 2;
             text.replace(at, text.find(',', at) - at, "1e300");
             foundation::writeFileAtomically(t.checkpoint_ / "preprocessor_config.json", text);
         },
         "beyond the float range"},
        {"alignment layer past 32 bits",
         [](ConverterTest& t) {
             foundation::writeFileAtomically(t.checkpoint_ / "generation_config.json", "{\"alignment_heads\":[[4294967296,1]]}");
         },
         "alignment_heads"},
        {"generation_config.json not an object",
         [](ConverterTest& t) { foundation::writeFileAtomically(t.checkpoint_ / "generation_config.json", " 32"); },
         "generation_config.json: the top level must be an object"},
        {"element count past 64 bits",
         [](ConverterTest& t) {
             auto tensors = t.tensors_;
             tensors.push_back({"model.huge", "F32", {int64_t(1) << 32, int64_t(1) << 32}, ""});
             writeSafetensors(t.checkpoint_ / "model.safetensors", tensors);
         },
         "too large"},
    };
    const auto pristine = root_ / "pristine";
    std::filesystem::copy(checkpoint_, pristine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(checkpoint_);
        std::filesystem::copy(pristine, checkpoint_);
        c.spoil(*this);
        auto out = root_ / "converted";
        try {
            convertWhisperCheckpoint(checkpoint_, out);
            ADD_FAILURE() << "converted";
        } catch (const WhisperModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.mention), std::string::npos) << e.what();
        }
        EXPECT_TRUE(besideCheckpoint().empty());
    }
}

TEST_F(ConverterTest, WritesWhatTheInMemoryWriterWritesByteForByte) {
    // Every half-precision pattern (NaNs and subnormals included) in one F16 tensor, and the data
    // off every alignment.
    auto tensors = tensors_;
    for (auto& t : tensors)
        if (t.name == "model.decoder.embed_tokens.weight") {
            t.dtype = "F16";
            t.bytes.resize(static_cast<size_t>(t.shape[0] * t.shape[1]) * 2);
            for (size_t i = 0; i < t.bytes.size() / 2; ++i) {
                const uint16_t pattern = static_cast<uint16_t>(i);
                std::memcpy(&t.bytes[2 * i], &pattern, 2);
            }
        }
    writeSafetensors(checkpoint_ / "model.safetensors", tensors, 3);

    const auto out = root_ / "converted";
    const auto config = convertWhisperCheckpoint(checkpoint_, out);
    // The writer that holds every tensor in memory, fed as the converter used to feed it.
    const auto reference = root_ / "reference";
    SafetensorsFile weights(checkpoint_ / "model.safetensors");
    writeWhisperModels(reference, config,
                       [&](const std::string& name, const std::vector<int64_t>& shape) {
                           return weights.floats("model." + name, shape);
                       },
                       filters_);
    for (const char* model : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"})
        for (const char* file : {"model.json", "weights.bin"}) {
            SCOPED_TRACE(std::string(model) + "/" + file);
            const auto ours = foundation::readFile(out / model / file), theirs = foundation::readFile(reference / model / file);
            ASSERT_EQ(ours.size(), theirs.size());
            EXPECT_TRUE(ours == theirs);
        }
}

TEST_F(ConverterTest, AStopOrAFullDiskLeavesNothingNewAndTheNextRunCompletes) {
    const auto out = root_ / "converted";
    // A stop while the weights are written: asked for as soon as the models' folders stand in the
    // unfinished output. The conversion is quick, so the stop may come too late; it is tried again.
    bool stopped = false;
    for (int attempt = 0; attempt < 20 && !stopped; ++attempt) {
        std::stop_source stop;
        std::atomic<bool> finished{false};
        std::thread watcher([&] {
            const auto started = root_ / ".converted.partial" / "TextDecoder.mlmodelc";
            while (!finished.load() && !std::filesystem::exists(started)) std::this_thread::yield();
            stop.request_stop();
        });
        try {
            convertWhisperCheckpoint(checkpoint_, out, {.stop = stop.get_token(), .checkpointIdentity = "abc"});
        } catch (const foundation::CancellationError&) {
            stopped = true;
        }
        finished = true;
        watcher.join();
        if (stopped) EXPECT_TRUE(besideCheckpoint().empty());
        else std::filesystem::remove_all(out);
    }
    EXPECT_TRUE(stopped);

    // A full disk (a file size limit here) once the mel and encoder models are written: an older
    // complete folder is kept as it was.
    convertWhisperCheckpoint(checkpoint_, out, tagged("older"));
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(convertWhisperCheckpoint(checkpoint_, out, tagged("newer")), foundation::FileError);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(besideCheckpoint(), std::set<std::string>{"converted"});
    expectComplete(out, "older");

    convertWhisperCheckpoint(checkpoint_, out, tagged("newer"));
    expectComplete(out, "newer");
    EXPECT_EQ(besideCheckpoint(), std::set<std::string>{"converted"});
}

TEST_F(ConverterTest, ReplacesAnOlderFolderWholeAndNothingElse) {
    const auto out = root_ / "converted";
    // What a run killed half-way leaves behind: the next run, or a look-up of the folder, clears it.
    auto leaveLeftovers = [&] {
        std::filesystem::create_directories(root_ / ".converted.partial" / "AudioEncoder.mlmodelc");
        foundation::writeFileAtomically(root_ / ".converted.partial" / "AudioEncoder.mlmodelc" / "weights.bin", "half");
        std::filesystem::create_directories(root_ / ".converted.replaced");
        foundation::writeFileAtomically(root_ / ".converted.lock", "");
    };
    convertWhisperCheckpoint(checkpoint_, out, tagged("older"));
    foundation::writeFileAtomically(out / "stale.txt", "from before");
    leaveLeftovers();
    convertWhisperCheckpoint(checkpoint_, out, tagged("newer"));
    expectComplete(out, "newer");
    EXPECT_FALSE(std::filesystem::exists(out / "stale.txt"));
    EXPECT_EQ(besideCheckpoint(), std::set<std::string>{"converted"});
    leaveLeftovers();
    EXPECT_EQ(convertedCheckpointIdentity(out), "newer");
    EXPECT_EQ(besideCheckpoint(), std::set<std::string>{"converted"});
    // A conversion that names no checkpoint leaves no tag of the one before.
    convertWhisperCheckpoint(checkpoint_, out / "");
    expectComplete(out, std::nullopt);

    // Two at once into the same folder take turns.
    std::vector<std::thread> runs;
    std::atomic<int> done{0};
    for (const char* identity : {"first", "second"})
        runs.emplace_back([&, identity] {
            try {
                convertWhisperCheckpoint(checkpoint_, out, tagged(identity));
                ++done;
            } catch (const std::exception& e) {
                ADD_FAILURE() << identity << ": " << e.what();
            }
        });
    for (auto& r : runs) r.join();
    EXPECT_EQ(done.load(), 2);
    auto identity = convertedCheckpointIdentity(out);
    EXPECT_TRUE(identity == "first" || identity == "second");
    EXPECT_EQ(besideCheckpoint(), std::set<std::string>{"converted"});

    // A folder that holds something else, or a file, is not replaced.
    const auto documents = root_ / "documents";
    std::filesystem::create_directories(documents);
    foundation::writeFileAtomically(documents / "notes.md", "keep me");
    EXPECT_THROW(convertWhisperCheckpoint(checkpoint_, documents), foundation::FileError);
    EXPECT_EQ(foundation::readFile(documents / "notes.md"), "keep me");
    EXPECT_THROW(convertWhisperCheckpoint(checkpoint_, documents / "notes.md"), foundation::FileError);
    EXPECT_EQ(besideCheckpoint(), (std::set<std::string>{"converted", "documents"}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(documents), {}), 1);
}

TEST_F(ConverterTest, ReadsZeroElementTensors) {
    writeSafetensors(checkpoint_ / "model.safetensors", {{"empty", "F32", {0, 4}, ""}, {"half", "F16", {0}, ""}});
    SafetensorsFile file(checkpoint_ / "model.safetensors");
    EXPECT_TRUE(file.floats("empty", {0, 4}).empty());
    EXPECT_TRUE(file.floats("half", {0}).empty());
}

}  // namespace
