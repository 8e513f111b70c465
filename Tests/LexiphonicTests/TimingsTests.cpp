/*
 * Exercises the timing record of a transcription result and the text report built from it.
 * TranscriptionTimings is checked for its defaults, its designated-initialiser arguments, its
 * derived rates and its JSON round trip. formatTimingReport is checked line by line, with the
 * segments supplying the token total. TranscriptionResult's logging is checked through a log
 * capture at two levels.
 */
#include <gtest/gtest.h>

#include <cfloat>

#include "Lexiphonic/Core/Models/TranscriptionResult.hpp"
#include "Lexiphonic/Utilities/Coding.hpp"
#include "LogCapture.hpp"
#include "Platform/Foundation/Text.hpp"

using namespace lexiphonic;
using lexiphonic::testing::LogCapture;

namespace {

// Fills the segment with tokenCount copies of token 1. Only the count matters, since the report's
// Total Tokens line sums the segments' token counts (2 + 3 gives 5 below).
TranscriptionSegment segmentOfTokens(float start, float end, std::string text, size_t tokenCount) {
    TranscriptionSegment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.tokens.assign(tokenCount, 1);
    return s;
}

// Splits the report on newlines so single rows can be compared; the report tests expect exactly 31
// pieces.
std::vector<std::string> lines(const std::string& report) { return foundation::text::split(report, "\n"); }

}  // namespace

TEST(TranscriptionTimingsTests, NewRecordAndInitialiserArguments) {
    TranscriptionTimings fresh;
    EXPECT_EQ(fresh.pipelineStart, DBL_MAX);
    EXPECT_EQ(fresh.firstTokenTime, DBL_MAX);
    EXPECT_EQ(fresh.inputAudioSeconds, 0.001);
    EXPECT_EQ(fresh.fullPipeline, 0.0);

    // The argument decodingTimestampAlignment lands in the field decodingWordTimestamps. The rates
    // follow from the arguments: 30 loops over a 3 s pipeline give 10 tokens per second, and 3 s
    // over the default 0.001 s of input give a real time factor of 3000. The speed factor is its
    // inverse, 0.001 / 3.
    TranscriptionTimings t({.decodingTimestampAlignment = 0.75, .totalDecodingLoops = 30, .fullPipeline = 3});
    EXPECT_EQ(t.decodingWordTimestamps, 0.75);
    EXPECT_EQ(t.pipelineStart, DBL_MAX);
    EXPECT_DOUBLE_EQ(t.tokensPerSecond(), 10.0);
    EXPECT_DOUBLE_EQ(t.realTimeFactor(), 3000.0);
    EXPECT_DOUBLE_EQ(t.speedFactor(), 0.001 / 3);
}

TEST(TranscriptionTimingsTests, EncodedFormHasAllFieldsInOrder) {
    TranscriptionTimings t({.modelLoading = 1.5, .fullPipeline = 2});
    foundation::JSONWriter writer;
    t.encode(writer);
    auto json = writer.str();
    // The encoded object starts with the two unset times written as DBL_MAX in 17 significant
    // digits, then inputAudioSeconds, then the remaining fields in a fixed order.
    EXPECT_EQ(json.find(R"({"pipelineStart":1.7976931348623157e+308,"firstTokenTime":1.7976931348623157e+308,)"
                        R"("inputAudioSeconds":0.001,"modelLoading":1.5,"prewarmLoadTime":0,)"),
              0u);
    EXPECT_NE(json.find(R"("decodingKvCaching":0,"decodingWordTimestamps":0,"decodingNonPrediction":0,)"), std::string::npos);
    // 17 is the length of "fullPipeline":2} so this checks that the last key closes the object.
    EXPECT_EQ(json.substr(json.size() - 17), R"("fullPipeline":2})");
    auto document = foundation::JSONDocument::parse(json);
    EXPECT_EQ(TranscriptionTimings::decode(document.root()), t);

    // Cutting the text at the last comma drops only the fullPipeline pair; decoding must then
    // throw rather than fill in a default.
    auto missing = foundation::JSONDocument::parse(json.substr(0, json.rfind(",\"fullPipeline\"")) + "}");
    EXPECT_THROW(TranscriptionTimings::decode(missing.root()), DecodingError);
}

TEST(TimingReportTests, PopulatedRecord) {
    TranscriptionTimings t({.modelLoading = 1.234,
                            .audioLoading = 0.5,
                            .decodingLoop = 1.0,
                            .decodingWindowing = 0.3,
                            .decodingTimestampAlignment = 0.1,
                            .totalAudioProcessingRuns = 2,
                            .totalDecodingLoops = 100,
                            .totalTimestampAlignmentRuns = 4,
                            .totalDecodingFallbacks = 2,
                            .totalDecodingWindows = 2,
                            .fullPipeline = 2.0});
    t.inputAudioSeconds = 10;
    t.pipelineStart = 100;
    t.firstTokenTime = 100.25;
    // Every percentage here is of the 2 s pipeline, so 0.5 s of audio loading is 25% and 1.0 s of
    // decoding loop is 50%. Per-run times divide by the run count, so 100 ms over 4 alignment runs
    // gives 25 ms/run.
    auto report = lines(formatTimingReport(t, {segmentOfTokens(0, 1, "a", 2), segmentOfTokens(1, 2, "b", 3)}));
    ASSERT_EQ(report.size(), 31u);
    // The later report rows derive as follows: a 1.0 s loop over 2 windows gives 0.50, 100.25 -
    // 100 gives 0.25 s to first token, and 100 loops over 2 s give 50 tok/s. 2 s over 10 s of
    // audio gives 0.200, and its inverse is 5.000.
    const std::vector<std::pair<size_t, std::string>> expected = {
        {0, "---- Transcription Timings ----"},
        {1, "Audio Load:            500.00 ms /      1 runs (  500.00 ms/run) 25.00%"},
        {12, "- Word Timestamps:     100.00 ms /      4 runs (   25.00 ms/run)  5.00%"},
        {13, "- Windowing:           200.00 ms /      2 runs (  100.00 ms/run) 10.00%"},
        {15, "Decoding Full Loop:   1000.00 ms /    100 runs (   10.00 ms/run) 50.00%"},
        {16, "-------------------------------"},
        {17, "Model Load Time:               1.23 seconds"},
        {22, "Inference Duration (Global):   2.00 seconds"},
        {23, "- Decoding Loop (Avg/window):  0.50 seconds"},
        {24, "- Audio Windows:               2.00"},
        {25, "Time to first token:           0.25 seconds"},
        {26, "Total Tokens:                  5"},
        {27, "Tokens per Second:             50.00 tok/s"},
        {28, "Real Time Factor:              0.200"},
        {29, "Speed Factor:                  5.000"},
        {30, "Fallbacks:                     2.0"},
    };
    for (const auto& [index, text] : expected) EXPECT_EQ(report[index], text) << "line " << index + 1;
    // The header and the rule under the first table are both 31 characters wide.
    EXPECT_EQ(report[0].size(), 31u);
    EXPECT_EQ(report[16].size(), 31u);
}

TEST(TimingReportTests, UnguardedDivisionsAndTheLargerTotal) {
    auto report = lines(formatTimingReport(TranscriptionTimings(), {}));
    ASSERT_EQ(report.size(), 31u);
    // A default record divides by zero without a guard: shares are 0 over 0 and print nan, and the
    // speed factor is 0.001 over 0 and prints inf. The time to first token is DBL_MAX minus
    // DBL_MAX, which is 0.
    EXPECT_EQ(report[1], "Audio Load:              0.00 ms /      1 runs (    0.00 ms/run)   nan%");
    EXPECT_EQ(report[23], "- Decoding Loop (Avg/window):  nan seconds");
    EXPECT_EQ(report[25], "Time to first token:           0.00 seconds");
    EXPECT_EQ(report[26], "Total Tokens:                  0");
    EXPECT_EQ(report[27], "Tokens per Second:             nan tok/s");
    EXPECT_EQ(report[28], "Real Time Factor:              0.000");
    EXPECT_EQ(report[29], "Speed Factor:                  inf");
    EXPECT_EQ(report[30], "Fallbacks:                     0.0");

    // With the decoding loop longer than the whole pipeline, shares are of the loop.
    auto loopLonger = lines(formatTimingReport(TranscriptionTimings({.audioLoading = 1, .decodingLoop = 4, .fullPipeline = 2}), {}));
    // 1 s of audio loading over the 4 s loop, not the 2 s pipeline, gives 25%.
    EXPECT_EQ(loopLonger[1], "Audio Load:           1000.00 ms /      1 runs ( 1000.00 ms/run) 25.00%");
}

TEST(TimingReportTests, LoggedThroughTheLevelGates) {
    // The first text keeps its leading space, so its log line shows two spaces after the time
    // range; times print with two decimals.
    TranscriptionResult result("", {segmentOfTokens(1.25f, 3.5f, " Hello there", 2), segmentOfTokens(3.5f, 4, "x", 1)}, "en",
                               TranscriptionTimings());
    {
        // At debug level both logSegments and logTimings emit: one message per segment, plus the
        // whole report as a single message.
        LogCapture capture(pellux::Logging::LogLevel::debug);
        result.logSegments();
        result.logTimings();
        ASSERT_EQ(capture.messages.size(), 3u);
        EXPECT_EQ(capture.messages[0], "[Segment 0] [1.25 --> 3.50]  Hello there");
        EXPECT_EQ(capture.messages[1], "[Segment 1] [3.50 --> 4.00] x");
        EXPECT_EQ(capture.messages[2], formatTimingReport(result.timings(), result.segments()));
    }
    {
        // At info level neither the populated result's logSegments nor the empty result's emits
        // anything.
        LogCapture capture(pellux::Logging::LogLevel::info);
        result.logSegments();
        TranscriptionResult("", {}, "en", TranscriptionTimings()).logSegments();
        EXPECT_TRUE(capture.messages.empty());
    }
}
