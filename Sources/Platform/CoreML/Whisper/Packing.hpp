#pragma once
// How our kernels lay their operands out: a path's tile shape, how a product is cut along its
// depth, and the packing of B into panels (and of A where a kernel cannot read it in place).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "Platform/CoreML/Whisper/ProductBackend.hpp"

namespace coreml::whisper::packing {

// Micro-kernel: tile[MR, NR] = sum over kc of a column of the packed A panel (MR values per step)
// times a row of the packed B panel (NR values per step), accumulated in registers.
using MicroKernel = void (*)(size_t kc, const float* ap, const float* bp, float* tile);
// The same on full panels of A read in place (MR rows, leading dimension lda).
using DirectKernel = void (*)(size_t kc, const float* a, size_t lda, const float* bp, float* tile);
using UpdateFunction = void (*)(const float* tile, size_t nr, float* c, size_t ldc, size_t rows, size_t cols,
                                float alpha, float beta, bool first);

struct PathShape {
    size_t mr, nr;  // register tile
    size_t kc;      // largest depth of a slice: one B micro-panel (kc x nr) stays near L1
    size_t mc;      // rows of C in one tile of work (its A block stays in L2)
    size_t ncPanels;  // most B micro-panels in one tile of work
    MicroKernel kernel;
    bool bf16 = false;  // panels hold pairs of bfloat16 along k, one 32-bit word per pair
    // Where set, full panels of A are read in place (for bf16: from A converted to pairs of
    // bfloat16 once per product, lda in words) instead of being packed.
    DirectKernel direct = nullptr;
    UpdateFunction update = nullptr;  // writes a tile into C (updateTile where unset)
    bool transposes = false;  // full B panels packed by 16 x 16 AVX-512 transposes
};

// How a product on a path is cut along k, and where things lie in the packed B: panel after panel
// of nr rows, each holding its slices one after the other (kc x nr words per slice).
struct Plan {
    const PathShape& s;
    size_t k, sliceDepth, slices;
    Plan(const PathShape& shape, size_t depth) : s(shape), k(depth) {
        // Slices of equal depth: every pass over C costs a read and a write of it, so no thin last
        // slice. Even depths keep bfloat16 pairs inside one slice.
        slices = (k + s.kc - 1) / s.kc;
        sliceDepth = ((k + slices - 1) / slices + 3) & ~size_t(3);
        slices = (k + sliceDepth - 1) / sliceDepth;
    }
    size_t words(size_t kc) const { return s.bf16 ? (kc + 1) / 2 : kc; }
    size_t panelWords() const { return words(k) * s.nr; }
    size_t rowWords() const { return words(k); }
};

// Rows [0, rows) of src (row-major, leading dimension ld), columns [k0, k0 + kc), into panels of R
// rows stored column by column (R values per column), the last panel padded with zeros.
template <class T>
void packPanels(const T* src, size_t ld, size_t rows, size_t k0, size_t kc, size_t R, T* dst) {
    for (size_t r0 = 0; r0 < rows; r0 += R) {
        const size_t rr = std::min(R, rows - r0);
        for (size_t r = 0; r < rr; ++r) {
            const T* row = src + (r0 + r) * ld + k0;
            T* out = dst + r;
            for (size_t p = 0; p < kc; ++p) out[p * R] = row[p];
        }
        for (size_t r = rr; r < R; ++r)
            for (size_t p = 0; p < kc; ++p) dst[p * R + r] = T(0);
        dst += kc * R;
    }
}

// Packs panels [p0, p1) of B (all slices) into `packed`.
void packB(const Plan& plan, const GemmB& b, size_t n, size_t p0, size_t p1, float* packed);

}  // namespace coreml::whisper::packing
