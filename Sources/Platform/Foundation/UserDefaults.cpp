#include "Platform/Foundation/UserDefaults.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/JSON.hpp"

namespace foundation {

namespace {

// The file holds {"key": {"data": "<hex bytes>"}, ...}: data values may be any bytes, JSON strings may not.
std::string hexEncoded(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

std::optional<std::string> hexDecoded(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = nibble(hex[i]), low = nibble(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return out;
}

// What stands in the store's place when it is no regular file: " is a folder", ...
std::optional<std::string> notAFile(const struct stat& info) {
    if (S_ISREG(info.st_mode)) return std::nullopt;
    if (S_ISDIR(info.st_mode)) return " is a folder";
    if (S_ISFIFO(info.st_mode)) return " is a named pipe (FIFO)";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return " is a device";
    if (S_ISSOCK(info.st_mode)) return " is a socket";
    return " is not a regular file";
}

// The system's word for a failed read or write ("Permission denied"), without the path the message repeats.
std::string reasonOf(const FileError& error) {
    const std::string message = error.what();
    const size_t at = message.rfind("\": ");
    return at == std::string::npos ? message : message.substr(at + 3);
}

}  // namespace

FileUserDefaults::FileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    // The type first: a FIFO would wait for a writer, a device could give anything, or endlessly.
    // (readFile opens without waiting and looks again, should the file be replaced meanwhile.)
    std::string text;
    struct stat info {};
    if (::stat(file_.c_str(), &info) != 0) {
        if (errno == ENOENT) return;  // nothing saved yet
        readFailure_ = file_.string() + " cannot be read (" + std::generic_category().message(errno) + ")";
    } else if (auto kind = notAFile(info)) {
        readFailure_ = file_.string() + *kind;
    } else {
        try {
            text = readFile(file_);
        } catch (const FileError& error) {
            readFailure_ = file_.string() + " cannot be read (" + reasonOf(error) + ")";
        }
    }
    if (readFailure_) {
        guardUnread_ = true;
        return;
    }
    try {
        auto document = JSONDocument::parse(text);
        if (!document.root().isObject()) {
            unreadable_ = true;
            return;
        }
        for (auto& [key, entry] : document.root().members()) {
            std::optional<std::string> bytes;
            if (entry.isObject())
                if (auto data = entry.member("data"); data.isString()) bytes = hexDecoded(data.asStringView());
            if (bytes)
                values_.insert_or_assign(key, std::move(*bytes));
            else
                damaged_.insert_or_assign(key, true);
        }
    } catch (const JSONError&) {
        // A damaged store is as good as none: the application falls back to its defaults.
        values_.clear();
        unreadable_ = true;
    }
}

std::filesystem::path FileUserDefaults::standardFile(std::string_view application) {
    std::filesystem::path base;
    if (auto config = environmentValue("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/')
        base = *config;
    else
        base = homeDirectory() / ".config";
    return base / std::string(application) / "defaults.json";
}

std::optional<std::string> InMemoryUserDefaults::data(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void InMemoryUserDefaults::setData(std::string_view key, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::string(bytes));
    changed(values_);
}

void InMemoryUserDefaults::removeObject(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return;
    values_.erase(found);
    changed(values_);
}

bool FileUserDefaults::isDamaged(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (values_.count(key)) return false;
    return unreadable_ || readFailure_ || damaged_.count(key) > 0;
}

std::optional<std::string> FileUserDefaults::writeFailure() const {
    std::lock_guard lock(mutex_);
    return writeFailure_;
}

void FileUserDefaults::changed(const std::map<std::string, std::string, std::less<>>& values) {
    // What could not be read is never written over: a folder, a FIFO or a device is the user's, and
    // a file that could not be read may hold values this process never saw.
    struct stat info {};
    if (::stat(file_.c_str(), &info) == 0) {
        if (auto kind = notAFile(info)) {
            writeFailure_ = file_.string() + *kind;
            return;
        }
        if (guardUnread_) {
            writeFailure_ = readFailure_;
            return;
        }
    }
    JSONWriter writer(JSONWriter::Options{.pretty = true, .sortedKeys = false, .escapeSlashes = false});
    writer.beginObject();
    for (auto& [key, bytes] : values) {
        writer.key(key).beginObject();
        writer.field("data", hexEncoded(bytes));
        writer.endObject();
    }
    writer.endObject();
    try {
        std::error_code ignored;
        std::filesystem::create_directories(file_.parent_path(), ignored);
        writeFileAtomically(file_, writer.str() + "\n");
        writeFailure_.reset();
        guardUnread_ = false;  // the file is this process's own now
    } catch (const FileError& error) {
        // Defaults never stop the application; the value lives on in memory.
        writeFailure_ = file_.string() + " cannot be written (" + reasonOf(error) + ")";
    }
}

}  // namespace foundation
