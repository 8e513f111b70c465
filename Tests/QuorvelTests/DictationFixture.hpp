#pragma once
// The app as its entry point launches it, on the fakes and in virtual time, for tests of whole
// dictations: hotkey, recording, transcription (by a scripted engine unless the test gives another),
// paste, transcript, and back to idle.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "Platform/AVFoundation/AudioInputBackend.hpp"
#include "PlatformFakes/FakeAppKit.hpp"
#include "PlatformFakes/FakeQuartz.hpp"
#include "PlatformFakes/FakeSpeech.hpp"
#include "PlatformFakes/FakeSystem.hpp"
#include "Quorvel/AppDelegate.hpp"
#include "TemporaryHome.hpp"

namespace quorveltests {

using namespace std::chrono_literals;
using quorvel::AppDelegate;
using quorvel::AppState;
using quorvel::HotkeyCombo;
namespace fs = std::filesystem;

inline std::chrono::steady_clock::time_point fromNow(std::chrono::milliseconds time) { return std::chrono::steady_clock::now() + time; }

// The speech module's engine as the dictation sees it: answers from a script, optionally held back
// until the test lets it go.
class ScriptedEngine : public quorvel::TranscriberEngine {
public:
    struct Heard {
        uint32_t frames;
        double sampleRate;
        uint32_t channels;
    };
    std::string transcribe(const avfoundation::AVAudioPCMBuffer& audio) override {
        std::shared_future<void> gate;
        std::variant<std::string, std::exception_ptr> answer = std::string();
        {
            std::lock_guard lock(mutex_);
            heard_.push_back({audio.frameLength(), audio.format().sampleRate(), audio.format().channelCount()});
            gate = gate_;
            if (!answers_.empty()) {
                answer = answers_.front();
                answers_.pop_front();
            }
        }
        if (gate.valid()) gate.wait();
        if (auto* error = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*error);
        return std::get<std::string>(answer);
    }
    void answer(std::variant<std::string, std::exception_ptr> next) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(next));
    }
    void hold(std::shared_future<void> gate) {
        std::lock_guard lock(mutex_);
        gate_ = std::move(gate);
    }
    std::vector<Heard> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::variant<std::string, std::exception_ptr>> answers_;
    std::shared_future<void> gate_;
    std::vector<Heard> heard_;
};

// The tests' fixed time, which a test may hold: a transcript's write asks for the time on the pool, and
// then waits there until the test lets it go.
class HoldingClock : public foundation::FixedClock {
public:
    using FixedClock::FixedClock;
    foundation::Date now() const override {
        std::unique_lock lock(mutex_);
        if (held_) {
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            --waiting_;
        }
        return FixedClock::now();
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    bool waitedOn() const {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int waiting_ = 0;
    bool held_ = false;
};

class DictationTest : public ::testing::Test {
protected:
    AppDelegate::Services services() {
        return {executor, pool, application, statusBar, workspace, pasteboard, windows, alerts, monitors, events, speech,
                notifications, microphone, accessibility, defaults, audio,
                [this](const std::string& locale) -> std::shared_ptr<quorvel::TranscriberEngine> {
                    moduleLocales.push_back(locale);
                    if (moduleEngine) return moduleEngine;
                    return engine;
                },
                home.path(), home.path(), clock, [this](const std::string& line) {
                    std::lock_guard lock(linesMutex);
                    lines.push_back(line);
                }};
    }
    // Launches the app as its entry point does and lets the onboarding finish.
    std::shared_ptr<AppDelegate> launch() {
        auto delegate = AppDelegate::make(services());
        // A recording's length is bounded by the main loop's time, virtual here as the microphone's.
        delegate->recorder().clock = [this] { return std::chrono::steady_clock::time_point(executor.now()); };
        application.setDelegate(delegate);
        application.setActivationPolicy(appkit::NSApplicationActivationPolicy::accessory);
        application.run();
        runUntil([&] {
            std::lock_guard lock(linesMutex);
            return !lines.empty() && lines.back().starts_with("[Quorvel] Ready.") && delegate->recorder().isPrepared();
        });
        return delegate;
    }
    // Runs the main loop until the condition holds; work on the pool posts back to it.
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
    void press(const HotkeyCombo& combo = HotkeyCombo{}) {
        EXPECT_FALSE(events.keyDown(combo.keyCode, combo.modifiers)) << "the hotkey reaches no application";
        executor.drain();
    }
    void speak(size_t frameCount, float value = 0.1f) { ASSERT_TRUE(audio->deliver(std::vector<float>(frameCount, value))); }
    void dictate(std::variant<std::string, std::exception_ptr> answer, size_t frameCount = 4800) {
        engine->answer(std::move(answer));
        press();
        if (frameCount) speak(frameCount);
        press();
        runUntil([&] { return delegate->state() == AppState::idle; });
    }
    // The finished transcripts: a write under way shows its temporary file beside them.
    std::vector<std::string> transcripts() const {
        auto names = quorveltests::fileNames(home.path() / "Transcripts" / "dictations");
        std::erase_if(names, [](const std::string& name) { return !name.ends_with(".md"); });
        return names;
    }
    const appkit::NSMenu& menu() const { return *statusBar.items.at(0)->menu(); }
    const appkit::NSMenu& hotkeyMenu() const { return *delegate->hotkeyMenuItem()->submenu(); }
    std::vector<bool> checks() const {
        std::vector<bool> on;
        for (auto& item : hotkeyMenu().items()) on.push_back(item->state() == appkit::NSControlStateValue::on);
        return on;
    }
    appkit::NSMenuItem& menuItem(const appkit::NSMenu& in, const std::string& title) const {
        for (auto& item : in.items())
            if (item->title() == title) return *item;
        throw std::runtime_error("no menu item " + title);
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
        std::vector<avfoundation::AudioDeviceInfo>{{1, "Built-in Microphone", 1, 48000}}, 1);
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    // The engine the app transcribes with instead, when a test sets one before the launch.
    std::shared_ptr<quorvel::TranscriberEngine> moduleEngine;
    quorveltests::TemporaryHome home;
    // 2024-07-01 12:34:56 UTC.
    std::shared_ptr<HoldingClock> clock = std::make_shared<HoldingClock>(foundation::dateFromTimeIntervalSince1970(1719837296));
    std::mutex linesMutex;
    std::vector<std::string> lines;
    std::vector<std::string> moduleLocales;
    // Gone before the home and the lines its work writes to: a transcript still being written at the
    // end of a test finds its folder removed and says so.
    foundation::TaskPool pool{2};
    std::shared_ptr<AppDelegate> delegate;
};

}  // namespace quorveltests
