#pragma once
// Who reads a paste, on a pasteboard that hands its contents to each reader when asked (an X
// selection): who is the paste's reader, who is a clipboard manager, and how long the paste is held.
// Everything the paste decides about its readers is decided and kept here; the pasteboard only
// reports each request with its connection and, where it can be known, the connection's process.
// - The paste's reader is every connection of the process whose window got the keystroke, whenever
//   it asks within the hold (an office suite reads from a connection of its own): it gets the paste's
//   text for every request of its paste, and its read counts. Another process never is, however soon
//   or late it asks.
// - Only where that process cannot be known (a client on a remote display) does timing decide: the
//   focused window's connection, else the first connection to ask after the keystroke; a connection
//   that asked within atOwnerChange of one of our changes, or the owner of CLIPBOARD_MANAGER, reads
//   every new clipboard (a clipboard manager) and never is.
// - A process's paste is every request until burst after it first took the text; its next paste, the
//   user's own, gets the user's clipboard. The hold ends holdLimit after the keystroke, at another
//   application's copy, or at the next paste.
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

    // A client asking for contents of ours this soon after they were set, before a keystroke followed,
    // reads every new clipboard: a clipboard manager.
    static constexpr auto atOwnerChange = std::chrono::milliseconds(250);
    // A reader's paste is every request it makes until this long after it first took the text (a
    // terminal asks twice at once, an editor asks the targets and then the text).
    static constexpr auto burst = std::chrono::milliseconds(500);
    // A reader that has not asked this long after the keystroke is not waited for any more.
    static constexpr auto holdLimit = std::chrono::seconds(30);

    // Contents of ours were set (the paste's text, the user's contents back, anything), while a window
    // of `focused` has the keyboard (never taken for a manager). Nothing of the last contents' reads
    // carries over.
    void contentsSet(Time now, std::optional<Asker> focused);
    // The keystroke of a paste of `text`, the contents set last, goes now to a window of `focused`
    // (none: no window has the keyboard); `managers` own CLIPBOARD_MANAGER. An earlier paste is over.
    void pasteStarts(std::string text, Time now, std::optional<Asker> focused, std::vector<Client> managers);
    // A request by `asker`: true when it is one of the paste's, to be answered with the paste's text
    // whatever is on offer (pasteData).
    bool forPaste(const Asker& asker, Time now);
    // A request was answered with data: from the paste (after forPaste said so), or with what is on
    // offer. `client` is none for a reader in the pasteboard's own process.
    void answered(std::optional<Client> client, bool fromPaste, Time now);
    // The contents set last have been read: by the paste's reader where they are a paste's, else by
    // anyone.
    bool read() const;
    // A paste whose reader has not taken the text yet, within holdLimit of its keystroke, and that
    // went to a window (keys that no window takes paste nothing).
    bool pending(Time now) const;
    // Nothing is held for the paste any more (another application's copy).
    void end() { paste_.reset(); }
    // The paste's text, in the given type: every text type, text/html escaped, TARGETS as the types
    // named one a line. None for another type, or without a paste: the paste has the text only.
    std::optional<std::string> pasteData(std::string_view type) const;
    // Every client seen reading at owner changes (a manager keeping a copy of its own, which takes the
    // clipboard over when its owner goes) has read the contents set last.
    bool managersHaveRead() const;
    // The types a paste offers, TARGETS first.
    static const std::vector<std::string>& pasteTypes();
    static bool isTextType(std::string_view type);

private:
    struct Reader {
        Client client;
        std::optional<Time> tookText;
    };
    struct Paste {
        std::string text;
        Time keystroke;
        std::optional<Asker> focused;
        std::vector<Client> managers;
        std::vector<Reader> readers;
    };
    bool forPasteByProcess(Paste& paste, const Asker& asker, Time now, bool atChange);
    bool forPasteByTiming(Paste& paste, const Asker& asker, Time now, bool atChange);
    void learn(Client client);

    std::optional<Paste> paste_;
    std::vector<Client> learned_;                 // clients that read at owner changes, oldest first
    std::optional<Time> ownerChange_;             // our last one that no keystroke followed yet
    std::optional<Time> lastChange_;              // our last one
    std::optional<Asker> focusedAtChange_;
    uint64_t generation_ = 0;                     // of the contents set last
    std::optional<uint64_t> pastedGeneration_;    // of the contents the last paste's keystroke went with
    bool pasteRead_ = false;                      // the last paste's reader took its text
    bool contentsRead_ = false;                   // the contents set last were handed to a reader
    std::vector<Client> contentsReaders_;         // ... to these clients
};

}  // namespace appkit
