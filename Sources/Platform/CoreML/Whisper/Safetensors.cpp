/*
 * Opens a safetensors checkpoint by mapping the whole file read-only and validating its header
 * once, in the constructor, indexing every tensor by name with its dtype, shape and byte range
 * from the start of the data. Later reads go through floatEntry, which checks the name, the exact
 * shape and a supported dtype, and readFloats, which widens any slice of an accepted entry to F32
 * straight from the mapping; floats joins the two for a whole tensor. The mapping lives until
 * destruction, so entries stay readable for the object's lifetime.
 */
#include "Platform/CoreML/Whisper/Safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Platform/CoreML/Whisper/Kernels.hpp"
#include "Platform/Foundation/JSON.hpp"

namespace coreml::whisper {

namespace {
// Bytes per element; 0 marks a dtype the reader cannot widen, which is what the size check in the
// constructor and floatEntry test for.
size_t dtypeSize(SafetensorsFile::DType t) {
    switch (t) {
        case SafetensorsFile::DType::f32: return 4;
        case SafetensorsFile::DType::f16:
        case SafetensorsFile::DType::bf16: return 2;
        default: return 0;
    }
}
}  // namespace

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path) : path_(path) {
    const std::string where = path.string();
    // Non-blocking, so a FIFO in place of the file is refused by the type check instead of stalling the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw WhisperModelError("Cannot open " + where + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        throw WhisperModelError("Cannot read " + where);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw WhisperModelError(where + " is not a regular file");
    }
    // Fewer than 8 bytes cannot even hold the header length.
    mappingSize_ = static_cast<size_t>(st.st_size);
    if (mappingSize_ < 8) {
        ::close(fd);
        throw WhisperModelError(where + " is too short to be a safetensors file");
    }
    // The mapping outlives the descriptor, so the file is closed at once whether or not mapping
    // succeeded.
    mapping_ = ::mmap(nullptr, mappingSize_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw WhisperModelError("Cannot map " + where);
    }
    try {
        const auto* bytes = static_cast<const unsigned char*>(mapping_);
        uint64_t headerLength = 0;
        // Little-endian: bytes[7] ends up most significant.
        for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | bytes[i];
        // mappingSize_ is at least 8 here, so the subtraction cannot wrap, and passing means 8 +
        // headerLength never exceeds the file.
        if (headerLength > mappingSize_ - 8) throw WhisperModelError(where + ": the header runs past the end of the file");
        data_ = bytes + 8 + headerLength;
        const uint64_t dataSize = mappingSize_ - 8 - headerLength;
        auto doc = foundation::JSONDocument::parse(
            std::string_view(reinterpret_cast<const char*>(bytes + 8), static_cast<size_t>(headerLength)));
        if (!doc.root().isObject()) throw WhisperModelError(where + ": the header is not a JSON object");
        for (const auto& [name, v] : doc.root().members()) {
            if (name == "__metadata__") continue;
            // Always throws, naming the file and the tensor.
            auto bad = [&](const std::string& why) { throw WhisperModelError(where + ": tensor " + name + " " + why); };
            if (!v.isObject() || !v.member("dtype").isString() || !v.member("shape").isArray() ||
                !v.member("data_offsets").isArray() || v.member("data_offsets").size() != 2)
                bad("has a malformed entry");
            Entry e;
            e.dtypeName = v.member("dtype").asString();
            // Other dtypes are kept as other, with their name for error messages; they are indexed
            // but cannot be read as floats.
            e.dtype = e.dtypeName == "F32" ? DType::f32 : e.dtypeName == "F16" ? DType::f16 : e.dtypeName == "BF16" ? DType::bf16 : DType::other;
            uint64_t count = 1;
            for (const auto& d : v.member("shape").items()) {
                // Each dimension must lie in 0..2^40, and the running element count is also capped
                // at 2^40: for [2^20, 2^21], count is 2^20 after the first dimension and 2^20 >
                // 2^40 / 2^21 = 2^19, so the tensor is rejected.
                if (!d.isInteger() || d.asInt64() < 0 || d.asInt64() > (int64_t(1) << 40)) bad("has a bad dimension");
                e.shape.push_back(d.asInt64());
                // Checked before multiplying: [2^32, 2^32] would wrap to zero elements.
                if (d.asInt64() != 0 && count > (uint64_t(1) << 40) / static_cast<uint64_t>(d.asInt64()))
                    bad("is too large");
                count *= static_cast<uint64_t>(d.asInt64());
            }
            auto offsets = v.member("data_offsets");
            // Offsets must be non-negative and ordered; begin == end, an empty tensor, is allowed.
            if (!offsets[0].isInteger() || !offsets[1].isInteger() || offsets[0].asInt64() < 0 ||
                offsets[1].asInt64() < offsets[0].asInt64())
                bad("has bad data offsets");
            e.begin = static_cast<uint64_t>(offsets[0].asInt64());
            e.end = static_cast<uint64_t>(offsets[1].asInt64());
            // Since begin <= end, checking end alone keeps the whole range inside the data.
            if (e.end > dataSize) bad("lies outside the file");
            // Only widenable dtypes get this check: an F16 tensor of shape [3, 4] must span
            // exactly 24 bytes.
            if (dtypeSize(e.dtype) && e.end - e.begin != count * dtypeSize(e.dtype)) bad("has data of the wrong size");
            // A second entry with a name already indexed is an error rather than silently kept or
            // replaced.
            if (!entries_.emplace(name, std::move(e)).second) bad("appears twice");
        }
    } catch (const foundation::JSONError& e) {
        ::munmap(mapping_, mappingSize_);
        throw WhisperModelError(where + ": the header is not valid JSON (" + e.localizedDescription() + ")");
    } catch (...) {
        ::munmap(mapping_, mappingSize_);
        throw;
    }
}

SafetensorsFile::~SafetensorsFile() {
    if (mapping_) ::munmap(mapping_, mappingSize_);
}

// Shapes must match exactly, dimension by dimension; a missing name, another shape or an
// unsupported dtype each throws, in that order.
const SafetensorsFile::Entry& SafetensorsFile::floatEntry(const std::string& name,
                                                          const std::vector<int64_t>& shape) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) throw WhisperModelError(path_.string() + " has no tensor " + name);
    const Entry& e = it->second;
    if (e.shape != shape) {
        std::string s;
        // Joins the expected dimensions, so [80, 3] reads as "80, 3".
        for (auto d : shape) s += (s.empty() ? "" : ", ") + std::to_string(d);
        throw WhisperModelError("Tensor " + name + " in " + path_.string() + " does not have the shape [" + s + "]");
    }
    if (dtypeSize(e.dtype) == 0) throw WhisperModelError("Tensor " + name + " has the unsupported dtype " + e.dtypeName);
    return e;
}

// first + count must lie within the entry's elements; only a local buffer and the read-only
// mapping are touched.
void SafetensorsFile::readFloats(const Entry& e, size_t first, size_t count, float* out) const {
    // The data need not be aligned (the header length is arbitrary): halves pass through an aligned block.
    const unsigned char* p = data_ + e.begin + first * dtypeSize(e.dtype);
    switch (e.dtype) {
        case DType::f32: std::memcpy(out, p, count * 4); break;
        case DType::f16: {
            // 2048 halves is 4 KiB of stack per call.
            constexpr size_t kBlock = 2048;
            uint16_t block[kBlock];
            for (size_t i = 0; i < count; i += kBlock) {
                const size_t n = std::min(kBlock, count - i);
                std::memcpy(block, p + 2 * i, n * 2);
                halfToFloat(block, out + i, n);
            }
            break;
        }
        case DType::bf16:
            for (size_t i = 0; i < count; ++i) {
                // BF16 is the top 16 bits of an F32, read byte by byte in little-endian order so
                // an unaligned source works.
                uint32_t bits = static_cast<uint32_t>(p[2 * i] | (p[2 * i + 1] << 8)) << 16;
                std::memcpy(&out[i], &bits, 4);
            }
            break;
        default: throw WhisperModelError("Tensor with the unsupported dtype " + e.dtypeName);
    }
}

std::vector<float> SafetensorsFile::floats(const std::string& name, const std::vector<int64_t>& shape) const {
    const Entry& e = floatEntry(name, shape);
    // The element count comes from the byte range, which the constructor matched to the shape.
    std::vector<float> out(static_cast<size_t>((e.end - e.begin) / dtypeSize(e.dtype)));
    if (!out.empty()) readFloats(e, 0, out.size(), out.data());  // no copy from or into a null pointer
    return out;
}

}  // namespace coreml::whisper
