// The recorder's part of a dictation, through the fakes in virtual time: a microphone that falls
// silent ends the recording once, what it sent transcribed; one that never sends ends the press; a
// start the sound system does not answer is told as what it is. Each time the next press tries again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "Platform/AVFoundation/AudioInputBackend.hpp"
#include "PlatformFakes/FakeAppKit.hpp"
#include "PlatformFakes/FakeQuartz.hpp"
#include "PlatformFakes/FakeSpeech.hpp"
#include "PlatformFakes/FakeSystem.hpp"
#include "Quorvel/AppDelegate.hpp"
#include "TemporaryHome.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel::AppDelegate;
using quorvel::AppState;
using quorvel::Recorder;

// Says how many frames it heard.
class CountingEngine : public quorvel::TranscriberEngine {
public:
    std::string transcribe(const avfoundation::AVAudioPCMBuffer& audio) override {
        return "heard " + std::to_string(audio.frameLength());
    }
};

class MicrophoneInTheAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        delegate = AppDelegate::make({executor, pool, application, statusBar, workspace, pasteboard, windows, alerts, monitors,
                                      events, speech, notifications, microphone, accessibility, defaults, audio,
                                      [](const std::string&) { return std::make_shared<CountingEngine>(); }, home.path(),
                                      home.path(), std::make_shared<foundation::FixedClock>(foundation::Date{}),
                                      [this](const std::string& line) {
                                          std::lock_guard lock(linesMutex);
                                          lines.push_back(line);
                                      }});
        application.setDelegate(delegate);
        application.run();
        runUntil([&] { return printed("[Quorvel] Ready. Press Alt+Space to dictate.") && delegate->recorder().isPrepared(); });
        before = notifications.delivered.size();
    }
    void runUntil(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000; ++i) {
            executor.drain();
            if (condition()) return;
            executor.waitForPost(5ms);
        }
        FAIL() << "condition not met";
    }
    bool printed(const std::string& line) {
        std::lock_guard lock(linesMutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    void press() {
        events.keyDown(49, quorvel::HotkeyCombo::option);
        executor.drain();
    }
    std::vector<notifications::NSUserNotification> told() const {
        return {notifications.delivered.begin() + static_cast<ptrdiff_t>(before), notifications.delivered.end()};
    }

    foundation::ManualExecutor executor;
    fakes::FakeApplication application;
    fakes::FakeStatusBar statusBar;
    fakes::FakeWorkspace workspace;
    fakes::FakePasteboard pasteboard;
    fakes::FakeWindowServer windows;
    fakes::FakeAlerts alerts;
    fakes::FakeEventMonitors monitors;
    fakes::FakeEventServices events;
    fakes::FakeSpeechRecognition speech;
    fakes::FakeNotificationCenter notifications;
    fakes::FakeAudioCaptureAuthorization microphone;
    fakes::FakeAccessibilityTrust accessibility;
    fakes::InMemoryUserDefaults defaults;
    std::shared_ptr<avfoundation::FakeAudioInputBackend> audio = std::make_shared<avfoundation::FakeAudioInputBackend>(
        std::vector<avfoundation::AudioDeviceInfo>{{1, "USB microphone", 1, 16000}}, 1);
    quorveltests::TemporaryHome home;
    std::mutex linesMutex;
    std::vector<std::string> lines;
    foundation::TaskPool pool{2};
    std::shared_ptr<AppDelegate> delegate;
    size_t before = 0;
};

TEST_F(MicrophoneInTheAppTest, AMicrophoneThatFallsSilentEndsTheRecordingOnceAndWhatItSentIsTranscribed) {
    press();
    ASSERT_EQ(delegate->state(), AppState::recording);
    // Sound for a second, a buffer every quarter second: the recording goes on.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(audio->deliver(std::vector<float>(4000, 0.1f)));
        executor.advance(250ms);
    }
    EXPECT_EQ(delegate->state(), AppState::recording);
    // Then nothing: just short of the limit it still records, at the limit it ends.
    executor.advance(Recorder::silenceLimit - 300ms);
    EXPECT_EQ(delegate->state(), AppState::recording);
    EXPECT_TRUE(told().empty());
    executor.advance(600ms);
    EXPECT_NE(delegate->state(), AppState::recording);
    runUntil([&] { return delegate->state() == AppState::idle; });
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "heard 16000");
    ASSERT_EQ(told().size(), 1u);
    EXPECT_EQ(told()[0].title, "No sound from the microphone");
    EXPECT_EQ(told()[0].informativeText, "No sound came from the microphone \"USB microphone\" for 2 seconds, so the recording "
                                         "ended there; what it heard before is transcribed.");
    EXPECT_TRUE(printed("[Quorvel] No sound came from the microphone \"USB microphone\" for 2 seconds: the recording ends there."));
    executor.advance(5s);
    EXPECT_EQ(told().size(), 1u);

    // The next press records again.
    press();
    EXPECT_EQ(delegate->state(), AppState::recording);
    EXPECT_TRUE(audio->deliver(std::vector<float>(100, 0.1f)));
}

TEST_F(MicrophoneInTheAppTest, AMicrophoneThatNeverSendsEndsThePressAndTellsSo) {
    press();
    ASSERT_EQ(delegate->state(), AppState::recording);
    executor.advance(Recorder::silenceLimit + 300ms);
    runUntil([&] { return delegate->state() == AppState::idle; });
    EXPECT_FALSE(windows.panels[0]->isVisible());
    EXPECT_FALSE(audio->isRunning());
    ASSERT_EQ(told().size(), 1u);
    EXPECT_EQ(told()[0].informativeText,
              "No sound came from the microphone \"USB microphone\" in 2 seconds, so nothing was recorded. Dictate again to try once more.");
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), std::nullopt);
    press();
    EXPECT_EQ(delegate->state(), AppState::recording);
}

// The sound system takes the press's start but never answers it: the press shows at once, and after
// the second try the user hears what happened, not where to connect a microphone.
TEST_F(MicrophoneInTheAppTest, AStartTheSoundSystemDoesNotAnswerShowsThePressAndIsToldAfterASecondTry) {
    delegate->recorder().startPatience = 200ms;
    audio->stall(2);
    const auto pressed = std::chrono::steady_clock::now();
    press();
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1s) << "the press waited for the sound system";
    EXPECT_EQ(delegate->state(), AppState::recording);
    EXPECT_TRUE(windows.panels[0]->isVisible());
    for (int i = 0; i < 500 && delegate->state() == AppState::recording; ++i) {
        executor.advance(10ms);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(delegate->state(), AppState::idle);
    EXPECT_FALSE(windows.panels[0]->isVisible());
    ASSERT_EQ(told().size(), 1u);
    EXPECT_EQ(told()[0].title, "Quorvel cannot record");
    EXPECT_EQ(told()[0].informativeText,
              "The sound system did not start the microphone, on a second try either (The input device \"USB microphone\" did "
              "not start within 0.2 s). It may be busy or stalled: dictate again in a moment.");
    // The app's end does not wait for what still waits in the sound system, nor runs exit handlers beside it.
    const auto ending = std::chrono::steady_clock::now();
    EXPECT_FALSE(delegate->applicationWillTerminate(ending + 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 1s);
    audio->resume();
    EXPECT_TRUE(delegate->recorder().settle(std::chrono::steady_clock::now() + 5s));
}

}  // namespace
