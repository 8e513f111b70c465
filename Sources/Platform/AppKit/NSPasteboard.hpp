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
    // Another application has put its own contents here since ours were set last.
    virtual bool takenOver() const { return false; }
    // How long after contents are set the applications that read every new clipboard (clipboard
    // managers) have read them: a paste's keystroke waits that long, so that their reads come before
    // it and are not taken for the paste's (PasteReaderRule::managersRead). None where readers are not
    // told apart.
    virtual std::chrono::milliseconds ownerChangeReads() const { return std::chrono::milliseconds(0); }
    // The text just set is about to be pasted with a keystroke: its reader gets the text for every
    // request of its paste, whatever is set here after, until the paste is over (PasteReaderRule).
    virtual void awaitPasteReader() {}
    // The paste is over (its readers' pastes are, or its patience passed, or other contents came since):
    // the user's copy may come back. A pasteboard that stores its contents has no paste to wait for.
    virtual bool pasteOver() const { return true; }
    // What the last paste came to, and whether that is final (PasteReaderRule::pasteResult). A
    // pasteboard that stores its contents may have had a reader at any time.
    virtual PasteResult pasteResult() const { return {PasteOutcome::read, true}; }
    // The app is ending while the paste's reader may still take its text: waits for pasteOver() as
    // long as `deadline` allows, keeping the time the hand-over needs.
    virtual void awaitPasteOver(std::chrono::steady_clock::time_point /*deadline*/) {}
    // The app is ending: contents that only it serves are handed to whatever keeps the clipboard after
    // it, waiting for that keeper until `deadline` at most. A pasteboard that stores its contents has
    // nothing to do.
    virtual void handOverContents(std::chrono::steady_clock::time_point /*deadline*/) {}
};

}  // namespace appkit
