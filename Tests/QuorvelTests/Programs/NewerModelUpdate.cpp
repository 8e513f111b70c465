// The update of the converted model in a process of its own, as the app's background update runs it: the
// newer checkpoint fetched and converted beside the model in use, then, when told, put in its place. For
// the tests of what another program with the engine does meanwhile, and after this one dies
// (PublishedCheckpointTests).
//
// Usage: newer-model-update <download base> <endpoint> <variant>
// Prints "prepared" once the newer model is converted beside the one in use and waits for a line: "swap"
// puts it in place and prints "swapped". Exits 2 on a failure, saying it on standard error.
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
        if (!std::getline(std::cin, line) || line != "swap") return 3;
        published::putStagedInPlace(hub, variant);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "newer-model-update: %s\n", error.what());
        return 2;
    }
    testsupport::tellTheTest("swapped");
    return 0;
}
