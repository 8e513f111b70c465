#pragma once
// Delivery of a dictation: the text is put on the general pasteboard and pasted with a synthetic
// keystroke into whatever application is in front; 0.1 s later the pasteboard gets back what it held.
// An X selection is not a store: the text is handed to a reader only when it asks for it, and a busy
// window may ask later than that. Such a pasteboard says when the paste is over (pasteOver, its
// PasteReaderRule): the restore waits for that, looking every 0.1 s; contents another application put
// there meanwhile are left alone. Then the pasteboard says what the paste came to (pasteResult), and
// the paste ends so, once that is final (endingOf).
// Who gets what, for every reader the paste meets, is the pasteboard's PasteReaderRule:
// - The paste's readers are the window's: every connection of the process whose window the keystroke
//   goes to (an office suite reads the clipboard from a connection of its own), a plug embedded in
//   that window, a process of the same kind (a compatibility layer's desktop process). The user's
//   clipboard comes back once their paste is over: every request until PasteReaderRule::burst after
//   each first took the text (a terminal asks twice at once; an editor the targets, then HTML; a
//   browser under load reads the text twice, and drops its paste if the clipboard changed in
//   between), with the text in every text type and a TARGETS answer that offers those only. They
//   still get it later, up to PasteReaderRule::lateReaderLimit from the keystroke, until one of them
//   has read it, or the user's next copy, or the next paste.
// - Other programs reading the text while the paste is under way, not clipboard managers, read on the
//   window's behalf where the desktop cannot say whose they are: they get the text for their paste,
//   and the user's clipboard comes back at PasteReaderRule::patience after the keystroke (where
//   connections stand for programs, PasteReaderRule::onBehalfWithin after the first read). Everyone
//   else gets what the pasteboard holds.
// - A paste ends as read once a program read it for the window (one that then reads the user's
//   clipboard back, as a clipboard tool does, did not); as earlierPasted where no program did and the
//   window's late reader seems to have had the user's clipboard instead; else as unread, or as
//   takenOver where another application's copy took the clipboard first. The user is told of an
//   unread or earlierPasted paste (Delivery).
// - At the app's end a paste not over yet is waited for as long as the end's time allows; then the
//   user's clipboard comes back (a copy the user made since stays), and that is what the pasteboards
//   hand over, never the dictation, which the transcript keeps.
// The keystroke waits until the user has let go of the hotkey's key and of every modifier (for up to
// releasePatience; then the keys still down are let go for it), so the window gets exactly the
// paste chord and not, say, Control+Alt+V, nor the keystroke swallowed by the hotkey's grab.
// The keystroke is the one the focused window pastes with, chosen when it is sent (the focus may
// move while the keys are still down): Command-V (Control+V on the desktop) in text fields,
// Command-Shift-V in the terminal emulators that paste with Control+Shift+V, Shift+Insert in Emacs,
// which pastes the clipboard with it, and Shift+Insert in the classic X terminals, gvim and xedit,
// which paste the primary selection: that selection then carries the text too, and gets its own
// contents back with the pasteboard. No keystroke goes to a window of the app itself, nor to a program
// that would not paste at its cursor now (gvim outside Insert mode pastes at the last mouse click):
// the text then stays on the pasteboard, as when the keystroke cannot be made.
// Each paste ends once, in one of the PasteEnding ways, and whoever gave the text hears which.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/NSPasteboard.hpp"
#include "Platform/AppKit/NSWorkspace.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Quartz/CGEvent.hpp"

namespace quorvel {

// shiftInsert pastes the primary selection (the classic X terminals, gvim, xedit); shiftInsertClipboard is
// the same chord where a program pastes the clipboard with it (GTK, Qt and Firefox text fields, Emacs).
enum class PasteKeystroke { commandV, commandShiftV, shiftInsert, shiftInsertClipboard };

// How a paste ended.
enum class PasteEnding {
    read,           // a program read the text for the window
    unread,         // none did within the patience, or before the next paste
    earlierPasted,  // none did, and the window's reader, it seems, got the user's earlier clipboard instead
    takenOver,    // another application's copy took the clipboard before a program read the text
    noKeystroke,  // the keystroke could not be made: the text stays on the pasteboard
    appInFront,   // a window of the app itself was in front: no keystroke, the text stays on the pasteboard
    notAtCursor,  // the window's program would not paste at its cursor now (gvim outside Insert mode): no keystroke,
                  // the text stays on the pasteboard
    appEnded,     // the app ended before a window took the text
};

class Injector {
public:
    // The services outlive the injector and its pending restore. Without `workspace` every window gets
    // Command-V; without `selection` the primary selection is left alone.
    Injector(appkit::NSPasteboard& pasteboard, quartz::EventServices& events, foundation::MainExecutor& mainExecutor,
             appkit::NSWorkspace* workspace = nullptr, appkit::NSPasteboard* selection = nullptr);

    // Main thread. Every item the pasteboard held, in every type (text, an image, a file list), is put
    // back; when no keystroke is sent the text stays on the pasteboard for a manual paste. A restore
    // still waiting from the paste before is done first. `ended` hears once how the paste ended.
    void inject(const std::string& text, std::function<void(PasteEnding)> ended = {});
    // The app is ending: a paste whose reader has not read, or is still reading, is waited for while
    // `deadline` allows (a keystroke still waiting for the keys is dropped); then its restore is made,
    // and it ends as `appEnded` unless its reader took the text. Then the pasteboards hand over what
    // they hold (the user's clipboard) to whatever keeps it after the app, waiting until `deadline`
    // at most.
    void finish(std::chrono::steady_clock::time_point deadline);

    // The key of the hotkey whose press ends a dictation; the keystroke waits for it to be up too.
    std::function<std::optional<quartz::CGKeyCode>()> hotkeyKey;

    // The keystroke that pastes into a window of this application (its window class, any case). Where
    // no layout of the keyboard types v (`typesV` false: a Russian layout alone), programs find no V to
    // match Control+V or Control+Shift+V against and take the key's own letter: text fields then get
    // Shift+Insert, which they bind to the clipboard's paste too, and terminals Shift+Insert with the
    // primary selection, as the classic X terminals.
    static PasteKeystroke keystrokeFor(const std::optional<std::string>& application, bool typesV = true);

    static constexpr quartz::CGKeyCode vKeyCode = 9;
    static constexpr quartz::CGKeyCode insertKeyCode = 114;  // Help on Apple keyboards, where PCs have Insert
    // The key and modifier flags each keystroke sends.
    struct Chord {
        quartz::CGKeyCode key;
        quartz::CGEventFlags flags;
    };
    // ... on an American keyboard.
    static constexpr Chord chordOf(PasteKeystroke keystroke) {
        switch (keystroke) {
            case PasteKeystroke::commandShiftV: return {vKeyCode, quartz::kCGEventFlagMaskCommand | quartz::kCGEventFlagMaskShift};
            case PasteKeystroke::shiftInsert:
            case PasteKeystroke::shiftInsertClipboard: return {insertKeyCode, quartz::kCGEventFlagMaskShift};
            case PasteKeystroke::commandV: break;
        }
        return {vKeyCode, quartz::kCGEventFlagMaskCommand};
    }
    // ... on this keyboard now: V's shortcuts on the key that types v in the layout chosen now, else in
    // another of the keyboard's layouts; nothing for them where no layout types v.
    static std::optional<Chord> chordOn(PasteKeystroke keystroke, const quartz::EventServices& events);
    // Every chord the paste may press on this keyboard now, whatever window is in front: what a hotkey
    // must not be.
    static std::vector<Chord> pasteChords(const quartz::EventServices& events);
    static constexpr auto restoreDelay = std::chrono::milliseconds(100);
    static constexpr auto keyLook = std::chrono::milliseconds(10);
    static constexpr auto releasePatience = std::chrono::seconds(3);

    struct PendingRestore {
        std::string text;
        appkit::NSPasteboard* pasteboard;
        std::vector<appkit::NSPasteboardItem> previous;
        appkit::NSWorkspace* workspace;
        appkit::NSPasteboard* primary;  // the primary selection, where there is one
        quartz::EventServices* events;
        std::optional<quartz::CGKeyCode> hotkeyKey;
        foundation::MainExecutor::Duration keystrokeNotBefore{};
        // Set when the keystroke is sent.
        appkit::NSPasteboard* selection = nullptr;  // null while the primary selection is left alone
        std::vector<appkit::NSPasteboardItem> previousSelection{};
        appkit::NSPasteboard* watched = nullptr;  // the one the keystroke pastes from
        bool restored = false;                    // what the pasteboards held is back
        bool takenOver = false;                   // ... but another application's copy had taken `watched`
        bool done = false;
        std::function<void(PasteEnding)> ended{};
    };

private:
    static bool keysHeld(const PendingRestore& pending);
    static void awaitRelease(foundation::MainExecutor& executor, std::shared_ptr<PendingRestore> pending,
                             foundation::MainExecutor::Duration deadline);
    static void postKeystroke(foundation::MainExecutor& executor, const std::shared_ptr<PendingRestore>& pending);
    static void watch(foundation::MainExecutor& executor, std::shared_ptr<PendingRestore> pending);
    // Why a paste ends before the pasteboard knows what it came to.
    enum class Cut { no, nextPaste, appEnd };
    // Ends the paste now: what the pasteboards held is put back, and the paste ends as far as is known.
    static void settle(PendingRestore& pending, Cut cut);
    // The one place a paste's ending is decided, from what the pasteboard says it came to: none while
    // that may still change, unless the paste is cut short (then a program that may have read it for
    // the window counts as having read it). One that no program read ends as takenOver where another
    // application's copy took the clipboard before the restore, and as appEnded at the app's end.
    static std::optional<PasteEnding> endingOf(const PendingRestore& pending, Cut cut);
    // Puts back what the pasteboards held, once, except where another application's copy is.
    static void restoreClipboards(PendingRestore& pending);
    // The one way out of a paste: nothing more is done for it, and its giver hears how it ended.
    static void end(PendingRestore& pending, PasteEnding ending);

    appkit::NSPasteboard& pasteboard_;
    quartz::EventServices& events_;
    foundation::MainExecutor& mainExecutor_;
    appkit::NSWorkspace* workspace_;
    appkit::NSPasteboard* selection_;
    std::shared_ptr<PendingRestore> pending_;
};

}  // namespace quorvel
