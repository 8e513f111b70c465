/*
 * Splits a long sample buffer into pieces no longer than a given length and later moves each
 * piece's transcription timings back onto the timeline of the whole recording. chunkAll first
 * fixes the cut points one after another inside each seek clip, cutting at the middle of the
 * longest silence the voice-activity detector finds, and then copies each sample range into its
 * own chunk. With many ranges the copies run as tasks on the shared task pool.
 * updateSeekOffsetsForResults pairs result i with chunk i, so both lists must be in the same
 * order. Sample indices become seconds at 16000 samples per second.
 */
#include "Lexiphonic/Core/Audio/AudioChunker.hpp"

#include <algorithm>
#include <functional>

#include "Lexiphonic/Core/Audio/EnergyVAD.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"
#include "PelluxCore/Logging.hpp"
#include "Platform/Foundation/Numbers.hpp"
#include "Platform/Foundation/TaskPool.hpp"

namespace lexiphonic {

using pellux::Logging;

namespace {

// Below this many chunks the copies are made in place.
constexpr size_t kParallelCopyChunks = 8;

}  // namespace

// With no detector given, an EnergyVAD is made, so vad_ is never null in the methods below.
VADAudioChunker::VADAudioChunker(int64_t windowPadding, std::shared_ptr<VoiceActivityDetector> vad)
    : windowPadding_(windowPadding), vad_(vad ? std::move(vad) : std::make_shared<EnergyVAD>()) {}

int64_t VADAudioChunker::splitOnMiddleOfLongestSilence(std::span<const float> audioArray, int64_t startIndex,
                                                       int64_t endIndex) const {
    // Only the second half of [startIndex, endIndex) is searched, so a cut never lands before the
    // midpoint; start 0 and end 480000 give mid 240000 and a search over samples 240000 to 479999.
    const int64_t mid = startIndex + (endIndex - startIndex) / 2;
    const auto voiced = vad_->voiceActivity(audioArray.subspan(static_cast<size_t>(mid), static_cast<size_t>(endIndex - mid)));
    const auto silence = vad_->findLongestSilence(voiced);
    // With no silence in that half, the cut falls at endIndex and the chunk keeps its full length.
    if (!silence) return endIndex;
    const int64_t middleFrame = silence->startIndex + (silence->endIndex - silence->startIndex) / 2;
    // The detector works in frames, so the middle silent frame is turned back into samples;
    // silence over frames 10 to 20 with 1600-sample frames gives frame 15 and a cut at mid +
    // 24000.
    return mid + middleFrame * vad_->frameLengthSamples();
}

std::vector<AudioChunk> VADAudioChunker::chunkAll(std::span<const float> audioArray, int64_t maxChunkLength,
                                                  const std::optional<DecodingOptions>& decodeOptions) {
    const int64_t n = static_cast<int64_t>(audioArray.size());
    // Audio that fits the limit becomes one chunk at index 0, and the clips and the detector are
    // not consulted.
    if (n <= maxChunkLength) return {AudioChunk{0, std::vector<float>(audioArray.begin(), audioArray.end())}};

    const DecodingOptions options = decodeOptions.value_or(DecodingOptions());
    // The cut points first (each depends on the one before), then the copies, which are
    // independent and, for long recordings, done side by side on the task pool.
    std::vector<SampleRange> ranges;
    for (const auto& clip : options.prepareSeekClips(n)) {
        int64_t seek = clip.start;
        // A clip stops being chunked once fewer than windowPadding_ samples remain, so a tail
        // shorter than the padding yields no chunk.
        while (seek < clip.end - windowPadding_) {
            if (seek >= n || seek < 0) throw WhisperError::audioProcessingFailed("startIndex is outside the buffer size");
            int64_t chunkEnd = std::min(clip.end, n);
            // A silence cut is sought only when the rest of the clip is longer than the limit;
            // otherwise the chunk runs to the clip end, capped at the buffer size.
            if (seek + maxChunkLength < clip.end) {
                chunkEnd = splitOnMiddleOfLongestSilence(audioArray, seek, std::min(seek + maxChunkLength, n));
            }
            // A cut at or before seek would never advance, so this clip ends here instead of
            // looping.
            if (chunkEnd <= seek) break;
            if (Logging::passes(Logging::LogLevel::debug)) {
                Logging::debug("Found chunk from " + foundation::format("%.2f", static_cast<float>(seek) / 16000.0f) +
                               " to " + foundation::format("%.2f", static_cast<float>(chunkEnd) / 16000.0f));
            }
            ranges.push_back({seek, chunkEnd});
            seek = chunkEnd;
        }
    }
    // The lambda captures the span, not the samples, so the caller's buffer must stay valid while
    // the copies are made.
    auto copy = [audioArray](const SampleRange& r) {
        return AudioChunk{r.startIndex, std::vector<float>(audioArray.begin() + r.startIndex, audioArray.begin() + r.endIndex)};
    };
    std::vector<AudioChunk> chunks;
    // With few ranges, or when already on a pool worker, the copies are made on this thread, so a
    // worker does not wait on tasks queued to its own pool.
    if (ranges.size() < kParallelCopyChunks || foundation::TaskPool::shared().isWorkerThread()) {
        chunks.reserve(ranges.size());
        for (const auto& r : ranges) chunks.push_back(copy(r));
        return chunks;
    }
    std::vector<std::function<AudioChunk()>> children;
    children.reserve(ranges.size());
    for (const auto& r : ranges) children.push_back([copy, r] { return copy(r); });
    // One task per range, each copying its own samples.
    return foundation::runTaskGroup(foundation::TaskPool::shared(), std::move(children));
}

std::vector<std::shared_ptr<TranscriptionResult>> AudioChunking::updateSeekOffsetsForResults(
    const std::vector<ChunkTranscription>& chunkedResults, const std::vector<AudioChunk>& audioChunks) const {
    std::vector<std::shared_ptr<TranscriptionResult>> updated;
    for (size_t i = 0; i < chunkedResults.size(); ++i) {
        // A chunk whose transcription failed is logged and contributes no results, so the returned
        // list can be shorter than the input.
        if (const auto* error = std::get_if<std::exception_ptr>(&chunkedResults[i])) {
            Logging::debug("Error transcribing chunk " + std::to_string(i) + ": " + foundation::describe(*error));
            continue;
        }
        if (i >= audioChunks.size()) {
            throw foundation::RuntimeError("No audio chunk for the results of chunk " + std::to_string(i));
        }
        // The offset is the chunk's start index in seconds; index 480000 gives 30.0 s, and
        // sampleShift turns that back into samples for the seek field.
        const float seconds = static_cast<float>(audioChunks[i].seekOffsetIndex) / 16000.0f;
        const auto sampleShift = static_cast<int64_t>(seconds * 16000.0f);
        for (const auto& result : std::get<0>(chunkedResults[i])) {
            if (!result) continue;
            auto segments = result->segments();
            for (auto& segment : segments) {
                // seek counts samples, while start, end and word times are in seconds, so each
                // gets the shift in its own unit.
                segment.seek += sampleShift;
                segment.start += seconds;
                segment.end += seconds;
                if (segment.words) {
                    for (auto& word : *segment.words) {
                        word.start += seconds;
                        word.end += seconds;
                    }
                }
            }
            // The result objects are shared pointers, so the shifted times are also seen by any
            // other holder of the same result.
            result->setSeekTime(seconds);
            result->setSegments(std::move(segments));
            updated.push_back(result);
        }
    }
    return updated;
}

}  // namespace lexiphonic
