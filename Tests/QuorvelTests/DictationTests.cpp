// Whole dictations through the fakes, in virtual time: hotkey, recording, transcription by a fake
// engine, paste, transcript, and back to idle.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "DictationFixture.hpp"
#include "Platform/AVFoundation/AVAudioFile.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/URLError.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel::AppDelegate;
using quorvel::AppState;
using quorvel::HotkeyCombo;
using quorveltests::DictationTest;
using quorveltests::fromNow;
namespace fs = std::filesystem;

TEST_F(DictationTest, LaunchPrintsItsLinesAndBuildsTheStatusMenu) {
    const std::string lexiphonicLine =
        "[Quorvel] Speech recognition: Lexiphonic, on this computer (its model, about 1.6 GB, is downloaded at the first "
        "dictation unless it is already cached)";
    delegate = launch();
    EXPECT_EQ(lines, (std::vector<std::string>{lexiphonicLine,
                                               "[Quorvel] Starting...", "[Quorvel] Ready. Press Alt+Space to dictate."}));
    EXPECT_EQ(moduleLocales, std::vector<std::string>{"ru-RU"});
    EXPECT_EQ(application.activationPolicy, appkit::NSApplicationActivationPolicy::accessory);
    EXPECT_EQ(notifications.delivered.size(), 1u);
    for (const char* folder : {"dictations", "calls", "calls/audio"}) EXPECT_TRUE(fs::is_directory(home.path() / "Transcripts" / folder));

    ASSERT_EQ(statusBar.items.size(), 1u);
    const auto& item = *statusBar.items[0];
    EXPECT_EQ(item.length(), appkit::NSVariableStatusItemLength);
    EXPECT_EQ(item.image(), (appkit::NSImage{"mic.fill", "Quorvel", {16, 16}, true}));
    std::vector<std::string> titles;
    for (auto& entry : menu().items()) titles.push_back(entry->isSeparatorItem() ? "-" : entry->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"Dictate  (Alt+Space)", "Record Call", "-", "Hotkey: Alt+Space", "-",
                                                "Open Transcripts", "-", "Quit Quorvel"}));
    EXPECT_EQ(menu().items().back()->keyEquivalent(), "q");
    titles.clear();
    for (auto& entry : hotkeyMenu().items()) titles.push_back(entry->isSeparatorItem() ? "-" : entry->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"Alt+Space", "Ctrl+Shift+R", "F5", "-", "Record Custom..."}));
    EXPECT_EQ(checks(), (std::vector<bool>{true, false, false, false, false}));
    EXPECT_TRUE(windows.panels.empty());  // the overlay is made on the first dictation
}

TEST_F(DictationTest, TheEntryPointRunsTheAppAsAnAccessoryWithItsDelegate) {
    bool launchedWithDelegate = false, ready = false;
    fakes::FakeApplication entryApplication;
    auto entryServices = services();
    entryServices.print = [&](const std::string& line) {
        if (line == "[Quorvel] Starting...") launchedWithDelegate = entryApplication.delegate() != nullptr;
        ready = ready || line == "[Quorvel] Ready. Press Alt+Space to dictate.";
    };
    const auto launched = std::chrono::steady_clock::now();
    quorvel::runApplication(entryApplication, entryServices, 700ms);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_TRUE(launchedWithDelegate);
    EXPECT_EQ(entryApplication.activationPolicy, appkit::NSApplicationActivationPolicy::accessory);
    // The end's one deadline, set as the loop ends, is the one the clipboard's hand-over waits for.
    ASSERT_EQ(pasteboard.handOverDeadlines.size(), 1u);
    EXPECT_GE(pasteboard.handOverDeadlines[0], launched + 700ms);
    EXPECT_LE(pasteboard.handOverDeadlines[0], ended + 700ms);
    runUntil([&] { return ready; });
}

TEST_F(DictationTest, AWholeDictationFromHotkeyToPastedTextAndTranscript) {
    delegate = launch();
    pasteboard.setString("abc", appkit::NSPasteboardTypeString);
    workspace.frontmostApplication = "TextEdit";
    engine->answer(std::string("  Привет, мир.\n"));
    std::promise<void> release;  // holds the engine so the transcribing state can be seen
    engine->hold(release.get_future().share());

    press();
    EXPECT_EQ(delegate->state(), AppState::recording);
    EXPECT_EQ(statusBar.items[0]->image()->symbolName, "mic.badge.plus");
    EXPECT_EQ(statusBar.items[0]->image()->accessibilityDescription, "Recording");
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Stop Dictation  (Alt+Space)");
    ASSERT_EQ(windows.panels.size(), 1u);
    EXPECT_TRUE(windows.panels[0]->isVisible());
    EXPECT_EQ(delegate->overlay().mode(), quorvel::OverlayMode::recording);

    speak(24000, 0.05f);  // half a second at 48 kHz, level 0.4
    executor.advance(100ms);
    EXPECT_GT(delegate->overlay().smoothLevels()[0], 0.1f);
    workspace.frontmostApplication = "Notes";  // the user moved on; the transcript still names the start

    press();
    EXPECT_EQ(delegate->state(), AppState::transcribing);
    EXPECT_EQ(statusBar.items[0]->image()->symbolName, "ellipsis.circle");
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Transcribing...");
    EXPECT_EQ(delegate->overlay().mode(), quorvel::OverlayMode::loading);
    EXPECT_TRUE(windows.panels[0]->isVisible());

    release.set_value();
    runUntil([&] { return delegate->state() == AppState::idle; });
    ASSERT_EQ(engine->heard().size(), 1u);
    EXPECT_EQ(engine->heard()[0].frames, 24000u);
    EXPECT_EQ(engine->heard()[0].sampleRate, 48000);
    EXPECT_EQ(engine->heard()[0].channels, 1u);
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "Привет, мир.");
    ASSERT_EQ(events.posted.size(), 2u);
    EXPECT_EQ(events.posted[0].event.flags, 0x100000u);
    EXPECT_EQ(statusBar.items[0]->image()->symbolName, "mic.fill");
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Dictate  (Alt+Space)");
    EXPECT_FALSE(windows.panels[0]->isVisible());
    EXPECT_FALSE(delegate->overlay().isAnimating());

    runUntil([&] { return transcripts().size() == 1; });
    const auto file = home.path() / "Transcripts" / "dictations" / (foundation::formatDate(clock->now(), "yyyy-MM-dd_HH-mm-ss") + ".md");
    EXPECT_EQ(foundation::readFile(file),
              "---\ntype: dictation\ndate: 2024-07-01T12:34:56Z\nsource_app: TextEdit\n---\n\nПривет, мир.");

    executor.advance(100ms);
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "abc");

    // A second dictation in the same second keeps the first transcript.
    dictate(std::string("again"));
    runUntil([&] { return transcripts().size() == 2; });
}

// The transcript is written on the pool as soon as the text is there: neither the paste nor a window
// that reads the text late (or never) holds it up, and the app's end waits for a write under way.
TEST_F(DictationTest, TheTranscriptIsWrittenAsSoonAsTheTextIsThere) {
    delegate = launch();
    pasteboard.setString("abc", appkit::NSPasteboardTypeString);
    pasteboard.over = false;  // no window reads it
    pasteboard.read = false;
    dictate(std::string("never read"));
    runUntil([&] { return transcripts().size() == 1; });
    EXPECT_TRUE(foundation::readFile(home.path() / "Transcripts" / "dictations" / transcripts()[0]).ends_with("\n\nnever read"));
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "never read") << "the paste still waits for its window";
    EXPECT_EQ(events.posted.size(), 2u);

    // The end begins while a write is under way (held inside it): the end waits for it.
    engine->answer(std::string("written at the end"));
    clock->hold();
    press();
    speak(4800);
    press();
    runUntil([&] { return clock->waitedOn(); });
    EXPECT_EQ(delegate->state(), AppState::idle);
    std::thread freer([&] {
        std::this_thread::sleep_for(100ms);
        clock->release();
    });
    EXPECT_TRUE(delegate->applicationWillTerminate(fromNow(5s)));
    EXPECT_EQ(transcripts().size(), 2u);
    freer.join();
    ASSERT_EQ(pasteboard.handedOver.size(), 1u);
    EXPECT_EQ(pasteboard.handedOver[0], (std::vector<appkit::NSPasteboardItem>{{{{appkit::NSPasteboardTypeString, "abc"}}}}));
}

// A transcript that cannot be written (the dictations folder replaced by a file) says so in one console
// line; where no window took the paste either, the words would be nowhere: they are kept beside the
// failed recordings, and one notification says where.
TEST_F(DictationTest, ATranscriptThatCannotBeWrittenIsToldAndWordsNoWindowTookAreKept) {
    delegate = launch();
    const fs::path dictations = home.path() / "Transcripts" / "dictations";
    const fs::path failed = home.path() / "Transcripts" / "failed-dictations";
    fs::remove_all(dictations);
    foundation::writeFileAtomically(dictations, "in the way");
    const size_t shown = notifications.delivered.size();
    const auto failures = [&] {
        std::lock_guard lock(linesMutex);
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.starts_with("[Quorvel] The transcript could not be saved: "); });
    };

    // The window took the text: the console says so, nothing more.
    dictate(std::string("pasted"));
    executor.advance(quorvel::Injector::restoreDelay);
    runUntil([&] { return failures() == 1; });
    executor.drain();
    EXPECT_EQ(notifications.delivered.size(), shown);
    EXPECT_FALSE(fs::exists(failed));

    // Nothing reads it within the paste's patience: one notification says where the words are.
    pasteboard.read = false;
    dictate(std::string("nowhere else"));
    executor.advance(appkit::PasteReaderRule::patience);
    runUntil([&] { return notifications.delivered.size() == shown + 1; });
    EXPECT_EQ(failures(), 2);
    const auto kept = quorveltests::fileNames(failed);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(foundation::readFile(failed / kept[0]).ends_with("\nsource_app: unknown\n---\n\nnowhere else"));
    const auto& told = notifications.delivered.back();
    EXPECT_NE(told.informativeText.find((failed / kept[0]).string()), std::string::npos) << told.informativeText;
    executor.advance(1s);
    EXPECT_EQ(notifications.delivered.size(), shown + 1);
}

// A paste that no window took would leave the user thinking the text pasted: one notification says it
// was not, and which transcript holds it. Nothing is told when a window read it, when a window of the
// app was in front (the text stays on the clipboard), or when the app ends before a window read it.
TEST_F(DictationTest, APasteNoWindowTookIsToldWithTheTranscriptThatHoldsIt) {
    delegate = launch();
    const size_t shown = notifications.delivered.size();
    const auto settled = [&](size_t count) {
        runUntil([&] { return transcripts().size() == count; });
        executor.advance(quorvel::Injector::restoreDelay);
        executor.drain();
    };

    dictate(std::string("pasted"));
    settled(1);
    EXPECT_EQ(notifications.delivered.size(), shown) << "read";

    pasteboard.read = false;
    dictate(std::string("taken by nobody"));
    settled(2);
    runUntil([&] { return notifications.delivered.size() == shown + 1; });
    const auto& told = notifications.delivered.back();
    EXPECT_EQ(told.title, "Dictation not pasted");
    const std::string prefix = "No window took the text.\nIt is saved in ";
    ASSERT_TRUE(told.informativeText.starts_with(prefix)) << told.informativeText;
    const fs::path transcript = told.informativeText.substr(prefix.size());
    EXPECT_EQ(transcript.parent_path(), home.path() / "Transcripts" / "dictations");
    EXPECT_TRUE(foundation::readFile(transcript).ends_with("\n\ntaken by nobody"));

    workspace.frontmostIsCurrent = true;
    dictate(std::string("left on the clipboard"));
    settled(3);
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "left on the clipboard");
    workspace.frontmostIsCurrent = false;

    pasteboard.over = false;
    dictate(std::string("cut short by the end"));
    runUntil([&] { return transcripts().size() == 4; });
    EXPECT_TRUE(delegate->applicationWillTerminate(fromNow(2s)));
    executor.drain();
    EXPECT_EQ(notifications.delivered.size(), shown + 1);
}

// The main loop still turns while the clipboard is handed over at the end, until the end's deadline: a
// press of the hotkey or a menu entry then starts nothing.
TEST_F(DictationTest, OnceTheAppIsEndingTheHotkeyAndTheMenuStartNothing) {
    delegate = launch();
    pasteboard.duringHandOver = [&] {
        press();
        delegate->dictateMenuItem()->performAction();
        menuItem(menu(), "Open Transcripts").performAction();
    };
    const auto deadline = fromNow(1500ms);
    EXPECT_TRUE(delegate->applicationWillTerminate(deadline));
    EXPECT_EQ(delegate->state(), AppState::idle);
    EXPECT_FALSE(audio->isRunning());
    EXPECT_TRUE(workspace.openedFiles.empty());
    EXPECT_EQ(pasteboard.handOverDeadlines, std::vector{deadline});
}

// The stop press still held when the text is ready: the keystroke waits until the hotkey's keys are up,
// whichever hotkey it is.
TEST_F(DictationTest, ThePasteWaitsUntilTheStopPressIsLetGo) {
    delegate = launch();
    for (const HotkeyCombo combo : {HotkeyCombo{}, HotkeyCombo{96, 0}}) {
        SCOPED_TRACE(combo.displayName());
        delegate->hotkey().combo = combo;
        events.posted.clear();
        engine->answer(std::string("held"));
        press(combo);
        speak(4800);
        events.heldKeys = {static_cast<quartz::CGKeyCode>(combo.keyCode)};
        press(combo);
        runUntil([&] { return delegate->state() == AppState::idle; });
        executor.advance(1s);
        EXPECT_TRUE(events.posted.empty());
        events.heldKeys.clear();
        executor.advance(quorvel::Injector::keyLook);
        EXPECT_EQ(events.posted.size(), 2u);
        executor.advance(appkit::PasteReaderRule::patience);
    }
}

TEST_F(DictationTest, ThreeQuickPressesStartStopAndAreIgnoredWhileTranscribing) {
    delegate = launch();
    std::promise<void> release;
    engine->hold(release.get_future().share());
    engine->answer(std::string("one"));

    press();
    speak(480);
    press();
    press();  // while transcribing: nothing happens
    EXPECT_EQ(delegate->state(), AppState::transcribing);
    EXPECT_FALSE(audio->isRunning());
    runUntil([&] { return engine->heard().size() == 1; });
    EXPECT_EQ(delegate->state(), AppState::transcribing);

    release.set_value();
    runUntil([&] { return delegate->state() == AppState::idle; });
    EXPECT_EQ(engine->heard().size(), 1u);
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "one");
    // The menu entry runs the same step.
    delegate->dictateMenuItem()->performAction();
    EXPECT_EQ(delegate->state(), AppState::recording);
}

TEST_F(DictationTest, EmptyOrHallucinatedResultsAndSilentRecordingsDeliverNothing) {
    delegate = launch();
    pasteboard.setString("keep", appkit::NSPasteboardTypeString);
    for (const char* text : {"", "  \n\t", "Thank you.", " you ", "Спасибо."}) {
        dictate(std::string(text));
        EXPECT_EQ(delegate->dictateMenuItem()->title(), "Dictate  (Alt+Space)") << text;
        EXPECT_FALSE(windows.panels[0]->isVisible()) << text;
    }
    dictate(std::string("never asked"), 0);  // nothing was recorded: the engine is not asked
    EXPECT_EQ(engine->heard().size(), 5u);
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "keep");
    EXPECT_TRUE(events.posted.empty());
    EXPECT_TRUE(transcripts().empty());
    EXPECT_EQ(lines.size(), 3u);  // no error lines
}

TEST_F(DictationTest, AFailedDictationKeepsTheRecordingAndTellsTheUserWhatFailedAndWhere) {
    delegate = launch();
    // Each way a dictation fails: an unreachable hub, a damaged model, the engine's own error.
    const std::pair<std::exception_ptr, std::string> failures[] = {
        {std::make_exception_ptr(foundation::URLError(foundation::URLError::Code::cannotConnectToHost, "http://127.0.0.1:9/")),
         "Could not connect to the server."},
        {std::make_exception_ptr(std::runtime_error("weights.bin is shorter than its tensor table")),
         "weights.bin is shorter than its tensor table"},
        {std::make_exception_ptr(quorvel::TranscriberError::lexiphonicFailed("No audio data")), "Lexiphonic error: No audio data"},
    };
    const fs::path kept = home.path() / "Transcripts" / "failed-dictations";
    const size_t before = notifications.delivered.size();  // the onboarding's
    const std::string stem = foundation::formatDate(clock->now(), "yyyy-MM-dd_HH-mm-ss");
    for (size_t i = 0; i < std::size(failures); ++i) {
        SCOPED_TRACE(failures[i].second);
        dictate(failures[i].first, 4800 * (i + 1));
        EXPECT_EQ(delegate->state(), AppState::idle);
        EXPECT_EQ(delegate->dictateMenuItem()->title(), "Dictate  (Alt+Space)");
        EXPECT_TRUE(transcripts().empty());
        EXPECT_TRUE(alerts.shown.empty());
        // The console says what failed in the user's words, not by the error's internal case.
        EXPECT_TRUE(printed("[Quorvel] Error: " + failures[i].second));

        // The speech is on disk, named as a transcript of that second would be, and reads back whole.
        const fs::path wav = kept / (i == 0 ? stem + ".wav" : stem + "_" + std::to_string(i + 1) + ".wav");
        ASSERT_TRUE(fs::exists(wav));
        avfoundation::AVAudioFile file(wav);
        EXPECT_EQ(file.length(), static_cast<int64_t>(4800 * (i + 1)));
        EXPECT_EQ(file.processingFormat().sampleRate(), 48000);
        EXPECT_TRUE(printed("[Quorvel] The recording is kept in " + wav.string()));

        ASSERT_EQ(notifications.delivered.size(), before + i + 1);
        EXPECT_EQ(notifications.delivered.back().title, "Dictation failed");
        EXPECT_EQ(notifications.delivered.back().informativeText, failures[i].second + "\nThe recording is kept in " + wav.string());
    }
    EXPECT_EQ(quorveltests::fileNames(kept).size(), 3u);  // nothing half-written beside them

    // The next dictation works.
    dictate(std::string("works"));
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "works");
    EXPECT_EQ(notifications.delivered.size(), before + 3);
}

// A sound system that takes seconds to get ready (PortAudio probing every sound system) holds up
// nothing: a press meanwhile shows at once and the microphone opens as soon as it can; the app's end
// neither waits for it nor runs its exit handlers beside it.
class SlowSoundSystemTest : public DictationTest {
protected:
    // Gets ready when the test says so, or after two seconds (a hang of the app then shows as a failure).
    class SlowStartingBackend : public avfoundation::FakeAudioInputBackend {
    public:
        using FakeAudioInputBackend::FakeAudioInputBackend;
        void prepare() override {
            std::unique_lock lock(mutex);
            ready.wait_for(lock, 2s, [&] { return released; });
            released = true;
        }
        // False when it had made itself ready already.
        bool release() {
            std::lock_guard lock(mutex);
            const bool waiting = !released;
            released = true;
            ready.notify_all();
            return waiting;
        }
        std::mutex mutex;
        std::condition_variable ready;
        bool released = false;
    };

    void SetUp() override {
        slow = std::make_shared<SlowStartingBackend>(std::vector<avfoundation::AudioDeviceInfo>{{1, "Microphone", 1, 48000}}, 1);
        audio = slow;
        delegate = AppDelegate::make(services());
        application.setDelegate(delegate);
        application.run();
        runUntil([&] { return printed("[Quorvel] Ready. Press Alt+Space to dictate."); });
    }
    void TearDown() override { slow->release(); }

    std::shared_ptr<SlowStartingBackend> slow;
};

TEST_F(SlowSoundSystemTest, APressShowsAtOnceAndRecordsOnceTheSoundSystemIsReady) {
    press();
    EXPECT_EQ(delegate->state(), AppState::recording);
    ASSERT_EQ(windows.panels.size(), 1u);
    EXPECT_TRUE(windows.panels[0]->isVisible());
    // Nothing is heard yet: the overlay waits, the icon does not say recording.
    EXPECT_EQ(delegate->overlay().mode(), quorvel::OverlayMode::loading);
    EXPECT_EQ(statusBar.items[0]->image()->symbolName, "mic.fill");
    executor.advance(100ms);
    EXPECT_FALSE(audio->isRunning());
    ASSERT_TRUE(slow->release()) << "the press waited for the sound system";
    for (int i = 0; i < 200 && delegate->overlay().mode() != quorvel::OverlayMode::recording; ++i) {
        executor.advance(10ms);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(audio->isRunning());
    EXPECT_EQ(delegate->overlay().mode(), quorvel::OverlayMode::recording);
    EXPECT_EQ(statusBar.items[0]->image()->symbolName, "mic.badge.plus");
    engine->answer(std::string("once ready"));
    speak(4800);
    press();
    runUntil([&] { return delegate->state() == AppState::idle; });
    ASSERT_EQ(engine->heard().size(), 1u);
    EXPECT_EQ(engine->heard()[0].frames, 4800u);
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "once ready");
}

// What was said into the waiting overlay is lost: the user is told so, once, not left to guess.
TEST_F(SlowSoundSystemTest, APressStoppedBeforeTheSoundSystemIsReadyOpensNoMicrophoneLaterAndSaysNothingWasRecorded) {
    const size_t before = notifications.delivered.size();
    press();
    press();
    runUntil([&] { return delegate->state() == AppState::idle; });
    EXPECT_FALSE(windows.panels[0]->isVisible());
    EXPECT_TRUE(printed("[Quorvel] Stopped before the microphone started (the sound system was still getting ready): nothing was recorded."));
    ASSERT_EQ(notifications.delivered.size(), before + 1);
    EXPECT_EQ(notifications.delivered.back().title, "Nothing was recorded");
    EXPECT_EQ(notifications.delivered.back().informativeText,
              "The dictation was stopped before the microphone started (the sound system was still getting ready), so nothing "
              "was recorded. Dictate again in a moment.");
    ASSERT_TRUE(slow->release());
    for (int i = 0; i < 20; ++i) {
        executor.advance(10ms);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(audio->isRunning());
    EXPECT_TRUE(engine->heard().empty());
    EXPECT_EQ(notifications.delivered.size(), before + 1);
}

TEST_F(SlowSoundSystemTest, TheAppsEndNeitherWaitsForItNorRunsTheExitHandlersBesideIt) {
    press();
    EXPECT_FALSE(delegate->applicationWillTerminate(fromNow(1s)));
    EXPECT_EQ(delegate->state(), AppState::idle);
    delegate.reset();
    EXPECT_TRUE(slow->release()) << "the end waited for the sound system";
}

// A microphone that falls silent mid-recording (unplugged, suspended, a sound server that hangs): the
// recording ends once, and what it sent is transcribed; the next press records again.
TEST_F(DictationTest, AMicrophoneThatFallsSilentEndsTheRecordingOnceAndWhatItSentIsTranscribed) {
    delegate = launch();
    const size_t before = notifications.delivered.size();
    engine->answer(std::string("what came"));
    press();
    // Sound for a second, a buffer every quarter second: the recording goes on.
    for (int i = 0; i < 4; ++i) {
        speak(12000);
        executor.advance(250ms);
    }
    // Then nothing: just short of the limit it still records, at the limit it ends.
    executor.advance(quorvel::Recorder::silenceLimit - 300ms);
    EXPECT_EQ(delegate->state(), AppState::recording);
    EXPECT_EQ(notifications.delivered.size(), before);
    executor.advance(600ms);
    EXPECT_NE(delegate->state(), AppState::recording);
    runUntil([&] { return delegate->state() == AppState::idle; });
    ASSERT_EQ(engine->heard().size(), 1u);
    EXPECT_EQ(engine->heard()[0].frames, 48000u);
    // The transcript, not the clipboard: the paste's restore may already have run on the virtual clock.
    runUntil([&] { return transcripts().size() == 1; });
    EXPECT_TRUE(foundation::readFile(home.path() / "Transcripts" / "dictations" / transcripts()[0]).ends_with("\n\nwhat came"));
    ASSERT_EQ(notifications.delivered.size(), before + 1);
    EXPECT_EQ(notifications.delivered.back().title, "No sound from the microphone");
    EXPECT_EQ(notifications.delivered.back().informativeText,
              "No sound came from the microphone \"Built-in Microphone\" for 2 seconds, so the recording ended there; what it "
              "heard before is transcribed.");
    EXPECT_TRUE(printed("[Quorvel] No sound came from the microphone \"Built-in Microphone\" for 2 seconds: the recording ends there."));
    executor.advance(5s);
    EXPECT_EQ(notifications.delivered.size(), before + 1);
    press();
    EXPECT_EQ(delegate->state(), AppState::recording);
    speak(100);
}

// A device without a clock (ALSA's null device as the default) sends minutes of sound in a moment: the
// recording holds what the press lasted, the stop press ends it, and only that is transcribed.
TEST_F(DictationTest, ADeviceFasterThanTimeRecordsNoMoreThanThePressLastedAndTheStopEndsIt) {
    delegate = launch();
    engine->answer(std::string("what came"));
    press();
    // Every half second, twenty seconds of sound.
    for (int half = 0; half < 3; ++half) {
        executor.advance(500ms);
        for (int i = 0; i < 20; ++i) speak(48000);
    }
    EXPECT_EQ(delegate->state(), AppState::recording);
    press();
    runUntil([&] { return delegate->state() == AppState::idle; });
    EXPECT_FALSE(audio->isRunning());
    ASSERT_EQ(engine->heard().size(), 1u);
    EXPECT_GE(engine->heard()[0].frames, 72000u);
    EXPECT_LE(engine->heard()[0].frames, 48000 * (1.5 * 1.01 + 1));
    EXPECT_TRUE(printed("[Quorvel] The microphone \"Built-in Microphone\" sent 60 s of sound in 1.5 s, faster than time passes: "
                        "2.5 s of it was kept, the rest dropped."));
}

TEST_F(DictationTest, AMicrophoneThatNeverSendsEndsThePressAndSaysSo) {
    delegate = launch();
    const size_t before = notifications.delivered.size();
    press();
    executor.advance(quorvel::Recorder::silenceLimit + 300ms);
    runUntil([&] { return delegate->state() == AppState::idle; });
    EXPECT_FALSE(windows.panels[0]->isVisible());
    EXPECT_FALSE(audio->isRunning());
    EXPECT_TRUE(engine->heard().empty());
    ASSERT_EQ(notifications.delivered.size(), before + 1);
    EXPECT_EQ(notifications.delivered.back().informativeText,
              "No sound came from the microphone \"Built-in Microphone\" in 2 seconds, so nothing was recorded. Dictate again "
              "to try once more.");
    press();
    EXPECT_EQ(delegate->state(), AppState::recording);
}

// The sound system takes the press's start but never answers it: the press shows at once, and after
// the second try the user hears what happened, not where to connect a microphone. The app's end does
// not wait for what still waits in the sound system, nor runs its exit handlers beside it.
TEST_F(DictationTest, AStartTheSoundSystemDoesNotAnswerShowsThePressAndIsToldAfterASecondTry) {
    delegate = launch();
    const size_t before = notifications.delivered.size();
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
    ASSERT_EQ(notifications.delivered.size(), before + 1);
    EXPECT_EQ(notifications.delivered.back().title, "Quorvel cannot record");
    EXPECT_EQ(notifications.delivered.back().informativeText,
              "The sound system did not start the microphone, on a second try either (The input device \"Built-in Microphone\" "
              "did not start within 0.2 s). It may be busy or stalled: dictate again in a moment.");
    const auto ending = std::chrono::steady_clock::now();
    EXPECT_FALSE(delegate->applicationWillTerminate(ending + 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 1s);
    audio->resume();
    EXPECT_TRUE(delegate->recorder().settle(std::chrono::steady_clock::now() + 5s));
}

// A stop press while the sound system has not answered the open yet: nothing was heard, and the user
// is told so once; the open that returns later records nothing and says nothing more.
TEST_F(DictationTest, AStopWhileTheMicrophoneHasNotOpenedYetSaysNothingWasRecordedOnce) {
    delegate = launch();
    const size_t before = notifications.delivered.size();
    audio->stall(1);
    press();
    EXPECT_EQ(delegate->state(), AppState::recording);
    EXPECT_EQ(delegate->overlay().mode(), quorvel::OverlayMode::loading);
    executor.advance(100ms);
    press();
    runUntil([&] { return delegate->state() == AppState::idle; });
    ASSERT_EQ(notifications.delivered.size(), before + 1);
    EXPECT_EQ(notifications.delivered.back().title, "Nothing was recorded");
    EXPECT_NE(notifications.delivered.back().informativeText.find("(the sound system had not opened it yet)"), std::string::npos)
        << notifications.delivered.back().informativeText;
    EXPECT_TRUE(printed("[Quorvel] Stopped before the microphone started (the sound system had not opened it yet): nothing was recorded."));
    audio->resume();
    EXPECT_TRUE(delegate->recorder().settle(std::chrono::steady_clock::now() + 5s));
    for (int i = 0; i < 20; ++i) executor.advance(10ms);
    EXPECT_FALSE(audio->isRunning());
    EXPECT_TRUE(engine->heard().empty());
    EXPECT_EQ(notifications.delivered.size(), before + 1);
}

// The open fails while the press waits for it, and the stop press comes before the app has looked: the
// failure is told as what it is, once, not as a stop before the microphone started.
TEST_F(DictationTest, AStartThatFailsJustAsTheStopPressComesIsToldAsItsOwnFailure) {
    delegate = launch();
    const size_t before = notifications.delivered.size();
    audio->stall(1);
    press();
    EXPECT_EQ(delegate->state(), AppState::recording);
    audio->failOpening(1);
    audio->resume();
    ASSERT_TRUE(delegate->recorder().settle(std::chrono::steady_clock::now() + 5s)) << "the open never came back";
    press();
    runUntil([&] { return delegate->state() == AppState::idle; });
    EXPECT_TRUE(printed("[Quorvel] Failed to start recording: The input device \"Built-in Microphone\" could not be opened"));
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("[Quorvel] Stopped before")) << line;
    ASSERT_EQ(notifications.delivered.size(), before + 1);
    EXPECT_EQ(notifications.delivered.back().title, "Quorvel cannot record");
    EXPECT_EQ(notifications.delivered.back().informativeText,
              "No microphone could be opened (The input device \"Built-in Microphone\" could not be opened). Connect or enable "
              "one in the sound settings, then dictate again.");
    EXPECT_TRUE(engine->heard().empty());
    executor.advance(1s);
    EXPECT_EQ(notifications.delivered.size(), before + 1);
}

TEST_F(DictationTest, WithoutAMicrophoneTheAppStaysIdleAndSaysWhy) {
    audio = std::make_shared<avfoundation::FakeAudioInputBackend>();
    delegate = launch();
    const size_t before = notifications.delivered.size();  // the onboarding's
    press();
    EXPECT_TRUE(printed("[Quorvel] Failed to start recording: No audio input device is available"));
    EXPECT_EQ(delegate->state(), AppState::idle);
    EXPECT_TRUE(windows.panels.empty() || !windows.panels[0]->isVisible());
    EXPECT_EQ(statusBar.items[0]->image()->symbolName, "mic.fill");
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Dictate  (Alt+Space)");
    ASSERT_EQ(notifications.delivered.size(), before + 1);
    EXPECT_EQ(notifications.delivered.back().title, "Quorvel cannot record");
    EXPECT_NE(notifications.delivered.back().informativeText.find("No audio input device is available"), std::string::npos);
    // Every press says so again; nothing is transcribed.
    press();
    EXPECT_EQ(delegate->state(), AppState::idle);
    EXPECT_EQ(notifications.delivered.size(), before + 2);
    EXPECT_TRUE(engine->heard().empty());
}

TEST_F(DictationTest, TheAppsEndWhileRecordingKeepsTheRecording) {
    delegate = launch();
    press();
    speak(9600);
    EXPECT_TRUE(delegate->applicationWillTerminate(fromNow(1s)));
    EXPECT_FALSE(audio->isRunning());
    EXPECT_EQ(delegate->state(), AppState::idle);
    const auto kept = quorveltests::fileNames(home.path() / "Transcripts" / "failed-dictations");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(avfoundation::AVAudioFile(home.path() / "Transcripts" / "failed-dictations" / kept[0]).length(), 9600);
}

// Works until asked to stop through the job's stop token, as the speech engine's steps do.
class StoppableEngine : public quorvel::TranscriberEngine {
public:
    std::string transcribe(const avfoundation::AVAudioPCMBuffer&) override {
        entered.set_value();
        // Ten seconds without a stop request is a failure, not a hang.
        for (int i = 0; i < 10000 && !foundation::isCancelled(); ++i) std::this_thread::sleep_for(1ms);
        if (!foundation::isCancelled()) return "never stopped";
        std::this_thread::sleep_for(50ms);  // the step under way finishes
        stoppedCleanly = true;
        throw foundation::CancellationError();
    }
    std::promise<void> entered;
    std::atomic<bool> stoppedCleanly{false};
};

TEST_F(DictationTest, TheAppsEndWhileTranscribingStopsTheEngineWaitsForItAndKeepsTheRecording) {
    auto stoppable = std::make_shared<StoppableEngine>();
    auto services = this->services();
    services.makeModuleEngine = [stoppable](const std::string&) { return stoppable; };
    delegate = AppDelegate::make(std::move(services));
    delegate->applicationDidFinishLaunching();
    runUntil([&] { return delegate->recorder().isPrepared(); });
    press();
    speak(4800);
    press();
    executor.drain();
    ASSERT_EQ(delegate->state(), AppState::transcribing);
    stoppable->entered.get_future().wait();

    // Only when the worker has let go does the end go on: nothing it uses may be destroyed under it.
    EXPECT_TRUE(delegate->applicationWillTerminate(fromNow(5s)));
    EXPECT_TRUE(stoppable->stoppedCleanly);
    EXPECT_EQ(quorveltests::fileNames(home.path() / "Transcripts" / "failed-dictations").size(), 1u);
    EXPECT_TRUE(transcripts().empty());
    // The dictation's own end, posted by the worker, finds nothing left to do.
    executor.drain();
    for (const auto& shown : notifications.delivered) EXPECT_NE(shown.title, "Dictation failed");
}

TEST_F(DictationTest, TheAppsEndAfterTheTextArrivedSavesTheTranscript) {
    delegate = launch();
    engine->answer(std::string("kept words"));
    press();
    speak(4800);
    press();
    // The worker is done and has posted the delivery, which the ended loop will never run.
    executor.drain();
    for (int i = 0; i < 400 && executor.pendingJobs() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(delegate->applicationWillTerminate(fromNow(1s)));
    EXPECT_EQ(transcripts().size(), 1u);
    EXPECT_FALSE(fs::exists(home.path() / "Transcripts" / "failed-dictations"));
}

TEST_F(DictationTest, AHotkeyChangeShowsAtOnceIsSavedAndIsReloadedAtTheNextLaunch) {
    delegate = launch();
    menuItem(hotkeyMenu(), "F5").performAction();
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Dictate  (F5)");
    EXPECT_EQ(delegate->hotkeyMenuItem()->title(), "Hotkey: F5");
    EXPECT_EQ(checks(), (std::vector<bool>{false, false, true, false, false}));
    EXPECT_EQ(defaults.data("quorvel_hotkey"), R"({"keyCode":96,"modifiers":0})");
    EXPECT_TRUE(events.keyDown(49, HotkeyCombo::option));  // Option+Space is free again

    engine->answer(std::string("via F5"));
    press({96, 0});
    speak(480);
    press({96, HotkeyCombo::shift});  // extra modifiers still match
    runUntil([&] { return delegate->state() == AppState::idle; });
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Dictate  (F5)");

    // The next launch reads the saved choice.
    delegate.reset();
    statusBar.items.clear();
    delegate = launch();
    EXPECT_EQ(delegate->hotkey().combo, (HotkeyCombo{96, 0}));
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Dictate  (F5)");
    EXPECT_EQ(checks(), (std::vector<bool>{false, false, true, false, false}));
    EXPECT_EQ(events.liveTapCount(), 1u);  // the first launch's tap went with its manager
}

// A window manager holds Alt+Space before the app starts. The user hears of it where a desktop user
// looks, the first free preset serves (unsaved), and the texts name the hotkey that works.
TEST_F(DictationTest, AHotkeyHeldElsewhereIsToldAndAFreePresetServesUntilTheUserChooses) {
    events.heldElsewhere = {{49, HotkeyCombo::option}};
    delegate = AppDelegate::make(services());
    application.setDelegate(delegate);
    application.run();
    runUntil([&] { return printed("[Quorvel] Ready. Press Ctrl+Shift+R to dictate."); });
    EXPECT_TRUE(printed("[Quorvel] The hotkey Alt+Space is held by another application."));
    ASSERT_EQ(notifications.delivered.size(), 2u);
    EXPECT_EQ(notifications.delivered[0].title, "The hotkey Alt+Space is taken");
    EXPECT_EQ(notifications.delivered[0].informativeText,
              "Another application holds Alt+Space. For now Ctrl+Shift+R starts and stops dictation. Choose another hotkey "
              "in the Quorvel menu.");
    EXPECT_EQ(notifications.delivered[1].informativeText, "Press Ctrl+Shift+R to start dictating");
    EXPECT_EQ(delegate->hotkeyMenuItem()->title(), "Hotkey: Ctrl+Shift+R");
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Dictate  (Ctrl+Shift+R)");
    std::vector<std::string> titles;
    for (auto& entry : hotkeyMenu().items()) titles.push_back(entry->isSeparatorItem() ? "-" : entry->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"Alt+Space (taken by another application)", "Ctrl+Shift+R", "F5", "-",
                                                "Record Custom..."}));
    EXPECT_EQ(checks(), (std::vector<bool>{false, true, false, false, false}));
    EXPECT_FALSE(defaults.data("quorvel_hotkey"));

    const HotkeyCombo serving{15, HotkeyCombo::command | HotkeyCombo::shift};
    press(serving);
    EXPECT_EQ(delegate->state(), AppState::recording);
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Stop Dictation  (Ctrl+Shift+R)");
    engine->answer(std::string("served"));
    speak(480);
    press(serving);
    runUntil([&] { return delegate->state() == AppState::idle; });
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "served");

    // Choosing the held chord is the user's choice: saved, and said to be taken, with no stand-in.
    menuItem(hotkeyMenu(), "Alt+Space (taken by another application)").performAction();
    EXPECT_EQ(defaults.data("quorvel_hotkey"), HotkeyCombo{}.encode());
    EXPECT_EQ(delegate->hotkeyMenuItem()->title(), "Hotkey: Alt+Space (taken by another application)");
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Dictate");
    ASSERT_EQ(notifications.delivered.size(), 3u);
    EXPECT_EQ(notifications.delivered[2].informativeText,
              "Another application holds Alt+Space. Choose another hotkey in the Quorvel menu.");
    // Once the other application lets go, choosing it again makes it work.
    events.heldElsewhere.clear();
    menuItem(hotkeyMenu(), "Alt+Space (taken by another application)").performAction();
    EXPECT_EQ(delegate->hotkeyMenuItem()->title(), "Hotkey: Alt+Space");
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Dictate  (Alt+Space)");
    EXPECT_EQ(notifications.delivered.size(), 3u);
    press();
    EXPECT_EQ(delegate->state(), AppState::recording);
}

TEST_F(DictationTest, ASavedHotkeyHeldElsewhereStaysAndTheReadyLineSaysSo) {
    defaults.setData("quorvel_hotkey", R"({"keyCode":96,"modifiers":0})");
    events.heldElsewhere = {{96, 0}};
    delegate = AppDelegate::make(services());
    application.setDelegate(delegate);
    application.run();
    runUntil([&] {
        return printed("[Quorvel] Ready. F5 is held by another application: dictate from the menu, or choose another "
                       "hotkey there.");
    });
    EXPECT_EQ(delegate->hotkey().combo, (HotkeyCombo{96, 0}));
    EXPECT_EQ(defaults.data("quorvel_hotkey"), R"({"keyCode":96,"modifiers":0})");
    ASSERT_EQ(notifications.delivered.size(), 2u);
    EXPECT_EQ(notifications.delivered[0].title, "The hotkey F5 is taken");
    EXPECT_EQ(notifications.delivered[1].informativeText, "Dictate from the Quorvel menu");
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Dictate");
    EXPECT_EQ(delegate->hotkeyMenuItem()->title(), "Hotkey: F5 (taken by another application)");
    EXPECT_EQ(checks(), (std::vector<bool>{false, false, true, false, false}));
    delegate->dictateMenuItem()->performAction();
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Stop Dictation");
}

TEST_F(DictationTest, CustomHotkeysCheckAPresetOnlyWhenEqualToIt) {
    delegate = launch();
    auto record = [&](appkit::NSEvent key) {
        alerts.answer(appkit::NSAlertSecondButtonReturn, [&, key](const appkit::NSAlert&) { monitors.deliver(key); });
        menuItem(hotkeyMenu(), "Record Custom...").performAction();
    };
    record({appkit::NSEventType::keyDown, 50, HotkeyCombo::control | HotkeyCombo::option});
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Dictate  (Alt+Super+`)");
    EXPECT_EQ(checks(), (std::vector<bool>{false, false, false, false, false}));
    record({appkit::NSEventType::keyDown, 15, HotkeyCombo::command | HotkeyCombo::shift});
    EXPECT_EQ(delegate->hotkeyMenuItem()->title(), "Hotkey: Ctrl+Shift+R");
    EXPECT_EQ(checks(), (std::vector<bool>{false, true, false, false, false}));
    EXPECT_EQ(defaults.data("quorvel_hotkey"), R"({"keyCode":15,"modifiers":1179648})");
    // The app's own paste keystroke, and a letter alone, are refused: the hotkey stays.
    record({appkit::NSEventType::keyDown, 9, HotkeyCombo::command});
    record({appkit::NSEventType::keyDown, 38, 0});
    EXPECT_EQ(delegate->hotkeyMenuItem()->title(), "Hotkey: Ctrl+Shift+R");
    EXPECT_EQ(defaults.data("quorvel_hotkey"), R"({"keyCode":15,"modifiers":1179648})");
}

// A preset, or a recorded chord, whose key this keyboard lacks: the console said the key was missing
// but the notification that another application held it, the chord was saved, and no hotkey dictated
// until the next start. Now it is refused in the words a saved one gets, and nothing else changes.
TEST_F(DictationTest, AChosenHotkeyWhoseKeyTheKeyboardLacksIsRefusedAndTheHotkeyInUseKeepsDictating) {
    events.absentKeys = {96, 105};
    delegate = launch();
    const size_t shownBefore = notifications.delivered.size();
    menuItem(hotkeyMenu(), "F5").performAction();
    alerts.answer(appkit::NSAlertSecondButtonReturn, [&](const appkit::NSAlert&) {
        monitors.deliver({appkit::NSEventType::keyDown, 105, HotkeyCombo::command | HotkeyCombo::option});
    });
    menuItem(hotkeyMenu(), "Record Custom...").performAction();
    for (const char* name : {"F5", "Ctrl+Alt+F13"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(printed("[Quorvel] The hotkey " + std::string(name) + " is not used (this keyboard has no such key)."));
        EXPECT_EQ(std::count_if(notifications.delivered.begin(), notifications.delivered.end(),
                                [&](const auto& shown) {
                                    return shown.title == "The hotkey " + std::string(name) + " is not used" &&
                                           shown.informativeText ==
                                               "This keyboard has no such key. Alt+Space starts and stops dictation; choose "
                                               "another hotkey in the Quorvel menu.";
                                }),
                  1);
    }
    EXPECT_EQ(notifications.delivered.size(), shownBefore + 2);
    for (const auto& line : lines) EXPECT_EQ(line.find("held by another application"), std::string::npos) << line;
    EXPECT_FALSE(defaults.data("quorvel_hotkey"));
    EXPECT_EQ(delegate->hotkeyMenuItem()->title(), "Hotkey: Alt+Space");
    EXPECT_EQ(delegate->dictateMenuItem()->title(), "Dictate  (Alt+Space)");
    EXPECT_EQ(checks(), (std::vector<bool>{true, false, false, false, false}));
    press();
    EXPECT_EQ(delegate->state(), AppState::recording);
}

TEST_F(DictationTest, OtherMenuEntries) {
    delegate = launch();
    menuItem(menu(), "Record Call").performAction();
    EXPECT_EQ(delegate->state(), AppState::idle);
    menuItem(menu(), "Open Transcripts").performAction();
    EXPECT_EQ(workspace.openedFiles, std::vector<fs::path>{home.path() / "Transcripts"});
    EXPECT_FALSE(application.terminated);
    menuItem(menu(), "Quit Quorvel").performAction();
    EXPECT_TRUE(application.terminated);
}

TEST_F(DictationTest, RefusedPermissionsAreExplainedAndTheAppStillStarts) {
    microphone.grant = false;
    speech.answer = speech::SFSpeechRecognizerAuthorizationStatus::denied;
    accessibility.trusted = false;
    events.refuseTaps = true;
    alerts.answer(appkit::NSAlertFirstButtonReturn);
    delegate = launch();
    EXPECT_EQ(alerts.shown.size(), 3u);
    EXPECT_EQ(workspace.openedURLs.size(), 1u);
    EXPECT_TRUE(notifications.delivered.empty());
    EXPECT_TRUE(printed("[Quorvel] Failed to create event tap. Check Accessibility permissions."));
    EXPECT_TRUE(printed("[Quorvel] Ready. Dictate from the menu."));
    // The menu still works without the hotkey.
    delegate->dictateMenuItem()->performAction();
    EXPECT_EQ(delegate->state(), AppState::recording);
}

TEST_F(DictationTest, WithAnOnDeviceRecogniserThePlatformEngineTranscribes) {
    auto recognizer = std::make_shared<fakes::FakeSpeechRecognizer>();
    recognizer->calls = {{speech::SFSpeechRecognitionResult{{"Добрый день"}, true}, nullptr}};
    speech.recognizers["ru-RU"] = recognizer;
    delegate = launch();
    EXPECT_TRUE(printed("[Quorvel] Speech recognition: the system's recogniser, on this computer (nothing to download)"));
    EXPECT_TRUE(moduleLocales.empty());
    press();
    speak(4800);
    press();
    runUntil([&] { return delegate->state() == AppState::idle; });
    EXPECT_EQ(pasteboard.string(appkit::NSPasteboardTypeString), "Добрый день");
    runUntil([&] { return transcripts().size() == 1; });
}

}  // namespace
