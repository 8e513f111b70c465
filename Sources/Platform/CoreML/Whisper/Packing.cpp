#include "Platform/CoreML/Whisper/Packing.hpp"

#include <immintrin.h>

#include "Platform/CoreML/Whisper/Bfloat16.hpp"
#include "Platform/CoreML/Whisper/Kernels.hpp"

namespace coreml::whisper::packing {

namespace {

// Every lane written: GCC 12's plain forms of these start from an undefined vector and warn.
__attribute__((target("avx512f"))) inline __m512 unpackLo(__m512 a, __m512 b) {
    return _mm512_mask_unpacklo_ps(a, 0xFFFF, a, b);
}
__attribute__((target("avx512f"))) inline __m512 unpackHi(__m512 a, __m512 b) {
    return _mm512_mask_unpackhi_ps(a, 0xFFFF, a, b);
}
template <int Imm>
__attribute__((target("avx512f"))) inline __m512 lanes(__m512 a, __m512 b) {
    return _mm512_mask_shuffle_f32x4(a, 0xFFFF, a, b, Imm);
}
__attribute__((target("avx512f"))) inline __m512 halvesToFloats(const uint16_t* p) {
    const __m512 none = _mm512_setzero_ps();
    return _mm512_mask_cvtph_ps(none, 0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Transposes sixteen vectors of sixteen 32-bit values (r[i] = row i) and stores column j at
// dst + j * ld. First pairs of rows interleaved, then quadruples, per 128-bit lane: r[4q + j] holds
// column 4 * lane + j of rows 4q .. 4q + 3; then column 4 * lane + j gathers lane `lane` of r[j],
// r[4 + j], r[8 + j], r[12 + j].
__attribute__((target("avx512f"))) inline void transposeStore16(__m512* r, float* dst, size_t ld) {
    __m512 t[16];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = unpackLo(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = unpackHi(r[2 * i], r[2 * i + 1]);
    }
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        r[4 * q] = _mm512_shuffle_ps(t[4 * q], t[4 * q + 2], 0x44);
        r[4 * q + 1] = _mm512_shuffle_ps(t[4 * q], t[4 * q + 2], 0xEE);
        r[4 * q + 2] = _mm512_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0x44);
        r[4 * q + 3] = _mm512_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0xEE);
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const __m512 u0 = lanes<0x88>(r[j], r[4 + j]), u1 = lanes<0xDD>(r[j], r[4 + j]);
        const __m512 u2 = lanes<0x88>(r[8 + j], r[12 + j]), u3 = lanes<0xDD>(r[8 + j], r[12 + j]);
        _mm512_storeu_ps(dst + j * ld, lanes<0x88>(u0, u2));
        _mm512_storeu_ps(dst + (8 + j) * ld, lanes<0xDD>(u0, u2));
        _mm512_storeu_ps(dst + (4 + j) * ld, lanes<0x88>(u1, u3));
        _mm512_storeu_ps(dst + (12 + j) * ld, lanes<0xDD>(u1, u3));
    }
}

// Sixteen values of a row of B from column k, in single precision whatever the row's.
__attribute__((target("avx512f"))) inline __m512 loadSixteen(const GemmB::Row& row, size_t k) {
    return row.half ? halvesToFloats(static_cast<const uint16_t*>(row.data) + k)
                    : _mm512_loadu_ps(static_cast<const float*>(row.data) + k);
}
inline float valueAt(const GemmB::Row& row, size_t k) {
    return row.half ? _cvtsh_ss(static_cast<const uint16_t*>(row.data)[k]) : static_cast<const float*>(row.data)[k];
}

// Sixteen rows of B, columns [k0, k0 + kc), into a panel with leading dimension ld (dst[p * ld + i]
// = row i, column k0 + p), 16 x 16 blocks transposed in registers.
__attribute__((target("avx512f"))) void packSixteenRows(const GemmB::Row* rows, size_t k0, size_t kc, float* dst,
                                                         size_t ld) {
    size_t p = 0;
    for (; p + 16 <= kc; p += 16) {
        __m512 r[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) r[i] = loadSixteen(rows[i], k0 + p);
        transposeStore16(r, dst + p * ld, ld);
    }
    for (; p < kc; ++p)
        for (int i = 0; i < 16; ++i) dst[p * ld + i] = valueAt(rows[i], k0 + p);
}

// The same as bfloat16 pairs (word p of row i at dst[p * ld + i], ld in words): 32 columns of a
// row make one vector of sixteen pair words, then the words are transposed like floats.
__attribute__((target("avx512f,avx512bf16"))) void packSixteenRowsBf16(const GemmB::Row* rows, size_t k0, size_t kc,
                                                                        uint32_t* dst, size_t ld) {
    size_t p = 0;
    for (; p + 32 <= kc; p += 32) {
        __m512 r[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i)
            r[i] = (__m512)_mm512_cvtne2ps_pbh(loadSixteen(rows[i], k0 + p + 16), loadSixteen(rows[i], k0 + p));
        transposeStore16(r, reinterpret_cast<float*>(dst + (p / 2) * ld), ld);
    }
    for (; p < kc; p += 2)
        for (int i = 0; i < 16; ++i)
            dst[(p / 2) * ld + i] = bfloat16Bits(valueAt(rows[i], k0 + p)) |
                                    (p + 1 < kc ? uint32_t(bfloat16Bits(valueAt(rows[i], k0 + p + 1))) << 16 : 0u);
}

}  // namespace

void packB(const Plan& plan, const GemmB& b, size_t n, size_t p0, size_t p1, float* packed) {
    const PathShape& s = plan.s;
    float row[768];  // one row's slice converted from half precision (sliceDepth <= kc <= 768)
    for (size_t jp = p0; jp < p1; ++jp) {
        float* panel = packed + jp * plan.panelWords();
        const size_t r0 = jp * s.nr, rows = std::min(s.nr, n - r0);
        for (size_t pc = 0; pc < plan.k; pc += plan.sliceDepth) {
            const size_t kc = std::min(plan.sliceDepth, plan.k - pc), depth = plan.words(kc);
            float* dst = panel + plan.words(pc) * s.nr;
            if (s.transposes && rows == s.nr) {
                GemmB::Row sixteen[16];
                for (size_t g = 0; g < s.nr; g += 16) {
                    for (size_t i = 0; i < 16; ++i) sixteen[i] = b.row(r0 + g + i);
                    if (s.bf16)
                        packSixteenRowsBf16(sixteen, pc, kc, reinterpret_cast<uint32_t*>(dst) + g, s.nr);
                    else
                        packSixteenRows(sixteen, pc, kc, dst + g, s.nr);
                }
                continue;
            }
            for (size_t r = 0; r < rows; ++r) {
                const GemmB::Row src = b.row(r0 + r);
                const float* values = static_cast<const float*>(src.data) + pc;
                if (src.half) {
                    halfToFloat(static_cast<const uint16_t*>(src.data) + pc, row, kc);
                    values = row;
                }
                if (s.bf16) {
                    bfloat16PairsStrided(values, kc, reinterpret_cast<uint32_t*>(dst) + r, s.nr);
                } else {
                    float* out = dst + r;
                    for (size_t p = 0; p < kc; ++p) out[p * s.nr] = values[p];
                }
            }
            for (size_t r = rows; r < s.nr; ++r)
                for (size_t p = 0; p < depth; ++p) dst[p * s.nr + r] = 0.0f;
        }
    }
}

}  // namespace coreml::whisper::packing
