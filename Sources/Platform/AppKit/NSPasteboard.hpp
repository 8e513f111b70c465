#pragma once
// The general pasteboard: items, each holding its data in one or more types.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/AppKit/PasteReaderRule.hpp"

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
    reading,   // a paste's reader has taken it and may still be reading its paste: nothing may change yet
    read,      // handed out at least once (a paste: its reader's paste is over)
    unread,    // a paste that no reader took within its patience: it is over
    replaced,  // another application has put its own contents there since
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
    // it and are not taken for the paste's (PasteReaderRule::managersRead). None where readers are not
    // told apart.
    virtual std::chrono::milliseconds ownerChangeReads() const { return std::chrono::milliseconds(0); }
    // The text just set is about to be pasted with a keystroke: from now on delivery() says where the
    // paste stands, and its reader gets the text for every request of its paste, whatever is set here
    // after (PasteReaderRule, which decides when the paste is over).
    virtual void awaitPasteReader() {}
    // The app is ending while the paste's reader may still take its text: waits for the paste to be
    // over (delivery() no longer waiting nor reading) as long as `deadline` allows, keeping the time
    // the hand-over needs. A pasteboard that stores its contents has nothing to wait for.
    virtual void awaitPasteOver(std::chrono::steady_clock::time_point /*deadline*/) {}
    // The app is ending: contents that only it serves are handed to whatever keeps the clipboard after
    // it, waiting for that keeper until `deadline` at most. A pasteboard that stores its contents has
    // nothing to do.
    virtual void handOverContents(std::chrono::steady_clock::time_point /*deadline*/) {}
};

}  // namespace appkit
