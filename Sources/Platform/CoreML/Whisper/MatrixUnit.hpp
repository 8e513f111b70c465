#pragma once
// The CPU's matrix unit (AMX tiles) for the reduced-precision products, through oneDNN: its kernels
// are picked by the library from the CPU's feature flags (AMX where the CPU has it and the operating
// system grants the tile state, its AVX-512 bfloat16 kernels elsewhere), and its makers test them on
// every instruction set they dispatch to. Our own tile kernels could only be tested on a machine with
// tiles; through the library the same layouts, fused finishing steps and threading run, and are
// tested, on any CPU with a bfloat16 kernel of the library's.
#include <cstddef>
#include <cstdint>

#include "Platform/CoreML/Whisper/PackingBuffers.hpp"
#include "Platform/CoreML/Whisper/ProductBackend.hpp"

namespace coreml::whisper {

// Whether the CPU has AMX-BF16 tiles and the operating system grants this process their state
// (Linux asks each process to request it; the request is made here, once).
bool cpuHasMatrixUnit();

// Whether the library has a bfloat16 matrix product for this CPU other than its slow reference
// code: then the library path runs here (on tiles or not).
bool matrixUnitLibraryUsable();

// The library's name for the kernel it runs the bfloat16 products with ("brg:avx512_core_amx_bf16"
// on tiles), or "" where unusable.
const char* matrixUnitKernelName();

// C[m, n] = alpha * (A . B^T + bias) + beta * C, then GELU (exact) when `gelu`; A [m, k] and B
// [n, k] bfloat16 bits, row-major with leading dimension `ld` (elements, at least k), C single
// precision with leading dimension ldc. beta 0 leaves C unread. `bias` (n values) may be null; gelu
// only with beta 0. The library's working memory comes from `work`. Runs on `threads` threads of
// the library's own (OpenMP), started from the calling thread.
void matrixUnitProduct(const uint16_t* a, const uint16_t* b, size_t ld, float* c, size_t ldc, size_t m, size_t n,
                       size_t k, float alpha, float beta, const float* bias, bool gelu, int threads, ShelfBuffer& work);

// The library's products as a backend, "matrixunit": A and B rounded to bfloat16, with the bias,
// GELU and sum inside its kernels. Null where the library is unusable.
const ProductBackend* matrixUnitProducts();

}  // namespace coreml::whisper
