// The loopback hub in a process of its own: for a test whose own process runs short of memory, which
// the server must not share. Usage: hub-server <root>. Prints its base URL, then serves the folder
// until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "ChildProcess/ChildProcess.hpp"
#include "HubServer/HubServer.hpp"

int main(int argc, char** argv) {
    testsupport::keepStandardOutputForTheTest();
    if (argc != 2) {
        std::fprintf(stderr, "usage: hub-server <root>\n");
        return 2;
    }
    hubtest::HubServer server({.root = argv[1], .lifetime = std::chrono::seconds(600)});
    testsupport::tellTheTest(server.baseURL());
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
