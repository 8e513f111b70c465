#pragma once
// The buffers a product packs its operands into (B's panels, A as bfloat16 pairs, the library's
// working memory): tens of megabytes for a large model's encoder, faulted in page by page when
// fresh. They are kept between products and between predictions while the engine is busy, and
// returned to the system once it has been idle a while, so a dictation after a pause does not sit
// beside them and one right after another does not fault them in again.
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>

namespace coreml::whisper {

// A buffer 64-byte aligned, grown on demand and kept.
class PackBuffer {
public:
    float* get(size_t count);
    size_t capacity() const { return capacity_; }

private:
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };
    std::unique_ptr<float, Free> data_;
    size_t capacity_ = 0;
};

// The buffers of one product, taken from the shared shelf for its duration.
struct PackingSet {
    PackBuffer b, a, work;
};

class PackingLease {
public:
    explicit PackingLease(std::unique_ptr<PackingSet> set) : set_(std::move(set)) {}
    PackingLease(const PackingLease&) = delete;
    PackingLease& operator=(const PackingLease&) = delete;
    ~PackingLease();
    PackingSet* operator->() const { return set_.get(); }

private:
    std::unique_ptr<PackingSet> set_;
};

// A set for a product that packs `bCount` floats of B and `aCount` of A: of the sets no product
// holds, the one that has to grow least.
PackingLease takePackingBuffers(size_t bCount, size_t aCount);

// How long the buffers stay once the last product has given them back (30 s unless set): longer
// than the pause between two dictations of someone dictating, far shorter than the time an idle
// app sits in the menu bar.
void setPackingBuffersIdleTime(std::chrono::milliseconds idle);
std::chrono::milliseconds packingBuffersIdleTime();
// Returns the buffers no product holds now.
void releaseIdlePackingBuffers();
// The bytes the shelf holds for the next products, and how many times a buffer has been allocated
// (each time a fresh one is faulted in): for tests and benchmarks.
size_t packingBuffersHeldBytes();
size_t packingBufferAllocations();

}  // namespace coreml::whisper
