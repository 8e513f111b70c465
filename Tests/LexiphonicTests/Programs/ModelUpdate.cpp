// A start of the engine's model look-up in a process of its own, and the background update it then runs
// as the app runs it, for the tests of what the next start finds after this process dies part-way
// (ModelSourceTests).
//
// Usage: model-update <download base> <endpoint> <variant> <repository>
// Prints "recorded" once the update has recorded the copy it puts in place as the newest, before its swap,
// and waits for a line: "go" goes on. Prints "done" once the newer model is in place. Exits 2 on a failure
// (nothing to update among them), saying it on standard error.
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>

#include "ChildProcess/ChildProcess.hpp"
#include "Lexiphonic/Core/ModelSource.hpp"

int main(int argc, char** argv) {
    testsupport::keepStandardOutputForTheTest();
    if (argc != 5) {
        std::fprintf(stderr, "usage: model-update <download base> <endpoint> <variant> <repository>\n");
        return 2;
    }
    namespace source = lexiphonic::ModelSource;
    const source::Request request{.variant = argv[3], .repo = argv[4], .downloadBase = argv[1], .token = "",
                                  .endpoint = argv[2], .announce = {}};
    try {
        source::mendCache(request);
        source::Found found = source::locate(request, {});
        if (!found.update) throw std::runtime_error("the hub offers nothing newer");
        source::Update update = *found.update;
        update.afterNewestRecorded = [] {
            testsupport::tellTheTest("recorded");
            std::string line;
            if (!std::getline(std::cin, line) || line != "go") std::exit(3);
        };
        std::promise<void> done;
        source::BackgroundUpdate running(update, {}, [](const std::function<void()>& swap) { swap(); },
                                         [&](const std::filesystem::path&) { done.set_value(); });
        if (done.get_future().wait_for(std::chrono::minutes(2)) != std::future_status::ready)
            throw std::runtime_error("the update did not put the newer model in place");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "model-update: %s\n", error.what());
        return 2;
    }
    testsupport::tellTheTest("done");
    return 0;
}
