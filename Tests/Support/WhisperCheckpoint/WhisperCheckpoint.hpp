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
#include "WhisperCheckpoint/PublishedLayouts.hpp"

namespace hubtest {

// The checkpoint in `layout` (see PublishedLayouts.hpp) with the weights of the test model that
// `options` describes, its mel band count and vocabulary those of the layout (steered, the decoder
// says its tokens at the layout's ids). With `decoys`, also the weight files of the other formats
// such repositories hold (see checkpointDecoys), which a client must never fetch.
void writePublishedCheckpoint(const std::filesystem::path& folder, CheckpointLayout layout,
                              const coreml::whisper::TestModelOptions& options = {}, bool decoys = true);

// The same in the 2022 multilingual layout, the one most of the maker's repositories still have.
void writePublishedCheckpoint(const std::filesystem::path& folder, const coreml::whisper::TestModelOptions& options = {},
                              bool decoys = true);

// The names of those other weight files.
const std::vector<std::string>& checkpointDecoys();

}  // namespace hubtest
