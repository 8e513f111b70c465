#include "Platform/CoreML/Whisper/ConvertedModelFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "Platform/CoreML/Whisper/WhisperTensors.hpp"
#include "Platform/Foundation/Files.hpp"

namespace coreml::whisper {

namespace fs = std::filesystem;

namespace {

// Files smaller than this are hashed on the calling thread; the weights, each on a thread of its own.
constexpr uint64_t kHashedAside = 16u << 20;

bool isDigest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A record names a few dozen files: one larger than this is not a record the converter wrote.
constexpr size_t kRecordLimit = 1 << 20;

// Plain components joined by '/': no "", ".", ".." or trailing '/' that could lead elsewhere.
bool isPlainRelativeName(std::string_view name) {
    for (size_t start = 0;;) {
        const size_t end = name.find('/', start);
        if (!foundation::isPlainPathComponent(name.substr(start, end == std::string_view::npos ? end : end - start)))
            return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// The size of the regular file `name` (plain components) names inside `folder`, reached without
// following a link on the way; none when it is not such a file.
std::optional<uint64_t> plainFileSize(const fs::path& folder, std::string_view name) {
    fs::path path = folder;
    for (size_t start = 0;;) {
        const size_t end = name.find('/', start);
        path /= std::string(name.substr(start, end == std::string_view::npos ? end : end - start));
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
        if (end == std::string_view::npos) {
            if (!S_ISREG(info.st_mode)) return std::nullopt;
            return static_cast<uint64_t>(info.st_size);
        }
        if (!S_ISDIR(info.st_mode)) return std::nullopt;
        start = end + 1;
    }
}

[[noreturn]] void malformed(const fs::path& record, size_t line, const std::string& why) {
    throw WhisperModelError(record.string() + ", line " + std::to_string(line) + ": " + why);
}

}  // namespace

std::string fileSHA256(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw foundation::FileError("Cannot open " + file.string() + ": " + std::strerror(errno));
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        throw foundation::FileError("Cannot hash " + file.string() + ": no SHA-256 context");
    }
    constexpr size_t kBlock = 1u << 20;
    const std::unique_ptr<char[]> block(new char[kBlock]);
    for (;;) {
        const ssize_t n = ::read(fd, block.get(), kBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw foundation::FileError("Cannot read " + file.string() + ": " + std::strerror(err));
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), block.get(), static_cast<size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

namespace {

// The digests of `files`, in their order: the large ones side by side, each on a thread of its own
// (on the calling thread when no thread can be had).
std::vector<std::optional<std::string>> digestsOf(const std::vector<fs::path>& files, const std::vector<uint64_t>& sizes) {
    std::vector<std::optional<std::string>> digests(files.size());
    std::vector<std::exception_ptr> errors(files.size());
    std::vector<std::thread> threads;
    // Room for every thread before any starts: a failure to grow the list while threads run would end
    // the process.
    threads.reserve(files.size());
    auto hash = [&](size_t i) {
        try {
            digests[i] = fileSHA256(files[i]);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    };
    for (size_t i = 0; i < files.size(); ++i) {
        if (sizes[i] >= kHashedAside) {
            try {
                threads.emplace_back(hash, i);
                continue;
            } catch (const std::exception&) {  // std::system_error, or no room for the thread's state
            }
        }
        hash(i);
    }
    for (auto& thread : threads) thread.join();
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    return digests;
}

}  // namespace

void writeFileRecord(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path() != folder / kConvertedFilesRecord) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<uint64_t> sizes;
    for (const auto& file : files) sizes.push_back(fs::file_size(file));
    const auto digests = digestsOf(files, sizes);
    std::string text;
    for (size_t i = 0; i < files.size(); ++i)
        text += *digests[i] + " " + std::to_string(sizes[i]) + " " + files[i].lexically_relative(folder).generic_string() + "\n";
    foundation::writeFileAtomically(folder / kConvertedFilesRecord, text);
}

std::optional<std::vector<RecordedFile>> readFileRecord(const fs::path& folder) {
    const fs::path path = folder / kConvertedFilesRecord;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    const std::optional<std::string> read = foundation::readFileBounded(path, kRecordLimit);
    if (!read) throw WhisperModelError(path.string() + " is not a readable file of at most " + std::to_string(kRecordLimit) + " bytes");
    const std::string& text = *read;
    if (!text.empty() && text.back() != '\n') malformed(path, 0, "the last line is cut short");
    std::vector<RecordedFile> record;
    size_t lineNumber = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++lineNumber;
        RecordedFile file;
        const size_t sizeEnd = line.find(' ', 65);
        if (line.size() < 67 || line[64] != ' ' || sizeEnd == std::string_view::npos || !isDigest(line.substr(0, 64)))
            malformed(path, lineNumber, "not \"<SHA-256> <size> <name>\"");
        file.sha256 = std::string(line.substr(0, 64));
        const auto [end2, error] = std::from_chars(line.data() + 65, line.data() + sizeEnd, file.size);
        if (error != std::errc() || end2 != line.data() + sizeEnd) malformed(path, lineNumber, "the size is not a number");
        file.name = std::string(line.substr(sizeEnd + 1));
        // The names come from a file: none may lead out of the folder.
        if (!isPlainRelativeName(file.name) || file.name == kConvertedFilesRecord)
            malformed(path, lineNumber, "the name \"" + file.name + "\" is not one of the folder's files");
        record.push_back(std::move(file));
    }
    return record;
}

std::vector<std::string> filesUnlikeRecord(const fs::path& folder, const std::vector<RecordedFile>& record, bool digests) {
    std::vector<std::string> unlike;
    std::vector<fs::path> hashed;
    std::vector<uint64_t> sizes;
    std::vector<const RecordedFile*> compared;
    for (const RecordedFile& file : record) {
        const fs::path path = folder / file.name;
        // A name behind a link inside the folder is not the file that was written there.
        const std::optional<uint64_t> size = isPlainRelativeName(file.name) ? plainFileSize(folder, file.name) : std::nullopt;
        if (!size || *size != file.size) {
            unlike.push_back(file.name);
        } else if (digests) {
            hashed.push_back(path);
            sizes.push_back(*size);
            compared.push_back(&file);
        }
    }
    if (!hashed.empty()) {
        const auto found = digestsOf(hashed, sizes);
        for (size_t i = 0; i < found.size(); ++i)
            if (found[i] != compared[i]->sha256) unlike.push_back(compared[i]->name);
    }
    std::sort(unlike.begin(), unlike.end());
    return unlike;
}

}  // namespace coreml::whisper
