#pragma once
// A paste's life, on a pasteboard that hands its contents to each reader when asked (an X selection):
// who is the paste's reader, who is a clipboard manager, and when the paste is over. Everything the
// paste decides about its readers and its end is decided and kept here; the pasteboard only reports
// each request with its connection and, where it can be known, the connection's process, and the
// injector only asks where the paste stands (delivery) to give the user's copy back once it is over.
// - The paste's reader is the program whose window got the keystroke: every connection of its process
//   (an office suite reads from a connection of its own), or its connection where the process cannot
//   be known (a client on a remote display). Besides, while no reader has taken the text, the first
//   program to ask for the text soon after the keystroke reads on the window's behalf (a
//   compatibility layer's desktop process, an embedded plug's process; on a remote display, a second
//   connection of the window's program): onBehalfWithin. A clipboard manager never is (isManager).
// - A reader's paste is every request until burst after it first took the text; its next paste, the
//   user's own, gets what is on offer. The paste is over once every reader's paste is (read), or
//   patience after the keystroke when none took the text (unread): the user's copy comes back then,
//   and not before, so that no reader sees the clipboard change in the middle of its paste.
// - A reader that asks only after that still gets the text, within lateReaderLimit of the keystroke,
//   until another application's copy or the next paste.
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

    // Where the contents set last stand with their readers.
    enum class Stage {
        waiting,  // not read yet (a paste: within its patience)
        reading,  // a paste's reader took the text and may still be reading its paste
        read,     // read (a paste: every reader's paste is over)
        unread,   // a paste that no reader took within its patience
    };

    // Applications that read every new clipboard (clipboard managers) read it this soon after it is
    // set: a paste's keystroke waits this long, so that their reads come before it.
    static constexpr auto managersRead = std::chrono::milliseconds(50);
    // A client that reads contents of ours this soon after they were set, before a keystroke followed,
    // is a clipboard manager: the same reads as managersRead, late on a loaded machine.
    static constexpr auto atOwnerChange = managersRead * 5;
    // A reader's paste is every request it makes until this long after it first took the text (a
    // terminal asks twice at once, an editor the targets and then the text, a browser under load the
    // text again 200 ms later).
    static constexpr auto burst = std::chrono::milliseconds(500);
    // A program other than the focused window's, asking for the text this soon after the keystroke
    // while no reader has taken it, reads on the window's behalf.
    static constexpr auto onBehalfWithin = std::chrono::seconds(1);
    // A paste that no reader took this long after the keystroke is over: the user's copy comes back.
    static constexpr auto patience = std::chrono::seconds(5);
    // A reader asking later than this after the keystroke gets what is on offer, not the paste's text.
    static constexpr auto lateReaderLimit = std::chrono::seconds(30);

    // Contents of ours were set (the paste's text, the user's contents back, anything), while a window
    // of `focused` has the keyboard (never taken for a manager). Nothing of the last contents' reads
    // carries over.
    void contentsSet(Time now, std::optional<Asker> focused);
    // The keystroke of a paste of `text`, the contents set last, goes now to a window of `focused`
    // (none: no window has the keyboard, and any reader is the paste's); `managers` own
    // CLIPBOARD_MANAGER. An earlier paste is over.
    void pasteStarts(std::string text, Time now, std::optional<Asker> focused, std::vector<Client> managers);
    // A request by `asker` for `type` (an X target name): true when it is one of the paste's, to be
    // answered with the paste's text whatever is on offer (pasteData).
    bool forPaste(const Asker& asker, std::string_view type, Time now);
    // A request was answered with data: from the paste (after forPaste said so), or with what is on
    // offer. `asker` is none for a reader in the pasteboard's own process.
    void answered(const std::optional<Asker>& asker, bool fromPaste, Time now);
    // Where the contents set last stand: the paste's stages while they are a paste's.
    Stage stage(Time now) const;
    // No paste is under way: none started, contents set since (the user's copy back), or its stage is
    // read or unread.
    bool pasteOver(Time now) const;
    // Another application's copy took the clipboard: nothing is held for the paste any more.
    void copiedElsewhere() { paste_.reset(); }
    // The paste's text, in the given type: every text type, text/html escaped, TARGETS as the types
    // named one a line. None for another type, or without a paste: the paste has the text only.
    std::optional<std::string> pasteData(std::string_view type) const;
    // Every client seen reading at owner changes (a manager keeping a copy of its own, which takes the
    // clipboard over when its owner goes) has read the contents set last, and so has every program
    // that read the last paste for its window, once contents were set since.
    bool managersHaveRead() const;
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
        std::vector<Client> managers;
        std::vector<Reader> readers;
    };
    // A clipboard manager: seen reading at an owner change, or the owner of CLIPBOARD_MANAGER.
    bool isManager(const Paste& paste, Client client) const;
    // A program other than the focused window's that reads the paste on the window's behalf.
    bool readsOnBehalf(const Paste& paste, const Asker& asker, std::string_view type, Time now) const;
    void learn(Client client);

    std::optional<Paste> paste_;
    std::vector<Client> learned_;                 // clients that read at owner changes, oldest first
    std::optional<Time> ownerChange_;             // our last one that no keystroke followed yet
    std::optional<Asker> focusedAtChange_;
    uint64_t generation_ = 0;                     // of the contents set last
    std::optional<uint64_t> pastedGeneration_;    // of the contents the last paste's keystroke went with
    bool contentsRead_ = false;                   // the contents set last were handed to a reader
    std::vector<Client> contentsReaders_;         // ... to these clients
};

}  // namespace appkit
