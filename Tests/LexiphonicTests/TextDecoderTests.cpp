/*
 * Exercises TextDecoder over small scripted Core ML models written into a scratch folder, with a
 * fake tokenizer. The tests cover prepared input shapes, the forced prompt, prefill caches, and
 * what the decoding loop leaves in caches, masks and alignment weights. They also cover loop
 * limits, fallback verdicts, logits filters, callback early stops, errors, language detection,
 * cache copy helpers and progress delivery through an executor. load writes a model, loads it on
 * the CPU and attaches the tokenizer. inputsFor runs prepareDecoderInputs then
 * prefillDecoderInputs, and decode adds a greedy sampler and runs decodeText.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

#include "DecodingTestSupport.hpp"
#include "LogCapture.hpp"
#include "Lexiphonic/Core/TextDecoder.hpp"
#include "Lexiphonic/Utilities/Constants.hpp"
#include "Lexiphonic/Utilities/TextUtilities.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"
#include "Platform/CoreML/ModelFolderWriter.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/TaskPool.hpp"

using namespace lexiphonic;
using namespace lexiphonic::testing;
using coreml::Float16;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace fs = std::filesystem;

namespace {

using Tokens = std::vector<int64_t>;

// The token the scripted model predicts at each position; `X` marks positions whose prediction the
// loop discards (forced prompt positions).
constexpr int64_t X = 9;

// Any exception other than WhisperError escapes and fails the test. The message is compared
// exactly, so changing an error's wording breaks these tests.
void expectError(const std::function<void()>& body, WhisperError::Case errorCase, const std::string& message) {
    try {
        body();
        ADD_FAILURE() << "no error, expected " << WhisperError::caseName(errorCase) << ": " << message;
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.errorCase(), errorCase) << error.describe();
        EXPECT_EQ(error.message(), message);
    }
}

// A decoder over a scripted model, the fake tokenizer and progress reports run inline.
class TextDecoderTest : public ::testing::Test {
protected:
    // Each call writes its own numbered folder, so several models can be loaded in one test
    // without overwriting one another.
    std::shared_ptr<TextDecoder> load(const ScriptedDecoder& script, bool multilingual = true) {
        const fs::path folder = scratch.path() / ("TextDecoder" + std::to_string(models++) + ".mlmodelc");
        script.write(folder);
        // This executor runs each progress job at once on the calling thread. Every report has
        // therefore reached the callback by the time decodeText returns, and callbacks can record
        // into plain locals.
        auto decoder = std::make_shared<TextDecoder>([](std::function<void()> job) { job(); });
        decoder->loadModel(folder, coreml::MLComputeUnits::cpuOnly, false);
        decoder->setTokenizer(tokenizer);
        decoder->setIsModelMultilingual(multilingual);
        return decoder;
    }

    // Prepared and prefilled inputs for `options`.
    std::shared_ptr<DecodingInputs> inputsFor(TextDecoder& decoder, const std::optional<DecodingOptions>& options) {
        // The prompt starts as {kStart}. Prefill then adds the language, task and timestamp
        // tokens, or a cache, as the options ask, and leaves the prompt alone when options is
        // empty.
        auto inputs = decoder.prepareDecoderInputs({kStart});
        decoder.prefillDecoderInputs(inputs, options);
        return inputs;
    }

    DecodingResult decode(TextDecoder& decoder, const DecodingOptions& options, float temperature = 0,
                          const TranscriptionCallback& callback = {}) {
        auto inputs = inputsFor(decoder, options);
        // Kept so a test can inspect the caches, masks and alignment weights after the loop has
        // run.
        lastInputs = inputs;
        // The temperature passes through half precision here, which is why the temperature test
        // checks the rounding back. The last argument always returns 0.5, so the sampler gets the
        // same answer from it on every run.
        GreedyTokenSampler sampler(static_cast<Float16>(temperature), kEnd, options, [] { return 0.5f; });
        return decoder.decodeText(encoderOutput(), inputs, sampler, options, callback);
    }

    static MLMultiArrayRef encoderOutput(int64_t frames = 8) {
        // Six embedding rows and eight frames match the scripted model's encoder input and its
        // alignment window.
        return MLMultiArray::make({1, 6, 1, frames}, MLMultiArrayDataType::float16);
    }

    // Keeps only ids below kEnd, which drops the prompt tokens and the end token from a token
    // list.
    static Tokens textOnly(const Tokens& tokens) {
        Tokens text;
        for (int64_t t : tokens)
            if (t < kEnd) text.push_back(t);
        return text;
    }

    TemporaryFolder scratch;
    int models = 0;
    std::shared_ptr<FakeWhisperTokenizer> tokenizer = std::make_shared<FakeWhisperTokenizer>();
    std::shared_ptr<DecodingInputs> lastInputs;
};

}  // namespace

// These are the scripted model's sizes: a 224-position cache of 4 rows, an eight-frame window, six
// embedding rows and the fake vocabulary.
TEST_F(TextDecoderTest, PreparedInputsHaveTheModelsDimensions) {
    auto decoder = load({});
    EXPECT_EQ(decoder->kvCacheEmbedDim(), 4);
    EXPECT_EQ(decoder->kvCacheMaxSequenceLength(), 224);
    EXPECT_EQ(decoder->windowSize(), 8);
    EXPECT_EQ(decoder->embedSize(), 6);
    EXPECT_EQ(decoder->logitsSize(), kVocabulary);
    EXPECT_TRUE(decoder->supportsWordTimestamps());

    auto inputs = decoder->prepareDecoderInputs({kStart});
    EXPECT_EQ(inputs->initialPrompt(), Tokens{kStart});
    EXPECT_EQ(inputs->keyCache()->shape(), (std::vector<int64_t>{1, 4, 1, 224}));
    EXPECT_EQ(inputs->alignmentWeights()->shape(), (std::vector<int64_t>{224, 8}));
    EXPECT_EQ(inputs->prefillKeyCache()->shape(), (std::vector<int64_t>{1, 4, 1, 224}));
    // In fresh inputs only position 0 is marked for the next cache write. The padding mask opens
    // position 0 and shuts every later one with -10000.
    EXPECT_EQ(inputs->kvCacheUpdateMask()->value(0), 1);
    EXPECT_EQ(inputs->kvCacheUpdateMask()->value(1), 0);
    EXPECT_EQ(inputs->decoderKeyPaddingMask()->value(0), 0);
    EXPECT_EQ(inputs->decoderKeyPaddingMask()->value(223), -10000);

    // A decoder with no model has no cache width to read, so preparing inputs fails.
    TextDecoder empty;
    expectError([&] { empty.prepareDecoderInputs({kStart}); }, WhisperError::Case::prepareDecoderInputsFailed,
                "Unable to determine kvCacheEmbedDim");
}

// The prefill cache is off in every case, so each forced token shows up in initialPrompt rather
// than being folded into a prefilled cache.
TEST_F(TextDecoderTest, ForcedPrompt) {
    auto multilingual = load({});
    auto english = load({}, false);
    auto options = [](auto change) {
        DecodingOptions o;
        o.usePrefillCache = false;
        change(o);
        return o;
    };
    Tokens manyPrompts;
    // The prompt has 200 tokens, with every tenth replaced by an id above kEnd. The expected
    // context keeps the tail from 89 on without those ids, 100 tokens. It sits behind
    // kStartOfPrevious and in front of the usual forced prompt.
    for (int64_t i = 0; i < 200; ++i) manyPrompts.push_back(i % 10 == 0 ? kEnd + 5 : i);
    Tokens expectedPrevious{kStartOfPrevious};
    for (int64_t i = 89; i < 200; ++i)
        if (i % 10 != 0) expectedPrevious.push_back(i);
    Tokens expectedLong = expectedPrevious;
    expectedLong.insert(expectedLong.end(), {kStart, kEnglish, kTranscribe, kTimeBegin});

    struct Case {
        const char* name;
        std::shared_ptr<TextDecoder> decoder;
        std::optional<DecodingOptions> options;
        Tokens prompt;
    };
    // Without options the prompt stays {kStart}. A single-language model gets neither language nor
    // task, even when asked for German, and an unknown code falls back to English. Without
    // timestamps the last forced token is kNoTimestamps. Prefix tokens follow the timestamp token,
    // with kEnd taken out.
    const std::vector<Case> cases = {
        {"no options", multilingual, std::nullopt, {kStart}},
        {"multilingual", multilingual, options([](auto&) {}), {kStart, kEnglish, kTranscribe, kTimeBegin}},
        {"single language", english, options([](auto& o) { o.language = "de"; }), {kStart, kTimeBegin}},
        {"language and translation", multilingual, options([](auto& o) { o.language = "de"; o.task = DecodingTask::translate; }),
         {kStart, kGerman, kTranslate, kTimeBegin}},
        {"unknown language", multilingual, options([](auto& o) { o.language = "xx"; }), {kStart, kEnglish, kTranscribe, kTimeBegin}},
        {"without timestamps", english, options([](auto& o) { o.withoutTimestamps = true; }), {kStart, kNoTimestamps}},
        {"previous context", multilingual, options([&](auto& o) { o.promptTokens = manyPrompts; }), expectedLong},
        {"prefix", english, options([](auto& o) { o.prefixTokens = Tokens{5, kEnd, 6}; }), {kStart, kTimeBegin, 5, 6}},
    };
    for (const auto& c : cases) EXPECT_EQ(inputsFor(*c.decoder, c.options)->initialPrompt(), c.prompt) << c.name;
}

namespace {

// Records what the prefill is asked for and answers with three positions of known keys and values.
class RecordingDecoder : public TextDecoder {
public:
    using TextDecoder::TextDecoder;
    // Records the first value of the task and language arrays it is given. It answers with a
    // three-position cache in which flat element i holds 100 + i among the keys and -100 - i among
    // the values, with no alignment weights.
    std::optional<DecodingCache> prefillKVCache(MLMultiArrayRef task, MLMultiArrayRef language) override {
        asked.push_back({static_cast<int64_t>(task->value(0)), static_cast<int64_t>(language->value(0))});
        auto keys = MLMultiArray::make({1, 4, 1, 3}, MLMultiArrayDataType::float16);
        auto values = MLMultiArray::make({1, 4, 1, 3}, MLMultiArrayDataType::float16);
        // count() is 4 rows times 3 positions, 12 elements.
        for (int64_t i = 0; i < keys->count(); ++i) {
            keys->setValue(i, 100 + i);
            values->setValue(i, -100 - i);
        }
        return DecodingCache{keys, values, nullptr};
    }
    std::vector<std::pair<int64_t, int64_t>> asked;
};

}  // namespace

TEST_F(TextDecoderTest, PrefilledCache) {
    ScriptedDecoder script;
    script.write(scratch.path() / "TextDecoder.mlmodelc");
    RecordingDecoder decoder;
    decoder.loadModel(scratch.path() / "TextDecoder.mlmodelc", coreml::MLComputeUnits::cpuOnly, false);
    decoder.setTokenizer(tokenizer);
    decoder.setIsModelMultilingual(true);
    // The holder has no model of its own; the overridden prefillKVCache answers instead.
    decoder.setPrefillData(std::make_shared<TextDecoderContextPrefill>());

    DecodingOptions translate;
    translate.task = DecodingTask::translate;
    translate.language = "de";
    auto inputs = inputsFor(decoder, translate);
    // Translation is passed as task 1, with the German token as the language.
    ASSERT_EQ(decoder.asked, (std::vector<std::pair<int64_t, int64_t>>{{1, kGerman}}));
    // The prefilled length is the three positions the prefill returned. The next write therefore
    // goes to position 3, and the padding mask opens positions 0 to 3.
    EXPECT_EQ(inputs->cacheLength()->value(0), 3);
    for (int64_t i = 0; i < 224; ++i) {
        EXPECT_EQ(inputs->kvCacheUpdateMask()->value(i), i == 3 ? 1 : 0) << i;
        EXPECT_EQ(inputs->decoderKeyPaddingMask()->value(i), i <= 3 ? 0 : -10000) << i;
    }
    // Row a, position i of the cache holds the prefill's element a * 3 + i.
    EXPECT_EQ(inputs->keyCache()->value({0, 2, 0, 1}), 107);
    // Value row 3, position 2 is flat element 3 * 3 + 2 = 11, so it holds -100 - 11 = -111.
    EXPECT_EQ(inputs->valueCache()->value({0, 3, 0, 2}), -111);
    // Position 3 lies past the three prefilled positions and is still zero.
    EXPECT_EQ(inputs->keyCache()->value({0, 2, 0, 3}), 0);

    // A single-language model asks for English transcription; previous context turns the prefill off.
    decoder.setIsModelMultilingual(false);
    // Asked for German translation, a single-language model still asks the prefill for task 0 and
    // the English token.
    inputsFor(decoder, translate);
    EXPECT_EQ(decoder.asked.back(), (std::pair<int64_t, int64_t>{0, kEnglish}));
    DecodingOptions withContext;
    withContext.promptTokens = Tokens{1, 2};
    // With previous-context prompt tokens the prefill is skipped altogether: the cache length
    // stays 0 and no third call is recorded.
    EXPECT_EQ(inputsFor(decoder, withContext)->cacheLength()->value(0), 0);
    EXPECT_EQ(decoder.asked.size(), 2u);
}

TEST_F(TextDecoderTest, PrefillModelAndMissingModel) {
    // A real prefill model: the constant architecture hands out its stored caches.
    std::vector<Float16> keys(8, Float16(2)), values(8, Float16(-3));
    coreml::ModelFolderWriter("constant")
        .addInput("task", MLMultiArrayDataType::int32, {1})
        .addInput("language", MLMultiArrayDataType::int32, {1})
        .addOutput("key_cache_prefill", MLMultiArrayDataType::float16, {1, 4, 1, 2})
        .addOutput("value_cache_prefill", MLMultiArrayDataType::float16, {1, 4, 1, 2})
        .addTensor("key_cache_prefill", keys, {1, 4, 1, 2})
        .addTensor("value_cache_prefill", values, {1, 4, 1, 2})
        .write(scratch.path() / "TextDecoderContextPrefill.mlmodelc");
    auto decoder = load({});
    auto prefill = std::make_shared<TextDecoderContextPrefill>();
    prefill->loadModel(scratch.path() / "TextDecoderContextPrefill.mlmodelc", coreml::MLComputeUnits::cpuOnly, false);
    decoder->setPrefillData(prefill);
    auto inputs = inputsFor(*decoder, DecodingOptions());
    // The cache length follows this prefill's two positions rather than RecordingDecoder's three.
    EXPECT_EQ(inputs->cacheLength()->value(0), 2);
    EXPECT_EQ(inputs->valueCache()->value({0, 3, 0, 1}), -3);
    // prefillKeyCache takes the prefill's own shape instead of the 224 positions it had after
    // preparation.
    EXPECT_EQ(inputs->prefillKeyCache()->shape(), (std::vector<int64_t>{1, 4, 1, 2}));

    // A holder without a model: logged, and the cache stays empty.
    LogCapture log(pellux::Logging::LogLevel::error);
    decoder->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
    auto unfilled = inputsFor(*decoder, DecodingOptions());
    EXPECT_EQ(unfilled->cacheLength()->value(0), 0);
    // With the cache empty, the prompt carries the whole forced prompt again, as when prefilling
    // is off.
    EXPECT_EQ(unfilled->initialPrompt(), (Tokens{kStart, kEnglish, kTranscribe, kTimeBegin}));
    EXPECT_EQ(log.messages, std::vector<std::string>{"Unable to prefill cache"});

    // Without a tokenizer, prefilling fails with tokenizerUnavailable instead of logging and going
    // on.
    decoder->setTokenizer(nullptr);
    expectError([&] { inputsFor(*decoder, DecodingOptions()); }, WhisperError::Case::tokenizerUnavailable,
                "Tokenizer is unavailable");
}

TEST_F(TextDecoderTest, DecodesAScriptedWindow) {
    // Prompt [start, en, transcribe, 0.00] without prefill: positions 0-2 are forced, 3 predicts text.
    ScriptedDecoder script;
    // Prediction p is script.tokens[p]: 100 at position 3, then one token per position until kEnd
    // at position 9.
    script.tokens = {X, X, X, 100, 101, T(1.0), T(1.0), 102, T(2.0), kEnd};
    auto decoder = load(script);
    DecodingOptions options;
    options.usePrefillCache = false;
    const auto result = decode(*decoder, options);

    const Tokens expected{kStart, kEnglish, kTranscribe, kTimeBegin, 100, 101, T(1.0), T(1.0), 102, T(2.0), kEnd};
    EXPECT_EQ(result.tokens, expected);
    ASSERT_EQ(result.tokenLogProbs.size(), expected.size());
    // Every token, forced or sampled, has an entry in its log-probability map keyed by itself.
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(result.tokenLogProbs[i].contains(expected[i]));
        const float lp = result.tokenLogProbs[i].at(expected[i]);
        if (i < 4 || i == expected.size() - 1) {
            EXPECT_EQ(lp, 0.0f) << i;  // forced prompt tokens and the end
        } else {
            // The scripted peaks make each sampled token nearly certain, so its log-probability
            // lies just below 0.
            EXPECT_GT(lp, -0.01f) << i;
        }
    }
    // The text equals the tokenizer's decoding of the full token list, prompt and end token
    // included.
    EXPECT_EQ(result.text, tokenizer->decode(expected));
    EXPECT_EQ(result.language, "en");
    // The forced language is reported with log-probability 0.
    EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"en", 0.0f}}));
    // The compression ratio is taken over the text tokens 100, 101 and 102 only, leaving out every
    // other token of the list.
    EXPECT_EQ(result.compressionRatio, TextUtilities::compressionRatio(Tokens{100, 101, 102}));
    EXPECT_EQ(result.temperature, 0.0f);
    EXPECT_FALSE(result.fallback.has_value());

    // Nine steps ran (positions 0-8); the ninth predicted the end. Cache position t holds key t + 1.
    ASSERT_TRUE(result.timings);
    // totalDecodingLoops counts ten while totalKVUpdateRuns counts nine, and the keys below show
    // the cache stopping at position 8.
    EXPECT_EQ(result.timings->totalDecodingLoops, 10);
    EXPECT_EQ(result.timings->totalKVUpdateRuns, 9);
    // firstTokenTime starts at DBL_MAX and is set once a token has been sampled.
    EXPECT_LT(result.timings->firstTokenTime, DBL_MAX);
    ASSERT_TRUE(result.cache);
    EXPECT_EQ(result.cache->keyCache, lastInputs->keyCache());
    EXPECT_EQ(result.cache->alignmentWeights, lastInputs->alignmentWeights());
    for (int64_t t = 0; t < 11; ++t) EXPECT_EQ(lastInputs->keyCache()->value({0, 1, 0, t}), t < 9 ? t + 1 : 0) << t;
    // Position 3 was written while kTimeBegin was the input, and value row 0 there holds that id
    // modulo 1000.
    EXPECT_EQ(lastInputs->valueCache()->value({0, 0, 0, 3}), kTimeBegin % 1000);
    // After the loop the next write position is 9, and the padding mask opens positions 0 to 9
    // only.
    EXPECT_EQ(lastInputs->kvCacheUpdateMask()->value(9), 1);
    EXPECT_EQ(lastInputs->decoderKeyPaddingMask()->value(9), 0);
    EXPECT_EQ(lastInputs->decoderKeyPaddingMask()->value(10), -10000);
    // Row t + 1 of the alignment weights belongs to the token step t predicted (frame min(t, 7)).
    EXPECT_EQ(lastInputs->alignmentWeights()->value({5, 4}), 1);
    // Step 8's token sits in row 9, and its frame is clamped to 7, the last of the eight.
    EXPECT_EQ(lastInputs->alignmentWeights()->value({9, 7}), 1);
    EXPECT_EQ(lastInputs->alignmentWeights()->value({0, 0}), 0);
}

// The prediction at position 2 is kept in place of the prompt's kTimeBegin at index 3, and the
// loop logs that it skips that prompt token.
TEST_F(TextDecoderTest, APredictedFirstTimestampReplacesThePrompts) {
    ScriptedDecoder script;
    script.tokens = {X, X, T(0.4), 100, kEnd};
    auto decoder = load(script);
    DecodingOptions options;
    options.usePrefillCache = false;
    LogCapture log(pellux::Logging::LogLevel::debug);
    const auto result = decode(*decoder, options);
    EXPECT_EQ(result.tokens, (Tokens{kStart, kEnglish, kTranscribe, T(0.4), 100, kEnd}));
    EXPECT_NE(std::find_if(log.messages.begin(), log.messages.end(),
                           [](const std::string& m) { return m.rfind("Skipping prompt tokenIndex: 3", 0) == 0; }),
              log.messages.end());
}

TEST_F(TextDecoderTest, LoopBoundaries) {
    ScriptedDecoder endless;  // never predicts the end on its own
    // Positions 0 to 2 are forced; from 3 on, each prediction is a different id.
    for (int64_t i = 0; i < 300; ++i) endless.tokens.push_back(i < 3 ? X : 1000 + i);
    auto decoder = load(endless);
    DecodingOptions options;
    options.usePrefillCache = false;
    options.withoutTimestamps = true;
    // With the compression rule off, a window cut at the length limit gets no fallback verdict.
    options.compressionRatioThreshold = std::nullopt;

    // The token list stops at 223 tokens, whatever the step limit asks for; the finalize adds the end.
    options.sampleLength = 100000;
    auto full = decode(*decoder, options);
    // 224 is the cache length: 223 tokens from the prompt and the loop, plus kEnd appended at the
    // end.
    EXPECT_EQ(full.tokens.size(), 224u);
    EXPECT_EQ(full.tokens.back(), kEnd);
    EXPECT_FALSE(full.fallback.has_value());

    // A step limit at or below the prefilled index runs no step.
    options.sampleLength = 0;
    auto none = decode(*decoder, options);
    EXPECT_EQ(none.tokens, (Tokens{kStart, kEnglish, kTranscribe, kNoTimestamps, kEnd}));
    EXPECT_EQ(none.timings->totalDecodingLoops, 0);
    EXPECT_EQ(none.timings->decodingLoop, 0);
    // firstTokenTime stays at its DBL_MAX start when no token was sampled.
    EXPECT_EQ(none.timings->firstTokenTime, DBL_MAX);

    // The sampler completes at the first sampled step: the prompt and the end token.
    ScriptedDecoder ending;
    // kEnd comes at position 3, the first sampled one, so no text token is added.
    ending.tokens = {X, X, X, kEnd};
    auto ended = decode(*load(ending), options);
    EXPECT_EQ(ended.tokens, (Tokens{kStart, kEnglish, kTranscribe, kNoTimestamps, kEnd}));
    EXPECT_EQ(ended.timings->firstTokenTime, DBL_MAX);
    // With no text tokens, the average log-probability is 0.
    EXPECT_EQ(ended.avgLogProb, 0.0f);
}

TEST_F(TextDecoderTest, AShortCacheIsNeverWrittenPastItsEnd) {
    // Loaded behind the contract check's back: a model with a 16-position cache.
    ScriptedDecoder script;
    for (int64_t i = 0; i < 300; ++i) script.tokens.push_back(2000 + i);
    script.cacheLength = 16;
    script.write(scratch.path() / "Short.mlmodelc");
    TextDecoder decoder([](std::function<void()> job) { job(); });
    // setModel takes the model as it is, without loadModel's check on the cache size, which would
    // refuse a 16-position cache.
    decoder.setModel(coreml::MLModel::load(scratch.path() / "Short.mlmodelc"));
    decoder.setTokenizer(tokenizer);
    DecodingOptions options;
    // The limit asks for more steps than the cache holds, so the cache bound must end the loop.
    options.sampleLength = 224;
    options.withoutTimestamps = true;
    auto inputs = decoder.prepareDecoderInputs({kStart});
    decoder.prefillDecoderInputs(inputs, options);
    GreedyTokenSampler sampler(Float16(0), kEnd, options);
    const auto result = decoder.decodeText(encoderOutput(), inputs, sampler, options);
    EXPECT_EQ(result.timings->totalKVUpdateRuns, 15);  // positions 0 ... 14; mask position 15 is the last
    EXPECT_EQ(inputs->kvCacheUpdateMask()->value(15), 1);
}

// loadModel checks the model's inputs and outputs before taking it, and leaves model() empty when
// it refuses one.
TEST_F(TextDecoderTest, LoadRefusesModelsOutsideTheContract) {
    ScriptedDecoder shortCache;
    shortCache.cacheLength = 100;
    shortCache.write(scratch.path() / "Short.mlmodelc");
    TextDecoder refused;
    expectError([&] { refused.loadModel(scratch.path() / "Short.mlmodelc", coreml::MLComputeUnits::cpuOnly, false); },
                WhisperError::Case::modelsUnavailable,
                "TextDecoder model cannot be used: its cache holds 100 positions, at least 224 are needed");
    EXPECT_FALSE(refused.model());
    // Alignment weights over another window than the encoder output's.
    coreml::ModelFolderWriter writer("test.scriptedDecoder");
    // Every input and output matches the scripted decoder except the alignment weights, which span
    // 1500 frames against an eight-frame encoder output.
    writer.hyperParameters(R"({"tokens": []})")
        .addInput("input_ids", MLMultiArrayDataType::int32, {1})
        .addInput("cache_length", MLMultiArrayDataType::int32, {1})
        .addInput("key_cache", MLMultiArrayDataType::float16, {1, 4, 1, 224})
        .addInput("value_cache", MLMultiArrayDataType::float16, {1, 4, 1, 224})
        .addInput("kv_cache_update_mask", MLMultiArrayDataType::int32, {1, 224})
        .addInput("encoder_output_embeds", MLMultiArrayDataType::float16, {1, 6, 1, 8})
        .addInput("decoder_key_padding_mask", MLMultiArrayDataType::float16, {1, 224})
        .addOutput("logits", MLMultiArrayDataType::float16, {1, 1, kVocabulary})
        .addOutput("key_cache_updates", MLMultiArrayDataType::float16, {1, 4, 1, 1})
        .addOutput("value_cache_updates", MLMultiArrayDataType::float16, {1, 4, 1, 1})
        .addOutput("alignment_heads_weights", MLMultiArrayDataType::float16, {1, 1500})
        .write(scratch.path() / "Frames.mlmodelc");
    TextDecoder decoder;
    expectError([&] { decoder.loadModel(scratch.path() / "Frames.mlmodelc", coreml::MLComputeUnits::cpuOnly, false); },
                WhisperError::Case::modelsUnavailable,
                "TextDecoder model cannot be used: its alignment weights must cover the encoder output's 8 frames");
    EXPECT_FALSE(decoder.model());
}

TEST_F(TextDecoderTest, FallbackVerdicts) {
    DecodingOptions options;
    options.usePrefillCache = false;
    options.withoutTimestamps = true;
    options.firstTokenLogProbThreshold = -1.0f;
    // A peak of 9 over 51864 zeros gives the favoured token a log-probability of about -2. The first
    // token sampled is the one predicted after the last prompt token, at position 3.
    ScriptedDecoder weakFirst;
    weakFirst.tokens = {X, X, X, 100, 101, kEnd};
    weakFirst.peaks = {20, 20, 20, 9, 20, 20};
    const auto early = decode(*load(weakFirst), options);
    // The verdict ends the window at once: the result holds only the prompt and kEnd, without the
    // weak token or anything after it.
    EXPECT_EQ(early.fallback, (DecodingFallback{true, "firstTokenLogProbThreshold"}));
    EXPECT_EQ(early.tokens, (Tokens{kStart, kEnglish, kTranscribe, kNoTimestamps, kEnd}));

    ScriptedDecoder weakLater = weakFirst;
    weakLater.peaks = {20, 20, 20, 20, 9, 20};
    const auto later = decode(*load(weakLater), options);
    // A weak token after the first does not meet the first-token rule, so the window keeps its
    // text.
    EXPECT_EQ(later.tokens, (Tokens{kStart, kEnglish, kTranscribe, kNoTimestamps, 100, 101, kEnd}));
    EXPECT_FALSE(later.fallback.has_value());

    // A negative no-speech threshold reads as silence before the quality rules.
    options.noSpeechThreshold = -0.5f;
    // 0.5 is above any log-probability, so the log-probability rule would apply, but the negative
    // no-speech threshold gets in first.
    options.logProbThreshold = 0.5f;
    EXPECT_EQ(decode(*load(weakLater), options).fallback, (DecodingFallback{false, "silence"}));
    // With a threshold of 0.6, silence no longer applies and the log-probability rule gives the
    // verdict.
    options.noSpeechThreshold = 0.6f;
    EXPECT_EQ(decode(*load(weakLater), options).fallback, (DecodingFallback{true, "logProbThreshold"}));
}

TEST_F(TextDecoderTest, FirstTokenCheckJudgesTheFirstSampledToken) {
    // Predictions at forced prompt positions are discarded (position 0 is the language slot when no
    // prompt is prefilled): an unsure one must not fail the window.
    struct Case {
        const char* name;
        size_t weakPosition;
        std::optional<Tokens> prefix;
        bool tooLow;
    };
    // Only the position right after the last forced token counts as the first sampled token:
    // position 3, or 4 with a prefix. A weak prediction in a forced or prefix slot is discarded
    // along with its log-probability.
    const std::vector<Case> cases = {
        {"language slot", 0, std::nullopt, false},
        {"task slot", 1, std::nullopt, false},
        {"last forced slot", 2, std::nullopt, false},
        {"first sampled token", 3, std::nullopt, true},
        {"second sampled token", 4, std::nullopt, false},
        {"prefix slot", 3, Tokens{50}, false},
        {"first sampled token after a prefix", 4, Tokens{50}, true},
    };
    for (const auto& c : cases) {
        DecodingOptions options;
        options.usePrefillCache = false;
        options.withoutTimestamps = true;
        options.firstTokenLogProbThreshold = -1.0f;
        options.prefixTokens = c.prefix;
        ScriptedDecoder script;
        // The prefix adds one forced position, so the script needs one more discarded entry before
        // the text.
        script.tokens = c.prefix ? Tokens{X, X, X, X, 100, 101, kEnd} : Tokens{X, X, X, 100, 101, kEnd};
        script.peaks.assign(script.tokens.size(), 20);
        script.peaks[c.weakPosition] = 9;
        const auto result = decode(*load(script), options);
        // A too-low window keeps the prefix but none of the sampled text.
        EXPECT_EQ(result.fallback == (DecodingFallback{true, "firstTokenLogProbThreshold"}), c.tooLow) << c.name;
        Tokens text = c.prefix.value_or(Tokens{});
        if (!c.tooLow) text.insert(text.end(), {100, 101});
        EXPECT_EQ(textOnly(result.tokens), text) << c.name;
    }
}

TEST_F(TextDecoderTest, LanguageAndTemperatureOfTheResult) {
    ScriptedDecoder script;
    script.tokens = {X, X, X, 100, kEnd};
    auto decoder = load(script);
    DecodingOptions options;
    options.usePrefillCache = false;
    options.language = "de";
    // The forced language becomes the result's language.
    auto german = decode(*decoder, options);
    EXPECT_EQ(german.language, "de");
    EXPECT_EQ(german.languageProbs, (std::map<std::string, float>{{"de", 0.0f}}));

    // Half-precision temperatures come back rounded to three places: 0.2 is stored as 0.19995.
    options.temperature = 0.7f;
    for (float temperature : {0.2f, 0.4f, 0.6f, 0.8f, 1.0f}) {
        // Each of these temperatures except 1.0 changes when stored as half precision, so the
        // equality below holds only if the result rounds back. 1.0 is exact and is compared with 0
        // instead, so the assertion holds for it.
        ASSERT_NE(static_cast<float>(static_cast<Float16>(temperature)), temperature == 1.0f ? 0.0f : temperature);
        // The result reports the sampler's temperature, not the 0.7 in the options.
        EXPECT_EQ(decode(*decoder, options, temperature).temperature, temperature);
    }
    // No language option and no language token: English.
    options.language.reset();
    options.withoutTimestamps = true;
    auto english = load(script, false);
    const auto plain = decode(*english, options);
    // With a two-token prompt, position 1 is already sampled, so the X entries the script gives at
    // positions 1 and 2 now become text.
    EXPECT_EQ(plain.tokens, (Tokens{kStart, kNoTimestamps, X, X, 100, kEnd}));
    EXPECT_EQ(plain.language, "en");
    EXPECT_EQ(plain.languageProbs, (std::map<std::string, float>{{"en", 0.0f}}));
}

TEST_F(TextDecoderTest, FiltersOfAWindow) {
    auto decoder = load({});
    // own is a filter set on the decoder itself; createLogitsFilters puts such filters first and
    // then adds those the options call for.
    auto own = std::make_shared<SuppressTokensFilter>(Tokens{1});
    decoder->setLogitsFilters(std::vector<std::shared_ptr<LogitsFiltering>>{own});
    DecodingOptions options;
    options.suppressBlank = false;
    options.supressTokens = {};
    options.withoutTimestamps = true;
    // With blank suppression, suppressed tokens and timestamps all off, only the decoder's own
    // filter comes back.
    EXPECT_EQ(decoder->createLogitsFilters(options, 3, 4, *tokenizer), (std::vector<std::shared_ptr<LogitsFiltering>>{own}));

    options.suppressBlank = true;
    options.supressTokens = {7, kEnd, 8};
    options.withoutTimestamps = false;
    options.maxInitialTimestamp = 1.0f;
    const auto filters = decoder->createLogitsFilters(options, 3, 4, *tokenizer);
    ASSERT_EQ(filters.size(), 4u);
    // The second of the two numbers passed, 4, becomes the sample-begin of the blank and timestamp
    // filters.
    EXPECT_EQ(dynamic_cast<SuppressBlankFilter&>(*filters[1]).sampleBegin(), 4);
    // kEnd is taken out of the suppressed ids, and the others keep their order.
    EXPECT_EQ(dynamic_cast<SuppressTokensFilter&>(*filters[2]).suppressTokens(), (Tokens{7, 8}));
    const auto& timestamps = dynamic_cast<TimestampRulesFilter&>(*filters[3]);
    EXPECT_EQ(timestamps.sampleBegin(), 4);
    // A maximum initial timestamp of 1.0 becomes index 50.
    EXPECT_EQ(timestamps.maxInitialTimestampIndex(), 50);
    // The timestamp filter takes the decoder's multilingual flag, which load set.
    EXPECT_TRUE(timestamps.isModelMultilingual());
}

TEST_F(TextDecoderTest, SuppressBlankFiresAtTheFirstSampledToken) {
    ScriptedDecoder script;
    script.tokens = {X, X, X, 220, 220, kEnd};  // a lone space first, with or without a prefilled prompt
    DecodingOptions options;
    options.withoutTimestamps = true;
    options.firstTokenLogProbThreshold = std::nullopt;
    options.suppressBlank = true;
    options.usePrefillCache = false;
    auto decoder = load(script);
    // Forbidden at the first sampled position, the most likely remaining token (id 0) comes instead.
    EXPECT_EQ(decode(*decoder, options).tokens, (Tokens{kStart, kEnglish, kTranscribe, kNoTimestamps, 0, 220, kEnd}));

    // The same script runs again with the prompt in a three-position prefilled cache, and blank
    // suppression must still fire at the first sampled position.
    auto recording = std::make_shared<RecordingDecoder>([](std::function<void()> job) { job(); });
    script.write(scratch.path() / "Prefilled.mlmodelc");
    recording->loadModel(scratch.path() / "Prefilled.mlmodelc", coreml::MLComputeUnits::cpuOnly, false);
    recording->setTokenizer(tokenizer);
    recording->setIsModelMultilingual(true);
    recording->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
    options.usePrefillCache = true;
    auto inputs = inputsFor(*recording, options);
    ASSERT_EQ(inputs->cacheLength()->value(0), 3);
    GreedyTokenSampler sampler(Float16(0), kEnd, options);
    EXPECT_EQ(recording->decodeText(encoderOutput(), inputs, sampler, options).tokens,
              (Tokens{kStart, kEnglish, kTranscribe, kNoTimestamps, 0, 220, kEnd}));
}

TEST_F(TextDecoderTest, EarlyStopFromTheCallback) {
    ScriptedDecoder script;
    for (int64_t i = 0; i < 50; ++i) script.tokens.push_back(i < 3 ? X : 500 + i);
    auto decoder = load(script);
    DecodingOptions options;
    options.usePrefillCache = false;
    options.withoutTimestamps = true;

    // False at every step: ignored at the forced positions 0 to 2, honoured from position 3 on.
    std::vector<size_t> seen;
    auto stopped = decode(*decoder, options, 0, [&](const TranscriptionProgress& p) -> std::optional<bool> {
        seen.push_back(p.tokens.size());
        return false;
    });
    // Each report carries the tokens so far. At the three forced positions that is the whole
    // four-token prompt, then five once 503 is sampled, where the false answer stops the window.
    EXPECT_EQ(seen, (std::vector<size_t>{4, 4, 4, 5}));
    // The stop keeps the token just sampled and closes the list with kEnd.
    EXPECT_EQ(stopped.tokens, (Tokens{kStart, kEnglish, kTranscribe, kNoTimestamps, 503, kEnd}));

    // True or nothing never stops; false once the text holds two tokens does.
    auto late = decode(*decoder, options, 0, [&](const TranscriptionProgress& p) -> std::optional<bool> {
        // Below six tokens the callback answers true or nothing in turn, and neither stops the
        // loop.
        if (p.tokens.size() < 6) return p.tokens.size() % 2 == 0 ? std::optional<bool>(true) : std::nullopt;
        // Each report carries the text of its own tokens and the first window's id.
        EXPECT_EQ(p.text, tokenizer->decode(p.tokens));
        EXPECT_EQ(p.windowId, 0);
        return false;
    });
    // The stop comes at six tokens, the prompt plus two text tokens, and kEnd closes the list.
    EXPECT_EQ(late.tokens, (Tokens{kStart, kEnglish, kTranscribe, kNoTimestamps, 503, 504, kEnd}));
}

TEST_F(TextDecoderTest, DecodingErrors) {
    ScriptedDecoder script;
    script.tokens = {X, X, X, 100, kEnd};
    auto decoder = load(script);
    DecodingOptions options;
    options.usePrefillCache = false;
    auto inputs = inputsFor(*decoder, options);
    GreedyTokenSampler sampler(Float16(0), kEnd, options);

    // A null encoder output is refused as an input-preparation failure.
    expectError([&] { decoder->decodeText(nullptr, inputs, sampler, options); },
                WhisperError::Case::prepareDecoderInputsFailed, "Input must be MLMultiArray");
    struct Other : TextDecoderInputType {};
    // predictLogits accepts only the multi-array input type; any other subclass fails.
    expectError([&] { decoder->predictLogits(Other{}); }, WhisperError::Case::transcriptionFailed,
                "Input must be TextDecoderMLMultiArrayInputType");

    // Inputs prepared from an empty prompt give the loop nothing to start from.
    auto empty = decoder->prepareDecoderInputs({});
    expectError([&] { decoder->decodeText(encoderOutput(), empty, sampler, options); }, WhisperError::Case::decodingFailed,
                "The decoder's initial prompt is empty");

    // This model has no cache update outputs and goes in through setModel, so loadModel's checks
    // are skipped and decodeText reports the missing updates itself.
    ScriptedDecoder noUpdates = script;
    noUpdates.withCacheUpdates = false;
    noUpdates.write(scratch.path() / "NoUpdates.mlmodelc");
    TextDecoder bare;
    bare.setModel(coreml::MLModel::load(scratch.path() / "NoUpdates.mlmodelc"));
    bare.setTokenizer(tokenizer);
    expectError([&] { bare.decodeText(encoderOutput(), inputsFor(bare, options), sampler, options); },
                WhisperError::Case::decodingFailed, "The decoder model gave no key and value cache updates");

    // Cancelled before the next prediction.
    std::stop_source source;
    // The stop is requested before the call, so the scope's token is already stopped when
    // decodeText starts. The throw is a CancellationError, not a WhisperError.
    source.request_stop();
    {
        foundation::CancellationScope scope(source.get_token());
        EXPECT_THROW(decoder->decodeText(encoderOutput(), inputsFor(*decoder, options), sampler, options),
                     foundation::CancellationError);
    }

    // Once the model is unloaded, decodeText fails at the logits, and detectLanguage fails earlier
    // when reading the logits size.
    decoder->unloadModel();
    expectError([&] { decoder->decodeText(encoderOutput(), inputs, sampler, options); },
                WhisperError::Case::decodingLogitsFailed, "Unable to decode logits");
    expectError([&] { decoder->detectLanguage(encoderOutput(), inputs, sampler, options, Float16(0)); },
                WhisperError::Case::modelsUnavailable, "Failed to read logits size from model");
    // With both tokenizer and model gone, the tokenizer error is the one reported, so the
    // tokenizer is checked first.
    decoder->setTokenizer(nullptr);
    expectError([&] { decoder->decodeText(encoderOutput(), inputs, sampler, options); },
                WhisperError::Case::tokenizerUnavailable, "Tokenizer is unavailable");
}

namespace {

// Reads the German token as a code the engine does not know.
class OddLanguageTokenizer : public FakeWhisperTokenizer {
public:
    std::string decode(const std::vector<int64_t>& tokens) const override {
        // Only the lone German token reads as "<|zz|>"; every other list decodes as in the fake
        // tokenizer.
        return tokens == std::vector<int64_t>{kGerman} ? "<|zz|>" : FakeWhisperTokenizer::decode(tokens);
    }
};

}  // namespace

TEST_F(TextDecoderTest, LanguageDetection) {
    ScriptedDecoder script;
    script.tokens = {kGerman};
    auto decoder = load(script);
    DecodingOptions options;
    auto inputs = decoder->prepareDecoderInputs({kStart});
    // The cache length is stale on purpose: detection must start from position 0 whatever the
    // inputs hold.
    inputs->cacheLength()->setValue(0, 5);
    GreedyTokenSampler sampler(Float16(0), kEnd, options);
    const auto result = decoder->detectLanguage(encoderOutput(), inputs, sampler, options, Float16(0));
    EXPECT_EQ(result.language, "de");
    ASSERT_EQ(result.languageProbs.size(), 1u);
    EXPECT_NEAR(result.languageProbs.at("de"), 0.0f, 1e-3f);
    EXPECT_TRUE(result.tokens.empty());
    EXPECT_FALSE(result.cache || result.fallback);
    // Detection leaves the inputs reset, with cache length 0 and kStart as the input id.
    EXPECT_EQ(inputs->cacheLength()->value(0), 0);
    EXPECT_EQ(inputs->inputIds()->value(0), kStart);

    // A text token scripted first: only language tokens remain, the first of them wins.
    ScriptedDecoder text;
    text.tokens = {100};
    // The language filter leaves only language tokens; with all of them equally likely, the first,
    // English, is chosen.
    EXPECT_EQ(load(text)->detectLanguage(encoderOutput(), inputs, sampler, options, Float16(0)).language, "en");

    decoder->setTokenizer(std::make_shared<OddLanguageTokenizer>());
    decoder->unloadModel();  // forgets the language filter built with the other tokenizer's languages
    decoder = load(script);
    decoder->setTokenizer(std::make_shared<OddLanguageTokenizer>());
    LogCapture log(pellux::Logging::LogLevel::error);
    // zz is not an engine language, so the result falls back to English while the probabilities
    // keep the detected code, and one error is logged.
    const auto odd = decoder->detectLanguage(encoderOutput(), inputs, sampler, options, Float16(0));
    EXPECT_EQ(odd.language, "en");
    EXPECT_TRUE(odd.languageProbs.contains("zz"));
    EXPECT_EQ(log.messages, std::vector<std::string>{"Detected language zz is not supported, defaulting to en"});
}

TEST_F(TextDecoderTest, CacheCopies) {
    auto tensor = MLMultiArray::make({6, 3}, MLMultiArrayDataType::float16);
    auto slice = MLMultiArray::make({1, 3}, MLMultiArrayDataType::float16);
    for (int64_t i = 0; i < 3; ++i) slice->setValue(i, i + 1);
    // Position 4's weights go into row 5, one row past the position.
    TextDecoding::updateAlignmentWeights(*tensor, *slice, 4);
    for (int64_t r = 0; r < 6; ++r)
        for (int64_t c = 0; c < 3; ++c) EXPECT_EQ(tensor->value({r, c}), r == 5 ? c + 1 : 0);
    // Position 5 would need row 6 of a six-row tensor.
    expectError([&] { TextDecoding::updateAlignmentWeights(*tensor, *slice, 5); }, WhisperError::Case::decodingFailed,
                "Alignment weights for position 5 do not fit the alignment tensor");

    auto keys = MLMultiArray::make({1, 2, 1, 4}, MLMultiArrayDataType::float16);
    auto values = MLMultiArray::make({1, 2, 1, 4}, MLMultiArrayDataType::float16);
    auto update = MLMultiArray::make({1, 2, 1, 2}, MLMultiArrayDataType::float16);
    for (int64_t i = 0; i < 4; ++i) update->setValue(i, i + 1);
    // A two-position slice at position 2 fills positions 2 and 3 of each row in both caches: row 0
    // gets 1, 2 and row 1 gets 3, 4.
    TextDecoding::updateKVCache(*keys, *update, *values, *update, 2);
    EXPECT_EQ(keys->floatValues(), (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4}));
    // A slice at position 3 would cover positions 3 and 4, running past a four-position cache.
    expectError([&] { TextDecoding::updateKVCache(*keys, *update, *values, *update, 3); }, WhisperError::Case::decodingFailed,
                "A cache slice of 2 positions at 3 does not fit a cache of 4");
}

TEST_F(TextDecoderTest, RandomWhisperModelKeepsItsCacheProtocol) {
    coreml::whisper::TestModelOptions modelOptions;
    modelOptions.writeTokenizer = false;
    coreml::whisper::writeTestModel(scratch.path(), modelOptions);
    auto decoder = std::make_shared<TextDecoder>([](std::function<void()> job) { job(); });
    decoder->loadModel(scratch.path() / "TextDecoder.mlmodelc", coreml::MLComputeUnits::cpuOnly, false);
    decoder->setTokenizer(tokenizer);
    decoder->setIsModelMultilingual(true);
    ASSERT_TRUE(decoder->supportsWordTimestamps());

    auto encoder = MLMultiArray::make({1, 64, 1, 1500}, MLMultiArrayDataType::float16);
    // A smooth, fixed encoder output means both runs see the same input.
    for (int64_t i = 0; i < encoder->count(); ++i) encoder->setValue(i, std::sin(0.001 * static_cast<double>(i)));
    DecodingOptions options;
    options.sampleLength = 24;
    options.firstTokenLogProbThreshold = std::nullopt;  // a random model is never sure of anything
    auto inputs = decoder->prepareDecoderInputs({kStart});
    decoder->prefillDecoderInputs(inputs, options);
    GreedyTokenSampler sampler(Float16(0), kEnd, options);
    const auto first = decoder->decodeText(encoder, inputs, sampler, options);
    // Every step that ran wrote one cache position, so the step count marks the first unwritten
    // position.
    const auto steps = static_cast<int64_t>(first.timings->totalKVUpdateRuns);
    ASSERT_GT(steps, 0);
    // Every position the loop ran holds keys; none after it.
    EXPECT_NE(inputs->keyCache()->value({0, 0, 0, steps - 1}), 0);
    EXPECT_EQ(inputs->keyCache()->value({0, 0, 0, steps}), 0);

    // Reset to the (empty) prefilled state, the same window decodes to the same tokens.
    inputs->reset(0, Constants::maxTokenContext);
    const auto second = decoder->decodeText(encoder, inputs, sampler, options);
    // Greedy decoding at temperature 0 over the same input must repeat itself exactly. That holds
    // only if the reset cleared all the state the first run left behind.
    EXPECT_EQ(second.tokens, first.tokens);
    EXPECT_EQ(second.tokenLogProbs, first.tokenLogProbs);
}

// Reports run off the decoding thread (on the shared pool) but every one made reaches the callback,
// in order, before decodeText returns, and none after: also when no pool thread is free to take them.
TEST_F(TextDecoderTest, ProgressRunsOnThePoolAndEveryReportArrivesBeforeTheResult) {
    ScriptedDecoder script;
    script.tokens = {X, X, X, 100, 101, 102, kEnd};
    script.write(scratch.path() / "Pool.mlmodelc");
    // Without an executor argument, progress goes to the shared task pool.
    auto decoder = std::make_shared<TextDecoder>();  // progress on the shared task pool
    decoder->loadModel(scratch.path() / "Pool.mlmodelc", coreml::MLComputeUnits::cpuOnly, false);
    decoder->setTokenizer(tokenizer);
    DecodingOptions options;
    options.usePrefillCache = false;
    auto inputs = inputsFor(*decoder, options);
    GreedyTokenSampler sampler(Float16(0), kEnd, options);

    // Collects reports across pool threads. busy is set while a callback runs, so a second
    // callback starting in that time sets concurrent.
    struct Record {
        std::mutex mutex;
        std::vector<size_t> tokenCounts;  // of each report, in delivery order
        bool concurrent = false;          // two reports delivered at once
        bool busy = false;
    };
    auto recordInto = [](Record& record, std::optional<bool> answer) {
        return [&record, answer](const TranscriptionProgress& progress) {
            {
                std::lock_guard lock(record.mutex);
                record.concurrent |= record.busy;
                record.busy = true;
            }
            // The sleep widens the window in which two deliveries could overlap.
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // a callback that takes its time
            std::lock_guard lock(record.mutex);
            record.busy = false;
            record.tokenCounts.push_back(progress.tokens.size());
            return answer;
        };
    };
    // One report per step that updated the cache, the tokens so far growing by one each time.
    const std::vector<size_t> everyStep{2, 3, 4, 5, 6, 7};

    Record onPool;
    // Answering true never stops the window: four prompt tokens, three text tokens and kEnd.
    const auto result = decoder->decodeText(encoderOutput(), inputs, sampler, options, recordInto(onPool, true));
    EXPECT_EQ(result.tokens.size(), 8u);
    {
        std::lock_guard lock(onPool.mutex);
        EXPECT_EQ(onPool.tokenCounts, everyStep);
        EXPECT_FALSE(onPool.concurrent);
    }

    // Every pool thread held: the decoder delivers its window's reports itself before it returns, and
    // the jobs that run once the pool is free deliver nothing more.
    auto& pool = foundation::TaskPool::shared();
    std::atomic<bool> release{false};
    std::atomic<size_t> held{0};
    // Fills every pool thread with a job that spins until release, then waits until each has
    // started, so no pool thread can take the decoder's report jobs.
    for (size_t i = 0; i < pool.threadCount(); ++i) {
        pool.post([&] {
            ++held;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    while (held < pool.threadCount()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Record whileBusy;
    auto again = inputsFor(*decoder, options);
    // Each report answers false, yet the window runs to its end.
    const auto busyResult = decoder->decodeText(encoderOutput(), again, sampler, options, recordInto(whileBusy, false));
    EXPECT_EQ(busyResult.tokens.size(), 8u);  // the early stop asked for by the reports came after the last step
    std::vector<size_t> atReturn;
    {
        std::lock_guard lock(whileBusy.mutex);
        atReturn = whileBusy.tokenCounts;
    }
    // All six reports arrived before decodeText returned, delivered without any pool thread.
    EXPECT_EQ(atReturn, everyStep);
    // The decoder is destroyed before the pool is released, so its queued jobs run after it is
    // gone.
    decoder.reset();
    release = true;
    std::atomic<bool> drained{false};
    // Once this later job has run, the short pause after it gives the earlier jobs time to finish.
    pool.post([&] { drained = true; });
    while (!drained) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(whileBusy.mutex);
    // Still six reports: the late jobs added nothing.
    EXPECT_EQ(whileBusy.tokenCounts, everyStep);
}

// A window that fails drops the reports no job has taken: none reaches the callback after the error.
TEST_F(TextDecoderTest, AFailedWindowDeliversNoReportAfterItsError) {
    ScriptedDecoder script;
    script.tokens = {X, X, X, 100, 101, 102, kEnd};
    script.write(scratch.path() / "Held.mlmodelc");
    // An executor that has not got round to its jobs yet; the first one also stops the decoding job,
    // so the window ends with an error at its next step.
    std::stop_source stop;
    std::vector<std::function<void()>> jobs;
    // Holds each job instead of running it and requests the stop. The next step then throws while
    // every report is still undelivered.
    auto decoder = std::make_shared<TextDecoder>([&](std::function<void()> job) {
        jobs.push_back(std::move(job));
        stop.request_stop();
    });
    decoder->loadModel(scratch.path() / "Held.mlmodelc", coreml::MLComputeUnits::cpuOnly, false);
    decoder->setTokenizer(tokenizer);
    DecodingOptions options;
    options.usePrefillCache = false;
    auto inputs = inputsFor(*decoder, options);
    GreedyTokenSampler sampler(Float16(0), kEnd, options);

    int reports = 0;
    {
        foundation::CancellationScope scope(stop.get_token());
        EXPECT_THROW(decoder->decodeText(encoderOutput(), inputs, sampler, options,
                                         [&](const TranscriptionProgress&) {
                                             ++reports;
                                             return std::optional<bool>(true);
                                         }),
                     foundation::CancellationError);
    }
    // The decoder did hand jobs to the executor before it failed.
    EXPECT_FALSE(jobs.empty());
    for (auto& job : jobs) job();
    // Run after the error, the held jobs deliver nothing.
    EXPECT_EQ(reports, 0);
}
