// A newer snapshot of a folder fetched beside the cached copy in use, then put in its place whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "ChildProcess/ChildProcess.hpp"
#include "LoopbackHub.hpp"

namespace {

using hub::HubApi;
using hub::Hub::Repo;
using hub::Hub::RepoType;
using hubtest::HubServer;
using Fault = HubServer::Fault;
namespace fs = std::filesystem;

constexpr size_t kStagedWeightsSize = 5u << 20;  // a stored file: its tag is its SHA-256

class StagedSnapshotTest : public hubnettests::LoopbackHub {
protected:
    // Some tests start a process per step of a swap: under the race checker they take longer than the
    // server's usual two minutes, so it lives as long as a test may run.
    StagedSnapshotTest() : LoopbackHub({.lifetime = std::chrono::seconds(300)}) {
        repos.write("owner/models/tiny/config.json", "{\"n\":1}");
        repos.write("owner/models/tiny/weights.bin", hubtest::patternBytes(kStagedWeightsSize, 1));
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
    repos.write("owner/models/tiny/weights.bin", hubtest::patternBytes(kStagedWeightsSize, 2));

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
    EXPECT_TRUE(readCached("owner/models", "tiny/weights.bin") == hubtest::patternBytes(kStagedWeightsSize, 2));
    EXPECT_NO_THROW(api.cachedSnapshot(repo, {"tiny/*"}));
}

// Every entry below `folder` (links as "-> target", folders as "/", a large file by its SHA-256), for
// comparing a folder byte for byte.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().lexically_relative(folder).generic_string();
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) found[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status)) found[name] = "/";
        else {
            const std::string bytes = foundation::readFile(it->path());
            found[name] = bytes.size() <= 256 ? bytes : std::to_string(bytes.size()) + " bytes, SHA-256 " + HubApi::computeFileHash(it->path());
        }
    }
    return found;
}

// A swap ended after any of its steps, on a file system that exchanges folders in one step and on one
// that cannot (the old folder steps aside between two renames): the next start finds the new copy whole
// under the folder's name, with its metadata and record, offline too.
TEST_F(StagedSnapshotTest, ASwapEndedAfterAnyStepLeavesOneWholeModelForTheNextStart) {
    struct Ended {};
    const std::string oldConfig = "{\"n\":1}", newConfig = "{\"n\":10}";
    // Just above the size from which the hub gives a file its SHA-256 as its tag.
    const std::string oldWeights = hubtest::patternBytes((1u << 20) + 4096, 1), newWeights = hubtest::patternBytes((1u << 20) + 4096, 2);
    for (const bool exchange : {true, false}) {
        bool completed = false;
        for (int endAfter = 1; !completed && endAfter < 32; ++endAfter) {
            SCOPED_TRACE((exchange ? "exchange, ended after step " : "two renames, ended after step ") +
                         std::to_string(endAfter));
            fs::remove_all(cache.path() / "models");
            fs::remove_all(cache.path() / ".next");
            repos.write("owner/models/tiny/config.json", oldConfig);
            repos.write("owner/models/tiny/weights.bin", oldWeights);
            fs::remove(repos.path() / "owner/models/tiny/extra.json");
            const HubApi api = client();
            api.snapshot(repo, "main", {"tiny/*"});
            repos.write("owner/models/tiny/config.json", newConfig);
            repos.write("owner/models/tiny/weights.bin", newWeights);
            repos.write("owner/models/tiny/extra.json", "{}");
            ASSERT_TRUE(api.snapshotBeside(repo, "main", {"tiny/*"}, staging));

            int steps = 0;
            const auto step = [&] {
                if (++steps == endAfter) throw Ended{};
            };
            HubApi::SwapOptions options{.folders = {.exchange = exchange,
                                                    .afterFallbackStep = [&](foundation::FolderSwapFallbackStep) { step(); }},
                                        .afterStep = [&](HubApi::SwapStep) { step(); }};
            try {
                api.swapInStaged(repo, "tiny", staging, options);
                completed = true;
            } catch (const Ended&) {
            }

            // The next start: a new client, offline.
            const HubApi next = client(std::nullopt, true);
            // The marker is looked at before the call that removes it (the two sides of one comparison
            // are evaluated in either order).
            const bool underWay = fs::exists(staging / ".swap-under-way");
            EXPECT_EQ(next.finishInterruptedSwap(staging), underWay);
            EXPECT_FALSE(fs::exists(staging));
            EXPECT_NO_THROW(next.snapshot(repo, "main", {"tiny/*"}));
            EXPECT_NO_THROW(next.cachedSnapshot(repo, {"tiny/*"}));
            EXPECT_TRUE(next.hasCachedCopy(repo, {"tiny/*"}));
            const std::string config = readCached("owner/models", "tiny/config.json");
            const bool isNew = config == newConfig;
            // Every step comes after the swap's marker, and the staged copy was whole from then on: the
            // next start finishes the swap with the new copy in place.
            EXPECT_TRUE(isNew) << config;
            EXPECT_TRUE(readCached("owner/models", "tiny/weights.bin") == (isNew ? newWeights : oldWeights));
            EXPECT_EQ(fs::exists(live("tiny/extra.json")), isNew);
            EXPECT_TRUE(isNew || !completed);
            EXPECT_FALSE(fs::exists(live("tiny/.swapped")));
            // Nothing of the swap is left beside the folders in use.
            std::set<std::string> entries, metadataEntries;
            for (const auto& entry : fs::directory_iterator(cache.path() / "models/owner/models"))
                entries.insert(entry.path().filename());
            for (const auto& entry : fs::directory_iterator(metadataFolder("owner/models")))
                metadataEntries.insert(entry.path().filename());
            EXPECT_EQ(entries, (std::set<std::string>{".cache", "tiny"}));
            EXPECT_EQ(metadataEntries, (std::set<std::string>{"tiny"}));
            // The record names what the newer listing holds, not the older one's files.
            fs::remove(live("tiny/extra.json"));
            EXPECT_FALSE(next.hasCachedCopy(repo, {"tiny/*"})) << "the record does not name the file the newer listing added";
        }
        EXPECT_TRUE(completed);
    }
}

// The entries beside the copies in use, and those of the metadata folder: only the folder itself, when
// nothing of a swap is left.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// Another process's update of the folder, stopped at any point from its staged snapshot to the end of its
// swap (a file system that exchanges folders, and one that cannot): a start of this process meanwhile
// leaves it alone (neither finishes nor undoes anything, nor stages over it), and that process's swap then
// ends as it would have. Killed there instead, its swap is the next start's to finish: the newer pair in
// place, or (killed before its swap began) the older one, never one of each, served offline, with nothing
// of the swap or the staging left.
TEST_F(StagedSnapshotTest, AnotherProcesssSwapIsLeftAloneWhileItRunsAndFinishedOnceItDies) {
    const std::string oldConfig = "{\"n\":1}", newConfig = "{\"n\":10}";
    const std::string oldWeights = hubtest::patternBytes((1u << 20) + 4096, 1), newWeights = hubtest::patternBytes((1u << 20) + 4096, 2);
    for (const bool exchange : {true, false}) {
        bool completed = false;
        for (int stopAfter = 0; !completed && stopAfter < 32; ++stopAfter) {
            // Going on from a step is the same whichever way the folders move: once is enough.
            for (const bool dies : exchange ? std::vector<bool>{true, false} : std::vector<bool>{true}) {
                SCOPED_TRACE(std::string(exchange ? "exchange" : "two renames") + ", stopped after step " +
                             std::to_string(stopAfter) + (dies ? ", then killed" : ", then going on"));
                fs::remove_all(cache.path() / "models");
                fs::remove_all(cache.path() / ".next");
                repos.write("owner/models/tiny/config.json", oldConfig);
                repos.write("owner/models/tiny/weights.bin", oldWeights);
                const HubApi api = client();
                api.snapshot(repo, "main", {"tiny/*"});
                repos.write("owner/models/tiny/config.json", newConfig);
                repos.write("owner/models/tiny/weights.bin", newWeights);

                testsupport::ChildProcess other({QUORVEL_STAGED_UPDATE, cache.path().string(), server.baseURL(),
                                                 staging.string(), "owner/models", "tiny/*", "tiny", exchange ? "1" : "0",
                                                 std::to_string(stopAfter)});
                const std::optional<std::string> said = other.readLine();
                ASSERT_TRUE(said == "stopped" || said == "done") << said.value_or("nothing");
                if (said == "done") {
                    EXPECT_EQ(other.wait(), 0);
                    completed = true;
                    break;
                }
                // Once the swap has begun, a staging without its marker holds nothing but its hold: were it
                // killed here, no start would take the staging for a download to resume.
                if (stopAfter > 0 && !fs::exists(staging / ".swap-under-way")) {
                    for (const std::string& name : namesIn(staging)) EXPECT_EQ(name, ".staging.lock");
                }
                // A start of this process meanwhile, offline and online.
                const auto before = contents(cache.path());
                EXPECT_FALSE(client(std::nullopt, true).finishInterruptedSwap(staging));
                EXPECT_THROW(api.snapshotBeside(repo, "main", {"tiny/*"}, staging), foundation::FileError);
                EXPECT_EQ(contents(cache.path()), before) << "another process's swap was touched";

                std::vector<std::string> notices;
                HubApi next = client(std::nullopt, true);
                next.notices = [&](const std::string& line) { notices.push_back(line); };
                if (dies) {
                    other.kill();
                    next.finishInterruptedSwap(staging);
                } else {
                    other.writeLine("go");
                    EXPECT_EQ(other.readLine(), "done");
                    EXPECT_EQ(other.wait(), 0);
                    EXPECT_FALSE(next.finishInterruptedSwap(staging));
                }
                // Killed with its snapshot staged and its swap not begun: the staging is a download to resume.
                const bool swapBegun = stopAfter > 0 || !dies;
                EXPECT_EQ(fs::exists(staging), !swapBegun);
                EXPECT_NO_THROW(next.cachedSnapshot(repo, {"tiny/*"})) << "the files and their metadata are not one pair";
                EXPECT_EQ(readCached("owner/models", "tiny/config.json"), swapBegun ? newConfig : oldConfig);
                EXPECT_TRUE(readCached("owner/models", "tiny/weights.bin") == (swapBegun ? newWeights : oldWeights));
                EXPECT_FALSE(fs::exists(live("tiny/.swapped")));
                EXPECT_EQ(namesIn(cache.path() / "models/owner/models"), (std::set<std::string>{".cache", "tiny"}));
                EXPECT_EQ(namesIn(metadataFolder("owner/models")), (std::set<std::string>{"tiny"}));
                // One line says the newer copy is in place when this start put it there.
                for (const std::string& line : notices)
                    EXPECT_EQ(line, "[Hub] Finished the swap of owner/models/tiny that ended part-way: the newer copy is in place");
                if (!swapBegun) {
                    // The next update resumes it: nothing is fetched again.
                    server.clearRequests();
                    EXPECT_TRUE(api.snapshotBeside(repo, "main", {"tiny/*"}, staging));
                    EXPECT_TRUE(gets().empty());
                    api.swapInStaged(repo, "tiny", staging);
                    EXPECT_TRUE(readCached("owner/models", "tiny/weights.bin") == newWeights);
                    EXPECT_FALSE(fs::exists(staging));
                }
            }
        }
        EXPECT_TRUE(completed);
    }
}

// The staging goes with its marker last, so that a staging without its marker is only ever a download: a
// staging that cannot be emptied (here a tree deeper than any removal goes, standing for anything that
// cannot be removed) keeps its marker after the swap, and each start takes it for the swap it was, with
// the newer copy in place, rather than for a download to resume; once it can be emptied, a start removes
// it whole. At every step, a staging without its marker holds nothing but its hold.
TEST_F(StagedSnapshotTest, AStagingKeepsItsMarkerUntilNothingElseIsLeftInIt) {
    const HubApi api = client();
    api.snapshot(repo, "main", {"tiny/*"});
    repos.write("owner/models/tiny/config.json", "{\"n\":10}");
    ASSERT_TRUE(api.snapshotBeside(repo, "main", {"tiny/*"}, staging));
    fs::path deep = staging / "stuck";
    for (int level = 0; level < 160; ++level) deep /= "d";
    fs::create_directories(deep);
    const auto unmarkedHoldsNothing = [&] {
        if (fs::exists(staging / ".swap-under-way")) return;
        for (const std::string& name : namesIn(staging)) EXPECT_EQ(name, ".staging.lock") << "an unmarked staging holds it";
    };
    api.swapInStaged(repo, "tiny", staging, {.afterStep = [&](HubApi::SwapStep) { unmarkedHoldsNothing(); }});
    EXPECT_EQ(readCached("owner/models", "tiny/config.json"), "{\"n\":10}");
    EXPECT_TRUE(fs::exists(staging / ".swap-under-way"));

    for (const bool stuck : {true, false}) {
        SCOPED_TRACE(stuck ? "the staging cannot be emptied" : "the staging can be emptied");
        if (!stuck) fs::remove_all(staging / "stuck");
        const HubApi next = client(std::nullopt, true);
        EXPECT_TRUE(next.finishInterruptedSwap(staging));
        EXPECT_EQ(fs::exists(staging), stuck);
        if (stuck) {
            EXPECT_TRUE(fs::exists(staging / ".swap-under-way"));
        }
        EXPECT_NO_THROW(next.cachedSnapshot(repo, {"tiny/*"}));
        EXPECT_EQ(readCached("owner/models", "tiny/config.json"), "{\"n\":10}");
    }
}

// One line says which copy a start left in place: the newer one when it finished the swap, the older one
// when the swap had no whole newer copy to finish with (the staged metadata lost here, the newer data
// already in place).
TEST_F(StagedSnapshotTest, TheLineAboutASwapAStartEndedSaysWhichCopyIsInPlace) {
    struct Ended {};
    struct Row {
        const char* what;
        bool metadataLost;
        std::string config, line;
    };
    const Row rows[] = {
        {"the newer pair whole", false, "{\"n\":10}",
         "[Hub] Finished the swap of owner/models/tiny that ended part-way: the newer copy is in place"},
        {"the newer metadata lost", true, "{\"n\":1}",
         "[Hub] The swap of owner/models/tiny that ended part-way had no whole newer copy: the older copy is back in place"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(cache.path() / "models");
        fs::remove_all(cache.path() / ".next");
        repos.write("owner/models/tiny/config.json", "{\"n\":1}");
        const HubApi api = client();
        api.snapshot(repo, "main", {"tiny/*"});
        repos.write("owner/models/tiny/config.json", "{\"n\":10}");
        ASSERT_TRUE(api.snapshotBeside(repo, "main", {"tiny/*"}, staging));
        EXPECT_THROW(api.swapInStaged(repo, "tiny", staging, {.afterStep = [](HubApi::SwapStep done) {
                                           if (done == HubApi::SwapStep::dataInPlace) throw Ended{};
                                       }}),
                     Ended);
        if (row.metadataLost) fs::remove_all(staging / "models/owner/models/.cache/brindlemoor/download/tiny");

        std::vector<std::string> notices;
        HubApi next = client(std::nullopt, true);
        next.notices = [&](const std::string& line) { notices.push_back(line); };
        EXPECT_TRUE(next.finishInterruptedSwap(staging));
        EXPECT_EQ(notices, std::vector<std::string>{row.line});
        EXPECT_EQ(readCached("owner/models", "tiny/config.json"), row.config);
        EXPECT_NO_THROW(next.cachedSnapshot(repo, {"tiny/*"}));
        EXPECT_FALSE(fs::exists(staging));
    }
}

// A swap an earlier version ended part-way. Earlier versions wrote the staging's marker first (under
// ".swapping" at first, then ".swap-under-way"), then marked the data and the metadata each with a stamp
// and a marker of its own, put them in place one after the other and finished them one after the other.
// Whichever step it ended after, the next start finishes the swap with the newer pair, which serves
// offline, never the newer data with the older metadata, and leaves nothing of the staging.
TEST_F(StagedSnapshotTest, AnEarlierVersionsSwapEndedAtAnyStepIsFinishedWithTheNewerPair) {
    enum class Earlier { stagingMarked, dataStamped, dataMarked, marked, dataInPlace, metadataInPlace, dataFinished };
    const std::string newWeights = hubtest::patternBytes((1u << 20) + 4096, 2);
    const fs::path staged = staging / "models/owner/models/tiny";
    const fs::path stagedMetadata = staging / "models/owner/models/.cache/brindlemoor/download/tiny";
    const fs::path liveMetadata = metadataFolder("owner/models") / "tiny";
    const std::string token = "3f9a0c51d2e847b6a1c0ffee12345678";
    for (const std::string markerName : {".swapping", ".swap-under-way"}) {
        for (const Earlier endAfter : {Earlier::stagingMarked, Earlier::dataStamped, Earlier::dataMarked, Earlier::marked,
                                       Earlier::dataInPlace, Earlier::metadataInPlace, Earlier::dataFinished}) {
            SCOPED_TRACE(markerName + ", ended after step " + std::to_string(static_cast<int>(endAfter)));
            fs::remove_all(cache.path() / "models");
            fs::remove_all(cache.path() / ".next");
            repos.write("owner/models/tiny/config.json", "{\"n\":1}");
            repos.write("owner/models/tiny/weights.bin", hubtest::patternBytes((1u << 20) + 4096, 1));
            const HubApi api = client();
            api.snapshot(repo, "main", {"tiny/*"});
            repos.write("owner/models/tiny/config.json", "{\"n\":10}");
            repos.write("owner/models/tiny/weights.bin", newWeights);
            ASSERT_TRUE(api.snapshotBeside(repo, "main", {"tiny/*"}, staging));

            // The earlier version's steps, as it left them on disk.
            const auto reached = [&](Earlier step) { return static_cast<int>(endAfter) >= static_cast<int>(step); };
            foundation::writeFileAtomically(staging / markerName, "{\"repo\":\"owner/models\",\"type\":\"models\","
                                                                  "\"folder\":\"tiny\",\"token\":\"" + token + "\"}\n");
            if (reached(Earlier::dataStamped)) foundation::writeFileAtomically(staged / ".swapped", token + "\n");
            if (reached(Earlier::dataMarked)) foundation::writeFileAtomically(fs::path(staged.string() + ".swapping"), token + "\n");
            if (reached(Earlier::marked)) {
                foundation::writeFileAtomically(stagedMetadata / ".swapped", token + "\n");
                foundation::writeFileAtomically(fs::path(stagedMetadata.string() + ".swapping"), token + "\n");
            }
            if (reached(Earlier::dataInPlace)) foundation::putFolderInPlace(staged, live("tiny"));
            if (reached(Earlier::metadataInPlace)) foundation::putFolderInPlace(stagedMetadata, liveMetadata);
            if (reached(Earlier::dataFinished)) {
                fs::remove_all(staged);
                fs::remove(live("tiny/.swapped"));
                fs::remove(staged.string() + ".swapping");
            }

            const HubApi next = client(std::nullopt, true);
            EXPECT_TRUE(next.finishInterruptedSwap(staging));
            EXPECT_FALSE(fs::exists(staging));
            // The offline check holds the weights to the SHA-256 their metadata names: the newer pair.
            EXPECT_NO_THROW(next.cachedSnapshot(repo, {"tiny/*"}));
            EXPECT_EQ(readCached("owner/models", "tiny/config.json"), "{\"n\":10}");
            EXPECT_TRUE(readCached("owner/models", "tiny/weights.bin") == newWeights);
            EXPECT_FALSE(fs::exists(live("tiny/.swapped")));
            EXPECT_FALSE(fs::exists(liveMetadata / ".swapped"));
        }
    }
}

// Names from outside (a folder name, a listing's file names) and links planted in the staging folder
// change nothing outside the cache: a folder beside it stays as it was, byte for byte, and so does the
// copy in use when the staging is refused.
TEST_F(StagedSnapshotTest, HostileNamesAndPlantedLinksChangeNothingOutsideTheCache) {
    hubtest::TemporaryFolder outside;
    outside.write("keep.txt", "outside the cache");
    outside.write("folder/inner.txt", "also outside");
    const auto outsideBefore = contents(outside.path());
    const HubApi api = client();
    api.snapshot(repo, "main", {"tiny/*"});
    // A marker at the download base: what a staging folder named ".." would have taken for its own.
    foundation::writeFileAtomically(cache.path() / ".swapping", "");
    const auto cacheBefore = contents(cache.path());

    const std::string nul("ti\0ny", 5);
    for (const std::string& name : {std::string(".."), std::string("."), std::string(""), std::string("tiny/../.."),
                                    outside.path().string(), nul}) {
        SCOPED_TRACE("folder name " + foundation::debugQuoted(name));
        const fs::path named = cache.path() / ".next" / name;
        EXPECT_ANY_THROW(api.swapInStaged(repo, name, named));
        if (name != ".") {  // ".next/." is the staging root itself, an ordinary folder of the cache
            EXPECT_ANY_THROW(api.snapshotBeside(repo, "main", {"tiny/*"}, named));
            EXPECT_ANY_THROW(api.finishInterruptedSwap(named));
        }
        EXPECT_EQ(contents(outside.path()), outsideBefore);
        fs::remove_all(cache.path() / ".next");
        EXPECT_EQ(contents(cache.path()), cacheBefore);
    }

    for (const std::string& listed : {std::string(".."), std::string("."), std::string(""), std::string("tiny/../../.."),
                                      (outside.path() / "keep.txt").string(), std::string("tiny/\\u0000x")}) {
        SCOPED_TRACE("listed " + listed);
        server.setListingBody("{\"id\":\"owner/models\",\"sha\":\"" + std::string(40, 'a') +
                              "\",\"siblings\":[{\"rfilename\":\"tiny/config.json\"},{\"rfilename\":\"" + listed + "\"}]}");
        EXPECT_ANY_THROW(api.snapshotBeside(repo, "main", {"*"}, staging));
        EXPECT_EQ(contents(outside.path()), outsideBefore);
        fs::remove_all(cache.path() / ".next");
        EXPECT_EQ(contents(cache.path()), cacheBefore);
    }
    server.setListingBody(std::nullopt);
    fs::remove(cache.path() / ".swapping");

    // Links in place of the staging folder, of the folder above it, of a staged folder, of a metadata
    // folder, of a partial download and of a staged file: each is removed as a link, never followed, and
    // the newer copy still arrives whole.
    repos.write("owner/models/tiny/config.json", "{\"n\":10}");
    repos.write("owner/models/tiny/weights.bin", hubtest::patternBytes(kStagedWeightsSize, 2));
    const fs::path staged = staging / "models/owner/models";
    const fs::path partial = staged / ".cache/brindlemoor/download/tiny" /
                             ("weights.bin." + server.etag("owner/models", "tiny/weights.bin") + ".incomplete");
    const fs::path metadata = staged / ".cache/brindlemoor/download/tiny";
    const auto link = [&](const fs::path& at, const fs::path& target) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    };
    const std::vector<std::pair<std::string, std::function<void()>>> plants{
        {"the staging folder", [&] { link(staging, outside.path()); }},
        {"the staging root", [&] { link(cache.path() / ".next", outside.path()); }},
        {"a staged folder", [&] { link(staged / "tiny", outside.path()); }},
        {"a metadata folder", [&] { link(metadata, outside.path()); }},
        {"a partial download", [&] { link(partial, outside.path() / "keep.txt"); }},
        {"a staged file", [&] { link(staged / "tiny/config.json", outside.path() / "keep.txt"); }},
    };
    for (const auto& [what, plant] : plants) {
        SCOPED_TRACE("a link in place of " + what);
        fs::remove_all(cache.path() / ".next");
        plant();
        EXPECT_TRUE(api.snapshotBeside(repo, "main", {"tiny/*"}, staging));
        api.swapInStaged(repo, "tiny", staging);
        EXPECT_EQ(contents(outside.path()), outsideBefore);
        EXPECT_EQ(readCached("owner/models", "tiny/config.json"), "{\"n\":10}");
        EXPECT_NO_THROW(api.cachedSnapshot(repo, {"tiny/*"}));
        // Back to the older copy for the next case.
        fs::remove_all(cache.path() / "models");
        repos.write("owner/models/tiny/config.json", "{\"n\":1}");
        repos.write("owner/models/tiny/weights.bin", hubtest::patternBytes(kStagedWeightsSize, 1));
        api.snapshot(repo, "main", {"tiny/*"});
        repos.write("owner/models/tiny/config.json", "{\"n\":10}");
        repos.write("owner/models/tiny/weights.bin", hubtest::patternBytes(kStagedWeightsSize, 2));
    }
}

// A cached folder the user moved to another disk and linked back in its place is read through: offline it
// is the whole copy it was, and damage behind the link is found as anywhere. A staged swap never replaces
// the link, and nothing behind it is written or removed.
TEST_F(StagedSnapshotTest, AFolderMovedElsewhereAndLinkedBackServesOfflineAndIsNeverReplaced) {
    const HubApi api = client();
    api.snapshot(repo, "main", {"tiny/*"});
    hubtest::TemporaryFolder elsewhere;
    fs::rename(live("tiny"), elsewhere.path() / "tiny");
    fs::create_directory_symlink(elsewhere.path() / "tiny", live("tiny"));
    const auto before = contents(elsewhere.path());

    const HubApi offline = client(std::nullopt, true);
    EXPECT_TRUE(offline.hasCachedCopy(repo, {"tiny/*"}));
    EXPECT_NO_THROW(offline.cachedSnapshot(repo, {"tiny/*"}));
    EXPECT_NO_THROW(offline.snapshot(repo, "main", {"tiny/*"}));

    repos.write("owner/models/tiny/config.json", "{\"n\":10}");
    ASSERT_TRUE(api.snapshotBeside(repo, "main", {"tiny/*"}, staging));
    EXPECT_ANY_THROW(api.swapInStaged(repo, "tiny", staging));
    EXPECT_TRUE(fs::is_symlink(live("tiny")));
    EXPECT_EQ(contents(elsewhere.path()), before);

    foundation::writeFileAtomically(elsewhere.path() / "tiny/weights.bin", hubtest::patternBytes(kStagedWeightsSize, 3));
    EXPECT_ANY_THROW(offline.cachedSnapshot(repo, {"tiny/*"}));
}

// A background update stopped by a full disk gives the partial file's room back; the copy in use is as it
// was, and the next staging fetches the file afresh.
TEST_F(StagedSnapshotTest, AFullDiskLeavesNoPartialDownloadInTheStaging) {
    HubApi api = client();
    api.snapshot(repo, "main", {"tiny/*"});
    const std::string before = readCached("owner/models", "tiny/weights.bin");
    repos.write("owner/models/tiny/weights.bin", hubtest::patternBytes(kStagedWeightsSize, 2));

    std::atomic<size_t> room = 256u << 10;
    api.partialFileWriter = [&](int file, const void* data, size_t size) -> ssize_t {
        if (size > room) {
            errno = ENOSPC;
            return -1;
        }
        room -= size;
        return ::write(file, data, size);
    };
    try {
        api.snapshotBeside(repo, "main", {"tiny/*"}, staging);
        ADD_FAILURE() << "a full disk did not stop the download";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find(std::strerror(ENOSPC)), std::string::npos) << error.what();
    }
    EXPECT_EQ(hubtest::partialDownloadBytes(staging, "tiny/weights.bin"), 0u);
    for (const auto& entry : fs::recursive_directory_iterator(staging))
        EXPECT_FALSE(entry.path().string().ends_with(".incomplete")) << entry.path();
    EXPECT_TRUE(readCached("owner/models", "tiny/weights.bin") == before);
    EXPECT_NO_THROW(api.cachedSnapshot(repo, {"tiny/*"}));

    api.partialFileWriter = nullptr;
    server.clearRequests();
    EXPECT_TRUE(api.snapshotBeside(repo, "main", {"tiny/*"}, staging));
    for (const auto& request : server.requests())
        if (request.method == "GET" && request.path.ends_with("weights.bin")) {
            EXPECT_EQ(request.range, std::nullopt);
        }
}

}  // namespace
