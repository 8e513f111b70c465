/*
 * Checks named tensors against an expected shape and hands out their values. Every loader goes
 * through checked; loadFloat copies into a new F32 vector, while loadHalf returns stored half data
 * as it is or converts F32 into a buffer the caller keeps.
 */
#include "Platform/CoreML/Whisper/WhisperTensors.hpp"

#include <cstring>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/Whisper/Kernels.hpp"

namespace coreml::whisper {

TensorView checked(const TensorLookup& lookup, const std::string& name, const std::vector<int64_t>& shape) {
    TensorView v = lookup(name);
    if (!v.data) throw WhisperModelError("Tensor " + name + " is missing");
    // Shapes must match dimension by dimension: [64, 80] is refused where [80, 64] is expected,
    // though both hold 5120 values.
    if (v.shape != shape)
        throw WhisperModelError("Tensor " + name + " has shape " + shapeText(v.shape) + ", expected " +
                                shapeText(shape));
    return v;
}

void copyFloat(const TensorView& view, float* out) {
    // Any type other than float16 is copied as raw F32 bytes.
    if (view.type == StoredType::float16)
        halfToFloatParallel(static_cast<const uint16_t*>(view.data), out, view.count());
    else
        std::memcpy(out, view.data, view.count() * sizeof(float));
}

std::vector<float> loadFloat(const TensorLookup& lookup, const std::string& name, const std::vector<int64_t>& shape) {
    TensorView v = checked(lookup, name, shape);
    std::vector<float> out(v.count());
    copyFloat(v, out.data());
    return out;
}

const uint16_t* loadHalf(const TensorLookup& lookup, const std::string& name, const std::vector<int64_t>& shape,
                         std::vector<uint16_t>& keep) {
    TensorView v = checked(lookup, name, shape);
    // No copy is made: the pointer is only good while the lookup's storage lives, and `keep` is
    // left alone.
    if (v.type == StoredType::float16) return static_cast<const uint16_t*>(v.data);
    // Resizing may move `keep`'s storage, so only the pointer returned after this step is valid.
    keep.resize(v.count());
    floatToHalf(static_cast<const float*>(v.data), keep.data(), v.count());
    return keep.data();
}

}  // namespace coreml::whisper
