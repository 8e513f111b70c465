#include "WhisperCheckpoint/WhisperCheckpoint.hpp"

#include <cstring>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/Whisper/MelSpectrogramModel.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Platform/CoreML/Whisper/WhisperTensors.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/JSON.hpp"

namespace hubtest {

namespace fs = std::filesystem;
using namespace coreml::whisper;

namespace {

// An 8-byte little-endian header length, the JSON header, then the tensors' bytes back to back.
void writeSafetensors(const fs::path& path, const WhisperModelConfig& config, const TensorSource& weights) {
    foundation::JSONWriter header;
    header.beginObject();
    header.key("__metadata__").beginObject().field("format", "pt").endObject();
    std::string data;
    for (const auto& [name, shape] : whisperTensorShapes(config)) {
        const std::vector<float> values = weights(name, shape);
        const size_t begin = data.size();
        for (float value : values) {
            const coreml::Float16 half = coreml::toFloat16(value);
            data.append(reinterpret_cast<const char*>(&half), sizeof half);
        }
        header.key("model." + name).beginObject().field("dtype", "F16");
        header.key("shape").beginArray();
        for (int64_t extent : shape) header.value(extent);
        header.endArray();
        header.key("data_offsets").beginArray().value(static_cast<uint64_t>(begin)).value(static_cast<uint64_t>(data.size()));
        header.endArray().endObject();
    }
    header.endObject();
    const std::string text = header.str();
    std::string file(8, '\0');
    for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
    foundation::writeFileAtomically(path, file + text + data);
}

}  // namespace

const std::vector<std::string>& checkpointDecoys() {
    static const std::vector<std::string> names = {"pytorch_model.bin", "tf_model.h5", "flax_model.msgpack",
                                                   "model.fp32-00001-of-00002.safetensors"};
    return names;
}

void writePublishedCheckpoint(const fs::path& folder, const TestModelOptions& options, bool decoys) {
    const WhisperModelConfig& config = options.config;
    fs::create_directories(folder);
    TensorSource weights = randomWeights(config, options.seed);
    if (options.steeredTextTokens) weights = steeredWeights(std::move(weights), config, *options.steeredTextTokens);
    writeSafetensors(folder / "model.safetensors", config, weights);

    writeCheckpointConfiguration(folder, config, melFilterbank(config.melCount));
    writeTinyTokenizer(folder, config.vocabularySize);

    if (decoys)
        for (const std::string& name : checkpointDecoys()) foundation::writeFileAtomically(folder / name, std::string(4096, 'x'));
}

}  // namespace hubtest
