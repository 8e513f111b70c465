// The checkpoint converter on synthetic checkpoints laid out as the model's maker publishes them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/ModelFile.hpp"
#include "Platform/CoreML/Whisper/MelFilterbank.hpp"
#include "Platform/CoreML/Whisper/Safetensors.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.hpp"
#include "Platform/CoreML/Whisper/WhisperTensors.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "WhisperCheckpoint/PublishedLayouts.hpp"

namespace hubtest {
// Names the layout in test names and failures.
void PrintTo(CheckpointLayout layout, std::ostream* out) { *out << describe(layout); }
}  // namespace hubtest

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

// Replaces the first `from` in a checkpoint's file by `to`.
void edit(const std::filesystem::path& file, const std::string& from, const std::string& to) {
    auto text = foundation::readFile(file);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    foundation::writeFileAtomically(file, text);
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
        WhisperModelConfig dimensions = TestModelOptions::defaultTestConfig();
        dimensions.width = 32;
        dimensions.alignmentHeads = {{0, 1}, {1, 3}};
        config_ = hubtest::layoutConfig(hubtest::CheckpointLayout::multilingual2022, dimensions);
        source_ = randomWeights(config_, 9);
        // The published files; the weights are then stored again in every dtype a checkpoint may use.
        hubtest::writeCheckpointInLayout(checkpoint_, hubtest::CheckpointLayout::multilingual2022, config_, source_);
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

        for (const auto& band : hubtest::referenceMelFilters(config_.melCount))  // as stored: [n_mels, 201]
            for (double value : band) filters_.push_back(static_cast<float>(value));
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // What stands beside the checkpoint: a failed or stopped run must add nothing, hidden or not.
    std::set<std::string> besideCheckpoint() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root_))
            if (e.path() != checkpoint_ && e.path().filename() != "pristine") names.insert(e.path().filename().string());
        return names;
    }

    // A copy of `pristine` spoiled by `spoil` is refused naming `mention`: by the check of the small files
    // too when `beforeWeights`, else passed by it and refused by the conversion; nothing is left beside it.
    void expectRefused(const std::filesystem::path& pristine, const std::function<void(ConverterTest&)>& spoil,
                       bool beforeWeights, const std::string& mention) {
        std::filesystem::remove_all(checkpoint_);
        std::filesystem::copy(pristine, checkpoint_);
        spoil(*this);
        if (HasFatalFailure()) return;
        if (beforeWeights) {
            try {
                checkCheckpointFiles(checkpoint_);
                ADD_FAILURE() << "passed the check of the small files";
            } catch (const WhisperModelError& e) {
                EXPECT_NE(std::string(e.what()).find(mention), std::string::npos) << e.what();
            }
        } else {
            EXPECT_NO_THROW(checkCheckpointFiles(checkpoint_));
        }
        try {
            convertWhisperCheckpoint(checkpoint_, root_ / "converted");
            ADD_FAILURE() << "converted";
        } catch (const WhisperModelError& e) {
            EXPECT_NE(std::string(e.what()).find(mention), std::string::npos) << e.what();
        }
        EXPECT_TRUE(besideCheckpoint().empty());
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
        // Found by the check of the small files, before any weights are fetched.
        bool beforeWeights = false;
    };
    auto editing = [](const char* file, std::string from, std::string to) {
        return [=](ConverterTest& t) { edit(t.checkpoint_ / file, from, to); };
    };
    // The stored filterbank with its first value, or every value, written as `value`.
    auto filters = [](std::string value, bool every) {
        return [=](ConverterTest& t) {
            auto text = foundation::readFile(t.checkpoint_ / "preprocessor_config.json");
            const size_t start = text.find('[', text.find("\"mel_filters\""));
            size_t end = start;
            for (int depth = 0; end == start || depth > 0; ++end) depth += text[end] == '[' ? 1 : text[end] == ']' ? -1 : 0;
            std::string bank = text.substr(start, end - start);
            for (size_t at = bank.find_first_of("0123456789"); at != std::string::npos;
                 at = every ? bank.find_first_of("0123456789", at + value.size()) : std::string::npos)
                bank.replace(at, bank.find_first_of(",\n]", at) - at, value);
            foundation::writeFileAtomically(t.checkpoint_ / "preprocessor_config.json", text.replace(start, end - start, bank));
        };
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
        {"wrong max_source_positions", editing("config.json", "\"max_source_positions\": 1500", "\"max_source_positions\": 1000"),
         "config.json: \"max_source_positions\" is 1000", true},
        {"no d_model", editing("config.json", "\"d_model\"", "\"hidden_size\""), "config.json: \"d_model\" is missing", true},
        {"feed-forward of another width", editing("config.json", "\"encoder_ffn_dim\": 128", "\"encoder_ffn_dim\": 96"),
         "config.json: \"encoder_ffn_dim\" is 96", true},
        {"alignment head outside the decoder",
         [](ConverterTest& t) {
             foundation::writeFileAtomically(t.checkpoint_ / "generation_config.json", "{\"alignment_heads\":[[5,0]]}");
         },
         "alignment head", true},
        {"feature_size unlike num_mel_bins", editing("preprocessor_config.json", "\"feature_size\": 80", "\"feature_size\": 128"),
         "preprocessor_config.json: \"feature_size\" is 128 where config.json's \"num_mel_bins\" is 80", true},
        {"no feature_size", editing("preprocessor_config.json", "\"feature_size\"", "\"feature_count\""),
         "preprocessor_config.json: \"feature_size\" is missing", true},
        {"another FFT", editing("preprocessor_config.json", "\"n_fft\": 400", "\"n_fft\": 512"),
         "preprocessor_config.json: \"n_fft\" is 512", true},
        {"another sampling rate", editing("preprocessor_config.json", "\"sampling_rate\": 16000", "\"sampling_rate\": \"16k\""),
         "preprocessor_config.json: \"sampling_rate\" must be a positive integer (it is a string)", true},
        {"a filterbank of 200 bins", editing("preprocessor_config.json", ",\n      0\n    ]", "\n    ]"),
         "preprocessor_config.json: \"mel_filters\" must be 80 rows of 201 values", true},
        {"no tokenizer",
         [](ConverterTest& t) { std::filesystem::remove(t.checkpoint_ / "tokenizer.json"); }, "tokenizer.json", true},
        {"no tokenizer configuration",
         [](ConverterTest& t) { std::filesystem::remove(t.checkpoint_ / "tokenizer_config.json"); }, "tokenizer_config.json",
         true},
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
         "config.json", true},
        {"mel filter beyond the float range", filters("1e300", false), "beyond the float range", true},
        // A stored filterbank that cannot be one: the model would hear nothing, or noise.
        {"a negative mel filter", filters("-0.25", false), "preprocessor_config.json: \"mel_filters\" holds a negative value (-0.25)", true},
        {"a mel filter that is NaN", filters("NaN", false), "preprocessor_config.json: \"mel_filters\" holds a value that is not a finite number", true},
        {"an infinite mel filter", filters("Infinity", false), "\"mel_filters\" holds a value that is not a finite number", true},
        {"mel filters all zero", filters("0.0", true), "preprocessor_config.json: \"mel_filters\" holds only zeros", true},
        // A vocabulary that ends before the tokenizer's own tokens converted, and then failed at every dictation.
        {"a vocabulary without the special tokens", editing("config.json", "\"vocab_size\": 51865", "\"vocab_size\": 50300"),
         "config.json: \"vocab_size\" is 50300, which does not hold the tokenizer's token ", true},
        {"a vocabulary one short of the last timestamp", editing("config.json", "\"vocab_size\": 51865", "\"vocab_size\": 51864"),
         "config.json: \"vocab_size\" is 51864, which does not hold the tokenizer's token \"<|30.00|>\"", true},
        {"alignment layer past 32 bits",
         [](ConverterTest& t) {
             foundation::writeFileAtomically(t.checkpoint_ / "generation_config.json", "{\"alignment_heads\":[[4294967296,1]]}");
         },
         "alignment_heads", true},
        {"generation_config.json not an object",
         [](ConverterTest& t) { foundation::writeFileAtomically(t.checkpoint_ / "generation_config.json", " 32"); },
         "generation_config.json: the top level must be an object", true},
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
        expectRefused(pristine, c.spoil, c.beforeWeights, c.mention);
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
    // What a run killed half-way leaves behind: the next run, or the mend of a program's start, clears it.
    auto leaveLeftovers = [&] {
        std::filesystem::create_directories(root_ / ".converted.partial" / "AudioEncoder.mlmodelc");
        foundation::writeFileAtomically(root_ / ".converted.partial" / "AudioEncoder.mlmodelc" / "weights.bin", "half");
        std::filesystem::create_directories(root_ / ".converted.replaced");
        foundation::writeFileAtomically(root_ / ".converted.lock", "");
    };
    convertWhisperCheckpoint(checkpoint_, out, tagged("older"));
    leaveLeftovers();
    convertWhisperCheckpoint(checkpoint_, out, tagged("newer"));
    expectComplete(out, "newer");
    EXPECT_EQ(besideCheckpoint(), std::set<std::string>{"converted"});
    leaveLeftovers();
    mendConversion(out);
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

// The folder lexiphonic-convert-whisper was given, with the user's own files in it.
TEST_F(ConverterTest, TheToolReplacesOnlyAFolderItMade) {
    auto run = [](const std::filesystem::path& in, const std::filesystem::path& out, std::string* errors) {
        const std::string command = std::string(CONVERT_WHISPER_TOOL) + " '" + in.string() + "' '" + out.string() + "' 2>&1 >/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[512];
        errors->clear();
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) errors->append(buffer, n);
        const int status = ::pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string errors;
    // A folder of the user's that happens to hold an entry named like a model part.
    const auto thesis = root_ / "thesis";
    std::filesystem::create_directories(thesis / "MelSpectrogram.mlmodelc");
    foundation::writeFileAtomically(thesis / "thesis.txt", "chapter one");
    EXPECT_EQ(run(checkpoint_, thesis, &errors), 1);
    EXPECT_NE(errors.find(thesis.string() + " is not empty and is not a model this converter made"), std::string::npos)
        << errors;
    EXPECT_EQ(foundation::readFile(thesis / "thesis.txt"), "chapter one");
    EXPECT_TRUE(std::filesystem::is_directory(thesis / "MelSpectrogram.mlmodelc"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(thesis), {}), 2);

    // The checkpoint's own folder: nothing of it goes.
    const auto before = std::distance(std::filesystem::directory_iterator(checkpoint_), {});
    EXPECT_EQ(run(checkpoint_, checkpoint_, &errors), 1);
    EXPECT_NE(errors.find("is the checkpoint's own folder"), std::string::npos) << errors;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(checkpoint_), {}), before);
    EXPECT_TRUE(std::filesystem::exists(checkpoint_ / "model.safetensors"));

    // A new folder, then the same one again: the tool's own output is replaced.
    const auto model = root_ / "model";
    EXPECT_EQ(run(checkpoint_, model, &errors), 0) << errors;
    expectComplete(model, std::nullopt);
    EXPECT_EQ(run(checkpoint_, model, &errors), 0) << errors;
    expectComplete(model, std::nullopt);
    EXPECT_EQ(besideCheckpoint(), (std::set<std::string>{"model", "thesis"}));
}

// An output folder is replaced only when it holds the converter's own output and nothing else; every
// other is refused with nothing in it touched.
TEST_F(ConverterTest, RefusesAnOutputThatHoldsAnythingButItsOwnOutput) {
    const auto out = root_ / "converted";
    struct Case {
        const char* what;
        std::function<std::filesystem::path()> arrange;  // the output to name
        const char* mention;
    };
    // A converted model with `file` written into it afterwards.
    auto convertedWith = [&](std::string file, std::string contents) {
        return [&, file, contents] {
            convertWhisperCheckpoint(checkpoint_, out, tagged("older"));
            foundation::writeFileAtomically(out / file, contents);
            return out;
        };
    };
    const Case cases[] = {
        {"a tag someone wrote, beside the user's file",
         [&] {
             std::filesystem::create_directories(root_ / "dl");
             foundation::writeFileAtomically(root_ / "dl" / "checkpoint.sha256", "abc\n");
             foundation::writeFileAtomically(root_ / "dl" / "thesis.odt", "chapter one");
             return root_ / "dl";
         },
         "it holds thesis.odt"},
        {"a tag someone wrote, alone",
         [&] {
             std::filesystem::create_directories(root_ / "dl");
             foundation::writeFileAtomically(root_ / "dl" / "checkpoint.sha256", "abc\n");
             return root_ / "dl";
         },
         "its checkpoint.sha256 holds what this converter never writes"},
        {"a converted model with the user's file beside it", convertedWith("notes.md", "keep me"), "it holds notes.md"},
        {"a converted model with the user's file inside a model", convertedWith("TextDecoder.mlmodelc/notes.md", "keep me"),
         "it holds TextDecoder.mlmodelc/notes.md"},
        {"a converted model whose tag was rewritten", convertedWith("checkpoint.sha256", "other\n"),
         "its checkpoint.sha256 is not the one its files.sha256 names"},
        {"the checkpoint's own folder", [&] { return checkpoint_; }, "is the checkpoint's own folder"},
        {"a folder inside the checkpoint's", [&] { return checkpoint_ / "converted"; }, "lies inside the checkpoint's folder"},
        {"a folder that holds the checkpoint's", [&] { return root_; }, "holds the checkpoint's folder"},
    };
    // Every file under the root, with its contents.
    auto everything = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root_))
            if (e.is_regular_file()) files[e.path().string()] = foundation::readFile(e.path());
        return files;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(out);
        std::filesystem::remove_all(root_ / "dl");
        const auto named = c.arrange();
        const auto before = everything();
        try {
            convertWhisperCheckpoint(checkpoint_, named, tagged("newer"));
            ADD_FAILURE() << "replaced";
        } catch (const foundation::FileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.mention), std::string::npos) << e.what();
        }
        EXPECT_EQ(everything(), before) << "something was touched";
        EXPECT_FALSE(std::filesystem::exists(checkpoint_ / "converted"));
    }

    // A model converted before its files were recorded, tagged with the checkpoint's SHA-256, is the
    // converter's own and is replaced.
    std::filesystem::remove_all(root_ / "dl");
    convertWhisperCheckpoint(checkpoint_, out, tagged(std::string(64, 'a')));
    std::filesystem::remove(out / "files.sha256");
    convertWhisperCheckpoint(checkpoint_, out, tagged("newer"));
    expectComplete(out, "newer");
}

// A converted model that failed is checked against the record of its files: a sound one stays whole,
// a damaged one loses only the files that are not what was written, and is then converted again.
TEST_F(ConverterTest, AFailedModelLosesOnlyTheFilesThatAreNotWhatWasWritten) {
    const auto out = root_ / "converted";
    convertWhisperCheckpoint(checkpoint_, out, tagged("older"));
    auto contents = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(out))
            if (e.is_regular_file()) files[e.path().lexically_relative(out).string()] = foundation::readFile(e.path());
        return files;
    };
    const auto sound = contents();
    for (const char* name : {"checkpoint.sha256", "files.sha256", "tokenizer.json", "MelSpectrogram.mlmodelc/weights.bin",
                             "AudioEncoder.mlmodelc/model.json", "TextDecoder.mlmodelc/weights.bin"})
        EXPECT_TRUE(sound.count(name)) << name;

    EXPECT_TRUE(discardDamagedConvertedFiles(out).empty());
    EXPECT_EQ(contents(), sound);
    EXPECT_EQ(convertedCheckpointIdentity(out), "older");

    // One byte of the encoder's weights changed, the size kept: only that file goes, and the folder is
    // no longer taken for the model.
    const auto weights = out / "AudioEncoder.mlmodelc" / "weights.bin";
    std::string changed = sound.at("AudioEncoder.mlmodelc/weights.bin");
    changed[changed.size() / 2] ^= 1;
    foundation::writeFileAtomically(weights, changed);
    EXPECT_EQ(discardDamagedConvertedFiles(out), std::vector<std::string>{"AudioEncoder.mlmodelc/weights.bin"});
    auto left = sound;
    left.erase("AudioEncoder.mlmodelc/weights.bin");
    EXPECT_EQ(contents(), left);
    EXPECT_EQ(convertedCheckpointIdentity(out), std::nullopt);
    // What is left is the converter's own: the next conversion replaces it.
    convertWhisperCheckpoint(checkpoint_, out, tagged("older"));
    EXPECT_EQ(contents(), sound);

    // A file cut short is seen from its size alone, before anything fails.
    foundation::writeFileAtomically(weights, changed.substr(0, changed.size() - 64));
    EXPECT_EQ(convertedCheckpointIdentity(out), std::nullopt);

    // Converted before files were recorded: kept while its files hold together, removed whole once
    // they do not (there is no telling which file is damaged).
    convertWhisperCheckpoint(checkpoint_, out, tagged("older"));
    std::filesystem::remove(out / "files.sha256");
    EXPECT_TRUE(discardDamagedConvertedFiles(out).empty());
    EXPECT_EQ(convertedCheckpointIdentity(out), "older");
    foundation::writeFileAtomically(weights, changed.substr(0, changed.size() / 2));
    EXPECT_EQ(discardDamagedConvertedFiles(out).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(besideCheckpoint(), std::set<std::string>{});
}

// Files of the user's that stand where the converter puts its own: beside the folder it was named, or
// outside it behind a link. Every one is left as it was.
struct UsersFiles {
    explicit UsersFiles(const std::filesystem::path& root) : outside(root / "elsewhere") {
        std::filesystem::create_directories(outside / "empty");
        foundation::writeFileAtomically(outside / "victim.txt", "the user's");
    }
    std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) const {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
            const std::string name = e.path().lexically_relative(folder).string();
            files[name] = e.is_symlink()       ? "-> " + std::filesystem::read_symlink(e.path()).string()
                          : e.is_regular_file() ? foundation::readFile(e.path())
                                                : "folder";
        }
        return files;
    }
    std::filesystem::path outside;
};

// A user's hidden names beside the folder given to the tool are the user's: the converter locks on
// them or refuses, and never removes them.
TEST_F(ConverterTest, LeavesTheUsersHiddenFilesBesideItsOutputAlone) {
    const auto out = root_ / "model";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool converts;
    };
    const Case cases[] = {
        {"a .model.lock of the user's",
         [&] { foundation::writeFileAtomically(root_ / ".model.lock", "my lock notes"); }, true},
        {"a .model.replaced of the user's",
         [&] {
             std::filesystem::create_directories(root_ / ".model.replaced");
             foundation::writeFileAtomically(root_ / ".model.replaced" / "draft.txt", "kept");
         },
         true},
        {"a .model.partial.old of the user's",
         [&] {
             std::filesystem::create_directories(root_ / ".model.partial.old");
             foundation::writeFileAtomically(root_ / ".model.partial.old" / "draft.txt", "kept");
         },
         false},
        {"a .model.partial of the user's",
         [&] {
             std::filesystem::create_directories(root_ / ".model.partial");
             foundation::writeFileAtomically(root_ / ".model.partial" / "draft.txt", "kept");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"model", ".model.lock", ".model.replaced", ".model.partial", ".model.partial.old"})
            std::filesystem::remove_all(root_ / name);
        c.arrange();
        const UsersFiles users(root_);
        auto hidden = users.snapshot(root_);
        for (auto it = hidden.begin(); it != hidden.end();)
            it = it->first.starts_with(".model") ? std::next(it) : hidden.erase(it);
        if (c.converts) {
            convertWhisperCheckpoint(checkpoint_, out, tagged("first"));
            // Again, replacing its own output, and a look-up that clears what runs leave.
            convertWhisperCheckpoint(checkpoint_, out, tagged("second"));
            expectComplete(out, "second");
        } else {
            EXPECT_THROW(convertWhisperCheckpoint(checkpoint_, out, tagged("first")), foundation::FileError);
            EXPECT_FALSE(std::filesystem::exists(out));
        }
        auto after = users.snapshot(root_);
        for (auto it = after.begin(); it != after.end();)
            it = it->first.starts_with(".model") ? std::next(it) : after.erase(it);
        EXPECT_EQ(after, hidden);
    }
}

// The app's own folder (ownsOutput) is replaced whatever it holds; a link in or in place of it is
// replaced as a link, and nothing it leads to changes. A folder the user names keeps the guard.
TEST_F(ConverterTest, AnOutputTheCallerOwnsIsReplacedWhateverItHolds) {
    const auto out = root_ / "cache" / "converted";
    const UsersFiles users(root_);
    const auto outsideBefore = users.snapshot(users.outside);
    struct Case {
        const char* what;
        std::function<void()> damage;
        bool known;  // whether the look-up still takes it for the model
    };
    const Case cases[] = {
        {"a stray file beside a damaged one",
         [&] {
             foundation::writeFileAtomically(out / ".directory", "[Desktop Entry]");
             std::filesystem::resize_file(out / "TextDecoder.mlmodelc" / "weights.bin", 100);
         },
         false},
        {"no tag", [&] { std::filesystem::remove(out / "checkpoint.sha256"); }, false},
        {"a tag cut short", [&] { foundation::writeFileAtomically(out / "checkpoint.sha256", "old"); }, false},
        {"a record line cut short",
         [&] {
             const std::string record = foundation::readFile(out / "files.sha256");
             foundation::writeFileAtomically(out / "files.sha256", record.substr(0, record.size() - 7));
         },
         false},
        {"a link inside to the user's folder",
         [&] { std::filesystem::create_directory_symlink(users.outside, out / "lnk"); }, true},
        {"the folder itself a link to the user's folder",
         [&] {
             std::filesystem::remove_all(out);
             std::filesystem::create_directory_symlink(users.outside, out);
         },
         false},
        {"a file in its place",
         [&] {
             std::filesystem::remove_all(out);
             foundation::writeFileAtomically(out, "x");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_ / "cache");
        convertWhisperCheckpoint(checkpoint_, out, {.checkpointIdentity = "older", .ownsOutput = true});
        c.damage();
        mendConversion(out, true);
        EXPECT_EQ(convertedCheckpointIdentity(out).has_value(), c.known);
        convertWhisperCheckpoint(checkpoint_, out, {.checkpointIdentity = "newer", .ownsOutput = true});
        expectComplete(out, "newer");
        EXPECT_FALSE(std::filesystem::is_symlink(out));
        EXPECT_EQ(users.snapshot(users.outside), outsideBefore);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "cache"), {}), 1) << "leftovers beside it";
    }
    // The same stray file in a folder the user named: refused, nothing touched.
    convertWhisperCheckpoint(checkpoint_, out, tagged("older"));
    foundation::writeFileAtomically(out / ".directory", "[Desktop Entry]");
    EXPECT_THROW(convertWhisperCheckpoint(checkpoint_, out, tagged("newer")), foundation::FileError);
    EXPECT_EQ(foundation::readFile(out / ".directory"), "[Desktop Entry]");
}

// The clean-up after a failed dictation removes only files inside the folder: a recorded name behind
// a link inside it, a name with a trailing '/', and a folder that is itself a link reach nothing
// outside.
TEST_F(ConverterTest, TheCleanUpOfAFailedModelNeverReachesOutsideThroughALink) {
    const auto out = root_ / "converted";
    const UsersFiles users(root_);
    const auto outsideBefore = users.snapshot(users.outside);
    auto addRecordLine = [&](const std::string& line) {
        foundation::writeFileAtomically(out / "files.sha256", foundation::readFile(out / "files.sha256") + line + "\n");
    };
    const std::string wrongDigest(64, 'e');
    struct Case {
        const char* what;
        std::function<std::filesystem::path()> arrange;  // the folder the clean-up is given
    };
    const Case cases[] = {
        {"a recorded file behind a link",
         [&] {
             std::filesystem::create_directory_symlink(users.outside, out / "lnk");
             addRecordLine(wrongDigest + " " + std::to_string(std::filesystem::file_size(users.outside / "victim.txt")) +
                           " lnk/victim.txt");
             return out;
         }},
        {"a recorded folder behind a link, with a trailing '/'",
         [&] {
             std::filesystem::create_directory_symlink(users.outside, out / "lnk");
             addRecordLine(wrongDigest + " 0 lnk/empty/");
             return out;
         }},
        {"the folder itself a link, its record out of form",
         [&] {
             const auto model = users.outside / "model";
             std::filesystem::rename(out, model);
             foundation::writeFileAtomically(model / "files.sha256", "out of form\n");
             std::filesystem::create_directory_symlink(model, out);
             return out;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(out);
        std::filesystem::remove_all(users.outside / "model");
        convertWhisperCheckpoint(checkpoint_, out, tagged("older"));
        const auto folder = c.arrange();
        const auto before = users.snapshot(users.outside);
        (void)discardDamagedConvertedFiles(folder);
        EXPECT_EQ(users.snapshot(users.outside), before) << "something outside the model went";
        EXPECT_EQ(convertedCheckpointIdentity(out), std::nullopt);
    }
    std::filesystem::remove_all(users.outside / "model");
    EXPECT_EQ(users.snapshot(users.outside), outsideBefore);
}

// On a file system that cannot exchange two names the old folder steps aside for a moment. A run that
// ends after any step of that swap (taken here as the disk stood at that instant) leaves a whole model
// that the next start's mend puts back, and nothing beside it.
TEST_F(ConverterTest, ASwapWithoutExchangeEndedAfterAnyStepLeavesAWholeModel) {
    const auto out = root_ / "converted";
    const auto ended = root_.parent_path() / (root_.filename().string() + "-ended");
    using Step = foundation::FolderSwapFallbackStep;
    for (const Step step : {Step::setAside, Step::putInPlace, Step::oldMoved}) {
        SCOPED_TRACE(static_cast<int>(step));
        std::filesystem::remove_all(out);
        convertWhisperCheckpoint(checkpoint_, out, tagged("older"));
        struct End {};
        ConversionOptions options = tagged("newer");
        options.folderSwap = {.exchange = false, .afterFallbackStep = [&](Step done) {
                                  if (done != step) return;
                                  std::filesystem::remove_all(ended);
                                  std::filesystem::copy(root_, ended, std::filesystem::copy_options::recursive |
                                                                          std::filesystem::copy_options::copy_symlinks);
                                  throw End{};
                              }};
        EXPECT_THROW(convertWhisperCheckpoint(checkpoint_, out, options), End);
        // The process ended there: nothing after that step ran.
        std::filesystem::remove_all(root_);
        std::filesystem::rename(ended, root_);
        mendConversion(out);
        const auto identity = convertedCheckpointIdentity(out);
        EXPECT_TRUE(identity == "newer" || identity == "older") << identity.value_or("none");
        expectComplete(out, identity);
        EXPECT_EQ(besideCheckpoint(), std::set<std::string>{"converted"});
    }
    // Whole, without an end: the new folder in place, nothing beside it.
    convertWhisperCheckpoint(checkpoint_, out, {.checkpointIdentity = "newest", .folderSwap = {.exchange = false, .afterFallbackStep = {}}});
    expectComplete(out, "newest");
    EXPECT_EQ(besideCheckpoint(), std::set<std::string>{"converted"});
}

// The small files of three checkpoints as their maker published them: each passes the checks, and a
// vocabulary one token short of the tokenizer's tokens is refused.
TEST(PublishedCheckpointFiles, PassTheChecksAndAShorterVocabularyIsRefused) {
    for (const char* name : {"whisper-base-2023-08", "whisper-base-2024-02", "whisper-large-v3-turbo"}) {
        SCOPED_TRACE(name);
        const auto published = std::filesystem::path(QUORVEL_FIXTURES) / "Published" / name;
        const auto checkpoint = std::filesystem::temp_directory_path() / ("whisper-published-" + std::to_string(::getpid()));
        std::filesystem::remove_all(checkpoint);
        std::filesystem::copy(published, checkpoint);
        const WhisperModelConfig config = checkCheckpointFiles(checkpoint);
        // The last added token: the last timestamp where the files list them, else <|notimestamps|>.
        const int last = std::string(name) == "whisper-base-2023-08" ? 50363 : config.vocabularySize - 1;
        const std::string vocabulary = "\"vocab_size\": " + std::to_string(config.vocabularySize);
        edit(checkpoint / "config.json", vocabulary, "\"vocab_size\": " + std::to_string(last));
        try {
            checkCheckpointFiles(checkpoint);
            ADD_FAILURE() << "a vocabulary without token " << last << " passed";
        } catch (const WhisperModelError& e) {
            EXPECT_NE(std::string(e.what()).find("config.json: \"vocab_size\" is " + std::to_string(last) +
                                                 ", which does not hold the tokenizer's token \"<|"),
                      std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("(id " + std::to_string(last) + " in "), std::string::npos) << e.what();
        }
        std::filesystem::remove_all(checkpoint);
    }
}

TEST_F(ConverterTest, ReadsZeroElementTensors) {
    writeSafetensors(checkpoint_ / "model.safetensors", {{"empty", "F32", {0, 4}, ""}, {"half", "F16", {0}, ""}});
    SafetensorsFile file(checkpoint_ / "model.safetensors");
    EXPECT_TRUE(file.floats("empty", {0, 4}).empty());
    EXPECT_TRUE(file.floats("half", {0}).empty());
}

// Values that parse but that no checkpoint can mean: each converted, into a model that could never
// decode the token, heard through a bank of noise, or decoded with embeddings the file says to scale.
// Each is refused from the small files, before the weights are fetched, naming the file and the key.
TEST_F(ConverterTest, RefusesValuesNoCheckpointCanMean) {
    // The number after the first `marker` in `file` written as `value`.
    auto number = [](const char* file, std::string marker, std::string value) {
        return [=](ConverterTest& t) {
            auto text = foundation::readFile(t.checkpoint_ / file);
            const size_t at = text.find_first_of("-0123456789", text.find(marker) + marker.size());
            ASSERT_NE(text.find(marker), std::string::npos) << marker;
            text.replace(at, text.find_first_not_of("-0123456789", at) - at, value);
            foundation::writeFileAtomically(t.checkpoint_ / file, text);
        };
    };
    struct Case {
        const char* what;
        std::function<void(ConverterTest&)> spoil;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"an added token of id -1", number("tokenizer.json", "\"added_tokens\":[", "-1"),
         "tokenizer.json (\"added_tokens\"): the id of \"<|endoftext|>\" must be a non-negative integer (it is -1)"},
        {"an added token of id 2^64 - 1", number("tokenizer.json", "\"added_tokens\":[", "18446744073709551615"),
         "config.json: \"vocab_size\" is 51865, which does not hold the tokenizer's token \"<|endoftext|>\""},
        {"an added token of id -1 in added_tokens.json", number("added_tokens.json", "\"<|endoftext|>\"", "-1"),
         "added_tokens.json: the id of \"<|endoftext|>\" must be a non-negative integer (it is -1)"},
        {"a mel bank of denormals",
         [](ConverterTest& t) {
             std::string bank;
             for (int band = 0; band < t.config_.melCount; ++band) {
                 std::string row;
                 for (int bin = 0; bin < 201; ++bin) row += std::string(bin ? "," : "") + (bin % 7 ? "0" : "1e-40");
                 bank += std::string(band ? "," : "") + "[" + row + "]";
             }
             auto text = foundation::readFile(t.checkpoint_ / "preprocessor_config.json");
             const size_t start = text.find('[', text.find("\"mel_filters\""));
             size_t end = start;
             for (int depth = 0; end == start || depth > 0; ++end) depth += text[end] == '[' ? 1 : text[end] == ']' ? -1 : 0;
             foundation::writeFileAtomically(t.checkpoint_ / "preprocessor_config.json",
                                             text.replace(start, end - start, "[" + bank + "]"));
         },
         "preprocessor_config.json: \"mel_filters\" holds a value too small for a float (1e-40)"},
        {"scale_embedding NaN", [](ConverterTest& t) { edit(t.checkpoint_ / "config.json", "\"scale_embedding\": false", "\"scale_embedding\": NaN"); },
         "config.json: \"scale_embedding\" must be false (it is nan)"},
        {"scale_embedding true", [](ConverterTest& t) { edit(t.checkpoint_ / "config.json", "\"scale_embedding\": false", "\"scale_embedding\": true"); },
         "config.json: \"scale_embedding\" must be false (it is true)"},
    };
    const auto pristine = root_ / "pristine";
    std::filesystem::copy(checkpoint_, pristine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(pristine, c.spoil, /*beforeWeights=*/true, c.says);
    }
}

TEST(MelFilterbank, IsTheSlaneyBankModelsWereTrainedWith) {
    for (int mels : {80, 128}) {
        SCOPED_TRACE(mels);
        const auto expected = hubtest::referenceMelFilters(mels);
        const auto computed = computeMelFilterbank(mels);
        ASSERT_EQ(computed.size(), static_cast<size_t>(mels) * 201);
        double largest = 0;
        for (int m = 0; m < mels; ++m)
            for (int k = 0; k < 201; ++k)
                largest = std::max(largest, std::fabs(computed[static_cast<size_t>(m) * 201 + k] - expected[m][k]));
        EXPECT_LT(largest, 1e-6);
    }
}

// A checkpoint in each published layout, written from the layout and not from our writer.
class PublishedLayoutTest : public ::testing::TestWithParam<hubtest::CheckpointLayout> {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("whisper-layout-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        dimensions_ = TestModelOptions::defaultTestConfig();
        dimensions_.width = 32;
        dimensions_.encoderLayers = dimensions_.decoderLayers = 1;
        dimensions_.alignmentHeads = {{0, 2}};
        config_ = hubtest::layoutConfig(GetParam(), dimensions_);
        weights_ = randomWeights(config_, 5);
        hubtest::writeCheckpointInLayout(checkpoint(), GetParam(), config_, weights_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::filesystem::path checkpoint() const { return root_ / "checkpoint"; }
    WhisperModelConfig convert(const std::filesystem::path& out) {
        return convertWhisperCheckpoint(checkpoint(), out, {.log = [this](const std::string& line) { log_.push_back(line); }});
    }
    static std::vector<float> melFilters(const std::filesystem::path& out, int mels) {
        const auto model = ModelFile::open(out / "MelSpectrogram.mlmodelc");
        const auto values = model->tensor("mel_filters", MLMultiArrayDataType::float32, {mels, 201}).values<float>();
        return std::vector<float>(values.begin(), values.end());
    }
    // The mel stage's features for a tone with harmonics, as F32.
    static std::vector<float> melFeatures(const std::filesystem::path& model) {
        auto audio = MLMultiArray::make({480000}, MLMultiArrayDataType::float32);
        for (int i = 0; i < 480000; ++i)
            audio->data<float>()[i] = static_cast<float>(0.3 * std::sin(i * 0.11) + 0.2 * std::sin(i * 0.7) + 0.1 * std::sin(i * 1.9));
        auto out = MLModel::load(model)->prediction(
            MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio", audio}}));
        auto features = out->featureValue("melspectrogram_features")->multiArrayValue();
        std::vector<float> values(static_cast<size_t>(features->count()));
        for (size_t i = 0; i < values.size(); ++i) values[i] = toFloat32(features->data<Float16>()[i]);
        return values;
    }

    std::filesystem::path root_;
    WhisperModelConfig dimensions_, config_;
    TensorSource weights_;
    std::vector<std::string> log_;
};

TEST_P(PublishedLayoutTest, ConvertsWithTheComputedMelStage) {
    // The small files alone are enough to accept it.
    std::filesystem::rename(checkpoint() / "model.safetensors", root_ / "weights");
    const auto checked = checkCheckpointFiles(checkpoint());
    EXPECT_EQ(checked.melCount, GetParam() == hubtest::CheckpointLayout::v3 ? 128 : 80);
    EXPECT_EQ(checked.vocabularySize, config_.vocabularySize);
    std::filesystem::rename(root_ / "weights", checkpoint() / "model.safetensors");

    const auto out = root_ / "converted";
    const auto used = convert(out);
    EXPECT_EQ(used.melCount, checked.melCount);
    EXPECT_EQ(used.vocabularySize, config_.vocabularySize);
    EXPECT_EQ(used.alignmentHeads, dimensions_.alignmentHeads);
    EXPECT_TRUE(log_.empty()) << log_.front();

    // The mel stage: the computed bank (stored banks agree with it to their float rounding), and
    // features equal to those of a stage built from the computed bank.
    const auto computed = computeMelFilterbank(used.melCount);
    const auto converted = melFilters(out, used.melCount);
    for (size_t i = 0; i < computed.size(); ++i) ASSERT_NEAR(converted[i], computed[i], 1e-6) << i;
    const auto reference = root_ / "reference";
    writeWhisperModels(reference, used, weights_, computed);
    const auto ours = melFeatures(out / "MelSpectrogram.mlmodelc"), theirs = melFeatures(reference / "MelSpectrogram.mlmodelc");
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], theirs[i], 1e-3) << i;

    // The weights as stored, rounded to F16 once; the tokenizer's files copied.
    const auto tokens = weights_("decoder.embed_tokens.weight", {config_.vocabularySize, config_.width});
    const auto decoder = ModelFile::open(out / "TextDecoder.mlmodelc");
    const auto stored =
        decoder->tensor("embed_tokens.weight", MLMultiArrayDataType::float16, {config_.vocabularySize, config_.width}).values<Float16>();
    for (size_t i = 0; i < tokens.size(); ++i) ASSERT_EQ(toFloat32(stored[i]), toFloat32(toFloat16(tokens[i]))) << i;
    for (const char* name : {"tokenizer.json", "tokenizer_config.json", "vocab.json", "merges.txt", "added_tokens.json",
                             "special_tokens_map.json", "normalizer.json"})
        EXPECT_EQ(foundation::readFile(out / name), foundation::readFile(checkpoint() / name)) << name;
}

std::string layoutName(const ::testing::TestParamInfo<hubtest::CheckpointLayout>& info) {
    switch (info.param) {
        case hubtest::CheckpointLayout::v3: return "v3";
        case hubtest::CheckpointLayout::multilingual2022: return "multilingual2022";
        case hubtest::CheckpointLayout::englishOnly2022: return "englishOnly2022";
    }
    return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Layouts, PublishedLayoutTest,
                         ::testing::Values(hubtest::CheckpointLayout::v3, hubtest::CheckpointLayout::multilingual2022,
                                           hubtest::CheckpointLayout::englishOnly2022),
                         layoutName);

class StoredFilterbankTest : public PublishedLayoutTest {};

TEST_P(StoredFilterbankTest, IsTakenInEitherOrientationAndUsedAsStored) {
    const auto file = checkpoint() / "preprocessor_config.json";
    auto document = foundation::JSONDocument::parse(foundation::readFile(file));
    std::vector<std::vector<double>> bands;
    for (const auto& band : document.root().member("mel_filters").items()) {
        bands.emplace_back();
        for (const auto& value : band.items()) bands.back().push_back(value.asDouble());
    }
    ASSERT_EQ(bands.size(), 80u);
    // `bank` laid out band-major or frequency-major in place of the stored one, the file's other keys kept.
    const std::string original = foundation::readFile(file);
    const size_t from = original.find("\"mel_filters\": ["), to = original.find("\n  ]", from) + 4;
    ASSERT_NE(from, std::string::npos);
    auto store = [&](const std::vector<std::vector<double>>& bank, bool frequencyMajor) {
        foundation::JSONWriter j;
        j.beginArray();
        for (size_t outer = 0; outer < (frequencyMajor ? 201 : bank.size()); ++outer) {
            j.beginArray();
            for (size_t inner = 0; inner < (frequencyMajor ? bank.size() : 201); ++inner)
                j.value(frequencyMajor ? bank[inner][outer] : bank[outer][inner]);
            j.endArray();
        }
        j.endArray();
        foundation::writeFileAtomically(file, original.substr(0, from) + "\"mel_filters\": " + j.str() + original.substr(to));
    };

    const auto bandMajor = root_ / "band-major";
    convert(bandMajor);
    store(bands, true);
    const auto frequencyMajor = root_ / "frequency-major";
    convert(frequencyMajor);
    EXPECT_EQ(melFilters(frequencyMajor, 80), melFilters(bandMajor, 80));
    EXPECT_TRUE(log_.empty());

    // A bank of its own (band 10 twice as tall): used as stored, with one line that says so.
    bands[10] = std::vector<double>(201, 0.0);
    bands[10][20] = 0.05;
    store(bands, false);
    const auto own = root_ / "own";
    convert(own);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("preprocessor_config.json: the stored \"mel_filters\" differ from the computed filterbank"),
              std::string::npos)
        << log_[0];
    const auto used = melFilters(own, 80);
    for (int k = 0; k < 201; ++k) EXPECT_EQ(used[10 * 201 + k], static_cast<float>(bands[10][k]));
    EXPECT_EQ(used[11 * 201 + 20], melFilters(bandMajor, 80)[11 * 201 + 20]);
}

INSTANTIATE_TEST_SUITE_P(Layouts, StoredFilterbankTest, ::testing::Values(hubtest::CheckpointLayout::multilingual2022),
                         layoutName);

}  // namespace
