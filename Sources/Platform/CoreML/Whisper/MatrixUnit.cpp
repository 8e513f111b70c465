#include "Platform/CoreML/Whisper/MatrixUnit.hpp"

#include <cpuid.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>

// Declarations only: the library is loaded at run time (see Library below), its functions looked up.
#include <oneapi/dnnl/dnnl.h>

#include "Platform/CoreML/Whisper/Bfloat16.hpp"
#include "Platform/CoreML/Whisper/Gemm.hpp"
#include "Platform/CoreML/Whisper/ParallelFor.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"

#if defined(__SANITIZE_THREAD__)
#define QUORVEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVEL_THREAD_SANITIZER 1
#endif
#endif

namespace coreml::whisper {
namespace {

// oneDNN, loaded on first use rather than linked. Debian's build runs on OpenMP, and libgomp reads
// its settings once, as it loads: by default its threads spin for milliseconds after each product
// before they sleep, while the encoder's attention and layer norms run on our own helpers, so both
// sets of threads would share the cores (and on a busy machine take them from other processes).
// Loaded here, after the spin is set to about what our helpers spin (fifty microseconds), unless the
// user set OpenMP's own; a process that never uses the path (a CPU without tiles) never loads it.
struct Library {
#define QUORVEL_DNNL_FUNCTIONS(X)                                                                       \
    X(dnnl_engine_create) X(dnnl_memory_desc_init_by_strides) X(dnnl_matmul_desc_init)                  \
    X(dnnl_primitive_attr_create) X(dnnl_primitive_attr_destroy) X(dnnl_primitive_attr_set_output_scales) \
    X(dnnl_primitive_attr_set_post_ops) X(dnnl_post_ops_create) X(dnnl_post_ops_destroy)                \
    X(dnnl_post_ops_append_sum) X(dnnl_post_ops_append_eltwise) X(dnnl_primitive_desc_create)           \
    X(dnnl_primitive_desc_destroy) X(dnnl_primitive_desc_query) X(dnnl_primitive_create)                \
    X(dnnl_primitive_destroy) X(dnnl_primitive_execute) X(dnnl_memory_create) X(dnnl_memory_destroy)    \
    X(dnnl_stream_create) X(dnnl_stream_wait) X(dnnl_stream_destroy) X(dnnl_primitive_attr_set_scratchpad_mode) \
    X(dnnl_primitive_desc_query_md) X(dnnl_memory_desc_get_size)
#define QUORVEL_DNNL_POINTER(name) decltype(&::name) name = nullptr;
    QUORVEL_DNNL_FUNCTIONS(QUORVEL_DNNL_POINTER)
    void (*setThreads)(int) = nullptr;  // omp_set_num_threads: the library sizes its work by it
    dnnl_engine_t engine = nullptr;

    // Null where the library or one of its functions is missing.
    static const Library* get() {
        static const Library* library = load();
        return library;
    }

private:
    static const Library* load() {
        // The tiles' state asked for before the library looks at the CPU, so that it sees them granted.
        cpuHasMatrixUnit();
        bool setSpin = false;
        if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT"))
            setSpin = setenv("GOMP_SPINCOUNT", "5000", 0) == 0;
        void* handle = dlopen("libdnnl.so.2", RTLD_NOW | RTLD_LOCAL);
        if (setSpin) unsetenv("GOMP_SPINCOUNT");  // read; not handed on to child processes
        if (!handle) return nullptr;
        auto lib = std::make_unique<Library>();
        bool complete = true;
#define QUORVEL_DNNL_LOOKUP(name)                                                   \
    lib->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
    complete = complete && lib->name;
        QUORVEL_DNNL_FUNCTIONS(QUORVEL_DNNL_LOOKUP)
        lib->setThreads = reinterpret_cast<void (*)(int)>(dlsym(handle, "omp_set_num_threads"));
        if (!complete || lib->dnnl_engine_create(&lib->engine, dnnl_cpu, 0) != dnnl_success) return nullptr;
        return lib.release();  // for the process's life, as the library stays loaded
    }
};

void check(dnnl_status_t status, const char* what) {
    if (status == dnnl_out_of_memory)
        throw foundation::OutOfMemoryError(std::string("no room for the matrix unit's ") + what);
    if (status != dnnl_success)
        throw std::runtime_error(std::string("Matrix-unit product: ") + what + " failed (oneDNN status " +
                                 std::to_string(static_cast<int>(status)) + ")");
}

// The memory layouts of one product: A [m, k] and B as [k, n] (stored [n, k] row-major, so column-
// major) in bfloat16, C [m, n] in single precision, bias [1, n].
struct Layouts {
    dnnl_memory_desc_t a, b, c, bias;
    Layouts(const Library& L, size_t m, size_t n, size_t k, size_t ld, size_t ldc) {
        const dnnl_dims_t aDims{dnnl_dim_t(m), dnnl_dim_t(k)}, aStrides{dnnl_dim_t(ld), 1};
        const dnnl_dims_t bDims{dnnl_dim_t(k), dnnl_dim_t(n)}, bStrides{1, dnnl_dim_t(ld)};
        const dnnl_dims_t cDims{dnnl_dim_t(m), dnnl_dim_t(n)}, cStrides{dnnl_dim_t(ldc), 1};
        const dnnl_dims_t biasDims{1, dnnl_dim_t(n)}, biasStrides{dnnl_dim_t(n), 1};
        check(L.dnnl_memory_desc_init_by_strides(&a, 2, aDims, dnnl_bf16, aStrides), "layout of A");
        check(L.dnnl_memory_desc_init_by_strides(&b, 2, bDims, dnnl_bf16, bStrides), "layout of B");
        check(L.dnnl_memory_desc_init_by_strides(&c, 2, cDims, dnnl_f32, cStrides), "layout of C");
        check(L.dnnl_memory_desc_init_by_strides(&bias, 2, biasDims, dnnl_f32, biasStrides), "layout of the bias");
    }
};

// A product's description with its finishing steps, owned.
struct Description {
    const Library& L;
    dnnl_primitive_desc_t pd = nullptr;
    Description(const Library& lib, size_t m, size_t n, size_t k, size_t ld, size_t ldc, float alpha, float beta,
                bool bias, bool gelu)
        : L(lib) {
        const Layouts x(L, m, n, k, ld, ldc);
        dnnl_matmul_desc_t desc;
        check(L.dnnl_matmul_desc_init(&desc, &x.a, &x.b, bias ? &x.bias : nullptr, &x.c), "description");
        dnnl_primitive_attr_t attr = nullptr;
        dnnl_post_ops_t ops = nullptr;
        check(L.dnnl_primitive_attr_create(&attr), "attributes");
        dnnl_status_t status = L.dnnl_post_ops_create(&ops);
        // The library would keep its working memory between products, for good (megabytes); given
        // per product, it comes from the packing shelf and goes back to the system with it.
        if (status == dnnl_success) status = L.dnnl_primitive_attr_set_scratchpad_mode(attr, dnnl_scratchpad_mode_user);
        if (status == dnnl_success && alpha != 1.0f) status = L.dnnl_primitive_attr_set_output_scales(attr, 1, 0, &alpha);
        if (status == dnnl_success && beta != 0.0f) status = L.dnnl_post_ops_append_sum(ops, beta);
        if (status == dnnl_success && gelu) status = L.dnnl_post_ops_append_eltwise(ops, 1.0f, dnnl_eltwise_gelu_erf, 0, 0);
        if (status == dnnl_success) status = L.dnnl_primitive_attr_set_post_ops(attr, ops);
        if (status == dnnl_success) status = L.dnnl_primitive_desc_create(&pd, &desc, attr, L.engine, nullptr);
        if (ops) L.dnnl_post_ops_destroy(ops);
        L.dnnl_primitive_attr_destroy(attr);
        check(status, "kernel choice");
    }
    ~Description() {
        if (pd) L.dnnl_primitive_desc_destroy(pd);
    }
    Description(const Description&) = delete;
    Description& operator=(const Description&) = delete;
    // The working memory a product needs.
    dnnl_memory_desc_t scratch() const {
        const dnnl_memory_desc_t* md = L.dnnl_primitive_desc_query_md(pd, dnnl_query_scratchpad_md, 0);
        dnnl_memory_desc_t none{};
        return md ? *md : none;
    }
    std::string kernel() const {
        const char* name = nullptr;
        if (L.dnnl_primitive_desc_query(pd, dnnl_query_impl_info_str, 0, &name) != dnnl_success || !name) return {};
        return name;
    }
};

// The products of a model come in a few shapes, each run many times: their primitives are kept
// (for the process's life, as the library's own cache would keep them).
struct Key {
    size_t m, n, k, ld, ldc;
    float alpha, beta;
    bool bias, gelu;
    int threads;
    bool operator<(const Key& o) const {
        return std::tie(m, n, k, ld, ldc, alpha, beta, bias, gelu, threads) <
               std::tie(o.m, o.n, o.k, o.ld, o.ldc, o.alpha, o.beta, o.bias, o.gelu, o.threads);
    }
};

struct Primitive {
    dnnl_primitive_t primitive = nullptr;
    dnnl_memory_desc_t scratch{};
    bool kept = true;  // false: the caller destroys it after its product
};

Primitive primitiveFor(const Library& L, const Key& key) {
    static std::mutex mutex;
    static auto* primitives = new std::map<Key, Primitive>;
    std::lock_guard lock(mutex);
    auto it = primitives->find(key);
    if (it != primitives->end()) return it->second;
    // Shapes of many models in one process: past a bound, primitives are made per product.
    const Description d(L, key.m, key.n, key.k, key.ld, key.ldc, key.alpha, key.beta, key.bias, key.gelu);
    Primitive made;
    check(L.dnnl_primitive_create(&made.primitive, d.pd), "kernel set-up");
    made.scratch = d.scratch();
    made.kept = primitives->size() < 256;
    if (made.kept) primitives->emplace(key, made);
    return made;
}

}  // namespace

bool cpuHasMatrixUnit() {
    static const bool has = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        const bool amxBf16 = (d >> 22) & 1u, amxTile = (d >> 24) & 1u;
        if (!amxBf16 || !amxTile) return false;
        // The tile data is a state the kernel saves only for processes that asked for it.
        constexpr long kRequestPermission = 0x1023, kGetPermission = 0x1022, kTileData = 18;
        if (syscall(SYS_arch_prctl, kRequestPermission, kTileData) != 0) return false;
        unsigned long granted = 0;
        return syscall(SYS_arch_prctl, kGetPermission, &granted) == 0 && ((granted >> kTileData) & 1u);
    }();
    return has;
}

const char* matrixUnitKernelName() {
    static const std::string name = []() -> std::string {
        const Library* L = Library::get();
        if (!L) return {};
        try {
            const std::string kernel = Description(*L, 64, 64, 64, 64, 64, 1.0f, 0.0f, true, false).kernel();
            return kernel.rfind("ref", 0) == 0 ? std::string() : kernel;
        } catch (const std::exception&) {
            return {};
        }
    }();
    return name.c_str();
}

bool matrixUnitLibraryUsable() { return *matrixUnitKernelName() != '\0'; }

void matrixUnitProduct(const uint16_t* a, const uint16_t* b, size_t ld, float* c, size_t ldc, size_t m, size_t n,
                       size_t k, float alpha, float beta, const float* bias, bool gelu, int threads, ShelfBuffer& work) {
    if (m == 0 || n == 0) return;
    const Library* lib = Library::get();
    if (!lib) throw std::runtime_error("Matrix-unit product: oneDNN (libdnnl.so.2) cannot be loaded");
    const Library& L = *lib;
#ifdef QUORVEL_THREAD_SANITIZER
    // libgomp's joins are invisible to the race detector: one thread, no team.
    threads = 1;
#endif
    // Per calling thread; set before the primitive is made, as the library cuts the work by it.
    if (L.setThreads) L.setThreads(threads);
    const Primitive product = primitiveFor(L, Key{m, n, k, ld, ldc, alpha, beta, bias != nullptr, gelu, threads});
    const Layouts x(L, m, n, k, ld, ldc);
    const size_t scratchBytes = L.dnnl_memory_desc_get_size(&product.scratch);
    // From the packing shelf, kept with the other buffers: allocated per product, a megabytes-large
    // working memory was faulted in again by every product.
    void* scratch = scratchBytes ? work.get((scratchBytes + sizeof(float) - 1) / sizeof(float)) : nullptr;
    dnnl_memory_t memories[5] = {};
    dnnl_stream_t stream = nullptr;
    struct Release {
        const Library& L;
        dnnl_memory_t* memories;
        dnnl_stream_t& stream;
        const Primitive& product;
        ~Release() {
            for (int i = 0; i < 5; ++i)
                if (memories[i]) L.dnnl_memory_destroy(memories[i]);
            if (stream) L.dnnl_stream_destroy(stream);
            if (!product.kept) L.dnnl_primitive_destroy(product.primitive);
        }
    } release{L, memories, stream, product};
    check(L.dnnl_memory_create(&memories[0], &x.a, L.engine, const_cast<uint16_t*>(a)), "operand A");
    check(L.dnnl_memory_create(&memories[1], &x.b, L.engine, const_cast<uint16_t*>(b)), "operand B");
    check(L.dnnl_memory_create(&memories[2], &x.c, L.engine, c), "result");
    dnnl_exec_arg_t args[5] = {{DNNL_ARG_SRC, memories[0]}, {DNNL_ARG_WEIGHTS, memories[1]}, {DNNL_ARG_DST, memories[2]}};
    int count = 3;
    if (bias) {
        check(L.dnnl_memory_create(&memories[3], &x.bias, L.engine, const_cast<float*>(bias)), "bias");
        args[count++] = {DNNL_ARG_BIAS, memories[3]};
    }
    if (scratch) {
        check(L.dnnl_memory_create(&memories[4], &product.scratch, L.engine, scratch), "working memory");
        args[count++] = {DNNL_ARG_SCRATCHPAD, memories[4]};
    }
    check(L.dnnl_stream_create(&stream, L.engine, dnnl_stream_default_flags), "stream");
    check(L.dnnl_primitive_execute(product.primitive, stream, count, args), "product");
    check(L.dnnl_stream_wait(stream), "product");
}

namespace {

// A and B converted to bfloat16 rows (on our threads, into the shelf's buffers: the weights are
// converted per product as our kernels pack them, never kept twice), then one product in the
// library, on its threads while ours wait, with the bias, GELU and sum inside its kernels; then
// `finish` on blocks of rows.
class MatrixUnitProducts final : public ProductBackend {
public:
    const char* name() const override { return "matrixunit"; }
    bool reducedPrecision() const override { return true; }
    bool resultsDependOnThreadCount() const override { return true; }
    bool convertsOperandsWhole() const override { return true; }

    void product(const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m, size_t n, size_t k,
                 float alpha, float beta, BlockFunction finish, void* context, bool threaded) const override {
        if (m == 0 || n == 0) return;
        // Nothing to round or sum: C scaled (or zero) exactly, as on any path.
        if (k == 0)
            return packedProducts(GemmPath::portable).product(a, lda, b, c, ldc, m, n, k, alpha, beta, finish, context,
                                                               threaded);
        run(a, lda, b, c, ldc, m, n, k, alpha, beta, nullptr, false, finish, context, threaded);
    }

    void linear(const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m, size_t n, size_t k,
                bool accumulate, const float* bias, bool gelu, BlockFunction then, void* context,
                bool threaded) const override {
        if (gelu && accumulate) throw std::invalid_argument("GELU after an accumulated product");
        if (m == 0 || n == 0) return;
        if (k == 0)
            return packedProducts(GemmPath::portable).linear(a, lda, b, c, ldc, m, n, k, accumulate, bias, gelu, then,
                                                              context, threaded);
        run(a, lda, b, c, ldc, m, n, k, 1.0f, accumulate ? 1.0f : 0.0f, bias, gelu, then, context, threaded);
    }

private:
    static void run(const float* a, size_t lda, const GemmB& b, float* c, size_t ldc, size_t m, size_t n, size_t k,
                    float alpha, float beta, const float* bias, bool gelu, BlockFunction finish, void* context,
                    bool threaded) {
        const size_t ld = (k + 1) & ~size_t(1);  // even: each row starts on a 32-bit word
        const size_t bCount = n * ld / 2, aCount = m * ld / 2;
        PackingSet buffers;
        uint16_t* bBits = reinterpret_cast<uint16_t*>(buffers.b.get(bCount));
        uint16_t* aBits = reinterpret_cast<uint16_t*>(buffers.a.get(aCount));
        // Rows of B, then rows of A, in one loop.
        auto convert = [&](size_t begin, size_t end) {
            for (size_t r = begin; r < end; ++r)
                if (r < n)
                    bfloat16Row(b.row(r), k, bBits + r * ld);
                else
                    bfloat16Row(GemmB::Row{a + (r - n) * lda, false}, k, aBits + (r - n) * ld);
        };
        if (threaded) {
            parallelFor(n + m, 16, convert);
            withPoolCpus([&](int threads) {
                matrixUnitProduct(aBits, bBits, ld, c, ldc, m, n, k, alpha, beta, bias, gelu, threads, buffers.work);
            });
        } else {
            convert(0, n + m);
            matrixUnitProduct(aBits, bBits, ld, c, ldc, m, n, k, alpha, beta, bias, gelu, 1, buffers.work);
        }
        if (!finish) return;
        if (threaded)
            parallelFor(m, 32, [&](size_t r0, size_t r1) { finish(context, r0, r1, 0, n); });
        else
            finish(context, 0, m, 0, n);
    }
};

}  // namespace

const ProductBackend* matrixUnitProducts() {
    static const MatrixUnitProducts products;
    return matrixUnitLibraryUsable() ? &products : nullptr;
}

}  // namespace coreml::whisper
