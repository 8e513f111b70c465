#pragma once
// Allocations that fail as where memory has run out, on the calling thread alone: this test program's
// operator new throws std::bad_alloc while one of these lives.
//
//   { const FailingAllocations failing(2); ... }  // this thread's first allocation goes, the rest fail

struct FailingAllocations {
    // While it lives, the calling thread's allocations through operator new fail from its `first`-th on.
    explicit FailingAllocations(int first);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};
