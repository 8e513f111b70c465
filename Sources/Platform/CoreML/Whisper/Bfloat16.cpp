/*
 * Rounds single-precision values to bfloat16 and packs them two per 32-bit word, with the
 * even-indexed value in the low half. With AVX-512 BF16 one instruction converts 32 values at a
 * time; otherwise bfloat16Row rounds them one by one into the same layout.
 */
#include "Platform/CoreML/Whisper/Bfloat16.hpp"

#include <immintrin.h>

#include <algorithm>

#include "Platform/CoreML/Whisper/Kernels.hpp"

namespace coreml::whisper {

// A row's values in order are already its pairs, so 32 of them convert with one instruction.
__attribute__((target("avx512f,avx512bf16"))) void bfloat16PairsStrided(const float* row, size_t kc, uint32_t* out,
                                                                         size_t stride) {
    alignas(64) uint32_t words[16];
    size_t p = 0;
    for (; p + 32 <= kc; p += 32) {
        // The second operand fills the result's first 16 elements, so element i is row[p + i] and
        // word w holds row[p + 2w] low and row[p + 2w + 1] high, the same order as the scalar tail
        // below.
        const __m512bh v = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(row + p + 16), _mm512_loadu_ps(row + p));
        if (stride == 1) {
            _mm512_storeu_si512(out + p / 2, (__m512i)v);
            continue;
        }
        _mm512_store_si512(words, (__m512i)v);
#pragma GCC unroll 16
        for (size_t w = 0; w < 16; ++w) out[(p / 2 + w) * stride] = words[w];
    }
    for (; p + 1 < kc; p += 2) out[(p / 2) * stride] = bfloat16Bits(row[p]) | (uint32_t(bfloat16Bits(row[p + 1])) << 16);
    if (p < kc) out[(p / 2) * stride] = bfloat16Bits(row[p]);
}

void bfloat16Pairs(const float* x, size_t n, uint32_t* out) { bfloat16PairsStrided(x, n, out, 1); }

void bfloat16Row(const GemmB::Row& row, size_t k, uint16_t* out) {
    static const bool vectors = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bf16");
    float converted[512];
    // Half-precision rows are widened 512 values at a time into the stack buffer; p stays a
    // multiple of 512, so out + p sits on an even element and starts a whole word.
    for (size_t p = 0; p < k; p += 512) {
        const size_t kc = std::min<size_t>(512, k - p);
        const float* values = static_cast<const float*>(row.data) + p;
        if (row.half) {
            halfToFloat(static_cast<const uint16_t*>(row.data) + p, converted, kc);
            values = converted;
        }
        if (vectors) {
            bfloat16PairsStrided(values, kc, reinterpret_cast<uint32_t*>(out + p), 1);
        } else {
            for (size_t i = 0; i < kc; ++i) out[p + i] = bfloat16Bits(values[i]);
            // Only the last chunk can be odd; the zero fills that word's high half, as the vector
            // path's odd tail does.
            if (kc % 2) out[p + kc] = 0;
        }
    }
}

}  // namespace coreml::whisper
