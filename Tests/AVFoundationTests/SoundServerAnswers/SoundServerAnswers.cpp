// What the look finds beside whether the audio library connects, each in an environment of its own.
// Each argument is one question: lines "NAME=VALUE" (the whole environment it is asked in), the last
// line the server list PULSE_SERVER is set to, or "-" (unset). For each, one line:
// "<look>\t<connects|fails|->" (the library's column "-" where libpulse is not installed). The library
// is libpulse as ALSA's pulse plugin uses it, never spawning a server. Each question is answered in a
// process forked for it, so that its environment is the process's own, for the library and the look.
// With `--hosts FILE` / `--machine-id FILE` first, it runs in a mount namespace of its own where those
// files are /etc/hosts and /etc/machine-id; it exits with 77 where the system allows none. With
// `--patience MS`, the look gives a server on the network that long (a busy server's backlog may
// hold a connection up for a while). With `--name-server LOG`, it runs in a network of its own too,
// where the only name server is one of its own on 127.0.0.1 that knows no host and logs each name
// asked in LOG; the questions are then answered one at a time, each line followed by
// "\t<names the library asked>\t<names the look asked>" (each sorted, comma-separated).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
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
// with each file bound over its target; with `network`, a network and a host name of our own too, the
// loopback up and nothing else there.
bool mountOver(const std::vector<std::pair<std::string, std::string>>& files, bool network) {
    if (files.empty()) return true;
    const int spaces = CLONE_NEWNS | (network ? CLONE_NEWNET | CLONE_NEWUTS : 0);
    if (unshare(spaces) != 0) {
        const auto uid = getuid();
        const auto gid = getgid();
        if (unshare(CLONE_NEWUSER | spaces) != 0) return false;
        if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const auto& [file, target] : files) {
        if (mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    if (!network) return true;
    // A host name without a domain: the resolver would otherwise ask for names under it too.
    constexpr std::string_view host = "quorvel-test";
    if (sethostname(host.data(), host.size()) != 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &loopback) == 0;
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
    if (fd >= 0) close(fd);
    return up;
}

// The name server on 127.0.0.1:53, in a process of its own that ends with ours: every question is
// answered that no such name exists, its name first appended to `log`, one a line. Its process, or
// -1 where it could not start.
pid_t startNameServer(const std::string& log) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(53);
    const int out = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || out < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    const pid_t parent = getpid();
    const pid_t server = fork();
    if (server != 0) {
        close(fd);
        close(out);
        return server;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    for (;;) {
        unsigned char query[512];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t got = recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (got < 12) continue;
        // The question's name, label by label; its type and class after it.
        std::string name;
        size_t at = 12;
        while (at < static_cast<size_t>(got) && query[at] != 0 && query[at] < 64) {
            const size_t length = query[at];
            if (at + 1 + length > static_cast<size_t>(got)) break;
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(query + at + 1), length);
            at += 1 + length;
        }
        if (at + 5 > static_cast<size_t>(got) || query[at] != 0) continue;
        const std::string line = name + "\n";
        if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) continue;
        // The same question back, answered: no such name (the query's "recursion desired" kept).
        unsigned char answer[512];
        std::memcpy(answer, query, at + 5);
        answer[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x01));
        answer[3] = 0x83;
        std::memset(answer + 6, 0, 6);  // no answers, authorities or additions
        answer[4] = 0;
        answer[5] = 1;
        sendto(fd, answer, at + 5, 0, reinterpret_cast<sockaddr*>(&from), size);
    }
}

// The names asked since `from` bytes into the name server's log, sorted, comma-separated; `from` is
// moved past them.
std::string namesAsked(const std::string& log, off_t& from) {
    std::string text;
    const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[4096];
    for (ssize_t got; (got = pread(fd, buffer, sizeof buffer, from)) > 0; from += got) text.append(buffer, static_cast<size_t>(got));
    close(fd);
    std::set<std::string> names;
    std::istringstream lines(text);
    for (std::string name; std::getline(lines, name);) names.insert(name);
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
    return joined;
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
std::string answer(const std::string& question, const std::optional<Pulse>& pulse, std::optional<std::chrono::milliseconds> patience,
                   const std::optional<std::string>& nameLog) {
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
    struct stat logged {};
    off_t asked = nameLog && stat(nameLog->c_str(), &logged) == 0 ? logged.st_size : 0;
    const std::string connects = pulse ? (pulse->connects() ? "connects" : "fails") : "-";
    const std::string libraryAsked = nameLog ? namesAsked(*nameLog, asked) : "";
    auto places = avfoundation::SoundServerPlaces::fromEnvironment();
    if (patience) places.connectPatience = *patience;
    std::string line = avfoundation::lookForSoundServer(places).description() + "\t" + connects;
    if (nameLog) line += "\t" + libraryAsked + "\t" + namesAsked(*nameLog, asked);
    return line + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::chrono::milliseconds> patience;
    std::optional<std::string> nameLog;
    int first = 1;
    for (; first + 1 < argc; first += 2) {
        const std::string option = argv[first];
        if (option == "--patience") {
            patience = std::chrono::milliseconds(std::atoi(argv[first + 1]));
        } else if (option == "--hosts") {
            files.emplace_back(argv[first + 1], "/etc/hosts");
        } else if (option == "--machine-id") {
            files.emplace_back(argv[first + 1], "/etc/machine-id");
        } else if (option == "--name-server") {
            nameLog = argv[first + 1];
        } else {
            break;
        }
    }
    if (nameLog) {
        // Its name server the only one, asked for every name not in the hosts file.
        const std::pair<std::string, std::string> resolver{*nameLog + ".resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:5\n"};
        const std::pair<std::string, std::string> sources{*nameLog + ".nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\n"};
        for (const auto& [file, text] : {resolver, sources}) {
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) close(fd);
            if (!written) return 1;
        }
        files.emplace_back(resolver.first, "/etc/resolv.conf");
        files.emplace_back(sources.first, "/etc/nsswitch.conf");
    }
    if (!mountOver(files, nameLog.has_value())) return kCannotRun;
    const pid_t nameServer = nameLog ? startNameServer(*nameLog) : 0;
    if (nameServer < 0) return kCannotRun;
    const auto pulse = Pulse::load();
    // A few questions at a time, each in a process of its own; the answers in the questions' order.
    // One at a time where the name server's log tells who asked.
    const size_t kAtOnce = nameLog ? 1 : 8;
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
            const std::string line = answer(questions[i], pulse, patience, nameLog);
            const bool written = write(ends[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
            _exit(written ? 0 : 1);
        }
        close(ends[1]);
        asked.emplace_back(child, ends[0]);
    }
    for (size_t i = questions.size() > kAtOnce ? questions.size() - kAtOnce : 0; i < questions.size(); ++i) collect(i);
    for (const auto& line : answers) std::fputs(line.c_str(), stdout);
    if (nameServer > 0) {
        kill(nameServer, SIGKILL);
        waitpid(nameServer, nullptr, 0);
    }
    return 0;
}
