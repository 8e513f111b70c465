/*
 * Writes a checkpoint folder in a published layout from the test model generator's random weights,
 * optionally steered toward given text tokens. By default it then adds decoy files named like the
 * other weight formats. The overload without a layout uses the 2022 multilingual layout.
 */
#include "WhisperCheckpoint/WhisperCheckpoint.hpp"

#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Platform/Foundation/Files.hpp"

namespace hubtest {

namespace fs = std::filesystem;
using namespace coreml::whisper;

const std::vector<std::string>& checkpointDecoys() {
    static const std::vector<std::string> names = {"pytorch_model.bin", "tf_model.h5", "flax_model.msgpack",
                                                   "model.fp32-00001-of-00002.safetensors"};
    return names;
}

void writePublishedCheckpoint(const fs::path& folder, CheckpointLayout layout, const TestModelOptions& options,
                              bool decoys) {
    // The layout's configuration is taken before the weights are made, so tensor shapes match its
    // mel band count and vocabulary.
    const WhisperModelConfig config = layoutConfig(layout, options.config);
    TensorSource weights = randomWeights(config, options.seed);
    if (options.steeredTextTokens) weights = steeredWeights(std::move(weights), config, *options.steeredTextTokens);
    writeCheckpointInLayout(folder, layout, config, weights);
    // Each decoy holds 4096 'x' bytes, so only its name resembles a weight file.
    if (decoys)
        for (const std::string& name : checkpointDecoys()) foundation::writeFileAtomically(folder / name, std::string(4096, 'x'));
}

void writePublishedCheckpoint(const fs::path& folder, const TestModelOptions& options, bool decoys) {
    writePublishedCheckpoint(folder, CheckpointLayout::multilingual2022, options, decoys);
}

}  // namespace hubtest
