/*
 * Checks the transcription helpers: shifting a segment's times by an offset, formatting segments
 * as lines, matching word lists by prefix and suffix, and merging several results into one. The
 * helpers build bare words, segments and results. Each result gets 10 seconds of input audio and
 * one decoding window, and its modelLoading equals its pipelineStart, so every merged total can be
 * checked by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Lexiphonic/Utilities/TranscriptionUtilities.hpp"

using namespace lexiphonic;

namespace {

WordTiming bareWord(std::string text, float start = 0, float end = 0) {
    WordTiming w;
    w.word = std::move(text);
    w.start = start;
    w.end = end;
    return w;
}

TranscriptionSegment bareSegment(float start, float end, std::string text) {
    TranscriptionSegment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    return s;
}

std::shared_ptr<TranscriptionResult> result(std::string text, std::vector<TranscriptionSegment> segments, std::string language,
                                            double pipelineStart, double fullPipeline) {
    TranscriptionTimings timings;
    timings.pipelineStart = pipelineStart;
    timings.fullPipeline = fullPipeline;
    timings.inputAudioSeconds = 10;
    timings.totalDecodingWindows = 1;
    timings.modelLoading = pipelineStart;
    return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments), std::move(language), timings);
}

}  // namespace

TEST(TranscriptionUtilitiesTests, SegmentTimingsAndLines) {
    TranscriptionSegment s = bareSegment(1.0f, 2.0f, " text");
    s.words = std::vector<WordTiming>{bareWord(" text", 1.0f, 2.0f)};
    EXPECT_EQ(updateSegmentTimings(s, 0), s);
    // An offset of 30 s gives a seek of 480000, which is 30 × 16000 samples. Start, end and each
    // word's times all move by 30.
    const auto moved = updateSegmentTimings(s, 30);
    EXPECT_EQ(moved.seek, 480000);
    EXPECT_FLOAT_EQ(moved.start, 31);
    EXPECT_FLOAT_EQ(moved.end, 32);
    EXPECT_FLOAT_EQ((*moved.words)[0].start, 31);
    // A time whose sample count leaves the integer range is clamped, never undefined.
    EXPECT_EQ(updateSegmentTimings(s, std::numeric_limits<float>::infinity()).seek, std::numeric_limits<int64_t>::max());
    // NaN has no sample count, so the seek comes out as 0 rather than an arbitrary value.
    EXPECT_EQ(updateSegmentTimings(s, std::nanf("")).seek, 0);
    // A huge negative time clamps to the lowest int64, mirroring the infinity case.
    EXPECT_EQ(updateSegmentTimings(s, -1e30f).seek, std::numeric_limits<int64_t>::min());

    const std::vector<TranscriptionSegment> segments{bareSegment(1.5f, 2.25f, " Hello")};
    // The time span is printed with two decimals, followed by two spaces, one of which is the
    // text's own leading space.
    EXPECT_EQ(formatSegments(segments), (std::vector<std::string>{"[1.50 --> 2.25]  Hello"}));
    // Passing false drops the time span and leaves the raw text.
    EXPECT_EQ(formatSegments(segments, false), (std::vector<std::string>{" Hello"}));
    EXPECT_TRUE(formatSegments({}).empty());
}

TEST(TranscriptionUtilitiesTests, WordPrefixes) {
    const std::vector<WordTiming> first{bareWord(" Hello,"), bareWord("world"), bareWord("well-known"), bareWord("can't")};
    const std::vector<WordTiming> second{bareWord("hello", 1, 2), bareWord("World!", 2, 3), bareWord("well known"), bareWord("cant"), bareWord("more")};
    // Words match ignoring case, leading space, punctuation, apostrophes and a hyphen against a
    // space, so the first four pairs match and "more" does not.
    const auto prefix = findLongestCommonPrefix(first, second);
    ASSERT_EQ(prefix.size(), 4u);
    EXPECT_EQ(prefix[0], second[0]);  // the second list's own entries
    // The suffix holds the second list's entries after the common prefix.
    EXPECT_EQ(findLongestDifferentSuffix(first, second), (std::vector<WordTiming>{bareWord("more")}));
    EXPECT_TRUE(findLongestCommonPrefix({}, second).empty());
    EXPECT_EQ(findLongestDifferentSuffix({}, second), second);
    // Matching stops at the first mismatch, so the later equal "b" does not count.
    EXPECT_TRUE(findLongestCommonPrefix({bareWord("a"), bareWord("b")}, {bareWord("x"), bareWord("b")}).empty());
    // Canonically equivalent words match: precomposed and combining accents, and two spaces as one.
    EXPECT_EQ(findLongestCommonPrefix({bareWord("caf\u00e9")}, {bareWord("cafe\u0301")}).size(), 1u);
    EXPECT_EQ(findLongestCommonPrefix({bareWord("a  b")}, {bareWord("a b")}).size(), 1u);
}

TEST(TranscriptionUtilitiesTests, MergingResults) {
    auto a = result("A text", {bareSegment(0, 1, "a0"), bareSegment(1, 2, "a1")}, "de", 100, 5);
    auto b = result("B text", {bareSegment(30, 31, "b0")}, "fr", 110, 5);
    // The null entry is skipped, and the two texts end up joined with two spaces between them.
    const auto merged = mergeTranscriptionResults({a, nullptr, b});
    EXPECT_EQ(merged->text(), "A text  B text");
    const auto segments = merged->segments();
    ASSERT_EQ(segments.size(), 3u);
    // Segment ids are renumbered 0, 1, 2 across all the merged results.
    for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(segments[static_cast<size_t>(i)].id, i);
    EXPECT_EQ(segments[2].text, "b0");
    // The language is the first result's.
    EXPECT_EQ(merged->language(), "de");
    const auto timings = merged->timings();
    EXPECT_EQ(timings.pipelineStart, 100);
    // Input seconds and decoding windows are summed: 10 + 10 and 1 + 1.
    EXPECT_EQ(timings.inputAudioSeconds, 20);
    EXPECT_EQ(timings.totalDecodingWindows, 2);
    EXPECT_EQ(timings.modelLoading, 110);
    // a runs from 100 to 105 and b starts at 110, after a has ended, so the durations add: 5 + 5.
    EXPECT_EQ(timings.fullPipeline, 10);  // one after the other: the sum

    auto side = result("C", {}, "en", 101, 5);
    // side starts at 101, before a ends at 105, so the total is the span from 100 to 101 + 5 =
    // 106, which is 6.
    EXPECT_EQ(mergeTranscriptionResults({a, side})->timings().fullPipeline, 6);  // side by side: the span

    // With no results, the text is built from the given words, the language falls back to "en",
    // and the timings stay zero.
    const auto empty = mergeTranscriptionResults({nullptr}, std::vector<WordTiming>{bareWord(" one"), bareWord(" two")});
    EXPECT_EQ(empty->text(), " one two");
    EXPECT_TRUE(empty->segments().empty());
    EXPECT_EQ(empty->language(), "en");
    EXPECT_EQ(empty->timings().pipelineStart, 0);
    EXPECT_EQ(empty->timings().inputAudioSeconds, 0);
}
