/*
 * Runs a program as a child process with its standard input and output joined to pipes, so a test
 * can send it lines and read lines back. The constructor spawns the child and keeps the writing
 * end of its input and the reading end of its output. readLine buffers bytes until a newline
 * arrives or the timeout ends, and writeLine sends one line. wait closes the input, reaps the
 * child and caches its status, and kill and the destructor check that cache so the child is reaped
 * once. tellTheTest and keepStandardOutputForTheTest serve the child side, keeping descriptor 1
 * for the lines meant for the test.
 */
#include "ChildProcess/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
    int toChild[2], fromChild[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 copies onto 0 and 1 lack
    // that flag, so only those two survive exec.
    if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // posix_spawn, unlike posix_spawnp, does no PATH lookup, so the first argument must be a path.
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
    if (spawned != 0) {
        ::close(input_);
        ::close(output_);
        pid_ = -1;
        throw std::runtime_error("Could not start " + arguments.front() + ": " + std::strerror(spawned));
    }
}

ChildProcess::~ChildProcess() {
    if (!status_) kill();
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Lines already buffered are returned before polling again, so one read that brought
        // several lines serves several calls.
        if (const size_t end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The deadline is fixed once, and each poll waits only for what is left: a 200 ms timeout
        // with 150 ms already spent polls for 50 ms.
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{output_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        char bytes[512];
        const ssize_t count = ::read(output_, bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) continue;
        // End of file or a read error ends the call like a timeout, and any partial line stays in
        // buffered_.
        if (count <= 0) return std::nullopt;
        buffered_.append(bytes, static_cast<size_t>(count));
    }
}

void ChildProcess::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    // A child that is gone makes the write fail (EPIPE), not the test end (SIGPIPE).
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    for (size_t written = 0; written < text.size();) {
        const ssize_t count = ::write(input_, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        written += static_cast<size_t>(count);
    }
    ::sigaction(SIGPIPE, &saved, nullptr);
}

void ChildProcess::kill() {
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
}

int ChildProcess::wait() {
    if (status_) return *status_;
    // Closing the input first gives the child end-of-file, so a child that reads until its input
    // ends can exit before waitpid.
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
}

// Text written to std::cout goes to stderr, leaving descriptor 1 for the lines tellTheTest writes.
void keepStandardOutputForTheTest() { std::cout.rdbuf(std::cerr.rdbuf()); }

void tellTheTest(const std::string& line) {
    const std::string text = line + "\n";
    for (size_t written = 0; written < text.size();) {
        const ssize_t count = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        written += static_cast<size_t>(count);
    }
}

}  // namespace testsupport
