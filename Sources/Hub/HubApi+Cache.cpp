// The local cache: repository folders, per-file metadata files, hash patterns and file digests.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <vector>

#include "Hub/HubApi.hpp"
#include "Hub/SHA256.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Numbers.hpp"
#include "Platform/Foundation/Text.hpp"

namespace hub {

namespace fs = std::filesystem;
using Hub::HubClientError;

namespace {

// The hub client's log: the system log, at error level.
void logError(const std::string& message) { ::syslog(LOG_ERR, "[Hub] %s", message.c_str()); }

// Splits at every newline scalar (LF, VT, FF, CR, NEL, LS, PS), empty pieces kept.
std::vector<std::string> splitAtNewlines(std::string_view text) {
    // Starts with one empty piece and opens a new one at each newline, so empty text gives [""]
    // and "a\nb\n" gives ["a", "b", ""].
    std::vector<std::string> pieces(1);
    for (char32_t scalar : foundation::text::toScalars(text)) {
        if (foundation::text::isNewline(scalar)) pieces.emplace_back();
        else pieces.back() += foundation::text::fromScalar(scalar);
    }
    return pieces;
}

}  // namespace

// Besides the foundation check, every slash-separated segment must be non-empty and neither "."
// nor "..": "owner/name" passes, while "owner//name" and "a/../b" fail.
bool isSafeRepositoryPath(std::string_view path) {
    if (!foundation::isSafeRelativePath(path)) return false;
    for (const std::string& segment : foundation::text::split(path, "/"))
        if (segment.empty() || segment == "." || segment == "..") return false;
    return true;
}

fs::path HubApi::localRepoLocation(const Hub::Repo& repo) const {
    // Refused before any path is built; otherwise the result is downloadBase/<raw type>/<id>, for
    // example base/models/owner/name.
    if (!isSafeRepositoryPath(repo.id))
        throw EnvironmentError::invalidMetadataError("Repository id " + foundation::debugQuoted(repo.id) +
                                                     " does not name a folder inside the download base");
    return downloadBase / Hub::rawValue(repo.type) / repo.id;
}

std::optional<HubApi::LocalDownloadFileMetadata> HubApi::readDownloadMetadata(const fs::path& metadataPath) const {
    std::error_code missing;
    // symlink_status is used so that a dangling link still counts as present and reaches the
    // removal below; a truly absent file just means no metadata.
    if (!fs::exists(fs::symlink_status(metadataPath, missing))) return std::nullopt;
    try {
        // Three short lines: anything larger, a link or no regular file is not one this client wrote.
        const std::optional<std::string> bounded = foundation::readFileBounded(metadataPath, kMetadataFileLimit);
        if (!bounded)
            throw foundation::FileError("The file \"" + metadataPath.filename().string() +
                                        "\" is not a metadata file: a link, no regular file, or larger than " +
                                        std::to_string(kMetadataFileLimit) + " bytes.");
        const std::string& text = *bounded;
        if (!foundation::text::isValidUTF8(text))
            throw foundation::FileError("The file \"" + metadataPath.filename().string() +
                                        "\" couldn't be opened because the text encoding isn't UTF-8.");
        // The layout is the commit hash, the etag and the seconds since 1970, one per line, as
        // writeDownloadMetadata writes them. Any lines after the third are ignored.
        std::vector<std::string> lines = splitAtNewlines(text);
        if (lines.size() < 3) throw EnvironmentError::invalidMetadataError("Metadata file is missing required fields");
        const std::string commitHash = foundation::text::trimmingWhitespaceAndNewlines(lines[0]);
        const std::string etag = foundation::text::trimmingWhitespaceAndNewlines(lines[1]);
        const auto seconds = foundation::parseDouble(foundation::text::trimmingWhitespaceAndNewlines(lines[2]));
        // A time the clock cannot hold is as unusable as no number at all.
        if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > 1e14)
            throw EnvironmentError::invalidMetadataError("Invalid timestamp format");
        // The file name is the metadata file's name with every ".metadata" removed, so
        // "weights.bin.metadata" becomes "weights.bin".
        return LocalDownloadFileMetadata{commitHash, etag,
                                         foundation::text::replacingAll(metadataPath.filename().string(), ".metadata", ""),
                                         foundation::dateFromTimeIntervalSince1970(*seconds)};
    } catch (const EnvironmentError& error) {
        // Both caught kinds fall through to removal. Exceptions of any other type propagate
        // without the file being removed.
        logError("Invalid metadata file " + Hub::fileURLText(metadataPath) + ": " + error.localizedDescription() +
                 ". Removing it from disk and continuing.");
    } catch (const foundation::Error& error) {
        logError("Error reading metadata file " + Hub::fileURLText(metadataPath) + ": " + error.localizedDescription() +
                 ". Removing it from disk and continuing.");
    }
    // A link goes as a link: what it points at is not the cache's.
    std::error_code removal;
    fs::remove(metadataPath, removal);
    if (removal)
        throw EnvironmentError::invalidMetadataError("Could not remove corrupted metadata file: " + removal.message());
    // After removal the caller sees no metadata, the same as for a file that was never written.
    return std::nullopt;
}

void HubApi::writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                                   const fs::path& metadataPath) const {
    // The trailing newline gives the reader a fourth, empty piece, which it ignores.
    const std::string text = commitHash + "\n" + etag + "\n" +
                             foundation::formatDouble(foundation::timeIntervalSince1970(foundation::SystemClock().now())) +
                             "\n";
    try {
        // The metadata of a nested file lives in a matching subfolder, which may not exist yet.
        fs::create_directories(metadataPath.parent_path());
        foundation::writeFileAtomically(metadataPath, text);
    } catch (const std::exception& error) {
        // A foundation error supplies its localized description; any other std::exception, such as
        // a filesystem_error from create_directories, falls back to what().
        const auto* platform = dynamic_cast<const foundation::Error*>(&error);
        throw EnvironmentError::fileWriteError("Failed to write metadata to " + metadataPath.string() + ": " +
                                               (platform ? platform->localizedDescription() : error.what()));
    }
}

bool HubApi::isValidHash(std::string_view hash, std::string_view pattern) {
    try {
        // The pattern is compiled on every call, and a pattern that fails to compile counts as no
        // match rather than an error.
        return foundation::text::Regex(pattern).firstMatch(hash).has_value();
    } catch (const foundation::RuntimeError&) {
        return false;
    }
}

// A default-constructed stop_token can never report a stop, so fileHash always returns a value
// here and the dereference holds.
std::string HubApi::computeFileHash(const fs::path& file) { return *fileHash(file, {}); }

std::optional<std::string> HubApi::fileHash(const fs::path& file, std::stop_token stop) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Any failure to open, including a missing file or a permission error, is reported as
    // fileNotFound with only the file name.
    if (descriptor < 0) throw HubClientError::fileNotFound(file.filename().string());
    SHA256 digest;
    // One 1 MiB buffer is reused for every read, so memory stays flat however large the file is.
    std::vector<unsigned char> chunk(1 << 20);
    for (;;) {
        // A model's weights take seconds to hash: a stop is honoured between pieces.
        if (stop.stop_requested()) {
            ::close(descriptor);
            return std::nullopt;
        }
        const ssize_t count = ::read(descriptor, chunk.data(), chunk.size());
        // A read interrupted by a signal is retried rather than being taken as the end of the
        // file.
        if (count < 0 && errno == EINTR) continue;
        // A read error ends the digest where it stands, like the end of the file.
        if (count <= 0) break;
        digest.update(chunk.data(), static_cast<size_t>(count));
    }
    ::close(descriptor);
    // snapshot code compares this digest with etags that match sha256Pattern.
    return digest.hexDigest();
}

}  // namespace hub
