/*
 * Parses a JSON text with yyjson into a Config and turns each way the read can fail into a thrown
 * error. ParseError records a case, a numeric yyjson code, a message and a byte position. Its
 * what() text is the compact describe() form, and localizedDescription() gives a readable
 * sentence. parseToConfig rejects empty input before calling yyjson, reports allocation failure as
 * OutOfMemoryError, and frees the yyjson document on every exit once a document exists.
 */
#include "Hub/YYJSONParser.hpp"

#include <yyjson.h>

#include <memory>

#include "Platform/Foundation/OutOfMemory.hpp"

namespace hub::YYJSONParser {

ParseError::ParseError(Case errorCase, uint32_t code, std::string message, int64_t position)
    : case_(errorCase), code_(code), message_(std::move(message)), position_(position) {
    // what() is computed once here from the fields passed in, so it always uses the describe()
    // form and never the localized one.
    setWhat(describe());
}

ParseError ParseError::readFailed(uint32_t code, std::string message, int64_t position) {
    return ParseError(Case::readFailed, code, std::move(message), position);
}

// A null document carries no code, message or position, so zeros and an empty message fill those
// fields.
ParseError ParseError::nullDocument() { return ParseError(Case::nullDocument, 0, "", 0); }

std::string ParseError::localizedDescription() const {
    if (case_ == Case::nullDocument) return "yyjson returned null document";
    return "yyjson read failed (code " + std::to_string(code_) + ") at position " + std::to_string(position_) +
           ": " + message_;
}

std::string ParseError::describe() const {
    if (case_ == Case::nullDocument) return "nullDocument";
    return "readFailed(code: " + std::to_string(code_) + ", message: " + foundation::debugQuoted(message_) +
           ", position: " + std::to_string(position_) + ")";
}

Config parseToConfig(std::string_view data) {
    // Empty input never reaches yyjson and is reported as a read failure with code 0 at position
    // 0.
    if (data.empty()) throw ParseError::readFailed(0, "empty data", 0);
    yyjson_read_err error{};
    // The reader does not change the input without YYJSON_READ_INSITU.
    yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(data.data()), data.size(), YYJSON_READ_ALLOW_INF_AND_NAN,
                                       nullptr, &error);
    // yyjson_read_opts returns null on any read failure and fills error, so error is only
    // inspected on this path.
    if (doc == nullptr) {
        // Running out of memory is raised as OutOfMemoryError instead of ParseError, so callers
        // can tell it apart from malformed input.
        if (error.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
            throw foundation::OutOfMemoryError("no room to read a JSON document of " + std::to_string(data.size()) + " bytes");
        // error.msg may be null, and the fallback text keeps the message non-empty.
        throw ParseError::readFailed(error.code, error.msg != nullptr ? error.msg : "unknown error",
                                     static_cast<int64_t>(error.pos));
    }
    // From here on, yyjson_doc_free runs on every exit, including the nullDocument throw below.
    std::unique_ptr<yyjson_doc, void (*)(yyjson_doc*)> owner(doc, yyjson_doc_free);
    yyjson_val* root = yyjson_doc_get_root(doc);
    if (root == nullptr) throw ParseError::nullDocument();
    return Config(foundation::JSONValue(root));
}

}  // namespace hub::YYJSONParser
