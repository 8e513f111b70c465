#pragma once
// The general pasteboard: items, each holding its data in one or more types.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace appkit {

using NSPasteboardType = std::string;
inline const NSPasteboardType NSPasteboardTypeString = "public.utf8-plain-text";

// One item and its representations in declared order (text, rich text, an image, a file URL...).
struct NSPasteboardItem {
    std::vector<std::pair<NSPasteboardType, std::string>> entries;

    std::vector<NSPasteboardType> types() const;
    std::optional<std::string> data(std::string_view type) const;
    void setData(std::string_view type, std::string data);
    bool operator==(const NSPasteboardItem&) const = default;
};

// Where the contents last set on a pasteboard stand with the applications that read it.
enum class NSPasteboardDelivery {
    stored,    // the pasteboard keeps its own copy: a reader may come at any time
    waiting,   // handed out only when a reader asks (an X selection), and no reader has yet
    read,      // handed out at least once
    replaced,  // another application has put its own contents there since
};

// Who a paste's text goes to on a pasteboard that hands its contents to each reader when asked (an X
// selection), readers told apart by their client. The rule is the Injector's; this keeps its state.
// Every call gives the time on one steady clock.
class PasteReaders {
public:
    using Client = unsigned long;
    using Time = std::chrono::nanoseconds;

    // A client asking for contents of ours this soon after they were set, before a keystroke followed,
    // reads every new clipboard: a clipboard manager.
    static constexpr auto atOwnerChange = std::chrono::milliseconds(250);
    // A reader's paste is every request it makes until this long after it first took the text (a
    // terminal asks twice at once, an editor asks the targets and then the text).
    static constexpr auto burst = std::chrono::milliseconds(500);
    // A reader that has not asked this long after the keystroke is not waited for any more.
    static constexpr auto holdLimit = std::chrono::seconds(30);

    // Contents of ours were set (the paste's text, the user's contents back, anything), while a window
    // of `focused` has the keyboard (never taken for a manager).
    void contentsSet(Time now, std::optional<Client> focused);
    // The keystroke of a paste of `text` goes now to a window of `focused` (none: no window has the
    // keyboard); `managers` are known to be clipboard managers otherwise. An earlier paste is over.
    void pasteStarts(std::string text, Time now, std::optional<Client> focused, std::vector<Client> managers);
    // A request by `client`: true when it is one of the paste's, to be answered with the paste's text
    // whatever is on offer (pasteData).
    bool forPaste(Client client, Time now);
    // The request just taken for the paste was answered with the text.
    void tookText(Client client, Time now);
    // A reader of the paste has taken its text.
    bool read() const;
    // A paste whose reader has not taken the text yet, within holdLimit of its keystroke, and that
    // went to a window (keys that no window takes paste nothing).
    bool pending(Time now) const;
    // Nothing is held for the paste any more (another application's copy).
    void end() { paste_.reset(); }
    // The paste's text, in the given type: every text type, text/html escaped, TARGETS as the types
    // named one a line. None for another type: the paste has the text only.
    std::optional<std::string> pasteData(std::string_view type) const;
    // The types a paste offers, TARGETS first.
    static const std::vector<std::string>& pasteTypes();
    static bool isTextType(std::string_view type);
    // Clients that read at owner changes, oldest first.
    const std::vector<Client>& managers() const { return learned_; }

private:
    struct Reader {
        Client client;
        std::optional<Time> tookText;
    };
    struct Paste {
        std::string text;
        Time keystroke;
        std::optional<Client> focused;
        std::vector<Client> managers;
        std::vector<Reader> readers;
    };
    bool isManager(const Paste& paste, Client client) const;
    void learn(Client client);

    std::optional<Paste> paste_;
    std::vector<Client> learned_;
    std::optional<Time> ownerChange_;  // our last one that no keystroke followed yet
    std::optional<Client> focusedAtChange_;
};

class NSPasteboard {
public:
    virtual ~NSPasteboard() = default;
    // Counts every change of ownership; each clearContents() adds one.
    virtual int64_t changeCount() const = 0;
    // Empties the pasteboard; returns the new change count.
    virtual int64_t clearContents() = 0;
    // The string of the first item that has the type.
    virtual std::optional<std::string> string(std::string_view type) const = 0;
    virtual bool setString(std::string_view text, std::string_view type) = 0;
    // Copies of every item with all of its types.
    virtual std::vector<NSPasteboardItem> pasteboardItems() const = 0;
    // Adds the items after those already there.
    virtual bool writeObjects(const std::vector<NSPasteboardItem>& items) = 0;
    // Of the contents last set here. A pasteboard that stores its contents has nothing to report.
    virtual NSPasteboardDelivery delivery() const { return NSPasteboardDelivery::stored; }
    // How long after contents are set the applications that read every new clipboard (clipboard
    // managers) have read them: a paste's keystroke waits that long, so that their reads come before
    // it and are not taken for the paste's. None where readers are not told apart.
    virtual std::chrono::milliseconds ownerChangeReads() const { return std::chrono::milliseconds(0); }
    // The text just set is about to be pasted with a keystroke: from now on delivery() says whether
    // the paste's reader has taken it, and that reader gets the text for every request of its paste,
    // whatever is set here after (PasteReaders). The paste is over at the next one, at another
    // application's copy, or PasteReaders::holdLimit after the keystroke.
    virtual void awaitPasteReader() {}
    // The app is ending: contents that only it serves are handed to whatever keeps the clipboard after
    // it, waiting for that keeper until `deadline` at most: the paste's text while its reader has not
    // taken it, else what is set here. A pasteboard that stores its contents has nothing to do.
    virtual void handOverContents(std::chrono::steady_clock::time_point /*deadline*/) {}
};

}  // namespace appkit
