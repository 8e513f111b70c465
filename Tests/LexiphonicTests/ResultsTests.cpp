/*
 * Checks the transcription and decoding result models: how a result gathers its segments' words,
 * that its properties stay consistent under concurrent changes, and the JSON each model writes and
 * reads back. It also covers segment and word equality and hashing, the order in which
 * DecodingFallback::make applies its rules, and the empty defaults of results, caches and
 * progress. Two helpers build a segment and a word with every field set, so an encoding shows
 * every key. A third helper turns any value with an encode(JSONWriter&) member into its JSON text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <unordered_set>

#include "Lexiphonic/Core/Models/DecodingResult.hpp"
#include "Lexiphonic/Core/Models/TranscriptionResult.hpp"
#include "Lexiphonic/Utilities/Coding.hpp"

using namespace lexiphonic;

namespace {

// Only the text and the two times vary. The token list {1, 2} and the last field, 0.9, are the
// same for every word, so two words built from the same arguments compare and hash equal, as the
// set at the end of EqualityHashingAndDuration relies on.
WordTiming fullWord(std::string text, float start, float end) { return WordTiming{std::move(text), {1, 2}, start, end, 0.9f}; }

// Every field gets a non-default value so an encoding shows each key. words stays absent unless
// given, and the encoders and equality treat an absent list differently from an empty one.
TranscriptionSegment fullSegment(int64_t id, float start, float end, std::string text,
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
    TranscriptionSegment s;
    s.id = id;
    s.seek = 0;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.tokens = {50364, 400};
    // There is one log-probability map per token. The second map holds two ids, and the expected
    // JSON in EncodedForms lists them with 7 before 400, in ascending numeric order rather than
    // text order.
    s.tokenLogProbs = {{{50364, -0.5f}}, {{400, -0.25f}, {7, -3.0f}}};
    s.temperature = 0.2f;
    s.avgLogprob = -0.4f;
    s.compressionRatio = 1.5f;
    s.noSpeechProb = 0.1f;
    s.words = std::move(words);
    return s;
}

template <class T>
std::string encodedJSON(const T& value) {
    foundation::JSONWriter writer;
    value.encode(writer);
    return writer.str();
}

}  // namespace

// allWords concatenates the words of the segments in their order and skips segments without words.
// An empty result gives nothing, and so do segments whose words are absent or an empty list.
TEST(TranscriptionResultTests, AllWordsCollectsSegmentWordsInOrder) {
    TranscriptionResult empty("", {}, "en", TranscriptionTimings());
    EXPECT_TRUE(empty.allWords().empty());

    TranscriptionResult noWords("a b", {fullSegment(0, 0, 1, "a"), fullSegment(1, 1, 2, "b", std::vector<WordTiming>{})}, "en",
                                TranscriptionTimings());
    EXPECT_TRUE(noWords.allWords().empty());

    // The segments hold two words, then none, then one: three words in all, first "one" and last
    // "three", so the skipped middle segment does not break the order.
    TranscriptionResult mixed("", {fullSegment(0, 0, 1, "a", std::vector{fullWord("one", 0, 0.5f), fullWord("two", 0.5f, 1)}),
                                   fullSegment(1, 1, 2, "b"), fullSegment(2, 2, 3, "c", std::vector{fullWord("three", 2, 3)})},
                              "en", TranscriptionTimings());
    auto words = mixed.allWords();
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].word, "one");
    EXPECT_EQ(words[2].word, "three");
}

TEST(TranscriptionResultTests, PropertiesAreIndependentlyLocked) {
    auto result = std::make_shared<TranscriptionResult>("", std::vector<TranscriptionSegment>{}, "en",
                                                        TranscriptionTimings(), 2.5f);
    // The fifth constructor argument is the seek time, and it is read back unchanged.
    EXPECT_EQ(result->seekTime(), 2.5f);
    // Concurrent in-place changes of one property and writes of another neither tear nor lose updates.
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) result->setLanguage(i % 2 ? "de" : "en");
    });
    // modifyText changes the text in place under its lock. If the read and write of an append
    // could interleave with another update, some of the 1000 one-character appends would be lost
    // and the final length would fall short.
    for (int i = 0; i < 1000; ++i) result->modifyText([](std::string& t) { t += "x"; });
    writer.join();
    EXPECT_EQ(result->text().size(), 1000u);
    // Only the writer thread sets the language, so any value other than the two it writes would
    // mean a torn write.
    EXPECT_TRUE(result->language() == "en" || result->language() == "de");
}

TEST(TranscriptionResultTests, EncodedForms) {
    TranscriptionResult result("hi", {fullSegment(0, 1.25f, 3.5f, " hi")}, "en", TranscriptionTimings());
    auto json = encodedJSON(result);
    // The encoding must begin with exactly this text: keys in declaration order, floats in their
    // shortest form (-3, not -3.0), and an unset pipelineStart written as DBL_MAX, the value the
    // decoder tests treat as a time never set.
    EXPECT_EQ(json.find(R"({"text":"hi","segments":[{"id":0,"seek":0,"start":1.25,"end":3.5,"text":" hi",)"
                        R"("tokens":[50364,400],"tokenLogProbs":[{"50364":-0.5},{"7":-3,"400":-0.25}],)"
                        R"("temperature":0.2,"avgLogprob":-0.4,"compressionRatio":1.5,"noSpeechProb":0.1}],)"
                        R"("language":"en","timings":{"pipelineStart":1.7976931348623157e+308,)"),
              0u)
        << json;
    // The locked result writes an absent seek time as null; the plain struct omits the key
    // instead, as the next test shows.
    EXPECT_NE(json.find(R"("fullPipeline":0},"seekTime":null})"), std::string::npos) << json;

    // Round trips, including words and a present seek time.
    TranscriptionResultStruct value{"t", {fullSegment(3, 0, 1, "t", std::vector{fullWord("t", 0, 1)})}, "fr",
                                    TranscriptionTimings({.fullPipeline = 2}), 4.0f};
    // Encoding, then parsing and decoding, must give back equal segments (words included) and
    // equal timings, with fullPipeline 2 surviving the trip.
    auto back = TranscriptionResultStruct::decode(foundation::JSONDocument::parse(encodedJSON(value)).root());
    EXPECT_EQ(back.segments, value.segments);
    EXPECT_EQ(back.timings, value.timings);
    EXPECT_EQ(back.seekTime, 4.0f);
    // TranscriptionResult::decode returns a shared result, and the null seekTime in json decodes
    // to an empty optional.
    auto shared = TranscriptionResult::decode(foundation::JSONDocument::parse(json).root());
    EXPECT_EQ(shared->segments(), result.segments());
    EXPECT_FALSE(shared->seekTime());

    // A segment without words writes no "words" and reads back without them.
    auto plain = fullSegment(0, 0, 1, "x");
    auto plainJSON = encodedJSON(plain);
    EXPECT_EQ(plainJSON.find("words"), std::string::npos);
    EXPECT_FALSE(TranscriptionSegment::decode(foundation::JSONDocument::parse(plainJSON).root()).words);
}

// The two decoders differ on the seekTime key. The struct tolerates its absence, while the locked
// result requires the key to be present. A null value is accepted, as the noTimings document below
// shows by failing only for its missing timings.
TEST(TranscriptionResultTests, SeekTimeKeyIsRequiredOnlyForTheLockedResult) {
    TranscriptionResultStruct value{"t", {}, "en", TranscriptionTimings(), std::nullopt};
    auto json = encodedJSON(value);
    EXPECT_EQ(json.find("seekTime"), std::string::npos);
    auto document = foundation::JSONDocument::parse(json);
    EXPECT_FALSE(TranscriptionResultStruct::decode(document.root()).seekTime);
    try {
        TranscriptionResult::decode(document.root());
        ADD_FAILURE() << "decoded without seekTime";
    } catch (const DecodingError& error) {
        // The failure is reported as a missing key, not as a type mismatch.
        EXPECT_EQ(error.kind(), DecodingError::Case::keyNotFound);
    }
    // A missing timings member, or a log-probability key that is not an integer, fails too.
    auto noTimings = foundation::JSONDocument::parse(R"({"text":"","segments":[],"language":"en","seekTime":null})");
    EXPECT_THROW(TranscriptionResult::decode(noTimings.root()), DecodingError);
    auto badKey = foundation::JSONDocument::parse(
        R"({"id":0,"seek":0,"start":0,"end":1,"text":"","tokens":[],"tokenLogProbs":[{"a":1}],)"
        R"("temperature":0,"avgLogprob":0,"compressionRatio":0,"noSpeechProb":0})");
    // tokenLogProbs keys are read back as integers, so "a" cannot be a token id.
    EXPECT_THROW(TranscriptionSegment::decode(badKey.root()), DecodingError);
}

TEST(TranscriptionSegmentTests, EqualityHashingAndDuration) {
    auto a = fullSegment(0, 1, 2, "a");
    auto b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<TranscriptionSegment>{}(a), std::hash<TranscriptionSegment>{}(b));

    // Changing one log-probability inside a nested map is enough to make the segments unequal, so
    // equality compares the maps' contents.
    b.tokenLogProbs[1][400] = -0.3f;
    EXPECT_NE(a, b);
    b = a;
    b.words = std::vector<WordTiming>{};
    EXPECT_NE(a, b);  // absent words differ from an empty list

    // -0 equals 0 and hashes the same; NaN makes segments unequal.
    auto zero = fullSegment(0, 0.0f, 1, "z");
    auto negativeZero = fullSegment(0, -0.0f, 1, "z");
    EXPECT_EQ(zero, negativeZero);
    EXPECT_EQ(std::hash<TranscriptionSegment>{}(zero), std::hash<TranscriptionSegment>{}(negativeZero));
    auto nan = fullSegment(0, std::nanf(""), 1, "n");
    // A NaN start makes a segment unequal even to itself. Equality therefore compares float fields
    // by value with ==, not by their bits, and the same comparison is what lets -0 and 0 match
    // above.
    EXPECT_NE(nan, nan);

    // duration is end minus start with no clamping: 1.25 - 3.5 = -2.25.
    EXPECT_FLOAT_EQ(fullSegment(0, 3.5f, 1.25f, "").duration(), -2.25f);
    EXPECT_FLOAT_EQ(fullWord("w", 1, 1.5f).duration(), 0.5f);
    // Two of the three words are equal, so the set keeps two; WordTiming's hash and equality
    // agree.
    std::unordered_set<WordTiming> words{fullWord("w", 1, 2), fullWord("w", 1, 2), fullWord("v", 1, 2)};
    EXPECT_EQ(words.size(), 2u);
}

// DecodingFallback::make tries its rules in a fixed order, and the first that applies gives the
// verdict. A too-low first token asks for a fallback even when every threshold is unset. Then
// comes silence, which asks for none, then the compression ratio, then the average
// log-probability. Each comparison is strict, so values equal to the thresholds give no verdict,
// and NaN fails every comparison and also gives none.
TEST(DecodingFallbackTests, FirstApplicableRuleDecides) {
    DecodingOptions defaults;  // thresholds: compression 2.4, log-prob -1, no-speech 0.6
    DecodingOptions::Params unsetParams;
    unsetParams.compressionRatioThreshold = std::nullopt;
    unsetParams.logProbThreshold = std::nullopt;
    unsetParams.noSpeechThreshold = std::nullopt;
    // With all three thresholds unset, only the first-token flag can produce a verdict. Case 0 has
    // full no-speech, a huge compression ratio and a very low log-probability, and still gets
    // none.
    DecodingOptions unset(unsetParams);
    const float nan = std::nanf("");

    struct Case {
        const DecodingOptions* options;
        bool firstTokenTooLow;
        float noSpeech, compression, avgLogProb;
        std::optional<DecodingFallback> expected;
    };
    // Case 3 meets all three threshold rules at once and gets only the silence verdict, so silence
    // is checked before compression and log-probability.
    const std::vector<Case> cases = {
        {&unset, false, 1.0f, 100.0f, -100.0f, std::nullopt},
        {&unset, true, 0, 0, 0, DecodingFallback{true, "firstTokenLogProbThreshold"}},
        {&defaults, true, 0.9f, 3.0f, -2.0f, DecodingFallback{true, "firstTokenLogProbThreshold"}},
        {&defaults, false, 0.9f, 3.0f, -2.0f, DecodingFallback{false, "silence"}},
        {&defaults, false, 0.6f, 2.4f, -1.0f, std::nullopt},  // equal to the thresholds: nothing
        {&defaults, false, 0.1f, 2.5f, -2.0f, DecodingFallback{true, "compressionRatioThreshold"}},
        {&defaults, false, 0.1f, 1.0f, -1.5f, DecodingFallback{true, "logProbThreshold"}},
        {&defaults, false, nan, nan, nan, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(DecodingFallback::make(*c.options, c.firstTokenTooLow, c.noSpeech, c.compression, c.avgLogProb),
                  c.expected)
            << "case " << i;
    }
}

TEST(DecodingResultTests, EmptyResultsAndStateTexts) {
    // The empty result has no language, text, tokens or language probabilities, an average
    // log-probability of 0, and no cache, timings or fallback.
    auto empty = DecodingResult::emptyResults();
    EXPECT_TRUE(empty.language.empty() && empty.text.empty() && empty.tokens.empty() && empty.languageProbs.empty());
    EXPECT_EQ(empty.avgLogProb, 0.0f);
    EXPECT_FALSE(empty.cache || empty.timings || empty.fallback);
    DecodingCache cache;
    EXPECT_FALSE(cache.keyCache || cache.valueCache || cache.alignmentWeights);
    TranscriptionProgress progress;
    EXPECT_EQ(progress.windowId, 0);
    EXPECT_FALSE(progress.temperature || progress.avgLogprob || progress.compressionRatio);
    // description gives the display text of a state.
    EXPECT_EQ(description(TranscriptionState::convertingAudio), "Converting Audio");
    EXPECT_EQ(description(TranscriptionState::finished), "Finished");
}
