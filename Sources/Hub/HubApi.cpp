/*
 * Talks to a hub's HTTP API. Settings (token, endpoint, download folder, offline mode) come from
 * explicit params, else from the environment or defaults. The client builds listing and resolve
 * URLs, lists a repository's files filtered by shell-style globs, and reads each file's metadata
 * from HEAD headers. GET requests use the shared session and turn any failure that is not already
 * a HubClientError into a download error. HEAD requests use a dedicated session that follows only
 * same-server redirects. The free functions in Hub forward to one shared client at revision
 * "main".
 */
#include "Hub/HubApi.hpp"

#include <fnmatch.h>

#include <charconv>
#include <iostream>
#include <unordered_set>

#include "Hub/YYJSONParser.hpp"
#include "Platform/Foundation/DecodingError.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/URL.hpp"

namespace hub {

namespace fs = std::filesystem;
using foundation::DecodingError;
using foundation::URLError;
using Hub::HubClientError;

namespace {

// Strips every trailing '\n' and '\r' but keeps interior ones, so "abc\r\n" becomes "abc" and
// "a\nb\n" becomes "a\nb".
std::string withoutTrailingLineEnds(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A token source's value: its text without a trailing line end, nothing when that leaves nothing.
std::optional<std::string> usableToken(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    std::string token = withoutTrailingLineEnds(std::move(*value));
    // A token of nothing but line ends, such as "\n", ends up empty and counts as absent, so the
    // search moves on to the next source.
    if (token.empty()) return std::nullopt;
    return token;
}

// Text that is not valid UTF-8 counts as no token, the same as an absent file, so the caller goes
// on to the next source.
std::optional<std::string> tokenFile(const fs::path& file) {
    auto text = foundation::readFileIfPresent(file);
    if (!text || !foundation::text::isValidUTF8(*text)) return std::nullopt;
    return text;
}

// The first non-empty token of: BM_TOKEN, BRINDLEMOOR_HUB_TOKEN, the file BM_TOKEN_PATH names, the file
// "token" in BM_HOME, ~/.cache/brindlemoor/token, ~/.brindlemoor/token.
std::optional<std::string> bmTokenFromEnv() {
    using foundation::environmentValue;
    // A variable that is set but empty, or holds only a line end, is skipped rather than ending
    // the search.
    for (const char* name : {"BM_TOKEN", "BRINDLEMOOR_HUB_TOKEN"})
        if (auto token = usableToken(environmentValue(name))) return token;
    // A FileError thrown anywhere in this block ends the search with no token, even for sources
    // not yet tried.
    try {
        // BM_TOKEN_PATH and BM_HOME may start with a tilde, which is expanded before the file is
        // read.
        if (auto path = environmentValue("BM_TOKEN_PATH"))
            if (auto token = usableToken(tokenFile(foundation::expandingTilde(*path)))) return token;
        if (auto home = environmentValue("BM_HOME"))
            if (auto token = usableToken(tokenFile(fs::path(foundation::expandingTilde(*home)) / "token"))) return token;
        const fs::path home = foundation::homeDirectory();
        for (const char* file : {".cache/brindlemoor/token", ".brindlemoor/token"})
            if (auto token = usableToken(tokenFile(home / file))) return token;
    } catch (const foundation::FileError&) {
        // No home folder: the sources below it yield nothing.
    }
    return std::nullopt;
}

// Any value of BM_ENDPOINT is taken unchanged, with no trimming or check; only when it is unset
// does the class default apply.
std::string bmEndpointFromEnv() {
    if (auto endpoint = foundation::environmentValue("BM_ENDPOINT")) return *endpoint;
    return std::string(HubApi::defaultEndpoint);
}

// Falls back to the system temp folder when the home folder cannot be found, so a missing home
// does not stop construction.
fs::path defaultDownloadBase() {
    try {
        return foundation::homeDirectory() / "Documents" / "brindlemoor";
    } catch (const foundation::FileError&) {
        return fs::temp_directory_path() / "brindlemoor";
    }
}

// asOneSegment asks for part to stay a single path segment, which is used for revisions; otherwise
// part may add several segments. A URL that cannot be built becomes URLError badURL carrying the
// base url.
std::string appended(const std::string& url, std::string_view part, bool asOneSegment) {
    auto result = foundation::appendingPathComponents(url, part, asOneSegment);
    if (!result) throw URLError(URLError::Code::badURL, url);
    return *result;
}

// The HEAD session follows a redirect only when its "Location" names a path on the same server, and
// keeps the method, so reading a file's metadata never downloads the file.
std::optional<URLRequest> relativeRedirect(const HTTPURLResponse& redirect, const URLRequest& original) {
    // Only 3xx answers redirect; for any other status the session returns that response as it is.
    if (redirect.statusCode < 300 || redirect.statusCode > 399) return std::nullopt;
    auto location = redirect.value("Location");
    // An empty "Location" points back at the same URL: following it would only go round.
    if (!location || location->empty()) return std::nullopt;
    auto reference = foundation::URLComponents::parse(*location);
    if (!reference || reference->host || !reference->scheme.empty()) return std::nullopt;
    auto target = foundation::resolvingURL(*location, original.url);
    // A target equal to the URL just answered would loop, so it is refused too.
    if (!target || *target == redirect.url) return std::nullopt;
    URLRequest next(*target);
    // Method and headers, including Authorization, are copied, so the follow-up is still a HEAD
    // carrying the same token.
    next.httpMethod = original.httpMethod;
    next.allHTTPHeaderFields = original.allHTTPHeaderFields;
    next.setValue(*target, "Location");
    // The follow-up uses a fixed 60-second timeout rather than the client's answerTimeout.
    next.timeoutInterval = 60;
    return next;
}

// One session is built on first use and shared by every client; httpHead sends all its requests
// through it.
std::shared_ptr<URLSession> redirectSession() {
    static const auto session = std::make_shared<URLSession>(URLSession::Configuration{.redirectPolicy = relativeRedirect});
    return session;
}

// highestSuccess is the top of the accepted range: 299 for GET and 399 for HEAD, so an unfollowed
// redirect counts as success there. 401/403 become authorizationRequired, 404 becomes fileNotFound
// named by the URL's last path component, and any other status, 1xx included, becomes
// httpStatusCode.
void checkStatus(const HTTPURLResponse& response, const std::string& url, int highestSuccess) {
    const int status = response.statusCode;
    if (status >= 200 && status <= highestSuccess) return;
    if (status == 401 || status == 403) throw HubClientError::authorizationRequired(status);
    if (status == 404) throw HubClientError::fileNotFound(foundation::lastPathComponent(url));
    throw HubClientError::httpStatusCode(status);
}

// An optional sign and decimal digits only, within 64 bits; a negative size is no size.
std::optional<int64_t> parseSize(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // A lone sign such as "-" is not a number.
    if (digits.empty()) return std::nullopt;
    // The digit check rejects text such as "12 " or "0x10" before parsing.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A value past the int64 maximum, such as 20 nines, is an error here and so gives no size.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Once the sign is removed, "-0" still yields 0 and "+7" yields 7, but "-5" yields nothing.
    if (negative && value != 0) return std::nullopt;
    return value;
}

// Removes every leading and trailing '/', so "//a/b/" becomes "a/b".
std::string trimmingSlashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

// --- EnvironmentError

HubApi::EnvironmentError::EnvironmentError(Case errorCase, std::string message)
    : case_(errorCase), message_(std::move(message)) {
    // what() is fixed at construction from describe(), so it carries both the case name and the
    // message.
    setWhat(describe());
}

std::string HubApi::EnvironmentError::localizedDescription() const {
    switch (case_) {
        case Case::invalidMetadataError: return "Invalid metadata: " + message_;
        case Case::offlineModeError: return "Offline mode error: " + message_;
        case Case::fileIntegrityError: return "File integrity check failed: " + message_;
        case Case::fileWriteError: return "Failed to write file: " + message_;
    }
    // Reached only when case_ holds a value outside the four listed cases.
    return message_;
}

std::string HubApi::EnvironmentError::describe() const {
    static constexpr const char* names[] = {"invalidMetadataError", "offlineModeError", "fileIntegrityError",
                                            "fileWriteError"};
    // names is indexed by the case's underlying value, so its order must match the declaration
    // order of Case.
    return foundation::describeCase(names[static_cast<int>(case_)], message_);
}

// --- Settings

HubApi::HubApi() : HubApi(Params{}) {}

// Each field set in params overrides its environment or default source; an empty optional selects
// the fallback.
HubApi::HubApi(Params params) {
    networkMonitor_ = params.networkMonitor ? std::move(params.networkMonitor) : NetworkMonitor::shared();
    // A given token replaces the environment search even when it is empty.
    bmToken = params.bmToken ? std::move(params.bmToken) : bmTokenFromEnv();
    // With CI_DISABLE_NETWORK_MONITOR equal to "1", only whether a token was found is printed to
    // stdout, never the token.
    if (foundation::environmentValue("CI_DISABLE_NETWORK_MONITOR") == "1")
        std::cout << (bmToken ? "✅ got token" : "🔴 NO TOKEN **") << std::endl;
    downloadBase = params.downloadBase ? std::move(*params.downloadBase) : defaultDownloadBase();
    endpoint = params.endpoint ? std::move(*params.endpoint) : bmEndpointFromEnv();
    useBackgroundSession = params.useBackgroundSession;
    useOfflineMode = params.useOfflineMode;
}

// The instance is built once, from environment and defaults, on the first call. Each call returns
// a copy, so changes to a copy do not reach later callers.
HubApi HubApi::shared() {
    static const HubApi client;
    return client;
}

// Trailing line ends are dropped first, and an empty result means no header at all. A CR, LF or
// NUL left inside would not fit on one header line, so it raises authorizationRequired instead of
// being sent.
std::optional<std::string> HubApi::authorizationValue(const std::optional<std::string>& token) {
    if (!token) return std::nullopt;
    std::string text = withoutTrailingLineEnds(*token);
    if (text.empty()) return std::nullopt;
    // The explicit length 3 keeps the NUL in the set; a plain C string literal would end before
    // it.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw HubClientError::authorizationRequired();
    return "Bearer " + text;
}

// An explicit useOfflineMode setting wins; otherwise the network monitor's current state decides,
// afresh on each call.
bool HubApi::isOffline() const {
    if (useOfflineMode) return *useOfflineMode;
    return networkMonitor_->state().shouldUseOfflineMode();
}

// --- Request URLs

std::string HubApi::listingURL(const Hub::Repo& repo, const std::string& revision) const {
    // Builds endpoint/api/<raw type>/<id>/revision/<revision>, with the revision kept as one
    // segment.
    std::string url = appended(endpoint, "api", false);
    url = appended(url, Hub::rawValue(repo.type), false);
    url = appended(url, repo.id, false);
    url = appended(url, "revision", false);
    return appended(url, revision, true);
}

std::string HubApi::resolveURL(const Hub::Repo& repo, const std::string& revision, const std::string& path) const {
    return resolveURL(endpoint, repo, revision, path);
}

// Model repos get no type segment, while other types put their raw type first:
// endpoint/[type/]id/resolve/revision/path. The path may span several segments, so "sub/file.json"
// keeps its folder.
std::string HubApi::resolveURL(const std::string& endpoint, const Hub::Repo& repo, const std::string& revision,
                               const std::string& path) {
    std::string url = endpoint;
    if (repo.type != Hub::RepoType::models) url = appended(url, Hub::rawValue(repo.type), false);
    url = appended(url, repo.id, false);
    url = appended(url, "resolve", false);
    url = appended(url, revision, true);
    return appended(url, path, false);
}

// --- Requests

std::pair<std::string, HTTPURLResponse> HubApi::httpGet(const std::string& url, std::stop_token stop) const {
    // Any failure that is not already a HubClientError is wrapped as downloadError with the
    // original exception attached. This covers URL errors from building the request as well as
    // transport errors.
    try {
        URLRequest request(url);
        request.timeoutInterval = answerTimeout;
        if (auto authorization = authorizationValue(bmToken)) request.setValue(*authorization, "Authorization");
        auto result = URLSession::shared()->data(request, stop);
        // Only 2xx counts as success for GET.
        checkStatus(result.second, url, 299);
        return result;
    } catch (const HubClientError&) {
        throw;
    } catch (const foundation::Error& error) {
        throw HubClientError::downloadError(error.localizedDescription(), std::current_exception());
    } catch (const std::exception& error) {
        throw HubClientError::downloadError(error.what(), std::current_exception());
    }
}

// Unlike httpGet, this lets failures propagate unwrapped.
HTTPURLResponse HubApi::httpHead(const std::string& url, std::stop_token stop) const {
    URLRequest request(url);
    request.timeoutInterval = answerTimeout;
    if (auto authorization = authorizationValue(bmToken)) request.setValue(*authorization, "Authorization");
    request.httpMethod = "HEAD";
    // Asking for identity encoding keeps Content-Length the size of the stored bytes rather than
    // of a compressed form.
    request.setValue("identity", "Accept-Encoding");
    // Sent through the redirect session, so only same-server redirects are followed and any other
    // 3xx comes back as the response.
    HTTPURLResponse response = redirectSession()->data(request, stop).second;
    checkStatus(response, url, 399);
    return response;
}

std::vector<std::string> HubApi::getFilenames(const Hub::Repo& repo, const std::string& revision,
                                              const std::vector<std::string>& globs, std::stop_token stop) const {
    auto [body, response] = httpGet(listingURL(repo, revision), stop);
    SiblingsResponse listing;
    // JSON syntax errors become DecodingError dataCorrupted; shape errors from
    // SiblingsResponse::decode pass through as they are.
    try {
        listing = SiblingsResponse::decode(foundation::JSONDocument::parse(body).root());
    } catch (const foundation::JSONError& error) {
        throw DecodingError(DecodingError::Case::dataCorrupted, "The given data was not valid JSON. " + error.localizedDescription());
    }
    std::vector<std::string> names;
    names.reserve(listing.siblings.size());
    for (Sibling& sibling : listing.siblings) names.push_back(std::move(sibling.rfilename));
    // With no globs, every listed file is returned in listing order, duplicates included.
    if (globs.empty()) return names;

    // A name is kept if any glob matches, at most once and in listing order. fnmatch with flags 0
    // lets '*' cross '/', so "*.json" also matches "sub/a.json".
    std::vector<std::string> matching;
    std::unordered_set<std::string> kept;
    for (std::string& name : names) {
        for (const std::string& glob : globs) {
            if (::fnmatch(glob.c_str(), name.c_str(), 0) != 0) continue;
            // The kept set drops a name the listing repeats; break stops at the first glob that
            // matches.
            if (kept.insert(name).second) matching.push_back(name);
            break;
        }
    }
    return matching;
}

std::vector<std::string> HubApi::getFilenames(const std::string& repoId, const std::vector<std::string>& globs,
                                              std::stop_token stop) const {
    // Repo-id overloads mean a models repo at revision "main".
    return getFilenames(Hub::Repo{repoId, Hub::RepoType::models}, "main", globs, stop);
}

std::vector<std::string> HubApi::getFilenamesMatching(const Hub::Repo& repo, const std::string& glob,
                                                      std::stop_token stop) const {
    return getFilenames(repo, "main", {glob}, stop);
}

std::vector<std::string> HubApi::getFilenamesMatching(const std::string& repoId, const std::string& glob,
                                                      std::stop_token stop) const {
    return getFilenames(Hub::Repo{repoId, Hub::RepoType::models}, "main", {glob}, stop);
}

// location is the Location header only for a 302; for other answers it is the response's final
// URL, which names the file's place after any followed relative redirects. A missing or empty
// value falls back to the requested url.
HubApi::FileMetadata HubApi::getFileMetadata(const std::string& url, std::stop_token stop) const {
    HTTPURLResponse response = httpHead(url, stop);
    FileMetadata metadata;
    std::optional<std::string> location =
        response.statusCode == 302 ? response.value("Location") : std::optional<std::string>(response.url);
    metadata.location = location && !location->empty() ? *location : url;
    metadata.commitHash = response.value("X-Repo-Commit");
    auto etag = response.value("X-Linked-Etag");
    // X-Linked-Etag is preferred over Etag, and whichever is used has its W/ prefix and quotes
    // removed.
    metadata.etag = normalizeEtag(etag ? etag : response.value("Etag"));
    auto size = response.value("X-Linked-Size");
    // The extra HEAD runs only when X-Linked-Size is missing, the answer is a 3xx, and its
    // location differs from url and is an absolute http(s) URL.
    if (!size && response.statusCode >= 300 && response.statusCode <= 399 && location && *location != url &&
        (location->starts_with("http://") || location->starts_with("https://"))) {
        // A mirror that redirects without announcing the size: the length of the answer where the bytes
        // are is the file's; the redirect's own is only that of its empty body.
        URLRequest follow(*location);
        follow.timeoutInterval = answerTimeout;
        follow.httpMethod = "HEAD";
        follow.setValue("identity", "Accept-Encoding");
        // Errors here propagate unwrapped; a non-2xx answer raises through checkStatus, naming the
        // target.
        const HTTPURLResponse final = URLSession::shared()->data(follow, stop).second;
        checkStatus(final, *location, 299);
        size = final.value("Content-Length");
    }
    // Size comes from X-Linked-Size, else from the follow-up's Content-Length, else from this
    // answer's Content-Length. A value parseSize rejects leaves size empty.
    metadata.size = parseSize(size ? size : response.value("Content-Length"));
    // The client's endpoint is passed so that refresh routes on the default endpoint are rewritten
    // to it.
    metadata.qolFileData = parseQolFileDataFromResponse(&response, endpoint);
    return metadata;
}

std::vector<HubApi::FileMetadata> HubApi::getFileMetadata(const Hub::Repo& repo, const std::string& revision,
                                                          const std::vector<std::string>& globs,
                                                          std::stop_token stop) const {
    // One HEAD per listed name, run in turn in listing order; the first failure aborts the whole
    // call with no partial result.
    std::vector<FileMetadata> result;
    for (const std::string& name : getFilenames(repo, revision, globs, stop))
        result.push_back(getFileMetadata(resolveURL(repo, revision, name), stop));
    return result;
}

std::vector<HubApi::FileMetadata> HubApi::getFileMetadataFrom(const std::string& repoId, const std::string& revision,
                                                              const std::vector<std::string>& globs,
                                                              std::stop_token stop) const {
    return getFileMetadata(Hub::Repo{repoId, Hub::RepoType::models}, revision, globs, stop);
}

std::vector<HubApi::FileMetadata> HubApi::getFileMetadataMatching(const Hub::Repo& repo, const std::string& revision,
                                                                  const std::string& glob, std::stop_token stop) const {
    return getFileMetadata(repo, revision, {glob}, stop);
}

std::vector<HubApi::FileMetadata> HubApi::getFileMetadataMatching(const std::string& repoId,
                                                                  const std::string& revision, const std::string& glob,
                                                                  std::stop_token stop) const {
    return getFileMetadataFrom(repoId, revision, {glob}, stop);
}

Config HubApi::whoami(std::stop_token stop) const {
    // Without a token, no request is made.
    if (!bmToken) throw HubClientError::authorizationRequired();
    auto [body, response] = httpGet(appended(appended(endpoint, "api", false), "whoami-v2", false), stop);
    foundation::JSONDocument document = foundation::JSONDocument::parse(body);
    // Valid JSON that is not an object, such as an array, is refused as a parse error. JSON syntax
    // errors pass through unconverted, unlike in getFilenames.
    if (!document.root().isObject()) throw HubClientError::parse();
    return Config::convertToBinaryDistinctKeys(document.root());
}

// Reads a local file; only parser errors are wrapped, with the path attached, while read errors
// pass through.
Config HubApi::configuration(const fs::path& fileURL) const {
    const std::string data = foundation::readFile(fileURL);
    try {
        return YYJSONParser::parseToConfig(data);
    } catch (const YYJSONParser::ParseError& error) {
        throw HubClientError::jsonParsingFailed(fileURL, error);
    }
}

Config HubApi::configuration(const std::string& fileName, const Hub::Repo& repo) const {
    return configuration(localRepoLocation(repo) / fileName);
}

std::optional<std::string> HubApi::getLinkURL(const HTTPURLResponse& response, std::string_view relation) {
    auto header = response.value("Link");
    if (!header) return std::nullopt;
    const std::string quoted = "rel=\"" + std::string(relation) + "\"";
    const std::string bare = "rel=" + std::string(relation);
    for (const std::string& rawPiece : foundation::text::split(*header, ",")) {
        std::string_view piece = rawPiece;
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        if (piece.empty()) continue;
        if (piece.find(quoted) == piece.npos && piece.find(bare) == piece.npos) continue;
        size_t open = piece.find('<');
        size_t close = piece.find('>');
        // A matching piece without a well-ordered <...> pair is skipped and the search goes on.
        if (open != piece.npos && close != piece.npos && open < close)
            return std::string(piece.substr(open + 1, close - open - 1));
    }
    return std::nullopt;
}

// Strips one W/ prefix and every leading and trailing double quote, so W/"abc" becomes abc; an
// absent etag stays absent.
std::optional<std::string> HubApi::normalizeEtag(const std::optional<std::string>& etag) {
    if (!etag) return std::nullopt;
    std::string_view text = *etag;
    if (text.substr(0, 2) == "W/") text.remove_prefix(2);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::string(text);
}

std::optional<HubApi::QolFileData> HubApi::parseQolFileDataFromResponse(const HTTPURLResponse* response,
                                                                       const std::optional<std::string>& endpoint) {
    // Needs both an x-qol-hash header and a route, taken from a qol-auth Link first and
    // X-Qol-Refresh-Route second; missing either gives nothing.
    if (!response) return std::nullopt;
    auto fileHash = response->value("x-qol-hash");
    if (!fileHash) return std::nullopt;
    auto route = getLinkURL(*response, "qol-auth");
    if (!route) route = response->value("X-Qol-Refresh-Route");
    if (!route) return std::nullopt;
    // In a route that starts with the default endpoint, every occurrence of that endpoint (end
    // slashes trimmed) is replaced by the given endpoint. With no endpoint given, the default
    // replaces itself and the route stays unchanged.
    if (route->rfind(defaultEndpoint, 0) == 0)
        route = foundation::text::replacingAll(*route, trimmingSlashes(defaultEndpoint),
                                               trimmingSlashes(endpoint ? *endpoint : defaultEndpoint));
    return QolFileData{*fileHash, *route};
}

// --- Listing bodies

void HubApi::Sibling::encode(foundation::JSONWriter& writer) const {
    // Writes {"rfilename": ...}, the shape decode reads back.
    writer.beginObject().field("rfilename", rfilename).endObject();
}

// Extra members are ignored; only rfilename is read, and it must be present and a string.
HubApi::Sibling HubApi::Sibling::decode(const foundation::JSONValue& json) {
    if (!json.isObject())
        throw DecodingError(DecodingError::Case::typeMismatch, "Expected to decode Dictionary but found another kind.");
    foundation::JSONValue name = json.member("rfilename");
    if (!name.exists())
        throw DecodingError(DecodingError::Case::keyNotFound, "No value associated with key \"rfilename\".");
    if (!name.isString())
        throw DecodingError(DecodingError::Case::typeMismatch, {"rfilename"},
                            "Expected to decode String but found another kind.");
    return Sibling{name.asString()};
}

void HubApi::SiblingsResponse::encode(foundation::JSONWriter& writer) const {
    writer.beginObject().key("siblings").beginArray();
    for (const Sibling& sibling : siblings) sibling.encode(writer);
    writer.endArray().endObject();
}

// Each item in siblings must decode as a Sibling, and the first bad item aborts with its
// DecodingError; other top-level members are ignored.
HubApi::SiblingsResponse HubApi::SiblingsResponse::decode(const foundation::JSONValue& json) {
    if (!json.isObject())
        throw DecodingError(DecodingError::Case::typeMismatch, "Expected to decode Dictionary but found another kind.");
    foundation::JSONValue list = json.member("siblings");
    if (!list.exists())
        throw DecodingError(DecodingError::Case::keyNotFound, "No value associated with key \"siblings\".");
    if (!list.isArray())
        throw DecodingError(DecodingError::Case::typeMismatch, {"siblings"},
                            "Expected to decode Array but found another kind.");
    SiblingsResponse response;
    for (const foundation::JSONValue& item : list.items()) response.siblings.push_back(Sibling::decode(item));
    return response;
}

// --- Convenience functions

namespace Hub {

// Forwards to a copy of the shared client at revision "main".
std::vector<std::string> getFilenames(const Repo& repo, const std::vector<std::string>& globs) {
    return HubApi::shared().getFilenames(repo, "main", globs);
}

std::vector<std::string> getFilenames(const std::string& repoId, const std::vector<std::string>& globs) {
    return HubApi::shared().getFilenames(repoId, globs);
}

std::vector<std::string> getFilenamesMatching(const Repo& repo, const std::string& glob) {
    return HubApi::shared().getFilenamesMatching(repo, glob);
}

std::vector<std::string> getFilenamesMatching(const std::string& repoId, const std::string& glob) {
    return HubApi::shared().getFilenamesMatching(repoId, glob);
}

// The snapshot forwarders use revision "main"; the handler type picks the matching ProgressHandler
// or ProgressSpeedHandler overload.
std::filesystem::path snapshot(const Repo& repo, const std::vector<std::string>& globs,
                               const HubApi::ProgressHandler& handler) {
    return HubApi::shared().snapshot(repo, "main", globs, handler);
}

std::filesystem::path snapshot(const Repo& repo, const std::vector<std::string>& globs,
                               const HubApi::ProgressSpeedHandler& handler) {
    return HubApi::shared().snapshot(repo, "main", globs, handler);
}

std::filesystem::path snapshot(const std::string& repoId, const std::vector<std::string>& globs,
                               const HubApi::ProgressHandler& handler) {
    return HubApi::shared().snapshot(repoId, "main", globs, handler);
}

std::filesystem::path snapshot(const std::string& repoId, const std::vector<std::string>& globs,
                               const HubApi::ProgressSpeedHandler& handler) {
    return HubApi::shared().snapshot(repoId, "main", globs, handler);
}

// The Matching variants wrap their single glob in a one-element list.
std::filesystem::path snapshotMatching(const Repo& repo, const std::string& glob,
                                       const HubApi::ProgressHandler& handler) {
    return HubApi::shared().snapshot(repo, "main", {glob}, handler);
}

std::filesystem::path snapshotMatching(const Repo& repo, const std::string& glob,
                                       const HubApi::ProgressSpeedHandler& handler) {
    return HubApi::shared().snapshot(repo, "main", {glob}, handler);
}

std::filesystem::path snapshotMatching(const std::string& repoId, const std::string& glob,
                                       const HubApi::ProgressHandler& handler) {
    return HubApi::shared().snapshot(repoId, "main", {glob}, handler);
}

std::filesystem::path snapshotMatching(const std::string& repoId, const std::string& glob,
                                       const HubApi::ProgressSpeedHandler& handler) {
    return HubApi::shared().snapshot(repoId, "main", {glob}, handler);
}

std::vector<HubApi::FileMetadata> getFileMetadata(const Repo& repo, const std::vector<std::string>& globs) {
    return HubApi::shared().getFileMetadata(repo, "main", globs);
}

std::vector<HubApi::FileMetadata> getFileMetadata(const std::string& repoId, const std::vector<std::string>& globs) {
    return HubApi::shared().getFileMetadataFrom(repoId, "main", globs);
}

std::vector<HubApi::FileMetadata> getFileMetadataMatching(const Repo& repo, const std::string& glob) {
    return HubApi::shared().getFileMetadataMatching(repo, "main", glob);
}

std::vector<HubApi::FileMetadata> getFileMetadataMatching(const std::string& repoId, const std::string& glob) {
    return HubApi::shared().getFileMetadataMatching(repoId, "main", glob);
}

// Takes a full file URL rather than a repo path.
HubApi::FileMetadata getFileMetadataFileURL(const std::string& fileURL) {
    return HubApi::shared().getFileMetadata(fileURL);
}

// The token comes only from the argument, never from the environment, while other settings still
// come from the environment and defaults. An empty token passes whoami's check but sends no
// Authorization header.
Config whoami(const std::string& token) { return HubApi(HubApi::Params{.bmToken = token}).whoami(); }

}  // namespace Hub

}  // namespace hub
