#pragma once
// A Whisper checkpoint folder laid out as the model's maker publishes it on the hub, with the weights of
// the tiny test models, for the tests of fetching and converting it.
//
//   hubtest::TemporaryFolder repos;
//   hubtest::writePublishedCheckpoint(repos.path() / "openai/whisper-large-v3-turbo");
//   hubtest::HubServer server({.root = repos.path()});   // the repository "openai/whisper-large-v3-turbo"
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"

namespace hubtest {

// model.safetensors (F16, the tensors under "model."), config.json, generation_config.json,
// preprocessor_config.json, tokenizer.json and tokenizer_config.json, from the test model that
// `options` describes: converted, it is that test model. With `decoys`, also the weight files of the
// other formats such repositories hold (see checkpointDecoys), which a client must never fetch.
void writePublishedCheckpoint(const std::filesystem::path& folder, const coreml::whisper::TestModelOptions& options = {},
                              bool decoys = true);

// The names of those other weight files.
const std::vector<std::string>& checkpointDecoys();

}  // namespace hubtest
