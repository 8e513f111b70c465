// A sound system that stops answering (a server that hangs, a device suspended mid-stream): the engine
// waits on it only within its bounds, asks nothing more of it while a call is stuck in it, and what it
// left running is over once the system answers again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

#include "Platform/AVFoundation/AVAudioEngine.hpp"
#include "Platform/AVFoundation/AVFoundationError.hpp"

namespace {

using namespace avfoundation;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<FakeAudioInputBackend> microphone() {
    return std::make_shared<FakeAudioInputBackend>(std::vector<AudioDeviceInfo>{{1, "USB microphone", 1, 16000}}, 1);
}

void tap(AVAudioEngine& engine) { engine.inputNode().installTap(0, 256, std::nullopt, [](auto&, auto&) {}); }

TEST(StalledSoundSystem, AStartThatGetsNoAnswerTimesOutAndWhatItOpensLaterIsClosedAgain) {
    auto fake = microphone();
    fake->stall(1);
    AVAudioEngine engine(fake);
    engine.startPatience = 200ms;
    tap(engine);
    const auto asked = Clock::now();
    try {
        engine.start();
        FAIL() << "started";
    } catch (const AVAudioError& error) {
        EXPECT_EQ(error.errorCase(), AVAudioError::Case::engineStartTimedOut);
        EXPECT_EQ(error.message(), "The input device \"USB microphone\" did not start within 0.2 s");
    }
    EXPECT_GE(Clock::now() - asked, 200ms);
    EXPECT_LT(Clock::now() - asked, 2s);
    EXPECT_FALSE(engine.isRunning());
    EXPECT_FALSE(AVAudioEngine::soundSystemIdle(Clock::now())) << "the open still waits for the sound system";

    // It answers at last: the stream it opens no one wants, and it is closed.
    fake->resume();
    EXPECT_TRUE(AVAudioEngine::soundSystemIdle(Clock::now() + 5s));
    EXPECT_FALSE(fake->isRunning());
    engine.start();
    EXPECT_TRUE(engine.isRunning());
    EXPECT_TRUE(fake->deliver({0.5f}));
    engine.stop();
}

// A release that does not return holds the sound system: a device opened again would only queue behind
// it. The next start waits for it a while, then says the sound system is not answering, and asks it
// nothing until the release has returned.
TEST(StalledSoundSystem, AReleaseThatDoesNotReturnHoldsBackTheNextStartUntilItReturns) {
    auto fake = microphone();
    {
        AVAudioEngine first(fake);
        tap(first);
        first.start();
        fake->stall(0, /*releases=*/true);
        // Its stop neither waits for the release nor does its end.
        const auto stopping = Clock::now();
        first.stop();
        EXPECT_LT(Clock::now() - stopping, 500ms);
    }
    AVAudioEngine next(fake);
    next.releasePatience = 200ms;
    tap(next);
    const auto asked = Clock::now();
    try {
        next.start();
        FAIL() << "started beside a release still in the sound system";
    } catch (const AVAudioError& error) {
        EXPECT_EQ(error.errorCase(), AVAudioError::Case::soundSystemNotAnswering);
        EXPECT_EQ(error.message(), "The sound system is still not answering");
    }
    EXPECT_GE(Clock::now() - asked, 200ms) << "it waited for the release a while";
    EXPECT_LT(Clock::now() - asked, 2s);
    EXPECT_FALSE(next.isRunning());
    EXPECT_TRUE(AVAudioEngine::soundSystemStuck(fake));
    EXPECT_FALSE(AVAudioEngine::soundSystemStuck(microphone())) << "another backend is not held";

    // The abandoned release is not waited for again: the next start is answered at once.
    next.releasePatience = 5s;
    const auto again = Clock::now();
    EXPECT_THROW(next.start(), AVAudioError);
    EXPECT_LT(Clock::now() - again, 1s);

    fake->resume();
    EXPECT_TRUE(AVAudioEngine::soundSystemIdle(fake, Clock::now() + 5s));
    EXPECT_FALSE(AVAudioEngine::soundSystemStuck(fake));
    next.start();
    EXPECT_TRUE(next.isRunning());
    EXPECT_TRUE(fake->deliver({0.5f}));
    next.stop();
    EXPECT_TRUE(AVAudioEngine::soundSystemIdle(Clock::now() + 5s));
}

size_t threads() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// While a start the sound system never answered is still inside it, every later start is answered at
// once: no thread is made, no call queues behind the stuck one. Once it returns, the device opens.
TEST(StalledSoundSystem, WhileAStartIsStuckLaterStartsAreAnsweredAtOnceWithoutAThread) {
    auto fake = microphone();
    fake->stall(100);
    AVAudioEngine engine(fake);
    engine.startPatience = 100ms;
    tap(engine);
    EXPECT_THROW(engine.start(), AVAudioError);
    const size_t before = threads();
    for (int press = 0; press < 20; ++press) {
        const auto asked = Clock::now();
        try {
            engine.start();
            FAIL() << "started";
        } catch (const AVAudioError& error) {
            EXPECT_EQ(error.errorCase(), AVAudioError::Case::soundSystemNotAnswering);
        }
        EXPECT_LT(Clock::now() - asked, 50ms);
    }
    EXPECT_LE(threads(), before);
    fake->resume();
    ASSERT_TRUE(AVAudioEngine::soundSystemIdle(fake, Clock::now() + 5s));
    EXPECT_FALSE(fake->isRunning()) << "the stuck start's stream, opened at last, is closed again";
    engine.start();
    EXPECT_TRUE(fake->deliver({0.5f}));
    engine.stop();
    EXPECT_TRUE(AVAudioEngine::soundSystemIdle(Clock::now() + 5s));
}

}  // namespace
