/*
 * Runs the launch permission sequence as a chain of continuations: the microphone first, then
 * speech recognition, then the accessibility check, the ready notification and finally the
 * caller's completion. Each permission request answers through a callback that posts back to the
 * main executor before it shows any alert or moves on, so every alert and every later step runs
 * there. A refusal only brings up an explanatory alert; the chain always goes on to the next step.
 */
#include "Quorvel/Onboarding.hpp"

#include <memory>

namespace quorvel {

namespace {

using speech::SFSpeechRecognizerAuthorizationStatus;

}  // namespace

void Onboarding::runIfNeeded(std::function<void()> completion) {
    // The completion is moved into this step and copied into `finish`, so `finish` can itself be
    // handed to the speech request as its continuation.
    auto speechStep = [this, completion = std::move(completion)] {
        auto finish = [this, completion] {
            showAccessibilityDialog();
            // Checked after the accessibility dialog, so a user who has not trusted the app sees
            // the alert but no notification.
            if (isReady()) showReadyNotification();
            if (completion) completion();
        };
        // An already authorized status skips the request and its alert, so a relaunch with
        // everything granted goes straight to `finish`.
        if (services_.speech.authorizationStatus() != SFSpeechRecognizerAuthorizationStatus::authorized)
            requestSpeechPermission(finish);
        else
            finish();
    };
    if (services_.microphone.authorizationStatus() != privacy::AVAuthorizationStatus::authorized)
        requestMicPermission(speechStep);
    else
        speechStep();
}

void Onboarding::requestMicPermission(std::function<void()> next) {
    auto& executor = services_.mainExecutor;
    // The executor is captured by reference; the services outliving any running sequence is what
    // keeps it valid when the answer arrives.
    services_.microphone.requestAccess([this, &executor, next = std::move(next)](bool granted) {
        executor.post([this, granted, next] {
            if (!granted)
                explain("Microphone Access Required",
                        "Quorvel needs microphone access to transcribe your speech.\n\nOpen System Settings > Privacy & "
                        "Security > Microphone and enable Quorvel.",
                        privacy::PrivacyPane::microphone);
            next();
        });
    });
}

void Onboarding::requestSpeechPermission(std::function<void()> next) {
    auto& executor = services_.mainExecutor;
    services_.speech.requestAuthorization([this, &executor, next = std::move(next)](SFSpeechRecognizerAuthorizationStatus status) {
        executor.post([this, status, next] {
            if (status != SFSpeechRecognizerAuthorizationStatus::authorized)
                explain("Speech Recognition Required",
                        "Quorvel uses on-device speech recognition to convert your voice to text.\n\nOpen System "
                        "Settings > Privacy & Security > Speech Recognition and enable Quorvel.",
                        privacy::PrivacyPane::speechRecognition);
            next();
        });
    });
}

void Onboarding::showAccessibilityDialog() {
    if (services_.accessibility.isProcessTrusted()) return;
    const auto hotkey = hotkeyName();
    // With a hotkey named, for example, "F5", the sentence reads "...at your cursor position using
    // F5."; without one it ends at "position".
    const std::string text = "Quorvel needs Accessibility access to paste text at your cursor position" +
                             (hotkey ? " using " + *hotkey : std::string()) +
                             ".\n\nSystem Settings will open. Add Quorvel to the Accessibility list and enable it.";
    explain("Accessibility Access Required", text, privacy::PrivacyPane::accessibility);
}

std::optional<std::string> Onboarding::hotkeyName() const {
    // An unset function counts the same as one that names no hotkey.
    return services_.hotkeyName ? services_.hotkeyName() : std::nullopt;
}

bool Onboarding::isReady() const {
    return services_.microphone.authorizationStatus() == privacy::AVAuthorizationStatus::authorized &&
           services_.speech.authorizationStatus() == SFSpeechRecognizerAuthorizationStatus::authorized &&
           services_.accessibility.isProcessTrusted();
}

void Onboarding::showReadyNotification() {
    const auto hotkey = hotkeyName();
    services_.notifications.deliver(
        {"Quorvel is ready", hotkey ? "Press " + *hotkey + " to start dictating" : "Dictate from the Quorvel menu"});
}

void Onboarding::explain(const std::string& messageText, const std::string& informativeText, privacy::PrivacyPane pane) {
    appkit::NSAlert alert;
    alert.messageText = messageText;
    alert.informativeText = informativeText;
    alert.alertStyle = appkit::NSAlertStyle::informational;
    alert.addButton("Open Settings");
    alert.addButton("Later");
    // Only "Open Settings" opens the pane; "Later" and any other return do nothing.
    if (services_.alerts.runModal(alert) == appkit::NSAlertFirstButtonReturn)
        services_.workspace.openURL(privacy::settingsURL(pane));
}

}  // namespace quorvel
