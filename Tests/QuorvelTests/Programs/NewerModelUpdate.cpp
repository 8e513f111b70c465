// The update of the converted model in a process of its own, as the app's background update runs it: the
// newer checkpoint fetched and converted beside the model in use, then, when told, put in its place. For
// the tests of what another program with the engine does meanwhile, and after this one dies
// (PublishedCheckpointTests).
//
// Usage: newer-model-update <download base> <endpoint> <variant>
// Prints "prepared" once the newer model is converted beside the one in use and waits for a line: "swap"
// puts it in place and prints "swapped"; "swap <n>" stops after that many steps of the swap (those of the
// folders' moves counted too), prints "stopped" and waits for "go". Exits 2 on a failure, saying it on
// standard error.
#include <cstdio>
#include <iostream>
#include <string>

#include "ChildProcess/ChildProcess.hpp"
#include "Hub/HubApi.hpp"
#include "Lexiphonic/Core/PublishedCheckpoint.hpp"

int main(int argc, char** argv) {
    testsupport::keepStandardOutputForTheTest();
    if (argc != 4) {
        std::fprintf(stderr, "usage: newer-model-update <download base> <endpoint> <variant>\n");
        return 2;
    }
    namespace published = lexiphonic::PublishedCheckpoint;
    const hub::HubApi hub({.downloadBase = argv[1], .bmToken = "", .endpoint = argv[2], .useOfflineMode = false});
    const std::string variant = argv[3];
    try {
        const auto remote = published::weightsMetadata(hub, variant, {});
        published::prepare(hub, variant, remote, {}, {}, published::stagingFolder(hub, variant));
        testsupport::tellTheTest("prepared");
        std::string line;
        if (!std::getline(std::cin, line) || !line.starts_with("swap")) return 3;
        if (line == "swap") {
            published::putStagedInPlace(hub, variant);
        } else {
            const int stopAfter = std::stoi(line.substr(5));
            int steps = 0;
            const auto step = [&] {
                if (++steps != stopAfter) return;
                testsupport::tellTheTest("stopped");
                std::string go;
                if (!std::getline(std::cin, go) || go != "go") std::exit(3);
            };
            published::swapIn(published::stagingFolder(hub, variant), published::convertedFolder(hub, variant),
                              published::SwapOptions{.folders = {.afterFallbackStep = [&](foundation::FolderSwapFallbackStep) { step(); }},
                                                     .afterStep = [&](published::SwapStep) { step(); }});
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "newer-model-update: %s\n", error.what());
        return 2;
    }
    testsupport::tellTheTest("swapped");
    return 0;
}
