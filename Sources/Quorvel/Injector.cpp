#include "Quorvel/Injector.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>

namespace quorvel {

namespace {

// Window classes, lower case, of the programs that do not paste with Control+V.
// The classic X terminals paste the primary selection with Shift+Insert and take Control+V as a literal ^V.
constexpr std::array<std::string_view, 8> shiftInsertTerminals{"xterm", "uxterm", "urxvt", "rxvt", "rxvt-unicode",
                                                               "st", "st-256color", "aterm"};
// So do these editors: gvim (GTK, and Motif's "Vim"), where Debian maps Shift+Insert to the middle button's paste
// and Control+V takes the next key literally, and xedit, where Control+V pages down.
constexpr std::array<std::string_view, 3> shiftInsertEditors{"gvim", "vim", "xedit"};
// Emacs (GTK or Lucid, a frame of its own or of emacsclient) pastes the clipboard with Shift+Insert and scrolls on
// Control+V and Control+Shift+V.
constexpr std::array<std::string_view, 1> shiftInsertClipboardEditors{"emacs"};
// The other terminals paste the clipboard with Control+Shift+V.
constexpr std::array<std::string_view, 22> controlShiftVTerminals{
    "gnome-terminal", "gnome-terminal-server", "kgx", "ptyxis", "konsole", "xfce4-terminal", "mate-terminal", "lxterminal",
    "qterminal", "terminator", "tilix", "guake", "tilda", "sakura", "terminology", "kitty", "alacritty", "wezterm",
    "org.wezfurlong.wezterm", "foot", "deepin-terminal", "cool-retro-term"};

constexpr quartz::CGEventFlags shiftMask = 0x20000;
constexpr quartz::CGEventFlags controlMask = 0x40000;
constexpr quartz::CGEventFlags optionMask = 0x80000;
constexpr quartz::CGEventFlags commandMask = 0x100000;

void restore(appkit::NSPasteboard& pasteboard, const std::vector<appkit::NSPasteboardItem>& items) {
    pasteboard.clearContents();
    if (!items.empty()) pasteboard.writeObjects(items);
}

}  // namespace

Injector::Injector(appkit::NSPasteboard& pasteboard, quartz::EventServices& events, foundation::MainExecutor& mainExecutor,
                   appkit::NSWorkspace* workspace, appkit::NSPasteboard* selection)
    : pasteboard_(pasteboard), events_(events), mainExecutor_(mainExecutor), workspace_(workspace), selection_(selection) {}

PasteKeystroke Injector::keystrokeFor(const std::optional<std::string>& application, bool typesV) {
    const PasteKeystroke textField = typesV ? PasteKeystroke::commandV : PasteKeystroke::shiftInsertClipboard;
    if (!application) return textField;
    std::string name = *application;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
    const auto among = [&](const auto& names) { return std::find(names.begin(), names.end(), name) != names.end(); };
    if (among(shiftInsertTerminals) || among(shiftInsertEditors)) return PasteKeystroke::shiftInsert;
    if (among(shiftInsertClipboardEditors)) return PasteKeystroke::shiftInsertClipboard;
    if (among(controlShiftVTerminals)) return typesV ? PasteKeystroke::commandShiftV : PasteKeystroke::shiftInsert;
    return textField;
}

std::optional<Injector::Chord> Injector::chordOn(PasteKeystroke keystroke, const quartz::EventServices& events) {
    Chord chord = chordOf(keystroke);
    if (chord.key != vKeyCode) return chord;
    const auto key = events.keyForShortcut(chord.key);
    if (!key) return std::nullopt;
    chord.key = *key;
    return chord;
}

std::vector<Injector::Chord> Injector::pasteChords(const quartz::EventServices& events) {
    std::vector<Chord> chords;
    for (auto keystroke : {PasteKeystroke::commandV, PasteKeystroke::commandShiftV, PasteKeystroke::shiftInsert})
        if (auto chord = chordOn(keystroke, events)) chords.push_back(*chord);
    return chords;
}

void Injector::inject(const std::string& text, std::function<void(PasteEnding)> ended) {
    // What the pasteboard holds while an earlier paste waits is that paste's text, not the user's.
    if (pending_) settle(*pending_, Cut::nextPaste);
    pending_.reset();
    auto previous = pasteboard_.pasteboardItems();
    pasteboard_.clearContents();
    pasteboard_.setString(text, appkit::NSPasteboardTypeString);
    pending_ = std::make_shared<PendingRestore>(PendingRestore{.text = text,
                                                               .pasteboard = &pasteboard_,
                                                               .previous = std::move(previous),
                                                               .workspace = workspace_,
                                                               .primary = selection_,
                                                               .events = &events_,
                                                               .hotkeyKey = hotkeyKey ? hotkeyKey() : std::nullopt,
                                                               .ended = std::move(ended)});
    // Clipboard managers read the text first, before the keystroke: their reads are not the paste's.
    pending_->keystrokeNotBefore = mainExecutor_.now() + pasteboard_.ownerChangeReads();
    if (keysHeld(*pending_) || mainExecutor_.now() < pending_->keystrokeNotBefore)
        awaitRelease(mainExecutor_, pending_, mainExecutor_.now() + releasePatience);
    else
        postKeystroke(mainExecutor_, pending_);
}

void Injector::finish(std::chrono::steady_clock::time_point deadline) {
    if (pending_) {
        // A reader that has not read yet, or is still reading, gets its paste while the end's time
        // allows; then the user's copy is back, and that is what outlives the app.
        if (pending_->watched && !pending_->restored && !pending_->done) pending_->watched->awaitPasteOver(deadline);
        settle(*pending_, Cut::appEnd);
    }
    pending_.reset();
    pasteboard_.handOverContents(deadline);
    if (selection_) selection_->handOverContents(deadline);
}

bool Injector::keysHeld(const PendingRestore& pending) {
    return (pending.hotkeyKey && pending.events->keyState(*pending.hotkeyKey)) ||
           (pending.events->flagsState() & (commandMask | shiftMask | controlMask | optionMask)) != 0;
}

void Injector::awaitRelease(foundation::MainExecutor& executor, std::shared_ptr<PendingRestore> pending,
                            foundation::MainExecutor::Duration deadline) {
    executor.scheduleAfter(keyLook, [&executor, pending = std::move(pending), deadline]() mutable {
        if (pending->done) return;
        // Past the patience the keys still down are let go for the keystroke (the events service does that).
        if ((keysHeld(*pending) && executor.now() < deadline) || executor.now() < pending->keystrokeNotBefore) {
            awaitRelease(executor, std::move(pending), deadline);
            return;
        }
        postKeystroke(executor, pending);
    });
}

void Injector::postKeystroke(foundation::MainExecutor& executor, const std::shared_ptr<PendingRestore>& pending) {
    // A window of this app in front (the hotkey dialog, recording the chord) would take the keystroke as
    // input of its own: none is sent, and the text stays on the pasteboard for a paste by hand.
    if (pending->workspace && pending->workspace->frontmostApplicationIsCurrent()) {
        end(*pending, PasteEnding::appInFront);
        return;
    }
    // The window that gets the keystroke is the one in front when it is sent: the focus may have moved
    // while the keys were down.
    // The shortcut's V is pressed on the key that types v, wherever the keyboard's layout puts it.
    const bool typesV = chordOn(PasteKeystroke::commandV, *pending->events).has_value();
    const auto keystroke =
        keystrokeFor(pending->workspace ? pending->workspace->focusedApplicationName() : std::nullopt, typesV);
    const auto chord = chordOn(keystroke, *pending->events);
    auto keyDown = chord ? pending->events->createKeyboardEvent(chord->key, true) : std::nullopt;
    auto keyUp = chord ? pending->events->createKeyboardEvent(chord->key, false) : std::nullopt;
    if (!keyDown || !keyUp) {
        end(*pending, PasteEnding::noKeystroke);  // the text stays on the pasteboard for a manual paste
        return;
    }
    // A program whose paste would go elsewhere than its cursor now (gvim outside Insert mode) gets no
    // keystroke: the text stays on the pasteboard for a paste by hand.
    if (pending->workspace && !pending->workspace->focusedWindowPastesAtCursor()) {
        end(*pending, PasteEnding::notAtCursor);
        return;
    }
    keyDown->flags = chord->flags;
    if (keystroke == PasteKeystroke::shiftInsert && pending->primary) {
        pending->selection = pending->primary;
        pending->previousSelection = pending->selection->pasteboardItems();
        pending->selection->clearContents();
        pending->selection->setString(pending->text, appkit::NSPasteboardTypeString);
    }
    pending->watched = pending->selection ? pending->selection : pending->pasteboard;
    pending->watched->awaitPasteReader();
    pending->events->post(quartz::CGEventTapLocation::hidEventTap, *keyDown);
    pending->events->post(quartz::CGEventTapLocation::hidEventTap, *keyUp);
    watch(executor, pending);
}

void Injector::watch(foundation::MainExecutor& executor, std::shared_ptr<PendingRestore> pending) {
    executor.scheduleAfter(restoreDelay, [&executor, pending = std::move(pending)]() mutable {
        if (pending->done) return;
        // The pasteboard says when the paste is over: the user's copy comes back then, and the paste
        // ends once the pasteboard knows what it came to.
        if (!pending->restored && !pending->watched->pasteOver()) {
            watch(executor, std::move(pending));
            return;
        }
        restoreClipboards(*pending);
        if (const auto ending = endingOf(*pending, Cut::no)) {
            end(*pending, *ending);
            return;
        }
        watch(executor, std::move(pending));
    });
}

void Injector::settle(PendingRestore& pending, Cut cut) {
    if (pending.done) return;
    restoreClipboards(pending);
    end(pending, *endingOf(pending, cut));
}

std::optional<PasteEnding> Injector::endingOf(const PendingRestore& pending, Cut cut) {
    // No keystroke went yet: nothing read it.
    const appkit::PasteResult result =
        pending.watched ? pending.watched->pasteResult() : appkit::PasteResult{appkit::PasteOutcome::unread, true};
    if (!result.final && cut == Cut::no) return std::nullopt;
    switch (result.outcome) {
        case appkit::PasteOutcome::read: return PasteEnding::read;
        case appkit::PasteOutcome::earlierPasted:
            if (cut != Cut::appEnd) return PasteEnding::earlierPasted;
            break;
        case appkit::PasteOutcome::unread:
            if (cut != Cut::appEnd) return pending.takenOver ? PasteEnding::takenOver : PasteEnding::unread;
            break;
    }
    return PasteEnding::appEnded;
}

void Injector::restoreClipboards(PendingRestore& pending) {
    if (pending.restored) return;
    pending.restored = true;
    pending.takenOver = pending.watched && pending.watched->takenOver();
    // What another application put there since is the user's newer copy: it stays.
    if (!pending.pasteboard->takenOver()) restore(*pending.pasteboard, pending.previous);
    if (pending.selection && !pending.selection->takenOver()) restore(*pending.selection, pending.previousSelection);
}

void Injector::end(PendingRestore& pending, PasteEnding ending) {
    if (pending.done) return;
    pending.done = true;
    if (auto ended = std::exchange(pending.ended, nullptr)) ended(ending);
}

}  // namespace quorvel
