#pragma once
// Memory made to run out for real, in this process, for the tests of what a dictation does then.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace quorveltests {

// The limit a shortage sets: on the address space (`prlimit --as`: every mapping counts), or on the data
// (`prlimit --data`: the heap and the private writable mappings, not the files mapped to be read).
enum class MemoryLimit { addressSpace, data };
inline const char* describe(MemoryLimit limit) { return limit == MemoryLimit::data ? "data limit" : "address-space limit"; }

// While it lives, the process runs short of memory as on a machine whose memory ran out: it may map no
// more than it holds now, and what its allocator holds free is taken too, but for `room` bytes in one
// piece; an allocation larger than that fails. The room is taken first, held among the blocks and
// given back last: a block that is only allocated and freed again may be left out by the compiler
// (clang does), and the shortage then began at whatever the test allocated next.
class MemoryShortage {
public:
    explicit MemoryShortage(size_t room, MemoryLimit limit = MemoryLimit::addressSpace)
        : resource_(limit == MemoryLimit::data ? RLIMIT_DATA : RLIMIT_AS) {
        held_.reserve(1 << 16);
        held_.push_back(std::malloc(room));
        getrlimit(resource_, &saved_);
        std::ifstream status("/proc/self/status");
        const std::string counted = limit == MemoryLimit::data ? "VmData:" : "VmSize:";
        std::string key;
        rlim_t kib = 0;
        while (status >> key)
            if (key == counted && status >> kib) break;
        struct rlimit lowered = saved_;
        lowered.rlim_cur = kib * 1024;
        set_ = held_.front() && kib > 0 && setrlimit(resource_, &lowered) == 0;
        if (!set_) return;
        for (size_t size = size_t(64) << 20; size >= 64 && held_.size() < held_.capacity();) {
            if (void* block = std::malloc(size)) held_.push_back(block);
            else size /= 2;
        }
        std::free(std::exchange(held_.front(), nullptr));
    }
    ~MemoryShortage() {
        for (void* block : held_) std::free(block);
        setrlimit(resource_, &saved_);
    }
    MemoryShortage(const MemoryShortage&) = delete;
    MemoryShortage& operator=(const MemoryShortage&) = delete;
    bool set() const { return set_; }

private:
    decltype(RLIMIT_AS) resource_;  // the C library's type for the limits
    struct rlimit saved_ {};
    bool set_ = false;
    std::vector<void*> held_;
};

// What `dictate` throws while the process runs short of memory but for `room` bytes; none when it
// throws nothing.
template <class Dictate>
std::exception_ptr failureShortOfMemory(size_t room, Dictate&& dictate, MemoryLimit limit = MemoryLimit::addressSpace) {
    MemoryShortage shortage(room, limit);
    if (!shortage.set()) {
        ADD_FAILURE() << "the memory limit could not be set";
        return nullptr;
    }
    try {
        dictate();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace quorveltests
