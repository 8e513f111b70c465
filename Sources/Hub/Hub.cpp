/*
 * Converts repository types to and from their text names, reads and writes a Repo as a JSON object
 * with the string members "id" and "type", and builds HubClientError values. Each error factory
 * sets the case and its payload, then calls finish(), which passes describe()'s text to setWhat.
 * localizedDescription gives a sentence per case for users. describe gives a debug form: the case
 * name plus its payload. fileURLText renders a path as an absolute file URL for both.
 */
#include "Hub/Hub.hpp"

#include "Platform/Foundation/DecodingError.hpp"
#include "Platform/Foundation/URL.hpp"

namespace hub::Hub {

using foundation::DecodingError;

// The return after the switch is reached only by a value outside the three enumerators, which then
// reads as "models".
std::string_view rawValue(RepoType type) {
    switch (type) {
        case RepoType::models:
            return "models";
        case RepoType::datasets:
            return "datasets";
        case RepoType::spaces:
            return "spaces";
    }
    return "models";
}

// Inverts rawValue by trying each of the three cases in turn; the match is exact, so "Models" or
// "model" gives nullopt.
std::optional<RepoType> repoType(std::string_view raw) {
    for (RepoType type : {RepoType::models, RepoType::datasets, RepoType::spaces})
        if (rawValue(type) == raw) return type;
    return std::nullopt;
}

void Repo::encode(foundation::JSONWriter& writer) const {
    writer.beginObject().field("id", id).field("type", rawValue(type)).endObject();
}

// A missing value or a non-object throws typeMismatch before any key is read.
Repo Repo::decode(const foundation::JSONValue& json) {
    if (!json.exists() || !json.isObject())
        throw DecodingError(DecodingError::Case::typeMismatch, "Expected to decode Dictionary but found another kind.");
    // A missing key throws keyNotFound with an empty coding path, while a non-string value throws
    // typeMismatch with the key as its path. "id" is read before "type", so an object lacking both
    // reports "id".
    auto required = [&](std::string_view key) {
        foundation::JSONValue member = json.member(key);
        if (!member.exists())
            throw DecodingError(DecodingError::Case::keyNotFound, {},
                                "No value associated with key \"" + std::string(key) + "\".");
        if (!member.isString())
            throw DecodingError(DecodingError::Case::typeMismatch, {std::string(key)},
                                "Expected to decode String but found another kind.");
        return member.asString();
    };
    std::string id = required("id");
    std::string typeText = required("type");
    std::optional<RepoType> type = repoType(typeText);
    // Text that is not a type name, such as {"id":"a/b","type":"model"}, throws dataCorrupted with
    // the path {"type"}.
    if (!type)
        throw DecodingError(DecodingError::Case::dataCorrupted, {"type"},
                            "Cannot initialize RepoType from invalid String value " + typeText);
    return Repo{std::move(id), *type};
}

// --- HubClientError

HubClientError::HubClientError(Case errorCase) : case_(errorCase) {}

// Every factory must set its payload fields before calling this, because describe() reads them at
// this moment and later changes would not reach the stored text.
HubClientError& HubClientError::finish() {
    setWhat(describe());
    return *this;
}

namespace {

// Rethrows only to learn the error's type. foundation::Error is caught before std::exception so
// that its own localizedDescription is used. A null pointer gives the empty string.
std::string descriptionOf(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const foundation::Error& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The operation couldn't be completed.";
    }
}

// The debug counterpart of descriptionOf: a plain std::exception gives its quoted what(), and any
// other thrown value gives "unknown".
std::string describeUnderlying(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const foundation::Error& e) {
        return e.describe();
    } catch (const std::exception& e) {
        return foundation::debugQuoted(e.what());
    } catch (...) {
        return "unknown";
    }
}

}  // namespace

HubClientError HubClientError::httpStatusCode(int64_t statusCode) {
    HubClientError e(Case::httpStatusCode);
    e.statusCode_ = statusCode;
    return e.finish();
}

HubClientError HubClientError::jsonSerialization(std::filesystem::path fileURL, std::string message) {
    HubClientError e(Case::jsonSerialization);
    e.fileURL_ = std::move(fileURL);
    e.text_ = std::move(message);
    return e.finish();
}

HubClientError HubClientError::jsonParsingFailed(const std::filesystem::path& file, const foundation::Error& parseError) {
    return jsonSerialization(file, "JSON parsing failed for " + fileURLText(file) + ": " +
                                       parseError.localizedDescription() +
                                       ". If this is a private model, verify that BM_TOKEN is set.");
}

// Defines one factory for each case whose only payload is text.
#define HUB_TEXT_CASE(name)                                   \
    HubClientError HubClientError::name(std::string text) {   \
        HubClientError e(Case::name);                         \
        e.text_ = std::move(text);                            \
        return e.finish();                                    \
    }
HUB_TEXT_CASE(downloadError)
HUB_TEXT_CASE(fileNotFound)
HUB_TEXT_CASE(resourceNotFound)
HUB_TEXT_CASE(configurationMissing)
HUB_TEXT_CASE(parseError)
#undef HUB_TEXT_CASE

HubClientError HubClientError::downloadError(std::string text, std::exception_ptr cause) {
    // This overload also keeps the cause, but localizedDescription and describe for downloadError
    // show only the text.
    HubClientError e(Case::downloadError);
    e.text_ = std::move(text);
    e.underlying_ = std::move(cause);
    return e.finish();
}

// The cause's description is computed once here, so localizedDescription never has to rethrow.
HubClientError HubClientError::networkError(std::exception_ptr urlError) {
    HubClientError e(Case::networkError);
    e.underlying_ = std::move(urlError);
    e.underlyingDescription_ = descriptionOf(e.underlying_);
    return e.finish();
}

HubClientError HubClientError::fileSystemError(std::exception_ptr error) {
    HubClientError e(Case::fileSystemError);
    e.underlying_ = std::move(error);
    e.underlyingDescription_ = descriptionOf(e.underlying_);
    return e.finish();
}

HubClientError HubClientError::authorizationRequired() { return HubClientError(Case::authorizationRequired).finish(); }
// The status is stored, but neither localizedDescription nor describe shows it for this case.
HubClientError HubClientError::authorizationRequired(int64_t status) {
    HubClientError e(Case::authorizationRequired);
    e.statusCode_ = status;
    return e.finish();
}
HubClientError HubClientError::parse() { return HubClientError(Case::parse).finish(); }
HubClientError HubClientError::unexpectedError() { return HubClientError(Case::unexpectedError).finish(); }

// Cases that carry an underlying error show the description cached at construction; cases that
// carry text append it after a fixed prefix.
std::string HubClientError::localizedDescription() const {
    switch (case_) {
        case Case::httpStatusCode:
            return "HTTP error with status code: " + std::to_string(statusCode_);
        case Case::jsonSerialization:
            return text_;
        case Case::downloadError:
            return "Download failed: " + text_;
        case Case::fileNotFound:
            return "File not found: " + text_;
        case Case::networkError:
            return "Network error: " + underlyingDescription_;
        case Case::resourceNotFound:
            return "Resource not found: " + text_;
        case Case::configurationMissing:
            return "Required configuration file missing: " + text_;
        case Case::fileSystemError:
            return "File system error: " + underlyingDescription_;
        case Case::parseError:
            return "Parse error: " + text_;
        case Case::authorizationRequired:
            return "Authentication required. Please provide a valid Brindlemoor token.";
        case Case::parse:
            return "Failed to parse server response.";
        case Case::unexpectedError:
            return "An unexpected error occurred.";
    }
    return "An unexpected error occurred.";
}

// Gives httpStatusCode(404), or the case name with its fileURL and quoted message, or with the
// underlying error's debug form. Payload-free cases give the bare name, and the default branch
// covers the text-only cases through describeCase(name, text_).
std::string HubClientError::describe() const {
    std::string_view name = caseName(case_);
    switch (case_) {
        case Case::httpStatusCode:
            return std::string(name) + "(" + std::to_string(statusCode_) + ")";
        case Case::jsonSerialization:
            return std::string(name) + "(fileURL: " + fileURLText(fileURL_) + ", message: " +
                   foundation::debugQuoted(text_) + ")";
        case Case::networkError:
        case Case::fileSystemError:
            return std::string(name) + "(" + describeUnderlying(underlying_) + ")";
        case Case::authorizationRequired:
        case Case::parse:
        case Case::unexpectedError:
            return foundation::describeCase(name);
        default:
            return foundation::describeCase(name, text_);
    }
}

// The same fallback as rawValue: a value outside the enum is named "unexpectedError".
std::string_view HubClientError::caseName(Case errorCase) {
    switch (errorCase) {
        case Case::httpStatusCode:
            return "httpStatusCode";
        case Case::jsonSerialization:
            return "jsonSerialization";
        case Case::downloadError:
            return "downloadError";
        case Case::fileNotFound:
            return "fileNotFound";
        case Case::networkError:
            return "networkError";
        case Case::resourceNotFound:
            return "resourceNotFound";
        case Case::configurationMissing:
            return "configurationMissing";
        case Case::fileSystemError:
            return "fileSystemError";
        case Case::parseError:
            return "parseError";
        case Case::authorizationRequired:
            return "authorizationRequired";
        case Case::parse:
            return "parse";
        case Case::unexpectedError:
            return "unexpectedError";
    }
    return "unexpectedError";
}

std::string fileURLText(const std::filesystem::path& file) {
    // A relative path is made absolute against the current working directory before encoding, so
    // the same relative path gives different URLs from different working directories.
    const std::string path = file.is_absolute() ? file.string() : std::filesystem::absolute(file).string();
    return "file://" + foundation::percentEncodedPath(path, true);
}

}  // namespace hub::Hub
