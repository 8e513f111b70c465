// The audio platform layer: vector routines, WAV writing, decoding and sample-exact seeking in every
// container the tests can make, resampling continuity, and the engine's tap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "Encoder.hpp"
#include "Platform/AVFoundation/AVAudioConverter.hpp"
#include "Platform/AVFoundation/AVAudioEngine.hpp"
#include "Platform/AVFoundation/AVAudioFile.hpp"
#include "Platform/AVFoundation/AVFoundationError.hpp"
#include "Platform/Accelerate/vDSP.hpp"

using namespace avfoundation;
namespace fs = std::filesystem;

namespace {

// Gives each test its own folder, named by the process id and a counter, so tests in parallel
// processes or one after another never share files.
class Folder {
public:
    Folder() {
        static std::atomic<int> counter{0};
        path_ = fs::temp_directory_path() / ("avfoundation-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~Folder() {
        std::error_code ec;
        // The error_code overload keeps a failed clean-up from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Deterministic test audio: seed 7 gives the same noise on every run. Channel c carries a tone of
// 300 + 200c Hz at amplitude 0.4 plus noise within 0.05, so samples stay inside ±0.45, within the
// integer formats' range, and swapped channels would show.
std::vector<std::vector<float>> testSignal(int channels, size_t frames, double rate) {
    std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (int c = 0; c < channels; ++c) {
        for (size_t i = 0; i < frames; ++i) {
            out[c][i] = 0.4f * std::sin(2 * M_PI * (300.0 + 200 * c) * i / rate) + noise(random);
        }
    }
    return out;
}

// Every channel must be as long as the first, whose length sets both the buffer's capacity and its
// frame length.
std::shared_ptr<AVAudioPCMBuffer> bufferOf(const std::vector<std::vector<float>>& channels, double rate) {
    auto buffer = AVAudioPCMBuffer::make(*AVAudioFormat::standard(rate, static_cast<uint32_t>(channels.size())),
                                         static_cast<uint32_t>(channels[0].size()));
    for (size_t c = 0; c < channels.size(); ++c) std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
    buffer->setFrameLength(static_cast<uint32_t>(channels[0].size()));
    return buffer;
}

// Reads in chunks until a read yields no frames. A chunk size that does not divide the length
// checks reads across boundaries and a short last read.
std::vector<std::vector<float>> readAll(AVAudioFile& file, uint32_t chunk) {
    std::vector<std::vector<float>> out(file.processingFormat().channelCount());
    auto buffer = AVAudioPCMBuffer::make(file.processingFormat(), chunk);
    for (;;) {
        file.read(*buffer);
        if (buffer->frameLength() == 0) break;
        for (size_t c = 0; c < out.size(); ++c) {
            out[c].insert(out[c].end(), buffer->floatChannelData()[c], buffer->floatChannelData()[c] + buffer->frameLength());
        }
    }
    return out;
}

}  // namespace

TEST(vDSP, RoutinesMatchPlainLoopsAtEveryLength) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    // Lengths around 16 and 32 and a large odd count exercise any block-wise path together with
    // its remainder, and 0 checks empty input.
    for (size_t n : {0, 1, 7, 15, 16, 17, 33, 1000, 100003}) {
        SCOPED_TRACE(n);
        std::vector<float> a(n), b(n), c(n);
        for (size_t i = 0; i < n; ++i) a[i] = value(random), b[i] = value(random);
        double squares = 0;
        // smallest starts at infinity so the first magnitude replaces it; with no elements, 0 is
        // what the routine is expected to give.
        float largest = 0, smallest = n ? INFINITY : 0;
        for (float v : a) {
            squares += static_cast<double>(v) * v;
            largest = std::max(largest, std::fabs(v));
            smallest = std::min(smallest, std::fabs(v));
        }
        // RMS is compared within a tolerance against a double sum, since the order of summation
        // may differ; the other routines must match the plain loops exactly.
        EXPECT_NEAR(accelerate::vDSP::rmsqv(a.data(), n), n ? std::sqrt(squares / n) : 0.0, 1e-5);
        EXPECT_EQ(accelerate::vDSP::maxmgv(a.data(), n), largest);
        EXPECT_EQ(accelerate::vDSP::minmgv(a.data(), n), smallest);
        accelerate::vDSP::vadd(a.data(), b.data(), c.data(), n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(c[i], a[i] + b[i]);
        accelerate::vDSP::vsmul(a.data(), 0.3f, c.data(), n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(c[i], a[i] * 0.3f);
        accelerate::vDSP::mmov(a.data(), c.data(), n);
        EXPECT_EQ(c, a);
        accelerate::vDSP::vclr(c.data(), n);
        EXPECT_EQ(c, std::vector<float>(n, 0.0f));
    }
}

TEST(AudioFile, WavFilesRoundTripInEverySampleType) {
    Folder folder;
    const auto signal = testSignal(2, 5000, 22050);
    for (auto format : {AVAudioCommonFormat::pcmFormatInt16, AVAudioCommonFormat::pcmFormatInt32,
                        AVAudioCommonFormat::pcmFormatFloat32, AVAudioCommonFormat::pcmFormatFloat64}) {
        // The format's integer value keeps the four file names apart.
        const auto path = folder / ("tone-" + std::to_string(static_cast<int>(format)) + ".wav");
        {
            AVAudioFile writer(path, {22050, 2, format});
            writer.write(*bufferOf(signal, 22050));
            // The writer keeps its data elsewhere until close(), so the path only ever appears
            // complete.
            EXPECT_FALSE(fs::exists(path)) << "nothing appears before the file is complete";
            writer.close();
        }
        AVAudioFile reader(path);
        EXPECT_EQ(reader.fileFormat().commonFormat(), format);
        // Whatever the sample type on disk, reading yields the standard format at the file's rate
        // and channel count.
        EXPECT_EQ(reader.processingFormat(), *AVAudioFormat::standard(22050, 2));
        EXPECT_EQ(reader.length(), 5000);
        const auto back = readAll(reader, 777);
        // Int16 keeps samples to about one quantisation step, 1/32768; the other types keep them
        // to 1e-7.
        const double tolerance = format == AVAudioCommonFormat::pcmFormatInt16 ? 1.0 / 32768 : 1e-7;
        for (int c = 0; c < 2; ++c) {
            ASSERT_EQ(back[c].size(), 5000u);
            for (size_t i = 0; i < 5000; ++i) ASSERT_NEAR(back[c][i], signal[c][i], tolerance);
        }
    }
    // Exactly the four written files remain, so no temporary file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 4) << "no temporary files left";
    // A folder that does not exist is reported at construction, not at the first write.
    EXPECT_THROW(AVAudioFile(folder / "missing-folder" / "x.wav", {16000, 1}), AVAudioError);
    AVAudioFile writer(folder / "mismatch.wav", {16000, 1});
    // A 22050 Hz stereo buffer is refused by a 16 kHz mono writer rather than converted.
    EXPECT_THROW(writer.write(*bufferOf(signal, 22050)), AVAudioError);
}

TEST(AudioFile, EveryContainerDecodesAndSeeksSampleExactly) {
    Folder folder;
    struct Case {
        std::string name;
        std::string encoder;
        int rate;
        int channels;
        bool lossless;
    };
    // WAV is written here directly. The other containers need the named encoder, and a case whose
    // encoder is missing is skipped.
    const std::vector<Case> cases = {{"a.wav", "", 44100, 2, true},         {"a.flac", "flac", 44100, 2, true},
                                     {"a.mp3", "libmp3lame", 44100, 2, false}, {"a.ogg", "libvorbis", 32000, 1, false},
                                     {"a.opus", "libopus", 48000, 2, false},   {"a.m4a", "aac", 24000, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three seconds plus 123 frames, so the length is neither a whole number of seconds nor of
        // read chunks.
        const size_t frames = static_cast<size_t>(c.rate) * 3 + 123;
        const auto signal = testSignal(c.channels, frames, c.rate);
        const auto path = folder / c.name;
        if (c.encoder.empty()) {
            AVAudioFile writer(path, {static_cast<double>(c.rate), static_cast<uint32_t>(c.channels), AVAudioCommonFormat::pcmFormatInt16});
            writer.write(*bufferOf(signal, c.rate));
        } else {
            try {
                avfoundation::testing::encodeAudioFile(path, c.encoder, signal, c.rate);
            } catch (const std::exception& e) {
                GTEST_LOG_(INFO) << "skipping " << c.name << ": " << e.what();
                continue;
            }
        }
        AVAudioFile file(path);
        EXPECT_EQ(file.fileFormat().sampleRate(), c.rate);
        EXPECT_EQ(file.fileFormat().channelCount(), static_cast<uint32_t>(c.channels));
        const auto whole = readAll(file, 4096);
        // The reported length must equal what a straight decode yields, for lossy files as well as
        // lossless ones.
        EXPECT_EQ(static_cast<int64_t>(whole[0].size()), file.length()) << "the length is what reading yields";
        if (c.lossless) {
            EXPECT_EQ(file.length(), static_cast<int64_t>(frames));
        } else {
            // Lossy encoders may add or drop frames at the edges, so a difference of 5 percent of
            // a second is allowed: 2205 frames at 44.1 kHz.
            EXPECT_NEAR(static_cast<double>(file.length()), static_cast<double>(frames), 0.05 * c.rate);
        }
        // Jump around, backwards and forwards: each read matches the straight decode exactly.
        auto buffer = AVAudioPCMBuffer::make(file.processingFormat(), 1000);
        // Positions jump back and forth. file.length() - 10 leaves only 10 frames, so that read is
        // short, and c.rate + 5 lands just past one second.
        for (int64_t position : {int64_t{0}, file.length() / 2, int64_t{17}, file.length() - 10, int64_t{c.rate + 5}, int64_t{3}}) {
            file.setFramePosition(position);
            file.read(*buffer);
            // A read returns at most the buffer's 1000 frames and no more than remain, and it
            // advances the position by exactly what it returned.
            const int64_t expected = std::min<int64_t>(1000, file.length() - position);
            ASSERT_EQ(buffer->frameLength(), expected) << "at " << position;
            EXPECT_EQ(file.framePosition(), position + expected);
            for (int ch = 0; ch < c.channels; ++ch) {
                ASSERT_TRUE(std::equal(buffer->floatChannelData()[ch], buffer->floatChannelData()[ch] + expected,
                                       whole[ch].begin() + position))
                    << "at " << position << " channel " << ch;
            }
        }
        // A position past the end reads nothing rather than failing.
        file.setFramePosition(file.length() + 5);
        file.read(*buffer);
        EXPECT_EQ(buffer->frameLength(), 0u);
    }
}

TEST(AudioConverter, AStreamConvertedBufferByBufferEqualsOneConversion) {
    const double from = 44100, to = 16000;
    const auto signal = testSignal(1, 44100, from)[0];
    // Reference: the whole signal as one input, then endOfStream, so the converter flushes
    // everything it holds.
    auto oneShot = [&] {
        auto converter = AVAudioConverter::make(*AVAudioFormat::standard(from, 1), *AVAudioFormat::standard(to, 1));
        auto out = AVAudioPCMBuffer::make(converter->outputFormat(), 20000);
        bool fed = false;
        std::optional<AVAudioError> error;
        auto status = converter->convert(*out, error, [&](uint32_t, AVAudioConverterInputStatus& s) {
            s = fed ? AVAudioConverterInputStatus::endOfStream : AVAudioConverterInputStatus::haveData;
            const bool first = !fed;
            fed = true;
            return first ? bufferOf({signal}, from) : nullptr;
        });
        EXPECT_EQ(status, AVAudioConverterOutputStatus::endOfStream);
        return std::vector<float>(out->floatChannelData()[0], out->floatChannelData()[0] + out->frameLength());
    }();
    // 44100 frames at 44.1 kHz are one second, so about 16000 frames come out at 16 kHz; the
    // 20000-frame buffer leaves room for them.
    EXPECT_NEAR(static_cast<double>(oneShot.size()), 16000.0, 1.0) << "each input frame is used once";

    auto converter = AVAudioConverter::make(*AVAudioFormat::standard(from, 2), *AVAudioFormat::standard(to, 1));
    std::vector<float> streamed;
    size_t offset = 0, step = 0;
    // Piece sizes cycle through uneven values, down to a single frame, so the converter's state
    // must carry across arbitrary boundaries.
    const size_t sizes[] = {441, 1, 4096, 1000, 33};
    while (offset < signal.size()) {
        // The second channel is a constant 0.9, so any mixing of the two channels would move
        // samples far beyond the 1e-5 tolerance below.
        const size_t n = std::min(sizes[step++ % std::size(sizes)], signal.size() - offset);
        // The second channel is dropped: from two channels to one, the first is taken.
        auto piece = bufferOf({std::vector<float>(signal.begin() + offset, signal.begin() + offset + n),
                               std::vector<float>(n, 0.9f)}, from);
        offset += n;
        // The output holds n frames, as many as the piece brings in, so a full buffer has to be
        // drained by asking again.
        auto out = AVAudioPCMBuffer::make(converter->outputFormat(), static_cast<uint32_t>(n));
        bool fed = false;
        std::optional<AVAudioError> error;
        for (;;) {
            auto status = converter->convert(*out, error, [&](uint32_t, AVAudioConverterInputStatus& s) {
                // After its one piece, the input reports noDataNow rather than endOfStream, so the
                // converter keeps its tail for the next piece instead of flushing it.
                s = fed ? AVAudioConverterInputStatus::noDataNow : AVAudioConverterInputStatus::haveData;
                const bool first = !fed;
                fed = true;
                return first ? piece : nullptr;
            });
            streamed.insert(streamed.end(), out->floatChannelData()[0], out->floatChannelData()[0] + out->frameLength());
            if (status != AVAudioConverterOutputStatus::haveData) break;  // a full output: ask again
        }
    }
    ASSERT_GT(streamed.size(), 15000u);
    // The streamed output can only be shorter, by the tail that is never flushed, and up to that
    // point it must agree sample for sample with the reference.
    ASSERT_LE(streamed.size(), oneShot.size());
    for (size_t i = 0; i < streamed.size(); ++i) ASSERT_NEAR(streamed[i], oneShot[i], 1e-5) << "sample " << i;

    // Mono to stereo has no converter, while identical formats do get one.
    EXPECT_FALSE(AVAudioConverter::make(*AVAudioFormat::standard(from, 1), *AVAudioFormat::standard(to, 2)));
    auto same = AVAudioConverter::make(*AVAudioFormat::standard(to, 1), *AVAudioFormat::standard(to, 1));
    ASSERT_TRUE(same);
}

TEST(AudioEngine, TheTapReceivesTheDevicesAudioUntilRemoved) {
    auto backend = std::make_shared<FakeAudioInputBackend>(
        std::vector<AudioDeviceInfo>{{1, "Line In", 4, 48000}, {2, "Output", 0, 48000}}, 1);
    AVAudioEngine engine(backend);
    auto& node = engine.inputNode();
    EXPECT_EQ(node.outputFormat(0), *AVAudioFormat::standard(48000, 2)) << "two channels at most";
    EXPECT_NE(node.setCurrentDevice(2), 0) << "an output-only device cannot be chosen";
    std::vector<std::shared_ptr<AVAudioPCMBuffer>> tapped;
    std::vector<int64_t> times;
    node.installTap(0, 4096, node.outputFormat(0), [&](const std::shared_ptr<AVAudioPCMBuffer>& b, const AVAudioTime& t) {
        tapped.push_back(b);
        times.push_back(t.sampleTime);
    });
    // A second tap on the same bus is refused.
    EXPECT_THROW(node.installTap(0, 4096, std::nullopt, [](auto&, auto&) {}), AVAudioError);
    engine.start();
    // The tap's 4096-frame size is what the engine asks the device for per buffer.
    EXPECT_EQ(backend->requestedFramesPerBuffer(), 4096u);
    // Samples arrive interleaved: six values on two channels make three frames, the last being (5,
    // 6).
    backend->deliver({1, 2, 3, 4, 5, 6});
    backend->deliver({7, 8});
    ASSERT_EQ(tapped.size(), 2u);
    EXPECT_EQ(tapped[0]->frameLength(), 3u);
    EXPECT_EQ(tapped[0]->floatChannelData()[0][2], 5.0f);
    EXPECT_EQ(tapped[0]->floatChannelData()[1][2], 6.0f);
    // The tap's sample time counts frames since the start, so the second buffer begins at 3.
    EXPECT_EQ(times, (std::vector<int64_t>{0, 3}));
    node.removeTap(0);
    // After removeTap, delivered audio reaches no one.
    backend->deliver({9, 10});
    EXPECT_EQ(tapped.size(), 2u);
    engine.stop();
    EXPECT_FALSE(backend->isRunning());

    // No input device: no usable format, and a start that wants input fails cleanly.
    auto empty = std::make_shared<FakeAudioInputBackend>();
    AVAudioEngine silent(empty);
    EXPECT_FALSE(silent.inputNode().inputFormat(0).isValid());
    // A tap can be installed without any device; only start() fails.
    silent.inputNode().installTap(0, 1024, std::nullopt, [](auto&, auto&) {});
    EXPECT_THROW(silent.start(), AVAudioError);
    EXPECT_FALSE(silent.isRunning());
}

namespace {

// A device that holds its release until the test lets it go, as one that first ends its current
// period (up to a tenth of a second for a large buffer).
class HeldReleaseBackend : public AudioInputBackend, public std::enable_shared_from_this<HeldReleaseBackend> {
public:
    // Wraps the fake device and records when a stream is opened and when it is released; a
    // stream's destructor blocks until letGo().
    explicit HeldReleaseBackend(std::shared_ptr<FakeAudioInputBackend> inner) : inner_(std::move(inner)) {}
    std::vector<AudioDeviceInfo> inputDevices() override { return inner_->inputDevices(); }
    std::optional<AudioDeviceInfo> defaultInputDevice() override { return inner_->defaultInputDevice(); }
    std::unique_ptr<AudioInputStream> openInputStream(uint32_t id, double rate, uint32_t channels, uint32_t frames,
                                                      AudioInputCallback callback) override {
        note("open");
        return std::make_unique<Stream>(shared_from_this(), inner_->openInputStream(id, rate, channels, frames, std::move(callback)));
    }
    void letGo() { released_.set_value(); }
    std::vector<std::string> events() {
        std::lock_guard guard(lock_);
        return events_;
    }

private:
    struct Stream : AudioInputStream {
        // The stream may be released after the test has dropped the backend.
        Stream(std::shared_ptr<HeldReleaseBackend> owner, std::unique_ptr<AudioInputStream> inner)
            : owner(std::move(owner)), inner(std::move(inner)) {}
        ~Stream() override {
            // Blocks until letGo(). The shared future lets every stream wait on the one promise.
            owner->held_.wait();
            inner.reset();
            // Recorded only after the inner stream is gone, so "released" marks the real release.
            owner->note("released");
        }
        void start() override { inner->start(); }
        void stop() override { inner->stop(); }
        // The owning pointer keeps the backend alive while a stream exists; shared_from_this needs
        // the backend itself to be held by a shared_ptr, as every test here does.
        std::shared_ptr<HeldReleaseBackend> owner;
        std::unique_ptr<AudioInputStream> inner;
    };
    void note(const std::string& event) {
        std::lock_guard guard(lock_);
        events_.push_back(event);
    }
    std::shared_ptr<FakeAudioInputBackend> inner_;
    std::promise<void> released_;
    // Declared after released_, so the promise already exists when its future is taken.
    std::shared_future<void> held_ = released_.get_future().share();
    std::mutex lock_;
    std::vector<std::string> events_;
};

}  // namespace

TEST(AudioEngine, StopHandsTheTapTheRestAtOnceAndTheDeviceClosesInTheBackground) {
    auto fake = std::make_shared<FakeAudioInputBackend>(std::vector<AudioDeviceInfo>{{1, "Microphone", 1, 44100}}, 1);
    auto held = std::make_shared<HeldReleaseBackend>(fake);
    std::mutex lock;
    std::vector<uint32_t> tapped;
    auto engine = std::make_unique<AVAudioEngine>(held);
    engine->inputNode().installTap(0, 4096, std::nullopt, [&](const std::shared_ptr<AVAudioPCMBuffer>& b, const AVAudioTime&) {
        std::lock_guard guard(lock);
        tapped.push_back(b->frameLength());
    });
    // 8820 frames at 44.1 kHz are 200 ms: two full 4096-frame buffers reach the tap, and 628
    // frames stay in the device.
    engine->start();
    // The device hands over whole buffers only; 93 ms of a 200 ms press would wait in it.
    ASSERT_TRUE(fake->capture(std::vector<float>(8820, 0.1f)));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(tapped, (std::vector<uint32_t>{4096, 4096}));
    }

    // The stop must neither wait for the device nor lose what it holds.
    auto stopped = std::async(std::launch::async, [&] { engine->stop(); });
    // Runs on another thread with a generous limit, so a stop that blocked on the held release
    // fails the test instead of hanging it.
    const bool returned = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "stop() waited for the device to close";
    {
        std::lock_guard guard(lock);
        // By the time stop() returns, the 628 frames held by the device have reached the tap as
        // one short buffer.
        EXPECT_EQ(tapped, (std::vector<uint32_t>{4096, 4096, 628}));
    }
    EXPECT_FALSE(fake->isRunning());
    // Only "open" so far: the release is still held, yet stop() has returned.
    EXPECT_EQ(held->events(), std::vector<std::string>{"open"});

    // A new capture opens the device only once the old one has let it go.
    AVAudioEngine next(held);
    next.inputNode().installTap(0, 4096, std::nullopt, [](auto&, auto&) {});
    auto started = std::async(std::launch::async, [&] { next.start(); });
    // Still waiting after 50 ms, because the new stream is not opened while the old one holds the
    // device.
    EXPECT_EQ(started.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    held->letGo();
    started.get();
    // Collected only after letGo(), once the background release can finish.
    stopped.get();
    // The order shows the release finishing before the second open.
    EXPECT_EQ(held->events(), (std::vector<std::string>{"open", "released", "open"}));
    EXPECT_TRUE(next.isRunning());
    next.stop();
}

TEST(AudioEngine, AStartWaitingForAnEarlierReleaseLeavesTheEngineFreeToAnswer) {
    // Every stream of the fake shares one delivery lock, which releasing a stream takes as well.
    auto fake = std::make_shared<FakeAudioInputBackend>(std::vector<AudioDeviceInfo>{{1, "Microphone", 1, 16000}}, 1);
    auto held = std::make_shared<HeldReleaseBackend>(fake);
    // waiting and released share the held backend; capturing uses the fake directly, so it never
    // waits on letGo().
    AVAudioEngine waiting(held), released(held), capturing(fake);
    for (AVAudioEngine* engine : {&waiting, &released}) engine->inputNode().installTap(0, 256, std::nullopt, [](auto&, auto&) {});

    // A capture thread inside the tap of one engine asks another one something.
    std::atomic<bool> inTap{false};
    std::future<bool> asked;
    bool answered = false;
    capturing.inputNode().installTap(0, 256, std::nullopt, [&](auto&, auto&) {
        inTap = true;
        // The question runs on another thread, so the tap can give up after 2 s instead of
        // deadlocking. The tap runs while the fake delivers and holds the delivery lock that the
        // held release also needs, so if isRunning waited for a lock kept by waiting.start(),
        // nothing could move until the timeout.
        asked = std::async(std::launch::async, [&] { return waiting.isRunning(); });
        answered = asked.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    });
    capturing.start();
    capturing.pause();  // keeps its stream, so its next start waits for no release
    released.start();
    released.stop();  // its device is released in the background, held until letGo()
    capturing.start();

    auto starting = std::async(std::launch::async, [&] { waiting.start(); });  // waits for that release
    // Gives waiting.start() time to reach its wait for the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto delivering = std::async(std::launch::async, [&] { fake->deliver({0.5f, 0.5f}); });
    while (!inTap) std::this_thread::yield();
    // Lets the question reach waiting before letGo() allows the release to go ahead.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held->letGo();
    delivering.get();
    starting.get();
    EXPECT_TRUE(answered) << "the engine's lock was held while its start waited for the release";
    EXPECT_TRUE(waiting.isRunning());
    // The async future is collected so its thread is joined before the engines go out of scope.
    asked.get();
    waiting.stop();
    capturing.stop();
}
