#pragma once
// The general pasteboard as the CLIPBOARD selection (or, made so, the PRIMARY selection that X
// terminals paste with Shift+Insert). Reading asks the owner for every target it
// offers (the X meta targets aside), so a save and restore gives back exactly what was there; each
// item type is an X target name, and the plain-text type is UTF-8 text. The data stays in this
// process and is handed to each reader that asks, so the paste can tell whether one has: only a
// request answered with the data counts. A clear waits for the end of the loop's turn
// (DeferredClear). X says who asks, by connection and process (FocusedReader), so a paste's text goes
// to the paste's reader for every request of its paste, answered here ahead of GTK (PasteReaderRule
// says whose), while every other reader gets what is set here.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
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
    // Another client took the selection from the contents set last (asked of the server each time).
    bool takenOver() const override;
    // While a window other than the app's has the keyboard: clipboard managers read within it.
    std::chrono::milliseconds ownerChangeReads() const override;
    // The paste's text is the plain text set last; the focused window's client and process, the
    // owners of the windows inside its top-level window and the owner of CLIPBOARD_MANAGER are those
    // the rule is told.
    void awaitPasteReader() override;
    // The rule's, once the server was asked whether another client took the selection.
    bool pasteOver() const override;
    appkit::PasteResult pasteResult() const override;
    // Turns the main loop while the paste's reader may still take its text, keeping handOverTime of
    // the time left for the hand-over.
    void awaitPasteOver(std::chrono::steady_clock::time_point deadline) override;
    // Contents of ours go to the desktop's clipboard manager (the owner of CLIPBOARD_MANAGER, asked to
    // SAVE_TARGETS), so they outlive the process; turns the main loop until it has taken them, and
    // until every client that may keep a copy of its own and take the clipboard when its owner goes
    // (one seen reading at owner changes, or handed the paste's text other than for its window) has
    // read them or they have been on offer for as long as a manager takes to read them, or until
    // `deadline`. Nothing for the primary selection (the convention keeps the clipboard only) or when
    // the contents are another client's. What is handed over is what is set here: the injector has
    // given the user's copy back by then. Then the selection is given up, and every request that
    // reached the app before is answered: a manager that polls the clipboard gets its answer, and
    // takes the clipboard over when it finds it without an owner.
    void handOverContents(std::chrono::steady_clock::time_point deadline) override;

    // What the end keeps of its time for the managers' reads of the user's copy put back at the end.
    static constexpr auto managersPatience = std::chrono::milliseconds(500);
    // What the end keeps of its time for the answers to the requests that reached the app before it
    // gave the clipboard up: a manager that never answers takes none of it.
    static constexpr auto answersPatience = std::chrono::milliseconds(200);
    // What the end keeps of its time for the hand-over while it waits for a paste's reader (the
    // user's copy outliving the app comes first): the managers' reads, and the answers.
    static constexpr auto handOverTime = managersPatience + answersPatience;

    // What the data offered to X shares with the pasteboard (it may outlive it, until GTK drops it).
    struct Holding {
        unsigned long selection = 0;  // its X atom
        uint64_t generation = 0;      // of the contents set last; each change adds one
        bool onOffer = false;         // those contents are ours and on offer
        bool takenOver = false;       // another client took the selection from them
        unsigned long owner = 0;      // the X window that owns the selection for them
        std::string text;             // their plain text
        // Who reads a paste's text and when the paste is over, over every change of ours until then.
        appkit::PasteReaderRule rule;
        // Another client took the selection: its contents are the user's newer copy.
        void setTakenOver();
    };

private:
    GtkClipboard* clipboard() const;
    // Offers the item's types, the plain-text type as every text target X readers ask for.
    bool offer(appkit::NSPasteboardItem item);
    // Contents of ours come next.
    void nextContents();
    // Asks the server whether contents of ours still own the selection: another client's copy is
    // known before GTK has handled the clear that says so (the app's end may come first).
    void noteOwner() const;
    // Gives the selection up, answering every request that reached it before, until `deadline`.
    void giveUp(std::chrono::steady_clock::time_point deadline);
    Selection selection_;
    DeferredClear clear_;
    int64_t changeCount_ = 0;
    std::shared_ptr<Holding> holding_ = std::make_shared<Holding>();
};

}  // namespace desktop
