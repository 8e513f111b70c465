// Which products the models get on CPUs of every kind (on any machine), and how the library's
// products behave beside ours.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CoreML/Whisper/Kernels.hpp"
#include "Platform/CoreML/Whisper/MatrixUnit.hpp"
#include "Platform/CoreML/Whisper/ProductPolicy.hpp"

namespace {

using namespace coreml::whisper;

struct Flags {
    bool avx2 = false, avx512f = false, avx512bf16 = false, matrixUnit = false, matrixLibrary = false, amd = false;
};

CpuFeatures features(const Flags& f) {
    CpuFeatures cpu;
    cpu.avx2 = cpu.fma = f.avx2;
    cpu.avx512f = f.avx512f;
    cpu.avx512bf16 = f.avx512bf16;
    cpu.matrixUnit = f.matrixUnit;
    cpu.matrixLibrary = f.matrixLibrary;
    cpu.bf16DotProductsOutrunFma = f.amd;
    return cpu;
}

// Each row a kind of CPU: the products of the encoder's layers, its convolutions and the decoder's
// cross-attention, and the attention's kernels, for reduced precision (compute units that ask for
// the accelerator); with single precision everything runs on the widest single-precision path.
TEST(WhisperProductPolicy, PicksEachPartsProductsFromTheCpusFlags) {
    struct Row {
        const char* cpu;
        Flags flags;
        const char *layers, *convolutions, *crossAttention, *attention, *single;
    };
    const Row rows[] = {
        {"no AVX2", {}, "portable", "portable", "portable", "portable", "portable"},
        {"plain AVX2", {.avx2 = true}, "avx2", "avx2", "avx2", "avx2", "avx2"},
        {"AMD without BF16", {.avx2 = true, .amd = true}, "avx2", "avx2", "avx2", "avx2", "avx2"},
        {"AVX-512 without BF16", {.avx2 = true, .avx512f = true}, "avx512", "avx512", "avx512", "avx512", "avx512"},
        // Intel's BF16 dot products issue on one pipe: no faster than single precision.
        {"Intel with BF16, without AMX",
         {.avx2 = true, .avx512f = true, .avx512bf16 = true},
         "avx512", "avx512", "avx512", "avx512", "avx512"},
        {"AMD with BF16",
         {.avx2 = true, .avx512f = true, .avx512bf16 = true, .amd = true},
         "avx512bf16", "avx512", "avx512", "avx512bf16", "avx512"},
        {"Intel with AMX",
         {.avx2 = true, .avx512f = true, .avx512bf16 = true, .matrixUnit = true, .matrixLibrary = true},
         "matrixunit", "matrixunit", "matrixunit", "avx512", "avx512"},
        {"AMX whose tiles the system does not grant",
         {.avx2 = true, .avx512f = true, .avx512bf16 = true, .matrixLibrary = true},
         "avx512", "avx512", "avx512", "avx512", "avx512"},
        {"AMX without the library",
         {.avx2 = true, .avx512f = true, .avx512bf16 = true, .matrixUnit = true},
         "avx512", "avx512", "avx512", "avx512", "avx512"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cpu);
        const CpuFeatures cpu = features(row.flags);
        const ProductChoice reduced = chooseProducts(cpu, Precision::reduced);
        EXPECT_STREQ(reduced.layers.name(), row.layers);
        EXPECT_STREQ(reduced.convolutions.name(), row.convolutions);
        EXPECT_STREQ(reduced.crossAttention.name(), row.crossAttention);
        EXPECT_STREQ(gemmPathName(reduced.vectors), row.attention);
        const ProductChoice single = chooseProducts(cpu, Precision::single);
        for (const BackendChoice& part : {single.layers, single.convolutions, single.crossAttention})
            EXPECT_STREQ(part.name(), row.single);
        EXPECT_STREQ(gemmPathName(single.vectors), row.single);
    }
}

// The products the models get here are the policy's for this CPU's flags.
TEST(WhisperProductPolicy, TheModelsGetThePolicysChoiceForThisCpu) {
    for (Precision precision : {Precision::single, Precision::reduced}) {
        const ProductChoice choice = chooseProducts(CpuFeatures::ofThisCpu(true), precision);
        const ModelProducts products = modelProducts(precision);
        EXPECT_STREQ(products.layers->name(), choice.layers.name());
        EXPECT_STREQ(products.convolutions->name(), choice.convolutions.name());
        EXPECT_STREQ(products.crossAttention->name(), choice.crossAttention.name());
        EXPECT_EQ(products.vectors, choice.vectors);
    }
    EXPECT_THROW(overrideReducedPrecisionProducts("amx"), std::invalid_argument);
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The library runs its products on OpenMP threads of its own, which by default spin for
// milliseconds after each one before they sleep: beside our helpers (the attention, the layer
// norms) and other processes, they would take the cores. Loaded with a spin as short as our
// helpers', they are asleep within a fraction of a millisecond. The process's CPU time while this
// thread sleeps counts what every thread spun.
TEST(WhisperMatrixUnit, TheLibrarysThreadsSleepSoonAfterItsProducts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer builds link the library with the program, spinning as it likes";
#endif
    const ProductBackend* library = matrixUnitProducts();
    if (!library) GTEST_SKIP() << "the library has no bfloat16 kernel for this CPU";
    if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT")) GTEST_SKIP() << "OpenMP's spin set by the user";
    if (kernelThreadCount() < 3) GTEST_SKIP() << "needs three CPUs";
    const size_t m = 256, n = 256, k = 256;
    std::vector<float> a(m * k, 0.5f), b(n * k, 0.25f), c(m * n);
    double least = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
        library->product(a.data(), k, GemmB(b.data(), k), c.data(), n, m, n, k, 1.0f, 0.0f, true);
        const double start = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        least = std::min(least, processCpuSeconds() - start);
    }
    EXPECT_LT(least, 0.004) << "the threads spun for " << least * 1e3 << " ms of CPU time after a product";
}

}  // namespace
