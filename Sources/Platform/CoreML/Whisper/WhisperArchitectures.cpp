/*
 * Connects three kinds of model file (mel spectrogram, audio encoder and text decoder) to the
 * computations that run them, registering a factory for each under its architecture name. Each
 * constructor reads hyper-parameters from the file and checks every declared feature against the
 * exact type and shape its computation reads or writes. Any WhisperModelError raised while loading
 * is turned into an MLModelError of the parameters case. Weights are reached through a
 * TensorLookup closure over the file. Each predict call allocates fresh half-precision output
 * arrays and passes their raw storage to the model; the decoder first fetches the cross-attention
 * cache for the encoder output, then runs one step.
 */
#include "Platform/CoreML/Whisper/WhisperArchitectures.hpp"

#include <memory>

#include "Platform/CoreML/Architecture.hpp"
#include "Platform/CoreML/Whisper/AudioEncoderModel.hpp"
#include "Platform/CoreML/Whisper/MelSpectrogramModel.hpp"
#include "Platform/CoreML/Whisper/TextDecoderModel.hpp"

namespace coreml::whisper {
namespace {

using DT = MLMultiArrayDataType;

// The closure captures the file by reference, so the ModelFile must outlive every use of the
// returned lookup. Only float16 and float32 tensors are accepted; a missing tensor or any other
// stored type throws, naming the tensor.
TensorLookup lookupIn(const ModelFile& file) {
    return [&file](const std::string& name) -> TensorView {
        if (!file.hasTensor(name)) throw WhisperModelError("Tensor " + name + " is missing from " + file.describePath(kWeightsName));
        const WeightTensor& t = file.tensor(name);
        TensorView v;
        v.data = t.bytes;
        v.shape = t.shape;
        if (t.dataType == DT::float16)
            v.type = StoredType::float16;
        else if (t.dataType == DT::float32)
            v.type = StoredType::float32;
        else
            throw WhisperModelError("Tensor " + name + " must be float16 or float32");
        return v;
    };
}

// The model file's declared feature must be exactly what the computation reads or writes.
void requireFeature(const ModelFile& file, bool input, const std::string& name, DT type,
                    const std::vector<int64_t>& shape) {
    // A feature passes only if it is declared in the chosen map (inputs or outputs), has a
    // multi-array constraint, and matches both the data type and the whole shape exactly. A rank
    // or a single dimension that differs is refused.
    const auto& map = input ? file.description().inputDescriptionsByName : file.description().outputDescriptionsByName;
    auto it = map.find(name);
    if (it == map.end() || !it->second.multiArrayConstraint)
        throw WhisperModelError(std::string(input ? "Input" : "Output") + " \"" + name + "\" is not declared as a multi-array in " +
                                file.describePath(kModelJSONName));
    const auto& c = *it->second.multiArrayConstraint;
    if (c.dataType != type || c.shape != shape)
        throw WhisperModelError("Feature \"" + name + "\" must be " + std::string(dataTypeName(type)) + " " +
                                shapeText(shape) + " in " + file.describePath(kModelJSONName));
}

int positiveParameter(const ModelFile& file, const char* key) {
    int64_t v = file.intParameter(key);
    // Accepts 1 through 2^24 (16,777,216): zero, negative or larger values throw, and the cap
    // keeps the narrowing to int below lossless.
    if (v <= 0 || v > (int64_t(1) << 24))
        throw WhisperModelError(std::string("Hyper-parameter ") + key + " is out of range in " + file.describePath(kModelJSONName));
    return static_cast<int>(v);
}

// Returns whatever `f` returns. Only WhisperModelError is translated, keeping its message; any
// other exception passes through unchanged.
template <class F>
auto refuseAsParameters(F&& f) {
    try {
        return f();
    } catch (const WhisperModelError& e) {
        throw MLModelError(MLModelError::Case::parameters, e.localizedDescription());
    }
}

// A name that is absent and one mapped to a null array both throw the same error.
const MLMultiArray& input(const ConstFeatureArrays& inputs, const char* name) {
    auto it = inputs.find(name);
    if (it == inputs.end() || !it->second) throw WhisperModelError(std::string("Missing input ") + name);
    return *it->second;
}

// Compute units that ask for the accelerator accept its reduced precision; cpuOnly and cpuAndGPU
// keep single precision.
ModelProducts productsFor(MLComputeUnits units) {
    // For example, cpuOnly or cpuAndGPU gives single precision, while all or cpuAndNeuralEngine
    // gives reduced precision.
    const bool reduced = units == MLComputeUnits::all || units == MLComputeUnits::cpuAndNeuralEngine;
    return modelProducts(reduced ? Precision::reduced : Precision::single);
}

// The Float16 storage is reinterpreted as raw 16-bit halves, which is what the models take; every
// array passed here is float16 by declaration or by construction.
const uint16_t* halves(const MLMultiArray& a) { return reinterpret_cast<const uint16_t*>(a.data<Float16>()); }
uint16_t* halves(MLMultiArray& a) { return reinterpret_cast<uint16_t*>(a.data<Float16>()); }

class MelSpectrogramArchitecture : public Architecture {
public:
    // mels_ is declared before model_, so it is initialized first and the model's initializer can
    // read it; reordering the members would hand the model an unset count.
    explicit MelSpectrogramArchitecture(const ArchitectureContext& c)
        : mels_(refuseAsParameters([&] {
              int m = positiveParameter(c.file, "num_mel_bins");
              requireFeature(c.file, true, "audio", DT::float32, {kWindowSamples});
              requireFeature(c.file, false, "melspectrogram_features", DT::float16, {1, m, 1, kMelFrames});
              return m;
          })),
          model_(refuseAsParameters([&] { return std::make_unique<MelSpectrogramModel>(mels_, lookupIn(c.file)); })) {}

    // The audio is read as float32 without a shape check here; its shape was compared with the
    // declaration when the model loaded.
    FeatureArrays predict(const ConstFeatureArrays& inputs) const override {
        const MLMultiArray& audio = input(inputs, "audio");
        auto out = MLMultiArray::make({1, mels_, 1, kMelFrames}, DT::float16);
        model_->compute(audio.data<float>(), halves(*out));
        return {{"melspectrogram_features", out}};
    }

private:
    int mels_;
    std::unique_ptr<MelSpectrogramModel> model_;
};

class AudioEncoderArchitecture : public Architecture {
public:
    // Only these four dimensions come from the file; the other EncoderDimensions fields keep their
    // defaults.
    explicit AudioEncoderArchitecture(const ArchitectureContext& c)
        : model_(refuseAsParameters([&] {
              EncoderDimensions dims;
              dims.melCount = positiveParameter(c.file, "num_mel_bins");
              dims.width = positiveParameter(c.file, "d_model");
              dims.layers = positiveParameter(c.file, "encoder_layers");
              dims.heads = positiveParameter(c.file, "encoder_attention_heads");
              requireFeature(c.file, true, "melspectrogram_features", DT::float16, {1, dims.melCount, 1, kMelFrames});
              requireFeature(c.file, false, "encoder_output_embeds", DT::float16, {1, dims.width, 1, kEncoderFrames});
              return std::make_unique<AudioEncoderModel>(dims, lookupIn(c.file),
                                                         productsFor(c.configuration.computeUnits));
          })) {}

    FeatureArrays predict(const ConstFeatureArrays& inputs) const override {
        const MLMultiArray& mel = input(inputs, "melspectrogram_features");
        const auto& dims = model_->dimensions();
        auto out = MLMultiArray::make({1, dims.width, 1, kEncoderFrames}, DT::float16);
        model_->encode(halves(mel), halves(*out));
        return {{"encoder_output_embeds", out}};
    }

private:
    std::unique_ptr<AudioEncoderModel> model_;
};

class TextDecoderArchitecture : public Architecture {
public:
    // load() assigns withAlignment_ while model_ is being initialized. This works because
    // withAlignment_ is declared first, so its default initializer has already run and cannot
    // overwrite the value that load() sets.
    explicit TextDecoderArchitecture(const ArchitectureContext& c)
        : model_(refuseAsParameters([&] { return load(c.file, productsFor(c.configuration.computeUnits)); })) {}

    FeatureArrays predict(const ConstFeatureArrays& inputs) const override {
        const auto& dims = model_->dimensions();
        // Computed in 64 bits. For example, 4 layers of width 384 give 1536 rows in each cache
        // update.
        const int64_t E = static_cast<int64_t>(dims.layers) * dims.width;
        // Looked up directly rather than through input() because the shared_ptr itself is needed
        // as the owner, which ties the cache entry to this array's lifetime.
        auto it = inputs.find("encoder_output_embeds");
        if (it == inputs.end() || !it->second) throw WhisperModelError("Missing input encoder_output_embeds");
        const MLMultiArray& enc = *it->second;
        // The cross-attention keys and values depend only on the encoder output: computed once per
        // array (by its process-unique identifier) and shared by every step and every thread.
        auto cross = model_->crossAttention(halves(enc), enc.identifier(), it->second);

        DecoderStepInput in;
        // Only the first element of each int32 input is read.
        in.token = input(inputs, "input_ids").data<int32_t>()[0];
        in.position = input(inputs, "cache_length").data<int32_t>()[0];
        in.keyCache = halves(input(inputs, "key_cache"));
        in.valueCache = halves(input(inputs, "value_cache"));
        in.paddingMask = halves(input(inputs, "decoder_key_padding_mask"));

        FeatureArrays out;
        auto logits = MLMultiArray::make({1, 1, dims.vocabularySize}, DT::float16);
        auto keys = MLMultiArray::make({1, E, 1, 1}, DT::float16);
        auto values = MLMultiArray::make({1, E, 1, 1}, DT::float16);
        DecoderStepOutput o;
        o.logits = halves(*logits);
        o.keyUpdates = halves(*keys);
        o.valueUpdates = halves(*values);
        std::shared_ptr<MLMultiArray> alignment;
        // The alignment array exists only when the model file declares that output; otherwise
        // o.alignment stays null and step produces none.
        if (withAlignment_) {
            alignment = MLMultiArray::make({1, dims.encoderFrames}, DT::float16);
            o.alignment = halves(*alignment);
        }
        // A token or position out of range throws WhisperModelError here, and it reaches the
        // caller as is, because refuseAsParameters wraps only construction.
        model_->step(in, *cross, o);
        out["logits"] = logits;
        out["key_cache_updates"] = keys;
        out["value_cache_updates"] = values;
        if (alignment) out["alignment_heads_weights"] = alignment;
        return out;
    }

private:
    std::unique_ptr<TextDecoderModel> load(const ModelFile& f, const ModelProducts& products) {
        DecoderDimensions dims;
        dims.width = positiveParameter(f, "d_model");
        dims.layers = positiveParameter(f, "decoder_layers");
        dims.heads = positiveParameter(f, "decoder_attention_heads");
        dims.vocabularySize = positiveParameter(f, "vocab_size");
        dims.maxPositions = positiveParameter(f, "max_target_positions");
        dims.encoderFrames = kEncoderFrames;
        // The cache length S is the last dimension of key_cache's declared rank-4 shape, so it
        // must be read before the other features can be checked against it.
        auto it = f.description().inputDescriptionsByName.find("key_cache");
        if (it == f.description().inputDescriptionsByName.end() || !it->second.multiArrayConstraint ||
            it->second.multiArrayConstraint->shape.size() != 4)
            throw WhisperModelError("Input \"key_cache\" must be a rank-4 multi-array in " + f.describePath(kModelJSONName));
        const int64_t S = it->second.multiArrayConstraint->shape[3];
        // For example, with max_target_positions 448, S = 224 is accepted, while 0 or 449 is
        // refused.
        if (S <= 0 || S > dims.maxPositions)
            throw WhisperModelError("The cache length must be between 1 and max_target_positions");
        dims.cacheLength = static_cast<int>(S);
        const int64_t E = static_cast<int64_t>(dims.layers) * dims.width, d = dims.width;
        requireFeature(f, true, "input_ids", DT::int32, {1});
        requireFeature(f, true, "cache_length", DT::int32, {1});
        requireFeature(f, true, "key_cache", DT::float16, {1, E, 1, S});
        requireFeature(f, true, "value_cache", DT::float16, {1, E, 1, S});
        requireFeature(f, true, "kv_cache_update_mask", DT::int32, {1, S});
        requireFeature(f, true, "encoder_output_embeds", DT::float16, {1, d, 1, kEncoderFrames});
        requireFeature(f, true, "decoder_key_padding_mask", DT::float16, {1, S});
        requireFeature(f, false, "logits", DT::float16, {1, 1, dims.vocabularySize});
        requireFeature(f, false, "key_cache_updates", DT::float16, {1, E, 1, 1});
        requireFeature(f, false, "value_cache_updates", DT::float16, {1, E, 1, 1});
        std::vector<std::pair<int, int>> heads;
        // The key is optional. When present, every entry must be a two-integer array, read as a
        // (layer, head) pair in the order listed.
        foundation::JSONValue list = f.hyperParameters().member("alignment_heads");
        if (list.exists()) {
            if (!list.isArray()) throw WhisperModelError("alignment_heads must be a list of [layer, head] pairs");
            for (const auto& pair : list.items()) {
                if (!pair.isArray() || pair.size() != 2 || !pair[0].isInteger() || !pair[1].isInteger())
                    throw WhisperModelError("alignment_heads must be a list of [layer, head] pairs");
                heads.emplace_back(static_cast<int>(pair[0].asInt64()), static_cast<int>(pair[1].asInt64()));
            }
        }
        // Alignment output is enabled only by its declaration in the file, and it then requires at
        // least one alignment head.
        withAlignment_ = f.description().outputDescriptionsByName.count("alignment_heads_weights") > 0;
        if (withAlignment_) {
            requireFeature(f, false, "alignment_heads_weights", DT::float16, {1, kEncoderFrames});
            if (heads.empty()) throw WhisperModelError("alignment_heads_weights needs at least one alignment head");
        }
        return std::make_unique<TextDecoderModel>(dims, lookupIn(f), std::move(heads), products);
    }

    bool withAlignment_ = false;
    std::unique_ptr<TextDecoderModel> model_;
};

// These registrars live in an anonymous namespace and run during static initialization, binding
// each architecture name to a factory that builds the matching class from the context.
ArchitectureRegistrar melRegistrar(kMelSpectrogramArchitecture, [](const ArchitectureContext& c) {
    return std::make_unique<MelSpectrogramArchitecture>(c);
});
ArchitectureRegistrar encoderRegistrar(kAudioEncoderArchitecture, [](const ArchitectureContext& c) {
    return std::make_unique<AudioEncoderArchitecture>(c);
});
ArchitectureRegistrar decoderRegistrar(kTextDecoderArchitecture, [](const ArchitectureContext& c) {
    return std::make_unique<TextDecoderArchitecture>(c);
});

}  // namespace

}  // namespace coreml::whisper
