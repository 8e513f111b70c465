/*
 * Tests the onboarding sequence against platform fakes: the microphone and speech-recognition
 * permissions, accessibility trust, the explaining alerts, the settings pages opened from them,
 * and the ready notification. Each test sets what the fakes will report or answer, then runs the
 * sequence to its end with `runToEnd`, which pumps the shared `ManualExecutor` until the
 * completion callback fires. It then checks what the fakes recorded: request counts, alerts shown,
 * URLs opened and notifications delivered. The fixture builds one `Onboarding` from its fakes; the
 * refusal test builds a fresh set per case and shares only the executor.
 */
#include <gtest/gtest.h>

#include "PlatformFakes/FakeAppKit.hpp"
#include "PlatformFakes/FakeSpeech.hpp"
#include "PlatformFakes/FakeSystem.hpp"
#include "Quorvel/Onboarding.hpp"

namespace {

using privacy::AVAuthorizationStatus;
using speech::SFSpeechRecognizerAuthorizationStatus;

// Each alert's "Open Settings" button is expected to open the matching one of these three settings
// pages.
constexpr const char* micURL = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
constexpr const char* speechURL = "x-apple.systempreferences:com.apple.preference.security?Privacy_SpeechRecognition";
constexpr const char* accessibilityURL = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// Runs the sequence to its end; the permission answers arrive on other threads.
void runToEnd(quorvel::Onboarding& onboarding, foundation::ManualExecutor& executor) {
    // The completion callback may fire inside `drain`, so `done` is checked after every drain as
    // well as before each round.
    bool done = false;
    onboarding.runIfNeeded([&] { done = true; });
    // At most 500 rounds with waits of up to 10 ms each bound a stuck sequence to roughly five
    // seconds before the assertion below fails it.
    for (int i = 0; i < 500 && !done; ++i) {
        executor.drain();
        // Permission answers are posted from other threads, so an empty executor means waiting for
        // the next post, not that the sequence is finished.
        if (!done) executor.waitForPost(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(done);
}

class OnboardingTest : public ::testing::Test {
protected:
    void run() { runToEnd(onboarding, executor); }

    foundation::ManualExecutor executor;
    fakes::FakeAudioCaptureAuthorization microphone;
    fakes::FakeSpeechRecognition speech;
    fakes::FakeAccessibilityTrust accessibility;
    fakes::FakeAlerts alerts;
    fakes::FakeWorkspace workspace;
    fakes::FakeNotificationCenter notifications;
    // The hotkey that dictates now, as the delegate names it.
    std::optional<std::string> hotkey = "Alt+Space";
    // The hotkey provider reads the fixture's `hotkey` each time it is called, so a test that
    // reassigns `hotkey` between runs changes the text announced.
    quorvel::Onboarding onboarding{
        {microphone, speech, accessibility, alerts, workspace, notifications, executor, [this] { return hotkey; }}};
};

TEST_F(OnboardingTest, EverythingGrantedAtLaunchAsksNothingAndAnnouncesReadinessWithTheHotkeyInForce) {
    microphone.status = AVAuthorizationStatus::authorized;
    speech.status = SFSpeechRecognizerAuthorizationStatus::authorized;
    // A missing hotkey switches the notification from naming a key to pointing at the menu.
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"Alt+Space", "Press Alt+Space to start dictating"},
        {"F5", "Press F5 to start dictating"},
        {std::nullopt, "Dictate from the Quorvel menu"},  // another application holds every hotkey
    };
    for (const auto& [name, text] : cases) {
        hotkey = name;
        // Deliveries accumulate across runs on the same fixture, so the list is cleared to make
        // each case's count exactly 1.
        notifications.delivered.clear();
        run();
        ASSERT_EQ(notifications.delivered.size(), 1u);
        EXPECT_EQ(notifications.delivered[0].title, "Quorvel is ready");
        EXPECT_EQ(notifications.delivered[0].informativeText, text);
    }
    EXPECT_EQ(microphone.requestCount, 0);
    EXPECT_EQ(speech.requestCount(), 0);
    EXPECT_TRUE(alerts.shown.empty());
}

// No statuses are set here, so the fakes' defaults must lead to exactly one request of each
// permission and, once granted, no alerts.
TEST_F(OnboardingTest, UndecidedPermissionsAreRequestedAndGrantsLeadToTheNotification) {
    run();
    EXPECT_EQ(microphone.requestCount, 1);
    EXPECT_EQ(speech.requestCount(), 1);
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(notifications.delivered.size(), 1u);
}

TEST_F(OnboardingTest, EachRefusalIsExplainedAndTheSequenceGoesOn) {
    struct Case {
        bool grantMic;
        SFSpeechRecognizerAuthorizationStatus speechAnswer;
        bool trusted;
        std::vector<appkit::NSModalResponse> answers;
        std::vector<std::string> titles;
        std::vector<std::string> opened;
    };
    const auto denied = SFSpeechRecognizerAuthorizationStatus::denied;
    const auto granted = SFSpeechRecognizerAuthorizationStatus::authorized;
    // Queued alert answers are taken in the order the alerts are shown: the first button opens the
    // settings page, the second dismisses the alert.
    const auto openSettings = appkit::NSAlertFirstButtonReturn, later = appkit::NSAlertSecondButtonReturn;
    const Case cases[] = {
        {false, granted, true, {openSettings}, {"Microphone Access Required"}, {micURL}},
        {false, granted, true, {later}, {"Microphone Access Required"}, {}},
        {true, denied, true, {openSettings}, {"Speech Recognition Required"}, {speechURL}},
        {true, SFSpeechRecognizerAuthorizationStatus::restricted, true, {later}, {"Speech Recognition Required"}, {}},
        {true, granted, false, {openSettings}, {"Accessibility Access Required"}, {accessibilityURL}},
        {false, denied, false, {later, openSettings, later},
         {"Microphone Access Required", "Speech Recognition Required", "Accessibility Access Required"}, {speechURL}},
    };
    // Each case builds its own fakes and `Onboarding`, so alerts and opened URLs from one case
    // cannot leak into the next.
    for (const auto& c : cases) {
        fakes::FakeAudioCaptureAuthorization mic;
        mic.grant = c.grantMic;
        fakes::FakeSpeechRecognition recognizer;
        recognizer.answer = c.speechAnswer;
        fakes::FakeAccessibilityTrust trust;
        trust.trusted = c.trusted;
        fakes::FakeAlerts caseAlerts;
        for (auto answer : c.answers) caseAlerts.answer(answer);
        fakes::FakeWorkspace caseWorkspace;
        fakes::FakeNotificationCenter caseNotifications;
        // The empty hotkey provider is enough here: these cases check only titles, buttons and
        // URLs, never the hotkey text.
        quorvel::Onboarding caseOnboarding{{mic, recognizer, trust, caseAlerts, caseWorkspace, caseNotifications, executor, {}}};
        runToEnd(caseOnboarding, executor);
        std::vector<std::string> titles;
        for (auto& alert : caseAlerts.shown) {
            titles.push_back(alert.messageText);
            EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Open Settings", "Later"}));
            EXPECT_EQ(alert.alertStyle, appkit::NSAlertStyle::informational);
        }
        // In the last case the answers later, openSettings, later fall on the microphone, speech
        // and accessibility alerts in that order, so only the speech page is opened.
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(caseWorkspace.openedURLs, c.opened);
        // Opening the settings grants nothing by itself: no notification.
        EXPECT_TRUE(caseNotifications.delivered.empty());
    }
}

TEST_F(OnboardingTest, AlertTextsAreFixedButForTheHotkeyTheyName) {
    microphone.grant = false;
    speech.answer = SFSpeechRecognizerAuthorizationStatus::denied;
    accessibility.trusted = false;
    run();
    ASSERT_EQ(alerts.shown.size(), 3u);
    EXPECT_EQ(alerts.shown[0].informativeText,
              "Quorvel needs microphone access to transcribe your speech.\n\nOpen System Settings > Privacy & Security > "
              "Microphone and enable Quorvel.");
    EXPECT_EQ(alerts.shown[1].informativeText,
              "Quorvel uses on-device speech recognition to convert your voice to text.\n\nOpen System Settings > Privacy "
              "& Security > Speech Recognition and enable Quorvel.");
    // Only the accessibility text names the hotkey, and it takes the fixture's default "Alt+Space"
    // from the provider.
    EXPECT_EQ(alerts.shown[2].informativeText,
              "Quorvel needs Accessibility access to paste text at your cursor position using Alt+Space.\n\nSystem "
              "Settings will open. Add Quorvel to the Accessibility list and enable it.");
}

}  // namespace
