/*
 * Runs the encoder model on log-mel features, with the model pointer guarded by a mutex because
 * loading may replace it while predictions run. Embed size and sequence length are read from the
 * shape of the model's "encoder_output_embeds" output, so both are absent until a model is set.
 * encodeFeatures takes one snapshot of the model and checks for a stop before it starts. It then
 * wraps the prediction in a signpost interval that is closed whether the prediction returns or
 * throws.
 */
#include "Lexiphonic/Core/AudioEncoder.hpp"

#include "Lexiphonic/Core/ModelInputsOutputs.hpp"
#include "Lexiphonic/Utilities/Logging.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"
#include "PelluxCore/MLModelExtensions.hpp"
#include "PelluxCore/ModelUtilities.hpp"
#include "Platform/Foundation/Cancellation.hpp"

namespace lexiphonic {

std::shared_ptr<coreml::MLModel> AudioEncoder::model() const {
    // The shared pointer is copied under the lock, so a caller keeps its model alive even if
    // setModel replaces it afterwards.
    std::lock_guard guard(lock_);
    return model_;
}

void AudioEncoder::setModel(std::shared_ptr<coreml::MLModel> model) {
    std::lock_guard guard(lock_);
    model_ = std::move(model);
}

std::optional<int64_t> AudioEncoder::embedSize() const {
    return pellux::ModelUtilities::getModelOutputDimension(model(), "encoder_output_embeds", 1);
}

std::optional<int64_t> AudioEncoder::sequenceLength() const {
    return pellux::ModelUtilities::getModelOutputDimension(model(), "encoder_output_embeds", 3);
}

std::shared_ptr<AudioEncoderOutputType> AudioEncoder::encodeFeatures(std::shared_ptr<coreml::MLMultiArray> features,
                                                                     std::stop_token stopToken) {
    if (!features) throw WhisperError::audioProcessingFailed("AudioEncoder input must be MLMultiArray");
    // One snapshot serves the whole call: the prediction runs on this model even if setModel swaps
    // in another meanwhile.
    const auto encoder = model();
    if (!encoder) throw WhisperError::modelsUnavailable("Models are unavailable");
    if (stopToken.stop_requested()) throw foundation::CancellationError();
    const auto& signposter = LogCategories::AudioEncoding::signposter();
    auto interval = beginSignpost("EncodeAudio", signposter);
    std::shared_ptr<coreml::MLFeatureProvider> output;
    try {
        // The runtime looks at the stop between the encoder's layers.
        foundation::CancellationScope scope(stopToken);
        output = pellux::asyncPrediction(*encoder, AudioEncoderInput(std::move(features)), coreml::MLPredictionOptions());
    } catch (...) {
        // The interval is closed before the error propagates, so a failed or stopped prediction
        // still ends its signpost.
        endSignpost("EncodeAudio", interval, signposter);
        throw;
    }
    endSignpost("EncodeAudio", interval, signposter);
    return AudioEncoderOutput(std::move(output)).encoder_output_embeds();
}

}  // namespace lexiphonic
