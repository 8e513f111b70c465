#pragma once
// Whisper checkpoints in the layouts the model's maker publishes on the hub, written from those
// layouts as the published files show them (key sets, tensor names, dtypes, token ids), with tiny
// dimensions. Nothing here comes from the converter or its model writer: these files are what the
// converter must read, not what it would write.
//
//   hubtest::writeCheckpointInLayout(folder, hubtest::CheckpointLayout::v3, dimensions, weights);
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/CoreML/Whisper/WhisperModelWriter.hpp"

namespace hubtest {

enum class CheckpointLayout {
    // large-v3, large-v3-turbo: 128 mel bands, vocabulary 51866 (<|yue|> added), F16 weights, and a
    // preprocessor_config.json without "mel_filters" (newer saving code drops the field).
    v3,
    // tiny, base, small, medium, large-v2 as saved in 2022: 80 mel bands, vocabulary 51865, F32
    // weights, "mel_filters" stored as 80 rows of 201 values.
    multilingual2022,
    // tiny.en ... medium.en: as multilingual2022 with the English-only vocabulary of 51864, whose
    // <|endoftext|> is 50256 and which has no language or task tokens in its generation config.
    englishOnly2022,
};

const char* describe(CheckpointLayout layout);

// `dimensions` (width, layers, heads, positions, alignment heads) with the layout's mel band count
// and vocabulary size.
coreml::whisper::WhisperModelConfig layoutConfig(CheckpointLayout layout, coreml::whisper::WhisperModelConfig dimensions);

// Writes model.safetensors, config.json, generation_config.json, preprocessor_config.json and the
// tokenizer's files (tokenizer.json, tokenizer_config.json, vocab.json, merges.txt,
// added_tokens.json, special_tokens_map.json, normalizer.json) into `folder` (created). The weights
// are asked of `weights` by their name without "model." and stored in the layout's dtype; the
// configuration is layoutConfig(layout, dimensions). The weights are written one tensor at a time,
// so a checkpoint of large-v3-turbo's dimensions needs the memory of its largest tensor only.
void writeCheckpointInLayout(const std::filesystem::path& folder, CheckpointLayout layout,
                             const coreml::whisper::WhisperModelConfig& dimensions,
                             const coreml::whisper::TensorSource& weights);

// The filterbank the 2022 files store, computed in double from its definition (Slaney mel scale,
// triangles of unit area from 0 to 8 kHz over the 201 bins of a 400-point FFT): melCount rows of 201.
std::vector<std::vector<double>> referenceMelFilters(int melCount);

}  // namespace hubtest
