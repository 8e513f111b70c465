#include "Platform/CoreML/Whisper/MatrixUnit.hpp"

#include <cpuid.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include <oneapi/dnnl/dnnl.hpp>

#if defined(__SANITIZE_THREAD__)
#define QUORVEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVEL_THREAD_SANITIZER 1
#endif
#endif

namespace coreml::whisper {
namespace {

// The library's OpenMP threads spin for about three milliseconds after each product before they
// sleep (libgomp's default), and the encoder's attention and layer norms run on our own helpers in
// that time: both sets of threads on the same cores, and on a busy machine cores taken from other
// processes. libgomp reads the setting once, while it loads, before main: so it is set here, in the
// executable's pre-initialisers, which run before any library's. About fifty microseconds, what our
// helpers spin; a user's own OpenMP settings are left as they are.
void quietOpenMpSpinning(int, char**, char**) {
    if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT")) setenv("GOMP_SPINCOUNT", "5000", 0);
}
__attribute__((section(".preinit_array"), used)) void (*const quietOpenMpAtStart)(int, char**, char**) =
    quietOpenMpSpinning;

// The library sizes its work for the calling thread's OpenMP thread count; libgomp is loaded with
// the library, so its setter is looked up rather than linked (the compilers' OpenMP runtimes differ).
void setOpenMpThreads(int threads) {
    using Setter = void (*)(int);
    static const Setter set = reinterpret_cast<Setter>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
    if (set) set(threads);
}

bool amdCpu() {
    unsigned a, b, c, d;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return false;
    char vendor[13] = {};
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    return std::strcmp(vendor, "AuthenticAMD") == 0;
}

dnnl::engine& cpuEngine() {
    static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

using dt = dnnl::memory::data_type;
using Dims = dnnl::memory::dims;

dnnl::matmul::primitive_desc describe(size_t m, size_t n, size_t k, size_t ld, size_t ldc, float alpha, float beta,
                                      bool bias, bool gelu) {
    const auto M = static_cast<dnnl::memory::dim>(m), N = static_cast<dnnl::memory::dim>(n),
               K = static_cast<dnnl::memory::dim>(k), LD = static_cast<dnnl::memory::dim>(ld),
               LDC = static_cast<dnnl::memory::dim>(ldc);
    // B is [n, k] row-major: as the product's [k, n] operand, column-major.
    const dnnl::memory::desc a({M, K}, dt::bf16, Dims{LD, 1}), b({K, N}, dt::bf16, Dims{1, LD}),
        c({M, N}, dt::f32, Dims{LDC, 1});
    dnnl::primitive_attr attr;
    if (alpha != 1.0f) attr.set_output_scales(0, {alpha});
    dnnl::post_ops ops;
    if (beta != 0.0f) ops.append_sum(beta);
    if (gelu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
    attr.set_post_ops(ops);
    if (bias) {
        const dnnl::memory::desc biasDesc({1, N}, dt::f32, Dims{N, 1});
        return dnnl::matmul::primitive_desc(dnnl::matmul::desc(a, b, biasDesc, c), attr, cpuEngine());
    }
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(a, b, c), attr, cpuEngine());
}

// The products of a model come in a few shapes, each run many times: their primitives are kept.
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

dnnl::matmul primitiveFor(const Key& key) {
    static std::mutex mutex;
    static std::map<Key, dnnl::matmul> kept;
    std::lock_guard lock(mutex);
    auto it = kept.find(key);
    if (it != kept.end()) return it->second;
    if (kept.size() >= 256) kept.clear();  // shapes of many models in one process: start over
    dnnl::matmul made(describe(key.m, key.n, key.k, key.ld, key.ldc, key.alpha, key.beta, key.bias, key.gelu));
    kept.emplace(key, made);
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
    static const std::string name = [] {
        try {
            auto pd = describe(64, 64, 64, 64, 64, 1.0f, 0.0f, true, false);
            std::string impl = pd.impl_info_str();
            return impl.rfind("ref", 0) == 0 ? std::string() : impl;
        } catch (const std::exception&) {
            return std::string();
        }
    }();
    return name.c_str();
}

bool matrixUnitLibraryUsable() { return *matrixUnitKernelName() != '\0'; }

bool bf16DotProductsOutrunFma() {
    static const bool outrun = amdCpu();
    return outrun;
}

void matrixUnitProduct(const uint16_t* a, const uint16_t* b, size_t ld, float* c, size_t ldc, size_t m, size_t n,
                       size_t k, float alpha, float beta, const float* bias, bool gelu, int threads) {
    if (m == 0 || n == 0) return;
#ifdef QUORVEL_THREAD_SANITIZER
    // libgomp's joins are invisible to the race detector: one thread, no team.
    threads = 1;
#endif
    setOpenMpThreads(threads);
    const Key key{m, n, k, ld, ldc, alpha, beta, bias != nullptr, gelu, threads};
    dnnl::matmul product = primitiveFor(key);
    const auto M = static_cast<dnnl::memory::dim>(m), N = static_cast<dnnl::memory::dim>(n),
               K = static_cast<dnnl::memory::dim>(k), LD = static_cast<dnnl::memory::dim>(ld),
               LDC = static_cast<dnnl::memory::dim>(ldc);
    dnnl::engine& engine = cpuEngine();
    dnnl::memory am({{M, K}, dt::bf16, Dims{LD, 1}}, engine, const_cast<uint16_t*>(a));
    dnnl::memory bm({{K, N}, dt::bf16, Dims{1, LD}}, engine, const_cast<uint16_t*>(b));
    dnnl::memory cm({{M, N}, dt::f32, Dims{LDC, 1}}, engine, c);
    std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, bm}, {DNNL_ARG_DST, cm}};
    if (bias) args.emplace(DNNL_ARG_BIAS, dnnl::memory({{1, N}, dt::f32, Dims{N, 1}}, engine, const_cast<float*>(bias)));
    dnnl::stream stream(engine);
    product.execute(stream, args);
    stream.wait();
}

}  // namespace coreml::whisper
