// A newer snapshot of a folder fetched beside the cached copy in use, then put in its place whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "LoopbackHub.hpp"

namespace {

using hub::HubApi;
using hub::Hub::Repo;
using hub::Hub::RepoType;
using hubtest::HubServer;
using Fault = HubServer::Fault;
namespace fs = std::filesystem;

constexpr size_t kWeightsSize = 5u << 20;  // a stored file: its tag is its SHA-256

class StagedSnapshotTest : public hubnettests::LoopbackHub {
protected:
    StagedSnapshotTest() {
        repos.write("owner/models/tiny/config.json", "{\"n\":1}");
        repos.write("owner/models/tiny/weights.bin", hubtest::patternBytes(kWeightsSize, 1));
        repos.write("owner/models/small/config.json", "{\"n\":2}");
    }
    fs::path live(const std::string& name) const { return cache.path() / "models/owner/models" / name; }
    std::vector<std::string> gets() const {
        std::vector<std::string> paths;
        for (const auto& request : server.requests())
            if (request.method == "GET" && !request.path.starts_with("/api/")) paths.push_back(request.path);
        return paths;
    }
    static ino_t inode(const fs::path& file) {
        struct stat status {};
        return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
    }
    const Repo repo{"owner/models", RepoType::models};
    const std::vector<std::string> tiny{"tiny/config.json", "tiny/weights.bin"};
    const fs::path staging = cache.path() / ".next" / "tiny";
};

TEST_F(StagedSnapshotTest, OnlyTheChangedFileIsFetchedBesideTheCopyInUseWhichIsReplacedWhole) {
    const HubApi api = client();
    api.snapshot(repo, "main", {"tiny/*"});
    api.snapshot(repo, "main", {"small/*"});
    const ino_t weightsInode = inode(live("tiny/weights.bin"));

    // The hub holds what the cache does: metadata requests only, and nothing staged differs.
    server.clearRequests();
    EXPECT_TRUE(api.isCachedCopyCurrent(repo, "main", tiny));
    EXPECT_FALSE(api.snapshotBeside(repo, "main", {"tiny/*"}, staging));
    EXPECT_TRUE(gets().empty());
    fs::remove_all(staging);

    // A new upload changes one file; another file the listing now names is new.
    repos.write("owner/models/tiny/config.json", "{\"n\":10}");
    repos.write("owner/models/tiny/extra.json", "{}");
    EXPECT_FALSE(api.isCachedCopyCurrent(repo, "main", tiny));
    server.clearRequests();
    EXPECT_TRUE(api.snapshotBeside(repo, "main", {"tiny/*"}, staging));
    std::vector<std::string> fetched = gets();
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{"/owner/models/resolve/main/tiny/config.json",
                                                 "/owner/models/resolve/main/tiny/extra.json"}));
    // The copy in use is as it was, byte for byte and file for file.
    EXPECT_EQ(readCached("owner/models", "tiny/config.json"), "{\"n\":1}");
    EXPECT_FALSE(fs::exists(live("tiny/extra.json")));
    EXPECT_EQ(inode(live("tiny/weights.bin")), weightsInode);
    EXPECT_NO_THROW(api.cachedSnapshot(repo, {"tiny/*"}));

    api.swapInStaged(repo, "tiny", staging);
    EXPECT_EQ(readCached("owner/models", "tiny/config.json"), "{\"n\":10}");
    EXPECT_EQ(readCached("owner/models", "tiny/extra.json"), "{}");
    EXPECT_EQ(inode(live("tiny/weights.bin")), weightsInode) << "an unchanged file was copied";
    EXPECT_FALSE(fs::exists(staging));
    // Data, metadata and record agree, for this folder and the other.
    EXPECT_NO_THROW(api.cachedSnapshot(repo, {"tiny/*"}));
    EXPECT_NO_THROW(api.cachedSnapshot(repo, {"small/*"}));
    EXPECT_TRUE(api.isCachedCopyCurrent(repo, "main", {"tiny/config.json", "tiny/extra.json", "tiny/weights.bin"}));
    fs::remove(live("tiny/extra.json"));
    EXPECT_FALSE(api.hasCachedCopy(repo, {"tiny/*"})) << "the record does not name the file the newer listing added";
    EXPECT_TRUE(api.hasCachedCopy(repo, {"small/*"}));
}

// A transfer stopped half-way leaves the copy in use untouched; the next staging resumes it. A staging
// whose swap was cut short is not trusted.
TEST_F(StagedSnapshotTest, AStopLeavesTheCopyInUseAndTheNextStagingResumes) {
    const HubApi api = client();
    api.snapshot(repo, "main", {"tiny/*"});
    const std::string before = readCached("owner/models", "tiny/weights.bin");
    repos.write("owner/models/tiny/weights.bin", hubtest::patternBytes(kWeightsSize, 2));

    constexpr uint64_t sent = 256u << 10;
    server.addFault({.kind = Fault::Kind::stall, .bytes = sent, .pathContains = "weights.bin", .times = 1});
    std::stop_source stop;
    std::thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (hubtest::partialDownloadBytes(staging, "tiny/weights.bin") < sent && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop.request_stop();
    });
    EXPECT_FALSE(api.snapshotBeside(repo, "main", {"tiny/*"}, staging, {}, stop.get_token()));
    watcher.join();
    ASSERT_GE(hubtest::partialDownloadBytes(staging, "tiny/weights.bin"), sent);
    EXPECT_TRUE(readCached("owner/models", "tiny/weights.bin") == before);
    EXPECT_EQ(hubtest::partialDownloadBytes(cache.path() / "models", "tiny/weights.bin"), 0u);

    server.clearRequests();
    EXPECT_TRUE(api.snapshotBeside(repo, "main", {"tiny/*"}, staging));
    std::vector<std::string> ranges;
    for (const auto& request : server.requests())
        if (request.method == "GET" && request.path.ends_with("weights.bin")) ranges.push_back(request.range.value_or(""));
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=" + std::to_string(sent) + "-"}));

    // A swap cut short between its steps: the staging is started afresh.
    foundation::writeFileAtomically(staging / ".swapping", "");
    server.clearRequests();
    EXPECT_TRUE(api.snapshotBeside(repo, "main", {"tiny/*"}, staging));
    ASSERT_EQ(gets().size(), 1u);
    api.swapInStaged(repo, "tiny", staging);
    EXPECT_TRUE(readCached("owner/models", "tiny/weights.bin") == hubtest::patternBytes(kWeightsSize, 2));
    EXPECT_NO_THROW(api.cachedSnapshot(repo, {"tiny/*"}));
}

}  // namespace
