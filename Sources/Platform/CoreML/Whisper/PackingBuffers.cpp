#include "Platform/CoreML/Whisper/PackingBuffers.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace coreml::whisper {

namespace {

std::atomic<size_t> allocations{0};

size_t heldBytes(const PackingSet& s) {
    return (s.b.capacity() + s.a.capacity() + s.work.capacity()) * sizeof(float);
}

// The sets are shared by every thread that starts a product: a product takes one for its duration
// and gives it back. Kept per thread, each thread that ever ran a model's largest products held a
// set of their size for good (about 35 MB for large-v3-turbo's encoder), and the app runs each
// dictation on whichever thread of its task pool is free. The shelf holds no more sets than
// products ever ran at the same time, and each product takes the set that has to grow least, so
// the small products that run side by side do not each grow into a copy of the largest.
//
// A thread of its own returns them once no product has given one back for the idle time; it is
// started with the first set given back (again in a forked child, which has no copy of it).
class Shelf {
public:
    // Never destroyed: a product may still run on another thread while the process exits.
    static Shelf& shared() {
        static Shelf* shelf = new Shelf;
        return *shelf;
    }

    std::unique_ptr<PackingSet> take(size_t bCount, size_t aCount) {
        std::unique_ptr<PackingSet> set;
        {
            std::lock_guard lock(mutex_);
            size_t best = free_.size(), bestGrowth = SIZE_MAX, bestHeld = SIZE_MAX;
            for (size_t i = 0; i < free_.size(); ++i) {
                const PackingSet& p = *free_[i];
                const size_t growth = (bCount > p.b.capacity() ? bCount - p.b.capacity() : 0) +
                                      (aCount > p.a.capacity() ? aCount - p.a.capacity() : 0);
                const size_t held = heldBytes(p);
                if (growth < bestGrowth || (growth == bestGrowth && held < bestHeld)) {
                    best = i;
                    bestGrowth = growth;
                    bestHeld = held;
                }
            }
            if (best < free_.size()) {
                set = std::move(free_[best]);
                free_[best] = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!set) set = std::make_unique<PackingSet>();
        return set;
    }

    void giveBack(std::unique_ptr<PackingSet> set) {
        std::unique_lock lock(mutex_);
        // A burst of products far beyond what the kernel threads run at once (many predictions
        // side by side) leaves no more than this many sets behind.
        if (free_.size() < kKept) free_.push_back(std::move(set));
        lastReturn_ = std::chrono::steady_clock::now();
        const pid_t pid = ::getpid();
        if (reaperPid_ != pid) {
            // Without a thread to spare the buffers stay until one can be started (a later product
            // tries again); a lease's end must not throw.
            try {
                std::thread([this] { reap(); }).detach();
                reaperPid_ = pid;
            } catch (const std::system_error&) {
            }
        } else if (reaperWaitsForSets_) {
            waking_.notify_one();
        }
        lock.unlock();
        set.reset();  // one past the bound, freed outside the lock
    }

    // Frees the sets no product holds (outside the lock).
    void trim() {
        std::vector<std::unique_ptr<PackingSet>> idle;
        {
            std::lock_guard lock(mutex_);
            idle.swap(free_);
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

    size_t held() {
        std::lock_guard lock(mutex_);
        size_t bytes = 0;
        for (const auto& s : free_) bytes += heldBytes(*s);
        return bytes;
    }

private:
    void reap() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (free_.empty()) {
                reaperWaitsForSets_ = true;
                waking_.wait(lock);
                reaperWaitsForSets_ = false;
                continue;
            }
            const auto deadline = lastReturn_ + idle_;
            if (std::chrono::steady_clock::now() < deadline) {
                waking_.wait_until(lock, deadline);
                continue;
            }
            std::vector<std::unique_ptr<PackingSet>> idle;
            idle.swap(free_);
            lock.unlock();
            idle.clear();
            lock.lock();
        }
    }

    static constexpr size_t kKept = 32;
    std::mutex mutex_;
    std::condition_variable waking_;
    std::vector<std::unique_ptr<PackingSet>> free_;
    std::chrono::steady_clock::time_point lastReturn_;
    std::chrono::milliseconds idle_{30000};
    pid_t reaperPid_ = 0;
    bool reaperWaitsForSets_ = false;
};

}  // namespace

float* PackBuffer::get(size_t count) {
    if (count > capacity_) {
        const size_t bytes = (count * sizeof(float) + 63) & ~size_t(63);
        data_.reset();
        capacity_ = 0;
        data_.reset(static_cast<float*>(std::aligned_alloc(64, bytes)));
        if (!data_) throw std::bad_alloc();
        capacity_ = count;
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return data_.get();
}

PackingLease::~PackingLease() {
    if (set_) Shelf::shared().giveBack(std::move(set_));
}

PackingLease takePackingBuffers(size_t bCount, size_t aCount) {
    return PackingLease(Shelf::shared().take(bCount, aCount));
}

void setPackingBuffersIdleTime(std::chrono::milliseconds idle) { Shelf::shared().setIdleTime(idle); }
std::chrono::milliseconds packingBuffersIdleTime() { return Shelf::shared().idleTime(); }
void releaseIdlePackingBuffers() { Shelf::shared().trim(); }
size_t packingBuffersHeldBytes() { return Shelf::shared().held(); }
size_t packingBufferAllocations() { return allocations.load(std::memory_order_relaxed); }

}  // namespace coreml::whisper
