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
#include "Platform/Foundation/Files.hpp"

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
// there yet. Among them: a vocab_size that does not hold every token the tokenizer adds, and a stored
// mel_filters that cannot be a filterbank (a negative or non-finite value, or only zeros). Throws
// WhisperModelError naming the file and the key. Returns the configuration.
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
    // The output is a folder of the caller's own (the app's cache): whatever it holds, a link or a
    // file in its place included, is replaced (a link as a link, never followed), and every hidden
    // name beside it is the converter's. Otherwise (a folder the user names) the output must be new,
    // empty or the converter's own, and only what the converter can tell for its own is removed.
    bool ownsOutput = false;
    // How the finished folder is put in place (tests take the fallback of file systems that cannot
    // exchange two names, and end it after a step).
    foundation::FolderSwapOptions folderSwap{};
};

// Writes MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, TextDecoder.mlmodelc, copies the
// tokenizer files and puts the converter's tag (checkpoint.sha256) and the record of every file it
// wrote (files.sha256: size and SHA-256, see ConvertedModelFiles.hpp) into `output`, atomically: the
// folder is built beside it under a hidden name and swapped in whole once flushed, replacing an older
// converted folder, so that `output` is always the old folder or the new one (where the file system
// cannot exchange two names, between two renames it is absent with both whole beside it, and the next
// run or mendConversion puts one back); what an interrupted run left is cleared by the next. The weights
// stream from the mapped checkpoint on the CPUs the process may run on, in bounded memory.
// Unless `ownsOutput`, an existing `output` is replaced only when it is empty or holds the converter's
// own output and nothing else (every entry one the converter writes, the tag the one it wrote); an
// `output` that is, holds or lies inside the checkpoint's folder, and any other, is refused
// (foundation::FileError) and left as it is.
// Throws WhisperModelError (or foundation::FileError) naming the file and what is wrong,
// foundation::CancellationError on a stop; then nothing new is left. Returns the configuration used.
WhisperModelConfig convertWhisperCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& output,
                                            const ConversionOptions& options = {});

// The identity a converted folder was tagged with; none when it holds no tag (or one larger than a
// tag), when its record is out of form, or when a file its record names is missing, behind a link or
// of another size (it is no longer the model it was). A link at the folder's name is read through to
// the folder it names (a model the user moved elsewhere). Only reads: what a conversion ended early
// left beside the folder is mendConversion's.
std::optional<std::string> convertedCheckpointIdentity(const std::filesystem::path& output);
// Mends what a conversion ended early left beside `output`: a swap cut between its two renames has its
// whole new folder, else the old one, put back under the name; then every leftover of the converter's
// goes (`owned`: the folder is the caller's own, as ConversionOptions::ownsOutput, and every hidden name
// beside it the converter's). Nothing while a conversion into it runs, nothing through a link at its
// name. A conversion mends before it starts; a program reading the folder mends once at its start.
void mendConversion(const std::filesystem::path& output, bool owned = false);

// After a converted model failed to load or to run: checks its files against the record written with
// them and removes those that are not what was written, so that the folder no longer counts as a
// model (convertedCheckpointIdentity) and is converted again; every sound file stays, and a model
// whose files are all sound is left whole, whatever the failure was. A folder converted before files
// were recorded is checked as far as its files tell (each model opens with its tensors inside its
// weights, the tokenizer is there), and removed whole when that fails; so is one whose record is
// unreadable. Nothing is followed through a link: a folder that is a link is left alone, and a
// recorded name behind a link inside it is damage whose removal reaches nothing outside. Returns what
// was found damaged (the files' names, or why the folder went). Nothing while a conversion into the
// folder runs. Reads the whole model: meant for a failure. Throws
// foundation::FileError when the folder cannot be read.
std::vector<std::string> discardDamagedConvertedFiles(const std::filesystem::path& folder);

}  // namespace coreml::whisper
