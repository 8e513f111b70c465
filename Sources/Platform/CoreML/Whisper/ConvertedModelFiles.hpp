#pragma once
// The record a converted model folder carries of its own files: every file the converter wrote there,
// with its size and SHA-256. A model that fails is then checked against it, so that only a file shown
// to be damaged is ever removed: a failure that is not about the files (memory that ran out, a
// decoding error) leaves the model as it is.
//
//   files.sha256, one line per file, sorted by name:
//   <64 lowercase hex digits> <size in bytes> <name relative to the folder, "/" between components>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace coreml::whisper {

inline constexpr const char* kConvertedFilesRecord = "files.sha256";

struct RecordedFile {
    std::string name;
    uint64_t size = 0;
    std::string sha256;
};

// The SHA-256 of a file's bytes, 64 lowercase hex digits. Throws foundation::FileError.
std::string fileSHA256(const std::filesystem::path& file);

// Records every regular file under `folder` but the record itself, and writes the record atomically.
void writeFileRecord(const std::filesystem::path& folder);

// The record in `folder`; none when it has none. Throws WhisperModelError when it is not one the
// converter writes (a name leaving the folder, a line out of form).
std::optional<std::vector<RecordedFile>> readFileRecord(const std::filesystem::path& folder);

// The recorded files that are missing or not what was written: their sizes, and with `digests` their
// bytes too (that reads the whole model, so it is for a failure, not for every start).
std::vector<std::string> filesUnlikeRecord(const std::filesystem::path& folder, const std::vector<RecordedFile>& record,
                                           bool digests);

}  // namespace coreml::whisper
