/*
 * Builds the messages for failures for want of memory. OutOfMemoryError keeps the prefixed text in
 * a std::runtime_error, and need() gets back the part after the prefix by the prefix's length.
 * outOfMemoryNeed reads that part from any std::bad_alloc, so a wrapping error or a user message
 * can carry what an inner allocation was for.
 */
#include "Platform/Foundation/OutOfMemory.hpp"

namespace foundation {

OutOfMemoryError::OutOfMemoryError(const std::string& need) : message_(std::string(outOfMemoryPrefix) + need) {}

OutOfMemoryError::OutOfMemoryError(std::string_view where, const std::bad_alloc& failure)
    : OutOfMemoryError(outOfMemoryNeed(failure).empty() ? std::string(where)
                                                        : std::string(where) + ": " + std::string(outOfMemoryNeed(failure))) {}

const char* OutOfMemoryError::what() const noexcept { return message_.what(); }

// The substring is in range because both constructors start message_ with the prefix; the second
// one delegates to the first.
std::string_view OutOfMemoryError::need() const noexcept { return std::string_view(message_.what()).substr(outOfMemoryPrefix.size()); }

std::string_view outOfMemoryNeed(const std::bad_alloc& failure) noexcept {
    const auto* told = dynamic_cast<const OutOfMemoryError*>(&failure);
    return told ? told->need() : std::string_view();
}

std::string outOfMemoryMessage(std::string_view step, const std::bad_alloc& failure) {
    std::string message = std::string(outOfMemoryPrefix) + std::string(step);
    if (const std::string_view need = outOfMemoryNeed(failure); !need.empty()) message += " (" + std::string(need) + ")";
    return message;
}

bool saysOutOfMemory(std::string_view message) noexcept { return message.starts_with(outOfMemoryPrefix); }

}  // namespace foundation
