/*
 * Builds and addresses multi-arrays. Half-precision arrays are laid over a one-component
 * half-float pixel buffer: the last dimension is its width and the product of the other dimensions
 * is its height. Other element types come from the runtime's own creation. makePixelBuffer checks
 * the shape and returns a status; pixelBuffer drops that status, while makeHalfPrecisionArray
 * turns it into an out-of-memory or creation error. Index tuples become element offsets through
 * the array's strides: checked against the shape for fill, unchecked in linearOffset.
 */
#include "PelluxCore/MLMultiArrayExtensions.hpp"

#include <limits>

#include "Platform/Foundation/OutOfMemory.hpp"

namespace pellux {

using coreml::MLMultiArray;
using coreml::MLMultiArrayError;

std::string MLMultiArrayCreationError::localizedDescription() const {
    return "Failed to create IOSurface-backed pixel buffer for MLMultiArray";
}

std::string MLMultiArrayCreationError::describe() const { return "pixelBufferFailed"; }

namespace {

// The pixel buffer for a shape, or the status that says why there is none.
corevideo::CVReturn makePixelBuffer(const std::vector<int64_t>& shape,
                                    std::shared_ptr<corevideo::CVPixelBuffer>& buffer) {
    if (shape.empty()) return corevideo::kCVReturnInvalidSize;
    for (int64_t d : shape)
        if (d <= 0) return corevideo::kCVReturnInvalidSize;
    auto width = static_cast<uint64_t>(shape.back());
    uint64_t height = 1;
    for (size_t i = 0; i + 1 < shape.size(); ++i) {
        // Checked before each multiply so the height never wraps: shape [2, 3, 5] gives height 6
        // and width 5.
        if (height > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(shape[i]))
            return corevideo::kCVReturnInvalidSize;
        height *= static_cast<uint64_t>(shape[i]);
    }
    corevideo::CVPixelBufferAttributes attributes;
    // A surface-property map that is present, even empty, asks for a surface-backed buffer.
    attributes.ioSurfaceProperties = std::map<std::string, std::string>{};
    return corevideo::CVPixelBuffer::create(corevideo::CVAllocator::defaultAllocator(), width, height,
                                            corevideo::kCVPixelFormatType_OneComponent16Half, attributes, buffer);
}

}  // namespace

std::shared_ptr<corevideo::CVPixelBuffer> pixelBuffer(const std::vector<int64_t>& shape) {
    std::shared_ptr<corevideo::CVPixelBuffer> buffer;
    // The status is dropped: a failure shows to the caller only as a null buffer.
    makePixelBuffer(shape, buffer);
    return buffer;
}

namespace detail {

std::shared_ptr<MLMultiArray> makeHalfPrecisionArray(const std::vector<int64_t>& shape) {
    std::shared_ptr<corevideo::CVPixelBuffer> buffer;
    const corevideo::CVReturn status = makePixelBuffer(shape, buffer);
    // A buffer the allocator refused is memory that ran out, not a shape the buffer cannot have.
    if (status == corevideo::kCVReturnAllocationFailed)
        throw foundation::OutOfMemoryError("no room for a half-precision array of shape " + coreml::shapeText(shape) +
                                           " (" + std::to_string(coreml::elementCount(shape) * 2) + " bytes)");
    // Any other status that leaves no buffer, such as a rejected shape, ends here.
    if (!buffer) throw MLMultiArrayCreationError::pixelBufferFailed();
    return MLMultiArray::make(std::move(buffer), shape);
}

std::vector<int64_t> checkedOffsets(const MLMultiArray& array, const std::vector<std::vector<int64_t>>& indexes) {
    std::vector<int64_t> offsets;
    offsets.reserve(indexes.size());
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    // Every tuple is checked before any offset is returned, so fill writes nothing when one is
    // bad.
    for (const auto& index : indexes) {
        if (index.size() > shape.size())
            throw MLMultiArrayError("fill: index of rank " + std::to_string(index.size()) + " for an array of rank " +
                                    std::to_string(shape.size()));
        int64_t offset = 0;
        for (size_t i = 0; i < index.size(); ++i) {
            if (index[i] < 0 || index[i] >= shape[i])
                throw MLMultiArrayError("fill: index " + std::to_string(index[i]) + " outside dimension " +
                                        std::to_string(i) + " of size " + std::to_string(shape[i]));
            // A tuple shorter than the rank gives the start of a sub-array: strides [12, 4, 1] and
            // index [1, 2] give 12 + 8 = 20.
            offset += index[i] * strides[i];
        }
        offsets.push_back(offset);
    }
    return offsets;
}

}  // namespace detail

std::shared_ptr<MLMultiArray> multiArrayFrom(const std::vector<int64_t>& values, int64_t dims) {
    if (dims < 1) throw MLMultiArrayError("MLMultiArray.from needs at least one dimension, got " + std::to_string(dims));
    std::vector<int64_t> shape(static_cast<size_t>(dims), 1);
    // Values 7, 8, 9 with dims 2 give shape [1, 3]; no values give a last dimension of 0.
    shape.back() = static_cast<int64_t>(values.size());
    auto array = MLMultiArray::make(shape, coreml::MLMultiArrayDataType::int32);
    int32_t* data = array->data<int32_t>();
    for (size_t i = 0; i < values.size(); ++i) {
        // A value out of range throws after earlier ones were written, but the array is never
        // returned.
        if (values[i] < std::numeric_limits<int32_t>::min() || values[i] > std::numeric_limits<int32_t>::max())
            throw MLMultiArrayError("MLMultiArray.from: " + std::to_string(values[i]) + " does not fit in 32 bits");
        data[i] = static_cast<int32_t>(values[i]);
    }
    return array;
}

int64_t linearOffset(const MLMultiArray& array, const std::vector<int64_t>& index,
                     const std::optional<std::vector<int64_t>>& strides) {
    const auto& used = strides ? *strides : array.strides();
    int64_t offset = 0;
    // Stops at the shorter list and checks no bounds: index [2, 5] with strides [10] gives 20.
    for (size_t i = 0; i < index.size() && i < used.size(); ++i) offset += index[i] * used[i];
    return offset;
}

void fillLastDimension(MLMultiArray& array, int64_t begin, int64_t end, coreml::Float16 value) {
    const auto& shape = array.shape();
    if (shape.size() != 3 || shape[0] != 1 || shape[1] != 1)
        throw MLMultiArrayError("fillLastDimension needs an array of shape [1, 1, n]");
    // begin equal to end is an empty range that writes nothing.
    if (begin < 0 || end < begin || end > shape[2])
        throw MLMultiArrayError("fillLastDimension: range " + std::to_string(begin) + "..<" + std::to_string(end) +
                                " outside the last dimension of " + std::to_string(shape[2]));
    auto* data = array.data<coreml::Float16>();
    int64_t stride = array.strides()[2];
    // Steps by the last dimension's stride rather than 1, so begin 2, end 4 and stride 1 write
    // elements 2 and 3.
    for (int64_t i = begin; i < end; ++i) data[i * stride] = value;
}

}  // namespace pellux
