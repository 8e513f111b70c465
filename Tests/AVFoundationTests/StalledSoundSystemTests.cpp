// A sound system that stops answering (a server that hangs, a device suspended mid-stream): the engine
// waits on it only within its bounds, and what it left running is over once the system answers again.
#include <gtest/gtest.h>

#include <chrono>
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

TEST(StalledSoundSystem, AReleaseThatDoesNotReturnIsAbandonedAndTheDeviceOpenedAnew) {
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
    next.start();
    EXPECT_GE(Clock::now() - asked, 200ms) << "it waited for the release a while";
    EXPECT_LT(Clock::now() - asked, 2s);
    EXPECT_TRUE(next.isRunning());
    EXPECT_TRUE(fake->deliver({0.5f}));
    next.pause();  // keeps its stream: nothing more to release

    // The abandoned release, still running, is not waited for again.
    AVAudioEngine third(fake);
    third.releasePatience = 5s;
    tap(third);
    const auto again = Clock::now();
    third.start();
    EXPECT_LT(Clock::now() - again, 1s);
    EXPECT_FALSE(AVAudioEngine::soundSystemIdle(Clock::now()));
    fake->resume();
    third.stop();
    next.stop();
    EXPECT_TRUE(AVAudioEngine::soundSystemIdle(Clock::now() + 5s));
}

}  // namespace
