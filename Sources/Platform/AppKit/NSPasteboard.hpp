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
    // The contents just set are about to be pasted into the window that has the keyboard focus:
    // from now on delivery() counts only that window's application as a reader.
    virtual void awaitFocusedReader() {}
    // That window has not read the contents set last, and they are about to be replaced: its first
    // read is still answered with them, however late it comes, while every other reader gets what is
    // set here next; what is handed over at the app's end is them too while it has not read. A
    // pasteboard that stores its contents tells no readers apart and does nothing.
    virtual void holdForAwaitedReader() {}
    // The app is ending: contents that only it serves are handed to whatever keeps the clipboard after
    // it, waiting for that keeper until `deadline` at most. A pasteboard that stores its contents has
    // nothing to do.
    virtual void handOverContents(std::chrono::steady_clock::time_point /*deadline*/) {}
};

}  // namespace appkit
