#include "Quorvel/AppDelegate.hpp"

#include <algorithm>
#include <any>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"
#include "Platform/Foundation/Text.hpp"

namespace quorvel {

struct AppDelegate::Dictation {
    std::shared_ptr<avfoundation::AVAudioPCMBuffer> buffer;
    std::optional<std::string> sourceApp;
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;  // handed to a worker
    bool done = false;     // the worker holds nothing any more
    std::string text;
    std::exception_ptr error;
};

namespace {

// How long a press waits for the microphone to open before it shows anyway; how often a recording is
// looked at for a microphone that stopped sending sound.
constexpr std::chrono::milliseconds kMicPatience{250};
constexpr std::chrono::milliseconds kMicLook{250};
// How long a worker waits before it tries again to hand its result to the main thread, when memory was
// too short for that.
constexpr std::chrono::milliseconds kRetryAfterShortage{50};

appkit::NSImage statusIcon(const char* symbolName, const char* description) {
    auto image = appkit::NSImage::systemSymbol(symbolName, description);
    image.size = appkit::NSSize{16, 16};
    image.isTemplate = true;
    return image;
}

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::make(Services services) {
    return std::make_shared<AppDelegate>(Token{}, std::move(services));
}

AppDelegate::AppDelegate(Token, Services services) : services_(std::move(services)) {
    auto& s = services_;
    recorder_ = std::make_unique<Recorder>(s.audioInput, s.print);
    transcriber_ = std::make_unique<Transcriber>(
        "ru-RU", Transcriber::Services{s.speech, s.mainExecutor, s.makeModuleEngine, s.temporaryDirectory, s.print});
    injector_ = std::make_unique<Injector>(s.pasteboard, s.events, s.mainExecutor, &s.workspace, s.selectionPasteboard);
    storage_ = std::make_shared<TranscriptStorage>(s.homeDirectory, s.clock);
    delivery_ = Delivery::make({*injector_, storage_, s.taskPool, s.mainExecutor, s.notifications, s.print});
    overlay_ = std::make_unique<Overlay>(s.windowServer, s.mainExecutor);
    hotkey_ = std::make_unique<HotkeyManager>(s.events, s.defaults, s.mainExecutor, s.print);
    // The stop press may still be held when the text is ready: the paste waits for its key.
    injector_->hotkeyKey = [hotkey = hotkey_.get()]() -> std::optional<quartz::CGKeyCode> {
        if (hotkey->combo.keyCode < 0 || hotkey->combo.keyCode > 0xFFFF) return std::nullopt;
        return static_cast<quartz::CGKeyCode>(hotkey->combo.keyCode);
    };
    onboarding_ = std::make_unique<Onboarding>(
        Onboarding::Services{s.microphone, s.speech, s.accessibility, s.alerts, s.workspace, s.notifications, s.mainExecutor,
                             [hotkey = hotkey_.get()] { return hotkeyInForce(*hotkey); }});
}

appkit::NSMenuItem::Action AppDelegate::action(void (AppDelegate::*method)()) {
    return [weak = weak_from_this(), method](appkit::NSMenuItem&) {
        // Once the app is ending the menu starts nothing (its loop still turns for the clipboard).
        if (auto self = weak.lock(); self && !self->ending_) ((*self).*method)();
    };
}

void AppDelegate::applicationDidFinishLaunching() {
    services_.print("[Quorvel] Starting...");
    statusItem_ = services_.statusBar.statusItem(appkit::NSVariableStatusItemLength);
    setStatusIcon("mic.fill", "Quorvel");
    buildMenu();

    hotkey_->callback = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->toggleDictation();
    };
    // A key prints something else after a layout switch: the menu names it afresh (after a dictation
    // when one is under way, as resetMenubar does).
    hotkey_->layoutChanged = [weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->state_ == AppState::idle) self->updateHotkeyMenu();
    };
    hotkey_->loadSaved();
    // The menu names the hotkey that the tap got, which may be a preset standing in for a taken one.
    hotkey_->startTap();
    updateHotkeyMenu();
    reportTakenHotkey();
    if (auto notice = hotkey_->setAsideNotice()) services_.notifications.deliver(*notice);
    if (auto notice = hotkey_->movedNotice()) services_.notifications.deliver(*notice);

    // The audio thread reaches the overlay only through its level lock.
    recorder_->onAudioLevel = [weak = weak_from_this()](float level) {
        if (auto self = weak.lock()) self->overlay_->setCurrentLevel(level);
    };

    // The completion holds the delegate, so the onboarding it owns outlives the sequence.
    services_.mainExecutor.post([self = shared_from_this()] {
        self->onboarding_->runIfNeeded([self] { self->services_.print(self->readyLine()); });
    });
}

void AppDelegate::buildMenu() {
    auto menu = appkit::NSMenu::make();
    dictateMenuItem_ = appkit::NSMenuItem::make(titleWithHotkey("Dictate"), action(&AppDelegate::toggleDictation));
    menu->addItem(dictateMenuItem_);
    callMenuItem_ = appkit::NSMenuItem::make("Record Call", action(&AppDelegate::toggleCallRecording));
    menu->addItem(callMenuItem_);
    menu->addItem(appkit::NSMenuItem::separatorItem());

    hotkeyMenuItem_ = appkit::NSMenuItem::make("Hotkey: " + hotkey_->displayName());
    auto submenu = appkit::NSMenu::make();
    for (const auto& preset : HotkeyPreset::all()) {
        auto item = appkit::NSMenuItem::make(hotkey_->displayName(preset.combo), [weak = weak_from_this()](appkit::NSMenuItem& sender) {
            if (auto self = weak.lock()) self->selectHotkeyPreset(sender);
        });
        item->setRepresentedObject(preset.combo);
        item->setState(preset.combo == hotkey_->combo ? appkit::NSControlStateValue::on : appkit::NSControlStateValue::off);
        submenu->addItem(item);
    }
    submenu->addItem(appkit::NSMenuItem::separatorItem());
    submenu->addItem(appkit::NSMenuItem::make("Record Custom...", action(&AppDelegate::recordCustomHotkey)));
    hotkeyMenuItem_->setSubmenu(submenu);
    menu->addItem(hotkeyMenuItem_);
    menu->addItem(appkit::NSMenuItem::separatorItem());

    menu->addItem(appkit::NSMenuItem::make("Open Transcripts", action(&AppDelegate::openTranscripts)));
    menu->addItem(appkit::NSMenuItem::separatorItem());
    menu->addItem(appkit::NSMenuItem::make("Quit Quorvel", action(&AppDelegate::quit), "q"));
    statusItem_->setMenu(menu);
}

void AppDelegate::setStatusIcon(const char* symbolName, const char* description) {
    if (statusItem_) statusItem_->setImage(statusIcon(symbolName, description));
}

std::optional<std::string> AppDelegate::hotkeyInForce(const HotkeyManager& hotkey) {
    if (!hotkey.isActive()) return std::nullopt;
    return hotkey.displayName();
}

std::string AppDelegate::titleWithHotkey(const std::string& title) const {
    const auto name = hotkeyInForce(*hotkey_);
    return name ? title + "  (" + *name + ")" : title;
}

std::string AppDelegate::readyLine() const {
    if (const auto name = hotkeyInForce(*hotkey_)) return "[Quorvel] Ready. Press " + *name + " to dictate.";
    if (!hotkey_->hasTap()) return "[Quorvel] Ready. Dictate from the menu.";
    return "[Quorvel] Ready. " + hotkey_->displayName() +
           " is held by another application: dictate from the menu, or choose another hotkey there.";
}

void AppDelegate::reportTakenHotkey() {
    const HotkeyCombo wanted = hotkey_->replaced().value_or(hotkey_->combo);
    if (!hotkey_->hasTap() || !hotkey_->isTaken(wanted)) return;
    const std::string name = hotkey_->displayName(wanted);
    std::string text = "Another application holds " + name + ".";
    if (hotkey_->replaced()) text += " For now " + hotkey_->displayName() + " starts and stops dictation.";
    services_.notifications.deliver({"The hotkey " + name + " is taken", text + " Choose another hotkey in the Quorvel menu."});
}

void AppDelegate::updateHotkeyMenu() {
    const auto mark = [this](const HotkeyCombo& combo) {
        return hotkey_->isTaken(combo) ? std::string(" (taken by another application)") : std::string();
    };
    if (hotkeyMenuItem_) hotkeyMenuItem_->setTitle("Hotkey: " + hotkey_->displayName() + mark(hotkey_->combo));
    if (dictateMenuItem_) dictateMenuItem_->setTitle(titleWithHotkey("Dictate"));
    if (!hotkeyMenuItem_ || !hotkeyMenuItem_->submenu()) return;
    for (const auto& item : hotkeyMenuItem_->submenu()->items()) {
        const auto* combo = std::any_cast<HotkeyCombo>(&item->representedObject());
        if (!combo) continue;
        item->setState(*combo == hotkey_->combo ? appkit::NSControlStateValue::on : appkit::NSControlStateValue::off);
        // Named by what the layout chosen now prints on its keys, as the hotkey's own entry is.
        item->setTitle(hotkey_->displayName(*combo) + mark(*combo));
    }
}

void AppDelegate::resetMenubar() {
    setStatusIcon("mic.fill", "Quorvel");
    updateHotkeyMenu();
}

void AppDelegate::changeHotkey(const HotkeyCombo& combo) {
    const auto trouble = hotkey_->choose(combo);
    updateHotkeyMenu();
    if (trouble) services_.notifications.deliver(*trouble);
    // A refused chord leaves the hotkey in use as it was: nothing new to tell of it.
    if (hotkey_->combo == combo) reportTakenHotkey();
}

void AppDelegate::selectHotkeyPreset(const appkit::NSMenuItem& sender) {
    const auto* combo = std::any_cast<HotkeyCombo>(&sender.representedObject());
    if (combo) changeHotkey(*combo);
}

void AppDelegate::recordCustomHotkey() {
    auto captured = quorvel::recordCustomHotkey(services_.alerts, services_.eventMonitors, *hotkey_);
    if (captured) changeHotkey(*captured);
}

void AppDelegate::openTranscripts() { services_.workspace.open(storage_->baseDir()); }

void AppDelegate::quit() { services_.application.terminate(); }

void AppDelegate::toggleDictation() {
    // Once the app is ending a press starts nothing: a recording begun now would be dropped unheard.
    if (ending_) return;
    switch (state_) {
        case AppState::idle:
            ++presses_;
            try {
                startDictation();
            } catch (const std::bad_alloc& failure) {
                // Memory ran out at the press: nothing records, and the user hears why.
                try {
                    recorder_->stop();
                } catch (const std::bad_alloc&) {
                }
                returnToIdle();
                tell("Quorvel cannot record", [&] {
                    return foundation::outOfMemoryMessage("the dictation could not start", failure) +
                           ". Free some memory, then dictate again.";
                });
            }
            break;
        case AppState::recording:
            stopDictation();
            break;
        case AppState::transcribing:
            // One dictation at a time: the press is ignored.
            break;
    }
}

void AppDelegate::startDictation() {
    dictationSourceApp_ = services_.workspace.frontmostApplicationName();
    // A sound system still getting ready (seconds, on some machines) or stalled must not hold up the
    // main loop: it waits a moment at most; the press shows meanwhile as waiting, not as recording, and
    // the microphone opens as soon as it can.
    const auto started = recorder_->startMic(kMicPatience);
    // Without a microphone there is nothing to record: no recording state, and the user hears why.
    if (started == false) {
        reportNoRecording(recorder_->startFailure());
        return;
    }
    showRecording(started.has_value());
    if (started) {
        watchMic(presses_, 0, services_.mainExecutor.now());
    } else {
        awaitMic(presses_);
    }
}

void AppDelegate::stopDictation() {
    const bool micStarted = recorder_->isRecording();
    const bool gettingReady = !recorder_->isPrepared();
    std::shared_ptr<avfoundation::AVAudioPCMBuffer> buffer;
    try {
        buffer = recorder_->stop();
    } catch (const std::bad_alloc& failure) {
        endShortOfMemory(nullptr, failure, "the recording could not be handed over");
        return;
    }
    try {
        dictation_ = std::make_shared<Dictation>();
        dictation_->buffer = buffer;
        if (!micStarted && !buffer) reportStoppedBeforeMic(gettingReady);
        if (const auto cut = recorder_->cutShortAt()) reportCutShort(*cut, buffer != nullptr);
        dictation_->sourceApp = dictationSourceApp_;
        overlay_->show(OverlayMode::loading);
        state_ = AppState::transcribing;
        setStatusIcon("ellipsis.circle", "Transcribing");
        if (dictateMenuItem_) dictateMenuItem_->setTitle("Transcribing...");
        services_.mainExecutor.post([self = shared_from_this(), dictation = dictation_] { self->runDictation(dictation); });
    } catch (const std::bad_alloc& failure) {
        // What was recorded is kept, and the user hears why it goes no further.
        dictation_.reset();
        endShortOfMemory(buffer, failure, "the dictation could not go on after the recording");
    }
}

void AppDelegate::reportCutShort(std::chrono::milliseconds at, bool heard) {
    services_.notifications.deliver(
        {"Recording cut short",
         heard ? "Out of memory: the recording was cut short at " + Recorder::seconds(at) +
                     ". What was said before that is transcribed; the rest was not recorded."
               : std::string("Out of memory: there was no room for the recording, so nothing was recorded. Free some memory, then "
                             "dictate again.")});
}

void AppDelegate::endShortOfMemory(const std::shared_ptr<avfoundation::AVAudioPCMBuffer>& buffer, const std::bad_alloc& failure,
                                   std::string_view step) {
    returnToIdle();
    keepFailedRecording(buffer.get(), [&] { return foundation::outOfMemoryMessage(step, failure); });
}

void AppDelegate::returnToIdle() {
    state_ = AppState::idle;
    // With memory short the overlay or the menu may stay as they were; the state is what counts.
    try {
        overlay_->hide();
    } catch (const std::bad_alloc&) {
    }
    try {
        resetMenubar();
    } catch (const std::bad_alloc&) {
    }
}

void AppDelegate::tell(const char* title, const std::function<std::string()>& text) {
    // Where memory is too short even for the console line, the notification is still tried.
    std::string words;
    try {
        words = text();
        services_.print("[Quorvel] " + words);
    } catch (const std::bad_alloc&) {
    }
    try {
        services_.notifications.deliver({title, words.empty() ? "Out of memory: no room to say more" : words});
    } catch (const std::bad_alloc&) {
    }
}

void AppDelegate::showRecording(bool recording) {
    // Until the microphone records, the overlay waits and the icon stays: nothing is heard yet. The
    // press can be stopped all the same.
    overlay_->show(recording ? OverlayMode::recording : OverlayMode::loading);
    state_ = AppState::recording;
    if (recording) setStatusIcon("mic.badge.plus", "Recording");
    if (dictateMenuItem_) dictateMenuItem_->setTitle(titleWithHotkey("Stop Dictation"));
}

void AppDelegate::awaitMic(uint64_t press) {
    services_.mainExecutor.scheduleAfter(std::chrono::milliseconds(10), [weak = weak_from_this(), press] {
        auto self = weak.lock();
        // The press was stopped meanwhile, or the app is ending.
        if (!self || self->ending_ || self->state_ != AppState::recording || self->presses_ != press) return;
        const auto started = self->recorder_->startOutcome();
        if (!started) {
            self->awaitMic(press);
        } else if (*started) {
            self->showRecording(true);
            self->watchMic(press, 0, self->services_.mainExecutor.now());
        } else {
            self->overlay_->hide();
            self->state_ = AppState::idle;
            self->resetMenubar();
            self->reportNoRecording(self->recorder_->startFailure());
        }
    });
}

void AppDelegate::watchMic(uint64_t press, uint64_t heard, foundation::MainExecutor::Duration since) {
    services_.mainExecutor.scheduleAfter(kMicLook, [weak = weak_from_this(), press, heard, since] {
        auto self = weak.lock();
        if (!self || self->ending_ || self->state_ != AppState::recording || self->presses_ != press) return;
        const auto now = self->services_.mainExecutor.now();
        const uint64_t delivered = self->recorder_->deliveries();
        if (delivered != heard) {
            self->watchMic(press, delivered, now);
        } else if (now - since < Recorder::silenceLimit) {
            self->watchMic(press, heard, since);
        } else {
            self->endSilentRecording();
        }
    });
}

void AppDelegate::endSilentRecording() {
    const std::string name = recorder_->deviceName().empty() ? "the microphone" : "the microphone \"" + recorder_->deviceName() + "\"";
    const std::string seconds = std::to_string(Recorder::silenceLimit.count() / 1000);
    const bool wentAway = recorder_->soundSystemWentAway();
    toggleDictation();  // the stop press: what came is transcribed, a recording of nothing ends
    if (wentAway) {
        // Not the microphone's silence: the sound system itself is gone, and the next press looks for it again.
        const bool heard = dictation_ && dictation_->buffer;
        services_.print("[Quorvel] The sound system stopped during the recording: the recording ends there.");
        services_.notifications.deliver(
            {"The sound system stopped",
             std::string("The sound system stopped during the recording, so it ended there") +
                 (heard ? "; what it heard before is transcribed." : " and nothing was recorded.") +
                 " Dictate again once it runs."});
        return;
    }
    if (dictation_ && dictation_->buffer) {
        services_.print("[Quorvel] No sound came from " + name + " for " + seconds + " seconds: the recording ends there.");
        services_.notifications.deliver({"No sound from the microphone",
                                         "No sound came from " + name + " for " + seconds +
                                             " seconds, so the recording ended there; what it heard before is transcribed."});
        return;
    }
    services_.print("[Quorvel] No sound came from " + name + ": nothing was recorded.");
    services_.notifications.deliver({"No sound from the microphone",
                                     "No sound came from " + name + " in " + seconds +
                                         " seconds, so nothing was recorded. Dictate again to try once more."});
}

void AppDelegate::reportStoppedBeforeMic(bool gettingReady) {
    // What was said into the waiting overlay was not heard: the user is told, not left to guess.
    if (recorder_->startTrouble() != Recorder::StartTrouble::none) {
        // The start failed just as the press came (the recorder printed why).
        reportNoRecording(recorder_->startFailure());
        return;
    }
    const std::string why = gettingReady ? "the sound system was still getting ready" : "the sound system had not opened it yet";
    services_.print("[Quorvel] Stopped before the microphone started (" + why + "): nothing was recorded.");
    services_.notifications.deliver({"Nothing was recorded", "The dictation was stopped before the microphone started (" + why +
                                                                 "), so nothing was recorded. Dictate again in a moment."});
}

void AppDelegate::reportNoRecording(const std::string& reason) {
    // A sound system that does not answer, or does not run, is no missing microphone: the user hears
    // what happened.
    std::string text;
    switch (recorder_->startTrouble()) {
        case Recorder::StartTrouble::timedOut:
            text = "The sound system did not start the microphone, on a second try either (" + reason +
                   "). It may be busy or stalled: dictate again in a moment.";
            break;
        case Recorder::StartTrouble::notAnswering:
            text = "The sound system is still not answering an earlier request, so the microphone was not opened. It may be "
                   "busy or stalled: dictate again in a moment.";
            break;
        case Recorder::StartTrouble::notRunning:
            text = "The sound system is not running, so no microphone can be opened. Start it, then dictate again.";
            break;
        case Recorder::StartTrouble::stopped:
            text = "The sound system stopped, so no microphone can be opened. Start it again, then dictate again.";
            break;
        case Recorder::StartTrouble::unusableAddress:
            // The reason names the address and why the audio library does not use it.
            text = reason + ", so no microphone can be opened. Correct the address, then dictate again.";
            break;
        case Recorder::StartTrouble::outOfMemory:
            // The reason is in the words every shortage is told in.
            text = reason + ". Free some memory, then dictate again.";
            break;
        default:
            text = "No microphone could be opened (" + reason + "). Connect or enable one in the sound settings, then dictate again.";
            break;
    }
    services_.notifications.deliver({"Quorvel cannot record", text});
}

void AppDelegate::runDictation(const std::shared_ptr<Dictation>& dictation) {
    if (dictation != dictation_) return;  // the app ended meanwhile and kept the recording
    if (!dictation->buffer) {
        finishDictation(dictation);
        return;
    }
    try {
        // Made here, where a shortage is told: the worker only hands it back.
        std::function<void()> finish = [self = shared_from_this(), dictation] { self->finishDictation(dictation); };
        {
            std::lock_guard lock(dictation->mutex);
            dictation->started = true;
        }
        // The engine works on the pool; the menu and the overlay stay live meanwhile.
        services_.taskPool.post([engine = transcriber_->engine(), dictation, finish = std::move(finish),
                                 &executor = services_.mainExecutor]() mutable {
            std::string text;
            std::exception_ptr error;
            try {
                foundation::CancellationScope scope(dictation->stop.get_token());
                text = engine->transcribe(*dictation->buffer);
            } catch (...) {
                error = std::current_exception();
            }
            engine.reset();
            {
                std::lock_guard lock(dictation->mutex);
                dictation->text = std::move(text);
                dictation->error = std::move(error);
            }
            // Everything moves to the main thread: nothing of the result stays behind on the pool. Where
            // memory is too short even for that, it is tried again a little later, until the app's end.
            while (!dictation->stop.stop_requested()) {
                try {
                    executor.post(finish);
                    break;
                } catch (const std::bad_alloc&) {
                    std::this_thread::sleep_for(kRetryAfterShortage);
                }
            }
            // The worker lets go of the delegate before it says it is done, for the end of the app
            // waits on that.
            finish = nullptr;
            {
                std::lock_guard lock(dictation->mutex);
                dictation->done = true;
            }
            dictation->changed.notify_all();
        });
    } catch (const std::bad_alloc& failure) {
        {
            std::lock_guard lock(dictation->mutex);
            dictation->started = false;
            dictation->error = std::make_exception_ptr(failure);
        }
        finishDictation(dictation);
    }
}

namespace {

// A failure in the user's words; memory that ran out in any engine says so first.
std::string describeFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc& failure) {
        const std::string told = describeError(failure);
        return foundation::saysOutOfMemory(told) ? told : foundation::outOfMemoryMessage("the transcription needs more memory than is free", failure);
    } catch (...) {
        return describeError(error);
    }
}

}  // namespace

void AppDelegate::finishDictation(const std::shared_ptr<Dictation>& dictation) {
    if (dictation != dictation_) return;  // the app ended meanwhile and kept what there was
    dictation_.reset();
    std::string text;
    std::exception_ptr error;
    {
        std::lock_guard lock(dictation->mutex);
        text = std::move(dictation->text);
        error = dictation->error;
    }
    try {
        if (error) {
            const std::string told = describeFailure(error);
            services_.print("[Quorvel] Error: " + told);
            keepFailedRecording(dictation->buffer.get(), [&] { return told; });
        } else {
            const std::string filtered = Transcriber::filterHallucinations(text);
            if (!foundation::text::trimmingWhitespaceAndNewlines(filtered).empty()) delivery_->deliver(filtered, dictation->sourceApp);
        }
    } catch (const std::bad_alloc& failure) {
        keepFailedRecording(dictation->buffer.get(), [&] { return foundation::outOfMemoryMessage("the dictation could not be finished", failure); });
    }
    returnToIdle();
}

void AppDelegate::keepFailedRecording(const avfoundation::AVAudioPCMBuffer* audio, const std::function<std::string()>& why) {
    // The speech first: it is what the user would lose.
    const auto kept = audio ? storage_->saveDictationAudio(*audio) : std::nullopt;
    try {
        if (kept) services_.print("[Quorvel] The recording is kept in " + kept->string());
    } catch (const std::bad_alloc&) {
    }
    std::string text;
    try {
        text = why();
    } catch (const std::bad_alloc&) {
        text = "Out of memory: no room to say more";
    }
    try {
        services_.notifications.deliver(
            {"Dictation failed", text + "\n" + (kept ? "The recording is kept in " + kept->string() : std::string("The recording could not be saved."))});
    } catch (const std::bad_alloc&) {
        try {
            services_.notifications.deliver({"Dictation failed", text});
        } catch (const std::bad_alloc&) {
        }
    }
}

bool AppDelegate::applicationWillTerminate(std::chrono::steady_clock::time_point deadline) {
    ending_ = true;
    bool stopped = true;
    if (state_ == AppState::recording) {
        try {
            if (auto buffer = recorder_->stop()) {
                if (auto kept = storage_->saveDictationAudio(*buffer))
                    services_.print("[Quorvel] Quitting while recording: the recording is kept in " + kept->string());
            }
        } catch (const std::bad_alloc&) {
            // Memory too short to hand the recording over, or to say where it is: the end goes on.
        }
    } else if (auto dictation = std::exchange(dictation_, nullptr)) {
        dictation->stop.request_stop();
        std::unique_lock lock(dictation->mutex);
        if (dictation->started)
            stopped = dictation->changed.wait_until(lock, deadline, [&] { return dictation->done; });
        const bool transcribed = stopped && dictation->started && !dictation->error;
        const std::string text = transcribed ? Transcriber::filterHallucinations(dictation->text) : std::string();
        lock.unlock();
        if (transcribed) {
            // The text arrived but was never delivered: it is saved, there is no one to paste it to.
            if (!text.empty()) delivery_->saveUnpasted(text, dictation->sourceApp);
        } else if (dictation->buffer) {
            if (auto kept = storage_->saveDictationAudio(*dictation->buffer))
                services_.print("[Quorvel] Quitting while transcribing: the recording is kept in " + kept->string());
        }
    }
    overlay_->hide();
    state_ = AppState::idle;
    // A newer model's download or load in the background.
    if (auto engine = transcriber_->engine(); engine && !engine->finish(deadline)) stopped = false;
    // The transcripts being written, the last paste and the clipboard's hand-over.
    if (!delivery_->finish(deadline)) stopped = false;
    // A sound system still getting ready, or a call into it that has not returned (a stalled server), is
    // busy in the audio library: not a moment for exit handlers.
    return stopped && recorder_->settle(deadline);
}

bool runApplication(appkit::NSApplication& application, AppDelegate::Services services, std::chrono::milliseconds patience) {
    auto delegate = AppDelegate::make(std::move(services));
    application.setDelegate(delegate);
    application.setActivationPolicy(appkit::NSApplicationActivationPolicy::accessory);
    application.run();
    // The end, all of it here: the loop has ended and runs none of the app's jobs any more (a turn of it
    // during the clipboard's hand-over serves only the desktop's own sources), and every wait below
    // ends by this one deadline.
    return delegate->applicationWillTerminate(std::chrono::steady_clock::now() + patience);
}

}  // namespace quorvel
