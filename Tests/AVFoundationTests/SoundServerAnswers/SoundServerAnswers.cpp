// What the look finds beside whether the audio library connects, each in an environment of its own.
// Each argument is one question: lines "NAME=VALUE" (the whole environment it is asked in), the last
// line the server list PULSE_SERVER is set to, or "-" (unset). For each, one line:
// "<look>\t<connects|fails|->" (the library's column "-" where libpulse is not installed). The library
// is libpulse as ALSA's pulse plugin uses it, never spawning a server. Each question is answered in a
// process forked for it, so that its environment is the process's own, for the library and the look.
// With `--hosts FILE` / `--machine-id FILE` first, it runs in a mount namespace of its own where those
// files are /etc/hosts and /etc/machine-id; it exits with 77 where the system allows none. With
// `--patience MS`, the look gives a server on the network that long (a busy server's backlog may
// hold a connection up for a while).
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/AVFoundation/SoundServer.hpp"

namespace {

constexpr int kCannotRun = 77;

bool writeFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// A mount namespace of our own (in a user namespace of our own where we may not make one otherwise)
// with each file bound over its target.
bool mountOver(const std::vector<std::pair<std::string, std::string>>& files) {
    if (files.empty()) return true;
    if (unshare(CLONE_NEWNS) != 0) {
        const auto uid = getuid();
        const auto gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const auto& [file, target] : files) {
        if (mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    return true;
}

// libpulse's client API, as much as a connection needs.
struct Pulse {
    using MainloopNew = void* (*)();
    using MainloopApi = void* (*)(void*);
    using MainloopIterate = int (*)(void*, int, int*);
    using MainloopFree = void (*)(void*);
    using ContextNew = void* (*)(void*, const char*);
    using ContextConnect = int (*)(void*, const char*, int, const void*);
    using ContextState = int (*)(const void*);
    using ContextEnd = void (*)(void*);
    static constexpr int kNoAutospawn = 1;
    static constexpr int kReady = 4, kFailed = 5, kTerminated = 6;

    static std::optional<Pulse> load() {
        void* library = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) return std::nullopt;
        Pulse pulse;
        const auto find = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
            return function != nullptr;
        };
        if (!find(pulse.mainloopNew, "pa_mainloop_new") || !find(pulse.mainloopApi, "pa_mainloop_get_api") ||
            !find(pulse.mainloopIterate, "pa_mainloop_iterate") || !find(pulse.mainloopFree, "pa_mainloop_free") ||
            !find(pulse.contextNew, "pa_context_new") || !find(pulse.contextConnect, "pa_context_connect") ||
            !find(pulse.contextState, "pa_context_get_state") || !find(pulse.contextDisconnect, "pa_context_disconnect") ||
            !find(pulse.contextUnref, "pa_context_unref"))
            return std::nullopt;
        return pulse;
    }

    // Whether a client reaches a server where the environment and the configuration say.
    bool connects() const {
        void* loop = mainloopNew();
        void* context = contextNew(mainloopApi(loop), "quorvel-test");
        bool ready = false;
        if (contextConnect(context, nullptr, kNoAutospawn, nullptr) >= 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < deadline) {
                mainloopIterate(loop, 0, nullptr);
                const int state = contextState(context);
                ready = state == kReady;
                if (ready || state == kFailed || state == kTerminated) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        contextDisconnect(context);
        contextUnref(context);
        mainloopFree(loop);
        return ready;
    }

    MainloopNew mainloopNew = nullptr;
    MainloopApi mainloopApi = nullptr;
    MainloopIterate mainloopIterate = nullptr;
    MainloopFree mainloopFree = nullptr;
    ContextNew contextNew = nullptr;
    ContextConnect contextConnect = nullptr;
    ContextState contextState = nullptr;
    ContextEnd contextDisconnect = nullptr;
    ContextEnd contextUnref = nullptr;
};

// Answers one question in this (forked) process: its line.
std::string answer(const std::string& question, const std::optional<Pulse>& pulse, std::optional<std::chrono::milliseconds> patience) {
    // The server list after the last line end (it may be empty), the variables before it.
    const auto end = question.rfind('\n');
    const std::string server = end == std::string::npos ? question : question.substr(end + 1);
    clearenv();
    std::istringstream variables(end == std::string::npos ? std::string() : question.substr(0, end));
    for (std::string line; std::getline(variables, line);) {
        const auto equals = line.find('=');
        setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
    }
    if (server != "-") setenv("PULSE_SERVER", server.c_str(), 1);
    // The library first, while this process runs no thread of the look's.
    const std::string connects = pulse ? (pulse->connects() ? "connects" : "fails") : "-";
    auto places = avfoundation::SoundServerPlaces::fromEnvironment();
    if (patience) places.connectPatience = *patience;
    return avfoundation::lookForSoundServer(places).description() + "\t" + connects + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::chrono::milliseconds> patience;
    int first = 1;
    for (; first + 1 < argc; first += 2) {
        const std::string option = argv[first];
        if (option == "--patience") {
            patience = std::chrono::milliseconds(std::atoi(argv[first + 1]));
        } else if (option == "--hosts") {
            files.emplace_back(argv[first + 1], "/etc/hosts");
        } else if (option == "--machine-id") {
            files.emplace_back(argv[first + 1], "/etc/machine-id");
        } else {
            break;
        }
    }
    if (!mountOver(files)) return kCannotRun;
    const auto pulse = Pulse::load();
    // A few questions at a time, each in a process of its own; the answers in the questions' order.
    constexpr size_t kAtOnce = 8;
    const std::vector<std::string> questions(argv + first, argv + argc);
    std::vector<std::pair<pid_t, int>> asked;  // the process and the pipe it answers on
    std::vector<std::string> answers(questions.size());
    const auto collect = [&](size_t i) {
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = read(asked[i].second, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
        close(asked[i].second);
        int status = 0;
        waitpid(asked[i].first, &status, 0);
        answers[i] = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !text.empty() ? text : "ended without an answer\t-\n";
    };
    for (size_t i = 0; i < questions.size(); ++i) {
        if (i >= kAtOnce) collect(i - kAtOnce);
        int ends[2];
        if (pipe(ends) != 0) return 1;
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child == 0) {
            close(ends[0]);
            const std::string line = answer(questions[i], pulse, patience);
            const bool written = write(ends[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
            _exit(written ? 0 : 1);
        }
        close(ends[1]);
        asked.emplace_back(child, ends[0]);
    }
    for (size_t i = questions.size() > kAtOnce ? questions.size() - kAtOnce : 0; i < questions.size(); ++i) collect(i);
    for (const auto& line : answers) std::fputs(line.c_str(), stdout);
    return 0;
}
