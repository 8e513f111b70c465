#pragma once
// Which products the models run, by what the CPU has: decided once per process from its feature
// flags, the same decision reproducible for any set of flags.
//
// Single precision: our kernels on the widest path the CPU has. Reduced precision (compute units
// that ask for the accelerator): the library's products on the CPU's matrix unit where it has AMX
// tiles (and the system grants them); else our bfloat16 kernels where the CPU's BF16 dot products
// outrun its single-precision multiply-adds; else single precision, so that reduced precision
// never makes a model slower. Beside our bfloat16 kernels the convolutions and the decoder's
// cross-attention stay in single precision (each decoder step reads the latter); beside the
// library they are its products like the others.
#include <string>
#include <vector>

#include "Platform/CoreML/Whisper/Gemm.hpp"
#include "Platform/CoreML/Whisper/ProductBackend.hpp"

namespace coreml::whisper {

enum class Precision { single, reduced };

// What the policy reads of a CPU.
struct CpuFeatures {
    bool avx2 = false, fma = false, avx512f = false, avx512bf16 = false;
    // AMX-BF16 tiles whose state the operating system grants this process.
    bool matrixUnit = false;
    // The library has a bfloat16 kernel for this CPU other than its slow reference code.
    bool matrixLibrary = false;
    // The CPU's BF16 dot products issue on both vector multiply-add pipes (AMD's cores with
    // AVX512-BF16) rather than on one (Intel's).
    bool bf16DotProductsOutrunFma = false;

    // The CPU this process runs on. The tiles are asked for, and the library loaded, only with
    // `matrixUnitToo` and only on a CPU that has tiles.
    static CpuFeatures ofThisCpu(bool matrixUnitToo);
};

// One backend as the policy names it: the library's, or our kernels on a path.
struct BackendChoice {
    bool library = false;
    GemmPath path = GemmPath::portable;  // where not the library
    const char* name() const;
    bool operator==(const BackendChoice&) const = default;
};

// The products of each part of the models for one precision.
struct ProductChoice {
    BackendChoice layers;          // the encoder's linear layers
    BackendChoice convolutions;    // the encoder's two convolutions
    BackendChoice crossAttention;  // the decoder's cross-attention keys and values, once per window
    GemmPath vectors;              // the kernels that are not products: attention, exponentials
};

// The policy itself, for any CPU.
ProductChoice chooseProducts(const CpuFeatures& cpu, Precision precision);

// A choice made real: the backends, each one this process runs.
struct ModelProducts {
    const ProductBackend* layers = nullptr;
    const ProductBackend* convolutions = nullptr;
    const ProductBackend* crossAttention = nullptr;
    GemmPath vectors = GemmPath::portable;
};

// The products for this CPU (or as overridden below), decided on first use.
ModelProducts modelProducts(Precision precision);

// Makes the reduced-precision products those the policy would give a CPU whose layers ran on the
// backend named `name` (one of availableProductBackends(): "matrixunit" where the library runs
// without tiles, "avx512" ...), for models loaded from now on, until cleared: for tests and
// benchmarks. Throws std::invalid_argument for a backend this process cannot run.
void overrideReducedPrecisionProducts(const std::string& name);
void clearReducedPrecisionOverride();

// Every backend this process can run: our kernels on each supported path, then the library's
// wherever it has a bfloat16 kernel for the CPU, tiles or not (so that it is tested everywhere; this
// loads it).
std::vector<const ProductBackend*> availableProductBackends();

}  // namespace coreml::whisper
