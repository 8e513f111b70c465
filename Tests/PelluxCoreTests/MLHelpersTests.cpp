/*
 * These tests exercise pellux helpers that build, fill and index multi-arrays, convert tensors,
 * find model folders on disk, read declared dimensions from a loaded model, run a prediction, and
 * name compute units. Disk-based tests build a layout under a TemporaryFolder, and model tests
 * write a compiled folder with ModelFolderWriter that MLModel::load then reads. Array contents are
 * compared by flattening them with valuesOf.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PelluxCore/MLModelExtensions.hpp"
#include "PelluxCore/MLModelLoading.hpp"
#include "PelluxCore/MLMultiArrayExtensions.hpp"
#include "PelluxCore/MLTensorExtensions.hpp"
#include "PelluxCore/ModelUtilities.hpp"
#include "Platform/CoreML/ModelFolderWriter.hpp"
#include "TemporaryFolder.hpp"

using namespace coreml;
using pellux::MLMultiArrayCreationError;
namespace fs = std::filesystem;

namespace {

using pelluxtests::TemporaryFolder;

// Makes the parent folders first, so a file can be dropped at any depth, then writes one byte;
// package detection only needs the inner model.mlmodel to exist.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// Reads each element by linear index through value(), which turns any element type into a double,
// so float16, int32 and int8 arrays all compare against one vector<double>.
std::vector<double> valuesOf(const MLMultiArray& a) {
    std::vector<double> v;
    for (int64_t i = 0; i < a.count(); ++i) v.push_back(a.value(i));
    return v;
}

}  // namespace

TEST(MLMultiArrayHelpers, HalfPrecisionArraysLieOverPixelBuffers) {
    const Float16 half = static_cast<Float16>(0.5f);
    // The pixel buffer's width is the last dimension and its height is the product of the rest:
    // {1, 1, 8} gives 8 by 1.
    auto flat = pellux::makeMultiArray({1, 1, 8}, MLMultiArrayDataType::float16, half);
    ASSERT_NE(flat->pixelBuffer(), nullptr);
    EXPECT_EQ(flat->pixelBuffer()->width(), 8u);
    EXPECT_EQ(flat->pixelBuffer()->height(), 1u);
    EXPECT_EQ(flat->pixelBuffer()->pixelFormatType(), 1278226536u);
    EXPECT_TRUE(flat->pixelBuffer()->isIOSurfaceBacked());
    EXPECT_EQ(valuesOf(*flat), std::vector<double>(8, 0.5));

    // Here the height is 2 * 3 = 6 rows of 8.
    auto deep = pellux::makeMultiArray({2, 3, 8}, MLMultiArrayDataType::float16, half);
    EXPECT_EQ(deep->pixelBuffer()->width(), 8u);
    EXPECT_EQ(deep->pixelBuffer()->height(), 6u);
    // A rank-one shape has nothing before its last dimension, so its height is 1.
    EXPECT_EQ(pellux::pixelBuffer({5})->height(), 1u);

    // A value of another type than Float16 is not converted: the array stays as created.
    auto unfilled = pellux::makeMultiArray({4}, MLMultiArrayDataType::float16, 1.0);
    // An array that was never filled reads as zeros.
    EXPECT_EQ(valuesOf(*unfilled), std::vector<double>(4, 0.0));

    // An empty shape and a shape with a zero dimension both get no pixel buffer, and
    // makeMultiArray reports that as pixelBufferFailed instead of returning an empty array.
    for (const std::vector<int64_t>& shape : {std::vector<int64_t>{}, std::vector<int64_t>{0, 8}}) {
        EXPECT_EQ(pellux::pixelBuffer(shape), nullptr);
        try {
            pellux::makeMultiArray(shape, MLMultiArrayDataType::float16, half);
            // ADD_FAILURE records the missing throw without leaving the loop, so the second shape
            // is still tried.
            ADD_FAILURE() << "no error";
        } catch (const MLMultiArrayCreationError& e) {
            EXPECT_EQ(e, MLMultiArrayCreationError::pixelBufferFailed());
            EXPECT_EQ(e.localizedDescription(), "Failed to create IOSurface-backed pixel buffer for MLMultiArray");
            EXPECT_EQ(e.describe(), "pixelBufferFailed");
        }
    }
}

// An array whose memory cannot be had (more than any address space holds) is memory that ran out,
// whatever its element type: not a shape that no pixel buffer can have.
TEST(MLMultiArrayHelpers, AnArrayWithoutMemoryIsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators stop the process on such a size";
#endif
    // At 2 bytes per element float16 would need 2^49 bytes and float32 2^50, far past what any
    // allocation can get.
    const std::vector<int64_t> shape{1 << 24, 1 << 24};  // 2^48 elements
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32}) {
        // Labels each failure with the type, so the float16 path, which goes through a pixel
        // buffer, is told apart from the float32 one.
        SCOPED_TRACE(std::string(dataTypeName(type)));
        try {
            pellux::makeMultiArray(shape, type, 0);
            ADD_FAILURE() << "no error";
        } catch (const std::bad_alloc& e) {
            // Only the start of the message is checked, so the text after it may vary.
            EXPECT_THAT(e.what(), testing::StartsWith("Out of memory: no room for "));
        }
    }
}

TEST(MLMultiArrayHelpers, OtherTypesFillOnlyWithAValueOfTheirOwnType) {
    struct Case {
        const char* what;
        std::shared_ptr<MLMultiArray> array;
        double expected;
    };
    // The fill happens only when the value's C++ type matches the element type: 2.5 as a double
    // into float32, or an int64 into int32, leaves the zeros.
    const Case cases[] = {
        {"float with float", pellux::makeMultiArray({3}, MLMultiArrayDataType::float32, 2.5f), 2.5},
        {"float with double", pellux::makeMultiArray({3}, MLMultiArrayDataType::float32, 2.5), 0},
        {"double with double", pellux::makeMultiArray({3}, MLMultiArrayDataType::float64, 2.5), 2.5},
        {"int32 with int32", pellux::makeMultiArray({3}, MLMultiArrayDataType::int32, int32_t{-4}), -4},
        {"int32 with int64", pellux::makeMultiArray({3}, MLMultiArrayDataType::int32, int64_t{-4}), 0},
        {"int8 with int8", pellux::makeMultiArray({3}, MLMultiArrayDataType::int8, int8_t{7}), 7},
    };
    for (const auto& c : cases) {
        // Element types other than float16 get plain memory and no pixel buffer.
        EXPECT_EQ(c.array->pixelBuffer(), nullptr) << c.what;
        EXPECT_EQ(valuesOf(*c.array), std::vector<double>(3, c.expected)) << c.what;
    }
    // A negative dimension is refused with MLModelError, not with the float16 creation error.
    EXPECT_THROW(pellux::makeMultiArray({-1}, MLMultiArrayDataType::float32, 1.0f), MLModelError);
}

TEST(MLMultiArrayHelpers, FromIntegersAndLinearOffsets) {
    // The second argument is the rank, and leading ones are added before the count: rank 3 gives
    // {1, 1, 3}, while rank 1 gives {3}.
    auto three = pellux::multiArrayFrom({5, 7, 9}, 3);
    EXPECT_EQ(three->shape(), (std::vector<int64_t>{1, 1, 3}));
    EXPECT_EQ(three->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(valuesOf(*three), (std::vector<double>{5, 7, 9}));
    EXPECT_EQ(pellux::multiArrayFrom({5, 7, 9}, 1)->shape(), (std::vector<int64_t>{3}));
    // Rank 0 is refused, and 2^31 is one more than int32 can hold, so it is refused as well.
    EXPECT_THROW(pellux::multiArrayFrom({1}, 0), MLMultiArrayError);
    EXPECT_THROW(pellux::multiArrayFrom({int64_t{1} << 31}, 1), MLMultiArrayError);

    auto a = MLMultiArray::make({2, 3, 4}, MLMultiArrayDataType::float32);
    // With explicit strides {100, 10, 1}, {0, 0, 3} gives 3, and the shorter tuple {1, 2} uses
    // only the first two strides: 1*100 + 2*10 = 120.
    EXPECT_EQ(pellux::linearOffset(*a, {0, 0, 3}, std::vector<int64_t>{100, 10, 1}), 3);
    EXPECT_EQ(pellux::linearOffset(*a, {1, 2}, std::vector<int64_t>{100, 10, 1}), 120);
    // Without strides, the row-major strides of {2, 3, 4} are {12, 4, 1}, so 1*12 + 2*4 + 3 = 23.
    EXPECT_EQ(pellux::linearOffset(*a, {1, 2, 3}), 23);
}

TEST(MLMultiArrayHelpers, FillsCheckShapeBoundsAndTypeBeforeWriting) {
    const Float16 masked = static_cast<Float16>(-INFINITY);
    auto logits = MLMultiArray::make({1, 1, 6}, MLMultiArrayDataType::float16);
    // The range is half-open, so indices 2, 3 and 4 become -inf while index 5 keeps its zero.
    pellux::fillLastDimension(*logits, 2, 5, masked);
    // Start equal to end writes nothing and is accepted even at 6, the length.
    pellux::fillLastDimension(*logits, 6, 6, static_cast<Float16>(1.0f));  // empty range
    EXPECT_EQ(valuesOf(*logits), (std::vector<double>{0, 0, -INFINITY, -INFINITY, -INFINITY, 0}));
    // End 7 passes the length 6, and a negative start is refused too; the rank-one array below is
    // refused although the rank-three one was accepted.
    EXPECT_THROW(pellux::fillLastDimension(*logits, 4, 7, masked), MLMultiArrayError);
    EXPECT_THROW(pellux::fillLastDimension(*logits, -1, 2, masked), MLMultiArrayError);
    auto flat = MLMultiArray::make({6}, MLMultiArrayDataType::float16);
    EXPECT_THROW(pellux::fillLastDimension(*flat, 0, 1, masked), MLMultiArrayError);

    auto grid = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float16);
    // A tuple shorter than the rank is padded with zeros, so {0,1}, {1,2} and {1} hit offsets 1, 5
    // and 3.
    pellux::fill(*grid, {{0, 1}, {1, 2}, {1}}, static_cast<Float16>(2.0f));
    EXPECT_EQ(valuesOf(*grid), (std::vector<double>{0, 2, 0, 2, 0, 2}));  // {1} is row 1, column 0
    // A wrong element type or any tuple outside the shape writes nothing at all.
    auto before = valuesOf(*grid);
    // 3.0f is a float, not a Float16, so the type check refuses it.
    EXPECT_THROW(pellux::fill(*grid, {{0, 0}}, 3.0f), MLMultiArrayError);
    // The valid {0, 0} is not written either, because every tuple is checked before anything is
    // written: {2, 0} is past the rows, {0, 0, 0} is longer than the rank, and {0, -1} is
    // negative.
    EXPECT_THROW(pellux::fill(*grid, {{0, 0}, {2, 0}}, static_cast<Float16>(3.0f)), MLMultiArrayError);
    EXPECT_THROW(pellux::fill(*grid, {{0, 0}, {0, 0, 0}}, static_cast<Float16>(3.0f)), MLMultiArrayError);
    EXPECT_THROW(pellux::fill(*grid, {{0, -1}}, static_cast<Float16>(3.0f)), MLMultiArrayError);
    EXPECT_EQ(valuesOf(*grid), before);
}

TEST(MLTensorHelpers, ConvertSupportedScalarTypesAndRefuseOthers) {
    // toIntArray widens int32 to int64, and asFloatArray converts the same values to float.
    MLTensor ints(std::vector<int32_t>{3, -1}, {1, 2});
    EXPECT_EQ(pellux::toIntArray(ints), (std::vector<int64_t>{3, -1}));
    EXPECT_EQ(pellux::asFloatArray(ints), (std::vector<float>{3, -1}));
    MLTensor halves(std::vector<Float16>{static_cast<Float16>(0.5f), static_cast<Float16>(-2.0f)}, {2});
    EXPECT_EQ(pellux::toFloatArray(halves), (std::vector<float>{0.5f, -2.0f}));
    MLTensor floats(std::vector<float>{0.25f}, {1, 1, 1});
    EXPECT_EQ(pellux::asFloatArray(floats), (std::vector<float>{0.25f}));

    // asMLMultiArray keeps the Float16 element type, and toMLMultiArray keeps the tensor's shape
    // and float32 type.
    auto array = pellux::asMLMultiArray(halves);
    EXPECT_EQ(array->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(array->value(1), -2.0);
    EXPECT_EQ(pellux::toMLMultiArray(ints)->shape(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(pellux::toMLMultiArray(floats)->dataType(), MLMultiArrayDataType::float32);

    // A comparison yields a Bool tensor, which every conversion refuses with the same message; the
    // unary + turns each captureless lambda into a function pointer, so the list has one element
    // type.
    auto flags = ints.greaterThan(0.0);
    for (auto convert : {+[](const MLTensor& t) { pellux::toFloatArray(t); },
                         +[](const MLTensor& t) { pellux::asMLMultiArray(t); },
                         +[](const MLTensor& t) { pellux::asIntArray(t); }}) {
        try {
            convert(flags);
            ADD_FAILURE() << "no error";
        } catch (const MLTensorError& e) {
            EXPECT_STREQ(e.what(), "Unsupported scalar type: Bool");
        }
    }
    // A float tensor cannot be read as integers.
    EXPECT_THROW(pellux::toIntArray(floats), MLTensorError);
}

TEST(ModelUtilitiesTests, DetectsCompiledModelsBeforePackages) {
    TemporaryFolder tmp;
    const auto& root = tmp.path();
    const std::string inner = "Data/com.apple.CoreML/model.mlmodel";
    // "both" holds a compiled folder and a package of the same name, and the compiled one wins.
    fs::create_directories(root / "both" / "Enc.mlmodelc");
    touch(root / "both" / "Enc.mlpackage" / inner);
    touch(root / "package" / "Enc.mlpackage" / inner);
    fs::create_directories(root / "none");
    fs::create_directories(root / "deep" / "a" / "b" / "Enc.mlmodelc");

    using pellux::ModelUtilities::detectModelURL;
    EXPECT_EQ(detectModelURL(root / "both", "Enc"), root / "both" / "Enc.mlmodelc");
    // For a package, the result is its inner model.mlmodel file, not the package folder.
    EXPECT_EQ(detectModelURL(root / "package", "Enc"), root / "package" / "Enc.mlpackage" / inner);
    // When nothing is found, the compiled path is still returned as the default.
    EXPECT_EQ(detectModelURL(root / "none", "Enc"), root / "none" / "Enc.mlmodelc");
    // With true the search descends into a/b; with false only the top level is looked at.
    EXPECT_EQ(detectModelURL(root / "deep", "Enc", true), root / "deep" / "a" / "b" / "Enc.mlmodelc");
    EXPECT_EQ(detectModelURL(root / "deep", "Enc", false), root / "deep" / "Enc.mlmodelc");
    // The searching form does not fall back to a package: it answers the default compiled path.
    EXPECT_EQ(detectModelURL(root / "package", "Enc", true), root / "package" / "Enc.mlmodelc");
    EXPECT_EQ(detectModelURL(root / "missing", "Enc", true), root / "missing" / "Enc.mlmodelc");

    // The folder-only form prefers any compiled model over any package, whatever the listing order.
    fs::create_directories(root / "mixed");
    for (const char* name : {"A.mlpackage", "M.mlpackage", "Z.mlpackage"}) touch(root / "mixed" / name / inner);
    touch(root / "mixed" / "notes.txt");
    fs::create_directories(root / "mixed" / "K.mlmodelc");
    // Without a name the result is optional: K.mlmodelc wins over every package, notes.txt is
    // skipped, and a folder that is empty or absent gives none.
    EXPECT_EQ(detectModelURL(root / "mixed"), root / "mixed" / "K.mlmodelc");
    auto onlyPackage = detectModelURL(root / "package");
    ASSERT_TRUE(onlyPackage.has_value());
    EXPECT_EQ(*onlyPackage, root / "package" / "Enc.mlpackage" / inner);
    EXPECT_FALSE(detectModelURL(root / "none").has_value());
    EXPECT_FALSE(detectModelURL(root / "missing").has_value());
}

TEST(ModelUtilitiesTests, DimensionsComeFromDeclaredShapes) {
    TemporaryFolder tmp;
    auto folder = tmp.path() / "MelSpectrogram.mlmodelc";
    // "unshaped" is a multi-array with no declared shape and "count" is not a multi-array; both
    // are there to be refused below.
    ModelFolderWriter("scripted")
        .addInput("audio", MLMultiArrayDataType::float16, {480000})
        .addInputFeature("unshaped", MLFeatureType::multiArray)
        .addInputFeature("count", MLFeatureType::int64)
        .addOutput("melspectrogram_features", MLMultiArrayDataType::float16, {1, 80, 1, 3000})
        .write(folder);
    auto model = MLModel::load(folder);
    using namespace pellux::ModelUtilities;
    // Positions index the declared shape: in {1, 80, 1, 3000}, position 1 is 80 and position 3 is
    // 3000.
    EXPECT_EQ(getModelInputDimension(model, "audio", 0), 480000);
    EXPECT_EQ(getModelOutputDimension(model, "melspectrogram_features", 1), 80);
    // The "Dimention" spellings give the same answers as the "Dimension" ones.
    EXPECT_EQ(getModelOutputDimention(model, "melspectrogram_features", 3), 3000);
    EXPECT_EQ(getModelInputDimention(model, "audio", 0), 480000);
    struct Absent {
        const char* what;
        std::optional<int64_t> result;
    };
    // Each lookup runs when the array is built; names match with their case, inputs and outputs
    // are looked up apart, and position 4 lies past rank 4.
    const Absent absent[] = {
        {"no model", getModelInputDimension(nullptr, "audio", 0)},
        {"unknown name", getModelInputDimension(model, "samples", 0)},
        {"other letter case", getModelInputDimension(model, "Audio", 0)},
        {"output asked as input", getModelInputDimension(model, "melspectrogram_features", 0)},
        {"not a multi-array", getModelInputDimension(model, "count", 0)},
        {"no shape declared", getModelInputDimension(model, "unshaped", 0)},
        {"beyond the rank", getModelOutputDimension(model, "melspectrogram_features", 4)},
        {"negative position", getModelInputDimension(model, "audio", -1)},
    };
    for (const auto& a : absent) EXPECT_FALSE(a.result.has_value()) << a.what;
}

TEST(MLModelHelpers, PredictionNamesAndLoadingProtocol) {
    TemporaryFolder tmp;
    auto folder = tmp.path() / "Echo.mlmodelc";
    // The "identity" model is expected to hand input x back unchanged as output y.
    ModelFolderWriter("identity")
        .addInput("x", MLMultiArrayDataType::int32, {2})
        .addOutput("y", MLMultiArrayDataType::int32, {2})
        .write(folder);
    auto model = MLModel::load(folder);
    // Rank 1 gives shape {2}, matching the declared input.
    auto x = pellux::multiArrayFrom({4, 5}, 1);
    auto out = pellux::asyncPrediction(*model, MLDictionaryFeatureProvider({{"x", x}}), MLPredictionOptions());
    EXPECT_EQ(valuesOf(*out->featureValue("y")->multiArrayValue()), (std::vector<double>{4, 5}));
    // A provider with no "x" makes the prediction fail with MLModelError.
    EXPECT_THROW(pellux::asyncPrediction(*model, MLDictionaryFeatureProvider()), MLModelError);

    struct Names {
        MLComputeUnits units;
        const char* description;
        const char* displayName;
    };
    // cpuAndGPU is shown as "GPU", and a value outside the enumeration gives "unknown" and
    // "Unknown".
    for (const auto& n : {Names{MLComputeUnits::cpuOnly, "cpuOnly", "CPU"}, Names{MLComputeUnits::cpuAndGPU, "cpuAndGPU", "GPU"},
                          Names{MLComputeUnits::all, "all", "All"},
                          Names{MLComputeUnits::cpuAndNeuralEngine, "cpuAndNeuralEngine", "Neural Engine"},
                          Names{static_cast<MLComputeUnits>(42), "unknown", "Unknown"}}) {
        EXPECT_EQ(pellux::description(n.units), n.description);
        EXPECT_EQ(pellux::displayName(n.units), n.displayName);
    }

    // The using declaration brings back the base class's other loadModel overloads, which the
    // override would otherwise hide.
    struct Recorder : pellux::MLModelLoading {
        using MLModelLoading::loadModel;
        std::optional<bool> prewarm;
        void loadModel(const fs::path&, MLComputeUnits, bool prewarmMode) override { prewarm = prewarmMode; }
        void unloadModel() override {}
    } recorder;
    // The two-argument form reaches the override with prewarmMode false, the base class's default.
    recorder.loadModel(folder, MLComputeUnits::cpuOnly);
    EXPECT_EQ(recorder.prewarm, false);
}
