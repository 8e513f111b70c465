/*
 * Loads a compiled model folder, builds the architecture its file names, and runs predictions
 * through that architecture with checks on both sides. load opens the ModelFile, looks up the
 * factory by architecture name and turns whatever the factory throws into MLModelError, except
 * cancellation and out-of-memory, which keep their own kinds. prediction checks each declared
 * input against the file's description, hands the conformed arrays to the architecture, then
 * checks the outputs the same way and rejects any output the description does not declare. The
 * stateful overload only checks that the state carries this model's identity number, then runs the
 * plain prediction.
 */
#include "Platform/CoreML/MLModel.hpp"

#include <atomic>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"

namespace coreml {

namespace {

// True only when both types are float16 or float32; these are the only mismatches conform
// converts, so a float64 or integer mismatch is an error rather than a conversion.
bool isFloatPair(MLMultiArrayDataType a, MLMultiArrayDataType b) {
    auto isFloat = [](MLMultiArrayDataType t) {
        return t == MLMultiArrayDataType::float16 || t == MLMultiArrayDataType::float32;
    };
    return isFloat(a) && isFloat(b);
}

[[noreturn]] void featureError(const std::string& message) {
    throw MLModelError(MLModelError::Case::featureType, message);
}

// Checks an array against a declared feature; converts between Float32 and Float16 when they differ.
std::shared_ptr<MLMultiArray> conform(const std::shared_ptr<MLMultiArray>& array, const MLFeatureDescription& feature,
                                      const char* role) {
    // A feature with no multi-array constraint gets the caller's array back unchecked.
    if (!feature.multiArrayConstraint) return array;
    const auto& constraint = *feature.multiArrayConstraint;
    // Shapes must match exactly and nothing is reshaped: an array of shape [1, 80] against a
    // declared [80] fails with "... has shape [1, 80], expected [80]".
    if (array->shape() != constraint.shape)
        featureError(std::string(role) + " feature \"" + feature.name + "\" has shape " + shapeText(array->shape()) +
                     ", expected " + shapeText(constraint.shape));
    // With a matching type, the caller's own array is returned, so the architecture shares its
    // elements; only a float32/float16 mismatch yields a new array from converted.
    if (array->dataType() == constraint.dataType) return array;
    if (!isFloatPair(array->dataType(), constraint.dataType))
        featureError(std::string(role) + " feature \"" + feature.name + "\" holds " +
                     std::string(dataTypeName(array->dataType())) + ", expected " +
                     std::string(dataTypeName(constraint.dataType)));
    return array->converted(constraint.dataType);
}

}  // namespace

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& url, const MLModelConfiguration& configuration) {
    auto file = ModelFile::open(url);
    // An empty factory means the architecture name is not registered; the error names the
    // model.json path inside the folder.
    auto factory = ArchitectureRegistry::shared().find(file->architecture());
    if (!factory)
        throw MLModelError(MLModelError::Case::parameters, file->describePath(kModelJSONName) +
                                                               ": unknown architecture \"" + file->architecture() + "\"");
    // Built with new because the constructor is private; file and configuration are stored before
    // the factory runs.
    std::shared_ptr<MLModel> model(new MLModel());
    model->file_ = file;
    model->configuration_ = configuration;
    // MLModelError and cancellation pass through unchanged, bad_alloc becomes OutOfMemoryError
    // naming the folder, and any other std::exception becomes customModel with the url and
    // architecture name. The std::exception clause must stay last, since it would also catch
    // bad_alloc.
    try {
        model->architecture_ = factory(ArchitectureContext{*file, configuration});
    } catch (const MLModelError&) {
        throw;
    } catch (const foundation::CancellationError&) {
        throw;  // the calling job was stopped: no failure of the model
    } catch (const std::bad_alloc& e) {
        // No failure of the model either.
        throw foundation::OutOfMemoryError("loading " + file->folder().filename().string(), e);
    } catch (const std::exception& e) {
        throw MLModelError(MLModelError::Case::customModel, url.string() + ": architecture \"" + file->architecture() +
                                                                "\" cannot load the model: " + e.what());
    }
    // A factory that returns null without throwing is a failure as well.
    if (!model->architecture_)
        throw MLModelError(MLModelError::Case::customModel,
                           url.string() + ": architecture \"" + file->architecture() + "\" produced nothing");
    return model;
}

MLModel::~MLModel() {
    // The architecture may point into the mapped weights: release it before the file.
    architecture_.reset();
}

// Every loaded model gets its own number, so a state is never taken for one of a model loaded later
// at the same address.
MLModel::MLModel() {
    // One counter shared by every MLModel; the atomic increment gives concurrent loads distinct
    // numbers, and the pre-increment makes the first model 1.
    static std::atomic<uint64_t> loaded{0};
    identity_ = ++loaded;
}

std::unique_ptr<MLState> MLModel::makeState() const { return std::unique_ptr<MLState>(new MLState(identity_)); }

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& using_,
                                                       const MLPredictionOptions& options) const {
    // Comparing identity numbers rather than addresses rejects a state from a destroyed model even
    // when a new model reuses its address.
    if (using_.model_ != identity_)
        throw MLModelError(MLModelError::Case::generic,
                           "The state given to \"" + file_->folder().filename().string() + "\" was made by another model");
    return prediction(input, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       const MLPredictionOptions& /*options*/) const {
    const auto& description = file_->description();
    ConstFeatureArrays inputs;
    for (const auto& name : description.inputNames) {
        const auto& feature = description.inputDescriptionsByName.at(name);
        auto value = input.featureValue(name);
        // An absent value and a value of invalid type both count as missing; an optional one is
        // skipped, so the architecture gets no entry for it.
        if (!value || value->type() == MLFeatureType::invalid) {
            if (feature.isOptional) continue;
            featureError("Input feature \"" + name + "\" is missing");
        }
        if (value->type() != feature.type)
            featureError("Input feature \"" + name + "\" is of type " + std::string(featureTypeName(value->type())) +
                         ", expected " + std::string(featureTypeName(feature.type)));
        // Only multi-array features reach the architecture; other types pass the type check but
        // are not put into inputs.
        if (feature.type == MLFeatureType::multiArray) inputs.emplace(name, conform(value->multiArrayValue(), feature, "Input"));
    }

    FeatureArrays outputs;
    try {
        // Same translation as in load, except that the out-of-memory error names only the folder.
        outputs = architecture_->predict(inputs);
    } catch (const MLModelError&) {
        throw;
    } catch (const foundation::CancellationError&) {
        throw;  // the calling job was stopped: no failure of the model
    } catch (const std::bad_alloc& e) {
        throw foundation::OutOfMemoryError(file_->folder().filename().string(), e);
    } catch (const std::exception& e) {
        throw MLModelError(MLModelError::Case::customModel,
                           "Prediction with architecture \"" + file_->architecture() + "\" failed: " + e.what());
    }

    std::map<std::string, MLFeatureValue> results;
    for (const auto& name : description.outputNames) {
        const auto& feature = description.outputDescriptionsByName.at(name);
        auto it = outputs.find(name);
        // A missing entry and a null array are both treated as absent.
        if (it == outputs.end() || !it->second) {
            if (feature.isOptional) continue;
            featureError("Architecture \"" + file_->architecture() + "\" produced no output \"" + name + "\"");
        }
        // The architecture yields only arrays, so an output declared with any other type can never
        // be filled.
        if (feature.type != MLFeatureType::multiArray)
            featureError("Output feature \"" + name + "\" is declared as " +
                         std::string(featureTypeName(feature.type)) + " but an array was produced");
        results.emplace(name, MLFeatureValue(conform(it->second, feature, "Output")));
    }
    // A second pass over everything produced: a name the description lacks is a customModel error,
    // not featureType.
    for (const auto& [name, array] : outputs)
        if (!description.outputDescriptionsByName.count(name))
            throw MLModelError(MLModelError::Case::customModel, "Architecture \"" + file_->architecture() +
                                                                    "\" produced an undeclared output \"" + name + "\"");
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(results));
}

}  // namespace coreml
