/*
 * Collects a model's features, tensors and hyper-parameters and writes them as a compiled-model
 * folder that ModelFile::open reads. Each tensor gets the next 64-byte-aligned offset in
 * weights.bin. Tensors given with values have their bytes copied into weights_. Tensors from
 * addTensorSpace only grow weightsSize_, and write() extends weights.bin to that size with zeros.
 * modelJSON() turns the collected lists into model.json in the order they were added. write() puts
 * both files into a temporary sibling folder and then swaps that folder into place.
 */
#include "Platform/CoreML/ModelFolderWriter.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Platform/CoreML/ModelFile.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/JSON.hpp"

namespace coreml {

namespace fs = std::filesystem;

ModelFolderWriter::ModelFolderWriter(std::string architecture) : architecture_(std::move(architecture)) {}

ModelFolderWriter& ModelFolderWriter::hyperParameters(std::string json) {
    bool isObject = false;
    try {
        // Text that fails to parse is treated like a non-object. The original text, not a
        // re-serialized form, is what gets stored and later emitted.
        isObject = foundation::JSONDocument::parse(json).root().isObject();
    } catch (const foundation::JSONError&) {
    }
    if (!isObject) throw MLModelError(MLModelError::Case::parameters, "Hyper-parameters must be a JSON object");
    hyperParameters_ = std::move(json);
    return *this;
}

ModelFolderWriter& ModelFolderWriter::addInput(std::string name, MLMultiArrayDataType dataType,
                                               std::vector<int64_t> shape) {
    inputs_.push_back({std::move(name), MLFeatureType::multiArray, dataType, std::move(shape), false});
    return *this;
}

ModelFolderWriter& ModelFolderWriter::addOutput(std::string name, MLMultiArrayDataType dataType,
                                                std::vector<int64_t> shape, bool optional) {
    outputs_.push_back({std::move(name), MLFeatureType::multiArray, dataType, std::move(shape), optional});
    return *this;
}

ModelFolderWriter& ModelFolderWriter::addInputFeature(std::string name, MLFeatureType type) {
    inputs_.push_back({std::move(name), type, std::nullopt, std::nullopt, false});
    return *this;
}

ModelFolderWriter& ModelFolderWriter::addOutputFeature(std::string name, MLFeatureType type, bool optional) {
    outputs_.push_back({std::move(name), type, std::nullopt, std::nullopt, optional});
    return *this;
}

ModelFolderWriter& ModelFolderWriter::addRawTensor(std::string name, MLMultiArrayDataType dataType, const void* data,
                                                   size_t count, std::vector<int64_t> shape) {
    // The shape's element product must equal the value count: shape {2, 3} needs exactly 6 values.
    if (elementCount(shape) != static_cast<int64_t>(count))
        throw MLModelError(MLModelError::Case::parameters,
                           "Tensor \"" + name + "\": " + std::to_string(count) + " values do not fill its shape");
    const uint64_t offset = addTensorSpace(std::move(name), dataType, std::move(shape));
    // Pads with zeros up to the new offset. This covers the alignment gap and any addTensorSpace
    // regions laid out since the last tensor with values, so those stay zero in weights.bin.
    weights_.resize(offset, '\0');
    weights_.append(static_cast<const char*>(data), count * elementSize(dataType));
    return *this;
}

uint64_t ModelFolderWriter::addTensorSpace(std::string name, MLMultiArrayDataType dataType, std::vector<int64_t> shape) {
    const int64_t count = elementCount(shape);
    // Rounds the current end up to a multiple of 64: an end of 100 gives offset 128, 128 stays
    // 128, and 0 stays 0.
    const uint64_t offset = (weightsSize_ + kWeightAlignment - 1) / kWeightAlignment * kWeightAlignment;
    weightsSize_ = offset + static_cast<uint64_t>(count) * elementSize(dataType);
    tensors_.push_back({std::move(name), dataType, std::move(shape), offset});
    return offset;
}

ModelFolderWriter& ModelFolderWriter::addTensor(std::string name, std::span<const float> values,
                                                std::vector<int64_t> shape) {
    return addRawTensor(std::move(name), MLMultiArrayDataType::float32, values.data(), values.size(), std::move(shape));
}

ModelFolderWriter& ModelFolderWriter::addTensor(std::string name, std::span<const Float16> values,
                                                std::vector<int64_t> shape) {
    return addRawTensor(std::move(name), MLMultiArrayDataType::float16, values.data(), values.size(), std::move(shape));
}

ModelFolderWriter& ModelFolderWriter::addTensor(std::string name, std::span<const int32_t> values,
                                                std::vector<int64_t> shape) {
    return addRawTensor(std::move(name), MLMultiArrayDataType::int32, values.data(), values.size(), std::move(shape));
}

ModelFolderWriter& ModelFolderWriter::addTensor(std::string name, std::span<const int8_t> values,
                                                std::vector<int64_t> shape) {
    return addRawTensor(std::move(name), MLMultiArrayDataType::int8, values.data(), values.size(), std::move(shape));
}

ModelFolderWriter& ModelFolderWriter::addTensorAsFloat16(std::string name, std::span<const float> values,
                                                         std::vector<int64_t> shape) {
    // The halves live only for this call; addRawTensor appends their bytes to weights_ before
    // returning.
    std::vector<Float16> halves(values.size());
    convertFloat32ToFloat16(values.data(), halves.data(), values.size());
    return addTensor(std::move(name), std::span<const Float16>(halves), std::move(shape));
}

namespace {

void writeFeatures(foundation::JSONWriter& w, const auto& features) {
    w.beginArray();
    for (const auto& f : features) {
        w.beginObject();
        w.field("name", f.name);
        // "type" is written only for non-multi-array features, since a missing "type" reads back
        // as "multiArray".
        if (f.type != MLFeatureType::multiArray) w.field("type", featureTypeName(f.type));
        // Features from addInputFeature/addOutputFeature have no data type or shape, so those keys
        // are left out and the multi-array declares no constraint.
        if (f.dataType) w.field("data_type", dataTypeName(*f.dataType));
        if (f.shape) {
            w.key("shape").beginArray();
            for (int64_t d : *f.shape) w.value(d);
            w.endArray();
        }
        if (f.optional) w.field("optional", true);
        w.endObject();
    }
    w.endArray();
}

// `size` beyond the contents is zeros (a hole the caller may fill).
void writeWholeFile(const fs::path& path, std::string_view contents, uint64_t size = 0) {
    // O_TRUNC discards any old contents. The loop below resumes after partial writes and retries
    // on EINTR.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw foundation::FileError(path.string() + ": cannot create (" + std::strerror(errno) + ")");
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw foundation::FileError(path.string() + ": cannot write (" + std::strerror(err) + ")");
        }
        done += static_cast<size_t>(n);
    }
    // Extending past the written bytes leaves a zero-filled tail for tensors laid out with
    // addTensorSpace. A size of 0 or one not beyond the contents skips this.
    if (size > contents.size() && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int err = errno;
        ::close(fd);
        throw foundation::FileError(path.string() + ": cannot write (" + std::strerror(err) + ")");
    }
    // fsync and close are both attempted even if fsync fails, and either failure makes the write
    // fail. This way the data is on disk before the folder is renamed into place.
    bool ok = ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) throw foundation::FileError(path.string() + ": cannot write");
}

// Combined with the process id in the temporary name, this keeps concurrent write() calls in one
// process or across processes from sharing a temporary folder.
std::atomic<uint64_t> temporaryCounter{0};

}  // namespace

std::string ModelFolderWriter::modelJSON() const {
    foundation::JSONWriter w(foundation::JSONWriter::Options{.pretty = true, .sortedKeys = false, .escapeSlashes = false});
    w.beginObject();
    w.field("format_version", kModelFormatVersion);
    w.field("architecture", architecture_);
    // The stored text is inserted unchanged; hyperParameters() has already checked that it is an
    // object.
    w.key("hyper_parameters").raw(hyperParameters_);
    w.key("inputs");
    writeFeatures(w, inputs_);
    w.key("outputs");
    writeFeatures(w, outputs_);
    w.key("tensors").beginArray();
    for (const auto& t : tensors_) {
        w.beginObject();
        w.field("name", t.name);
        w.field("data_type", dataTypeName(t.dataType));
        w.key("shape").beginArray();
        for (int64_t d : t.shape) w.value(d);
        w.endArray();
        w.field("offset", static_cast<uint64_t>(t.offset));
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return w.str();
}

void ModelFolderWriter::write(const fs::path& folder) const {
    fs::path target = folder;
    // A trailing separator gives an empty filename: "out/m.mlmodelc/" becomes "out/m.mlmodelc", so
    // the temporary folder is a sibling rather than a child.
    if (target.filename().empty()) target = target.parent_path();
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) throw foundation::FileError(target.parent_path().string() + ": cannot create (" + ec.message() + ")");
    }
    fs::path temporary = target;
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temporaryCounter.fetch_add(1));
    // Clears a leftover folder with the same name, which can remain after an earlier process with
    // the same id was stopped mid-write.
    fs::remove_all(temporary, ec);
    // create_directory returns false without an error code when the folder already exists, so both
    // results are checked.
    if (!fs::create_directory(temporary, ec) || ec)
        throw foundation::FileError(temporary.string() + ": cannot create (" + ec.message() + ")");
    try {
        writeWholeFile(temporary / kWeightsName, weights_, weightsSize_);
        writeWholeFile(temporary / kModelJSONName, modelJSON());
    } catch (...) {
        fs::remove_all(temporary, ec);
        throw;
    }
    // Swap the new folder in whole: exchange with an existing one, else a plain rename.
    if (fs::exists(target, ec)) {
        // RENAME_EXCHANGE swaps the two existing paths in one step, so a reader opening the target
        // sees either the old folder or the new one.
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
            int err = errno;
            fs::remove_all(temporary, ec);
            throw foundation::FileError(target.string() + ": cannot replace (" + std::strerror(err) + ")");
        }
        // After the exchange the temporary path holds the previous folder.
        fs::remove_all(temporary, ec);  // now the old folder
    } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int err = errno;
        fs::remove_all(temporary, ec);
        throw foundation::FileError(target.string() + ": cannot create (" + std::strerror(err) + ")");
    }
}

}  // namespace coreml
