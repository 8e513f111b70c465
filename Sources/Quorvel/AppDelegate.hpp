#pragma once
// The application delegate: owns every component for the life of the process, builds the status menu,
// and runs the idle → recording → transcribing state machine that turns two presses of the hotkey
// into one dictation (record, transcribe, deliver, save). What the user said is never lost: the
// recording of a dictation that fails, or that the app's end cuts short, is kept as a WAV file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AVFoundation/AudioInputBackend.hpp"
#include "Platform/AppKit/NSAlert.hpp"
#include "Platform/AppKit/NSApplication.hpp"
#include "Platform/AppKit/NSEvent.hpp"
#include "Platform/AppKit/NSMenu.hpp"
#include "Platform/AppKit/NSPasteboard.hpp"
#include "Platform/AppKit/NSStatusBar.hpp"
#include "Platform/AppKit/NSWorkspace.hpp"
#include "Platform/AppKit/Views.hpp"
#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/TaskPool.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Notifications/NSUserNotification.hpp"
#include "Platform/Privacy/Privacy.hpp"
#include "Platform/Quartz/CGEvent.hpp"
#include "Platform/Speech/SFSpeechRecognizer.hpp"
#include "Quorvel/Console.hpp"
#include "Quorvel/Delivery.hpp"
#include "Quorvel/HotkeyManager.hpp"
#include "Quorvel/Injector.hpp"
#include "Quorvel/Onboarding.hpp"
#include "Quorvel/Overlay.hpp"
#include "Quorvel/Recorder.hpp"
#include "Quorvel/Storage.hpp"
#include "Quorvel/Transcriber.hpp"

namespace quorvel {

enum class AppState { idle, recording, transcribing };

class AppDelegate : public appkit::NSApplicationDelegate, public std::enable_shared_from_this<AppDelegate> {
public:
    // What the app runs on. Every service outlives the delegate and the work it has started.
    struct Services {
        foundation::MainExecutor& mainExecutor;
        foundation::TaskPool& taskPool;
        appkit::NSApplication& application;
        appkit::NSStatusBar& statusBar;
        appkit::NSWorkspace& workspace;
        appkit::NSPasteboard& pasteboard;
        appkit::WindowServer& windowServer;
        appkit::AlertPresenting& alerts;
        appkit::EventMonitoring& eventMonitors;
        quartz::EventServices& events;
        speech::SpeechRecognition& speech;
        notifications::NSUserNotificationCenter& notifications;
        privacy::AudioCaptureAuthorization& microphone;
        privacy::AccessibilityTrust& accessibility;
        foundation::UserDefaults& defaults;
        std::shared_ptr<avfoundation::AudioInputBackend> audioInput;
        Transcriber::ModuleEngineFactory makeModuleEngine;
        std::filesystem::path homeDirectory;
        std::filesystem::path temporaryDirectory;
        std::shared_ptr<foundation::Clock> clock;
        PrintLine print;
        // The primary selection, where the desktop has one (the classic X terminals paste it).
        appkit::NSPasteboard* selectionPasteboard = nullptr;
    };

    // Builds the components in order: recorder, transcriber (which picks its engine and says which),
    // injector, transcript storage (which makes its folders), overlay, hotkey manager, onboarding.
    static std::shared_ptr<AppDelegate> make(Services services);

    void applicationDidFinishLaunching() override;

    // Menu actions, on the main thread.
    void toggleDictation();
    void toggleCallRecording() {}
    void selectHotkeyPreset(const appkit::NSMenuItem& sender);
    void recordCustomHotkey();
    void openTranscripts();
    void quit();

    // Main thread, once the event loop has ended (the quit entry, or SIGTERM, SIGINT or SIGHUP as at
    // logout): stops the dictation under way through the engine's stop flags and waits for its worker
    // to let go of everything it uses; the recording is kept (or the transcript, when the text had
    // already arrived). Then the clipboard is handed over. Every wait ends by `deadline`; from the
    // start the hotkey and the menu start nothing. False when a worker is still busy at the deadline,
    // or the sound system is still getting ready: the process must then end without running its exit
    // handlers.
    bool applicationWillTerminate(std::chrono::steady_clock::time_point deadline);

    AppState state() const { return state_; }
    const std::shared_ptr<appkit::NSStatusItem>& statusItem() const { return statusItem_; }
    const std::shared_ptr<appkit::NSMenuItem>& dictateMenuItem() const { return dictateMenuItem_; }
    const std::shared_ptr<appkit::NSMenuItem>& callMenuItem() const { return callMenuItem_; }
    const std::shared_ptr<appkit::NSMenuItem>& hotkeyMenuItem() const { return hotkeyMenuItem_; }
    Recorder& recorder() { return *recorder_; }
    Transcriber& transcriber() { return *transcriber_; }
    TranscriptStorage& storage() { return *storage_; }
    Overlay& overlay() { return *overlay_; }
    HotkeyManager& hotkey() { return *hotkey_; }

    // Use make(); public only for make_shared.
    struct Token {};
    AppDelegate(Token, Services services);

private:
    void buildMenu();
    // The name of the hotkey whose presses reach the app; nothing while no hotkey does.
    static std::optional<std::string> hotkeyInForce(const HotkeyManager& hotkey);
    // "Dictate  (Alt+Space)", or the bare title while no hotkey reaches the app.
    std::string titleWithHotkey(const std::string& title) const;
    std::string readyLine() const;
    // A hotkey that another application holds is told in a notification, with the preset that stands in.
    void reportTakenHotkey();
    void changeHotkey(const HotkeyCombo& combo);
    void updateHotkeyMenu();
    void resetMenubar();
    void setStatusIcon(const char* symbolName, const char* description);
    // The recording state; the overlay shows recording only once the microphone records.
    void showRecording(bool recording);
    // The press `press` records once its microphone has opened, while it still records; a start that
    // failed ends it and says why.
    void awaitMic(uint64_t press);
    // Looks at the recording of the press `press` every little while: one whose microphone sent
    // nothing for Recorder::silenceLimit (`heard` buffers by `since`) ends, and the user hears so.
    void watchMic(uint64_t press, uint64_t heard, foundation::MainExecutor::Duration since);
    // What the microphone sent before it fell silent is transcribed; without any, the press ends.
    void endSilentRecording();
    // The press that starts a recording, and the one that stops it and hands it to the transcription.
    void startDictation();
    void stopDictation();
    // A recording that memory cut short at `at` (with nothing before it, when not `heard`).
    void reportCutShort(std::chrono::milliseconds at, bool heard);
    // Memory ran out in `step` after the recording: it is kept (when there is one), the user hears so.
    void endShortOfMemory(const std::shared_ptr<avfoundation::AVAudioPCMBuffer>& buffer, const std::bad_alloc& failure,
                          std::string_view step);
    // Back to idle; with memory short, whatever of the overlay and the menu can be.
    void returnToIdle();
    // A console line and a notification with the same words, each tried where memory is short.
    void tell(const char* title, const std::function<std::string()>& text);
    struct Dictation;
    void runDictation(const std::shared_ptr<Dictation>& dictation);
    void finishDictation(const std::shared_ptr<Dictation>& dictation);
    // The recording (if any) goes to the audio folder; the user hears `why` the dictation failed and
    // where the audio is. Never throws: where memory is short, as much of it as can be done.
    void keepFailedRecording(const avfoundation::AVAudioPCMBuffer* audio, const std::function<std::string()>& why);
    void reportNoRecording(const std::string& reason);
    // A stop press before the microphone started: nothing was recorded, and why.
    void reportStoppedBeforeMic(bool gettingReady);
    // A menu action that reaches the delegate only while it exists.
    appkit::NSMenuItem::Action action(void (AppDelegate::*method)());

    Services services_;
    std::shared_ptr<appkit::NSStatusItem> statusItem_;
    AppState state_ = AppState::idle;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<Transcriber> transcriber_;
    std::unique_ptr<Injector> injector_;
    std::shared_ptr<TranscriptStorage> storage_;  // shared with the writes on the pool
    std::shared_ptr<Delivery> delivery_;
    std::unique_ptr<Overlay> overlay_;
    std::unique_ptr<HotkeyManager> hotkey_;
    std::unique_ptr<Onboarding> onboarding_;
    std::optional<std::string> dictationSourceApp_;
    uint64_t presses_ = 0;  // presses that started a recording
    std::shared_ptr<Dictation> dictation_;  // from the stop of a recording to the end of its delivery
    bool ending_ = false;  // the app is winding down
    std::shared_ptr<appkit::NSMenuItem> dictateMenuItem_;
    std::shared_ptr<appkit::NSMenuItem> callMenuItem_;
    std::shared_ptr<appkit::NSMenuItem> hotkeyMenuItem_;
};

// The entry point's work: makes the delegate, installs it, hides the app from the Dock and runs the
// event loop until the application terminates. Then the app's end, which this alone times: one
// deadline, `patience` after the loop's end, for all of it. False when work was still running at the
// deadline (see applicationWillTerminate). The default patience leaves the process time to exit
// within two seconds of the signal that ends it.
bool runApplication(appkit::NSApplication& application, AppDelegate::Services services,
                    std::chrono::milliseconds patience = std::chrono::milliseconds(1200));

}  // namespace quorvel
