#pragma once
// A paste's life, on a pasteboard that hands its contents to each reader when asked (an X selection):
// who reads the paste, who is a clipboard manager, when the paste is over and whether a program read
// it. Everything the paste decides about its readers and its end is decided and kept here; the
// pasteboard only reports each request with the program that makes it, and the injector only asks
// whether the paste is over, to give the user's copy back, and then whether it was read.
// A program is a process where the display can name it, else a connection (sameProgram): the paste's
// readers, the clipboard managers and the readers of contents alike. What a program keeps of the
// clipboard is kept by the connection that read it: the end waits for that connection's read.
// - A clipboard manager reads contents of ours soon after we set them (atOwnerChange: at once, a few
//   hundred ms later, or at its next poll), with no keystroke since and while another program has the
//   keys; or it owns CLIPBOARD_MANAGER. A request the rule gives a paste never teaches.
// - The paste's reader is the program whose window got the keystroke, whenever it asks (within
//   lateReaderLimit, until another program read the paste for that window). Until that program has
//   the text, every other program, not a manager, that reads the text before the paste is over reads
//   on the window's behalf (a compatibility layer's desktop process, an embedded plug's process; where
//   the display cannot name processes, a second connection of the window's program) and is a reader
//   too: the first such reader may be a clipboard history tool not seen yet, so a later one still
//   reads. Where the window's process is known, only a local process reads on its behalf. With no
//   window taking the keys, every program reading before the paste is over is a reader.
// - A reader's paste is every request until burst after it first took the text; its next paste, the
//   user's own, gets what is on offer. The paste is over once every reader's paste is, and not before
//   onBehalfWithin after the first read while only programs on the window's behalf have the text; or
//   patience after the keystroke when no reader took the text; or once contents are set since, or
//   another application's copy took the clipboard. The user's copy comes back then, not before.
// - Whether the paste was read is known once its readers are judged: a reader on the window's behalf
//   that reads the user's copy when it comes back is a manager, which did not read for the window.
// Every call gives the time on one steady clock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appkit {

class PasteReaderRule {
public:
    using Client = unsigned long;  // a connection to the display
    using Process = int64_t;       // its process id
    using Time = std::chrono::nanoseconds;

    // Who asks: a connection, and its process where the display can tell (none for a remote client).
    struct Asker {
        Client client = 0;
        std::optional<Process> process;
        bool operator==(const Asker&) const = default;
    };

    // Applications that read every new clipboard at once (clipboard managers) read it this soon after
    // it is set: a paste's keystroke waits this long, so that their reads come before it.
    static constexpr auto managersRead = std::chrono::milliseconds(50);
    // A program that reads contents of ours this soon after they were set, before a keystroke followed,
    // is a clipboard manager: one reading at once, a history tool reading a few hundred ms after each
    // change, one polling every half second, each late on a loaded machine.
    static constexpr auto atOwnerChange = std::chrono::seconds(1);
    // A reader's paste is every request it makes until this long after it first took the text (a
    // terminal asks twice at once, an editor the targets and then the text, a browser under load the
    // text again 200 ms later).
    static constexpr auto burst = std::chrono::milliseconds(500);
    // While only programs on the window's behalf have the text, the paste lasts this long after the
    // first of them read, so that the one reading for the window late on a loaded machine reads it too,
    // after a history tool did (the tool and the reader both later as the machine is busier); short
    // enough that the user's copy is back within a second of a prompt read.
    static constexpr auto onBehalfWithin = std::chrono::milliseconds(900);
    // A paste that no reader took this long after the keystroke is over: the user's copy comes back.
    static constexpr auto patience = std::chrono::seconds(5);
    // A reader asking later than this after the keystroke gets what is on offer, not the paste's text.
    static constexpr auto lateReaderLimit = std::chrono::seconds(30);

    // Contents of ours were set (the paste's text, the user's contents back, nothing), while a window
    // of `focused` has the keyboard (never taken for a manager). Nothing of the last contents' reads
    // carries over.
    void contentsSet(Time now, std::optional<Asker> focused);
    // The keystroke of a paste of `text`, the contents set last, goes now to a window of `focused`
    // (none: no window has the keyboard); `managers` own CLIPBOARD_MANAGER. An earlier paste is over.
    void pasteStarts(std::string text, Time now, std::optional<Asker> focused, std::vector<Asker> managers);
    // A request by `asker` for `type` (an X target name): true when it is one of the paste's, to be
    // answered with the paste's text whatever is on offer (pasteData).
    bool forPaste(const Asker& asker, std::string_view type, Time now);
    // A request was answered with data: from the paste (after forPaste said so), or with what is on
    // offer. `asker` is none for a reader in the pasteboard's own process.
    void answered(const std::optional<Asker>& asker, bool fromPaste, Time now);
    // No paste is under way: none started, its readers' pastes are over, its patience passed, contents
    // were set since (the user's copy back), or another application's copy took the clipboard.
    bool pasteOver(Time now) const;
    // Whether a program read the last paste for its window: false while none has (or none did, once it
    // is over); none while the only ones that did may yet turn out to be clipboard managers (judged
    // once the contents set after it have been on offer for atOwnerChange).
    std::optional<bool> pasteRead(Time now) const;
    // Another application's copy took the clipboard: nothing is held for the paste any more.
    void takenOver();
    // The paste's text, in the given type: every text type, text/html escaped, TARGETS as the types
    // named one a line. None for another type, or without a paste: the paste has the text only.
    std::optional<std::string> pasteData(std::string_view type) const;
    // Every connection seen reading at owner changes (a manager keeping a copy of its own, which takes
    // the clipboard over when its owner goes) has read the contents set last, and so has every one
    // that took the last paste's text other than for its own window, once contents were set since.
    bool managersHaveRead() const;
    // Nothing more to wait for before the clipboard is handed over: the managers have read the contents
    // set last, or those have been on offer for atOwnerChange, within which a manager reads them (one
    // that has not by then is gone, or no manager).
    bool managersDone(Time now) const;
    // The types a paste offers, TARGETS first.
    static const std::vector<std::string>& pasteTypes();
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
        std::vector<Reader> readers;
        // Its readers still get its text: not once another application's copy took the clipboard, nor
        // past lateReaderLimit.
        bool held = true;
        std::optional<Time> contentsSince;  // our first change after it (the user's copy back)
        std::vector<Asker> handedAsContents;  // connections its text was handed to as what is on offer
    };
    // Its readers still get its text.
    static bool held(const Paste& paste, Time now);
    bool isManager(const Paste& paste, const Asker& asker) const;
    // The program whose window got the keystroke.
    static bool isFocused(const Paste& paste, const Asker& asker);
    // ... has taken the text.
    static bool focusedTookText(const Paste& paste);
    // What the rule says of a request for the paste, before anything is learned from it.
    bool admits(const Asker& asker, std::string_view type, Time now);
    // A program other than the focused window's that reads the paste on the window's behalf.
    bool readsOnBehalf(const Paste& paste, const Asker& asker, std::string_view type, Time now) const;
    void learn(const Asker& asker);

    std::optional<Paste> paste_;
    std::vector<Asker> learned_;                  // connections that read at owner changes, oldest first
    std::optional<Time> ownerChange_;             // our last one that no keystroke followed yet
    std::optional<Time> contentsAt_;              // our last one
    std::optional<Asker> focusedAtChange_;
    std::vector<Asker> contentsReaders_;          // connections the contents set last were handed to
};

}  // namespace appkit
