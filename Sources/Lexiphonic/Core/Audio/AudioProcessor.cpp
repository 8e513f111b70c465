/*
 * Turns audio files into 16 kHz mono float samples, captures live input through an audio engine,
 * and computes the energy figures used to tell voice from silence. A file load maps the start and
 * end times to frames and either reads the file directly when it is already 16 kHz mono or reads
 * it in blocks, mixing each block down in convertToMono, converting it in resampleBuffer and
 * appending it to one output buffer. loadAudioAsFloatArray repeats that over 600-second slices and
 * flattens each buffer with convertBufferToArray. For live capture setupEngine installs a tap
 * whose buffers pass through handleTapBuffer into processBuffer, which appends samples and an
 * energy record under lock_ and then calls the user callback outside the lock.
 */
#include "Lexiphonic/Core/Audio/AudioProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>

#include "Lexiphonic/Core/Audio/EnergyVAD.hpp"
#include "Lexiphonic/Utilities/Coding.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"
#include "PelluxCore/Logging.hpp"
#include "Platform/Accelerate/vDSP.hpp"
#include "Platform/Foundation/Numbers.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"
#include "Platform/Foundation/TaskPool.hpp"

namespace lexiphonic {

using avfoundation::AVAudioConverter;
using avfoundation::AVAudioFile;
using avfoundation::AVAudioFormat;
using avfoundation::AVAudioPCMBuffer;
using pellux::Logging;
namespace vDSP = accelerate::vDSP;

namespace {

// Every loaded or captured signal is converted to this rate.
constexpr double kTargetRate = 16000;
// Length of each slice loadAudioAsFloatArray reads, which bounds the size of the buffers held at
// one time.
constexpr double kSliceSeconds = 600.0;
constexpr uint32_t kArrayChunkSize = 1024;
// Lower bound on the summed peak in convertToMono, so the scaling never divides by zero.
constexpr float kMinimumSumPeak = 1e-4f;
// How many recent energy records set the noise floor in processBuffer.
constexpr size_t kEnergyFloorRecords = 20;
// The lowest file rate read. Real recordings start at a few kHz (telephony is 8 kHz); at this floor
// the conversion to 16 kHz makes at most 16 samples per frame of the file, while a header claiming
// 1 Hz would turn a few kilobytes into gigabytes of samples.
constexpr double kMinimumFileRate = 1000;

// Checked before debug messages are built, so their strings are not formatted when debug logging
// is off.
bool debugEnabled() { return Logging::passes(Logging::LogLevel::debug); }

// A time in seconds as a frame index of a file of `length` frames: truncated toward zero and kept
// inside the file (a time that is not a number counts as 0).
int64_t frameAt(double seconds, double rate, int64_t length) {
    // For example 2.5 s at 44100 Hz in a file of 441000 frames gives frame 110250; a negative time
    // gives 0 and a time past the end gives length.
    double frame = seconds * rate;
    if (std::isnan(frame) || frame <= 0) return 0;
    if (frame >= static_cast<double>(length)) return length;
    // A time computed as frames / rate comes back a hair below the frame it stood for; truncating
    // that would drop a frame at every slice boundary.
    const double nearest = std::nearbyint(frame);
    // A value such as 110249.9999999 snaps to 110250 before truncation.
    if (std::fabs(frame - nearest) < 1e-6) frame = nearest;
    return static_cast<int64_t>(frame);
}

void checkFile(const AVAudioFile& file) {
    const double rate = file.fileFormat().sampleRate();
    // Written as a negated comparison so a rate that is not a number is also rejected.
    if (!(rate >= kMinimumFileRate)) {
        throw WhisperError::loadAudioFailed("Audio file sample rate of " + foundation::formatDouble(rate) +
                                            " Hz is below the lowest supported, " +
                                            foundation::formatDouble(kMinimumFileRate) + " Hz");
    }
    // Frame counts are later passed around as 32-bit values, so a longer file is refused here.
    if (file.length() > std::numeric_limits<uint32_t>::max()) {
        throw WhisperError::loadAudioFailed("Audio file is too long: " + std::to_string(file.length()) + " frames");
    }
}

void requireFile(const std::string& path) {
    std::error_code ec;
    // The error_code overload makes a filesystem error count as a missing file instead of
    // throwing.
    if (!std::filesystem::exists(path, ec)) throw WhisperError::loadAudioFailed("Resource path does not exist " + path);
}

std::string bufferDetails(const char* what, double rate, uint32_t channels, int64_t frames) {
    return std::string(what) + " - Sample Rate: " + foundation::formatDouble(rate) +
           " Hz, Channel Count: " + std::to_string(channels) + ", Frame Length: " + std::to_string(frames) +
           ", Duration: " + foundation::formatDouble(static_cast<double>(frames) / rate) + "s";
}

float relativeLevel(float rms, float reference) {
    // Maps the level onto 0..1 between the reference (0) and full scale 1.0 (1), in decibels; with
    // reference 0.001 (-60 dB) an rms of 0.01 (-40 dB) gives (-40 + 60) / 60 = 0.33. An rms of 0
    // gives negative infinity and is clamped to 0.
    const float level = 20 * std::log10(rms);
    const float floorLevel = 20 * std::log10(reference);
    const float rel = (level - floorLevel) / (0 - floorLevel);
    if (std::isnan(rel)) return 0;
    return std::max(0.0f, std::min(rel, 1.0f));
}

// Resamples one live buffer through the engine's one streaming converter: its frames are fed once
// and the resampler keeps its state (and any frames it holds back) for the next buffer.
AudioBuffer resampleLiveBuffer(const AudioBuffer& buffer, AVAudioConverter& converter) {
    const double ratio = converter.outputFormat().sampleRate() / converter.inputFormat().sampleRate();
    // The expected frame count plus 64 frames of room for frames the converter held back from
    // earlier buffers; 4800 frames from 48 kHz to 16 kHz give 1600 + 64 = 1664.
    const double expected = std::ceil(ratio * buffer->frameLength()) + 64;
    // A capacity past the 32-bit range leaves the buffer null, which is reported as a creation
    // failure.
    auto output = expected < 4294967295.0 ? AVAudioPCMBuffer::make(converter.outputFormat(), static_cast<uint32_t>(expected))
                                          : nullptr;
    if (!output) throw WhisperError::audioProcessingFailed("Failed to create converted buffer");
    bool fed = false;
    std::optional<avfoundation::AVAudioError> error;
    const auto status = converter.convert(*output, error, [&](uint32_t, avfoundation::AVAudioConverterInputStatus& s) {
        if (fed) {
            // noDataNow rather than endOfStream keeps the stream open, so the converter keeps its
            // state for the next tap buffer.
            s = avfoundation::AVAudioConverterInputStatus::noDataNow;
            return AudioBuffer();
        }
        fed = true;
        s = avfoundation::AVAudioConverterInputStatus::haveData;
        return buffer;
    });
    // Only an error status throws; any other status returns the buffer with however many frames
    // the converter produced.
    if (status == avfoundation::AVAudioConverterOutputStatus::error) {
        throw WhisperError::audioProcessingFailed("Error converting audio: " +
                                                  (error ? error->localizedDescription() : std::string("unknown")));
    }
    return output;
}

}  // namespace

// ---- Energy record

std::string AudioEnergy::description() const {
    // The fields appear in the order rel, avg, max, min.
    return "(" + foundation::formatFloat(rel) + ", " + foundation::formatFloat(avg) + ", " + foundation::formatFloat(max) +
           ", " + foundation::formatFloat(min) + ")";
}

// ---- Channel mode

std::string description(const AudioInputConfig::ChannelMode& mode) {
    if (const auto* specific = std::get_if<AudioInputConfig::SpecificChannel>(&mode)) {
        return "specificChannel(" + std::to_string(specific->channel) + ")";
    }
    const auto& sum = std::get<AudioInputConfig::SumChannels>(mode);
    if (!sum.channels) return "sumChannels(nil)";
    return "sumChannels(Optional(" + pellux::detail::logDescription(*sum.channels) + "))";
}

void encode(const AudioInputConfig::ChannelMode& mode, foundation::JSONWriter& writer) {
    writer.beginObject();
    if (const auto* specific = std::get_if<AudioInputConfig::SpecificChannel>(&mode)) {
        // Written as {"specificChannel":{"_0":n}} or {"sumChannels":{"_0":[...]}}, with "_0" left
        // out when the channel list has no value.
        writer.key("specificChannel").beginObject().key("_0").value(specific->channel).endObject();
    } else {
        const auto& sum = std::get<AudioInputConfig::SumChannels>(mode);
        writer.key("sumChannels").beginObject();
        if (sum.channels) coding::writeList(writer, "_0", *sum.channels);
        writer.endObject();
    }
    writer.endObject();
}

AudioInputConfig::ChannelMode decodeChannelMode(const foundation::JSONValue& value) {
    coding::requireObject(value, "ChannelMode");
    bool hasSpecific = false;
    bool hasSum = false;
    for (const auto& [key, member] : value.members()) {
        if (key == "specificChannel") hasSpecific = true;
        else if (key == "sumChannels") hasSum = true;
    }
    // Exactly one of the two keys must be present; both or neither throws, and any other key is
    // ignored.
    if (hasSpecific == hasSum) {
        throw DecodingError(DecodingError::Case::typeMismatch, "Invalid number of keys found, expected one.");
    }
    if (hasSpecific) {
        const auto payload = value.member("specificChannel");
        coding::requireObject(payload, "ChannelMode.specificChannel");
        return AudioInputConfig::SpecificChannel{coding::readInt(coding::required(payload, "_0"))};
    }
    const auto payload = value.member("sumChannels");
    coding::requireObject(payload, "ChannelMode.sumChannels");
    // "_0" is read as optional, matching encode, which leaves it out when there is no channel
    // list.
    return AudioInputConfig::SumChannels{coding::readOptional(payload, "_0", coding::readIntArray)};
}

// ---- Window

std::shared_ptr<coreml::MLMultiArray> AudioProcessing::padOrTrimAudio(std::span<const float> audioArray, int64_t startAt,
                                                                      int64_t toLength, bool /*saveSegment*/) {
    // Copies up to toLength samples from startAt into a new float32 array of exactly toLength,
    // zero-filling the rest; with 100 samples, startAt 80 and toLength 50, 20 are copied and 30
    // zeroed. Every failure is logged and returns null instead of throwing.
    const int64_t count = static_cast<int64_t>(audioArray.size());
    if (startAt < 0 || startAt >= count) {
        Logging::error("startIndex is outside the buffer size");
        return nullptr;
    }
    if (toLength < 1) {
        Logging::error("Window length must be at least 1, got " + std::to_string(toLength));
        return nullptr;
    }
    const int64_t n = std::min(toLength, count - startAt);
    std::shared_ptr<coreml::MLMultiArray> window;
    try {
        window = coreml::MLMultiArray::make({toLength}, coreml::MLMultiArrayDataType::float32);
    } catch (const std::exception& e) {
        Logging::error("Failed to create the audio window: " + foundation::describe(e));
        return nullptr;
    }
    float* out = window->data<float>();
    vDSP::mmov(audioArray.data() + startAt, out, static_cast<size_t>(n));
    vDSP::vclr(out + n, static_cast<size_t>(toLength - n));
    return window;
}

std::shared_ptr<AudioProcessorOutputType> AudioProcessor::padOrTrim(std::span<const float> audioArray, int64_t startAt,
                                                                    int64_t toLength) {
    return padOrTrimAudio(audioArray, startAt, toLength, false);
}

// ---- Files

AudioBuffer AudioProcessor::loadAudio(const std::string& fromPath, const ChannelMode& channelMode,
                                      std::optional<double> startTime, std::optional<double> endTime,
                                      std::optional<uint32_t> maxReadFrameSize) {
    // The path is checked first so a missing file is reported as a load failure.
    requireFile(fromPath);
    AVAudioFile file(fromPath);
    return loadAudio(file, channelMode, startTime, endTime, maxReadFrameSize);
}

AudioBuffer AudioProcessor::loadAudio(AVAudioFile& fromFile, const ChannelMode& channelMode, std::optional<double> startTime,
                                      std::optional<double> endTime, std::optional<uint32_t> maxReadFrameSize) {
    const double rate = fromFile.fileFormat().sampleRate();
    const uint32_t channels = fromFile.fileFormat().channelCount();
    checkFile(fromFile);
    const int64_t length = fromFile.length();
    if (maxReadFrameSize && *maxReadFrameSize == 0) {
        throw WhisperError::loadAudioFailed("The read size must be at least one frame");
    }
    const int64_t startFrame = frameAt(startTime.value_or(0.0), rate, length);
    // No end time reads to the end of the file.
    const int64_t endFrame = endTime ? frameAt(*endTime, rate, length) : length;
    // A start at or after the end reads nothing.
    const uint32_t frameCount = static_cast<uint32_t>(std::max<int64_t>(endFrame - startFrame, 0));
    // Both branches read from the file's current position, so it must be set before either runs.
    fromFile.setFramePosition(startFrame);

    AudioBuffer buffer;
    // Fast path: audio already at 16 kHz and mono is read once, with no conversion.
    if (rate == kTargetRate && channels == 1) {
        buffer = AVAudioPCMBuffer::make(fromFile.processingFormat(), frameCount);
        if (!buffer) throw WhisperError::loadAudioFailed("Unable to create audio buffer");
        try {
            fromFile.read(*buffer, frameCount);
        } catch (const std::bad_alloc&) {
            throw;  // memory that ran out is told as such, not as a file that cannot be read
        } catch (const std::exception& e) {
            throw WhisperError::loadAudioFailed("Failed to read audio file: " + foundation::describe(e));
        }
    } else {
        // Any other rate or channel count goes through block reading, mixing down and conversion.
        buffer = resampleAudio(fromFile, kTargetRate, 1, channelMode, frameCount,
                               maxReadFrameSize.value_or(Constants::defaultAudioReadFrameSize));
        if (!buffer) throw WhisperError::loadAudioFailed("Failed to process audio buffer");
    }
    if (debugEnabled()) {
        Logging::debug(bufferDetails("Audio source details", rate, channels, length));
        Logging::debug(bufferDetails("Audio buffer details", buffer->format().sampleRate(), buffer->format().channelCount(),
                                     buffer->frameLength()));
        Logging::logCurrentMemoryUsage("After loadAudio function");
    }
    return buffer;
}

std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::string& fromPath, const ChannelMode& channelMode,
                                                         std::optional<double> startTime, std::optional<double> endTime) {
    requireFile(fromPath);
    AVAudioFile file(fromPath);
    checkFile(file);
    // Times are clamped to the file: a start that is not a number becomes 0 and the end is capped
    // at the duration; a 1500 s file with no times is read as slices 0-600, 600-1200 and
    // 1200-1500.
    const double duration = static_cast<double>(file.length()) / file.fileFormat().sampleRate();
    double current = startTime.value_or(0.0);
    if (std::isnan(current)) current = 0;
    double end = std::min(endTime.value_or(duration), duration);
    if (std::isnan(end)) end = duration;
    std::vector<float> samples;
    // Reserves room for the expected 16 kHz sample count plus a little slack.
    if (current < end) samples.reserve(static_cast<size_t>((end - std::max(current, 0.0)) * kTargetRate) + 16);
    while (current < end) {
        const double sliceEnd = std::min(current + kSliceSeconds, end);
        // Each slice's buffers are released before the next slice is read.
        auto buffer = loadAudio(file, channelMode, current, sliceEnd, std::nullopt);
        // convertBufferToArray also zeroes the buffer it reads.
        const auto slice = convertBufferToArray(*buffer, kArrayChunkSize);
        samples.insert(samples.end(), slice.begin(), slice.end());
        current = sliceEnd;
    }
    return samples;
}

// Loads each path as its own pool task; a file that fails yields its exception in its entry, so
// the other files still load.
std::vector<AudioLoadResult> AudioProcessor::loadAudio(const std::vector<std::string>& at, const ChannelMode& channelMode) {
    std::vector<std::function<AudioLoadResult()>> children;
    children.reserve(at.size());
    for (const auto& path : at) {
        children.push_back([path, channelMode]() -> AudioLoadResult {
            try {
                return loadAudioAsFloatArray(path, channelMode, 0.0, std::nullopt);
            } catch (...) {
                return std::current_exception();
            }
        });
    }
    return foundation::runTaskGroup(foundation::TaskPool::shared(), std::move(children));
}

AudioBuffer AudioProcessor::loadAudioAsync(const std::string& fromPath) {
    // Reads the whole file, summing all channels, with the default read size.
    return loadAudio(fromPath, AudioInputConfig::SumChannels{}, 0.0, std::nullopt, std::nullopt);
}

// Hands the samples' raw bytes to the image at four bytes per pixel; the image's refusal of
// mismatched sizes is reported as an audio processing error.
corevideo::CGImage AudioProcessor::createWaveformImage(std::span<const float> fromAudio, corevideo::CGSize withSize) {
    const auto pixels = [](double side) -> int64_t {
        // NaN and sides of 2^40 pixels and more (far beyond any sample list) count as no pixels,
        // so the row size below cannot overflow; a side below one pixel fails in the image.
        if (!(std::fabs(side) < 0x1p40)) return 0;
        // A side of 100.7 becomes 100 pixels.
        return static_cast<int64_t>(std::trunc(side));
    };
    corevideo::CGImage::Params params;
    params.width = pixels(withSize.width);
    params.height = pixels(withSize.height);
    params.bytesPerRow = params.width * 4;
    const auto* raw = reinterpret_cast<const uint8_t*>(fromAudio.data());
    std::vector<uint8_t> bytes(raw, raw + fromAudio.size_bytes());
    try {
        return corevideo::CGImage(params, std::move(bytes));
    } catch (const std::invalid_argument& e) {
        throw WhisperError::audioProcessingFailed("No waveform image of " + std::to_string(fromAudio.size()) +
                                                  " samples: " + e.what());
    }
}

AudioBuffer AudioProcessor::resampleAudio(AVAudioFile& fromFile, double toSampleRate, uint32_t channelCount,
                                          const ChannelMode& channelMode, std::optional<uint32_t> frameCount,
                                          uint32_t maxReadFrameSize) {
    // Reads from the file's current position up to frameCount frames, or to the end, in blocks of
    // at most maxReadFrameSize; each block is mixed down, converted and appended to one output
    // buffer. Failures are logged and return null, while running out of memory is rethrown.
    const double inputRate = fromFile.processingFormat().sampleRate();
    if (!(inputRate >= kMinimumFileRate)) {
        Logging::error("The file's sample rate is below the lowest supported");
        return nullptr;
    }
    int64_t position = fromFile.framePosition();
    const int64_t frames = frameCount ? static_cast<int64_t>(*frameCount) : fromFile.length();
    // The end is clamped to the file length, so a count running past the end reads only what is
    // there.
    const int64_t endPosition = std::min(position + frames, fromFile.length());

    const auto outputFormat = AVAudioFormat::standard(toSampleRate, channelCount);
    if (!outputFormat) {
        Logging::error("Failed to create output audio format");
        return nullptr;
    }
    if (maxReadFrameSize == 0) {
        Logging::error("The read size must be at least one frame");
        return nullptr;
    }
    const double inputDuration = static_cast<double>(frames) / inputRate;
    if (debugEnabled()) Logging::debug("Resampling " + foundation::format("%.2f", inputDuration) + " seconds of audio");
    // The output holds the truncated duration at the target rate; 44100 frames at 44.1 kHz give
    // 16000 frames.
    const double capacity = std::trunc(inputDuration * outputFormat->sampleRate());
    auto output = capacity >= 0 && capacity <= 4294967295.0
                      ? AVAudioPCMBuffer::make(*outputFormat, static_cast<uint32_t>(capacity))
                      : nullptr;
    if (!output) {
        Logging::error("Failed to create output buffer");
        return nullptr;
    }
    // The read buffer is no larger than the request, but at least one frame, even when no frames
    // are asked for.
    const uint32_t readSize = static_cast<uint32_t>(std::min<int64_t>(maxReadFrameSize, std::max<int64_t>(frames, 1)));
    auto readBuffer = AVAudioPCMBuffer::make(fromFile.processingFormat(), readSize);
    if (!readBuffer) {
        Logging::error("Failed to create read buffer");
        return nullptr;
    }

    while (position < endPosition) {
        // The position is taken from the file each time, since every read advances it.
        const int64_t p = fromFile.framePosition();
        const uint32_t toRead = static_cast<uint32_t>(std::min<int64_t>(endPosition - p, readSize));
        position = p + toRead;
        if (debugEnabled()) {
            Logging::debug("Resampling " + foundation::format("%.2f", static_cast<double>(p) / inputRate) + "s - " +
                           foundation::format("%.2f", static_cast<double>(position) / inputRate) + "s");
        }
        try {
            fromFile.read(*readBuffer, toRead);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            Logging::error("Error reading audio file: " + foundation::describe(e));
            return nullptr;
        }
        auto mono = convertToMono(readBuffer, channelMode);
        if (!mono) {
            Logging::error("Failed to process audio channels");
            return nullptr;
        }
        // Each block is converted on its own through the buffer overload below, which makes a new
        // converter for the call.
        auto resampled = resampleAudio(mono, outputFormat->sampleRate(), outputFormat->channelCount());
        if (!resampled) {
            Logging::error("Failed to resample audio chunk");
            return nullptr;
        }
        // appendContents trims a block that would overrun the output's capacity, so rounding in
        // the block conversions cannot write past it.
        if (!appendContents(*output, *resampled, 0, resampled->frameLength())) {
            Logging::error("Failed to append audio chunk");
            return nullptr;
        }
        // A short read means the file yields no more (a damaged or truncated file): asking again at
        // the same position would never end.
        if (readBuffer->frameLength() < toRead) break;
    }
    return output;
}

AudioBuffer AudioProcessor::resampleAudio(const AudioBuffer& fromBuffer, double toSampleRate, uint32_t channelCount) {
    const auto outputFormat = AVAudioFormat::standard(toSampleRate, channelCount);
    if (!outputFormat) {
        Logging::error("Failed to create output audio format");
        return nullptr;
    }
    // A converter is built per call, so no resampler state carries from one call to the next.
    auto converter = AVAudioConverter::make(fromBuffer->format(), *outputFormat);
    if (!converter) {
        Logging::error("Failed to create audio converter");
        return nullptr;
    }
    try {
        return resampleBuffer(fromBuffer, *converter);
    } catch (const std::bad_alloc&) {
        throw;  // memory that ran out is told as such, not as audio that cannot be converted
    } catch (const std::exception& e) {
        Logging::error("Failed to resample buffer: " + foundation::describe(e));
        return nullptr;
    }
}

AudioBuffer AudioProcessor::resampleBuffer(const AudioBuffer& buffer, AVAudioConverter& with) {
    // The exact output length; a fractional value is rounded to the nearest frame and to at least
    // 1, so 1000 frames from 44100 Hz to 16000 Hz give 362.81 and then 363 frames.
    const double exact =
        with.outputFormat().sampleRate() * static_cast<double>(buffer->frameLength()) / with.inputFormat().sampleRate();
    double capacity = exact;
    if (exact != std::trunc(exact)) {
        capacity = std::max(1.0, std::nearbyint(exact));
        if (debugEnabled()) {
            Logging::debug("Rounding buffer frame capacity from " + foundation::formatDouble(exact) + " to " +
                           foundation::formatDouble(capacity) + " to better fit new sample rate");
        }
    }
    // Rejects a capacity that is not a number, infinite or outside the 32-bit range before it is
    // cast.
    if (!(std::isfinite(capacity) && capacity >= 0 && capacity <= 4294967295.0))
        throw WhisperError::audioProcessingFailed("Failed to create converted buffer");
    // A buffer of the converter's own format and a capacity it can hold: only memory can be missing.
    auto output = AVAudioPCMBuffer::make(with.outputFormat(), static_cast<uint32_t>(capacity));
    if (!output)
        throw foundation::OutOfMemoryError("no room for the converted audio of " +
                                           std::to_string(static_cast<uint32_t>(capacity)) + " frames");
    // The frames go in once; after that the input has ended and the resampler hands out what it
    // still holds. Handing the same frames over again would repeat them in the output.
    bool fed = false;
    std::optional<avfoundation::AVAudioError> error;
    const auto status = with.convert(*output, error, [&](uint32_t, avfoundation::AVAudioConverterInputStatus& s) {
        // An empty buffer reports end of stream at once, giving an empty output.
        if (fed || buffer->frameLength() == 0) {
            s = avfoundation::AVAudioConverterInputStatus::endOfStream;
            return AudioBuffer();
        }
        fed = true;
        s = avfoundation::AVAudioConverterInputStatus::haveData;
        return buffer;
    });
    // Only an error status throws; any other status returns the buffer as filled.
    if (status == avfoundation::AVAudioConverterOutputStatus::error) {
        throw WhisperError::audioProcessingFailed("Error converting audio: " +
                                                  (error ? error->localizedDescription() : std::string("unknown")));
    }
    return output;
}

AudioBuffer AudioProcessor::convertToMono(const AudioBuffer& buffer, const ChannelMode& mode) {
    const auto& format = buffer->format();
    const uint32_t channels = format.channelCount();
    // Mono or channel-less audio is returned as the same buffer, not a copy.
    if (channels < 2) return buffer;
    // The code below reads one plane per channel, so interleaved audio is refused.
    if (format.isInterleaved()) {
        Logging::error("Buffer did not contain floatChannelData.");
        return nullptr;
    }
    const auto monoFormat = AVAudioFormat::standard(format.sampleRate(), 1);
    if (!monoFormat) {
        Logging::error("Failed to create AVAudioFormat object.");
        return nullptr;
    }
    auto mono = AVAudioPCMBuffer::make(*monoFormat, buffer->frameCapacity());
    if (!mono) {
        Logging::error("Failed to create mono buffer.");
        return nullptr;
    }
    const size_t n = buffer->frameLength();
    mono->setFrameLength(buffer->frameLength());
    const float* const* in = buffer->floatChannelData();
    float* out = mono->floatChannelData()[0];
    vDSP::vclr(out, n);

    if (const auto* specific = std::get_if<AudioInputConfig::SpecificChannel>(&mode)) {
        // An out-of-range channel falls back to channel 0.
        const int64_t index = specific->channel < 0 || specific->channel >= channels ? 0 : specific->channel;
        vDSP::mmov(in[index], out, n);
        return mono;
    }
    const auto& list = std::get<AudioInputConfig::SumChannels>(mode).channels;
    std::vector<int64_t> selected;
    // A missing or empty list means all channels; listed indices outside the buffer are dropped,
    // and if none remain channel 0 is used alone.
    if (!list || list->empty()) {
        for (uint32_t c = 0; c < channels; ++c) selected.push_back(c);
    } else {
        for (int64_t c : *list) {
            if (c >= 0 && c < channels) selected.push_back(c);
        }
        if (selected.empty()) {
            vDSP::mmov(in[0], out, n);
            Logging::debug("No valid channel indices provided, defaulting to first channel");
            return mono;
        }
    }
    float peakIn = 0;
    // The selected channels are summed and then scaled so the mix peaks at the loudest input peak;
    // two identical channels peaking at 0.5 sum to 1.0 and are scaled by 0.5 back to 0.5. A
    // channel listed twice is added twice, and silent input stays zero because peakIn is 0.
    for (int64_t c : selected) peakIn = std::max(peakIn, vDSP::maxmgv(in[c], n));
    for (int64_t c : selected) vDSP::vadd(out, in[c], out, n);
    const float peakSum = vDSP::maxmgv(out, n);
    vDSP::vsmul(out, peakIn / std::max(peakSum, kMinimumSumPeak), out, n);
    return mono;
}

std::vector<float> AudioProcessor::convertBufferToArray(AVAudioPCMBuffer& buffer, uint32_t chunkSize) {
    const size_t n = buffer.frameLength();
    const size_t stride = buffer.stride();
    float* channel = buffer.floatChannelData()[0];
    // A chunk size of 0 copies all frames as one chunk.
    const size_t chunk = chunkSize > 0 ? chunkSize : std::max<size_t>(n, 1);
    std::vector<float> samples;
    samples.reserve(n);
    for (size_t start = 0; start < n; start += chunk) {
        const size_t count = std::min(chunk, n - start);
        // Takes the first channel's samples and zeroes them in the buffer as it goes; with a
        // stride above 1 only every stride-th sample is read, so a stride of 2 over 3 frames reads
        // indices 0, 2 and 4.
        if (stride == 1) {
            samples.insert(samples.end(), channel + start, channel + start + count);
            vDSP::vclr(channel + start, count);
        } else {
            for (size_t i = start; i < start + count; ++i) {
                samples.push_back(channel[i * stride]);
                channel[i * stride] = 0;
            }
        }
    }
    return samples;
}

bool appendContents(AVAudioPCMBuffer& destination, const AVAudioPCMBuffer& source, int64_t startingFrame,
                    uint32_t frameCount) {
    // Copies frameCount frames from startingFrame of source onto the end of destination; formats
    // must match and the range must lie within the source's frame length.
    if (destination.format() != source.format()) {
        Logging::debug("Format mismatch");
        return false;
    }
    if (startingFrame < 0 || startingFrame + static_cast<int64_t>(frameCount) > source.frameLength()) {
        Logging::error("Insufficient audio in buffer");
        return false;
    }
    // Widened to 64 bits so the sum cannot wrap; a count that does not fit is cut to the space
    // left, so 200 frames into a buffer of capacity 16000 holding 15900 copy only 100.
    if (static_cast<uint64_t>(destination.frameLength()) + frameCount > destination.frameCapacity()) {
        Logging::debug("Insufficient space in buffer, reducing frame count to fit");
        frameCount = destination.frameCapacity() - destination.frameLength();
    }
    const size_t samplesPerFrame = destination.stride();
    // Interleaved audio is one plane holding every channel, so stride times frameCount samples are
    // copied from it.
    const size_t planes = destination.format().isInterleaved() ? 1 : destination.format().channelCount();
    for (size_t c = 0; c < planes; ++c) {
        vDSP::mmov(source.floatChannelData()[c] + samplesPerFrame * static_cast<size_t>(startingFrame),
                   destination.floatChannelData()[c] + samplesPerFrame * destination.frameLength(),
                   samplesPerFrame * frameCount);
    }
    destination.setFrameLength(destination.frameLength() + frameCount);
    return true;
}

// ---- Live capture

AudioProcessor::AudioProcessor() : AudioProcessor(avfoundation::portAudioInputBackend()) {}

AudioProcessor::AudioProcessor(std::shared_ptr<avfoundation::AudioInputBackend> inputBackend)
    : inputBackend_(std::move(inputBackend)) {}

// Destruction stops any engine and removes its tap, so no tap buffer arrives after the processor
// is gone.
AudioProcessor::~AudioProcessor() { stopRecording(); }

std::vector<float> AudioProcessor::audioSamples() const {
    std::lock_guard guard(lock_);
    // Getters return copies taken under lock_, so callers never hold references into state the tap
    // thread changes.
    return audioSamples_;
}

std::vector<AudioEnergy> AudioProcessor::audioEnergy() const {
    std::lock_guard guard(lock_);
    return audioEnergy_;
}

std::vector<float> AudioProcessor::relativeEnergy() const {
    std::lock_guard guard(lock_);
    std::vector<float> rel;
    rel.reserve(audioEnergy_.size());
    for (const auto& e : audioEnergy_) rel.push_back(e.rel);
    return rel;
}

void AudioProcessor::purgeAudioSamples(int64_t keepingLast) {
    std::lock_guard guard(lock_);
    // Keeps only the last keepingLast samples, treating a negative count as 0; 1000 samples with
    // keepingLast 300 drop the first 700.
    const size_t keep = static_cast<size_t>(std::max<int64_t>(keepingLast, 0));
    if (audioSamples_.size() > keep) audioSamples_.erase(audioSamples_.begin(), audioSamples_.end() - keep);
}

int64_t AudioProcessor::relativeEnergyWindow() const {
    std::lock_guard guard(lock_);
    return relativeEnergyWindow_;
}

void AudioProcessor::setRelativeEnergyWindow(int64_t window) {
    std::lock_guard guard(lock_);
    relativeEnergyWindow_ = window;
}

AudioBufferCallback AudioProcessor::audioBufferCallback() const {
    std::lock_guard guard(lock_);
    return audioBufferCallback_;
}

void AudioProcessor::setAudioBufferCallback(AudioBufferCallback callback) {
    std::lock_guard guard(lock_);
    audioBufferCallback_ = std::move(callback);
}

int64_t AudioProcessor::minBufferLength() const {
    std::lock_guard guard(lock_);
    return minBufferLength_;
}

void AudioProcessor::setMinBufferLength(int64_t length) {
    std::lock_guard guard(lock_);
    minBufferLength_ = length;
}

bool AudioProcessor::isInputSuppressed() const {
    std::lock_guard guard(lock_);
    return isInputSuppressed_;
}

void AudioProcessor::setInputSuppressed(bool suppressed) {
    std::lock_guard guard(lock_);
    isInputSuppressed_ = suppressed;
}

std::shared_ptr<avfoundation::AVAudioEngine> AudioProcessor::audioEngine() const {
    std::lock_guard guard(lock_);
    return audioEngine_;
}

std::shared_ptr<avfoundation::AVAudioEngine> AudioProcessor::setupEngine(std::optional<uint32_t> inputDeviceID) {
    // Builds, taps and starts a new engine; the caller must store it, as only the returned pointer
    // keeps it alive.
    auto engine = std::make_shared<avfoundation::AVAudioEngine>(inputBackend_);
    auto& node = engine->inputNode();
    if (inputDeviceID) {
        const int32_t status = node.setCurrentDevice(*inputDeviceID);
        // A device that cannot be set is only logged, and the engine carries on with its current
        // device.
        if (status == 0) {
            Logging::info("Successfully set input device.");
        } else {
            Logging::error("Error setting Audio Unit property: " + std::to_string(status));
        }
    }
    const double hardwareRate = node.inputFormat(0).sampleRate();
    const AVAudioFormat output = node.outputFormat(0);
    // The tap uses the hardware input rate with the node's output sample format, channel count and
    // layout.
    const auto nodeFormat = AVAudioFormat::make(output.commonFormat(), hardwareRate, output.channelCount(), output.isInterleaved());
    if (!nodeFormat) throw WhisperError::audioProcessingFailed("Failed to create node format");
    const auto desired = AVAudioFormat::make(avfoundation::AVAudioCommonFormat::pcmFormatFloat32, kTargetRate, 1, false);
    if (!desired) throw WhisperError::audioProcessingFailed("Failed to create desired format");
    // The converter is shared with the tap closure, so it outlives this call and keeps its state
    // across tap buffers.
    std::shared_ptr<AVAudioConverter> converter = AVAudioConverter::make(*nodeFormat, *desired);
    if (!converter) throw WhisperError::audioProcessingFailed("Failed to create audio converter");

    int64_t bufferLength = 0;
    {
        std::lock_guard guard(lock_);
        bufferLength = minBufferLength_;
    }
    std::weak_ptr<AudioProcessor> weakSelf = weak_from_this();
    // The tap buffer size is minBufferLength_ clamped to 1 through the 32-bit maximum.
    node.installTap(0, static_cast<uint32_t>(std::clamp<int64_t>(bufferLength, 1, std::numeric_limits<uint32_t>::max())),
                    *nodeFormat, [weakSelf, converter](const AudioBuffer& buffer, const avfoundation::AVAudioTime&) {
                        // The tap holds only a weak pointer, so it does not keep the processor
                        // alive; if the processor is not owned by a shared_ptr the pointer is
                        // empty and every buffer is dropped.
                        if (auto self = weakSelf.lock()) self->handleTapBuffer(buffer, converter.get());
                    });
    engine->prepare();
    engine->start();
    return engine;
}

void AudioProcessor::handleTapBuffer(const AudioBuffer& buffer, AVAudioConverter* converter) {
    AudioBuffer converted = buffer;
    // Only buffers not already at 16 kHz go through the converter.
    if (buffer->format().sampleRate() != kTargetRate) {
        try {
            converted = resampleLiveBuffer(buffer, *converter);
        } catch (const std::exception& e) {
            Logging::error("Failed to resample buffer: " + foundation::describe(e));
            return;
        }
    }
    auto samples = convertBufferToArray(*converted, kArrayChunkSize);
    // Suppressed input is zeroed rather than dropped, so the sample count and timing keep growing.
    if (isInputSuppressed()) std::fill(samples.begin(), samples.end(), 0.0f);
    processBuffer(samples);
}

void AudioProcessor::processBuffer(const std::vector<float>& buffer) {
    const EnergyStats stats = calculateEnergy(buffer);
    AudioEnergy record;
    AudioBufferCallback callback;
    size_t sampleCount = 0;
    int64_t logInterval = 0;
    {
        std::lock_guard guard(lock_);
        audioSamples_.insert(audioSamples_.end(), buffer.begin(), buffer.end());
        float floor = std::numeric_limits<float>::infinity();
        // The noise floor is the lowest average among the last 20 records, before this one is
        // added.
        const size_t first = audioEnergy_.size() > kEnergyFloorRecords ? audioEnergy_.size() - kEnergyFloorRecords : 0;
        for (size_t i = first; i < audioEnergy_.size(); ++i) floor = std::min(floor, audioEnergy_[i].avg);
        // With no earlier records the floor is infinite and relativeLevel computes infinity over
        // infinity, which is not a number and becomes 0, so the first record's rel is 0.
        record = {relativeLevel(stats.avg, std::max(floor, 1e-8f)), stats.avg, stats.max, stats.min};
        audioEnergy_.push_back(record);
        // The callback and counters are copied under the lock and used after it is released, so a
        // callback that calls the getters does not wait on lock_.
        callback = audioBufferCallback_;
        sampleCount = audioSamples_.size();
        logInterval = minBufferLength_ * relativeEnergyWindow_;
    }
    if (callback) callback(buffer);
    // Logs only when the sample total is an exact multiple of minBufferLength_ times
    // relativeEnergyWindow_, and never when that product is 0 or negative.
    if (logInterval > 0 && sampleCount % static_cast<size_t>(logInterval) == 0 && debugEnabled()) {
        Logging::debug("Current audio size: " + std::to_string(sampleCount) + " samples, most recent buffer: " +
                       std::to_string(buffer.size()) + " samples, most recent energy: " + record.description());
    }
}

void AudioProcessor::startRecordingLive(std::optional<uint32_t> inputDeviceID, AudioBufferCallback callback) {
    {
        std::lock_guard guard(lock_);
        audioSamples_.clear();
        audioEnergy_.clear();
    }
    // setupEngine takes lock_ itself, so it runs between the two locked blocks.
    auto engine = setupEngine(inputDeviceID);
    std::shared_ptr<avfoundation::AVAudioEngine> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(audioEngine_, engine);
        audioBufferCallback_ = std::move(callback);
        lastInputDevice_ = inputDeviceID;
    }
    // The earlier engine, if any, is dropped here, outside the lock its tap takes.
}

std::pair<AudioSampleStream, AudioSampleStream::Continuation> AudioProcessor::startStreamingRecordingLive(
    std::optional<uint32_t> inputDeviceID) {
    auto [stream, continuation] = AudioSampleStream::makeStream();
    std::weak_ptr<AudioProcessor> weakSelf = weak_from_this();
    // Ending the stream clears the callback and stops recording, so no more samples are yielded.
    continuation.setOnTermination([weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->setAudioBufferCallback(nullptr);
            self->stopRecording();
        }
    });
    try {
        startRecordingLive(inputDeviceID, [continuation](const std::vector<float>& samples) { continuation.yield(samples); });
    } catch (...) {
        // A failure to start ends the stream with that error instead of throwing to the caller.
        continuation.finish(std::current_exception());
    }
    return {std::move(stream), continuation};
}

void AudioProcessor::pauseRecording() {
    // Pausing keeps the engine and its tap, so resumeRecordingLive can restart it.
    if (auto engine = audioEngine()) engine->pause();
}

void AudioProcessor::stopRecording() {
    std::shared_ptr<avfoundation::AVAudioEngine> engine;
    {
        std::lock_guard guard(lock_);
        // The engine is taken out under the lock, and its tap is removed and the engine stopped
        // outside it; a second call finds no engine and returns.
        engine = std::move(audioEngine_);
        audioEngine_ = nullptr;
    }
    if (!engine) return;
    engine->inputNode().removeTap(0);
    engine->stop();
    engine->reset();
}

void AudioProcessor::resumeRecordingLive(std::optional<uint32_t> inputDeviceID, AudioBufferCallback callback) {
    std::optional<uint32_t> last;
    std::shared_ptr<avfoundation::AVAudioEngine> engine;
    {
        std::lock_guard guard(lock_);
        last = lastInputDevice_;
        engine = audioEngine_;
    }
    // The same device, including no device both times, restarts the stored engine if there is one;
    // another device gets a newly set up engine.
    if (inputDeviceID == last) {
        if (engine) engine->start();
    } else {
        auto fresh = setupEngine(inputDeviceID);
        std::lock_guard guard(lock_);
        // The replaced engine stays in the local engine until the function returns, so it is
        // released outside the lock.
        engine = std::exchange(audioEngine_, fresh);
    }
    // A null callback leaves the current one in place.
    if (callback) setAudioBufferCallback(std::move(callback));
}

bool AudioProcessor::requestRecordPermission() { return avfoundation::AVAudioApplication::requestRecordPermission(); }

std::vector<AudioDevice> AudioProcessor::getAudioDevices(const std::shared_ptr<avfoundation::AudioInputBackend>& backend) {
    std::vector<AudioDevice> devices;
    if (!backend) return devices;
    for (const auto& d : backend->inputDevices()) {
        // Only devices with at least one input channel are listed; a null backend gives an empty
        // list.
        if (d.inputChannels > 0) devices.push_back({d.id, d.name});
    }
    return devices;
}

// ---- Energy

bool AudioProcessor::isVoiceDetected(std::span<const float> in, float nextBufferInSeconds, float silenceThreshold) {
    // Each value of in counts as 0.1 s, so 2.0 s means the last 20 values; a non-positive or NaN
    // duration examines none.
    const float frames = nextBufferInSeconds / 0.1f;
    const size_t n = frames > 0 && !std::isnan(frames)
                         ? static_cast<size_t>(std::min<float>(frames, static_cast<float>(in.size())))
                         : 0;
    const auto recent = in.last(std::min(n, in.size()));
    const size_t k = recent.size();
    // Of those values, all but the newest 10 are examined, but at least 10 when there are that
    // many: 30 recent values examine the first 20, 20 examine the first 10, and 5 examine all 5.
    const size_t windowSize = std::min(k, std::max<size_t>(k > 10 ? k - 10 : 0, 10));
    const auto window = recent.first(windowSize);
    return std::any_of(window.begin(), window.end(), [&](float e) { return e > silenceThreshold; });
}

float AudioProcessor::calculateAverageEnergy(std::span<const float> of) { return vDSP::rmsqv(of.data(), of.size()); }

EnergyStats AudioProcessor::calculateEnergy(std::span<const float> of) {
    return {vDSP::rmsqv(of.data(), of.size()), vDSP::maxmgv(of.data(), of.size()), vDSP::minmgv(of.data(), of.size())};
}

float AudioProcessor::calculateRelativeEnergy(std::span<const float> of, std::optional<float> relativeTo) {
    // A given reference is floored at 1e-8; with none, 0.001 (-60 dB) is used.
    const float reference = relativeTo ? std::max(*relativeTo, 1e-8f) : 0.001f;
    return relativeLevel(calculateAverageEnergy(of), reference);
}

std::vector<SampleRange> AudioProcessor::calculateNonSilentChunks(std::span<const float> in) {
    // Uses an EnergyVAD with its default settings.
    return EnergyVAD().calculateActiveChunks(in);
}

std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(std::span<const float> of, int64_t chunkCount,
                                                                 int64_t frameLengthSamples, int64_t frameOverlapSamples,
                                                                 float energyThreshold) {
    std::vector<bool> voiced(static_cast<size_t>(std::max<int64_t>(chunkCount, 0)));
    const int64_t count = static_cast<int64_t>(of.size());
    // Chunk i covers frameLengthSamples plus the overlap from i * frameLengthSamples, clipped to
    // the buffer; with 1600 and 400, chunk 2 covers samples 3200 to 5199. Chunks wholly past the
    // end have energy 0 and count as unvoiced, and a negative chunkCount gives an empty list.
    for (int64_t i = 0; i < chunkCount; ++i) {
        const int64_t start = std::min(i * frameLengthSamples, count);
        const int64_t end = std::min(start + frameLengthSamples + frameOverlapSamples, count);
        const float energy = end > start ? vDSP::rmsqv(of.data() + start, static_cast<size_t>(end - start)) : 0.0f;
        voiced[static_cast<size_t>(i)] = energy > energyThreshold;
    }
    return voiced;
}

}  // namespace lexiphonic
