/*
 * Computes SHA-256 with OpenSSL's EVP interface and returns it as lowercase hex. SHA256 wraps one
 * digest context. BackgroundSHA256 lets one caller feed bytes while a worker thread hashes them
 * into a shared SHA256. The caller fills fixed-size blocks, queues full ones in a ring under a
 * mutex and takes empty ones back from a free list. The worker pops blocks in order, hashes each
 * one outside the lock and returns it to the free list. At most maximumBlocks_ blocks exist, so a
 * caller that outruns the worker waits; hexDigest() waits for the queue to empty before hashing
 * the last block and finishing.
 */
#include "Hub/SHA256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace hub {

struct SHA256::Context {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
};

SHA256::SHA256() : context_(std::make_unique<Context>()) {
    // EVP_MD_CTX_new returns null when memory runs out, and that is turned into std::bad_alloc
    // here.
    if (!context_->context) throw std::bad_alloc();
    // Starts a SHA-256 computation so that update can be called straight away.
    reset();
}

SHA256::~SHA256() = default;

void SHA256::reset() { EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr); }

void SHA256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void SHA256::update(const void* bytes, size_t count) {
    // A zero-length update skips the OpenSSL call.
    if (count > 0) EVP_DigestUpdate(context_->context, bytes, count);
}

// Finishing ends the computation, so any further update or digest needs reset() first.
std::string SHA256::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->context, digest, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    // Each byte becomes two digits, high nibble first, so 0xa5 gives "a5". SHA-256 gives 32 bytes,
    // which makes 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// Capacity is maximumPending divided by blockSize, but never less than 2 blocks. The worker is
// woken once wakeBatch_ blocks are queued; that batch is a quarter of capacity, kept between 1 and
// 4. Example: 8 blocks' worth gives a batch of 2, and 64 blocks' worth gives 4.
BackgroundSHA256::BackgroundSHA256(size_t maximumPending)
    : maximumBlocks_(std::max<size_t>(2, maximumPending / blockSize)),
      wakeBatch_(std::clamp<size_t>(maximumBlocks_ / 4, 1, 4)),
      queue_(maximumBlocks_) {
    // storage_ and free_ never hold more than maximumBlocks_ entries, so with this reserve their
    // later push_back calls never reallocate.
    storage_.reserve(maximumBlocks_);
    free_.reserve(maximumBlocks_);
}

// stopping_ is set under the lock so the worker cannot miss it between its check and its wait. The
// worker returns without hashing whatever is still queued.
BackgroundSHA256::~BackgroundSHA256() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workerWake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

// The first call gets its block from nextBlock(). After that, a new block is taken each time the
// current one is full and more bytes remain.
void BackgroundSHA256::update(std::string_view bytes) {
    while (!bytes.empty()) {
        // A full block is passed on only when more bytes arrive, so hexDigest() always finds the
        // last block still here, whether it is full or partial.
        if (!filling_ || filled_ == blockSize) nextBlock();
        const size_t take = std::min(bytes.size(), blockSize - filled_);
        std::memcpy(filling_ + filled_, bytes.data(), take);
        filled_ += take;
        bytes.remove_prefix(take);
    }
}

void BackgroundSHA256::nextBlock() {
    // The worker is started at the second block. A stream that fits in one block is hashed
    // entirely on the caller's thread in hexDigest().
    if (filling_ && !worker_.joinable()) {
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::exception&) {
            // No thread to be had (memory is short): the block is hashed here, and filled again; the
            // next block tries again. Nothing is queued before the worker runs, so the order holds.
            digest_.update(filling_, filled_);
            filled_ = 0;
            return;
        }
    }
    std::unique_lock lock(mutex_);
    if (filling_) {
        // This is the ring slot after the last queued one. There is always room, because queued
        // blocks come from storage_, which never exceeds maximumBlocks_.
        queue_[(queueHead_ + queued_) % maximumBlocks_] = Block{filling_, filled_};
        ++queued_;
        filling_ = nullptr;
        filled_ = 0;
    }
    // The wake decision is made under the lock but notified after unlocking, so the woken worker
    // does not block on the mutex straight away.
    bool wake = workerAsleep_ && queued_ >= wakeBatch_;
    // Below capacity, a new block is allocated rather than waiting for one. This happens outside
    // the lock, which is possible because the worker never touches storage_ or filling_.
    if (free_.empty() && storage_.size() < maximumBlocks_) {
        lock.unlock();
        if (wake) workerWake_.notify_one();
        storage_.push_back(std::make_unique_for_overwrite<char[]>(blockSize));
        filling_ = storage_.back().get();
        return;
    }
    if (free_.empty()) {
        // Every block waits to be hashed: the worker must run for one to come back.
        if (workerAsleep_) workerWake_.notify_one();
        wake = false;
        feederAsleep_ = true;
        feederWake_.wait(lock, [&] { return !free_.empty(); });
        feederAsleep_ = false;
    }
    filling_ = free_.back();
    free_.pop_back();
    lock.unlock();
    if (wake) workerWake_.notify_one();
}

// Returns at once when nothing is queued or being hashed. Otherwise it wakes a worker that may be
// waiting for a full batch, then waits until the queue is empty and the current block is done.
void BackgroundSHA256::drain() {
    std::unique_lock lock(mutex_);
    if (queued_ == 0 && !hashing_) return;
    if (workerAsleep_) workerWake_.notify_one();
    feederAsleep_ = true;
    feederWake_.wait(lock, [&] { return queued_ == 0 && !hashing_; });
    feederAsleep_ = false;
}

// Queued blocks go straight back to the free list unhashed. It then waits for any block already
// being hashed, so digest_.reset() never runs at the same time as the worker's update.
void BackgroundSHA256::reset() {
    {
        std::unique_lock lock(mutex_);
        for (; queued_ > 0; --queued_) {
            free_.push_back(queue_[queueHead_].bytes);
            queueHead_ = (queueHead_ + 1) % maximumBlocks_;
        }
        feederAsleep_ = true;
        feederWake_.wait(lock, [&] { return !hashing_; });
        feederAsleep_ = false;
    }
    // filling_ is kept, so the next update reuses that block from its start.
    filled_ = 0;
    digest_.reset();
}

std::string BackgroundSHA256::hexDigest() {
    drain();
    // The last, partly filled block is hashed here: waking the worker for it would only add a round trip.
    if (filling_) digest_.update(filling_, filled_);
    filled_ = 0;
    return digest_.hexDigest();
}

// Blocks are hashed one at a time in queue order, with the mutex released during hashing. hashing_
// tells drain() and reset() that a block has left the queue but is not yet back on the free list.
void BackgroundSHA256::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queued_ == 0 && !stopping_) {
            workerAsleep_ = true;
            workerWake_.wait(lock, [&] { return stopping_ || queued_ > 0; });
            workerAsleep_ = false;
        }
        // A stop wins over queued work, even when blocks are waiting.
        if (stopping_) return;
        const Block block = queue_[queueHead_];
        queueHead_ = (queueHead_ + 1) % maximumBlocks_;
        --queued_;
        hashing_ = true;
        lock.unlock();
        digest_.update(block.bytes, block.size);
        lock.lock();
        hashing_ = false;
        free_.push_back(block.bytes);
        if (feederAsleep_) feederWake_.notify_one();
    }
}

}  // namespace hub
