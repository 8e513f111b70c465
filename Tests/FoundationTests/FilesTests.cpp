#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

namespace {

namespace fs = std::filesystem;
using foundation::FileError;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "files-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir;
};

TEST_F(FilesTest, AtomicWriteReplacesTheFileAndLeavesNoTemporaryFiles) {
    const fs::path file = dir / "notes.md";
    foundation::writeFileAtomically(file, "first");
    EXPECT_EQ(foundation::readFile(file), "first");
    const std::string binary("a\0b\xFF", 4);
    foundation::writeFileAtomically(file, binary);
    EXPECT_EQ(foundation::readFile(file), binary);
    foundation::writeFileAtomically(file, "");
    EXPECT_EQ(foundation::readFile(file), "");
    // Replacing a file keeps its permissions.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    foundation::writeFileAtomically(file, "private");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries(), std::vector<std::string>{"notes.md"});

    // Writers racing on one path: the result is one whole version and no temporary file stays.
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round)
                foundation::writeFileAtomically(file, std::string(1000 + i, static_cast<char>('a' + i)));
        });
    for (auto& t : writers) t.join();
    const std::string result = foundation::readFile(file);
    ASSERT_GE(result.size(), 1000u);
    EXPECT_EQ(result, std::string(result.size(), static_cast<char>('a' + (result.size() - 1000))));
    EXPECT_EQ(entries(), std::vector<std::string>{"notes.md"});
}

TEST_F(FilesTest, FailedWritesKeepTheOldFileAndCleanUp) {
    // A missing folder is not created; the error names the path and the reason.
    const fs::path orphan = dir / "missing" / "file.txt";
    try {
        foundation::writeFileAtomically(orphan, "x");
        ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(orphan.string()), std::string::npos) << message;
        EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    }
    EXPECT_TRUE(entries().empty());

    // The target is a folder: the rename fails and the temporary file is removed.
    fs::create_directory(dir / "folder");
    EXPECT_THROW(foundation::writeFileAtomically(dir / "folder", "x"), FileError);
    EXPECT_EQ(entries(), std::vector<std::string>{"folder"});

    // A write that fails half way (file size limit) keeps the old contents whole.
    const fs::path file = dir / "keep.txt";
    foundation::writeFileAtomically(file, "old contents");
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(foundation::writeFileAtomically(file, std::string(4096, 'n')), FileError);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(foundation::readFile(file), "old contents");
    EXPECT_EQ(entries(), (std::vector<std::string>{"folder", "keep.txt"}));
}

TEST_F(FilesTest, NewFileWritesNeverReplaceAnExistingFile) {
    const fs::path file = dir / "note.md";
    EXPECT_TRUE(foundation::writeNewFileAtomically(file, "first"));
    EXPECT_FALSE(foundation::writeNewFileAtomically(file, "second"));
    EXPECT_EQ(foundation::readFile(file), "first");
    EXPECT_EQ(entries(), std::vector<std::string>{"note.md"});

    // Racing writers on one name: exactly one wins, whole.
    std::atomic<int> winners{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            if (foundation::writeNewFileAtomically(dir / "race.md", std::string(100, static_cast<char>('a' + i)))) ++winners;
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(foundation::readFile(dir / "race.md").size(), 100u);
    EXPECT_EQ(entries().size(), 2u);
    EXPECT_THROW(foundation::writeNewFileAtomically(dir / "missing" / "x.md", "x"), FileError);
}

TEST_F(FilesTest, UserDefaultsPersistDataAndSurviveADamagedFile) {
    const fs::path file = dir / "app" / "defaults.json";
    const std::string bytes("{\"k\":1}\0\xFF", 9);
    {
        foundation::FileUserDefaults defaults(file);
        EXPECT_EQ(defaults.data("quorvel_hotkey"), std::nullopt);
        EXPECT_FALSE(defaults.isDamaged("quorvel_hotkey")) << "a missing file is no damage";
        defaults.setData("quorvel_hotkey", bytes);
        defaults.setData("other", "x");
        defaults.removeObject("other");
        EXPECT_EQ(defaults.data("quorvel_hotkey"), bytes);
    }
    EXPECT_EQ(foundation::FileUserDefaults(file).data("quorvel_hotkey"), bytes);
    EXPECT_EQ(foundation::FileUserDefaults(file).data("other"), std::nullopt);

    // The damage is told for the key it took, so the application can say its saved choice is lost.
    for (const char* damaged : {"{", "[1]", R"({"quorvel_hotkey": {"data": "zz"}})", R"({"quorvel_hotkey": {"data": "7b2"}})",
                                R"({"quorvel_hotkey": "7b7d"})", R"({"quorvel_hotkey": {"data": 7}})", ""}) {
        foundation::writeFileAtomically(file, damaged);
        foundation::FileUserDefaults defaults(file);
        EXPECT_EQ(defaults.data("quorvel_hotkey"), std::nullopt) << damaged;
        EXPECT_TRUE(defaults.isDamaged("quorvel_hotkey")) << damaged;
        defaults.setData("quorvel_hotkey", "y");
        EXPECT_FALSE(defaults.isDamaged("quorvel_hotkey")) << damaged;
        EXPECT_EQ(foundation::FileUserDefaults(file).data("quorvel_hotkey"), "y");
    }

    foundation::writeFileAtomically(file, R"({"other": {"data": "zz"}, "quorvel_hotkey": {"data": "7b7d"}})");
    EXPECT_FALSE(foundation::FileUserDefaults(file).isDamaged("quorvel_hotkey"));
    EXPECT_TRUE(foundation::FileUserDefaults(file).isDamaged("other"));
    EXPECT_EQ(foundation::FileUserDefaults(file).data("quorvel_hotkey"), "{}");

    foundation::ScopedEnvironmentOverride environment({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}});
    EXPECT_EQ(foundation::FileUserDefaults::standardFile("quorvel"), fs::path("/cfg/quorvel/defaults.json"));
    foundation::ScopedEnvironmentOverride withoutConfig(std::map<std::string, std::string>{{"HOME", "/home/u"}});
    EXPECT_EQ(foundation::FileUserDefaults::standardFile("quorvel"), fs::path("/home/u/.config/quorvel/defaults.json"));
}

TEST_F(FilesTest, ReadingMissingOrUnreadableFiles) {
    const fs::path missing = dir / "nothing.json";
    try {
        (void)foundation::readFile(missing);
        ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
        EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos);
    }
    EXPECT_EQ(foundation::readFileIfPresent(missing), std::nullopt);
    EXPECT_THROW((void)foundation::readFile(dir), FileError);
    foundation::writeFileAtomically(dir / "present", "yes");
    EXPECT_EQ(foundation::readFileIfPresent(dir / "present"), "yes");
}

TEST_F(FilesTest, ReadingAFIFOOrADeviceFailsAtOnceInsteadOfBlocking) {
    const fs::path fifo = dir / "model.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        (void)foundation::readFile(fifo);
        ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
        EXPECT_NE(std::string(error.what()).find("not a regular file"), std::string::npos) << error.what();
    }
    EXPECT_EQ(foundation::readFileIfPresent(fifo), std::nullopt);
    EXPECT_EQ(foundation::readFileIfPresent("/dev/zero"), std::nullopt);
}

TEST(Files, HomeAndTildeExpansion) {
    {
        foundation::ScopedEnvironmentOverride env(std::map<std::string, std::string>{{"HOME", "/home/tester"}});
        EXPECT_EQ(foundation::homeDirectory(), fs::path("/home/tester"));
        const std::pair<const char*, const char*> cases[] = {
            {"~", "/home/tester"},         {"~/", "/home/tester/"},   {"~/a/b", "/home/tester/a/b"},
            {"~user/x", "~user/x"},        {"a/~", "a/~"},            {"/abs", "/abs"},
            {"", ""},
        };
        for (const auto& [input, expected] : cases) EXPECT_EQ(foundation::expandingTilde(input), expected) << input;
    }
    {
        foundation::ScopedEnvironmentOverride env(std::map<std::string, std::string>{{"HOME", "/home/slash/"}});
        EXPECT_EQ(foundation::expandingTilde("~/x"), "/home/slash/x");
    }
    {
        // Without HOME the password database answers.
        foundation::ScopedEnvironmentOverride env(std::map<std::string, std::string>{});
        EXPECT_FALSE(foundation::homeDirectory().empty());
    }
}

TEST(Files, SafeRelativePaths) {
    const std::pair<std::string, bool> cases[] = {
        {"model.bin", true},      {"a/b/c.json", true},   {"a/./b", true},      {"dir/", true},
        {"..hidden", true},       {"a/b..", true},        {"", false},          {"/etc/passwd", false},
        {"..", false},            {"../x", false},        {"a/../../x", false}, {"a/..", false},
        {".", false},             {"./", false},          {std::string("a\0b", 3), false},
    };
    for (const auto& [path, safe] : cases) EXPECT_EQ(foundation::isSafeRelativePath(path), safe) << path;
}

TEST_F(FilesTest, BoundedReadsRefuseLinksSpecialFilesAndLargeFiles) {
    foundation::writeFileAtomically(dir / "tag", "0123456789");
    EXPECT_EQ(foundation::readFileBounded(dir / "tag", 10), "0123456789");
    EXPECT_EQ(foundation::readFileBounded(dir / "tag", 9), std::nullopt);
    foundation::writeFileAtomically(dir / "empty", "");
    EXPECT_EQ(foundation::readFileBounded(dir / "empty", 0), "");
    // A link is refused even when it leads to a readable file.
    fs::create_symlink(dir / "tag", dir / "link");
    EXPECT_EQ(foundation::readFileBounded(dir / "link", 100), std::nullopt);
    EXPECT_EQ(foundation::readFileBounded(dir / "missing", 100), std::nullopt);
    EXPECT_EQ(foundation::readFileBounded(dir, 100), std::nullopt);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(foundation::readFileBounded(dir / "fifo", 100), std::nullopt);
    // A huge (sparse) file is refused without being read.
    fs::resize_file(dir / "empty", std::uintmax_t{4} << 30);
    EXPECT_EQ(foundation::readFileBounded(dir / "empty", 4096), std::nullopt);
    // A file whose size the kernel does not report (proc) is still cut at the limit.
    EXPECT_EQ(foundation::readFileBounded("/proc/self/status", 8), std::nullopt);
    EXPECT_TRUE(foundation::readFileBounded("/proc/self/status", 1 << 20).has_value());
}

TEST(Files, PlainPathComponents) {
    const std::pair<std::string, bool> cases[] = {
        {"model.bin", true}, {".directory", true}, {"..hidden", true}, {"a b", true},
        {"", false},         {".", false},         {"..", false},      {"a/b", false},
        {"dir/", false},     {"/abs", false},      {std::string("a\0b", 3), false},
    };
    for (const auto& [name, plain] : cases) EXPECT_EQ(foundation::isPlainPathComponent(name), plain) << name;
}

// A folder outside the one being cleaned, which no removal may touch.
struct Outside {
    explicit Outside(const fs::path& root) : folder(root / "outside") {
        fs::create_directories(folder / "empty");
        foundation::writeFileAtomically(folder / "victim.txt", "keep");
    }
    void expectIntact() const {
        EXPECT_EQ(foundation::readFileIfPresent(folder / "victim.txt"), "keep");
        EXPECT_TRUE(fs::is_directory(folder / "empty"));
    }
    fs::path folder;
};

TEST_F(FilesTest, RemovingBeneathAFolderNeverFollowsALinkOut) {
    const Outside outside(dir);
    const fs::path inside = dir / "inside";
    auto populate = [&] {
        fs::remove_all(inside);
        fs::create_directories(inside / "sub" / "deeper");
        std::ofstream(inside / "sub" / "file") << "x";
        std::ofstream(inside / "plain") << "x";
        fs::create_directory_symlink(outside.folder, inside / "lnk");
        fs::create_directory_symlink(outside.folder, inside / "sub" / "deeper" / "lnk");
        fs::create_symlink(outside.folder / "victim.txt", inside / "sub" / "filelink");
    };
    struct Case {
        std::string relative;
        bool result;
        std::vector<std::string> gone;  // relative to inside
    };
    const Case cases[] = {
        {"lnk/victim.txt", false, {}},
        {"lnk/empty", false, {}},
        {"lnk", true, {"lnk"}},
        {"sub/filelink", true, {"sub/filelink"}},
        {"sub", true, {"sub"}},
        {"sub/file", true, {"sub/file"}},
        {"sub/missing/x", true, {}},
        {"plain/x", false, {}},
        {"../outside/victim.txt", false, {}},
        {"sub/../../outside/empty", false, {}},
        {"sub/", false, {}},
        {"sub//file", false, {}},
        {"./sub", false, {}},
        {"", false, {}},
        {"/", false, {}},
        {(outside.folder / "victim.txt").string(), false, {}},
    };
    for (const auto& c : cases) {
        populate();
        EXPECT_EQ(foundation::removeBeneath(inside, c.relative), c.result) << c.relative;
        for (const auto& name : c.gone)
            EXPECT_FALSE(fs::exists(fs::symlink_status(inside / name))) << c.relative << ": " << name;
        if (c.gone.empty()) {
            EXPECT_TRUE(fs::exists(inside / "sub" / "file")) << c.relative;
        }
        outside.expectIntact();
    }
    // The folder itself missing: nothing to remove.
    EXPECT_TRUE(foundation::removeBeneath(dir / "nowhere", "x"));
}

TEST_F(FilesTest, RemovingATreeRemovesALinkNotWhereItLeads) {
    const Outside outside(dir);
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "a" / "b");
    fs::create_directory_symlink(outside.folder, tree / "a" / "b" / "lnk");
    fs::create_directory_symlink(outside.folder, tree / "lnk");
    foundation::writeFileAtomically(tree / "a" / "file", "x");
    EXPECT_TRUE(foundation::removeTreeNoFollow(tree / ""));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    outside.expectIntact();

    // The path itself a link: only the link goes.
    fs::create_directory_symlink(outside.folder, dir / "linked");
    EXPECT_TRUE(foundation::removeTreeNoFollow(dir / "linked"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "linked")));
    outside.expectIntact();

    EXPECT_TRUE(foundation::removeTreeNoFollow(dir / "absent"));
    EXPECT_FALSE(foundation::removeTreeNoFollow(dir / ".."));
}

// What removing folders frees: each file below them once, nothing a link leads to, and no file that a hard
// link outside them keeps (a staged copy's files linked from the cache free nothing).
TEST_F(FilesTest, TheBytesARemovalFreesCountEachFileOnceAndNothingKeptElsewhere) {
    const auto blocks = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return static_cast<std::uintmax_t>(info.st_blocks) * 512;
    };
    const fs::path a = dir / "a", b = dir / "b", outside = dir / "outside";
    fs::create_directories(a / "inner");
    fs::create_directories(b);
    fs::create_directories(outside);
    foundation::writeFileAtomically(a / "inner/own", std::string(200000, 'o'));
    foundation::writeFileAtomically(a / "shared", std::string(300000, 's'));
    fs::create_hard_link(a / "shared", b / "shared");
    foundation::writeFileAtomically(outside / "kept", std::string(400000, 'k'));
    fs::create_hard_link(outside / "kept", a / "kept");
    fs::create_directory_symlink(outside, a / "link");
    const std::uintmax_t own = blocks(a) + blocks(a / "inner") + blocks(a / "inner/own") + blocks(a / "link");
    EXPECT_GE(blocks(a / "inner/own"), 200000u);
    EXPECT_EQ(foundation::bytesFreedByRemoving({a}), own);
    EXPECT_EQ(foundation::bytesFreedByRemoving({a, b, a}), own + blocks(b) + blocks(a / "shared"));
    EXPECT_EQ(foundation::bytesFreedByRemoving({dir / "absent"}), 0u);
}

// A folder holding one file that says which copy it is.
void makeCopy(const fs::path& folder, const std::string& version) {
    fs::create_directories(folder);
    foundation::writeFileAtomically(folder / "version", version);
}

std::optional<std::string> copyAt(const fs::path& folder) { return foundation::readFileIfPresent(folder / "version"); }

TEST_F(FilesTest, FallbackSwapLeavesAWholeCopyAfterAnEndAtEveryStep) {
    const fs::path live = dir / "live";
    const fs::path staged = dir / ".live.next";
    const fs::path aside = dir / ".live.next.old";

    // Without an end the fallback ends like the exchange: new under live, old at staged.
    makeCopy(live, "old");
    makeCopy(staged, "new");
    foundation::putFolderInPlace(staged, live, {.exchange = false, .afterFallbackStep = {}});
    EXPECT_EQ(copyAt(live), "new");
    EXPECT_EQ(copyAt(staged), "old");
    EXPECT_FALSE(fs::exists(aside));

    struct Stop {};
    struct Case {
        foundation::FolderSwapFallbackStep step;
        std::optional<std::string> liveBeforeMending;
        bool restored;
        std::optional<std::string> liveAfter, stagedAfter, asideAfter;
    };
    using Step = foundation::FolderSwapFallbackStep;
    const Case cases[] = {
        {Step::setAside, std::nullopt, true, "old", "new", std::nullopt},
        {Step::putInPlace, "new", false, "new", std::nullopt, "old"},
        {Step::oldMoved, "new", false, "new", "old", std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove_all(live);
        fs::remove_all(staged);
        fs::remove_all(aside);
        makeCopy(live, "old");
        makeCopy(staged, "new");
        foundation::FolderSwapOptions options{.exchange = false, .afterFallbackStep = [&](Step done) {
                                                  if (done == c.step) throw Stop{};
                                              }};
        EXPECT_THROW(foundation::putFolderInPlace(staged, live, options), Stop);
        EXPECT_EQ(copyAt(live), c.liveBeforeMending) << static_cast<int>(c.step);
        EXPECT_EQ(foundation::restoreInterruptedFolderSwap(staged, live), c.restored) << static_cast<int>(c.step);
        EXPECT_EQ(copyAt(live), c.liveAfter) << static_cast<int>(c.step);
        EXPECT_EQ(copyAt(staged), c.stagedAfter) << static_cast<int>(c.step);
        EXPECT_EQ(copyAt(aside), c.asideAfter) << static_cast<int>(c.step);
    }

    // A stale set-aside copy holding a link out is cleared by the next swap without following it.
    const Outside outside(dir);
    makeCopy(aside, "stale");
    fs::create_directory_symlink(outside.folder, aside / "lnk");
    fs::remove_all(staged);
    makeCopy(staged, "newer");
    foundation::putFolderInPlace(staged, live, {.exchange = false, .afterFallbackStep = {}});
    EXPECT_EQ(copyAt(live), "newer");
    EXPECT_FALSE(fs::exists(aside));
    outside.expectIntact();
    // Nothing to mend after a whole swap, nor when there was never a swap.
    EXPECT_FALSE(foundation::restoreInterruptedFolderSwap(staged, live));
    EXPECT_FALSE(foundation::restoreInterruptedFolderSwap(dir / "none", dir / "none-live"));
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A swap ended after any of its steps, with and without exchange, or left on disk by an earlier version
// in any of its states: one mend puts one whole copy (the new one, once it is whole) under the live name
// and leaves nothing of the swap beside it.
TEST_F(FilesTest, FolderSwapEndedAnywhereIsMendedToOneWholeCopy) {
    const fs::path live = dir / "live";
    const fs::path staged = dir / ".live.next";
    const foundation::FolderSwap swap(staged, live, copyAt);
    using Step = foundation::FolderSwap::Step;
    using FolderStep = foundation::FolderSwapFallbackStep;
    using Mended = foundation::FolderSwap::Mended;
    struct Stop {};
    struct Row {
        const char* what;
        bool exchange;
        std::optional<Step> step;
        std::optional<FolderStep> folderStep;
        Mended mended;
    };
    const Row rows[] = {
        {"exchange: marked", true, Step::marked, std::nullopt, Mended::finished},
        {"exchange: in place", true, Step::inPlace, std::nullopt, Mended::finished},
        {"exchange: old copy aside", true, Step::discarding, std::nullopt, Mended::finished},
        {"exchange: old copy removed", true, Step::removed, std::nullopt, Mended::finished},
        {"two renames: marked", false, Step::marked, std::nullopt, Mended::finished},
        {"two renames: old copy set aside", false, std::nullopt, FolderStep::setAside, Mended::finished},
        {"two renames: new copy in place", false, std::nullopt, FolderStep::putInPlace, Mended::finished},
        {"two renames: old copy at the staged name", false, std::nullopt, FolderStep::oldMoved, Mended::finished},
        {"two renames: old copy aside", false, Step::discarding, std::nullopt, Mended::finished},
        {"two renames: old copy removed", false, Step::removed, std::nullopt, Mended::finished},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        makeCopy(live, "old");
        makeCopy(staged, "new");
        const foundation::FolderSwap::Options options{
            .folders = {.exchange = row.exchange,
                        .afterFallbackStep = [&](FolderStep done) {
                            if (done == row.folderStep) throw Stop{};
                        }},
            .afterStep = [&](Step done) {
                if (done == row.step) throw Stop{};
            }};
        EXPECT_THROW(swap.swap(options), Stop);
        EXPECT_EQ(swap.mend(), row.mended);
        EXPECT_EQ(copyAt(live), "new");
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"live"});
        EXPECT_EQ(namesIn(live), std::vector<std::string>{"version"});
        EXPECT_FALSE(swap.underWay());
    }

    struct Leftover {
        const char* what;
        std::optional<std::string> live, staged, aside, earlierMarker, stamp, callersToken;
        std::string after;
        std::vector<std::string> beside;
        // An earlier version's old copy on its way out under its name for it, `..<live>.next.discarded`.
        bool earlierDiscarded = false;
    };
    const Leftover leftovers[] = {
        // Before a swap starts the staged copy is only a download: it stays for the caller.
        {"staged, never marked", "old", "new", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "old",
         {".live.next", "live"}},
        // A marker whose token no whole copy holds: the old copy stays, the rest goes.
        {"marked, the new copy not whole", "old", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         "old", {"live"}},
        // An earlier version's marker beside the live folder names the new copy's identity.
        {"old marker: not yet in place", "old", "new", std::nullopt, "new", std::nullopt, std::nullopt, "new", {"live"}},
        {"old marker: in place", "new", "old", std::nullopt, "new", std::nullopt, std::nullopt, "new", {"live"}},
        {"old marker: between the renames", std::nullopt, "new", "old", "new", std::nullopt, std::nullopt, "new",
         {"live"}},
        {"old marker: the new copy damaged", std::nullopt, "", "old", "new", std::nullopt, std::nullopt, "old", {"live"}},
        // The token a caller that swaps several folders as one keeps in its own marker, its stamp in the new copy.
        {"old token: not yet in place", "old", "new", std::nullopt, std::nullopt, "t1", "t1", "new", {"live"}},
        {"old token: between the renames", std::nullopt, "new", "old", std::nullopt, "t1", "t1", "new", {"live"}},
        // No marker at all (an earlier version's converter): a fallback cut between its renames.
        {"no marker: between the renames", std::nullopt, "new", "old", std::nullopt, std::nullopt, std::nullopt, "new",
         {"live"}},
        {"no marker: between the renames, the new copy not whole", std::nullopt, "", "old", std::nullopt,
         std::nullopt, std::nullopt, "old", {"live"}},
        // An earlier version's swap that marked nothing, ended once the new copy was in place: the old copy
        // at the staged name is no newer copy (the caller removes it); the one on its way out goes.
        {"no marker: in place, the old copy beside", "new", "old", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         "new", {".live.next", "live"}, true},
    };
    for (const Leftover& row : leftovers) {
        SCOPED_TRACE(row.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (row.live) makeCopy(live, *row.live);
        if (row.staged) {
            fs::create_directories(staged);
            if (!row.staged->empty()) makeCopy(staged, *row.staged);
        }
        if (row.aside) makeCopy(dir / ".live.next.old", *row.aside);
        if (row.earlierMarker) foundation::writeFileAtomically(dir / ".live.swapping", *row.earlierMarker + "\n");
        if (row.stamp) foundation::writeFileAtomically(staged / ".swapped", *row.stamp);
        if (row.earlierMarker) makeCopy(dir / ".live.discarded", "older");
        if (row.earlierDiscarded) makeCopy(dir / "..live.next.discarded", "older");
        if (!row.staged && !row.callersToken) foundation::writeFileAtomically(dir / ".live.next.swapping", "t9\n");
        swap.mend(row.callersToken);
        EXPECT_EQ(copyAt(live), row.after);
        EXPECT_EQ(namesIn(dir), row.beside);
        EXPECT_EQ(namesIn(live), std::vector<std::string>{"version"});
    }

    // A link or a stranger's file at a name the swap makes is left as it is, and nothing behind a link goes.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const Outside outside(dir);
    makeCopy(live, "new");
    fs::create_directory_symlink(outside.folder, dir / ".live.next.old");
    fs::create_directory_symlink(outside.folder, dir / ".live.next");
    foundation::writeFileAtomically(dir / ".live.next.discarded", "a stranger's");
    foundation::writeFileAtomically(dir / ".live.next.lock", "a stranger's lock");
    foundation::writeFileAtomically(outside.folder / ".swapped", "t2\n");
    foundation::writeFileAtomically(dir / ".live.next.swapping", "t2\n");
    EXPECT_EQ(swap.mend(), Mended::restored);
    EXPECT_EQ(copyAt(live), "new");
    EXPECT_TRUE(fs::is_symlink(dir / ".live.next.old"));
    EXPECT_TRUE(fs::is_symlink(dir / ".live.next"));
    EXPECT_EQ(foundation::readFileIfPresent(dir / ".live.next.discarded"), "a stranger's");
    EXPECT_EQ(foundation::readFileIfPresent(dir / ".live.next.lock"), "a stranger's lock");
    outside.expectIntact();
    EXPECT_TRUE(fs::exists(outside.folder / ".swapped"));

    // A live name that is a link is never replaced; a staged copy a swap of this process uses is not mended.
    fs::remove_all(dir);
    fs::create_directories(dir);
    makeCopy(dir / "elsewhere", "moved");
    fs::create_directory_symlink(dir / "elsewhere", live);
    makeCopy(staged, "new");
    EXPECT_THROW(swap.swap(), FileError);
    EXPECT_EQ(copyAt(live), "moved");
    fs::remove(live);
    makeCopy(live, "old");
    foundation::writeFileAtomically(staged / ".swapped", "t3\n");
    foundation::writeFileAtomically(dir / ".live.next.swapping", "t3\n");
    {
        const foundation::FolderSwap::InUse inUse(staged);
        EXPECT_EQ(swap.mend(), Mended::nothing);
        EXPECT_EQ(copyAt(live), "old");
    }
    EXPECT_EQ(swap.mend(), Mended::finished);
    EXPECT_EQ(copyAt(live), "new");
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"elsewhere", "live"}));
}

// The swap of old copies in place by new ones staged ("old" and "new"), ended after `endAfter` of its steps
// (those of its folders' fallback moves counted too): true when it ended there, false when it completed first.
bool swapEndedAfter(const foundation::FolderSwap& swap, const std::vector<foundation::FolderSwap::Pair>& pairs, bool exchange,
                    int endAfter) {
    struct Stop {};
    for (const foundation::FolderSwap::Pair& pair : pairs) {
        makeCopy(pair.live, "old");
        makeCopy(pair.staged, "new");
    }
    int steps = 0;
    const auto step = [&] {
        if (++steps == endAfter) throw Stop{};
    };
    try {
        swap.swap({.folders = {.exchange = exchange, .afterFallbackStep = [&](foundation::FolderSwapFallbackStep) { step(); }},
                   .afterStep = [&](foundation::FolderSwap::Step) { step(); }});
        return false;
    } catch (const Stop&) {
        return true;
    }
}

// Two folders swapped as one (a folder and its metadata), ended after any step, with and without exchange:
// one mend leaves both new copies in place, or, where the newer second copy is not whole and not in place
// yet, both old ones; never one of each, and nothing of the swap beside them.
TEST_F(FilesTest, AFolderSwapOfTwoPairsEndsWithBothNewCopiesOrBothOld) {
    const fs::path data = dir / "data", metadata = dir / "metadata";
    const fs::path staging = dir / "staging", stagedData = staging / "data", stagedMetadata = staging / "metadata";
    const std::vector<foundation::FolderSwap::Pair> pairs{{stagedData, data}, {stagedMetadata, metadata}};
    const foundation::FolderSwap swap(pairs, copyAt);
    using Mended = foundation::FolderSwap::Mended;
    for (const bool exchange : {true, false}) {
        bool completed = false;
        for (int endAfter = 1; !completed && endAfter < 32; ++endAfter) {
            for (const bool damaged : {false, true}) {
                SCOPED_TRACE(std::string(exchange ? "exchange" : "two renames") + ", ended after step " + std::to_string(endAfter) +
                             (damaged ? ", the newer metadata damaged" : ""));
                fs::remove_all(dir);
                completed = !swapEndedAfter(swap, pairs, exchange, endAfter);
                // The newer metadata loses a file where it waits to be put in place.
                const bool metadataInPlace = copyAt(metadata) == "new";
                if (damaged && metadataInPlace) continue;
                if (damaged)
                    for (const fs::path& waiting : {stagedMetadata, fs::path(stagedMetadata.string() + ".old")})
                        if (copyAt(waiting) == "new") fs::remove(waiting / "version");

                const Mended mended = swap.mend();
                const std::string after = damaged ? "old" : "new";
                EXPECT_EQ(copyAt(data), after);
                EXPECT_EQ(copyAt(metadata), after);
                EXPECT_EQ(mended, completed ? Mended::nothing : damaged ? Mended::restored : Mended::finished);
                EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"data", "metadata", "staging"}));
                EXPECT_EQ(namesIn(staging), std::vector<std::string>{});
                EXPECT_EQ(namesIn(data), std::vector<std::string>{"version"});
                EXPECT_EQ(namesIn(metadata), std::vector<std::string>{"version"});
            }
        }
        EXPECT_TRUE(completed);
    }
}

// A process of its own (fork) that runs `work`, tells the test (`stopped`) and waits to be killed, or says
// `done` when `work` ends without stopping.
class OtherProcess {
public:
    explicit OtherProcess(const std::function<void(const std::function<void()>& stop)>& work) {
        if (::pipe(pipe_) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe_[0]);
            try {
                work([&] {
                    (void)!::write(pipe_[1], "s", 1);
                    for (;;) ::pause();
                });
            } catch (...) {
                ::_exit(2);
            }
            (void)!::write(pipe_[1], "d", 1);
            ::_exit(0);
        }
        ::close(pipe_[1]);
    }
    ~OtherProcess() { kill(); }
    // 's' once stopped, 'd' once done.
    char said() {
        char said = 0;
        while (::read(pipe_[0], &said, 1) < 0 && errno == EINTR) {
        }
        return said;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(pipe_[0]);
        pid_ = -1;
    }

private:
    int pipe_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Every entry below `folder` with its bytes (folders as "/").
std::map<std::string, std::string> treeOf(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        tree[entry.path().lexically_relative(folder).string()] =
            entry.is_directory() ? "/" : foundation::readFileIfPresent(entry.path()).value_or("?");
    return tree;
}

// What another live process does with a staged copy (a swap at any of its steps, or a copy it staged and
// holds to put in place later) is left alone here: no mend, no hold, nothing changed. Once that process
// is dead (killed), the mend finishes its swap (or, its swap not begun, leaves the staged copy for the
// caller) and nothing of it is left.
TEST_F(FilesTest, AnotherLiveProcesssSwapIsLeftAloneAndADeadOnesIsMended) {
    const fs::path data = dir / "data", metadata = dir / "metadata";
    const fs::path staging = dir / "staging", stagedData = staging / "data", stagedMetadata = staging / "metadata";
    const foundation::FolderSwap swap({{stagedData, data}, {stagedMetadata, metadata}}, copyAt);
    using Mended = foundation::FolderSwap::Mended;
    bool completed = false;
    // Step 0: the copy staged and held, its swap not begun.
    for (int stopAfter = 0; !completed && stopAfter < 16; ++stopAfter) {
        SCOPED_TRACE("stopped after step " + std::to_string(stopAfter));
        fs::remove_all(dir);
        makeCopy(data, "old");
        makeCopy(metadata, "old");
        makeCopy(stagedData, "new");
        makeCopy(stagedMetadata, "new");
        OtherProcess other([&](const std::function<void()>& stop) {
            if (stopAfter == 0) {
                foundation::FolderSwap::InUse(stagedData).keep();
                stop();
            }
            int steps = 0;
            swap.swap({.afterStep = [&](foundation::FolderSwap::Step) {
                if (++steps == stopAfter) stop();
            }});
        });
        if (other.said() == 'd') {
            completed = true;
            break;
        }
        const auto before = treeOf(dir);
        EXPECT_EQ(swap.mend(), Mended::nothing);
        EXPECT_EQ(foundation::FolderSwap::InUse::alone(stagedData), nullptr);
        EXPECT_THROW(foundation::FolderSwap::InUse{stagedData}, FileError);
        EXPECT_THROW(swap.swap(), FileError);
        EXPECT_EQ(treeOf(dir), before);

        other.kill();
        EXPECT_EQ(swap.mend(), stopAfter == 0 ? Mended::nothing : Mended::finished);
        const std::string after = stopAfter == 0 ? "old" : "new";
        EXPECT_EQ(copyAt(data), after);
        EXPECT_EQ(copyAt(metadata), after);
        EXPECT_EQ(namesIn(staging), stopAfter == 0 ? (std::vector<std::string>{"data", "metadata"}) : std::vector<std::string>{});
    }
    EXPECT_TRUE(completed);
}

// A swap of two pairs ended after any step, then the first live folder moved elsewhere by the user and
// linked back under its name (or, where the swap had left no folder there, a link to another folder of
// theirs): the mend never puts a copy in the link's place, nor writes or removes anything through it. The
// link leading to the new copy finishes the swap around it; leading to anything else (the old copy, a
// folder of theirs), the other pair keeps or gets back its old copy and the new copies go. While the link
// leads nowhere (a disk not mounted), which copy it stands for cannot be told: unless the swap had begun
// removing the old copies, it is left as it is for a later mend. Nothing of the swap is left beside.
TEST_F(FilesTest, AFolderSwapEndedAndALinkPutAtALiveNameNeverReplacesTheLink) {
    const fs::path data = dir / "data", metadata = dir / "metadata", elsewhere = dir / "elsewhere";
    const fs::path staging = dir / "staging", stagedData = staging / "data", stagedMetadata = staging / "metadata";
    const std::vector<foundation::FolderSwap::Pair> pairs{{stagedData, data}, {stagedMetadata, metadata}};
    const foundation::FolderSwap swap(pairs, copyAt);
    using Mended = foundation::FolderSwap::Mended;
    for (const bool exchange : {true, false}) {
        bool completed = false;
        for (int endAfter = 1; !completed && endAfter < 32; ++endAfter) {
            SCOPED_TRACE(std::string(exchange ? "exchange" : "two renames") + ", ended after step " + std::to_string(endAfter));
            fs::remove_all(dir);
            completed = !swapEndedAfter(swap, pairs, exchange, endAfter);
            if (completed) break;
            if (fs::exists(data)) fs::rename(data, elsewhere);
            else makeCopy(elsewhere, "theirs");
            fs::create_directory_symlink(elsewhere, data);
            const std::optional<std::string> behind = copyAt(elsewhere);
            const auto linked = treeOf(elsewhere);

            // Once the swap had begun removing the old copies, only the new ones can be in place.
            const bool removing = behind == "new" && !fs::exists(stagedData) && !fs::exists(stagedData.string() + ".old");
            fs::rename(elsewhere, dir / "unmounted");
            const auto unmounted = treeOf(dir);
            const Mended whileUnmounted = swap.mend();
            EXPECT_EQ(whileUnmounted, removing ? Mended::finished : Mended::nothing);
            if (!removing) {
                EXPECT_EQ(treeOf(dir), unmounted);
            }
            fs::rename(dir / "unmounted", elsewhere);

            const Mended mended = removing ? whileUnmounted : swap.mend();
            EXPECT_TRUE(fs::is_symlink(data));
            EXPECT_EQ(fs::read_symlink(data), elsewhere);
            EXPECT_EQ(treeOf(elsewhere), linked) << "something was written or removed through the link";
            EXPECT_EQ(mended, behind == "new" ? Mended::finished : Mended::keptLink);
            EXPECT_EQ(copyAt(metadata), behind == "new" ? "new" : "old");
            EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"data", "elsewhere", "metadata", "staging"}));
            EXPECT_EQ(namesIn(staging), std::vector<std::string>{});
            EXPECT_FALSE(swap.underWay());
        }
        EXPECT_TRUE(completed);
    }
}

}  // namespace
