// The update of a repository's folder in a process of its own, as the app's background update runs it:
// the newer snapshot fetched into a staging beside the cache, then swapped in. For the tests of what
// another process does meanwhile, and after it is killed (StagedSnapshotTests).
//
// Usage: staged-update <download base> <endpoint> <staging> <repository> <pattern> <folder> <exchange: 1|0> <steps>
// Stops once the snapshot is staged (0 steps) or after that many steps of the swap (its own and those of
// the folders' moves, counted together), prints "stopped" and waits for a line: "go" goes on. Prints
// "done" at the end. Exits 2 on a failure, saying it on standard error.
#include <cstdio>
#include <iostream>
#include <string>

#include "ChildProcess/ChildProcess.hpp"
#include "Hub/HubApi.hpp"

int main(int argc, char** argv) {
    testsupport::keepStandardOutputForTheTest();
    if (argc != 9) {
        std::fprintf(stderr, "usage: staged-update <base> <endpoint> <staging> <repository> <pattern> <folder> <exchange> <steps>\n");
        return 2;
    }
    const hub::HubApi api({.downloadBase = argv[1], .bmToken = "", .endpoint = argv[2], .useOfflineMode = false});
    const std::filesystem::path staging = argv[3];
    const hub::Hub::Repo repo{argv[4], hub::Hub::RepoType::models};
    const int stopAfter = std::stoi(argv[8]);
    int steps = 0;
    const auto step = [&] {
        if (steps++ != stopAfter) return;
        testsupport::tellTheTest("stopped");
        std::string line;
        if (!std::getline(std::cin, line) || line != "go") std::exit(3);
    };
    try {
        if (!api.snapshotBeside(repo, "main", {argv[5]}, staging)) throw std::runtime_error("nothing newer to stage");
        step();
        api.swapInStaged(repo, argv[6], staging,
                         {.folders = {.exchange = std::string(argv[7]) == "1",
                                      .afterFallbackStep = [&](foundation::FolderSwapFallbackStep) { step(); }},
                          .afterStep = [&](hub::HubApi::SwapStep) { step(); }});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "staged-update: %s\n", error.what());
        return 2;
    }
    testsupport::tellTheTest("done");
    return 0;
}
