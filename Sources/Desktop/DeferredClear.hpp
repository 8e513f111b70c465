#pragma once
// Desktops run clipboard managers that fill a selection left without an owner at once, with contents
// of their own. So a clear of a selection reaches X only when no contents follow it within the same
// turn of the main loop: contents set after a clear take the selection over in one step.
typedef struct _GtkClipboard GtkClipboard;

namespace desktop {

class DeferredClear {
public:
    DeferredClear() = default;
    // A clear still waiting is made.
    ~DeferredClear();
    DeferredClear(const DeferredClear&) = delete;
    DeferredClear& operator=(const DeferredClear&) = delete;

    // The selection of `clipboard` is to be cleared once this turn of the loop is over.
    void request(GtkClipboard* clipboard);
    // Contents follow the clear: it is not made.
    void cancel();
    // A clear still waiting is made now.
    void makeNow();
    // A clear is waiting: the selection counts as empty.
    bool pending() const { return pending_; }

private:
    GtkClipboard* clipboard_ = nullptr;
    bool pending_ = false;
    unsigned long ownerAtClear_ = 0;  // the X window that owned the selection when it was cleared
    unsigned int source_ = 0;
};

}  // namespace desktop
