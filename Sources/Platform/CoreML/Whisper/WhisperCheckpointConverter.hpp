#pragma once
// Converts a Whisper checkpoint folder in the hosting service's layout (model.safetensors,
// config.json, preprocessor_config.json, generation_config.json and the tokenizer files) into a
// model folder the engine loads.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/CoreML/Whisper/WhisperModelWriter.hpp"

namespace coreml::whisper {

// The model configuration a checkpoint folder describes (config.json, generation_config.json).
WhisperModelConfig readCheckpointConfig(const std::filesystem::path& checkpoint);

// The files of a checkpoint the converter reads or copies besides model.safetensors: a few
// kilobytes, where the weights run to gigabytes. Those the published repositories all hold come
// first (config.json, generation_config.json, preprocessor_config.json, tokenizer.json,
// tokenizer_config.json); the others are copied when present.
const std::vector<std::string>& checkpointConfigurationFiles();

// Checks a checkpoint folder's small files as the conversion reads them, so that a checkpoint the
// converter cannot read is refused before its weights are fetched; model.safetensors need not be
// there yet. Throws WhisperModelError naming the file and the key. Returns the configuration.
WhisperModelConfig checkCheckpointFiles(const std::filesystem::path& checkpoint);

struct ConversionOptions {
    // Checked while converting: a stop throws foundation::CancellationError.
    std::stop_token stop{};
    // Kept with the converted folder (the checkpoint's SHA-256, say), so that a newer checkpoint is
    // told apart from the one converted; empty keeps none.
    std::string checkpointIdentity{};
    // Told what is worth a line in the log (a stored mel filterbank that differs from the computed
    // one, say); none prints it to standard error.
    std::function<void(const std::string&)> log = nullptr;
};

// Writes MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, TextDecoder.mlmodelc, copies the
// tokenizer files and puts the converter's tag (checkpoint.sha256) into `output`, atomically: the folder is built beside it under a hidden name and
// swapped in whole once flushed, replacing an older converted folder, so that `output` is always
// absent, the old folder or the new one; what an interrupted run left is removed by the next. The
// weights stream from the mapped checkpoint on the CPUs the process may run on, in bounded memory.
// An existing `output` is replaced only when it is empty or carries the tag: any other is refused
// (foundation::FileError) and left as it is.
// Throws WhisperModelError (or foundation::FileError) naming the file and what is wrong,
// foundation::CancellationError on a stop; then nothing new is left. Returns the configuration used.
WhisperModelConfig convertWhisperCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
                                            const ConversionOptions& options = {});

// The identity a converted folder was tagged with; none when the folder holds no tag. Also removes
// what a conversion killed half-way left beside the folder, unless a conversion into it is running.
std::optional<std::string> convertedCheckpointIdentity(const std::filesystem::path& output);

}  // namespace coreml::whisper
