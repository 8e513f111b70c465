#pragma once
// A PulseAudio server of a test's own, in a folder of the test's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace avfoundationtest {

// PulseAudio in `folder`, its socket `folder`/runtime/pulse/native, its default source the monitor of a
// sink that plays silence. `modules` (lines of its script, such as listeners on the network) are loaded
// before that socket, so that they are there once it is.
class PulseServer {
public:
    explicit PulseServer(const std::filesystem::path& folder, const std::string& modules = {})
        : folder_(folder), socket_(folder / "runtime" / "pulse" / "native") {
        std::ofstream(folder / "server.pa") << modules << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                            << socket_.string()
                                            << "\nload-module module-null-sink sink_name=speaker\nset-default-source speaker.monitor\n";
    }
    ~PulseServer() { kill(); }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    static std::optional<std::filesystem::path> program() {
        for (const char* path : {"/usr/bin/pulseaudio", "/usr/local/bin/pulseaudio"}) {
            if (std::filesystem::exists(path)) return std::filesystem::path(path);
        }
        return std::nullopt;
    }
    // Starts it (again), and waits for its socket.
    bool launch() {
        namespace fs = std::filesystem;
        kill();
        std::error_code ignored;
        fs::remove(socket_, ignored);  // a killed server's
        fs::create_directories(socket_.parent_path());
        fs::permissions(folder_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        fs::permissions(socket_.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
        const std::vector<std::string> arguments{program()->string(), "-n", "-F", (folder_ / "server.pa").string(),
                                                 "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                                 "--disable-shm=yes", "--log-target=file:" + log().string()};
        const std::vector<std::string> environment{"HOME=" + folder_.string(), "XDG_RUNTIME_DIR=" + runtime().string()};
        std::vector<char*> argv, envp;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        // Its output not on the test's: a pipe a reader waits on would stay open while it runs.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&pid_, argv[0], &quiet, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) return false;
        for (int i = 0; i < 2000 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return fs::exists(socket_);
    }
    // As a crash: its socket stays behind, refusing connections.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string address() const { return "unix:" + socket_.string(); }
    const std::filesystem::path& socket() const { return socket_; }
    // What XDG_RUNTIME_DIR is for a client that finds it where clients look by default.
    std::filesystem::path runtime() const { return folder_ / "runtime"; }
    std::filesystem::path log() const { return folder_ / "server.log"; }

private:
    std::filesystem::path folder_, socket_;
    pid_t pid_ = -1;
};

}  // namespace avfoundationtest
