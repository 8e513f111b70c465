#pragma once
// A program run in a process of its own, for tests of what two processes do to the same files: its
// standard input and output are pipes to the test, which reads its lines, answers it, and ends it as a
// crash would (SIGKILL) or waits for its exit.
//
//   testsupport::ChildProcess child({"/path/to/program", "arg"});
//   EXPECT_EQ(child.readLine(), "ready");   // waits for one line of its output
//   child.writeLine("go");
//   EXPECT_EQ(child.wait(), 0);
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    // Starts `arguments[0]` with the arguments; its standard error is the test's. Throws std::runtime_error
    // when it cannot be started.
    explicit ChildProcess(const std::vector<std::string>& arguments);
    // Kills it when it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Its next line of output, without the line feed; nothing once it closed its output or `timeout` passed.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void writeLine(const std::string& line);
    // Ends it at once, as a crash would, and waits for it.
    void kill();
    // Waits for its end (its input closed first); its exit status, or 128 + the signal that ended it.
    int wait();

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

// In the child's program: its standard output carries only the lines told to the test from here on, what
// the libraries print through std::cout going to standard error.
void keepStandardOutputForTheTest();
// In the child's program: one line to the test.
void tellTheTest(const std::string& line);

}  // namespace testsupport
