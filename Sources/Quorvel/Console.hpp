#pragma once
// Where the app's own "[Quorvel] " lines go: standard output in the app, a capture in tests.
#include <exception>
#include <functional>
#include <string>

namespace quorvel {

using PrintLine = std::function<void(const std::string& line)>;

// Writes the line and a line feed to standard output and flushes, so the lines of a running app show up
// at once even when the output is a pipe.
PrintLine standardOutput();

// An error in the user's words: the system's own errors by their message, not by their internal case
// (`caseName("message")`), any other by its text.
std::string describeError(const std::exception& error);
std::string describeError(const std::exception_ptr& error);

}  // namespace quorvel
