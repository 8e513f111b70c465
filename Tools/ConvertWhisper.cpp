// lexiphonic-convert-whisper: turns a downloaded Whisper checkpoint folder (model.safetensors,
// config.json, preprocessor_config.json, generation_config.json, tokenizer files) into a model
// folder the engine loads. The output folder must be new, empty, or one this tool made before and
// holding nothing else, which it then replaces; any other, and the checkpoint's own folder (or one
// around or inside it), is left alone and refused.
#include <cstdio>
#include <exception>

#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: lexiphonic-convert-whisper CHECKPOINT_FOLDER OUTPUT_FOLDER\n"
                     "OUTPUT_FOLDER must be new, empty, or a folder this tool made holding nothing else (which is\n"
                     "replaced), and apart from CHECKPOINT_FOLDER.\n");
        return 2;
    }
    try {
        auto c = coreml::whisper::convertWhisperCheckpoint(argv[1], argv[2]);
        std::printf("Converted d_model %d, %d+%d layers, %d mels, vocabulary %d, %zu alignment heads into %s\n",
                    c.width, c.encoderLayers, c.decoderLayers, c.melCount, c.vocabularySize, c.alignmentHeads.size(),
                    argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lexiphonic-convert-whisper: %s\n", e.what());
        return 1;
    }
    return 0;
}
