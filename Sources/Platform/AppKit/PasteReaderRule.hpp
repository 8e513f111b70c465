#pragma once
// A paste's life, on a pasteboard that hands its contents to each reader when asked (an X selection):
// who reads the paste, who is a clipboard manager, when the paste is over and what it came to.
// Everything the paste decides about its readers and its end is decided and kept here; the pasteboard
// only reports each request with the program that makes it, and the injector only asks whether the
// paste is over, to give the user's copy back, and then what it came to.
// A program is a process where the display can name it, else a connection (sameProgram): the paste's
// readers, the clipboard managers and the readers of contents alike. What a program keeps of the
// clipboard is kept by the connection that read it: the end waits for that connection's read.
//
// The window's readers, placed by what the desktop says:
// - the program whose window got the keystroke (every connection of its process);
// - a program that owns a window inside that window's top-level window (a plug embedded in it);
// - a process of the same kind as the window's: one that runs the same executable file (a
//   compatibility layer runs each of its programs, its desktop process among them, through its own
//   loader; so does an interpreter, whose other scripts are then taken for the window's too).
// They get the paste's text for every request of their paste, whenever they ask (within
// lateReaderLimit), until one of them has read it and the paste is over (for the window's own program
// and a plug, one of those two: one of the window's kind may be another script of one interpreter).
// The paste is over once each one's paste is (burst after it first took the text): the user's copy
// comes back then. A process of the window's kind that is a clipboard manager is none of them; one
// owning a window in it is, and is a manager no more.
//
// Timing, for the programs the desktop cannot place (a compatibility layer whose desktop process runs
// another loader than the window's program, a client on a remote display): every program, not a
// manager, that reads the text while the paste is under way and before one of the window's readers has
// it, reads on the window's behalf: it gets the text for its paste. Where the window's process is
// known, such a program must be local, and its reads hold nothing open: the paste stays until the
// patience (and the paste of a read begun before it), whoever reads, so that the window's late reader,
// if it is one that cannot be placed, still gets the text (the safe side of the guess: the user's copy
// comes back later). Where the display names no process, connections stand for programs as they always
// did: the paste is over onBehalfWithin after the first such read and once its paste is. Either way no
// read begun after the patience holds the paste open, however many programs read.
// What the paste came to, for such a program: it read for the window when its read came within
// unplacedWithin of the keystroke and it did not read the user's copy back within as long of its
// return (a clipboard tool reads every change); a manager's read, or one made later, is not the
// window's. Where none read it, a program that could be the window's late reader (no manager, none
// seen at our changes, none handed the paste's text) that is handed the user's copy within
// unplacedWithin of its return has pasted that: earlierPasted.
//
// Clipboard managers: the owner of CLIPBOARD_MANAGER, or a program seen reading contents of ours
// within atOwnerChange of our setting them, with no paste under way and while another program has the
// keys, at two changes or more (the user's own paste elsewhere reads once). A read of a paste's text
// for the window, and a program's read just after the user's copy came back over its own paste, teach
// nothing.
// Every call gives the time on one steady clock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appkit {

// What a paste came to.
enum class PasteOutcome {
    read,            // a program read it for the window
    unread,          // none did
    earlierPasted,   // none did, and a program that could be the window's reader was handed the contents
                     // put back after it (the user's clipboard from before): its window pasted those
};

// What a paste came to so far, and whether that is final (nothing can change it any more). Until it
// is, the outcome is what it comes to if it ends now: a program that may have read it for the window
// counts as having read it.
struct PasteResult {
    PasteOutcome outcome = PasteOutcome::read;
    bool final = true;
    bool operator==(const PasteResult&) const = default;
};

class PasteReaderRule {
public:
    using Client = unsigned long;  // a connection to the display
    using Process = int64_t;       // its process id
    using Time = std::chrono::nanoseconds;

    // Who asks: a connection, its process where the display can tell (none for a remote client), and
    // the file that process runs where it can be read.
    struct Asker {
        Client client = 0;
        std::optional<Process> process;
        std::optional<std::string> executable;
        bool operator==(const Asker&) const = default;
    };

    // Applications that read every new clipboard at once (clipboard managers) read it this soon after
    // it is set: a paste's keystroke waits this long, so that their reads come before it.
    static constexpr auto managersRead = std::chrono::milliseconds(50);
    // A program that reads contents of ours this soon after they were set, with no paste under way,
    // reads at our changes: at once, a few hundred ms later, or at its next half-second poll, each late
    // on a loaded machine.
    static constexpr auto atOwnerChange = std::chrono::seconds(1);
    // A reader's paste is every request it makes until this long after it first took the text (a
    // terminal asks twice at once, an editor the targets and then the text, a browser under load the
    // text again 200 ms later).
    static constexpr auto burst = std::chrono::milliseconds(500);
    // Where connections stand for programs, the paste lasts this long after the first one read on the
    // window's behalf, so that the one reading for the window after a history tool still reads.
    static constexpr auto onBehalfWithin = std::chrono::milliseconds(900);
    // A program the desktop cannot place reads for the window this soon after the keystroke, also on a
    // loaded machine (a compatibility layer's desktop process 1.3 s late at a load of 20); a clipboard
    // tool reads each change of ours this soon after it.
    static constexpr auto unplacedWithin = std::chrono::seconds(2);
    // A paste that none of the window's readers took this long after the keystroke is over: the
    // user's copy comes back.
    static constexpr auto patience = std::chrono::seconds(5);
    // A reader asking later than this after the keystroke gets what is on offer, not the paste's text.
    static constexpr auto lateReaderLimit = std::chrono::seconds(30);

    // Contents of ours were set (the paste's text, the user's contents back, nothing), while a window
    // of `focused` has the keyboard (never taken for a manager). Nothing of the last contents' reads
    // carries over.
    void contentsSet(Time now, std::optional<Asker> focused);
    // The keystroke of a paste of `text`, the contents set last, goes now to a window of `focused`
    // (none: no window has the keyboard); `managers` own CLIPBOARD_MANAGER; `inWindow` own a window
    // inside the focused window's top-level window. An earlier paste is over.
    void pasteStarts(std::string text, Time now, std::optional<Asker> focused, std::vector<Asker> managers,
                     std::vector<Asker> inWindow = {});
    // A request by `asker` for `type` (an X target name): true when it is one of the paste's, to be
    // answered with the paste's text whatever is on offer (pasteData).
    bool forPaste(const Asker& asker, std::string_view type, Time now);
    // A request for data was answered: from the paste (after forPaste said so), or with what is on
    // offer. `asker` is none for a reader in the pasteboard's own process.
    void answered(const std::optional<Asker>& asker, bool fromPaste, Time now);
    // No paste is under way: none started, its readers' pastes are over, its patience passed, contents
    // were set since (the user's copy back), or another application's copy took the clipboard.
    bool pasteOver(Time now) const;
    // What the last paste came to (read when there was none).
    PasteResult pasteResult(Time now) const;
    // Another application's copy took the clipboard: nothing is held for the paste any more.
    void takenOver();
    // The paste's text, in the given type: every text type, text/html escaped, TARGETS as the types
    // named one a line. None for another type, or without a paste: the paste has the text only.
    std::optional<std::string> pasteData(std::string_view type) const;
    // Nothing more to wait for before the clipboard is handed over: every connection that may keep a
    // copy of its own and take the clipboard over once we are gone (one seen reading at our changes,
    // one handed the last paste's text other than as the window's reader) has read the contents set
    // last, or those have been on offer for atOwnerChange, within which such a program reads them (one
    // that has not by then is gone).
    bool handOverReady(Time now) const;
    // The types a paste offers, TARGETS first.
    static const std::vector<std::string>& pasteTypes();
    // The plain-text type and the X targets of plain text.
    static bool isTextType(std::string_view type);
    // Both are the same program: the same process where both are known, else the same connection.
    static bool sameProgram(const Asker& a, const Asker& b);

private:
    struct Reader {
        Asker asker;  // its first request's: its program is the reader
        std::optional<Time> tookText;
    };
    struct Paste {
        std::string text;
        Time keystroke;
        std::optional<Asker> focused;
        std::vector<Asker> managers;
        std::vector<Asker> inWindow;
        std::vector<Reader> readers{};
        // Its readers still get its text: not once another application's copy took the clipboard, nor
        // past lateReaderLimit.
        bool held = true;
        std::optional<Time> contentsSince{};    // our first change after it (the user's copy back)
        std::vector<Asker> handedAsContents{};  // connections its text was handed to as what is on offer
        std::vector<Asker> readBack{};          // programs that read the contents set since soon after
        bool earlierServed = false;             // ... one of which could be the window's reader
    };
    // A connection seen reading at our changes, and the changes (their times, the last two).
    struct Seen {
        Asker asker;
        std::vector<Time> changes;
    };

    static bool held(const Paste& paste, Time now);
    // `change` is the one that gave the user's copy back after the paste: a clear, and the contents
    // that follow it in the same step.
    static bool restoredAt(const Paste& paste, Time change);
    // The program whose window got the keystroke, or one owning a window inside it.
    static bool ownsTheWindow(const Paste& paste, const Asker& asker);
    // ... or a process of the window's kind: one of the window's readers.
    bool isWindows(const Paste& paste, const Asker& asker) const;
    // One of the window's readers (of those that own it) took the text.
    bool windowsTookText(const Paste& paste, bool owners) const;
    // Where the window's process is known, reads that cannot be placed hold nothing open.
    static bool placesByProcess(const Paste& paste);
    bool isManager(const Paste& paste, const Asker& asker) const;
    // A program, not a manager nor the window's, that the timing rule lets read for the window.
    bool mayReadOnBehalf(const Paste& paste, const Asker& asker) const;
    bool readsOnBehalf(const Paste& paste, const Asker& asker, std::string_view type, Time now) const;
    // A read of what is on offer soon after our change: what it tells of the paste, and what it teaches.
    void noteContentsRead(const Asker& asker, Time now);
    bool learned(const Asker& asker) const;
    void forget(const Asker& asker);

    std::optional<Paste> paste_;
    std::vector<Seen> seen_;                 // at most kSeen, those seen at most changes kept
    std::optional<Time> ownerChange_;        // our last one that no keystroke followed yet
    std::optional<Time> contentsAt_;         // our last one
    std::optional<Asker> focusedAtChange_;
    std::vector<Asker> contentsReaders_;     // connections the contents set last were handed to
};

}  // namespace appkit
