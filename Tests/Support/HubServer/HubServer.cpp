/*
 * Serves a folder tree over HTTP on two local ports so that tests can watch a client download from
 * a model hub: the main port answers listings, resolve URLs and redirects, and the storage port
 * serves the bytes that redirects point to. Both servers route every request through Impl::handle,
 * which logs it, applies any whole-answer fault, then parses the path and hands it to serveListing
 * or serveFile. Etags and commits are hashes of the files on disk, cached by size and modification
 * time, and changeEtags, setCommit and the other setters change what later answers say. All of
 * this shared state is guarded by one mutex, while `stopping` lets streaming bodies and stalled
 * requests end when the server stops, whether by stop(), the destructor or the watchdog once
 * `lifetime` passes. The free functions at the end are file and data helpers for the tests.
 */
#include "HubServer/HubServer.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Platform/Foundation/URL.hpp"

namespace hubtest {

namespace {

namespace fs = std::filesystem;

// Two lowercase hex digits per byte, high nibble first, so a 20-byte SHA-1 gives 40 characters.
std::string hex(const unsigned char* bytes, size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Digest of `prefix` followed by the file's bytes.
std::string digestFile(const EVP_MD* type, const std::string& prefix, const fs::path& file) {
    // The context is freed by the unique_ptr on every return path.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), type, nullptr);
    EVP_DigestUpdate(context.get(), prefix.data(), prefix.size());
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    // Reads 1 MiB at a time; the last read fails the stream, but gcount still gives the partial
    // count, so the file's tail is hashed before the loop ends.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hex(digest, length);
}

// One-shot hex digest of an in-memory string, used for salted etags and the commit hash.
std::string digestText(const EVP_MD* type, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, type, nullptr);
    return hex(digest, length);
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Joins parts[from, to) with '/'; an empty string when from equals to.
std::string joined(const std::vector<std::string>& parts, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (i > from) out += '/';
        out += parts[i];
    }
    return out;
}

// A file's place in the served tree, parsed from "[datasets|spaces/]<id>/resolve/<rev>/<path>".
struct FileAddress {
    // Stays "models" unless the path starts with "datasets" or "spaces".
    std::string type = "models";
    std::string id;
    std::string revision;
    std::string path;
    // The revision as it appeared in the request, still percent-encoded, so URLs built from it
    // round-trip the same text.
    std::string encodedRevision;
};

// Example: segments {"datasets","org","name","resolve","main","dir","f.bin"} from 0 give type
// "datasets", id "org/name", revision "main", path "dir/f.bin".
std::optional<FileAddress> parseResolve(const std::vector<std::string>& segments,
                                        const std::vector<std::string>& raw, size_t from) {
    FileAddress address;
    if (from < segments.size() && (segments[from] == "datasets" || segments[from] == "spaces")) {
        address.type = segments[from];
        ++from;
    }
    auto resolve = std::find(segments.begin() + static_cast<std::ptrdiff_t>(from), segments.end(), "resolve");
    size_t at = static_cast<size_t>(resolve - segments.begin());
    // Rejects a path with no "resolve", with nothing between the prefix and "resolve" (no id), or
    // with no segment after the revision (no file path).
    if (resolve == segments.end() || at == from || at + 2 >= segments.size()) return std::nullopt;
    address.id = joined(segments, from, at);
    address.revision = segments[at + 1];
    address.encodedRevision = raw[at + 1];
    address.path = joined(segments, at + 2, segments.size());
    return address;
}

// Faults that replace the whole answer, decided before the request is served.
bool isAnswer(const HubServer::Fault& fault) {
    using Kind = HubServer::Fault::Kind;
    // The remaining kinds act on a file's body and are taken later, in serveFile.
    return fault.kind == Kind::status || fault.kind == Kind::htmlPage || fault.kind == Kind::redirect ||
           fault.kind == Kind::silence;
}

// Compares byte by byte after tolower, so header names match whatever their case; different
// lengths never match.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Accepts only relative paths whose every segment is non-empty and neither "." nor "..", so
// "a//b", "a/" and "../x" are refused and a request cannot leave the repository folder.
bool isSafe(const std::string& relative) {
    if (relative.empty() || relative.front() == '/') return false;
    size_t start = 0;
    // The `<=` lets the segment after a trailing slash be checked: for "a/" the second pass reads
    // the empty segment and fails.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        std::string part = relative.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return relative.find('\0') == std::string::npos;
}

// One cached entry per file path, valid while size and modification time match.
struct Digests {
    uint64_t size = 0;
    fs::file_time_type modified;
    std::string blob;    // git-style SHA-1 of the bytes
    std::string sha256;
};

}  // namespace

// The server's state, shared by both servers' handler threads, the watchdog and the public
// methods.
struct HubServer::Impl {
    Options options;
    httplib::Server main;
    httplib::Server storage;
    std::thread mainThread;
    std::thread storageThread;
    std::thread watchdog;
    std::string baseURL;
    std::string storageURL;
    int mainPort = 0;
    int storagePort = 0;

    // Read without the mutex by streaming bodies and stalled handlers, which poll it every 10 ms.
    std::atomic<bool> stopping{false};
    std::mutex stopMutex;
    std::condition_variable stopCondition;

    // Guards every field below it; the helpers marked "Called with `mutex` held" rely on the
    // caller taking it.
    mutable std::mutex mutex;
    Redirect redirect = Redirect::none;
    std::vector<Fault> faults;
    // Raised by changeEtags; any value but 0 salts every etag and enters the commit hash.
    int generation = 0;
    std::optional<std::string> commitOverride;
    std::optional<std::string> listingOverride;
    std::vector<std::pair<std::string, Headers>> headerOverrides;
    std::vector<Request> log;
    size_t logStart = 0;  // the number of the first request in `log`
    // Counts every request since the start, clearRequests included, and is compared with
    // options.maximumRequests.
    size_t requestCount = 0;
    uint64_t bodyBytes = 0;
    // Mutable so the const etag and commit helpers can fill the cache.
    mutable std::map<std::string, Digests> digestCache;

    // Models live directly under the root, datasets and spaces under a folder of their type name.
    fs::path repositoryFolder(const std::string& type, const std::string& id) const {
        return type == "models" ? options.root / id : options.root / type / id;
    }

    // Called with `mutex` held.
    const Digests& digests(const fs::path& file) const {
        // Reading size and time first means a file rewritten with new bytes of the same size is
        // still rehashed when its modification time moved.
        const uint64_t size = fs::file_size(file);
        const auto modified = fs::last_write_time(file);
        Digests& entry = digestCache[file.string()];
        if (entry.blob.empty() || entry.size != size || entry.modified != modified) {
            // The blob etag hashes "blob <size>" plus a NUL byte ahead of the bytes, the header of
            // a git blob object.
            std::string header = "blob " + std::to_string(size);
            header.push_back('\0');
            entry.size = size;
            entry.modified = modified;
            entry.blob = digestFile(EVP_sha1(), header, file);
            // Small files get no SHA-256, which marks them as not linked in etags().
            entry.sha256 = size >= options.linkedThreshold ? digestFile(EVP_sha256(), "", file) : "";
        }
        return entry;
    }

    bool isLinked(const fs::path& file) const { return fs::file_size(file) >= options.linkedThreshold; }

    // Called with `mutex` held. The etag of a small file, and the SHA-256 etag of a stored one.
    std::pair<std::string, std::string> etags(const fs::path& file) const {
        const Digests& d = digests(file);
        // Generation 0 returns the plain hashes; otherwise both are rehashed with "generation N"
        // in front, so every etag changes while each stays tied to its file's bytes.
        if (generation == 0) return {d.blob, d.sha256};
        const std::string salt = "generation " + std::to_string(generation);
        return {digestText(EVP_sha1(), salt + d.blob), d.sha256.empty() ? "" : digestText(EVP_sha256(), salt + d.sha256)};
    }

    // Every regular file below `folder`, as sorted '/'-separated relative paths, so listings and
    // commits do not depend on directory order.
    std::vector<std::string> files(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).generic_string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Called with `mutex` held.
    std::string commit(const fs::path& folder) const {
        if (commitOverride) return *commitOverride;
        // The commit hashes the generation and every file's name with its etag, so it changes
        // whenever any file's bytes or the generation change.
        std::string text = std::to_string(generation);
        for (const std::string& name : files(folder)) text += "\n" + name + " " + etags(folder / name).first;
        return digestText(EVP_sha1(), text);
    }

    // Called with `mutex` held: the first fault that applies, its hit counted.
    std::optional<Fault> takeFault(const std::string& path, bool (*applies)(const Fault&)) {
        // Faults are tried in the order they were added; times 0 means used up, a negative times
        // never runs out, and a positive one is decremented on each hit.
        for (Fault& fault : faults) {
            if (fault.times == 0 || !applies(fault)) continue;
            // An empty pathContains matches every path.
            if (!fault.pathContains.empty() && path.find(fault.pathContains) == std::string::npos) continue;
            if (fault.times > 0) --fault.times;
            return fault;
        }
        return std::nullopt;
    }

    // `index` numbers requests since the start; those from before the last clearRequests count no more.
    void record(size_t index, int status, uint64_t bytes) {
        std::lock_guard lock(mutex);
        // Requests logged before the last clearRequests have index below logStart and are dropped,
        // so a body still streaming then does not touch the new log.
        if (index < logStart) return;
        // Status 0 leaves the logged status as it was; body streams use it to add only bytes.
        Request& entry = log[index - logStart];
        if (status != 0) entry.status = status;
        entry.bodyBytes += bytes;
        bodyBytes += bytes;
    }

    void handle(int port, const httplib::Request& request, httplib::Response& response);
    void serveListing(const std::vector<std::string>& segments, bool authorized, size_t index, httplib::Response& response);
    // With unauthorizedForMissingRepositories set, an unknown repository asked for without an
    // Authorization header gets 401 instead of 404.
    int missingRepositoryStatus(bool authorized) const {
        return options.unauthorizedForMissingRepositories && !authorized ? 401 : 404;
    }
    void serveFile(int port, const FileAddress& address, const httplib::Request& request, size_t index,
                   httplib::Response& response);
    void stop();
};

void HubServer::Impl::handle(int port, const httplib::Request& request, httplib::Response& response) {
    // Ranges are answered here, never by the library on top of what this handler decided.
    const_cast<httplib::Request&>(request).ranges.clear();

    std::string target = request.target;
    if (size_t question = target.find('?'); question != std::string::npos) target.resize(question);
    std::vector<std::string> raw;
    std::vector<std::string> segments;
    // Splits the target after its leading slash; "/a/b%20c" gives raw {"a","b%20c"} and segments
    // {"a","b c"}, "/" gives one empty segment, and a trailing slash adds an empty last segment.
    for (size_t start = 1; start <= target.size();) {
        size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        raw.push_back(target.substr(start, end - start));
        segments.push_back(foundation::percentDecoded(raw.back()));
        start = end + 1;
    }

    size_t index = 0;
    bool overLimit = false;
    std::optional<Fault> statusFault;
    // Fault patterns are matched against the whole decoded path, query removed.
    const std::string path = foundation::percentDecoded(target);
    {
        std::lock_guard lock(mutex);
        Request entry;
        entry.port = port;
        entry.method = request.method;
        entry.target = request.target;
        entry.path = path;
        if (request.has_header("Authorization")) entry.authorization = request.get_header_value("Authorization");
        if (request.has_header("Range")) entry.range = request.get_header_value("Range");
        // The absolute request number, still valid after clearRequests moved logStart.
        index = logStart + log.size();
        log.push_back(std::move(entry));
        // Once over the limit no fault is taken, so counted faults are not used up by refused
        // requests.
        overLimit = ++requestCount > options.maximumRequests;
        if (!overLimit)
            statusFault = takeFault(path, [](const Fault& f) { return isAnswer(f); });
    }
    // Sets the status, sets a JSON body when one is given, and logs both; a HEAD logs no body
    // bytes.
    auto answer = [&](int status, const std::string& body = "") {
        response.status = status;
        if (!body.empty()) response.set_content(body, "application/json");
        record(index, status, request.method == "HEAD" ? 0 : body.size());
    };

    // The limit is checked before authorization, so every request past it gets 503.
    if (overLimit) return answer(503, "{\"error\":\"Too many requests\"}");
    // Only the main port checks the token; the storage port answers redirected downloads without
    // it.
    if (options.requiredToken && port == mainPort) {
        if (!request.has_header("Authorization")) return answer(401, "{\"error\":\"Unauthorized\"}");
        if (request.get_header_value("Authorization") != "Bearer " + *options.requiredToken)
            return answer(403, "{\"error\":\"Forbidden\"}");
    }
    if (statusFault && statusFault->kind == Fault::Kind::htmlPage) {
        response.status = 200;
        const std::string page = "<!DOCTYPE html><html><body>Sign in to continue</body></html>";
        response.set_content(page, "text/html; charset=utf-8");
        record(index, 200, request.method == "HEAD" ? 0 : page.size());
        return;
    }
    if (statusFault && statusFault->kind == Fault::Kind::silence) {
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return answer(503);
    }
    if (statusFault && statusFault->kind == Fault::Kind::redirect) {
        response.set_header("Location", statusFault->location);
        return answer(302);
    }
    // A status fault answers its chosen status with a JSON error body.
    if (statusFault) return answer(statusFault->status, "{\"error\":\"Injected failure\"}");

    // The storage port serves only "/storage/<resolve path>", the form built by absolute
    // redirects.
    if (port == storagePort) {
        if (segments.empty() || segments[0] != "storage") return answer(404, "{\"error\":\"Not found\"}");
        auto address = parseResolve(segments, raw, 1);
        if (!address) return answer(404, "{\"error\":\"Not found\"}");
        return serveFile(port, *address, request, index, response);
    }
    // "/api/<type>/<id...>/revision/<rev>" with GET is a listing; the id may span several
    // segments.
    if (segments.size() >= 5 && segments[0] == "api" && segments[segments.size() - 2] == "revision") {
        if (request.method != "GET") return answer(405);
        return serveListing(segments, request.has_header("Authorization"), index, response);
    }
    // "/api/resolve-cache/..." is the target of relative redirects and is served like a plain
    // resolve path.
    const size_t from = segments.size() >= 2 && segments[0] == "api" && segments[1] == "resolve-cache" ? 2 : 0;
    auto address = parseResolve(segments, raw, from);
    if (!address) return answer(404, "{\"error\":\"Not found\"}");
    serveFile(port, *address, request, index, response);
}

void HubServer::Impl::serveListing(const std::vector<std::string>& segments, bool authorized, size_t index,
                                   httplib::Response& response) {
    // For "/api/models/org/name/revision/main" the type is "models" and the id "org/name"; the
    // revision is not read, so every revision lists the current files.
    const std::string type = segments[1];
    const std::string id = joined(segments, 2, segments.size() - 2);
    std::string body;
    int status = 200;
    {
        std::lock_guard lock(mutex);
        const fs::path folder = repositoryFolder(type, id);
        // An override body is sent with 200 even for a repository that does not exist.
        if (listingOverride) {
            body = *listingOverride;
        } else if ((type != "models" && type != "datasets" && type != "spaces") || !isSafe(id) ||
                   !fs::is_directory(folder)) {
            status = missingRepositoryStatus(authorized);
            body = "{\"error\":\"Repository not found\"}";
        } else {
            // The body holds the id, the commit sha and one rfilename entry per file in sorted
            // order.
            body = "{\"id\":" + jsonString(id) + ",\"sha\":" + jsonString(commit(folder)) + ",\"siblings\":[";
            bool first = true;
            for (const std::string& name : files(folder)) {
                if (!first) body += ",";
                first = false;
                body += "{\"rfilename\":" + jsonString(name) + "}";
            }
            body += "]}";
        }
    }
    response.status = status;
    response.set_content(body, "application/json");
    record(index, status, body.size());
}

void HubServer::Impl::serveFile(int port, const FileAddress& address, const httplib::Request& request, size_t index,
                                httplib::Response& response) {
    const fs::path folder = repositoryFolder(address.type, address.id);
    const fs::path file = folder / address.path;
    const bool head = request.method == "HEAD";
    // The repository check comes first, so a missing repository never reports a missing file.
    if (!isSafe(address.id) || !fs::is_directory(folder)) {
        response.status = missingRepositoryStatus(request.has_header("Authorization"));
        response.set_header("X-Error-Code", "RepoNotFound");
        record(index, response.status, 0);
        return;
    }
    // Missing files and unsafe paths both answer 404 with the EntryNotFound code and no body.
    if (!isSafe(address.path) || !fs::is_regular_file(file)) {
        response.status = 404;
        response.set_header("X-Error-Code", "EntryNotFound");
        record(index, 404, 0);
        return;
    }

    Headers headers;
    // Datasets and spaces carry their type in redirect and refresh URLs; models have no prefix.
    std::string repoPrefix = address.type == "models" ? "" : address.type + "/";
    Redirect mode;
    bool linked;
    uint64_t size;
    std::optional<Fault> fault;
    {
        std::lock_guard lock(mutex);
        mode = redirect;
        linked = isLinked(file);
        size = fs::file_size(file);
        auto [etag, sha256] = etags(file);
        // The commit, etags and linked-file headers are computed together under the lock, so one
        // answer never mixes two generations.
        headers.emplace_back("X-Repo-Commit", commit(folder));
        headers.emplace_back("ETag", "\"" + etag + "\"");
        if (linked) {
            headers.emplace_back("X-Linked-Etag", "\"" + sha256 + "\"");
            headers.emplace_back("X-Linked-Size", std::to_string(size));
            headers.emplace_back("x-qol-hash", sha256);
            headers.emplace_back("X-Qol-Refresh-Route", "/api/" + repoPrefix + address.id + "/qol-refresh/" +
                                                            address.encodedRevision + "/" + address.path);
        }
        // Each override whose pattern is in the file path replaces same-named headers in any case;
        // an empty value removes the header, and later overrides win.
        for (const auto& [pattern, extra] : headerOverrides) {
            if (address.path.find(pattern) == std::string::npos) continue;
            for (const auto& [name, value] : extra) {
                std::erase_if(headers, [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
                if (!value.empty()) headers.emplace_back(name, value);
            }
        }
        // A HEAD takes no body fault, so probing a file does not use up a fault meant for its
        // download.
        if (!head)
            fault = takeFault(address.path, [](const Fault& f) { return !isAnswer(f); });
    }
    for (const auto& [name, value] : headers) response.set_header(name, value);

    // The service answers a stored file's resolve URL with a redirect to where the bytes are.
    const bool onResolve = port == mainPort && request.path.rfind("/api/resolve-cache/", 0) != 0;
    // Linked files asked for on the main port's resolve path are redirected; requests already on
    // /api/resolve-cache/ or the storage port get the bytes.
    if (linked && onResolve && mode != Redirect::none) {
        const std::string rest = repoPrefix + address.id + "/resolve/" + address.encodedRevision + "/" +
                                 foundation::percentEncodedPath(address.path, true);
        response.status = 302;
        // Absolute mode points at the storage server, relative mode at /api/resolve-cache/ on this
        // server, each followed by the same path and revision.
        response.set_header("Location", mode == Redirect::absolute ? storageURL + "/storage/" + rest
                                                                    : "/api/resolve-cache/" + rest);
        record(index, 302, 0);
        return;
    }

    uint64_t start = 0;
    uint64_t end = size;  // exclusive
    int status = 200;
    std::optional<std::string> range;
    if (request.has_header("Range")) range = request.get_header_value("Range");
    // The ignoreRange faults serve the whole file with 200 even when a Range was asked.
    if (range && !(fault && (fault->kind == Fault::Kind::ignoreRange || fault->kind == Fault::Kind::ignoreRangeAndDrop))) {
        if (fault && fault->kind == Fault::Kind::rangeNotSatisfiable) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            record(index, 416, 0);
            return;
        }
        unsigned long long first = 0, last = 0;
        // Only "bytes=first-last" and "bytes=first-" forms are read; a header that does not match
        // is ignored and the whole file is sent with 200.
        int fields = std::sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last);
        if (fields >= 1) {
            if (first >= size) {
                response.status = 416;
                response.set_header("Content-Range", "bytes */" + std::to_string(size));
                record(index, 416, 0);
                return;
            }
            start = first;
            // "bytes=10-19" on 100 bytes gives start 10, end 20 and Content-Range "bytes
            // 10-19/100"; "bytes=90-500" keeps end at 100.
            if (fields == 2 && last + 1 < size) end = last + 1;
            status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) +
                                                     "/" + std::to_string(size));
        }
    }
    response.status = status;
    // The status is logged now; body bytes are added by the providers as they are sent.
    record(index, status, 0);

    // The provider and its release function share the descriptor, which is closed once when the
    // response is done; a failed open makes the provider give up at once.
    auto descriptor = std::make_shared<int>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fault && fault->kind == Fault::Kind::overlong) {
        // Chunked, so nothing tells the client where the file ends but what it was announced. Bounded
        // all the same (1 GiB past the file when `bytes` is 0), and it ends when the server stops.
        const uint64_t extra = fault->bytes ? fault->bytes : uint64_t(1) << 30;
        // Example: 100 file bytes and `bytes` 0 give a body of 100 + 2^30 bytes.
        const uint64_t total = (end - start) + extra;
        response.set_chunked_content_provider(
            "application/octet-stream",
            [this, descriptor, start, end, total, index](size_t offset, httplib::DataSink& sink) {
                if (*descriptor < 0 || stopping) return false;
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                // Chunks are at most 64 KiB; positions past the served range keep the 'x' filler.
                std::vector<char> buffer(std::min<uint64_t>(uint64_t(1) << 16, total - offset), 'x');
                size_t count = buffer.size();
                // A chunk that starts inside the range is cut at its end, so file bytes and filler
                // never share a chunk.
                if (start + offset < end) {
                    count = std::min<size_t>(count, static_cast<size_t>(end - start - offset));
                    if (::pread(*descriptor, buffer.data(), count, static_cast<off_t>(start + offset)) !=
                        static_cast<ssize_t>(count))
                        return false;
                }
                record(index, 0, count);
                return sink.write(buffer.data(), count);
            },
            [descriptor](bool) {
                if (*descriptor >= 0) ::close(*descriptor);
            });
        return;
    }
    // For drop, stall and ignoreRangeAndDrop, `bytes` counts from the start of the body sent, not
    // from the file's start.
    const uint64_t limit = fault && (fault->kind == Fault::Kind::dropAfterBytes || fault->kind == Fault::Kind::stall ||
                                     fault->kind == Fault::Kind::ignoreRangeAndDrop)
                               ? fault->bytes
                               : UINT64_MAX;
    const bool stall = fault && fault->kind == Fault::Kind::stall;
    // For corrupt, `bytes` is a position in the file, compared below with the absolute position of
    // each chunk.
    const std::optional<uint64_t> corrupted =
        fault && fault->kind == Fault::Kind::corrupt ? std::optional(fault->bytes) : std::nullopt;
    response.set_content_provider(
        static_cast<size_t>(end - start), "application/octet-stream",
        [this, descriptor, start, limit, stall, corrupted, index](size_t offset, size_t length,
                                                                  httplib::DataSink& sink) {
            if (*descriptor < 0 || stopping) return false;
            // Example: with limit 1000, the first call sends 1000 bytes and the next call, at
            // offset 1000, gives up or stalls.
            if (offset >= limit) {
                if (!stall) return false;
                while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return false;
            }
            // Reads at most 1 MiB per call and never crosses the limit.
            size_t count = std::min<size_t>({length, size_t(1) << 20, static_cast<size_t>(limit - offset)});
            std::vector<char> buffer(count);
            ssize_t got = ::pread(*descriptor, buffer.data(), count, static_cast<off_t>(start + offset));
            if (got <= 0) return false;
            const uint64_t first = start + offset;
            // Only the byte at that file position is inverted, and only when this chunk holds it;
            // a range that starts after it sends it unharmed.
            if (corrupted && *corrupted >= first && *corrupted < first + static_cast<uint64_t>(got))
                buffer[*corrupted - first] = static_cast<char>(~buffer[*corrupted - first]);
            // Counted before it is sent, so a client that has the bytes always finds them counted.
            record(index, 0, static_cast<uint64_t>(got));
            return sink.write(buffer.data(), static_cast<size_t>(got));
        },
        [descriptor](bool) {
            if (*descriptor >= 0) ::close(*descriptor);
        });
}

// Setting the flag under stopMutex means the watchdog either sees it before waiting or is woken by
// the notify, and a second call returns at once.
void HubServer::Impl::stop() {
    {
        std::lock_guard lock(stopMutex);
        if (stopping.exchange(true)) return;
    }
    stopCondition.notify_all();
    main.stop();
    storage.stop();
}

// Both servers are bound and their threads started before the constructor returns, so baseURL()
// can be used right away.
HubServer::HubServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    Impl* impl = impl_.get();
    // Every request is marked handled before routing, so the library's routes never answer.
    impl->main.set_pre_routing_handler([impl](const httplib::Request& request, httplib::Response& response) {
        impl->handle(impl->mainPort, request, response);
        return httplib::Server::HandlerResponse::Handled;
    });
    impl->storage.set_pre_routing_handler([impl](const httplib::Request& request, httplib::Response& response) {
        impl->handle(impl->storagePort, request, response);
        return httplib::Server::HandlerResponse::Handled;
    });
    // One request per connection ("Connection: close"), so stopping never waits for a client's pooled
    // connection to time out.
    impl->main.set_keep_alive_max_count(1);
    impl->storage.set_keep_alive_max_count(1);
    // Port 0 or less from the library means the bind failed, which the check below turns into an
    // exception.
    impl->mainPort = impl->main.bind_to_any_port("127.0.0.1");
    impl->storagePort = impl->storage.bind_to_any_port("127.0.0.1");
    if (impl->mainPort <= 0 || impl->storagePort <= 0) throw std::runtime_error("HubServer: cannot bind 127.0.0.1");
    impl->baseURL = "http://127.0.0.1:" + std::to_string(impl->mainPort);
    impl->storageURL = "http://127.0.0.1:" + std::to_string(impl->storagePort);
    impl->mainThread = std::thread([impl] { impl->main.listen_after_bind(); });
    impl->storageThread = std::thread([impl] { impl->storage.listen_after_bind(); });
    // Stops the server by itself once options.lifetime passes, unless stop() wakes it first.
    impl->watchdog = std::thread([impl] {
        std::unique_lock lock(impl->stopMutex);
        impl->stopCondition.wait_for(lock, impl->options.lifetime, [impl] { return impl->stopping.load(); });
        lock.unlock();
        impl->stop();
    });
    // Waits for both listen loops to run so the first request is not refused.
    while (!impl->main.is_running() || !impl->storage.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() wakes the watchdog, so all three joins finish.
HubServer::~HubServer() {
    impl_->stop();
    impl_->watchdog.join();
    impl_->mainThread.join();
    impl_->storageThread.join();
}

void HubServer::stop() { impl_->stop(); }

const std::string& HubServer::baseURL() const { return impl_->baseURL; }
const std::string& HubServer::storageURL() const { return impl_->storageURL; }

void HubServer::setRedirect(Redirect redirect) {
    std::lock_guard lock(impl_->mutex);
    impl_->redirect = redirect;
}

void HubServer::addFault(Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(std::move(fault));
}

void HubServer::clearFaults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

// Raises the generation, so every etag and commit after it differs from before.
void HubServer::changeEtags() {
    std::lock_guard lock(impl_->mutex);
    ++impl_->generation;
}

void HubServer::setCommit(std::optional<std::string> commit) {
    std::lock_guard lock(impl_->mutex);
    impl_->commitOverride = std::move(commit);
}

void HubServer::setListingBody(std::optional<std::string> body) {
    std::lock_guard lock(impl_->mutex);
    impl_->listingOverride = std::move(body);
}

// Overrides accumulate; there is no way to remove one.
void HubServer::setResponseHeaders(std::string pathContains, Headers headers) {
    std::lock_guard lock(impl_->mutex);
    impl_->headerOverrides.emplace_back(std::move(pathContains), std::move(headers));
}

std::vector<HubServer::Request> HubServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Moves logStart past the cleared entries and resets the byte total; requestCount is not reset, so
// the request limit still counts them.
void HubServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->logStart += impl_->log.size();
    impl_->log.clear();
    impl_->bodyBytes = 0;
}

uint64_t HubServer::bodyBytesSent() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->bodyBytes;
}

// `repoPath` is relative to the root, with "datasets/" or "spaces/" in front for those types;
// returns the SHA-256 etag for a linked file and the blob etag otherwise, as they are sent.
std::string HubServer::etag(const std::string& repoPath, const std::string& file) const {
    std::lock_guard lock(impl_->mutex);
    const fs::path path = impl_->options.root / repoPath / file;
    auto [etag, sha256] = impl_->etags(path);
    return sha256.empty() ? etag : sha256;
}

// The process id and a counter keep folders apart between processes and within one; remove_all
// clears anything left under the same name.
TemporaryFolder::TemporaryFolder() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("hub-tests-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

// Errors are ignored so the destructor never throws.
TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// Creates the missing parent folders and replaces any existing file.
std::filesystem::path TemporaryFolder::write(const fs::path& relative, const std::string& bytes) const {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

// 0 for a missing or unreadable file instead of throwing.
uint64_t fileSize(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : size;
}

// Size of the first ".incomplete" file found whose path contains "/<relative>.", or 0 when none is
// found or the walk fails.
uint64_t partialDownloadBytes(const fs::path& cache, const std::string& relative) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(cache, error), end; !error && it != end; it.increment(error)) {
        const std::string path = it->path().generic_string();
        if (it->path().extension() == ".incomplete" && path.find("/" + relative + ".") != std::string::npos)
            return it->file_size(error);
    }
    return 0;
}

// Entry names directly inside `folder`, sorted; empty when it cannot be read.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A xorshift sequence from a state derived from `seed`: the same seed gives the same bytes, and a
// longer size extends the same sequence.
std::string patternBytes(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out[i] = static_cast<char>(state);
    }
    return out;
}

}  // namespace hubtest
