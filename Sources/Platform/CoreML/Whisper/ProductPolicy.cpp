/*
 * Picks the product backend for each part of a model from the CPU's flags and the precision asked
 * for. chooseProducts settles where the layers run, around derives the convolutions',
 * cross-attention's and vector path from that, and resolve turns each choice into a backend
 * object. The single and reduced results are each computed once and kept, while a named override
 * replaces the reduced one until it is cleared.
 */
#include "Platform/CoreML/Whisper/ProductPolicy.hpp"

#include <cpuid.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "Platform/CoreML/Whisper/MatrixUnit.hpp"

namespace coreml::whisper {

namespace {

// Reads CPUID leaf 0, whose vendor string lies in EBX, EDX, ECX in that order, and returns false
// where that leaf cannot be read.
bool amdCpu() {
    unsigned a, b, c, d;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return false;
    char vendor[13] = {};
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    return std::strcmp(vendor, "AuthenticAMD") == 0;
}

// AVX2 counts only together with FMA; without both, the portable kernels are used.
GemmPath widestSinglePrecision(const CpuFeatures& cpu) {
    if (cpu.avx512f) return GemmPath::avx512;
    if (cpu.avx2 && cpu.fma) return GemmPath::avx2;
    return GemmPath::portable;
}

bool bf16Outruns(const CpuFeatures& cpu) { return cpu.avx512f && cpu.avx512bf16 && cpu.bf16DotProductsOutrunFma; }

// Everything else follows from where the layers run.
ProductChoice around(const CpuFeatures& cpu, BackendChoice layers) {
    const BackendChoice single{false, widestSinglePrecision(cpu)};
    // With the library on the layers, convolutions and cross-attention go to it too; the vector
    // path stays on packed kernels, bf16 where that outruns FMA.
    if (layers.library) return {layers, layers, layers, bf16Outruns(cpu) ? GemmPath::avx512bf16 : single.path};
    // With packed layers, convolutions and cross-attention stay in single precision, and the
    // vectors follow the layers' path, so avx512bf16 layers give avx512bf16 vectors.
    return {layers, single, single, layers.path};
}

const ProductBackend* resolve(const BackendChoice& choice) {
    if (!choice.library) return &packedProducts(choice.path);
    const ProductBackend* library = matrixUnitProducts();
    if (!library) throw std::invalid_argument("No product path matrixunit here");
    return library;
}

ModelProducts resolve(const ProductChoice& choice) {
    return {resolve(choice.layers), resolve(choice.convolutions), resolve(choice.crossAttention), choice.vectors};
}

std::mutex overrideMutex;
std::optional<ProductChoice> reducedOverride;

}  // namespace

CpuFeatures CpuFeatures::ofThisCpu(bool matrixUnitToo) {
    // The compiler's CPUID probe also checks that the operating system saves the wide registers.
    __builtin_cpu_init();
    CpuFeatures cpu;
    cpu.avx2 = __builtin_cpu_supports("avx2");
    cpu.fma = __builtin_cpu_supports("fma");
    cpu.avx512f = __builtin_cpu_supports("avx512f");
    cpu.avx512bf16 = __builtin_cpu_supports("avx512bf16");
    // Set from the vendor alone; bf16Outruns still needs both AVX-512 flags before it takes the
    // bf16 path.
    cpu.bf16DotProductsOutrunFma = amdCpu();
    // The matrix unit is probed only when asked, so the single-precision choice never touches the
    // library.
    if (matrixUnitToo) {
        cpu.matrixUnit = cpuHasMatrixUnit();
        cpu.matrixLibrary = cpu.matrixUnit && matrixUnitLibraryUsable();
    }
    return cpu;
}

const char* BackendChoice::name() const { return library ? "matrixunit" : gemmPathName(path); }

ProductChoice chooseProducts(const CpuFeatures& cpu, Precision precision) {
    BackendChoice layers{false, widestSinglePrecision(cpu)};
    if (precision == Precision::reduced) {
        if (cpu.matrixUnit && cpu.matrixLibrary)
            layers = {true, GemmPath::portable};
        else if (bf16Outruns(cpu))
            layers = {false, GemmPath::avx512bf16};
    }
    return around(cpu, layers);
}

ModelProducts modelProducts(Precision precision) {
    if (precision == Precision::single) {
        // A function-local static, so the probe and the choice run once, on the first call, and
        // C++ makes that first call safe from several threads.
        static const ModelProducts single = resolve(chooseProducts(CpuFeatures::ofThisCpu(false), Precision::single));
        return single;
    }
    {
        std::lock_guard lock(overrideMutex);
        // The override is resolved again on each call, so clearing it brings back the cached
        // choice.
        if (reducedOverride) return resolve(*reducedOverride);
    }
    static const ModelProducts reduced = resolve(chooseProducts(CpuFeatures::ofThisCpu(true), Precision::reduced));
    return reduced;
}

void overrideReducedPrecisionProducts(const std::string& name) {
    const CpuFeatures cpu = CpuFeatures::ofThisCpu(false);
    std::optional<BackendChoice> layers;
    if (name == "matrixunit") {
        if (!matrixUnitProducts()) throw std::invalid_argument("No product path matrixunit here");
        layers = BackendChoice{true, GemmPath::portable};
    }
    for (GemmPath path : supportedGemmPaths())
        if (name == gemmPathName(path)) layers = BackendChoice{false, path};
    // A name that is neither matrixunit nor a supported path throws here, leaving any earlier
    // override in place.
    if (!layers) throw std::invalid_argument("No product path " + name + " here");
    std::lock_guard lock(overrideMutex);
    reducedOverride = around(cpu, *layers);
}

void clearReducedPrecisionOverride() {
    std::lock_guard lock(overrideMutex);
    reducedOverride.reset();
}

std::vector<const ProductBackend*> availableProductBackends() {
    std::vector<const ProductBackend*> backends;
    for (GemmPath path : supportedGemmPaths()) backends.push_back(&packedProducts(path));
    if (const ProductBackend* library = matrixUnitProducts()) backends.push_back(library);
    return backends;
}

}  // namespace coreml::whisper
