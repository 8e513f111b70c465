#pragma once
// The buffers a product packs its operands into (B's panels, A as bfloat16 pairs, the library's
// working memory, the cross-attention set-up's rows): tens of megabytes for a large model. They are
// kept between products and between predictions, and the large ones are returned to the system
// once the engine has been idle a while.
//
// Each buffer is memory of its own, mapped from the system rather than taken from the allocator's
// heaps: freed into those heaps, tens of megabytes stayed in the process for good (the allocator
// keeps freed blocks for later), so the idle release gave nothing back. Unmapped, they really
// leave the process. What a dictation after the release pays to fault them in again decides what
// goes: fresh 4 KiB pages cost a fault each (measured on a virtual machine: 10-20 us each, a
// tenth of a second or more for a large model's buffers, a tenth of a dictation), huge pages one
// per 2 MiB (a few milliseconds for the same bytes). So buffers of 2 MiB and more (the encoder's:
// about 38 MB for large-v3-turbo, 10 MB for base) start on a 2 MiB boundary, are marked for huge
// pages, and go back after the idle time; the smaller ones (the cross-attention set-up's: about
// 11 MB for large-v3-turbo, 5 MB for base, on 8 kernel threads) stay for the next dictation.
#include <chrono>
#include <cstddef>

namespace coreml::whisper {

// A buffer 64-byte aligned, grown on demand and kept until it goes.
class PackBuffer {
public:
    PackBuffer() = default;
    PackBuffer(PackBuffer&& other) noexcept;
    PackBuffer& operator=(PackBuffer&& other) noexcept;
    ~PackBuffer();

    // At least `count` floats; the contents are not kept when it grows.
    float* get(size_t count);
    size_t capacity() const { return capacity_; }

private:
    void release();
    float* data_ = nullptr;
    size_t capacity_ = 0;  // floats
    size_t mapped_ = 0;    // bytes
};

// One buffer of a product's set: taken from the shared shelf at its first use, the kept buffer
// that best fits the size asked for, and given back with the set.
class ShelfBuffer {
public:
    ShelfBuffer() = default;
    ShelfBuffer(const ShelfBuffer&) = delete;
    ShelfBuffer& operator=(const ShelfBuffer&) = delete;
    ~ShelfBuffer();

    float* get(size_t count);

private:
    PackBuffer buffer_;
};

// The buffers of one product, for its duration. Each is matched on its own, so a set never grows
// into the union of what two kinds of products asked for.
struct PackingSet {
    ShelfBuffer b, a, work;
};

// How long the buffers stay once the last product has given them back (30 s unless set): longer
// than the pause between two dictations of someone dictating, far shorter than the time an idle
// app sits in the menu bar.
void setPackingBuffersIdleTime(std::chrono::milliseconds idle);
std::chrono::milliseconds packingBuffersIdleTime();
// Buffers of at least this size go back to the system at the idle time's end; smaller ones stay.
inline constexpr size_t kPackingBufferReleasedBytes = size_t(2) << 20;
// Returns the buffers of at least kPackingBufferReleasedBytes no product holds now to the system,
// as the idle time's end does.
void releaseIdlePackingBuffers();
// The bytes the shelf holds for the next products (in buffers of at least `atLeast` bytes each),
// how many buffers those are, the bytes mapped
// for products' buffers in all (held, in use, and each kernel thread's own small one), and how many
// times a buffer has been mapped (each time fresh pages are faulted in): for tests and benchmarks.
size_t packingBuffersHeldBytes(size_t atLeast = 0);
size_t packingBuffersHeldCount();
size_t packingBuffersMappedBytes();
size_t packingBufferAllocations();

}  // namespace coreml::whisper
