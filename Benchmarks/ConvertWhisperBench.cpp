// Converting a checkpoint of a published model's shape (large-v3-turbo by default: about 1.6 GB of
// F16) the way lexiphonic-convert-whisper does, beside the machine's own floor for that size: a plain
// copy of model.safetensors (read, write, flush).
//
// Run: ConvertWhisperBench [--size tiny|base|small|large-v3-turbo] [--runs N] [--cold] [--in-memory]
//                          [--folder DIR]
// The synthetic checkpoint (random F16 weights, the real dimensions) is written once into a temporary
// folder and removed at the end; with --folder it is kept there for later runs. Each conversion runs
// in a child process of its own, which reports its wall time, its peak anonymous memory (RssAnon,
// sampled every millisecond) and its peak resident set (VmHWM, mapped checkpoint pages included).
// Last, one conversion is stopped half a second in, to show how soon it ends and that it leaves nothing.
// --cold drops the checkpoint's pages from the page cache before each run (posix_fadvise, so the rest
// of the machine keeps its cache); the converted folder is always written afresh. --in-memory runs
// the writer that holds every tensor in memory, fed from the checkpoint, for comparison.
// Use `taskset -c 0,1` for the 2-core figure.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/Whisper/MelFilterbank.hpp"
#include "Platform/CoreML/Whisper/ParallelFor.hpp"
#include "Platform/CoreML/Whisper/Safetensors.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "WhisperSizes.hpp"

namespace {

namespace fs = std::filesystem;
using coreml::whisper::WhisperModelConfig;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// model.safetensors with every tensor of the configuration as F16, from a repeated block of random
// halves, written in bounded pieces; then the configuration and tokenizer files beside it.
void writeCheckpoint(const fs::path& folder, const WhisperModelConfig& c) {
    fs::create_directories(folder);
    const auto tensors = coreml::whisper::whisperTensorShapes(c);
    foundation::JSONWriter header;
    header.beginObject();
    header.key("__metadata__").beginObject().field("format", "pt").endObject();
    uint64_t offset = 0;
    for (const auto& [name, shape] : tensors) {
        uint64_t bytes = 2;
        for (auto d : shape) bytes *= static_cast<uint64_t>(d);
        header.key("model." + name).beginObject().field("dtype", "F16");
        header.key("shape").beginArray();
        for (auto d : shape) header.value(d);
        header.endArray();
        header.key("data_offsets").beginArray().value(offset).value(offset + bytes).endArray();
        header.endObject();
        offset += bytes;
    }
    header.endObject();
    std::string text = header.str();
    text.append((8 - text.size() % 8) % 8, ' ');

    std::vector<coreml::Float16> block(size_t(1) << 22);
    uint64_t state = 12345;
    for (auto& h : block) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        h = coreml::toFloat16(static_cast<float>(static_cast<int64_t>(state >> 40) - (1 << 23)) * 0x1p-27f);
    }
    const fs::path path = folder / "model.safetensors";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
    writeAll(fd, length, 8);
    writeAll(fd, text.data(), text.size());
    const char* bytes = reinterpret_cast<const char*>(block.data());
    const size_t blockBytes = block.size() * 2;
    for (uint64_t left = offset, at = 0; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, blockBytes - at));
        writeAll(fd, bytes + at, n);
        left -= n;
        at = (at + n) % blockBytes;
    }
    ::fsync(fd);
    ::close(fd);

    coreml::whisper::writeCheckpointConfiguration(folder, c, coreml::whisper::computeMelFilterbank(c.melCount));
    coreml::whisper::writeTinyTokenizer(folder, c.vocabularySize);
}

// Drops the file's pages from the page cache (they are clean), so the next read comes from disk.
void evict(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Peak RssAnon (sampled) and VmHWM, in MB.
struct Memory {
    double peakAnonymous = 0, peakResident = 0;
};

double statusMB(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string word;
    while (f >> word)
        if (word == key) {
            double kb = 0;
            f >> kb;
            return kb * 1024 / 1e6;
        }
    return 0;
}

struct Result {
    bool ok = false;
    double seconds = 0;
    Memory memory;
};

// Runs `work` in a child process and returns what it measured.
template <class F>
Result measured(F work) {
    std::fflush(stdout);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        ::close(pipeFds[0]);
        Result r;
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done.load()) {
                r.memory.peakAnonymous = std::max(r.memory.peakAnonymous, statusMB("RssAnon:"));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        try {
            const auto start = std::chrono::steady_clock::now();
            work();
            r.seconds = seconds(start);
            r.ok = true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ConvertWhisperBench: %s\n", e.what());
        }
        done = true;
        sampler.join();
        r.memory.peakAnonymous = std::max(r.memory.peakAnonymous, statusMB("RssAnon:"));
        r.memory.peakResident = statusMB("VmHWM:");
        writeAll(pipeFds[1], reinterpret_cast<const char*>(&r), sizeof r);
        _exit(0);
    }
    ::close(pipeFds[1]);
    Result r;
    if (::read(pipeFds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {};
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return r;
}

// A plain copy of the file: read and write in 4 MB pieces, then flushed.
void copyFile(const fs::path& from, const fs::path& to, bool flush) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) throw std::runtime_error("cannot open for the copy");
    std::vector<char> buffer(size_t(4) << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) throw std::runtime_error("read failed");
        if (n == 0) break;
        writeAll(out, buffer.data(), static_cast<size_t>(n));
    }
    if (flush) ::fsync(out);
    ::close(in);
    ::close(out);
}

// Removes what a run wrote and lets the file system settle: freeing a gigabyte of blocks (discarded
// on a mount with `discard`) otherwise stalls whichever run comes next.
void removeAndSettle(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
    const int fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

void print(const char* what, const Result& r) {
    if (!r.ok) {
        std::printf("%-34s failed\n", what);
        return;
    }
    std::printf("%-34s %6.2f s   peak anonymous %7.1f MB   peak RSS %7.1f MB\n", what, r.seconds,
                r.memory.peakAnonymous, r.memory.peakResident);
}

}  // namespace

int main(int argc, char** argv) {
    std::string sizeName = "large-v3-turbo", folderArg;
    int runs = 3;
    bool cold = false, inMemory = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--size" && i + 1 < argc) sizeName = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--folder" && i + 1 < argc) folderArg = argv[++i];
        else if (a == "--cold") cold = true;
        else if (a == "--in-memory") inMemory = true;
        else {
            std::fprintf(stderr,
                         "usage: ConvertWhisperBench [--size NAME] [--runs N] [--cold] [--in-memory] [--folder DIR]\n");
            return 2;
        }
    }
    const auto* size = whisperbench::sizeNamed(sizeName);
    if (!size) {
        std::fprintf(stderr, "ConvertWhisperBench: unknown size %s\n", sizeName.c_str());
        return 2;
    }
    const bool temporary = folderArg.empty();
    fs::path folder = folderArg;
    if (temporary) {
        std::string pattern = (fs::temp_directory_path() / "whisper-convert-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        folder = pattern;
    }
    const fs::path checkpoint = folder / "checkpoint", output = folder / "converted";
    int status = 0;
    try {
        if (!fs::exists(checkpoint / "model.safetensors")) {
            std::printf("Writing a %s checkpoint with random F16 weights to %s\n", size->name, checkpoint.c_str());
            writeCheckpoint(checkpoint, size->config);
        }
        const auto bytes = fs::file_size(checkpoint / "model.safetensors");
        std::printf("%s: model.safetensors %.2f GB, %d CPUs for the process, page cache %s\n", size->name, bytes / 1e9,
                    coreml::whisper::kernelThreadCount(), cold ? "cold (checkpoint evicted before each run)" : "warm");
        for (int run = 0; run < runs; ++run) {
            for (bool flush : {false, true}) {
                if (cold) evict(checkpoint / "model.safetensors");
                print(flush ? "floor: plain copy + fsync" : "floor: plain copy, no fsync",
                      measured([&] { copyFile(checkpoint / "model.safetensors", folder / "copy", flush); }));
                removeAndSettle(folder / "copy");
            }
            if (cold) evict(checkpoint / "model.safetensors");
            print("convertWhisperCheckpoint", measured([&] {
                      coreml::whisper::convertWhisperCheckpoint(checkpoint, output);
                  }));
            removeAndSettle(output);
            if (inMemory) {
                if (cold) evict(checkpoint / "model.safetensors");
                print("in-memory writer (as before)", measured([&] {
                          const auto config = coreml::whisper::readCheckpointConfig(checkpoint);
                          coreml::whisper::SafetensorsFile weights(checkpoint / "model.safetensors");
                          coreml::whisper::writeWhisperModels(
                              output, config,
                              [&](const std::string& name, const std::vector<int64_t>& shape) {
                                  return weights.floats("model." + name, shape);
                              },
                              coreml::whisper::computeMelFilterbank(config.melCount));
                      }));
                removeAndSettle(output);
            }
        }
        // A stop half a second in: how long the conversion takes to end, and that it leaves nothing.
        const Result stopped = measured([&] {
            std::stop_source stop;
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                stop.request_stop();
            });
            try {
                coreml::whisper::ConversionOptions options;
                options.stop = stop.get_token();
                coreml::whisper::convertWhisperCheckpoint(checkpoint, output, options);
            } catch (const foundation::CancellationError&) {
            }
            stopper.join();
        });
        size_t left = 0;
        for (const auto& entry : fs::directory_iterator(folder)) left += entry.path() != checkpoint;
        std::printf("stop after 0.50 s: returned after %.3f s (%.0f ms after the stop), %s\n", stopped.seconds,
                    (stopped.seconds - 0.5) * 1e3, left ? "something left beside the checkpoint" : "nothing left");
        removeAndSettle(output);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ConvertWhisperBench: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    if (temporary) fs::remove_all(folder, ignored);
    return status;
}
