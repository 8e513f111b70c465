/*
 * Tests of `HubApi::snapshot` against a loopback hub. The fixture writes a three-file repository,
 * and each test fetches it through a client, sometimes with faults set on the server: dropped or
 * stalled transfers, status codes, an HTML page, or a replaced listing. The tests then check the
 * cached folder, the progress reports, the requests the server logged and the errors of the
 * offline check. Clearing the server's request log between snapshots lets a test count only what
 * the later call fetched. A client made with `true` as its second argument works offline; with no
 * setting, the fixture's network monitor decides.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "LoopbackHub.hpp"

namespace {

using hub::HubApi;
using hub::NWPath;
using hub::Hub::Repo;
using hub::Hub::RepoType;
using hubtest::HubServer;
using Fault = HubServer::Fault;
namespace fs = std::filesystem;

// 21 << 20 is 22,020,096 bytes. The 3 MiB drop and the 12 MiB stall below both fall inside the
// file, so each interrupts a transfer already under way.
constexpr size_t kSnapshotWeightsSize = 21u << 20;  // three chunks of the transfer

class SnapshotTest : public hubnettests::LoopbackHub {
protected:
    // The weights are pattern bytes from seed 11, so a test can rebuild them to compare a cached
    // copy, or flip one byte to damage it.
    SnapshotTest() : weights(hubtest::patternBytes(kSnapshotWeightsSize, 11)) {
        repos.write("owner/model/config.json", "{\"model_type\":\"whisper\"}");
        repos.write("owner/model/tokenizer.json", "{}");
        repos.write("owner/model/weights/model.bin", weights);
    }

    // Returns the `EnvironmentError`'s localized text, or "passed" when the snapshot succeeds. Any
    // other exception escapes and fails the test.
    std::string offlineFailure(const HubApi& api, const std::vector<std::string>& globs = {}) const {
        try {
            api.snapshot(repo, "main", globs);
        } catch (const HubApi::EnvironmentError& error) {
            return error.localizedDescription();
        }
        return "passed";
    }
    // Adds 1 for each logged request whose method is GET, so listings and file fetches are counted
    // together.
    size_t gets() const {
        size_t count = 0;
        for (const auto& request : server.requests()) count += request.method == "GET";
        return count;
    }

    const Repo repo{"owner/model", RepoType::models};
    std::string weights;
};

TEST_F(SnapshotTest, FetchesTheMatchingFilesWithOverallProgress) {
    server.setRedirect(HubServer::Redirect::absolute);
    // One dropped connection after 3 MiB of the weights: the snapshot must resume it and still
    // return the whole file.
    server.addFault({.kind = Fault::Kind::dropAfterBytes, .bytes = 3u << 20, .pathContains = "model.bin", .times = 1});
    std::vector<double> fractions;
    std::vector<std::optional<double>> speeds;
    int64_t total = -1;
    fs::path folder;
    try {
        folder = client("secret").snapshot(
            repo, "main", {}, [&](const foundation::Progress& progress, std::optional<double> speed) {
                fractions.push_back(progress.fractionCompleted());
                speeds.push_back(speed);
                total = progress.totalUnitCount();
            });
    } catch (const foundation::Error& error) {
        FAIL() << error.describe();
    }
    EXPECT_EQ(folder, cache.path() / "models" / "owner" / "model");
    EXPECT_TRUE(readCached("owner/model", "weights/model.bin") == weights);
    EXPECT_EQ(readCached("owner/model", "config.json"), "{\"model_type\":\"whisper\"}");
    // The unit count is files, not bytes: three listed files give a total of 3.
    EXPECT_EQ(total, 3);
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.back(), 1.0);
    // The 1e-12 tolerance allows for floating-point error. A value of 1/3 shows that completing
    // config.json alone moves progress by one file's share, although the weights are far larger.
    EXPECT_NE(std::find_if(fractions.begin(), fractions.end(), [](double f) { return std::fabs(f - 1.0 / 3) < 1e-12; }),
              fractions.end())
        << "after the first file, one third whatever the sizes";
    // Listing order: config.json, tokenizer.json, weights/model.bin; only the weights report a speed.
    EXPECT_FALSE(speeds.front());
    EXPECT_TRUE(speeds.back()) << "the last speed stays";

    // The port is whatever follows the last ':' of the base URL. With absolute redirects, file
    // bytes come from another port, which must never see the token.
    const int servicePort = std::stoi(server.baseURL().substr(server.baseURL().rfind(':') + 1));
    for (const auto& request : server.requests()) {
        if (request.port == servicePort) EXPECT_EQ(request.authorization, "Bearer secret") << request.path;
        else EXPECT_EQ(request.authorization, std::nullopt) << "the token reached the storage host: " << request.path;
    }

    server.clearRequests();
    int calls = 0;
    // Both JSON files are cached at their listed sizes, so this snapshot should fetch nothing but
    // the listing.
    client("secret").snapshot(repo, "main", {"*.json"}, [&](const foundation::Progress&) { ++calls; });
    EXPECT_EQ(gets(), 1u) << "only the listing: every file is current";
    EXPECT_GE(calls, 1);
}

TEST_F(SnapshotTest, PatternsThatMatchNothingReportOnce) {
    int calls = 0;
    int64_t total = -1;
    const fs::path folder = client().snapshot(Repo{"owner/model", RepoType::models}, "main", {"*.missing"},
                                              [&](const foundation::Progress& progress) {
                                                  ++calls;
                                                  total = progress.totalUnitCount();
                                              });
    // With nothing matched, progress is still reported once, with a total of 0, and no folder is
    // created.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(total, 0);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SnapshotTest, OfflineChecksTheCacheWithoutTheNetwork) {
    const HubApi offline = client(std::nullopt, true);
    EXPECT_EQ(offlineFailure(offline), "Offline mode error: Repository not available locally");
    // An empty metadata folder moves the failure from "repository missing" to "no files".
    fs::create_directories(metadataFolder("owner/model"));
    EXPECT_EQ(offlineFailure(offline), "Offline mode error: No files available locally for this repository");

    client().snapshot(repo);
    server.clearRequests();
    EXPECT_EQ(offlineFailure(offline), "passed");

    fs::remove(metadataFolder("owner/model") / "config.json.metadata");
    EXPECT_EQ(offlineFailure(offline, {"weights/*"}), "Offline mode error: Metadata not available for config.json")
        << "every cached file is checked, matching or not";
    client().snapshot(repo);
    server.clearRequests();

    {
        std::string changed = weights;
        // Flipping one bit keeps the size, so only the hash check can tell the file changed.
        changed[12345] ^= 1;
        cache.write("models/owner/model/weights/model.bin", changed);
    }
    EXPECT_EQ(offlineFailure(offline), "File integrity check failed: Hash mismatch for model.bin");
    EXPECT_TRUE(server.requests().empty()) << "offline reached the service";
}

TEST_F(SnapshotTest, TheMonitorDecidesOnlyWhenTheSettingIsAbsent) {
    // With the path unsatisfied, a client with no setting goes offline without contacting the
    // server. An explicit `false` ignores the monitor and reaches the server.
    monitor->send({.status = NWPath::Status::unsatisfied});
    EXPECT_EQ(offlineFailure(client()), "Offline mode error: Repository not available locally");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(offlineFailure(client(std::nullopt, false)), "passed");
    EXPECT_FALSE(server.requests().empty());
    monitor->send({.status = NWPath::Status::satisfied});
    server.clearRequests();
    client().snapshot(repo);
    EXPECT_FALSE(server.requests().empty());
}

TEST_F(SnapshotTest, NamesThatWouldLeaveTheRepositoryFolderAreRefusedBeforeAnythingIsFetched) {
    // Six names: parent escapes, an absolute path, an empty segment, a "." segment, a trailing
    // "..", and an escaped NUL in the JSON.
    for (const char* name : {"../../escaped.json", "/etc/passwd", "a//b.json", "a/./b.json", "ok/..", "nul\\u0000.json"}) {
        server.setListingBody(std::string("{\"siblings\":[{\"rfilename\":\"config.json\"},{\"rfilename\":\"") + name +
                              "\"}]}");
        EXPECT_THROW(client().snapshot(repo), HubApi::EnvironmentError) << name;
    }
    // Six GETs means one listing per name and no file fetched for any of them.
    EXPECT_EQ(gets(), 6u) << "only listings";
    EXPECT_FALSE(fs::exists(cache.path() / "models"));
    // A repository id with ".." is refused as well.
    EXPECT_THROW(client().snapshot(Repo{"../owner", RepoType::models}), HubApi::EnvironmentError);
}

TEST_F(SnapshotTest, AStoppedSnapshotResumesWhereItStoppedAndFetchesOnlyTheRest) {
    // 12 << 20 is 12,582,912 bytes. The stall holds the connection open at that point, so the stop
    // token, not an error, ends the transfer.
    constexpr uint64_t cut = 12u << 20;
    server.addFault({.kind = Fault::Kind::stall, .bytes = cut, .pathContains = "model.bin", .times = 1});
    const fs::path partial = metadataFolder("owner/model") / "weights" /
                             ("model.bin." + server.etag("owner/model", "weights/model.bin") + ".incomplete");
    std::stop_source stop;
    // The watcher polls the partial file every 5 ms and requests the stop once it holds the cut.
    // The jthread's own stop token ends the loop if the snapshot returns first.
    std::jthread watcher([&](std::stop_token done) {
        while (!done.stop_requested() && hubtest::fileSize(partial) < cut)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.request_stop();  // the connection has stalled at the cut
    });
    // A stopped snapshot returns the folder instead of throwing. Only the weights are missing, and
    // the partial file keeps its bytes.
    const fs::path folder = client().snapshot(repo, "main", {}, HubApi::ProgressHandler{}, stop.get_token());
    watcher.request_stop();
    EXPECT_EQ(folder, cache.path() / "models" / "owner" / "model");
    EXPECT_FALSE(fs::exists(folder / "weights" / "model.bin"));
    EXPECT_EQ(hubtest::fileSize(partial), cut) << "every byte that arrived is kept";
    // The files that did arrive are not the repository.
    EXPECT_EQ(offlineFailure(client(std::nullopt, true)),
              "Offline mode error: weights/model.bin is not available locally: it must be fetched again");

    server.clearRequests();
    // A fresh client resumes from the partial file named by the weights' tag.
    client().snapshot(repo);
    EXPECT_TRUE(readCached("owner/model", "weights/model.bin") == weights);
    const auto get = server.requests().back();
    EXPECT_EQ(get.range, "bytes=" + std::to_string(cut) + "-");
    // The remainder is 22,020,096 − 12,582,912 = 9,437,184 bytes, sent from a range starting at
    // the cut.
    EXPECT_EQ(get.bodyBytes, kSnapshotWeightsSize - cut) << "more than the rest of the file was fetched";
}

// The network being up says nothing of the hub. Left to decide for itself, a client whose hub does not answer
// (or answers that it is failing) serves the cached copy when it passes the offline check; an answer about the
// repository, a client told never to work offline, and a cache that fails the check keep failing.
TEST_F(SnapshotTest, TheCachedCopyServesWhenTheHubCannotBeReached) {
    const fs::path folder = cache.path() / "models" / "owner" / "model";
    auto outcome = [&](const HubApi& api) -> std::string {
        try {
            return api.snapshot(repo) == folder ? "served" : "another folder";
        } catch (const foundation::Error& error) {
            return error.describe();
        }
    };

    // With nothing cached, a 503 on the listing surfaces unchanged as the hub's error.
    server.addFault({.kind = Fault::Kind::status, .status = 503, .pathContains = "/api/"});
    EXPECT_EQ(outcome(client()), "httpStatusCode(503)") << "nothing cached: the hub's error as it was";
    server.clearFaults();
    client().snapshot(repo);

    // Each case sets a single fault. A 5xx on the listing or on a file's metadata falls back to
    // the cache; a 404, 401 or 403 is an answer about the repository and is reported.
    struct Case {
        int status;
        const char* path;
        const char* expected;
    } cases[] = {
        {503, "/api/", "served"},
        {500, "tokenizer.json", "served"},  // the listing answered, a file's metadata did not
        {404, "/api/", "fileNotFound(\"main\")"},
        {401, "/api/", "authorizationRequired"},
        {403, "tokenizer.json", "authorizationRequired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " on " + c.path);
        server.clearFaults();
        server.addFault({.kind = Fault::Kind::status, .status = c.status, .pathContains = c.path});
        EXPECT_EQ(outcome(client()), c.expected);
    }
    server.clearFaults();
    server.addFault({.kind = Fault::Kind::htmlPage, .pathContains = "/api/"});
    // An HTML page where the listing's JSON should be counts as an unreachable hub.
    EXPECT_EQ(outcome(client()), "served") << "a captive network's page in place of the listing";
    server.clearFaults();

    // Once the server is stopped, no connection succeeds, which is what the expected "Could not
    // connect" text below relies on.
    server.stop();
    EXPECT_EQ(outcome(client()), "served") << "a hub that is down";
    // `rfind` with position 0 tests whether the description starts with "downloadError(".
    EXPECT_EQ(outcome(client(std::nullopt, false)).rfind("downloadError(", 0), 0u) << "never offline: the hub's error";

    // A cache that fails the check: the error is the check's, naming both causes.
    const std::string unreachable = "The hub could not be reached (Download failed: Could not connect to the server.) "
                                    "and the cached copy cannot be used: ";
    {
        std::string changed = weights;
        changed[12345] ^= 1;
        cache.write("models/owner/model/weights/model.bin", changed);
    }
    // The check's own message gains the unreachable-hub prefix, so both causes appear in one line.
    EXPECT_EQ(offlineFailure(client()), "File integrity check failed: " + unreachable + "Hash mismatch for model.bin");
    // Only `*.json` is checked, so the damaged weights do not fail this snapshot.
    EXPECT_EQ(offlineFailure(client(), {"*.json"}), "passed") << "only the files asked for are checked";
    // The good weights go back before the config metadata is removed, so the next failure comes
    // from that removal alone.
    cache.write("models/owner/model/weights/model.bin", weights);
    fs::remove(metadataFolder("owner/model") / "config.json.metadata");
    EXPECT_EQ(offlineFailure(client()), "Offline mode error: " + unreachable + "Metadata not available for config.json");
}

// Only a wrong size makes a snapshot fetch a cached file again (it never hashes what it reuses). After a model
// failed to load, its files are checked: a large file against its digest, a small one, which has none, is
// fetched again.
TEST_F(SnapshotTest, DamagedFilesAreDiscardedSoTheNextSnapshotFetchesThemAgain) {
    client().snapshot(repo);
    const std::string config = readCached("owner/model", "config.json");
    const std::string tokenizer = readCached("owner/model", "tokenizer.json");
    // Same-size junk: the next snapshot compares sizes only and keeps it.
    cache.write("models/owner/model/config.json", std::string(config.size(), '#'));
    std::string changed = weights;
    changed[kSnapshotWeightsSize / 2] ^= 1;
    cache.write("models/owner/model/weights/model.bin", changed);
    client().snapshot(repo);
    EXPECT_EQ(readCached("owner/model", "config.json"), std::string(config.size(), '#')) << "the same size is reused";

    // The damaged files are returned by name and removed. Sorting makes the comparison independent
    // of their order.
    std::vector<std::string> discarded = client().discardDamagedFiles(repo, {"config.json", "weights/*"});
    std::sort(discarded.begin(), discarded.end());
    EXPECT_EQ(discarded, (std::vector<std::string>{"config.json", "weights/model.bin"}));
    EXPECT_FALSE(fs::exists(cache.path() / "models/owner/model/weights/model.bin"));
    EXPECT_EQ(offlineFailure(client(std::nullopt, true), {"config.json"}), "passed") << "what stays still serves offline";
    EXPECT_EQ(offlineFailure(client(std::nullopt, true)),
              "Offline mode error: weights/model.bin is not available locally: it must be fetched again")
        << "a copy without the removed file is not the repository";

    server.clearRequests();
    client().snapshot(repo);
    EXPECT_EQ(readCached("owner/model", "config.json"), config);
    EXPECT_TRUE(readCached("owner/model", "weights/model.bin") == weights);
    EXPECT_EQ(readCached("owner/model", "tokenizer.json"), tokenizer);
    // One listing plus the two discarded files: the intact tokenizer is not fetched again.
    EXPECT_EQ(gets(), 3u) << "the listing and the two discarded files, nothing else";
    // Weights now match their digest, so nothing is discarded.
    EXPECT_EQ(client().discardDamagedFiles(repo, {"weights/*"}), std::vector<std::string>{}) << "a sound file stays";
}

}  // namespace
