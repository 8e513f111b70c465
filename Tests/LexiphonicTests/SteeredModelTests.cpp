// A generated model whose decoder is steered to a short text: through the whole facade it says that
// text once, at temperature 0, and ends, as a real model does on a short utterance.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "HubServer/HubServer.hpp"
#include "Lexiphonic/Core/Audio/AudioProcessor.hpp"
#include "Lexiphonic/Core/Lexiphonic.hpp"
#include "Lexiphonic/Core/TextDecoding.hpp"
#include "Platform/AVFoundation/AudioInputBackend.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Platform/CoreML/Whisper/WhisperModelWriter.hpp"

namespace {

using namespace lexiphonic;

// Five seconds of a vowel-like tone: what the model hears does not matter to the steered decoder.
std::vector<float> fiveSeconds() {
    std::vector<float> samples(5 * 16000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.2f * static_cast<float>(std::sin(i * 2 * M_PI * 220 / 16000) + 0.5 * std::sin(i * 2 * M_PI * 660 / 16000));
    return samples;
}

std::shared_ptr<Lexiphonic> facadeFor(const std::filesystem::path& modelFolder) {
    LexiphonicConfig::Params p;
    p.modelFolder = modelFolder.string();
    p.download = false;
    p.audioProcessor = std::make_shared<AudioProcessor>(std::make_shared<avfoundation::FakeAudioInputBackend>());
    p.verbose = false;
    p.logLevel = pellux::Logging::LogLevel::error;
    return Lexiphonic::create(LexiphonicConfig(std::move(p)));
}

TEST(SteeredModel, SaysItsTextOnceAndEndsWithoutFallback) {
    struct Case {
        int textTokens;
        bool withoutTimestamps;
    };
    for (const Case& c : {Case{20, false}, Case{20, true}, Case{5, false}}) {
        SCOPED_TRACE(::testing::Message() << c.textTokens << " tokens, without timestamps " << c.withoutTimestamps);
        hubtest::TemporaryFolder folder;
        coreml::whisper::TestModelOptions model;
        model.steeredTextTokens = c.textTokens;
        coreml::whisper::writeTestModel(folder.path(), model);

        auto facade = facadeFor(folder.path());

        DecodingOptions::Params o;
        o.language = "en";
        o.withoutTimestamps = c.withoutTimestamps;
        auto results = facade->transcribe(std::span<const float>(fiveSeconds()), DecodingOptions(o), {}, {});
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(results[0]);
        const auto segments = results[0]->segments();
        ASSERT_EQ(segments.size(), 1u);

        std::vector<int64_t> text;
        const int endOfText = coreml::whisper::whisperSpecialTokens(model.config.vocabularySize).endOfText;
        for (int64_t token : segments[0].tokens)
            if (token < endOfText) text.push_back(token);
        const auto expected = coreml::whisper::steeredTextTokenIds(c.textTokens);
        EXPECT_EQ(text, std::vector<int64_t>(expected.begin(), expected.end()));
        EXPECT_EQ(segments[0].temperature, 0.0f);
        EXPECT_GT(segments[0].avgLogprob, -0.1f);
        EXPECT_LT(segments[0].noSpeechProb, 0.1f);
        EXPECT_EQ(results[0]->timings().totalDecodingFallbacks, 0);
        EXPECT_TRUE(results[0]->text().starts_with("hello world and the")) << results[0]->text();
    }
}

// The maker's tokenizer files of 2023-08 (before the timestamp tokens were added to them) in the model
// folder, as in a model converted from a checkpoint of that time: the words come out, and the prompt
// holds the tokens the model was trained with.
TEST(SteeredModel, DictatesWithTheMakersTokenizerFilesOf2023) {
    hubtest::TemporaryFolder folder;
    coreml::whisper::TestModelOptions model;
    model.steeredTextTokens = 5;
    model.writeTokenizer = false;
    coreml::whisper::writeTestModel(folder.path(), model);
    const auto published = std::filesystem::path(QUORVEL_FIXTURES) / "Published" / "whisper-base-2023-08";
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
        std::filesystem::copy_file(published / name, folder.path() / name);
    auto facade = facadeFor(folder.path());

    DecodingOptions::Params o;
    o.language = "en";
    auto results = facade->transcribe(std::span<const float>(fiveSeconds()), DecodingOptions(o), {}, {});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0]);
    // The steered ids read through the maker's vocabulary: "it", "re", " b", " th", "ю".
    EXPECT_EQ(results[0]->text(), "itre b thю");
    const auto segments = results[0]->segments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].start, 0.0f);
    EXPECT_LT(segments[0].noSpeechProb, 0.1f);
    EXPECT_EQ(results[0]->timings().totalDecodingFallbacks, 0);

    // A language whose token the vocabulary lacks is prompted as English.
    const auto decoder = facade->textDecoder();
    DecodingOptions::Params cantonese;
    cantonese.language = "yue";
    cantonese.usePrefillCache = false;
    auto inputs = decoder->prepareDecoderInputs({50258});
    decoder->prefillDecoderInputs(inputs, DecodingOptions(cantonese));
    EXPECT_EQ(inputs->initialPrompt(), (std::vector<int64_t>{50258, 50259, 50359, 50364}));
}

}  // namespace
