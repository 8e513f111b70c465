#include "FailingAllocations.hpp"

#include <cstdlib>
#include <new>

namespace {

// The calling thread's: failing from its `failFrom`-th allocation on, allocations seen.
thread_local bool failing = false;
thread_local int failFrom = 0, allocations = 0;

}  // namespace

FailingAllocations::FailingAllocations(int first) {
    failing = true;
    failFrom = first;
    allocations = 0;
}

FailingAllocations::~FailingAllocations() { failing = false; }

// The program's operator new and delete (in a file of their own, so that no call site sees through
// them), so that the allocations above can fail; the rest of the program sees no difference.
void* operator new(std::size_t size) {
    if (failing && ++allocations >= failFrom) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
