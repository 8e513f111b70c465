/*
 * Exercises the Downloader against a local HubServer that serves files from a temporary folder and
 * can inject faults such as dropped connections, stalls, ignored ranges, redirects and corrupt
 * bytes. The fixture stores a 1,000,000-byte pattern file and a five-byte text file. run() builds
 * a Downloader over a destination and its partial file, drains the state stream until Completed or
 * Failed, and returns every state it saw. The tests then compare the reported fractions, the Range
 * headers the server logged for each GET, and the bytes left at the destination and in the partial
 * file.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Hub/Downloader.hpp"
#include "HubServer/HubServer.hpp"
#include "Platform/Foundation/Files.hpp"

namespace {

using hub::Downloader;
using hubtest::HubServer;
using Fault = HubServer::Fault;
using State = Downloader::DownloadState;
namespace fs = std::filesystem;

constexpr size_t kFileSize = 1'000'000;

class DownloaderTest : public ::testing::Test {
protected:
    // Seed 7 fixes the pattern, so the same bytes serve as the reference for every content check
    // below.
    DownloaderTest() : bytes(hubtest::patternBytes(kFileSize, 7)) {
        repos.write("owner/repo/weights.bin", bytes);
        repos.write("owner/repo/small.txt", "hello");
    }

    std::string url(const std::string& file = "weights.bin") const {
        return server.baseURL() + "/owner/repo/resolve/main/" + file;
    }
    fs::path destination() const { return work.path() / "weights.bin"; }
    // The Downloader is given this path directly, so the "etag" inside the name is plain text here
    // and is never matched against the server's etag.
    fs::path partial() const { return work.path() / "weights.bin.etag.incomplete"; }

    // Runs one transfer to its end (or 30 s) and returns every state it reported.
    std::vector<State> run(Downloader::Params params, std::optional<int64_t> expected = kFileSize,
                           const std::string& file = "weights.bin", std::optional<std::string> token = std::nullopt) {
        // An empty partial file is created only when none exists. A fresh run starts at offset
        // zero, and a partial written earlier by a test is kept as its resume point.
        if (!fs::exists(partial())) work.write(partial().filename(), "");
        Downloader downloader(destination(), partial(), params);
        auto stream = downloader.download(url(file), token, expected);
        std::stop_source deadline;
        // The predicate never holds, so the wait ends only after 30 s or when the jthread is
        // stopped by its destructor as run returns. Only in the timeout case does the watchdog
        // fire the deadline token, which ends a hung stream.next instead of blocking the test.
        std::jthread watchdog([&](std::stop_token done) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            wake.wait_for(lock, done, std::chrono::seconds(30), [] { return false; });
            if (!done.stop_requested()) deadline.request_stop();
        });
        std::vector<State> states;
        // The loop ends when next yields no state, or at the first Completed or Failed. Retry
        // attempts that are not reported as Failed therefore do not end it.
        while (auto state = stream.next(deadline.get_token())) {
            states.push_back(*state);
            if (state->as<State::Completed>() || state->as<State::Failed>()) break;
        }
        return states;
    }

    static Downloader::Params quick(int64_t chunkSize = Downloader::defaultChunkSize) {
        // A 2-second timeout and a 10 ms pause between retries keep the fault tests short.
        return {.chunkSize = chunkSize, .timeout = 2, .retryPause = std::chrono::milliseconds(10)};
    }

    static std::vector<double> fractions(const std::vector<State>& states) {
        std::vector<double> result;
        for (const State& state : states)
            if (auto* downloading = state.as<State::Downloading>()) result.push_back(downloading->fraction);
        return result;
    }
    static size_t failures(const std::vector<State>& states) {
        return std::count_if(states.begin(), states.end(), [](const State& s) { return s.as<State::Failed>() != nullptr; });
    }
    static bool completed(const std::vector<State>& states) {
        return !states.empty() && states.back().as<State::Completed>() != nullptr;
    }
    // Each entry is one GET's Range header. nullopt means the request asked for the body from its
    // start.
    std::vector<std::optional<std::string>> ranges() const {
        std::vector<std::optional<std::string>> result;
        for (const auto& request : server.requests())
            if (request.method == "GET") result.push_back(request.range);
        return result;
    }

    std::string bytes;
    hubtest::TemporaryFolder repos;
    hubtest::TemporaryFolder work;
    // weights.bin (1,000,000 bytes) is above the 500,000-byte threshold and small.txt is below it.
    HubServer server{{.root = repos.path(), .linkedThreshold = 500'000}};
};

TEST_F(DownloaderTest, ASmallFileReportsItsStartThenCompletion) {
    // With the default chunk size, the five-byte file fits in one chunk, so only the initial 0.0
    // and the completion are reported.
    auto states = run(quick(), 5, "small.txt");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].description(), "downloading(0.0, nil)");
    EXPECT_EQ(states[1].description(), "completed(\"" + destination().string() + "\")");
    EXPECT_EQ(foundation::readFile(destination()), "hello");
    EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(DownloaderTest, ReportsProgressAndSpeedAfterEveryChunk) {
    auto states = run(quick(250'000));
    ASSERT_TRUE(completed(states)) << states.back().description();
    // 1,000,000 / 250,000 gives four chunks, so the fractions are 0, 0.25, 0.5, 0.75 and 1.0. The
    // first state has no speed ("nil"), but the one after the first chunk has one.
    EXPECT_EQ(fractions(states), (std::vector<double>{0, 0.25, 0.5, 0.75, 1.0}));
    EXPECT_TRUE(states[1].as<State::Downloading>()->speed.has_value());
    EXPECT_TRUE(foundation::readFile(destination()) == bytes);

    // The earlier run removed its partial file, so run() starts this one again from an empty
    // partial.
    auto unknownSize = run(quick(250'000), std::nullopt);
    EXPECT_EQ(fractions(unknownSize), (std::vector<double>{0})) << "no progress without an expected size";
    // With 0 announced, the very first byte is already past the size, so only the initial 0 is
    // reported before the single failure.
    auto zero = run(quick(250'000), 0);
    EXPECT_EQ(fractions(zero), (std::vector<double>{0})) << "reading stops at the first byte past the announced size";
    EXPECT_EQ(failures(zero), 1u) << "a file longer than announced cannot complete";
}

TEST_F(DownloaderTest, ResumesThePartialFileFromItsSize) {
    // 300,000 of 1,000,000 bytes already present gives a first fraction of 0.3 and one GET
    // starting at byte 300,000.
    work.write(partial().filename(), bytes.substr(0, 300'000));
    auto states = run(quick());
    ASSERT_TRUE(completed(states)) << states.back().description();
    EXPECT_EQ(fractions(states).front(), 0.3);
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=300000-"}));
    EXPECT_TRUE(foundation::readFile(destination()) == bytes);
}

TEST_F(DownloaderTest, APartialFileThatCannotBeContinuedIsRestartedOrFinished) {
    struct Case {
        const char* name;
        std::string partial;
        std::optional<Fault> fault;
        std::vector<std::optional<std::string>> ranges;
    } cases[] = {
        {"range ignored", bytes.substr(0, 400'000), Fault{.kind = Fault::Kind::ignoreRange}, {"bytes=400000-"}},
        {"416 for a complete file", bytes, Fault{.kind = Fault::Kind::rangeNotSatisfiable}, {}},
        {"416 for an incomplete file", bytes.substr(0, 10), Fault{.kind = Fault::Kind::rangeNotSatisfiable, .times = 1},
         {"bytes=10-", std::nullopt}},
        {"longer than the file", bytes + "extra", std::nullopt, {std::nullopt}},
    };
    // With the digest checked too, it must cover the file as finally written: the partial bytes that were
    // kept, never those that were dropped.
    for (bool digest : {false, true})
        for (const Case& c : cases) {
            // Each case resets faults, the request log and the destination left by the previous
            // case, so its ranges and result are its own.
            SCOPED_TRACE(std::string(c.name) + (digest ? ", digest checked" : ""));
            server.clearFaults();
            server.clearRequests();
            if (c.fault) server.addFault(*c.fault);
            fs::remove(destination());
            work.write(partial().filename(), c.partial);
            Downloader::Params params = quick();
            // The etag is used as the expected digest.
            if (digest) params.sha256 = server.etag("owner/repo", "weights.bin");
            auto states = run(params);
            ASSERT_TRUE(completed(states)) << states.back().description();
            EXPECT_EQ(failures(states), 0u);
            EXPECT_TRUE(foundation::readFile(destination()) == bytes);
            EXPECT_EQ(ranges(), c.ranges);
        }
}

// The first answer drops after 300,000 bytes and the resumed one stalls after a further 100,000.
// That leads to ranges from 300,000 and then 400,000.
TEST_F(DownloaderTest, ABrokenTransferIsRetriedFromTheBytesThatArrived) {
    server.addFault({.kind = Fault::Kind::dropAfterBytes, .bytes = 300'000, .times = 1});
    server.addFault({.kind = Fault::Kind::stall, .bytes = 100'000, .times = 1});
    // The 1.5-second timeout is what detects the stall. A 1 MiB chunk is larger than the file, so
    // no chunk boundary occurs during the transfer.
    auto states = run({.chunkSize = 1 << 20, .timeout = 1.5, .retryPause = std::chrono::milliseconds(10)});
    ASSERT_TRUE(completed(states)) << states.back().description();
    EXPECT_EQ(failures(states), 0u) << "a retrying transfer reported failed";
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=300000-", "bytes=400000-"}));
    EXPECT_TRUE(foundation::readFile(destination()) == bytes);
}

TEST_F(DownloaderTest, RetriesRunOutWithoutAChunkBetweenBreaks) {
    // With no times limit, every answer drops after 1,000 bytes.
    server.addFault({.kind = Fault::Kind::dropAfterBytes, .bytes = 1000});
    // The 1 MiB chunk is never completed between breaks. The transfer gives up after six GETs, and
    // 6 × 1,000 = 6,000 bytes stay in the partial file.
    auto states = run(quick(1 << 20));
    ASSERT_EQ(failures(states), 1u);
    SCOPED_TRACE(states.back().description());
    // The stored exception is rethrown to inspect its type and code. Anything other than URLError
    // escapes the catch and fails the test.
    try {
        std::rethrow_exception(states.back().as<State::Failed>()->error);
    } catch (const foundation::URLError& error) {
        EXPECT_EQ(error.code(), foundation::URLError::Code::networkConnectionLost);
    }
    EXPECT_EQ(ranges().size(), 6u) << "the first try and five retries";
    EXPECT_TRUE(foundation::readFile(partial()) == bytes.substr(0, 6000)) << "every byte that arrived is kept";
    EXPECT_FALSE(fs::exists(destination()));

    server.clearFaults();
    // With the faults cleared, the next run resumes at byte 6,000 from the kept partial file.
    auto resumed = run(quick());
    ASSERT_TRUE(completed(resumed)) << resumed.back().description();
    EXPECT_EQ(ranges().back(), "bytes=6000-");
    EXPECT_TRUE(foundation::readFile(destination()) == bytes);
}

TEST_F(DownloaderTest, ErrorStatusesAndSizeMismatchesFail) {
    auto missing = run(quick(), 5, "absent.txt");
    ASSERT_EQ(failures(missing), 1u);
    EXPECT_EQ(missing.back().description(), "failed(\"File not found: absent.txt\")");
    EXPECT_EQ(ranges().size(), 1u) << "a status error is not retried";

    server.clearRequests();
    // The file is 10 bytes short of the announced size. One complete body proves that, so a single
    // GET is expected.
    auto wrongSize = run(quick(), kFileSize + 10);
    ASSERT_EQ(failures(wrongSize), 1u);
    EXPECT_EQ(ranges().size(), 1u) << "a whole body of the wrong size is not fetched again";
    EXPECT_FALSE(fs::exists(destination())) << "a file of the wrong size reached its final place";
}

TEST_F(DownloaderTest, AnEmptyRedirectIsRefusedAtOnce) {
    // It would only point back at the same URL, round and round until the redirect limit.
    server.addFault({.kind = Fault::Kind::redirect, .location = ""});
    auto states = run(quick());
    ASSERT_EQ(failures(states), 1u);
    EXPECT_EQ(states.back().description(), "failed(\"HTTP error with status code: 302\")");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloaderTest, AServerThatIgnoresTheRangeAndKeepsCuttingTheBodyFailsSayingSo) {
    // Every answer restarts at byte 0 and is cut at 300,000, so a resume never gets past that
    // point. The failure message names both the stop point and the restart.
    server.addFault({.kind = Fault::Kind::ignoreRangeAndDrop, .bytes = 300'000});
    // Nothing here waits on a silent server: a generous timeout keeps a loaded machine from timing out.
    Downloader::Params params = quick(100'000);
    // A 60-second timeout, because none of these cuts is a silent stall.
    params.timeout = 60;
    auto states = run(params);
    ASSERT_EQ(failures(states), 1u);
    EXPECT_EQ(states.back().description(),
              "failed(\"Download failed: The transfer of weights.bin kept ending early: it stopped at 300000 of 1000000 "
              "bytes, and the server sends the file from its start instead of continuing it\")");
    EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(DownloaderTest, TheDigestCoversTheResumedPartAndWhatArrives) {
    // The hub's etag is the file's SHA-256, so it serves as the expected digest. The 300,000
    // resumed bytes must be hashed together with the 700,000 that arrive.
    const std::string sha256 = server.etag("owner/repo", "weights.bin");
    Downloader::Params params = quick(250'000);
    params.sha256 = sha256;
    work.write(partial().filename(), bytes.substr(0, 300'000));
    auto resumed = run(params);
    ASSERT_TRUE(completed(resumed)) << resumed.back().description();
    EXPECT_TRUE(foundation::readFile(destination()) == bytes);

    fs::remove(destination());
    // A wrong digest of the right length: the complete body fails the check, and both the
    // destination and the partial file are removed.
    params.sha256 = std::string(64, '0');
    auto wrong = run(params);
    ASSERT_EQ(failures(wrong), 1u);
    EXPECT_EQ(wrong.back().description().rfind("failed(\"File integrity check failed: Hash mismatch for weights.bin", 0), 0u)
        << wrong.back().description();
    EXPECT_FALSE(fs::exists(destination()));
    EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(DownloaderTest, CancelStopsTheTransferAndKeepsWhatArrived) {
    // Cut before the first chunk, and after several with the digest's and the flush's threads at work.
    struct Case {
        size_t stallAt;
        int64_t chunkSize;
        bool digest;
    } cases[] = {{2000, 1 << 20, false}, {600'000, 100'000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stallAt);
        server.clearFaults();
        server.addFault({.kind = Fault::Kind::stall, .bytes = c.stallAt});
        work.write(partial().filename(), "");
        Downloader::Params params = quick(c.chunkSize);
        if (c.digest) params.sha256 = server.etag("owner/repo", "weights.bin");
        Downloader downloader(destination(), partial(), params);
        auto stream = downloader.download(url(), std::nullopt, kFileSize);
        EXPECT_EQ(stream.next()->description(), "downloading(0.0, nil)");
        // The loop polls for up to 5 s (500 × 10 ms) until the partial file reaches the stall
        // point, so the cancel hits a transfer that is waiting.
        for (int i = 0; i < 500 && hubtest::fileSize(partial()) < c.stallAt; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto started = std::chrono::steady_clock::now();
        downloader.cancel();
        std::optional<State> state;
        // States are drained until the first Failed. It must say "cancelled" and arrive within 3 s
        // of cancel().
        while ((state = stream.next()) && !state->as<State::Failed>()) {
        }
        ASSERT_TRUE(state);
        EXPECT_EQ(state->description(), "failed(\"cancelled\")");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "not at once";
        // Exactly the bytes before the stall remain in the partial file, with nothing lost or
        // duplicated by the cancel.
        EXPECT_TRUE(foundation::readFile(partial()) == bytes.substr(0, c.stallAt));
    }
}

TEST_F(DownloaderTest, TheTokenGoesToTheServiceButNotToTheStorageHost) {
    // With absolute redirects, the resolve request is answered with a storage-host URL. The token
    // goes on the first request and is left off the second.
    server.setRedirect(HubServer::Redirect::absolute);
    auto states = run(quick(), kFileSize, "weights.bin", "secret");
    ASSERT_TRUE(completed(states)) << states.back().description();
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].authorization, "Bearer secret");
    EXPECT_EQ(log[1].path.rfind("/storage/", 0), 0u);
    EXPECT_EQ(log[1].authorization, std::nullopt);
    EXPECT_TRUE(foundation::readFile(destination()) == bytes);
}

TEST(DownloadState, DescribesEachCase) {
    // The speed is printed with one decimal place.
    EXPECT_EQ(State::downloading(0.25, 1e6).description(), "downloading(0.25, 1000000.0)");
    EXPECT_EQ(State::notStarted().description(), "notStarted");
    EXPECT_EQ(State::failed(std::make_exception_ptr(Downloader::DownloadError(
                                Downloader::DownloadError::Case::unexpectedError)))
                  .description(),
              "failed(\"The operation couldn’t be completed. (Hub.Downloader.DownloadError error 1.)\")");
}

}  // namespace
