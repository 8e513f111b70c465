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

// While it lives, the process runs short of memory as on a machine whose memory ran out: it may map no
// more than it holds now, and what its allocator holds free is taken too, but for `room` bytes in one
// piece; an allocation larger than that fails. The room is taken first, held among the blocks and
// given back last: a block that is only allocated and freed again may be left out by the compiler
// (clang does), and the shortage then began at whatever the test allocated next.
class MemoryShortage {
public:
    explicit MemoryShortage(size_t room) {
        held_.reserve(1 << 16);
        held_.push_back(std::malloc(room));
        getrlimit(RLIMIT_AS, &saved_);
        std::ifstream status("/proc/self/status");
        std::string key;
        rlim_t kib = 0;
        while (status >> key)
            if (key == "VmSize:" && status >> kib) break;
        struct rlimit lowered = saved_;
        lowered.rlim_cur = kib * 1024;
        set_ = held_.front() && kib > 0 && setrlimit(RLIMIT_AS, &lowered) == 0;
        if (!set_) return;
        for (size_t size = size_t(64) << 20; size >= 64 && held_.size() < held_.capacity();) {
            if (void* block = std::malloc(size)) held_.push_back(block);
            else size /= 2;
        }
        std::free(std::exchange(held_.front(), nullptr));
    }
    ~MemoryShortage() {
        for (void* block : held_) std::free(block);
        setrlimit(RLIMIT_AS, &saved_);
    }
    MemoryShortage(const MemoryShortage&) = delete;
    MemoryShortage& operator=(const MemoryShortage&) = delete;
    bool set() const { return set_; }

private:
    struct rlimit saved_ {};
    bool set_ = false;
    std::vector<void*> held_;
};

// What `dictate` throws while the process runs short of memory but for `room` bytes; none when it
// throws nothing.
template <class Dictate>
std::exception_ptr failureShortOfMemory(size_t room, Dictate&& dictate) {
    MemoryShortage shortage(room);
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
