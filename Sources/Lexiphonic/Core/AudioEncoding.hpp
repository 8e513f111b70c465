#pragma once
// The audio encoder stage's protocol.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/Cancellation.hpp"

namespace lexiphonic {

// What the encoder produces.
using AudioEncoderOutputType = coreml::MLMultiArray;

class AudioEncoding {
public:
    virtual ~AudioEncoding() = default;
    // The embedding width; absent while no model is loaded.
    virtual std::optional<int64_t> embedSize() const = 0;
    // Log-mel features to encoder embeddings; nothing when the stage cannot produce them. A stop
    // request made before or during the call throws foundation::CancellationError (during it, at the
    // model's next check: between the encoder's layers). Unless told otherwise, the call stops with the
    // job it runs in.
    virtual std::shared_ptr<AudioEncoderOutputType> encodeFeatures(
        std::shared_ptr<coreml::MLMultiArray> features, std::stop_token stopToken = foundation::currentStopToken()) = 0;
};

}  // namespace lexiphonic
