// What a prediction takes for its length and gives back (a scratch object, a product's packing
// buffers) goes back without throwing, even where memory has run out: the give-back runs in a
// destructor, often while a failure unwinds, and a throw there would end the process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "FailingAllocations.hpp"
#include "Platform/CoreML/Whisper/PackingBuffers.hpp"
#include "Platform/CoreML/Whisper/WhisperTensors.hpp"

namespace {

using namespace coreml::whisper;

// The child of the test below. Exits 0 when every give-back without room went without a throw, what
// could not be kept was given back to the system, and what comes later is kept again.
[[noreturn]] void giveBackWithoutRoom() {
    // A scratch object: keeping it on the pool's list takes room; without, it goes.
    ScratchPool<std::vector<float>> scratch([] { return std::make_unique<std::vector<float>>(1024); });
    {
        auto lease = scratch.take();
        const FailingAllocations failing(1);
        auto gone = std::move(lease);  // given back here, before `failing` ends
    }
    // A product's buffers, at the first give-back of the process: it takes room on the shelf (the 1st
    // allocation) and a thread that returns them to the system after the idle time (the 2nd).
    setPackingBuffersIdleTime(std::chrono::milliseconds(1));
    const size_t large = kPackingBufferReleasedBytes / sizeof(float);
    for (const int first : {1, 2}) {
        auto set = std::make_unique<PackingSet>();
        set->b.get(large);
        set->a.get(1024);
        const FailingAllocations failing(first);
        set.reset();
    }
    // Later give-backs keep the buffers and start the thread that returns the large ones.
    {
        PackingSet set;
        set.b.get(large);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (packingBuffersHeldBytes(kPackingBufferReleasedBytes) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (packingBuffersHeldBytes(kPackingBufferReleasedBytes) != 0) std::exit(2);
    if (packingBuffersHeldCount() == 0) std::exit(3);  // the small one stays for the next products
    std::exit(0);
}

TEST(WhisperKernelLeasesDeathTest, ALeaseGivenBackWithoutRoomNeverThrows) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process whose shelf has never been given a buffer
    EXPECT_EXIT(giveBackWithoutRoom(), testing::ExitedWithCode(0), "");
}

}  // namespace
