// Runs a fuzz target once over each input named on the command line (files, or folders of files), as
// libFuzzer does over a seed corpus, for builds without libFuzzer (gcc's sanitizer builds). An input
// that takes longer than ten seconds counts as a hang and ends the run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const char* currentInput = "";

void onAlarm(int) {
    // Only async-signal-safe calls here.
    const char prefix[] = "fuzz replay: hang on ";
    (void)!::write(2, prefix, sizeof prefix - 1);
    (void)!::write(2, currentInput, std::char_traits<char>::length(currentInput));
    (void)!::write(2, "\n", 1);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg = argv[i];
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        } else if (!arg.empty() && arg.native()[0] != '-') {  // libFuzzer's flags are not inputs
            inputs.push_back(arg);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    ::signal(SIGALRM, onAlarm);
    for (const auto& input : inputs) {
        std::ifstream file(input, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "fuzz replay: cannot read %s\n", input.c_str());
            return 1;
        }
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        std::string name = input.string();
        currentInput = name.c_str();
        ::alarm(10);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ::alarm(0);
    }
    std::fprintf(stderr, "fuzz replay: %zu inputs ran\n", inputs.size());
    return 0;
}
