/*
 * Reads any audio file the FFmpeg libraries can demux and decode, handing its frames out as 32-bit
 * float channels, and writes WAV files from float buffers. A Reader owns the demuxer and decoder:
 * construction opens them, measures the length by scanning packets and then reopens, and each read
 * seeks (by a demuxer jump for constant-size PCM, otherwise by reopening or decoding forward)
 * before converting decoded frames. A Writer streams converted samples into a hidden temporary
 * file whose header is rewritten with the real sizes on close, then renamed over the target. Both
 * paths share position_, which read and write advance by the frames they move.
 */
#include "Platform/AVFoundation/AVAudioFile.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "Platform/AVFoundation/AVFoundationError.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/intreadwrite.h>
}

// Samples and header fields are copied with memcpy in host byte order, and WAV stores them
// little-endian, so only a little-endian host produces a correct file.
static_assert(std::endian::native == std::endian::little, "WAV writing assumes a little-endian host");

namespace avfoundation {

namespace {

// Turns a negative library error code into readable text for the error messages below.
std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Decode errors tolerated before a stream counts as undecodable: a few damaged packets in a long
// file are skipped, as players do.
constexpr int kMaxDecodeErrors = 1000;
// The most a write converts at a time.
constexpr size_t kWritePieceBytes = 16 << 10;

// The packed form is looked up first, so planar and packed variants map alike: AV_SAMPLE_FMT_S16P
// becomes pcmFormatInt16. Unsigned 8-bit and 64-bit integers report otherFormat, though
// convertFrame still decodes them.
AVAudioCommonFormat commonFormatOf(AVSampleFormat format) {
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_S16: return AVAudioCommonFormat::pcmFormatInt16;
        case AV_SAMPLE_FMT_S32: return AVAudioCommonFormat::pcmFormatInt32;
        case AV_SAMPLE_FMT_FLT: return AVAudioCommonFormat::pcmFormatFloat32;
        case AV_SAMPLE_FMT_DBL: return AVAudioCommonFormat::pcmFormatFloat64;
        default: return AVAudioCommonFormat::otherFormat;
    }
}

// Converts `count` frames starting at frame `from` of a decoded frame into float channels.
template <class T, class Convert>
void convertSamples(const AVFrame& frame, bool planar, int channels, int from, int count, float* const* out,
                    size_t outOffset, Convert convert) {
    // Planar frames hold each channel in its own plane, so sample i is src[i]; packed frames
    // interleave, so frame i of channel c sits at i * channels + c, e.g. the right channel of
    // stereo frame 3 at index 7.
    if (planar) {
        for (int c = 0; c < channels; ++c) {
            const T* src = reinterpret_cast<const T*>(frame.extended_data[c]) + from;
            float* dst = out[c] + outOffset;
            for (int i = 0; i < count; ++i) dst[i] = convert(src[i]);
        }
    } else {
        // Skipping `from` interleaved frames means skipping from * channels samples; the size_t
        // cast keeps that product out of int range.
        const T* src = reinterpret_cast<const T*>(frame.extended_data[0]) + static_cast<size_t>(from) * channels;
        for (int c = 0; c < channels; ++c) {
            float* dst = out[c] + outOffset;
            for (int i = 0; i < count; ++i) dst[i] = convert(src[static_cast<size_t>(i) * channels + c]);
        }
    }
}

void convertFrame(const AVFrame& frame, int channels, int from, int count, float* const* out, size_t outOffset) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format);
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
            convertSamples<uint8_t>(frame, planar, channels, from, count, out, outOffset,
                                    [](uint8_t v) { return (static_cast<float>(v) - 128.0f) * (1.0f / 128.0f); });
            break;
        case AV_SAMPLE_FMT_S16:
            convertSamples<int16_t>(frame, planar, channels, from, count, out, outOffset,
                                    [](int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
            break;
        case AV_SAMPLE_FMT_S32:
            convertSamples<int32_t>(frame, planar, channels, from, count, out, outOffset, [](int32_t v) {
                // Scaled in double and rounded once to float, so large 32-bit values lose no more
                // precision than float itself holds.
                return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
            });
            break;
        case AV_SAMPLE_FMT_S64:
            convertSamples<int64_t>(frame, planar, channels, from, count, out, outOffset, [](int64_t v) {
                return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0));
            });
            break;
        case AV_SAMPLE_FMT_FLT:
            convertSamples<float>(frame, planar, channels, from, count, out, outOffset, [](float v) { return v; });
            break;
        case AV_SAMPLE_FMT_DBL:
            convertSamples<double>(frame, planar, channels, from, count, out, outOffset,
                                   [](double v) { return static_cast<float>(v); });
            break;
        default:
            // Any format outside the cases above ends the read with readFailed, naming the format
            // when the library knows it.
            throw AVAudioError(AVAudioError::Case::readFailed,
                               std::string("Unsupported decoded sample format ") +
                                   (av_get_sample_fmt_name(format) ? av_get_sample_fmt_name(format) : "?"));
    }
}

}  // namespace

// ---- Reading

struct AVAudioFile::Reader {
    std::string path;
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // Index of the chosen audio stream in the container; the decoder is fed only packets of this
    // stream.
    int streamIndex = -1;
    // Rate and channel count are taken from the decoder once, at construction; decodeNext rejects
    // any later frame that differs.
    int sampleRate = 0;
    int channels = 0;
    bool exactPCM = false;     // constant bytes per sample: the demuxer seeks sample-exactly
    bool flushSent = false;    // the decoder was told the input ended
    bool framePending = false; // `frame` holds frames not yet handed out, from frameOffset on
    // How many samples of `frame` have already been handed out or skipped.
    int frameOffset = 0;
    int64_t decodedPosition = 0;  // the file frame at frame[frameOffset]
    // Never reset by open, so errors accumulate across every reopen; once past kMaxDecodeErrors
    // the next error fails the read.
    int decodeErrors = 0;
    // Measured at construction; read lowers it when the stream turns out shorter.
    int64_t length = 0;

    ~Reader() { closeStreams(); }

    // Each av_*_free call nulls the pointer it frees, so closeStreams may run repeatedly: open
    // calls it before reopening and the destructor again at the end.
    void closeStreams() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }

    [[noreturn]] void fail(AVAudioError::Case errorCase, const std::string& why) const {
        throw AVAudioError(errorCase, "The audio file \"" + path + "\" " + why);
    }
    // A failure `r` of the library: memory that ran out, or else what the file holds.
    [[noreturn]] void fail(AVAudioError::Case errorCase, const std::string& why, int r) const {
        // Running out of memory becomes an OutOfMemoryError rather than a claim about the file.
        if (r == AVERROR(ENOMEM)) outOfMemory();
        fail(errorCase, why + ": " + avError(r));
    }
    [[noreturn]] void outOfMemory() const {
        throw foundation::OutOfMemoryError("no room to read the audio file \"" + path + "\"");
    }

    void open() {
        // The library's own console chatter is off: what goes wrong reaches the caller as an error.
        static const bool quiet = [] {
            av_log_set_level(AV_LOG_QUIET);
            return true;
        }();
        (void)quiet;
        // Closing first lets open double as a rewind: measureLength and seek call it to start
        // again at the file's first frame.
        closeStreams();
        int r = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
        if (r < 0) fail(AVAudioError::Case::cannotOpenFile, "could not be opened", r);
        r = avformat_find_stream_info(format, nullptr);
        if (r < 0) fail(AVAudioError::Case::cannotOpenFile, "could not be read", r);
        const AVCodec* codec = nullptr;
        streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (streamIndex < 0 || !codec) fail(AVAudioError::Case::cannotOpenFile, "holds no audio stream that can be decoded");
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            // Marking every other stream discarded lets the demuxer drop their packets; decodeNext
            // still skips any that arrive.
            if (static_cast<int>(i) != streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
        }
        decoder = avcodec_alloc_context3(codec);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (!decoder || !packet || !frame) outOfMemory();
        AVStream* stream = format->streams[streamIndex];
        r = avcodec_parameters_to_context(decoder, stream->codecpar);
        if (r >= 0) {
            decoder->thread_count = 1;
            // The packet time base lets frame timestamps be read back in the stream's time base,
            // which seekPCM relies on.
            decoder->pkt_timebase = stream->time_base;
            r = avcodec_open2(decoder, codec, nullptr);
        }
        if (r < 0) fail(AVAudioError::Case::cannotOpenFile, "could not be decoded", r);
        // After reopening, the next decoded frame is file frame 0 and no flush has been sent.
        flushSent = false;
        framePending = false;
        frameOffset = 0;
        decodedPosition = 0;
    }

    // Frames the file holds. Constant-size PCM trusts the container's duration; everything else
    // sums the packets' durations (demuxing only, no decoding) less the priming and padding the
    // demuxer marks for removal, bounded by the container's own duration when that is not a
    // guess from the bit rate. Reading to the end corrects what is still off.
    int64_t measureLength() {
        AVStream* stream = format->streams[streamIndex];
        const AVRational perSample{1, sampleRate};
        if (exactPCM && stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
            // E.g. a duration of 441000 in time base 1/44100 at 44100 Hz is 441000 frames.
            return av_rescale_q(stream->duration, stream->time_base, perSample);
        }
        int64_t total = 0;
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == streamIndex) {
                int64_t duration = packet->duration > 0 ? av_rescale_q(packet->duration, stream->time_base, perSample)
                                                        : av_get_audio_frame_duration2(stream->codecpar, packet->size);
                size_t size = 0;
                const uint8_t* skip = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
                // The skip side data begins with two little-endian 32-bit counts, samples to drop
                // at the start and at the end; a 1024-frame packet with 312 priming frames counts
                // 712, and the max keeps a packet from going negative.
                if (skip && size >= 8) duration -= static_cast<int64_t>(AV_RL32(skip)) + AV_RL32(skip + 4);
                total += std::max<int64_t>(duration, 0);
            }
            av_packet_unref(packet);
        }
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 &&
            format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
            total = std::min(total, av_rescale_q(stream->duration, stream->time_base, perSample));
        }
        // The scan consumed the demuxer to its end; reading must begin again at frame 0.
        open();  // back to the first frame, with the demuxer and decoder exactly as new
        return total;
    }

    // The next decoded frame into `frame`; false at the end of the stream.
    bool decodeNext() {
        av_frame_unref(frame);
        framePending = false;
        frameOffset = 0;
        for (;;) {
            int r = avcodec_receive_frame(decoder, frame);
            if (r == 0) {
                if (frame->ch_layout.nb_channels != channels || frame->sample_rate != sampleRate) {
                    av_frame_unref(frame);
                    fail(AVAudioError::Case::invalidFile, "changes its sample rate or channel count midway");
                }
                // Frames with no samples carry nothing to hand out and are passed over.
                if (frame->nb_samples <= 0) continue;
                framePending = true;
                return true;
            }
            // AVERROR_EOF only follows the flush: every frame has been drained.
            if (r == AVERROR_EOF) return false;
            if (r != AVERROR(EAGAIN)) {
                // Out of memory fails at once; other decode errors are tolerated and counted until
                // the limit.
                if (r == AVERROR(ENOMEM) || ++decodeErrors > kMaxDecodeErrors)
                    fail(AVAudioError::Case::readFailed, "could not be decoded", r);
                continue;
            }
            // The decoder wants more input but the flush was already sent, so nothing more can
            // come out.
            if (flushSent) return false;
            r = av_read_frame(format, packet);
            if (r < 0) {
                // Not the file's end: the rest of it would be lost.
                if (r == AVERROR(ENOMEM)) outOfMemory();
                // The end of the file, or damage the demuxer cannot get past: drain what is decoded.
                if (r != AVERROR_EOF) ++decodeErrors;
                // An empty packet puts the decoder into draining: later receives return what it
                // still holds, then AVERROR_EOF.
                avcodec_send_packet(decoder, nullptr);
                flushSent = true;
                continue;
            }
            if (packet->stream_index != streamIndex) {
                av_packet_unref(packet);
                continue;
            }
            r = avcodec_send_packet(decoder, packet);
            av_packet_unref(packet);
            // Send failures count toward the same limit as receive failures; out of memory fails
            // at once.
            if (r < 0 && r != AVERROR(EAGAIN) && (r == AVERROR(ENOMEM) || ++decodeErrors > kMaxDecodeErrors)) {
                fail(AVAudioError::Case::readFailed, "could not be decoded", r);
            }
        }
    }

    // Drops decoded frames until `target`; false when the stream ends first.
    bool skipTo(int64_t target) {
        while (decodedPosition < target) {
            if (!framePending && !decodeNext()) return false;
            const int64_t available = frame->nb_samples - frameOffset;
            const int64_t skip = std::min(available, target - decodedPosition);
            frameOffset += static_cast<int>(skip);
            decodedPosition += skip;
            if (frameOffset >= frame->nb_samples) framePending = false;
        }
        return true;
    }

    // Constant-size PCM: let the demuxer jump, then place the first frame by its timestamp.
    bool seekPCM(int64_t target) {
        AVStream* stream = format->streams[streamIndex];
        const AVRational perSample{1, sampleRate};
        const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        // AVSEEK_FLAG_BACKWARD lands at or before the timestamp, so the first decoded frame's
        // timestamp says where the demuxer really is: at 48000 Hz with time base 1/48000, target
        // 96000 and a frame at 95744, skipTo drops 256 frames.
        const int64_t timestamp = start + av_rescale_q(target, perSample, stream->time_base);
        if (av_seek_frame(format, streamIndex, timestamp, AVSEEK_FLAG_BACKWARD) < 0) return false;
        // Flushing drops frames decoded before the jump, so the next frame comes from the new
        // place.
        avcodec_flush_buffers(decoder);
        flushSent = false;
        framePending = false;
        if (!decodeNext()) return false;
        const int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        if (pts == AV_NOPTS_VALUE) return false;
        const int64_t position = av_rescale_q(pts - start, stream->time_base, perSample);
        // A frame past the target or before the start cannot be used; the caller then falls back
        // to reopening.
        if (position < 0 || position > target) return false;
        decodedPosition = position;
        return skipTo(target);
    }

    // Puts the decoder at `target`; false when the file ends before it.
    bool seek(int64_t target) {
        // Decoding only moves forward, so a backward target needs a reopen (or a PCM jump) and a
        // forward one is reached by decoding.
        if (target == decodedPosition) return true;
        // More than ten seconds of frames ahead, e.g. 441000 frames at 44100 Hz; nearer targets
        // are reached by decoding forward even for PCM.
        const bool far = target > decodedPosition + int64_t{10} * sampleRate;
        if (exactPCM && (target < decodedPosition || far)) {
            if (seekPCM(target)) return true;
            // A failed jump leaves the decoder somewhere unknown; reopening and decoding forward
            // from frame 0 always reaches the target if the file holds it.
            open();
        } else if (target < decodedPosition) {
            open();
        }
        return skipTo(target);
    }

    // Copies up to `count` frames at `position` into the channels; returns how many.
    uint32_t read(int64_t position, uint32_t count, float* const* out) {
        // E.g. length 1000, position 900, count 256: only 100 frames are asked for.
        if (position < 0 || position >= length || count == 0) return 0;
        count = static_cast<uint32_t>(std::min<int64_t>(count, length - position));
        if (!seek(position)) {
            length = std::min(length, decodedPosition);  // the stream ends before the position
            return 0;
        }
        // If new errors occur and nothing comes out, the read fails instead of looking like the
        // end of the file.
        const int errorsBefore = decodeErrors;
        uint32_t got = 0;
        while (got < count) {
            if (!framePending && !decodeNext()) break;
            const int take = static_cast<int>(std::min<int64_t>(frame->nb_samples - frameOffset, count - got));
            convertFrame(*frame, channels, frameOffset, take, out, got);
            got += static_cast<uint32_t>(take);
            frameOffset += take;
            decodedPosition += take;
            if (frameOffset >= frame->nb_samples) framePending = false;
        }
        if (got == 0 && decodeErrors > errorsBefore) fail(AVAudioError::Case::readFailed, "could not be decoded");
        // The stream ended before the measured length: from now on the length is what it holds.
        if (got < count && !framePending) length = decodedPosition;
        return got;
    }
};

constexpr int kMaximumSampleRate = 768000;
constexpr int kMaximumChannels = 64;

AVAudioFile::AVAudioFile(const std::filesystem::path& forReading) : url_(forReading), reader_(std::make_unique<Reader>()) {
    Reader& r = *reader_;
    r.path = forReading.string();
    r.open();
    r.sampleRate = r.decoder->sample_rate;
    r.channels = r.decoder->ch_layout.nb_channels;
    // A negative channel count is passed on as 0 rather than wrapping to a huge unsigned value, so
    // standard() yields no format.
    auto processing = AVAudioFormat::standard(r.sampleRate, r.channels > 0 ? static_cast<uint32_t>(r.channels) : 0);
    if (r.sampleRate <= 0 || !processing) r.fail(AVAudioError::Case::invalidFile, "has no usable sample rate or channel count");
    // A header can claim any rate or channel count; past what real recordings use, resampling such a
    // file would take minutes of work for a few bytes of input.
    if (r.sampleRate > kMaximumSampleRate || r.channels > kMaximumChannels)
        r.fail(AVAudioError::Case::invalidFile, "claims a sample rate or channel count no recording has");
    processingFormat_ = *processing;
    fileFormat_ = AVAudioFormat(commonFormatOf(r.decoder->sample_fmt), r.sampleRate, static_cast<uint32_t>(r.channels), true);
    // Codecs with a fixed bit count per sample are raw PCM, whose length and seeking can trust the
    // container.
    r.exactPCM = av_get_exact_bits_per_sample(r.decoder->codec_id) > 0;
    // Last, because measureLength reads exactPCM and sampleRate and leaves the file reopened at
    // frame 0.
    r.length = r.measureLength();
}

// ---- Writing (WAV)

struct AVAudioFile::Writer {
    std::filesystem::path target;
    // A hidden file beside the target; it becomes the target only when close succeeds.
    std::filesystem::path temporary;
    // Non-null from construction until close; the destructor takes a non-null file as an
    // unfinished write.
    std::FILE* file = nullptr;
    Settings settings;
    uint32_t bytesPerSample = 2;
    // Sample bytes written so far, excluding the header.
    uint64_t dataBytes = 0;
    // Reused by every write, so its memory stays at one piece's size.
    std::vector<char> scratch;

    // The file is still open only when close never ran or never finished, so the partial temporary
    // is deleted and the target stays untouched.
    ~Writer() {
        if (file) {
            std::fclose(file);
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
        }
    }

    [[noreturn]] void fail(const std::string& why) const {
        throw AVAudioError(AVAudioError::Case::writeFailed, "The audio file \"" + target.string() + "\" " + why);
    }

    bool isFloat() const {
        return settings.fileFormat == AVAudioCommonFormat::pcmFormatFloat32 ||
               settings.fileFormat == AVAudioCommonFormat::pcmFormatFloat64;
    }

    // RIFF header with fmt (and, for float data, fact) chunk; sizes are patched on close.
    std::vector<char> header(uint64_t frames) const {
        std::vector<char> h;
        auto put = [&](const void* p, size_t n) { h.insert(h.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n); };
        auto u32 = [&](uint32_t v) { put(&v, 4); };
        auto u16 = [&](uint16_t v) { put(&v, 2); };
        const uint16_t channels = static_cast<uint16_t>(settings.channelCount);
        const uint32_t rate = static_cast<uint32_t>(std::lround(settings.sampleRate));
        const uint32_t fmtSize = isFloat() ? 18 : 16;
        const uint32_t factSize = isFloat() ? 12 : 0;
        put("RIFF", 4);
        u32(static_cast<uint32_t>(4 + 8 + fmtSize + factSize + 8 + dataBytes));
        put("WAVE", 4);
        put("fmt ", 4);
        u32(fmtSize);
        u16(isFloat() ? 3 : 1);
        u16(channels);
        u32(rate);
        u32(rate * channels * bytesPerSample);
        u16(static_cast<uint16_t>(channels * bytesPerSample));
        u16(static_cast<uint16_t>(bytesPerSample * 8));
        if (isFloat()) {
            u16(0);
            put("fact", 4);
            u32(4);
            u32(static_cast<uint32_t>(frames));
        }
        put("data", 4);
        u32(static_cast<uint32_t>(dataBytes));
        return h;
    }
};

AVAudioFile::AVAudioFile(const std::filesystem::path& forWriting, const Settings& settings)
    : url_(forWriting), writer_(std::make_unique<Writer>()) {
    Writer& w = *writer_;
    w.target = forWriting;
    w.settings = settings;
    AVAudioFormat onDisk(settings.fileFormat, settings.sampleRate, settings.channelCount, true);
    auto processing = AVAudioFormat::standard(settings.sampleRate, settings.channelCount);
    // The channel count must fit the header's 16-bit field and the rate its 32-bit one.
    if (!onDisk.isValid() || !processing || settings.channelCount > 65535 || settings.sampleRate >= 4294967295.0) {
        throw AVAudioError(AVAudioError::Case::invalidArgument, "Unsupported settings for a WAV file: " + onDisk.description());
    }
    fileFormat_ = onDisk;
    processingFormat_ = *processing;
    w.bytesPerSample = onDisk.bytesPerSample();
    // The temporary goes in the target's own directory, so the final rename does not cross file
    // systems; mkstemp replaces the six X characters.
    std::string pattern = (forWriting.parent_path() / ("." + forWriting.filename().string() + ".XXXXXX")).string();
    if (forWriting.parent_path().empty()) pattern = "." + forWriting.filename().string() + ".XXXXXX";
    // mkstemp writes the chosen name into its argument, so it needs a writable copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) w.fail("could not be created: " + std::string(std::strerror(errno)));
    w.temporary = name.data();
    w.file = ::fdopen(fd, "wb");
    // Without a stream the descriptor and the created file are released here, since the Writer's
    // destructor only acts on a non-null file.
    if (!w.file) {
        ::close(fd);
        std::error_code ignored;
        std::filesystem::remove(w.temporary, ignored);
        w.fail("could not be created");
    }
    // A header with zero sizes reserves its bytes so the samples start at the right offset; close
    // rewrites it with the real sizes.
    const auto h = w.header(0);
    if (std::fwrite(h.data(), 1, h.size(), w.file) != h.size()) w.fail("could not be written");
}

AVAudioFile::~AVAudioFile() {
    if (writer_ && writer_->file) {
        try {
            // A destructor must not throw; close has already deleted the temporary when it fails.
            close();
        } catch (...) {
            // The temporary file is removed by the writer; nothing half-written is left behind.
        }
    }
}

void AVAudioFile::write(const AVAudioPCMBuffer& from) {
    if (!writer_ || !writer_->file) {
        throw AVAudioError(AVAudioError::Case::invalidArgument, "The audio file \"" + url_.string() + "\" is not open for writing");
    }
    if (from.format() != processingFormat_) {
        throw AVAudioError(AVAudioError::Case::invalidArgument,
                           "A buffer of format " + from.format().description() + " cannot be written to a file of " +
                               processingFormat_.description());
    }
    Writer& w = *writer_;
    const uint32_t frames = from.frameLength();
    const uint32_t channels = processingFormat_.channelCount();
    const size_t bytes = static_cast<size_t>(frames) * channels * w.bytesPerSample;
    // Checked before anything is written, so a buffer that would pass the limit leaves the file as
    // it was.
    if (w.dataBytes + bytes > std::numeric_limits<uint32_t>::max() - 64) w.fail("would exceed the 4 GiB limit of WAV");
    // Converted a piece at a time: a recording kept because memory ran out must not need a second copy
    // of itself to be written.
    const size_t frameBytes = static_cast<size_t>(channels) * w.bytesPerSample;
    // E.g. 16-bit stereo has 4-byte frames, giving 4096 frames per piece; a frame larger than a
    // piece still converts one frame at a time.
    const uint32_t piece = static_cast<uint32_t>(std::max<size_t>(kWritePieceBytes / std::max<size_t>(frameBytes, 1), 1));
    const float* const* data = from.floatChannelData();
    for (uint32_t start = 0; start < frames; start += piece) {
        const uint32_t count = std::min(piece, frames - start);
        w.scratch.resize(static_cast<size_t>(count) * frameBytes);
        char* out = w.scratch.data();
        for (uint32_t i = start; i < start + count; ++i) {
            for (uint32_t c = 0; c < channels; ++c) {
                const float v = data[c][i];
                switch (w.settings.fileFormat) {
                    case AVAudioCommonFormat::pcmFormatInt16: {
                        // Rounded, then clamped: 1.0 scales to 32768, which becomes 32767, while
                        // -1.0 stays -32768.
                        const int16_t s = static_cast<int16_t>(std::clamp(std::lrint(static_cast<double>(v) * 32768.0), -32768L, 32767L));
                        std::memcpy(out, &s, 2);
                        break;
                    }
                    case AVAudioCommonFormat::pcmFormatInt32: {
                        // Clamped before the conversion to int32, which would be undefined for a
                        // value out of range.
                        const double scaled = std::clamp(static_cast<double>(v) * 2147483648.0, -2147483648.0, 2147483647.0);
                        const int32_t s = static_cast<int32_t>(std::lrint(scaled));
                        std::memcpy(out, &s, 4);
                        break;
                    }
                    case AVAudioCommonFormat::pcmFormatFloat64: {
                        const double d = v;
                        std::memcpy(out, &d, 8);
                        break;
                    }
                    // Float32, the only format left after the constructor's checks, is stored as
                    // it is.
                    default: std::memcpy(out, &v, 4); break;
                }
                out += w.bytesPerSample;
            }
        }
        if (std::fwrite(w.scratch.data(), 1, w.scratch.size(), w.file) != w.scratch.size()) w.fail("could not be written");
    }
    // The counters advance only once every piece of this buffer has been written.
    w.dataBytes += bytes;
    position_ += frames;
}

void AVAudioFile::close() {
    // Does nothing when the file is open for reading or already closed, so close may be called
    // again.
    if (!writer_ || !writer_->file) return;
    Writer& w = *writer_;
    // Frames are recovered from the data bytes, e.g. 4000 bytes of 16-bit stereo are 1000 frames.
    const uint64_t frames = w.dataBytes / (static_cast<uint64_t>(w.bytesPerSample) * w.settings.channelCount);
    const auto h = w.header(frames);
    // Header, flush and fsync must all succeed before the rename, so the target never names a file
    // whose sizes or data are not yet on disk.
    bool ok = std::fseek(w.file, 0, SEEK_SET) == 0 && std::fwrite(h.data(), 1, h.size(), w.file) == h.size() &&
              std::fflush(w.file) == 0 && ::fsync(::fileno(w.file)) == 0;
    // fclose runs even after an earlier failure, so the stream is always released.
    ok = (std::fclose(w.file) == 0) && ok;
    // Cleared before the rename, so neither the destructor nor a second close touches the closed
    // stream.
    w.file = nullptr;
    std::error_code ec;
    // On any failure the temporary is deleted and writeFailed thrown; the target keeps whatever it
    // held before.
    if (ok) std::filesystem::rename(w.temporary, w.target, ec);
    if (!ok || ec) {
        std::filesystem::remove(w.temporary, ec);
        w.fail("could not be written");
    }
}

// ---- Common

const std::filesystem::path& AVAudioFile::url() const { return url_; }
const AVAudioFormat& AVAudioFile::fileFormat() const { return fileFormat_; }
const AVAudioFormat& AVAudioFile::processingFormat() const { return processingFormat_; }
// While writing, the length is the number of frames written so far.
int64_t AVAudioFile::length() const { return reader_ ? reader_->length : position_; }
int64_t AVAudioFile::framePosition() const { return position_; }
void AVAudioFile::setFramePosition(int64_t framePosition) {
    // Only a reader can move; a writer always appends, so a new position is ignored.
    if (reader_) position_ = framePosition;
}

// Reads as many frames as the buffer can hold.
void AVAudioFile::read(AVAudioPCMBuffer& into) { read(into, into.frameCapacity()); }

void AVAudioFile::read(AVAudioPCMBuffer& into, uint32_t frameCount) {
    if (!reader_) {
        throw AVAudioError(AVAudioError::Case::invalidArgument, "The audio file \"" + url_.string() + "\" is not open for reading");
    }
    if (into.format() != processingFormat_) {
        throw AVAudioError(AVAudioError::Case::invalidArgument,
                           "A buffer of format " + into.format().description() + " cannot receive frames of " +
                               processingFormat_.description());
    }
    // Emptied first, so a read that throws leaves an empty buffer rather than stale frames.
    into.setFrameLength(0);
    const uint32_t count = std::min(frameCount, into.frameCapacity());
    // At or past the end this yields 0 frames, which leaves the position where it was.
    const uint32_t got = reader_->read(position_, count, into.floatChannelData());
    into.setFrameLength(got);
    position_ += got;
}

}  // namespace avfoundation
