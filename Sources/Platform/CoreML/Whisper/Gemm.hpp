#pragma once
// Matrix products of our own, the kernels' dispatch: packed, cache-blocked, register-tiled
// micro-kernels, one per instruction set. A library's kernels are chosen from a table of processor models and fall
// back to slow generic code on any processor newer than its table; these depend on the feature
// flags only.
//
// Results depend on the path alone, never on how a product is cut into blocks or threads: every
// element of C is summed in the same order (k in fixed slices, each slice in order) whatever its
// place in a tile.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "Platform/CoreML/Whisper/ProductBackend.hpp"

namespace coreml::whisper {

// Our kernels' instruction sets. avx512bf16 rounds A and B to bfloat16 as they are packed and sums
// their products in single precision on the CPU's BF16 dot-product instructions. The kernels that
// are not products (attention, exponentials) come in the same sets.
enum class GemmPath { portable, avx2, avx512, avx512bf16 };

const char* gemmPathName(GemmPath path);
// The paths this CPU (and its operating system) can run: the single-precision ones, portable first,
// widest last, then avx512bf16 where the CPU has it.
const std::vector<GemmPath>& supportedGemmPaths();
bool isReducedPrecision(GemmPath path);

// Our kernels on one path, as a product backend. `path` must be one of supportedGemmPaths().
const ProductBackend& packedProducts(GemmPath path);

// C[m, n] = alpha * A[m, k] . B[n, k]^T + beta * C on the calling thread. With beta == 0, C is not
// read. Leading dimensions in elements.
void gemmTransB(GemmPath path, const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m, size_t n,
                size_t k, float alpha, float beta);

// The same spread over the kernel threads: B is packed once (in parallel), then C is cut into many
// more tiles than threads, taken one at a time, so no thread waits on a slower one for long. Then
// `finish(context, r0, r1, c0, c1)` runs on each tile of C (rows [r0, r1), columns [c0, c1)) by
// the thread that computed it, while the tile is still in its cache. The result is bit-identical
// to gemmTransB on the same path, whatever the thread count.
void matmulTransBOnPath(GemmPath path, const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m,
                        size_t n, size_t k, float alpha, float beta, BlockFunction finish = nullptr,
                        void* context = nullptr);

}  // namespace coreml::whisper
