#pragma once
// Memory that ran out. Whichever step of a piece of work it ran out in, the user reads it in the same
// words: they start with one prefix, and say what the step needed where it knows.
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace foundation {

// What every failure for want of memory says first.
inline constexpr std::string_view outOfMemoryPrefix = "Out of memory: ";

// An allocation that failed, saying what it was for ("no room for an array of 480000 bytes"). A
// std::bad_alloc, so every handler of a failed allocation takes it; what() is the prefix and that.
class OutOfMemoryError : public std::bad_alloc {
public:
    explicit OutOfMemoryError(const std::string& need);
    // What `failure` was for, with `where` before it: "AudioEncoder.mlmodelc: no room for ...".
    OutOfMemoryError(std::string_view where, const std::bad_alloc& failure);

    const char* what() const noexcept override;
    // What could not be had, without the prefix.
    std::string_view need() const noexcept;

private:
    std::runtime_error message_;  // its copy shares the text and never throws, as an exception's must
};

// What an allocation that failed was for; empty for an allocator's bare std::bad_alloc.
std::string_view outOfMemoryNeed(const std::bad_alloc& failure) noexcept;

// A step's failure for want of memory in the user's words: the prefix, the step's own words, then
// what the allocation was for where it says: "Out of memory: the transcription needs more memory
// than is free (AudioEncoder.mlmodelc: no room for an array of 192000 bytes)".
std::string outOfMemoryMessage(std::string_view step, const std::bad_alloc& failure);

// Whether a message tells of memory that ran out (it starts with the prefix).
bool saysOutOfMemory(std::string_view message) noexcept;

// A thread of type `Thread` (std::thread, std::jthread) running `arguments`. A system short of memory
// refuses a thread (no room for its stack: std::system_error, "Resource temporarily unavailable"):
// that is told as memory that ran out, "no room for a thread to <purpose>".
template <class Thread, class... Arguments>
Thread startThread(std::string_view purpose, Arguments&&... arguments) {
    try {
        return Thread(std::forward<Arguments>(arguments)...);
    } catch (const std::system_error& refused) {
        if (refused.code() != std::errc::resource_unavailable_try_again) throw;
        throw OutOfMemoryError("no room for a thread to " + std::string(purpose));
    }
}

}  // namespace foundation
