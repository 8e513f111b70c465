#pragma once
// The general pasteboard as the CLIPBOARD selection (or, made so, the PRIMARY selection that X
// terminals paste with Shift+Insert). Reading asks the owner for every target it
// offers (the X meta targets aside), so a save and restore gives back exactly what was there; each
// item type is an X target name, and the plain-text type is UTF-8 text. The data stays in this
// process and is handed to each reader that asks, so delivery() can tell whether one has: only a
// request answered with the data counts (FocusedReader says whose). A clear waits for the end of the
// loop's turn (DeferredClear). X says who asks, so pasted text held for the window it went to
// (holdForAwaitedReader) is given to that window's first read of text after newer contents were set,
// and every other reader gets those.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Desktop/DeferredClear.hpp"
#include "Desktop/FocusedReader.hpp"
#include "Platform/AppKit/NSPasteboard.hpp"

typedef struct _GtkClipboard GtkClipboard;

namespace desktop {

class GtkPasteboard : public appkit::NSPasteboard {
public:
    enum class Selection { clipboard, primary };
    explicit GtkPasteboard(Selection selection = Selection::clipboard);
    ~GtkPasteboard() override;
    GtkPasteboard(const GtkPasteboard&) = delete;
    GtkPasteboard& operator=(const GtkPasteboard&) = delete;

    int64_t changeCount() const override { return changeCount_; }
    int64_t clearContents() override;
    std::optional<std::string> string(std::string_view type) const override;
    bool setString(std::string_view text, std::string_view type) override;
    std::vector<appkit::NSPasteboardItem> pasteboardItems() const override;
    // The clipboard holds one item at a time: the items' types are offered together, the first
    // item's data winning for a type that several carry.
    bool writeObjects(const std::vector<appkit::NSPasteboardItem>& items) override;
    appkit::NSPasteboardDelivery delivery() const override;
    // The client of the focused window becomes the reader delivery() waits for (FocusedReader); text
    // held for it from an earlier paste is let go, this paste coming after it.
    void awaitFocusedReader() override;
    // The text of the contents set last is kept for the awaited client's first read of text; that
    // client gets nothing else while it waits. Nothing while no other client is awaited, or once it
    // has read.
    void holdForAwaitedReader() override;
    // Contents of ours go to the desktop's clipboard manager (the owner of CLIPBOARD_MANAGER, asked to
    // SAVE_TARGETS), so they outlive the process; turns the main loop until it has taken them, or
    // until `deadline`. Nothing without a manager, for the primary selection (the convention keeps
    // the clipboard only), or when the contents are another client's. While a window has not read the
    // text held for it, the manager gets that text in place of the contents set since: once the app
    // is gone the manager answers every reader alike, and that window must not get the user's
    // earlier copy (the price: the clipboard keeps the dictation after the app, not that copy).
    void handOverContents(std::chrono::steady_clock::time_point deadline) override;

    // What the data offered to X shares with the pasteboard (it may outlive it, until GTK drops it).
    struct Holding {
        uint64_t generation = 0;  // of the contents set last; each change adds one
        bool held = false;        // those contents are ours and on offer
        bool replaced = false;    // another client took the selection from them
        FocusedReader readers;    // who was handed them
        std::string text;         // their plain text
        // Pasted texts held for the X clients of the windows they went to, until each one's first read
        // of text; they outlive the contents set since, not another client's taking the selection.
        std::vector<std::pair<unsigned long, std::string>> heldFor;
    };

private:
    GtkClipboard* clipboard() const;
    // Offers the item's types, the plain-text type as every text target X readers ask for.
    bool offer(appkit::NSPasteboardItem item);
    Selection selection_;
    DeferredClear clear_;
    int64_t changeCount_ = 0;
    std::shared_ptr<Holding> holding_ = std::make_shared<Holding>();
};

}  // namespace desktop
