#pragma once
// Converts a Whisper checkpoint folder in the hosting service's layout (model.safetensors,
// config.json, preprocessor_config.json, generation_config.json and the tokenizer files) into a
// model folder the engine loads.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/CoreML/Whisper/WhisperModelWriter.hpp"

namespace coreml::whisper {

// The model configuration a checkpoint folder describes (config.json, generation_config.json).
WhisperModelConfig readCheckpointConfig(const std::filesystem::path& checkpoint);

struct ConversionOptions {
    // Checked while converting: a stop throws foundation::CancellationError.
    std::stop_token stop;
    // Kept with the converted folder (the checkpoint's SHA-256, say), so that a newer checkpoint is
    // told apart from the one converted; empty keeps none.
    std::string checkpointIdentity;
};

// Writes MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, TextDecoder.mlmodelc and copies the
// tokenizer files into `output`, atomically: the folder is built beside it under a hidden name and
// swapped in whole once flushed, replacing an older converted folder, so that `output` is always
// absent, the old folder or the new one; what an interrupted run left is removed by the next. The
// weights stream from the mapped checkpoint on the CPUs the process may run on, in bounded memory.
// An existing `output` that holds something other than a converted model is refused, not replaced.
// Throws WhisperModelError (or foundation::FileError) naming the file and what is wrong,
// foundation::CancellationError on a stop; then nothing new is left. Returns the configuration used.
WhisperModelConfig convertWhisperCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
                                            const ConversionOptions& options = {});

// The identity a converted folder was tagged with; none when the folder holds no tag. Also removes
// what a conversion killed half-way left beside the folder, unless a conversion into it is running.
std::optional<std::string> convertedCheckpointIdentity(const std::filesystem::path& output);

}  // namespace coreml::whisper
