/*
 * Prints the app's lines to standard output, one whole line at a time, and turns caught exceptions
 * into readable text, giving a foundation::Error's localized description before what().
 */
#include "Quorvel/Console.hpp"

#include <cstdio>
#include <mutex>

#include "Platform/Foundation/Error.hpp"

namespace quorvel {

PrintLine standardOutput() {
    return [](const std::string& line) {
        static std::mutex mutex;  // lines from the pool and the main thread never interleave
        std::lock_guard lock(mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

std::string describeError(const std::exception& error) {
    // The cast yields null for any other exception type, which then falls through to what().
    if (auto own = dynamic_cast<const foundation::Error*>(&error)) return own->localizedDescription();
    return error.what();
}

std::string describeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return describeError(caught);
    } catch (...) {
        // Something thrown that is not a std::exception, such as a plain int, has no text to show.
        return "Unknown error";
    }
}

}  // namespace quorvel
