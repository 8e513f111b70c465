#include "Platform/CoreML/Whisper/PackingBuffers.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/CoreML/Whisper/ParallelFor.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"

namespace coreml::whisper {

namespace {

std::atomic<size_t> allocations{0};
std::atomic<size_t> mappedBytes{0};

constexpr size_t kHugePage = kPackingBufferReleasedBytes;

size_t pageSize() {
    static const size_t size = [] {
        const long s = sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<size_t>(s) : size_t(4096);
    }();
    return size;
}

// `bytes` of fresh memory (a multiple of the page size, and from 2 MiB on of 2 MiB). From 2 MiB on
// it starts on a 2 MiB boundary and is marked for huge pages, which the system then faults in whole
// where it has them and grants them to marked memory (transparent huge pages `always` or
// `madvise`); its end too, or a tail of small pages would cost up to 512 faults per buffer.
void* mapFresh(size_t bytes) {
    if (bytes < kHugePage) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const size_t tail = start + bytes + kHugePage - (aligned + bytes);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without huge pages the memory works the same
#endif
    return p;
}

// The buffers are shared by every thread that starts a product: a product takes each of its
// buffers for its duration and gives them back. Kept per thread, each thread that ever ran a
// model's largest products held buffers of their size for good (about 35 MB for large-v3-turbo's
// encoder), and the app runs each dictation on whichever thread of its task pool is free. A
// product takes the kept buffer that best fits each of its needs, so the small products that run
// side by side do not each grow into a copy of the largest, and no buffer grows into the union of
// what two kinds of products asked for.
//
// The shelf keeps no more buffers than the kernel threads use at once: each thread holds at most
// two sets (a cross-attention task's and the product it runs) of three buffers. Predictions side
// by side, or threads preempted under load, may hold more for a while; the smallest of those go
// back to the system as they are given back, so the shelf does not grow with how many products
// ever overlapped.
//
// A thread of its own returns the large ones once no product has given a buffer back for the idle
// time; it is started with the first buffer given back (again in a forked child, which has no copy
// of it).
constexpr size_t kBuffersPerThread = 6;

class Shelf {
public:
    // Never destroyed: a product may still run on another thread while the process exits.
    static Shelf& shared() {
        static Shelf* shelf = new Shelf;
        return *shelf;
    }

    static bool large(const PackBuffer& b) { return b.capacity() * sizeof(float) >= kPackingBufferReleasedBytes; }

    // At least `count` floats: the smallest kept buffer that holds them, else the largest kept
    // one grown (its memory goes back before the new is mapped), else a new one. A small buffer is
    // never grown into a large one: after the idle release it is what the next dictation's small
    // products need, and mapped again on small pages it would cost more than it saved.
    PackBuffer take(size_t count) {
        PackBuffer buffer;
        {
            std::lock_guard lock(mutex_);
            size_t fit = free_.size(), largest = free_.size();
            for (size_t i = 0; i < free_.size(); ++i) {
                const size_t capacity = free_[i].capacity();
                if (capacity >= count && (fit == free_.size() || capacity < free_[fit].capacity())) fit = i;
                if (largest == free_.size() || capacity > free_[largest].capacity()) largest = i;
            }
            const bool grow = largest < free_.size() &&
                              (large(free_[largest]) || count * sizeof(float) < kPackingBufferReleasedBytes);
            const size_t pick = fit < free_.size() ? fit : grow ? largest : free_.size();
            if (pick < free_.size()) {
                buffer = std::move(free_[pick]);
                free_[pick] = std::move(free_.back());
                free_.pop_back();
            }
        }
        buffer.get(count);
        return buffer;
    }

    void giveBack(PackBuffer buffer) {
        if (buffer.capacity() == 0) return;
        // Only a large buffer has the reaper wait for the idle time: the small ones, given back by
        // every product of a decoder step, would wake it for nothing.
        const bool wakesReaper = large(buffer);
        std::unique_lock lock(mutex_);
        // A lease's end must not throw: without room on the shelf the buffer goes back at once.
        try {
            free_.push_back(std::move(buffer));
        } catch (const std::bad_alloc&) {
            return;
        }
        PackBuffer dropped;
        const size_t bound = kBuffersPerThread * static_cast<size_t>(std::max(1, kernelThreadCount()));
        if (free_.size() > bound) {
            // The smallest: the cheapest to fault in again, should it be needed.
            const auto smallest = std::min_element(free_.begin(), free_.end(), [](const auto& x, const auto& y) {
                return x.capacity() < y.capacity();
            });
            dropped = std::move(*smallest);
            *smallest = std::move(free_.back());
            free_.pop_back();
        }
        lastReturn_ = std::chrono::steady_clock::now();
        const pid_t pid = ::getpid();
        if (reaperPid_ != pid) {
            // Without a thread to spare (or the room to start one) the buffers stay until one can be
            // started: a later product tries again. A lease's end must not throw.
            try {
                std::thread([this] { reap(); }).detach();
                reaperPid_ = pid;
            } catch (const std::exception&) {  // std::system_error, or no room for the thread's state
            }
        } else if (reaperWaitsForBuffers_ && wakesReaper) {
            waking_.notify_one();
        }
        lock.unlock();
        // `dropped` is unmapped here, outside the lock.
    }

    // Returns the large buffers no product holds (unmapped outside the lock).
    void trim() {
        for (;;) {
            std::unique_lock lock(mutex_);
            PackBuffer idle = takeLarge();
            lock.unlock();
            if (idle.capacity() == 0) return;
        }
    }

    void setIdleTime(std::chrono::milliseconds idle) {
        std::lock_guard lock(mutex_);
        idle_ = idle;
        waking_.notify_one();
    }
    std::chrono::milliseconds idleTime() {
        std::lock_guard lock(mutex_);
        return idle_;
    }

    size_t held(size_t atLeast) {
        std::lock_guard lock(mutex_);
        size_t bytes = 0;
        for (const auto& b : free_)
            if (b.capacity() * sizeof(float) >= atLeast) bytes += b.capacity() * sizeof(float);
        return bytes;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return free_.size();
    }

private:
    // Takes one large buffer no product holds off the shelf (an empty one where there is none).
    PackBuffer takeLarge() {
        PackBuffer buffer;
        const auto it = std::find_if(free_.begin(), free_.end(), large);
        if (it != free_.end()) {
            buffer = std::move(*it);
            *it = std::move(free_.back());
            free_.pop_back();
        }
        return buffer;
    }

    void reap() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (std::none_of(free_.begin(), free_.end(), large)) {
                reaperWaitsForBuffers_ = true;
                waking_.wait(lock);
                reaperWaitsForBuffers_ = false;
                continue;
            }
            const auto deadline = lastReturn_ + idle_;
            if (std::chrono::steady_clock::now() < deadline) {
                waking_.wait_until(lock, deadline);
                continue;
            }
            PackBuffer idle = takeLarge();
            lock.unlock();
            idle = PackBuffer();  // unmapped outside the lock
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable waking_;
    std::vector<PackBuffer> free_;
    std::chrono::steady_clock::time_point lastReturn_;
    std::chrono::milliseconds idle_{30000};
    pid_t reaperPid_ = 0;
    bool reaperWaitsForBuffers_ = false;
};

}  // namespace

PackBuffer::PackBuffer(PackBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PackBuffer& PackBuffer::operator=(PackBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

PackBuffer::~PackBuffer() { release(); }

void PackBuffer::release() {
    if (!data_) return;
    munmap(data_, mapped_);
    mappedBytes.fetch_sub(mapped_, std::memory_order_relaxed);
    data_ = nullptr;
    capacity_ = 0;
    mapped_ = 0;
}

float* PackBuffer::get(size_t count) {
    if (count > capacity_) {
        release();
        const size_t page = pageSize();
        if (count > (SIZE_MAX - kHugePage - page) / sizeof(float)) throw std::bad_alloc();
        size_t bytes = (count * sizeof(float) + page - 1) / page * page;
        if (bytes >= kHugePage) bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void* p = mapFresh(bytes);
        if (!p)
            throw foundation::OutOfMemoryError("no room for a kernel buffer of " + std::to_string(bytes) + " bytes");
        data_ = static_cast<float*>(p);
        mapped_ = bytes;
        capacity_ = bytes / sizeof(float);
        allocations.fetch_add(1, std::memory_order_relaxed);
        mappedBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    return data_;
}

ShelfBuffer::~ShelfBuffer() {
    // One never used has nothing to give back, and must not make the shelf (an allocation) to say so.
    if (buffer_.capacity() != 0) Shelf::shared().giveBack(std::move(buffer_));
}

float* ShelfBuffer::get(size_t count) {
    if (count > buffer_.capacity()) {
        if (buffer_.capacity() != 0) Shelf::shared().giveBack(std::move(buffer_));
        buffer_ = Shelf::shared().take(count);
    }
    return buffer_.get(count);
}

void setPackingBuffersIdleTime(std::chrono::milliseconds idle) { Shelf::shared().setIdleTime(idle); }
std::chrono::milliseconds packingBuffersIdleTime() { return Shelf::shared().idleTime(); }
void releaseIdlePackingBuffers() { Shelf::shared().trim(); }
size_t packingBuffersHeldBytes(size_t atLeast) { return Shelf::shared().held(atLeast); }
size_t packingBuffersHeldCount() { return Shelf::shared().count(); }
size_t packingBuffersMappedBytes() { return mappedBytes.load(std::memory_order_relaxed); }
size_t packingBufferAllocations() { return allocations.load(std::memory_order_relaxed); }

}  // namespace coreml::whisper
