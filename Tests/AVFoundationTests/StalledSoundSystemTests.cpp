// A sound system that stops answering (a server that hangs, a device suspended mid-stream): the engine
// waits on it only within its bounds, asks nothing more of it while a call is stuck in it, and what it
// left running is over once the system answers again.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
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

namespace {

// A sound server gone while nothing was open leaves the devices it listed, which then fail to open in
// words of their own: the engine tells the server's absence instead, and the backend looks again at
// the next preparation. A device that refuses while the server runs stays the device's failure.
TEST(GoneSoundServer, AnOpenThatFailsWithoutTheServerSaysTheSoundSystemStopped) {
    struct Case {
        const char* name;
        bool serverGone;
        AVAudioError::Case told;
        const char* message;
    };
    for (const Case& c : {Case{"server gone", true, AVAudioError::Case::soundSystemStopped, "The sound system stopped"},
                          Case{"device refuses", false, AVAudioError::Case::engineStartFailed,
                               "The input device \"USB microphone\" could not be opened"}}) {
        SCOPED_TRACE(c.name);
        auto fake = microphone();
        {
            AVAudioEngine engine(fake);
            tap(engine);
            engine.start();
            engine.stop();
        }
        if (c.serverGone) {
            fake->stopServer();
        } else {
            fake->failOpening(1);
        }
        EXPECT_FALSE(fake->wantsLook()) << "nothing open heard the server go";
        AVAudioEngine engine(fake);
        tap(engine);
        try {
            engine.start();
            FAIL() << "started";
        } catch (const AVAudioError& error) {
            EXPECT_EQ(error.errorCase(), c.told);
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_EQ(fake->wantsLook(), c.serverGone);
        EXPECT_TRUE(AVAudioEngine::soundSystemIdle(fake, Clock::now() + 5s));
    }
}

// The library is looked at afresh only alone in it: not while a stream is open (were it running or
// its release held up), nor while an open is stuck inside it.
TEST(StalledSoundSystem, NoFreshLookWhileAStreamIsOpenOrACallIsInsideTheLibrary) {
    const std::vector<AudioDeviceInfo> devices{{1, "USB microphone", 1, 16000}};
    auto fake = microphone();
    AVAudioEngine engine(fake);
    tap(engine);
    engine.start();
    fake->stopServer();  // the running stream ends by itself
    fake->startServer(devices, 1);
    ASSERT_TRUE(fake->wantsLook());
    fake->prepare();
    EXPECT_EQ(fake->looks(), 0) << "looked while the stream was open";

    fake->stall(0, /*releases=*/true);
    engine.stop();
    fake->prepare();
    EXPECT_EQ(fake->looks(), 0) << "looked while the stream's release was inside";
    fake->resume();
    ASSERT_TRUE(AVAudioEngine::soundSystemIdle(fake, Clock::now() + 5s));

    fake->stall(1);
    AVAudioEngine stuck(fake);
    stuck.startPatience = 100ms;
    tap(stuck);
    EXPECT_THROW(stuck.start(), AVAudioError);
    fake->prepare();
    EXPECT_EQ(fake->looks(), 0) << "looked while an open was inside";

    fake->resume();
    ASSERT_TRUE(AVAudioEngine::soundSystemIdle(fake, Clock::now() + 5s));
    fake->prepare();
    EXPECT_EQ(fake->looks(), 1);
    EXPECT_FALSE(fake->wantsLook());
}

}  // namespace

namespace {

// The gate counts the streams it opened until their release has left the library. A stream let go from
// inside its own callback (the library cannot close it there) is released on another thread once the
// callback has returned, and counts as open, holding off a fresh look, until then.
TEST(AudioLibraryGateStreams, AStreamLetGoInsideItsCallbackIsReleasedElsewhereAndCountsUntilThen) {
    struct Released {
        std::mutex lock;
        std::condition_variable changed;
        bool callbackReturned = false;
        std::optional<std::thread::id> by;
    };
    auto released = std::make_shared<Released>();
    // As a capture stream does: its release waits for the callback under way to return.
    class Stream final : public AudioInputStream {
    public:
        explicit Stream(std::shared_ptr<Released> released) : released_(std::move(released)) {}
        ~Stream() override {
            std::unique_lock guard(released_->lock);
            released_->changed.wait_for(guard, 5s, [&] { return released_->callbackReturned; });
            released_->by = std::this_thread::get_id();
            released_->changed.notify_all();
        }
        void start() override {}
        void stop() override {}

    private:
        std::shared_ptr<Released> released_;
    };

    AudioLibraryGate gate;
    std::unique_ptr<AudioInputStream> stream;
    AudioInputCallback deliver;
    stream = gate.openStream([&](const float* const*, uint32_t, uint32_t) { stream.reset(); },
                             [&](AudioInputCallback counted) {
                                 deliver = std::move(counted);
                                 return std::make_unique<Stream>(released);
                             });
    EXPECT_EQ(gate.openStreams(), 1);
    EXPECT_FALSE(gate.lookAlone(true, [] {})) << "looked while a stream was open";

    const float sample = 0.5f;
    const float* channels[] = {&sample};
    deliver(channels, 1, 1);
    EXPECT_EQ(gate.openStreams(), 1) << "counted as closed before its release";
    EXPECT_FALSE(gate.lookAlone(true, [] {}));
    {
        std::unique_lock guard(released->lock);
        released->callbackReturned = true;
        released->changed.notify_all();
        ASSERT_TRUE(released->changed.wait_for(guard, 5s, [&] { return released->by.has_value(); })) << "never released";
        EXPECT_NE(*released->by, std::this_thread::get_id()) << "released inside its own callback";
    }
    const auto deadline = Clock::now() + 5s;
    while (gate.openStreams() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(gate.openStreams(), 0);
    EXPECT_TRUE(gate.lookAlone(true, [] {}));
}

}  // namespace
