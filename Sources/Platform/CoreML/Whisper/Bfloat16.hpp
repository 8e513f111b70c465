#pragma once
// Single precision to bfloat16 (8 significant bits), rounded to nearest even: for the reduced-
// precision products and attention.
#include <cstddef>
#include <cstdint>

#include "Platform/CoreML/Whisper/ProductBackend.hpp"

namespace coreml::whisper {

// float -> bfloat16 bits (the values here are finite).
inline uint16_t bfloat16Bits(float f) {
    uint32_t bits;
    __builtin_memcpy(&bits, &f, sizeof bits);
    return static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

// n values as pairs of bfloat16: word p holds value 2p (low half) and 2p + 1 (high half), an odd n
// padded with zero. Only on CPUs with AVX512-BF16.
void bfloat16Pairs(const float* x, size_t n, uint32_t* out);
// The same with word p going to out[p * stride] (a column of a packed panel).
void bfloat16PairsStrided(const float* x, size_t n, uint32_t* out, size_t stride);

// A row of k values (single or half precision) as bfloat16 bits, on any CPU; an odd k gets a zero
// after its last value.
void bfloat16Row(const GemmB::Row& row, size_t k, uint16_t* out);

}  // namespace coreml::whisper
