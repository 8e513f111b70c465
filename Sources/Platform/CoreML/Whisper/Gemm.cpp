#include "Platform/CoreML/Whisper/Gemm.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/CoreML/Whisper/Bfloat16.hpp"
#include "Platform/CoreML/Whisper/Kernels.hpp"
#include "Platform/CoreML/Whisper/Packing.hpp"
#include "Platform/CoreML/Whisper/PackingBuffers.hpp"
#include "Platform/CoreML/Whisper/ParallelFor.hpp"

namespace coreml::whisper {

using packing::DirectKernel;
using packing::MicroKernel;
using packing::packPanels;
using packing::PathShape;
using packing::Plan;
using packing::UpdateFunction;

namespace {

void updateTile(const float* tile, size_t nr, float* c, size_t ldc, size_t rows, size_t cols, float alpha, float beta,
                bool first);
void updateTileAvx512(const float* tile, size_t nr, float* c, size_t ldc, size_t rows, size_t cols, float alpha,
                      float beta, bool first);

// Plain C++; the compiler vectorises what it can. The reference the others are checked against
// when forced, and the path for CPUs without AVX2.
template <size_t MR, size_t NR>
void kernelPortable(size_t kc, const float* ap, const float* bp, float* tile) {
    float acc[MR][NR] = {};
    for (size_t p = 0; p < kc; ++p) {
        for (size_t i = 0; i < MR; ++i)
            for (size_t j = 0; j < NR; ++j) acc[i][j] += ap[i] * bp[j];
        ap += MR;
        bp += NR;
    }
    for (size_t i = 0; i < MR; ++i)
        for (size_t j = 0; j < NR; ++j) tile[i * NR + j] = acc[i][j];
}

// 6 x 16: twelve accumulators, two B vectors and a broadcast in the sixteen YMM registers.
__attribute__((target("avx2,fma"))) void kernelAvx2(size_t kc, const float* ap, const float* bp, float* tile) {
    constexpr int MR = 6;
    __m256 c[MR][2];
#pragma GCC unroll 6
    for (int i = 0; i < MR; ++i) c[i][0] = c[i][1] = _mm256_setzero_ps();
    for (size_t p = 0; p < kc; ++p) {
        const __m256 b0 = _mm256_loadu_ps(bp), b1 = _mm256_loadu_ps(bp + 8);
#pragma GCC unroll 6
        for (int i = 0; i < MR; ++i) {
            const __m256 a = _mm256_broadcast_ss(ap + i);
            c[i][0] = _mm256_fmadd_ps(a, b0, c[i][0]);
            c[i][1] = _mm256_fmadd_ps(a, b1, c[i][1]);
        }
        ap += MR;
        bp += 16;
    }
#pragma GCC unroll 6
    for (int i = 0; i < MR; ++i) {
        _mm256_storeu_ps(tile + i * 16, c[i][0]);
        _mm256_storeu_ps(tile + i * 16 + 8, c[i][1]);
    }
}

// 12 x 32: twenty-four accumulators, two B vectors and a broadcast in the thirty-two ZMM registers.
__attribute__((target("avx512f"))) void kernelAvx512(size_t kc, const float* ap, const float* bp, float* tile) {
    constexpr int MR = 12;
    __m512 c[MR][2];
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) c[i][0] = c[i][1] = _mm512_setzero_ps();
    for (size_t p = 0; p < kc; ++p) {
        _mm_prefetch(reinterpret_cast<const char*>(bp + 8 * 32), _MM_HINT_T0);
        const __m512 b0 = _mm512_loadu_ps(bp), b1 = _mm512_loadu_ps(bp + 16);
#pragma GCC unroll 12
        for (int i = 0; i < MR; ++i) {
            const __m512 a = _mm512_set1_ps(ap[i]);
            c[i][0] = _mm512_fmadd_ps(a, b0, c[i][0]);
            c[i][1] = _mm512_fmadd_ps(a, b1, c[i][1]);
        }
        ap += MR;
        bp += 32;
    }
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
        _mm512_storeu_ps(tile + i * 32, c[i][0]);
        _mm512_storeu_ps(tile + i * 32 + 16, c[i][1]);
    }
}

// 12 x 32 on bfloat16 pairs: each step takes two values of k, one dot-product instruction per
// accumulator. ap and bp hold 32-bit words, each a pair (even k low, odd k high); kc counts pairs.
__attribute__((target("avx512f,avx512bf16"))) void kernelAvx512Bf16(size_t kc, const float* apF, const float* bpF,
                                                                     float* tile) {
    constexpr int MR = 12;
    const int32_t* ap = reinterpret_cast<const int32_t*>(apF);
    const __m512i* bp = reinterpret_cast<const __m512i*>(bpF);
    __m512 c[MR][2];
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) c[i][0] = c[i][1] = _mm512_setzero_ps();
    for (size_t p = 0; p < kc; ++p) {
        const __m512bh b0 = (__m512bh)_mm512_loadu_si512(bp), b1 = (__m512bh)_mm512_loadu_si512(bp + 1);
#pragma GCC unroll 12
        for (int i = 0; i < MR; ++i) {
            const __m512bh a = (__m512bh)_mm512_set1_epi32(ap[i]);
            c[i][0] = _mm512_dpbf16_ps(c[i][0], a, b0);
            c[i][1] = _mm512_dpbf16_ps(c[i][1], a, b1);
        }
        ap += MR;
        bp += 2;
    }
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
        _mm512_storeu_ps(tile + i * 32, c[i][0]);
        _mm512_storeu_ps(tile + i * 32 + 16, c[i][1]);
    }
}

// The same reading A where it lies (MR rows, leading dimension lda) instead of from a packed panel:
// A's rows are read once per B panel straight from cache, and packing them cost a fifth of the
// kernel's time for the encoder's narrow products.
__attribute__((target("avx512f"))) void kernelAvx512Direct(size_t kc, const float* a, size_t lda, const float* bp,
                                                            float* tile) {
    constexpr int MR = 12;
    const float* rows[MR];
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) rows[i] = a + i * lda;
    __m512 c[MR][2];
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) c[i][0] = c[i][1] = _mm512_setzero_ps();
    for (size_t p = 0; p < kc; ++p) {
        _mm_prefetch(reinterpret_cast<const char*>(bp + 8 * 32), _MM_HINT_T0);
        const __m512 b0 = _mm512_loadu_ps(bp), b1 = _mm512_loadu_ps(bp + 16);
#pragma GCC unroll 12
        for (int i = 0; i < MR; ++i) {
            const __m512 av = _mm512_set1_ps(rows[i][p]);
            c[i][0] = _mm512_fmadd_ps(av, b0, c[i][0]);
            c[i][1] = _mm512_fmadd_ps(av, b1, c[i][1]);
        }
        bp += 32;
    }
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
        _mm512_storeu_ps(tile + i * 32, c[i][0]);
        _mm512_storeu_ps(tile + i * 32 + 16, c[i][1]);
    }
}

// The bfloat16 kernel reading A where it lies, as pairs of bfloat16 (one 32-bit word per pair,
// lda in words): A is converted once per product, never packed.
__attribute__((target("avx512f,avx512bf16"))) void kernelAvx512Bf16Direct(size_t kc, const float* aF, size_t lda,
                                                                           const float* bpF, float* tile) {
    constexpr int MR = 12;
    const int32_t* rows[MR];
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) rows[i] = reinterpret_cast<const int32_t*>(aF) + i * lda;
    const __m512i* bp = reinterpret_cast<const __m512i*>(bpF);
    __m512 c[MR][2];
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) c[i][0] = c[i][1] = _mm512_setzero_ps();
    for (size_t p = 0; p < kc; ++p) {
        _mm_prefetch(reinterpret_cast<const char*>(bp + 16), _MM_HINT_T0);
        const __m512bh b0 = (__m512bh)_mm512_loadu_si512(bp), b1 = (__m512bh)_mm512_loadu_si512(bp + 1);
#pragma GCC unroll 12
        for (int i = 0; i < MR; ++i) {
            const __m512bh a = (__m512bh)_mm512_set1_epi32(rows[i][p]);
            c[i][0] = _mm512_dpbf16_ps(c[i][0], a, b0);
            c[i][1] = _mm512_dpbf16_ps(c[i][1], a, b1);
        }
        bp += 2;
    }
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
        _mm512_storeu_ps(tile + i * 32, c[i][0]);
        _mm512_storeu_ps(tile + i * 32 + 16, c[i][1]);
    }
}

const PathShape& shapeOf(GemmPath path) {
    static const PathShape portable{4, 16, 256, 64, 24, kernelPortable<4, 16>};
    static const PathShape avx2{6, 16, 384, 96, 24, kernelAvx2};
    static const PathShape avx512{12, 32, 384, 96, 12, kernelAvx512, false, kernelAvx512Direct, updateTileAvx512,
                                  true};
    // Half the bytes per value: twice the depth in the same cache footprint.
    static const PathShape avx512bf16{12, 32, 768, 96, 12, kernelAvx512Bf16, true, kernelAvx512Bf16Direct,
                                      updateTileAvx512, true};
    switch (path) {
        case GemmPath::avx512bf16: return avx512bf16;
        case GemmPath::avx2: return avx2;
        case GemmPath::avx512: return avx512;
        case GemmPath::portable: break;
    }
    return portable;
}

// C = alpha * tile + beta * C on the first slice of k (C unread when beta is 0), C += alpha * tile
// on the others. One expression per element, multiply and add rounded apart in vectors and in the
// scalar tail alike, so a full and a partial tile round the same.
inline void updateScalar(const float* t, float* out, size_t j, size_t cols, float alpha, float beta, bool first) {
    if (!first)
        for (; j < cols; ++j) out[j] = out[j] + alpha * t[j];
    else if (beta == 0.0f)
        for (; j < cols; ++j) out[j] = alpha * t[j];
    else
        for (; j < cols; ++j) out[j] = alpha * t[j] + beta * out[j];
}

void updateTile(const float* tile, size_t nr, float* c, size_t ldc, size_t rows, size_t cols, float alpha, float beta,
                bool first) {
    const __m256 va = _mm256_set1_ps(alpha), vb = _mm256_set1_ps(beta);
    for (size_t i = 0; i < rows; ++i) {
        const float* t = tile + i * nr;
        float* out = c + i * ldc;
        size_t j = 0;
        for (; j + 8 <= cols; j += 8) {
            const __m256 at = _mm256_mul_ps(va, _mm256_loadu_ps(t + j));
            __m256 r;
            if (!first)
                r = _mm256_add_ps(_mm256_loadu_ps(out + j), at);
            else if (beta == 0.0f)
                r = at;
            else
                r = _mm256_add_ps(at, _mm256_mul_ps(vb, _mm256_loadu_ps(out + j)));
            _mm256_storeu_ps(out + j, r);
        }
        updateScalar(t, out, j, cols, alpha, beta, first);
    }
}

__attribute__((target("avx512f"))) void updateTileAvx512(const float* tile, size_t nr, float* c, size_t ldc,
                                                          size_t rows, size_t cols, float alpha, float beta,
                                                          bool first) {
    const __m512 va = _mm512_set1_ps(alpha), vb = _mm512_set1_ps(beta);
    for (size_t i = 0; i < rows; ++i) {
        const float* t = tile + i * nr;
        float* out = c + i * ldc;
        size_t j = 0;
        for (; j + 16 <= cols; j += 16) {
            const __m512 at = _mm512_mul_ps(va, _mm512_loadu_ps(t + j));
            __m512 r;
            if (!first)
                r = _mm512_add_ps(_mm512_loadu_ps(out + j), at);
            else if (beta == 0.0f)
                r = at;
            else
                r = _mm512_add_ps(at, _mm512_mul_ps(vb, _mm512_loadu_ps(out + j)));
            _mm512_storeu_ps(out + j, r);
        }
        updateScalar(t, out, j, cols, alpha, beta, first);
    }
}

// One tile of C: rows [r0, r1) (at most s.mc), B panels [p0, p1). `aWords`, when set, is A as
// bfloat16 pairs (leading dimension plan.rowWords()).
void computeTile(const Plan& plan, const float* a, size_t lda, const uint32_t* aWords, const float* packed, float* c,
                 size_t ldc, size_t n, size_t r0, size_t r1, size_t p0, size_t p1, float alpha, float beta) {
    const PathShape& s = plan.s;
    thread_local PackBuffer aBuffer;
    alignas(64) float tile[12 * 32];
    const size_t rows = r1 - r0;
    // With a direct kernel only a last, partial panel of A is packed.
    const size_t fullRows = s.direct ? rows / s.mr * s.mr : 0;
    const size_t ldw = plan.rowWords();
    const UpdateFunction update = s.update ? s.update : updateTile;
    for (size_t pc = 0; pc < plan.k; pc += plan.sliceDepth) {
        const size_t kc = std::min(plan.sliceDepth, plan.k - pc), depth = plan.words(kc);
        const bool first = pc == 0;
        float* ap = nullptr;
        if (fullRows < rows) {
            ap = aBuffer.get((rows - fullRows + s.mr - 1) / s.mr * s.mr * depth);
            if (s.bf16)
                packPanels(aWords + (r0 + fullRows) * ldw, ldw, rows - fullRows, plan.words(pc), depth, s.mr,
                           reinterpret_cast<uint32_t*>(ap));
            else
                packPanels(a + (r0 + fullRows) * lda, lda, rows - fullRows, pc, kc, s.mr, ap);
        }
        for (size_t jp = p0; jp < p1; ++jp) {
            const size_t cols = std::min(s.nr, n - jp * s.nr);
            const float* bPanel = packed + jp * plan.panelWords() + plan.words(pc) * s.nr;
            for (size_t ir = 0; ir < rows; ir += s.mr) {
                const size_t rr = std::min(s.mr, rows - ir);
                // The C tile is fetched while the micro-kernel runs; it is cold otherwise.
                float* cTile = c + (r0 + ir) * ldc + jp * s.nr;
                for (size_t r = 0; r < rr; ++r)
                    for (size_t j = 0; j < cols; j += 16)
                        _mm_prefetch(reinterpret_cast<const char*>(cTile + r * ldc + j), _MM_HINT_T0);
                if (ir < fullRows) {
                    if (s.bf16)
                        s.direct(depth, reinterpret_cast<const float*>(aWords + (r0 + ir) * ldw + plan.words(pc)),
                                 ldw, bPanel, tile);
                    else
                        s.direct(kc, a + (r0 + ir) * lda + pc, lda, bPanel, tile);
                } else {
                    s.kernel(depth, ap + (ir - fullRows) * depth, bPanel, tile);
                }
                update(tile, s.nr, cTile, ldc, rr, cols, alpha, beta, first);
            }
        }
    }
}

// C = beta * C for an empty depth (C unread when beta is 0).
void scaleOnly(float* c, size_t ldc, size_t m, size_t n, float beta) {
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
}

// The product, on the kernel threads or on the calling thread alone.
void product(GemmPath path, const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m, size_t n,
             size_t k, float alpha, float beta, BlockFunction finish, void* context, bool threaded) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        scaleOnly(c, ldc, m, n, beta);
        if (finish) finish(context, 0, m, 0, n);
        return;
    }
    const PathShape& s = shapeOf(path);
    const Plan plan(s, k);
    const size_t panels = (n + s.nr - 1) / s.nr;
    // Held by the calling thread for the product; the kernel threads only read them once filled.
    const size_t bCount = panels * plan.panelWords(), aCount = s.bf16 ? m * plan.rowWords() : 0;
    PackingSet buffers;
    float* packed = buffers.b.get(bCount);
    uint32_t* aWords = s.bf16 ? reinterpret_cast<uint32_t*>(buffers.a.get(aCount)) : nullptr;
    auto packSome = [&](size_t begin, size_t end) { packing::packB(plan, b, n, begin, end, packed); };
    auto convertSome = [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) bfloat16Pairs(a + r * lda, k, aWords + r * plan.rowWords());
    };
    if (threaded) {
        parallelFor(panels, 1, packSome);
        if (aWords) parallelFor(m, 16, convertSome);
    } else {
        packSome(0, panels);
        if (aWords) convertSome(0, m);
    }

    // Tiles of at most s.mc rows and s.ncPanels panels; narrower ones where that leaves too few
    // tiles for the threads to share evenly (about eight each). Taken column block by column block,
    // so the threads at work at any moment share the same panels of B.
    const size_t rowBlocks = (m + s.mc - 1) / s.mc;
    size_t colBlocks = (panels + s.ncPanels - 1) / s.ncPanels;
    const size_t wanted = threaded ? 8 * static_cast<size_t>(kernelThreadCount()) : 1;
    while (rowBlocks * colBlocks < wanted && colBlocks < panels) ++colBlocks;
    const size_t panelsPerBlock = (panels + colBlocks - 1) / colBlocks;
    colBlocks = (panels + panelsPerBlock - 1) / panelsPerBlock;
    auto tiles = [&](size_t begin, size_t end) {
        for (size_t t = begin; t < end; ++t) {
            const size_t cb = t / rowBlocks, rb = t % rowBlocks;
            const size_t r0 = rb * s.mc, r1 = std::min(m, r0 + s.mc);
            const size_t p0 = cb * panelsPerBlock, p1 = std::min(panels, p0 + panelsPerBlock);
            computeTile(plan, a, lda, aWords, packed, c, ldc, n, r0, r1, p0, p1, alpha, beta);
            if (finish) finish(context, r0, r1, p0 * s.nr, std::min(n, p1 * s.nr));
        }
    };
    if (threaded)
        parallelTasks(rowBlocks * colBlocks, tiles);
    else
        tiles(0, rowBlocks * colBlocks);
}


}  // namespace

GemmB& GemmB::add(const void* b, size_t ld, size_t rows, bool half) {
    if (count_ == 3) throw std::length_error("GemmB holds at most three matrices");
    parts_[count_++] = Part{b, ld, rows, half};
    return *this;
}

const char* gemmPathName(GemmPath path) {
    switch (path) {
        case GemmPath::avx2: return "avx2";
        case GemmPath::avx512: return "avx512";
        case GemmPath::avx512bf16: return "avx512bf16";
        case GemmPath::portable: break;
    }
    return "portable";
}

const std::vector<GemmPath>& supportedGemmPaths() {
    // The compiler's CPUID probe also checks that the operating system saves the wide registers.
    static const std::vector<GemmPath> paths = [] {
        __builtin_cpu_init();
        std::vector<GemmPath> p{GemmPath::portable};
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) p.push_back(GemmPath::avx2);
        if (__builtin_cpu_supports("avx512f")) p.push_back(GemmPath::avx512);
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bf16")) p.push_back(GemmPath::avx512bf16);
        return p;
    }();
    return paths;
}

bool isReducedPrecision(GemmPath path) { return path == GemmPath::avx512bf16; }

void gemmTransB(GemmPath path, const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m, size_t n,
                size_t k, float alpha, float beta) {
    product(path, a, lda, b, c, ldc, m, n, k, alpha, beta, nullptr, nullptr, false);
}

void matmulTransBOnPath(GemmPath path, const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m,
                        size_t n, size_t k, float alpha, float beta, BlockFunction finish, void* context) {
    product(path, a, lda, b, c, ldc, m, n, k, alpha, beta, finish, context, true);
}

namespace {

// Our kernels as a backend: a linear layer's bias, GELU and sum done in each tile as it is finished.
class PackedProducts final : public ProductBackend {
public:
    explicit PackedProducts(GemmPath path) : path_(path) {}
    const char* name() const override { return gemmPathName(path_); }
    bool reducedPrecision() const override { return isReducedPrecision(path_); }
    bool resultsDependOnThreadCount() const override { return false; }
    bool convertsOperandsWhole() const override { return false; }

    void product(const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m, size_t n, size_t k,
                 float alpha, float beta, BlockFunction finish, void* context, bool threaded) const override {
        whisper::product(path_, a, lda, b, c, ldc, m, n, k, alpha, beta, finish, context, threaded);
    }

    void linear(const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m, size_t n, size_t k,
                bool accumulate, const float* bias, bool gelu, BlockFunction then, void* context,
                bool threaded) const override {
        if (gelu && accumulate) throw std::invalid_argument("GELU after an accumulated product");
        struct Finish {
            const float* bias;
            bool gelu;
            float* c;
            size_t ldc;
            BlockFunction then;
            void* context;
        } f{bias, gelu, c, ldc, then, context};
        whisper::product(
            path_, a, lda, b, c, ldc, m, n, k, 1.0f, accumulate ? 1.0f : 0.0f,
            [](void* ctx, size_t r0, size_t r1, size_t c0, size_t c1) {
                const Finish& f = *static_cast<const Finish*>(ctx);
                if (f.gelu && f.bias)
                    addBiasGeluBlock(f.c, f.ldc, r0, r1, c0, c1, f.bias);
                else if (f.gelu)
                    for (size_t r = r0; r < r1; ++r) geluInPlace(f.c + r * f.ldc + c0, c1 - c0);
                else if (f.bias)
                    addBiasBlock(f.c, f.ldc, r0, r1, c0, c1, f.bias);
                if (f.then) f.then(f.context, r0, r1, c0, c1);
            },
            &f, threaded);
    }

private:
    GemmPath path_;
};

}  // namespace

const ProductBackend& packedProducts(GemmPath path) {
    static const PackedProducts portable(GemmPath::portable), avx2(GemmPath::avx2), avx512(GemmPath::avx512),
        avx512bf16(GemmPath::avx512bf16);
    const auto& paths = supportedGemmPaths();
    if (std::find(paths.begin(), paths.end(), path) == paths.end())
        throw std::invalid_argument(std::string("No product path ") + gemmPathName(path) + " here");
    switch (path) {
        case GemmPath::avx2: return avx2;
        case GemmPath::avx512: return avx512;
        case GemmPath::avx512bf16: return avx512bf16;
        case GemmPath::portable: break;
    }
    return portable;
}

}  // namespace coreml::whisper
