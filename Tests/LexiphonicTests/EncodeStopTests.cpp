// A stop of the transcribing job while a long encode runs: the transcription ends at the encoder's
// next layer, not once the whole window is encoded.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "DecodingTestSupport.hpp"
#include "Lexiphonic/Core/Audio/AudioProcessor.hpp"
#include "Lexiphonic/Core/Lexiphonic.hpp"
#include "Platform/AVFoundation/AudioInputBackend.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Platform/Foundation/Cancellation.hpp"

using namespace lexiphonic;

namespace {

// The facade's encoder, telling when an encode begins and noting how each one ended.
class WatchedEncoder : public AudioEncoding {
public:
    explicit WatchedEncoder(std::shared_ptr<AudioEncoding> inner) : inner_(std::move(inner)) {}
    std::optional<int64_t> embedSize() const override { return inner_->embedSize(); }
    std::shared_ptr<AudioEncoderOutputType> encodeFeatures(std::shared_ptr<coreml::MLMultiArray> features,
                                                           std::stop_token stopToken) override {
        // call_once signals only the first encode. Setting an already satisfied promise again
        // would throw.
        std::call_once(once_, [&] { begun_.set_value(); });
        try {
            // The caller's token is passed on, so a stop reaches the inner encoder's layer loop.
            // Exceptions other than cancellation are counted in neither field.
            auto output = inner_->encodeFeatures(std::move(features), stopToken);
            ++completed;
            return output;
        } catch (const foundation::CancellationError&) {
            ++stopped;
            throw;
        }
    }
    // A promise hands out its future only once, so begun() may be called once per encoder.
    std::future<void> begun() { return begun_.get_future(); }
    std::atomic<int> completed{0}, stopped{0};

private:
    std::shared_ptr<AudioEncoding> inner_;
    std::promise<void> begun_;
    std::once_flag once_;
};

TEST(EncodeStop, AStopDuringALongEncodeEndsTheTranscriptionBeforeTheEncodeCompletes) {
    lexiphonic::testing::TemporaryFolder scratch;
    coreml::whisper::TestModelOptions model;
    model.config.encoderLayers = 64;  // an encode far longer than a stop takes to arrive
    coreml::whisper::writeTestModel(scratch.path() / "model", model);
    LexiphonicConfig::Params p;
    p.modelFolder = (scratch.path() / "model").string();
    p.download = false;
    p.load = true;
    p.verbose = false;
    p.audioProcessor = std::make_shared<AudioProcessor>(std::make_shared<avfoundation::FakeAudioInputBackend>());
    const auto facade = Lexiphonic::create(LexiphonicConfig(std::move(p)));
    auto encoder = std::make_shared<WatchedEncoder>(facade->audioEncoder());
    // The wrapper replaces the facade's encoder, so the transcription below encodes through it.
    facade->setAudioEncoder(encoder);

    std::stop_source stop;
    auto begun = encoder->begun();
    std::exception_ptr error;
    std::thread dictation([&] {
        try {
            // The scope binds the stop to calls that name no token. Any exception is carried back
            // to the main thread for checking.
            foundation::CancellationScope scope(stop.get_token());
            facade->transcribe(std::vector<float>(3 * 16000, 0.01f), std::nullopt, {}, {});
        } catch (...) {
            error = std::current_exception();
        }
    });
    // Waiting for the first encode to begin puts the stop inside the encode, not before the
    // transcription reaches it.
    begun.wait();
    stop.request_stop();
    dictation.join();

    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), foundation::CancellationError);
    // One encode ended by cancellation and none finished, so the stop cut the encode short instead
    // of being noticed after it.
    EXPECT_EQ(encoder->stopped, 1);
    EXPECT_EQ(encoder->completed, 0);
}

}  // namespace
