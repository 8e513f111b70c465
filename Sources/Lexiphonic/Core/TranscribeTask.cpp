/*
 * Transcribes a whole audio buffer one window at a time. First the decoder inputs are prepared
 * and, if enabled, prefilled. Then each seek clip is walked window by window: the audio is padded
 * or trimmed to the window size, turned into a log-mel spectrogram, encoded, and decoded through a
 * loop that retries at higher temperatures. The segment seeker then picks where the next window
 * starts. Segments and their tokens accumulate across windows, and timings_ gathers stage
 * durations and run counts. One decoderInputs object is shared by every window and every attempt,
 * and it is reset to the prefilled cache length after each one. publishCounters copies the window
 * and fallback counts into counters_, which the per-window progress callback reads under the same
 * mutex.
 */
#include "Lexiphonic/Core/TranscribeTask.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>

#include "Lexiphonic/Core/Audio/AudioProcessor.hpp"
#include "Lexiphonic/Core/Text/TokenSampler.hpp"
#include "Lexiphonic/Utilities/Constants.hpp"
#include "Lexiphonic/Utilities/Logging.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"
#include "PelluxCore/Logging.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/Numbers.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"

namespace lexiphonic {

using pellux::Logging;

namespace {

// Caps the fallback count, so fallbackTemperatures returns at most 101 temperatures (indices 0
// through 100).
constexpr int64_t kMaxFallbackCount = 100;

// The run-level clock: absolute seconds.
double now() {
    // Uses the wall clock, not the steady clock that Stopwatch uses. It marks pipelineStart and
    // the loop and full-pipeline durations, which are differences of two calls.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Closes a signpost interval on every way out of a scope.
class SignpostScope {
public:
    // The interval opens when the object is built and closes in the destructor, so an exception
    // thrown out of run or decodeWithFallback still ends it.
    explicit SignpostScope(std::string_view name)
        : name_(name), interval_(beginSignpost(name, LogCategories::TranscribeTask::signposter())) {}
    ~SignpostScope() { endSignpost(name_, interval_, LogCategories::TranscribeTask::signposter()); }
    SignpostScope(const SignpostScope&) = delete;
    SignpostScope& operator=(const SignpostScope&) = delete;

private:
    // Only a view is kept, so the name passed in must outlive the scope; the callers here pass
    // string literals.
    std::string_view name_;
    SignpostIntervalState interval_;
};

// A sample count from seconds: truncated, NaN as 0, and bounded to the integer range.
int64_t samplesFromSeconds(float seconds) {
    // For example, 1.5 s becomes 24000.0f and then 24000. The ±9.2e18 bounds lie just inside the
    // int64 range, so the final cast never sees an out-of-range value, and infinities land on the
    // bounds. Negative seconds give negative counts, which callers clamp.
    float samples = seconds * static_cast<float>(Constants::sampleRate);
    if (std::isnan(samples)) return 0;
    if (samples >= 9.2e18f) return std::numeric_limits<int64_t>::max();
    if (samples <= -9.2e18f) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(samples);
}

// Turns each prompt id into its token text for the debug log; an id with no token text becomes an
// empty string.
std::string promptTexts(const DecodingInputsType& inputs, const WhisperTokenizer& tokenizer) {
    std::vector<std::string> texts;
    for (int64_t id : inputs.initialPrompt()) texts.push_back(tokenizer.convertIdToToken(id).value_or(""));
    return pellux::detail::logDescription(texts);
}

// Prints clip bounds in samples, for example "[(start: 0, end: 480000)]".
std::string describeClips(const std::vector<SeekClip>& clips) {
    std::string out = "[";
    for (size_t i = 0; i < clips.size(); ++i) {
        if (i > 0) out += ", ";
        out += "(start: " + std::to_string(clips[i].start) + ", end: " + std::to_string(clips[i].end) + ")";
    }
    return out + "]";
}

// Converts the half-precision values to float only so they can be logged.
std::string describeTemperatures(const std::vector<coreml::Float16>& temperatures) {
    std::vector<float> values;
    for (coreml::Float16 t : temperatures) values.push_back(static_cast<float>(t));
    return pellux::detail::logDescription(values);
}

// Spaces and tabs only: a line break the model wrote stays.
std::string trimSpacesAndTabs(const std::string& text) {
    // For example, " \tHello\n " becomes "Hello\n", while an all-blank string becomes empty.
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

// A null progress or audio processor is replaced with a new default object. The other
// collaborators are stored as given; a null tokenizer is rejected later, when run starts.
TranscribeTask::TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<foundation::Progress> progress,
                               std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
                               std::shared_ptr<FeatureExtracting> featureExtractor,
                               std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                               std::shared_ptr<WhisperTokenizer> tokenizer)
    : timings_(currentTimings),
      progress_(progress ? std::move(progress) : std::make_shared<foundation::Progress>()),
      audioEncoder_(std::move(audioEncoder)),
      featureExtractor_(std::move(featureExtractor)),
      segmentSeeker_(std::move(segmentSeeker)),
      textDecoder_(std::move(textDecoder)),
      audioProcessor_(audioProcessor ? std::move(audioProcessor) : std::make_shared<AudioProcessor>()),
      tokenizer_(std::move(tokenizer)) {}

// Per-window hook that run calls after padding, with seek and segmentSize in samples; here it does
// nothing.
void TranscribeTask::windowPreprocess(const AudioProcessorOutputType&, int64_t, int64_t) {}

// Post-processing hook for a window's segments; here it returns them unchanged. Its output is what
// the discovery callback and the accumulated list receive.
std::vector<TranscriptionSegment> TranscribeTask::windowPostProcess(int64_t, int64_t,
                                                                    std::vector<TranscriptionSegment> originalSegments) {
    return originalSegments;
}

// Both counts are written under one lock, so the per-window callback never reads a window count
// paired with a stale fallback count.
void TranscribeTask::publishCounters() {
    std::lock_guard lock(counters_->mutex);
    counters_->totalDecodingWindows = timings_.totalDecodingWindows;
    counters_->totalDecodingFallbacks = timings_.totalDecodingFallbacks;
}

// Entry i is temperature + i × increment, with every operand and the result rounded to half
// precision. For example, temperature 0, increment 0.2 and fallbackCount 5 give six entries,
// roughly 0, 0.2, 0.4, 0.6, 0.8 and 1.0. A negative count clamps to 0 and leaves only the base
// temperature.
std::vector<coreml::Float16> TranscribeTask::fallbackTemperatures(float temperature, float increment,
                                                                  int64_t fallbackCount) {
    std::vector<coreml::Float16> temperatures;
    // Past a few dozen attempts the temperature no longer changes anything but the run's length.
    int64_t count = std::clamp<int64_t>(fallbackCount, 0, kMaxFallbackCount);
    // The bound is inclusive: entry 0 is the first attempt and the remaining count entries are the
    // fallbacks.
    for (int64_t i = 0; i <= count; ++i) {
        auto product = static_cast<coreml::Float16>(static_cast<coreml::Float16>(static_cast<float>(i)) *
                                                    static_cast<coreml::Float16>(increment));
        temperatures.push_back(static_cast<coreml::Float16>(static_cast<coreml::Float16>(temperature) + product));
    }
    return temperatures;
}

std::shared_ptr<TranscriptionResult> TranscribeTask::run(std::span<const float> audioArray,
                                                         const std::optional<DecodingOptions>& decodeOptions,
                                                         const TranscriptionCallback& callback) {
    SignpostScope transcribeInterval("TranscribeAudio");
    // The tokenizer is checked before any timing or model work starts.
    if (!tokenizer_) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    const WhisperTokenizer& tokenizer = *tokenizer_;
    const SpecialTokens& special = tokenizer.specialTokens();

    // min keeps a start time already carried in the timings passed to the constructor if it is
    // earlier than now.
    timings_.pipelineStart = std::min(timings_.pipelineStart, now());
    Logging::debug("Starting pipeline at: " + foundation::formatISO8601(std::chrono::system_clock::now()));

    DecodingOptions options = decodeOptions.value_or(DecodingOptions());
    // The log level decides verbose, overriding whatever the caller set.
    options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;

    const auto sampleCount = static_cast<int64_t>(audioArray.size());
    std::optional<std::string> detectedLanguage;
    // Seconds before the first clip timestamp are not counted as input. For example, 480000
    // samples (30 s) with clips starting at 5 give 25.
    double clipStart = options.clipTimestamps.empty() ? 0.0 : static_cast<double>(options.clipTimestamps.front());
    timings_.inputAudioSeconds = static_cast<double>(sampleCount) / Constants::sampleRate - clipStart;
    std::vector<int64_t> allTokens;
    std::vector<TranscriptionSegment> allSegments;

    Stopwatch initWatch;
    // The decoder inputs start from the start-of-transcript token alone; prefill may then add the
    // prompt.
    std::shared_ptr<DecodingInputsType> decoderInputs =
        textDecoder_->prepareDecoderInputs({special.startOfTranscriptToken});
    timings_.decodingInit = initWatch.elapsed();
    Logging::debug("Decoder init time: " + foundation::formatDouble(timings_.decodingInit));

    Stopwatch prefillWatch;
    if (options.usePrefillPrompt) decoderInputs = textDecoder_->prefillDecoderInputs(decoderInputs, options);
    // This is the cache length after prefill. Every reset below returns the inputs to it, so each
    // decode starts at the prompt.
    const auto prefilledCacheSize = static_cast<int64_t>(decoderInputs->cacheLength()->value(0));
    timings_.prefill = prefillWatch.elapsed();
    Logging::debug("Prefill time: " + foundation::formatDouble(timings_.prefill));
    Logging::debug("Prefill prompt: " + promptTexts(*decoderInputs, tokenizer));

    std::vector<SeekClip> seekClips = options.prepareSeekClips(sampleCount);
    Logging::debug("Decoding seek clips: " + describeClips(seekClips));
    // A clip reaching outside the audio is cut to it, so no window has a negative size.
    for (SeekClip& clip : seekClips) {
        clip.start = std::clamp<int64_t>(clip.start, 0, sampleCount);
        clip.end = std::clamp<int64_t>(clip.end, clip.start, sampleCount);
    }

    // Progress is measured in samples across all clips. For example, clips (0, 160000) and
    // (320000, 480000) give a total of 320000.
    int64_t totalUnits = 0;
    for (const SeekClip& clip : seekClips) totalUnits += clip.end - clip.start;
    progress_->setTotalUnitCount(totalUnits);
    const double loopStart = now();

    // A clip tail shorter than windowPadding is not decoded, and a negative clip time counts as 0.
    // windowSamples is at least 1, so every window advances the seek.
    const int64_t windowPadding = std::max<int64_t>(samplesFromSeconds(options.windowClipTime), 0);
    const int64_t windowSamples = std::max<int64_t>(featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples), 1);
    // A weak reference means callbacks that outlive the task see nullopt instead of reaching freed
    // counters.
    std::weak_ptr<WindowCounters> weakCounters = counters_;
    publishCounters();

    for (const SeekClip& clip : seekClips) {
        // Progress made before this clip, so within the clip progress is this base plus the
        // distance the seek has moved.
        const int64_t clipBase = progress_->completedUnitCount();
        int64_t seek = clip.start;
        // For example, a clip ending at 480000 with 16000 samples of padding starts no window at
        // or after 464000.
        while (seek < clip.end - windowPadding) {
            foundation::checkCancellation();  // a stop between windows starts no further one
            // The window is the smallest of what remains of the clip, what remains of the audio,
            // and one window. For example, seek 400000 with the clip ending at 480000 gives 80000.
            const int64_t segmentSize = std::min({clip.end - seek, sampleCount - seek, windowSamples});
            const int64_t windowEnd = seek + segmentSize;
            const float seekSeconds = static_cast<float>(seek) / Constants::sampleRate;
            const float windowEndSeconds = static_cast<float>(windowEnd) / Constants::sampleRate;
            Logging::debug("Decoding Seek: " + std::to_string(seek) + " (" + foundation::format("%.2f", seekSeconds) + "s)");
            Logging::debug("Decoding Window Size: " + std::to_string(segmentSize) + " (" +
                           foundation::format("%.2f", static_cast<double>(windowEndSeconds - seekSeconds)) + "s)");

            Stopwatch audioWatch;
            // The slice is padded or trimmed to exactly windowSamples before feature extraction.
            std::shared_ptr<AudioProcessorOutputType> audioSamples =
                audioProcessor_->padOrTrim(audioArray.subspan(static_cast<size_t>(seek), static_cast<size_t>(segmentSize)),
                                           0, windowSamples);
            // A stretch of at least one sample and a window of at least one: the processor makes no
            // window only when the memory for it ran out.
            if (!audioSamples)
                throw WhisperError::transcriptionFailed(std::string(foundation::outOfMemoryPrefix) +
                                                        "no room for the audio window of " +
                                                        std::to_string(windowSamples) + " samples");
            windowPreprocess(*audioSamples, seek, segmentSize);
            timings_.audioProcessing += audioWatch.elapsed();
            timings_.totalAudioProcessingRuns += 1;
            foundation::checkCancellation();

            Stopwatch melWatch;
            // The stop token lets feature extraction, and later encoding, notice cancellation in
            // the middle of a stage.
            auto melOutput = featureExtractor_->logMelSpectrogram(audioSamples, foundation::currentStopToken());
            if (!melOutput) throw WhisperError::transcriptionFailed("Mel output is nil");
            timings_.logmels += melWatch.elapsed();
            timings_.totalLogmelRuns += 1;
            foundation::checkCancellation();

            Stopwatch encoderWatch;
            auto encoderOutput = audioEncoder_->encodeFeatures(melOutput, foundation::currentStopToken());
            if (!encoderOutput) throw WhisperError::transcriptionFailed("Encoder output is nil");
            timings_.encoding += encoderWatch.elapsed();
            timings_.totalEncodingRuns += 1;

            Logging::info("Decoding " + foundation::format("%.2f", seekSeconds) + "s - " +
                          foundation::format("%.2f", windowEndSeconds) + "s");

            TranscriptionCallback windowCallback;
            if (callback) {
                // Stamps each progress report with windowId = windows minus fallbacks, read under
                // the counters lock. For example, 3 windows and 1 fallback give window 2. Once the
                // task is gone, the wrapper returns nullopt without calling the caller.
                windowCallback = [weakCounters, callback](const TranscriptionProgress& progress) -> std::optional<bool> {
                    auto counters = weakCounters.lock();
                    if (!counters) return std::nullopt;
                    TranscriptionProgress copy = progress;
                    {
                        std::lock_guard lock(counters->mutex);
                        copy.windowId = static_cast<int64_t>(counters->totalDecodingWindows - counters->totalDecodingFallbacks);
                    }
                    return callback(copy);
                };
            }

            foundation::checkCancellation();
            // Decoding may replace decoderInputs when the detected language is prefilled, and it
            // may fill detectedLanguage.
            DecodingResult decodingResult = decodeWithFallback(encoderOutput, options, windowCallback, decoderInputs,
                                                               prefilledCacheSize, detectedLanguage);

            Stopwatch windowingWatch;
            // allSegments.size() is passed so the new segments are numbered after those already
            // collected; the seek point comes back in samples.
            auto [seekPoint, windowSegments] = segmentSeeker_->findSeekPointAndSegments(
                decodingResult, options, static_cast<int64_t>(allSegments.size()), seek, segmentSize, Constants::sampleRate,
                special.timeTokenBegin, special.specialTokenBegin, tokenizer);
            // Whatever the seeker returns, the seek never moves backward.
            int64_t newSeek = std::max(seek, seekPoint);

            // Word timing runs only when it was requested and the decoder's cache carries
            // alignment weights.
            if (options.wordTimestamps && decodingResult.cache && decodingResult.cache->alignmentWeights) {
                Stopwatch wordWatch;
                auto withWords = segmentSeeker_->addWordTimestamps(
                    windowSegments.value_or(std::vector<TranscriptionSegment>{}), *decodingResult.cache->alignmentWeights,
                    tokenizer, seek, segmentSize, Constants::defaultPrependPunctuations,
                    Constants::defaultAppendPunctuations,
                    static_cast<float>(static_cast<double>(seek) / Constants::sampleRate), options, timings_);
                timings_.decodingWordTimestamps += wordWatch.elapsed();
                timings_.totalTimestampAlignmentRuns += 1;
                if (!withWords) {
                    // With no word-timed result the window adds no segments, but the seek below
                    // still advances.
                    windowSegments.reset();
                } else {
                    std::vector<TranscriptionSegment> kept;
                    for (auto& segment : *withWords) {
                        // Segments whose start is not before their end are dropped.
                        if (segment.start < segment.end) kept.push_back(std::move(segment));
                    }
                    windowSegments = std::move(kept);
                    if (!windowSegments->empty()) {
                        // Advances the seek to the last kept segment's end when that is further
                        // on. For example, an end of 12.5 s becomes 200000 samples.
                        newSeek = std::max(newSeek, samplesFromSeconds(windowSegments->back().end));
                    }
                }
                if (options.verbose) {
                    Logging::debug("Word timestamps:");
                    for (const auto& segment : windowSegments.value_or(std::vector<TranscriptionSegment>{})) {
                        for (const auto& word : segment.words.value_or(std::vector<WordTiming>{})) {
                            Logging::debug("[" + foundation::format("%.3g", static_cast<double>(word.start)) + " -> " +
                                           foundation::format("%.3g", static_cast<double>(word.end)) +
                                           "] prob: " + foundation::formatFloat(word.probability) + ", word: " + word.word);
                        }
                    }
                }
            }

            if (options.maxWindowSeek) {
                // The clamp keeps seek + limit from overflowing. A limit of 0 leaves newSeek equal
                // to seek, which the next check then turns into windowEnd.
                const int64_t limit = std::clamp<int64_t>(*options.maxWindowSeek, 0, std::numeric_limits<int64_t>::max() - seek);
                newSeek = std::min(newSeek, seek + limit);
            }
            // A window whose tokens do not move the seek would be decoded again and again: move past it.
            if (newSeek <= seek) newSeek = windowEnd;

            // Only windows with segments are post-processed, collected and counted in
            // totalDecodingWindows.
            if (windowSegments) {
                std::vector<TranscriptionSegment> segments = windowPostProcess(seek, segmentSize, std::move(*windowSegments));
                if (options.verbose) {
                    Logging::debug("Segments for window:");
                    for (const auto& segment : segments) {
                        Logging::debug("[" + foundation::format("%.2f", static_cast<double>(segment.start)) + " --> " +
                                       foundation::format("%.2f", static_cast<double>(segment.end)) + "] " + segment.text);
                    }
                }
                // The discovery callback sees a window's post-processed segments before they join
                // the full list.
                if (segmentDiscoveryCallback_) segmentDiscoveryCallback_(segments);
                for (auto& segment : segments) {
                    allTokens.insert(allTokens.end(), segment.tokens.begin(), segment.tokens.end());
                    allSegments.push_back(std::move(segment));
                }
                timings_.decodingWindowing += windowingWatch.elapsed();
                timings_.totalDecodingWindows += 1;
                publishCounters();
            }
            // Every window, with segments or without, leaves the inputs as prefilled and reports its
            // progress, so the next window's token loop starts at the prompt.
            decoderInputs->reset(prefilledCacheSize, options.sampleLength);
            // Progress is capped at the clip's end. For example, clip (0, 480000) with newSeek
            // 500000 adds 480000 to clipBase.
            progress_->setCompletedUnitCount(clipBase + std::min(clip.end, newSeek) - clip.start);

            seek = newSeek;
        }
    }

    // Progress is marked complete even when an undecoded tail shorter than the padding was left in
    // a clip.
    progress_->setCompletedUnitCount(progress_->totalUnitCount());
    timings_.decodingLoop = now() - loopStart;
    timings_.fullPipeline = now() - timings_.pipelineStart;
    return finalizeTranscriptionResult(allTokens, allSegments, detectedLanguage, timings_);
}

// Tries each temperature in order and returns the first result that does not ask for fallback. If
// every attempt asks for it, the last attempt's result is returned. After each rejected attempt
// the shared inputs are reset to the prefilled cache size so the next attempt starts from the
// prompt.
DecodingResult TranscribeTask::decodeWithFallback(const MLMultiArrayRef& encoderSegment, const DecodingOptions& options,
                                                  const TranscriptionCallback& callback,
                                                  std::shared_ptr<DecodingInputsType>& decoderInputs,
                                                  int64_t prefilledCacheSize,
                                                  std::optional<std::string>& detectedLanguage) {
    SignpostScope decodeInterval("Decode");
    const WhisperTokenizer& tokenizer = *tokenizer_;
    std::vector<coreml::Float16> temperatures = fallbackTemperatures(
        options.temperature, options.temperatureIncrementOnFallback, options.temperatureFallbackCount);
    Logging::debug("Decoding with temperatures " + describeTemperatures(temperatures));

    std::optional<DecodingResult> result;
    for (size_t i = 0; i < temperatures.size(); ++i) {
        const coreml::Float16 temperature = temperatures[i];
        Logging::info("Decoding Temperature: " + foundation::formatFloat(static_cast<float>(temperature)));
        Stopwatch attemptWatch;
        // A new greedy sampler is built for each attempt at that attempt's temperature, stopping
        // at the end token.
        GreedyTokenSampler sampler(temperature, tokenizer.specialTokens().endToken, options);
        DecodingOptions attemptOptions = options;

        // On a multilingual model with no language given and detection on, each attempt detects
        // the language again and, if prefill is enabled, prefills the inputs with it.
        if (textDecoder_->isModelMultilingual() && !options.language && options.detectLanguage) {
            std::optional<DecodingResult> detection;
            try {
                detection = textDecoder_->detectLanguage(encoderSegment, decoderInputs, sampler, options, temperature);
            } catch (const foundation::CancellationError&) {
                throw;
            } catch (const std::bad_alloc&) {
                throw;  // memory that ran out would fail the decoding next: the dictation says so now
            } catch (...) {
                // A failed detection counts as no detection.
            }
            // A missing detection leaves the attempt's language unset and also clears any language
            // detected earlier.
            attemptOptions.language = detection ? std::optional<std::string>(detection->language) : std::nullopt;
            detectedLanguage = attemptOptions.language;
            if (options.usePrefillPrompt) {
                decoderInputs = textDecoder_->prefillDecoderInputs(decoderInputs, attemptOptions);
            }
            Logging::debug("Prefill prompt updated to: " + promptTexts(*decoderInputs, tokenizer));
            if (detection && detection->timings) {
                timings_.decodingPredictions += detection->timings->decodingPredictions;
                timings_.decodingSampling += detection->timings->decodingSampling;
            }
        }

        result = textDecoder_->decodeText(encoderSegment, decoderInputs, sampler, attemptOptions, callback);
        // The decoder's own language is used only when nothing was detected before.
        if (!detectedLanguage) detectedLanguage = result->language;

        if (result->timings) {
            const TranscriptionTimings& t = *result->timings;
            // The earliest first-token time across attempts is kept; the other timings are summed.
            timings_.firstTokenTime = std::min(timings_.firstTokenTime, t.firstTokenTime);
            timings_.decodingPredictions += t.decodingPredictions;
            timings_.totalDecodingLoops += t.totalDecodingLoops;
            timings_.decodingNonPrediction += t.decodingNonPrediction;
            timings_.decodingFiltering += t.decodingFiltering;
            timings_.decodingSampling += t.decodingSampling;
            timings_.decodingKvCaching += t.decodingKvCaching;
            timings_.totalKVUpdateRuns += t.totalKVUpdateRuns;
        }

        if (result->fallback && result->fallback->needsFallback) {
            timings_.decodingFallback += attemptWatch.elapsed();
            // Records this attempt's index rather than adding to a total. For example, a rejected
            // third attempt (i = 2) leaves the count at 2.
            timings_.totalDecodingFallbacks = static_cast<double>(i);
            publishCounters();
            decoderInputs->reset(prefilledCacheSize, options.sampleLength);
            Logging::info("Fallback #" + std::to_string(i + 1) + " (" + result->fallback->fallbackReason + ")");
            continue;
        }
        break;
    }
    if (!result) throw WhisperError::decodingFailed("Decoding failed");
    return std::move(*result);
}

std::shared_ptr<TranscriptionResult> TranscribeTask::finalizeTranscriptionResult(
    const std::vector<int64_t>& tokens, const std::vector<TranscriptionSegment>& segments,
    const std::optional<std::string>& language, const TranscriptionTimings& timings) {
    // Tokens at or above specialTokenBegin, such as timestamps and markers, are left out of the
    // text.
    const int64_t specialTokenBegin = tokenizer_->specialTokens().specialTokenBegin;
    std::vector<int64_t> textTokens;
    textTokens.reserve(tokens.size());
    for (int64_t token : tokens) {
        if (token < specialTokenBegin) textTokens.push_back(token);
    }
    std::string text = trimSpacesAndTabs(tokenizer_->decode(textTokens));
    // If no language was detected or decoded, the default language code is used.
    return std::make_shared<TranscriptionResult>(std::move(text), segments,
                                                 language.value_or(std::string(Constants::defaultLanguageCode)), timings);
}

}  // namespace lexiphonic
