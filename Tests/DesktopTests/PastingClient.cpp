// A program a paste goes to (PasteReaders.hpp's PastingClient), in a process of its own as the real
// one is: the display tells its connections from those of every other program. What it does is
// written to files in <folder>, each whole: "window" (its window's id, once mapped), "keyed" (the
// paste's keystroke reached it), "log" (what it asked for and got), "pasted" (once it has asked for
// everything: each text it was handed, as its length in bytes on a line, then the bytes).
// Usage: pasting-client <folder> <ReaderKind as a number> <milliseconds it is frozen at the keystroke>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "DesktopTests/PasteReaders.hpp"
#include "DesktopTests/StandIn.hpp"

using standin::writeWhole;

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    if (argc < 4 || !display) {
        std::fprintf(stderr, "usage: DISPLAY=... pasting-client <folder> <kind> <freeze milliseconds>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    desktoptest::PastingClient client(display, static_cast<desktoptest::ReaderKind>(std::atoi(argv[2])),
                                      std::chrono::milliseconds(std::atoi(argv[3])));
    if (client.window() == None) return 1;
    writeWhole(folder / "window", std::to_string(client.window()));
    bool keyed = false, pasted = false;
    std::string log;
    // Until the test ends it (SIGTERM).
    for (;; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        if (const std::string now = client.log(); now != log) writeWhole(folder / "log", log = now);
        if (!keyed && client.keyed()) writeWhole(folder / "keyed", ""), keyed = true;
        if (const auto texts = client.pasted(); texts && !pasted) {
            std::string bytes;
            for (const auto& text : *texts) bytes += std::to_string(text.size()) + "\n" + text;
            writeWhole(folder / "pasted", bytes);
            pasted = true;
        }
    }
}
