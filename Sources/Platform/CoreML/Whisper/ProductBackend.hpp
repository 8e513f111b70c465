#pragma once
// What the models ask of matrix products: the product, and a linear layer's product with its
// finishing steps (bias, GELU, the residual sum). Two kinds of backend answer it: our own packed
// kernels, one per instruction set (Gemm.hpp), and the matrix library's (MatrixUnit.hpp). Which
// one a model gets is decided once, from the CPU's flags (ProductPolicy.hpp); the models never
// name one.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace coreml::whisper {

// Operand B of a product: n rows of k values, each row in single or half precision (IEEE F16, a
// layer's stored weights: converted while packed, so no single-precision copy of them is kept).
// Up to three matrices may be stacked (a layer's q, k and v weights as one [3d, d] operand).
class GemmB {
public:
    GemmB(const float* b, size_t ld) { stack(b, ld, SIZE_MAX); }
    GemmB(const uint16_t* b, size_t ld) { stack(b, ld, SIZE_MAX); }
    GemmB() = default;
    // Appends `rows` rows below the parts already there; the last part may leave rows at SIZE_MAX.
    GemmB& stack(const float* b, size_t ld, size_t rows) { return add(b, ld, rows, false); }
    GemmB& stack(const uint16_t* b, size_t ld, size_t rows) { return add(b, ld, rows, true); }

    struct Row {
        const void* data;
        bool half;
    };
    Row row(size_t r) const {
        int i = 0;
        while (i + 1 < count_ && r >= parts_[i].rows) r -= parts_[i++].rows;
        const Part& p = parts_[i];
        return {static_cast<const char*>(p.data) + r * p.ld * (p.half ? 2 : 4), p.half};
    }

private:
    struct Part {
        const void* data;
        size_t ld, rows;
        bool half;
    };
    GemmB& add(const void* b, size_t ld, size_t rows, bool half);
    Part parts_[3] = {};
    int count_ = 0;
};

// Runs on blocks of C once they are computed: rows [r0, r1), columns [c0, c1).
using BlockFunction = void (*)(void* context, size_t r0, size_t r1, size_t c0, size_t c1);

class ProductBackend {
public:
    virtual ~ProductBackend() = default;

    // As benchmark lines and messages name it ("avx512", "matrixunit").
    virtual const char* name() const = 0;
    // Whether A and B are rounded to bfloat16 (8 significant bits) before their products are summed
    // in single precision.
    virtual bool reducedPrecision() const = 0;
    // Whether a product's result may differ in the last bits with the thread count (the library
    // may split a product's depth between its threads); ours sum every element in one order.
    virtual bool resultsDependOnThreadCount() const = 0;
    // Whether each product converts its operands whole before it starts (the library): cut into
    // pieces, the same weights would be converted once per piece.
    virtual bool convertsOperandsWhole() const = 0;

    // C[m, n] = alpha * A[m, k] . B[n, k]^T + beta * C; with beta == 0, C is not read. Leading
    // dimensions in elements. Then `finish` on blocks of C covering it once, each run by the thread
    // that computed it while it is in that thread's cache. `threaded`: spread over the kernel
    // threads; otherwise on the calling thread alone.
    virtual void product(const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m, size_t n,
                         size_t k, float alpha, float beta, BlockFunction finish, void* context,
                         bool threaded) const = 0;

    // A linear layer's product with its finishing steps: C = A . B^T + bias (n values, may be null),
    // then GELU (exact) when `gelu`; with `accumulate`, C += A . B^T + bias instead (gelu not
    // allowed). Then `then` on blocks of C covering it once. `threaded` as for product().
    virtual void linear(const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m, size_t n,
                        size_t k, bool accumulate, const float* bias, bool gelu, BlockFunction then, void* context,
                        bool threaded) const = 0;

    // The same spread over the kernel threads, or with `threaded` false on the calling thread.
    template <class F>
    void linearThen(const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m, size_t n, size_t k,
                    bool accumulate, const float* bias, bool gelu, F&& then, bool threaded = true) const {
        linear(a, lda, b, c, ldc, m, n, k, accumulate, bias, gelu, blockFunction<F>(),
               const_cast<void*>(static_cast<const void*>(&then)), threaded);
    }
    void linear(const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m, size_t n, size_t k,
                bool accumulate, const float* bias, bool gelu) const {
        linear(a, lda, b, c, ldc, m, n, k, accumulate, bias, gelu, nullptr, nullptr, true);
    }
    template <class F>
    void productThen(const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m, size_t n, size_t k,
                     float alpha, float beta, bool threaded, F&& finish) const {
        product(a, lda, b, c, ldc, m, n, k, alpha, beta, blockFunction<F>(),
                const_cast<void*>(static_cast<const void*>(&finish)), threaded);
    }
    void product(const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m, size_t n, size_t k,
                 float alpha, float beta, bool threaded) const {
        product(a, lda, b, c, ldc, m, n, k, alpha, beta, nullptr, nullptr, threaded);
    }

private:
    template <class F>
    static BlockFunction blockFunction() {
        using Body = std::remove_reference_t<F>;
        return [](void* ctx, size_t r0, size_t r1, size_t c0, size_t c1) { (*static_cast<Body*>(ctx))(r0, r1, c0, c1); };
    }
};

}  // namespace coreml::whisper
