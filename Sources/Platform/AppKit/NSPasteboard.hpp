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
    read,      // handed out at least once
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
    // it and are not taken for the paste's. None where readers are not told apart.
    virtual std::chrono::milliseconds ownerChangeReads() const { return std::chrono::milliseconds(0); }
    // The text just set is about to be pasted with a keystroke: from now on delivery() says whether
    // the paste's reader has taken it, and that reader gets the text for every request of its paste,
    // whatever is set here after (PasteReaderRule). The paste is over at the next one, at another
    // application's copy, or PasteReaderRule::holdLimit after the keystroke.
    virtual void awaitPasteReader() {}
    // The app is ending: contents that only it serves are handed to whatever keeps the clipboard after
    // it, waiting for that keeper until `deadline` at most: the paste's text while its reader has not
    // taken it, else what is set here. A pasteboard that stores its contents has nothing to do.
    virtual void handOverContents(std::chrono::steady_clock::time_point /*deadline*/) {}
};

}  // namespace appkit
