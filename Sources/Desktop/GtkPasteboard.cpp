#include "Desktop/GtkPasteboard.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace desktop {

namespace {

bool isTextType(std::string_view type) {
    return type == appkit::NSPasteboardTypeString || type == "UTF8_STRING" || type == "text/plain;charset=utf-8";
}

// Targets that describe the selection rather than hold its data.
bool isMetaTarget(std::string_view name) {
    return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
           name == "DELETE" || name == "INSERT_PROPERTY" || name == "INSERT_SELECTION";
}

Display* xDisplay() { return gdk_x11_get_default_xdisplay(); }

GdkAtom selectionAtom(GtkPasteboard::Selection selection) {
    return selection == GtkPasteboard::Selection::primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
}

// The bits of an X resource id that count within its client; the others name the client, so every
// window a client makes shares them. The split is the server's, the same for every client.
unsigned long resourceIdMask(Display* display) {
    static const unsigned long mask = [display] {
        unsigned long found = 0x1FFFFF;  // the usual split, for up to 256 clients
        int screen = 0;
        xcb_connection_t* connection = xcb_connect(DisplayString(display), &screen);
        if (!xcb_connection_has_error(connection)) found = xcb_get_setup(connection)->resource_id_mask;
        xcb_disconnect(connection);
        return found;
    }();
    return mask;
}

unsigned long clientOf(Display* display, Window window) { return window & ~resourceIdMask(display); }

// The info of the text targets, beside each other type's index among the item's entries.
constexpr guint kTextInfo = G_MAXUINT;

struct Offered {
    std::shared_ptr<GtkPasteboard::Holding> holding;
    uint64_t generation = 0;
    appkit::NSPasteboardItem item;

    bool current() const { return holding->held && holding->generation == generation; }
};

void provide(GtkClipboard*, GtkSelectionData* selection, guint index, gpointer data) {
    auto* offered = static_cast<Offered*>(data);
    if (index == kTextInfo) {
        const auto text = offered->item.data(appkit::NSPasteboardTypeString);
        if (!text) return;
        gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
    } else {
        if (index >= offered->item.entries.size()) return;
        const auto& bytes = offered->item.entries[index].second;
        gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                               reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
    }
    if (!offered->current()) return;
    ++offered->holding->reads;
    // Only a request answered with data is a read: a reader asking first for a format we do not offer
    // (a GTK text view asks for its own buffer format) has taken nothing yet. GTK answers a request while
    // it handles its event; a reader in this process asks without one.
    GdkEvent* event = gtk_get_current_event();
    if (event && event->type == GDK_SELECTION_REQUEST && event->selection.requestor)
        offered->holding->readClients.push_back(clientOf(xDisplay(), GDK_WINDOW_XID(event->selection.requestor)));
    if (event) gdk_event_free(event);
}

void release(GtkClipboard*, gpointer data) {
    std::unique_ptr<Offered> offered(static_cast<Offered*>(data));
    // Dropped while still on offer: another client took the selection (our own changes move the
    // generation on first).
    if (offered->current()) {
        offered->holding->held = false;
        offered->holding->replaced = true;
    }
}

}  // namespace

GtkPasteboard::GtkPasteboard(Selection selection) : selection_(selection) {}

GtkPasteboard::~GtkPasteboard() {
    // A clear still waiting for the loop is made now.
    emptySelection();
}

namespace {
// New contents: nothing of the last ones' reads or readers carries over.
GtkPasteboard::Holding nextHolding(const GtkPasteboard::Holding& last) {
    GtkPasteboard::Holding next;
    next.generation = last.generation + 1;
    return next;
}
}  // namespace

GtkClipboard* GtkPasteboard::clipboard() const { return gtk_clipboard_get(selectionAtom(selection_)); }

int64_t GtkPasteboard::clearContents() {
    *holding_ = nextHolding(*holding_);
    if (!clearPending_) {
        clearPending_ = true;
        ownerAtClear_ = XGetSelectionOwner(xDisplay(), gdk_x11_atom_to_xatom(selectionAtom(selection_)));
        emptySource_ = g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer self) {
                static_cast<GtkPasteboard*>(self)->emptySource_ = 0;
                static_cast<GtkPasteboard*>(self)->emptySelection();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
    return ++changeCount_;
}

void GtkPasteboard::emptySelection() {
    if (emptySource_) g_source_remove(std::exchange(emptySource_, 0u));
    if (!std::exchange(clearPending_, false)) return;
    gtk_clipboard_clear(clipboard());
    // Owned by another client, the selection is emptied by giving it no owner at all; a newer owner
    // (the user copied since) keeps it.
    const GdkAtom atom = selectionAtom(selection_);
    if (ownerAtClear_ != None && XGetSelectionOwner(xDisplay(), gdk_x11_atom_to_xatom(atom)) == ownerAtClear_)
        gtk_selection_owner_set(nullptr, atom, GDK_CURRENT_TIME);
}

std::optional<std::string> GtkPasteboard::string(std::string_view type) const {
    if (clearPending_) return std::nullopt;
    if (!isTextType(type)) {
        for (auto& item : pasteboardItems())
            if (auto data = item.data(type)) return data;
        return std::nullopt;
    }
    gchar* text = gtk_clipboard_wait_for_text(clipboard());
    if (!text) return std::nullopt;
    std::string result(text);
    g_free(text);
    return result;
}

bool GtkPasteboard::setString(std::string_view text, std::string_view type) {
    if (!isTextType(type)) {
        appkit::NSPasteboardItem item;
        item.setData(type, std::string(text));
        return writeObjects({item});
    }
    appkit::NSPasteboardItem item;
    item.setData(appkit::NSPasteboardTypeString, std::string(text));
    const bool owned = offer(std::move(item));
    ++changeCount_;
    return owned;
}

std::vector<appkit::NSPasteboardItem> GtkPasteboard::pasteboardItems() const {
    if (clearPending_) return {};
    GdkAtom* targets = nullptr;
    gint count = 0;
    if (!gtk_clipboard_wait_for_targets(clipboard(), &targets, &count) || count == 0) {
        g_free(targets);
        return {};
    }
    appkit::NSPasteboardItem item;
    for (gint i = 0; i < count; ++i) {
        gchar* name = gdk_atom_name(targets[i]);
        const std::string target = name ? name : "";
        g_free(name);
        if (target.empty() || isMetaTarget(target) || item.data(target)) continue;
        GtkSelectionData* selection = gtk_clipboard_wait_for_contents(clipboard(), targets[i]);
        if (!selection) continue;
        const gint length = gtk_selection_data_get_length(selection);
        if (length >= 0) {
            const guchar* bytes = gtk_selection_data_get_data(selection);
            item.entries.emplace_back(target, std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
        }
        gtk_selection_data_free(selection);
    }
    g_free(targets);
    if (item.entries.empty()) return {};
    return {item};
}

bool GtkPasteboard::writeObjects(const std::vector<appkit::NSPasteboardItem>& items) {
    appkit::NSPasteboardItem merged;
    for (auto& item : items)
        for (auto& [type, bytes] : item.entries)
            if (!merged.data(type)) merged.entries.emplace_back(type, bytes);
    if (merged.entries.empty()) return true;
    const bool owned = offer(std::move(merged));
    ++changeCount_;
    return owned;
}

bool GtkPasteboard::offer(appkit::NSPasteboardItem item) {
    // Taking the selection over from whoever has it, in one step: a clear before is not made.
    clearPending_ = false;
    if (emptySource_) g_source_remove(std::exchange(emptySource_, 0u));
    *holding_ = nextHolding(*holding_);
    auto offered = std::make_unique<Offered>(Offered{holding_, holding_->generation, std::move(item)});
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    const auto& entries = offered->item.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].first == appkit::NSPasteboardTypeString)
            gtk_target_list_add_text_targets(list, kTextInfo);
        else
            gtk_target_list_add(list, gdk_atom_intern(entries[i].first.c_str(), FALSE), 0, static_cast<guint>(i));
    }
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    Offered* raw = offered.release();
    const bool owned = gtk_clipboard_set_with_data(clipboard(), targets, static_cast<guint>(count), provide, release, raw);
    gtk_target_table_free(targets, count);
    if (owned)
        holding_->held = true;
    else
        delete raw;
    return owned;
}

appkit::NSPasteboardDelivery GtkPasteboard::delivery() const {
    using appkit::NSPasteboardDelivery;
    if (holding_->replaced) return NSPasteboardDelivery::replaced;
    // Nothing of ours on offer: nothing to wait for.
    if (!holding_->held) return NSPasteboardDelivery::stored;
    bool read = holding_->reads > 0;
    // A window of this process reads without asking X, so then any read counts.
    if (holding_->awaitingReader && holding_->reader && *holding_->reader != ownClient_) {
        const auto& clients = holding_->readClients;
        read = std::find(clients.begin(), clients.end(), *holding_->reader) != clients.end();
    }
    return read ? NSPasteboardDelivery::read : NSPasteboardDelivery::waiting;
}

void GtkPasteboard::awaitFocusedReader() {
    Display* display = xDisplay();
    Holding& holding = *holding_;
    holding.awaitingReader = true;
    holding.reads = 0;
    holding.readClients.clear();
    holding.reader.reset();
    const Window root = DefaultRootWindow(display);
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == PointerRoot) {
        // Keys go to the window under the pointer: the innermost one, not a window manager's frame.
        focus = None;
        for (Window at = root, child = None; at != None; at = child) {
            Window rootReturn = None;
            int rootX = 0, rootY = 0, x = 0, y = 0;
            unsigned int buttons = 0;
            child = None;
            if (!XQueryPointer(display, at, &rootReturn, &child, &rootX, &rootY, &x, &y, &buttons)) break;
            if (child != None) focus = child;
        }
    }
    const Atom selection = gdk_x11_atom_to_xatom(selectionAtom(selection_));
    const Window owner = XGetSelectionOwner(display, selection);
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    if (owner != None) ownClient_ = clientOf(display, owner);
    if (focus != None && focus != root) holding.reader = clientOf(display, focus);
}

namespace {

// A request to the clipboard manager, answered or not.
struct HandOver {
    Window requestor;
    Atom manager;
    bool answered = false;
    bool timedOut = false;
};

GdkFilterReturn noteHandOverAnswer(GdkXEvent* native, GdkEvent*, gpointer data) {
    const auto* event = static_cast<const XEvent*>(native);
    auto* handOver = static_cast<HandOver*>(data);
    if (event->type != SelectionNotify || event->xselection.requestor != handOver->requestor ||
        event->xselection.selection != handOver->manager)
        return GDK_FILTER_CONTINUE;
    handOver->answered = true;
    return GDK_FILTER_REMOVE;
}

}  // namespace

void GtkPasteboard::handOverContents(std::chrono::milliseconds patience) {
    if (clearPending_) emptySelection();
    if (selection_ != Selection::clipboard || !holding_->held || patience <= std::chrono::milliseconds(0)) return;
    Display* display = xDisplay();
    const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
    if (XGetSelectionOwner(display, manager) == None) return;
    // Asked directly rather than through GTK's store, which waits ten seconds for a manager that does
    // not answer. The manager reads the clipboard from us meanwhile, so the loop turns.
    HandOver handOver{XCreateSimpleWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, 0), manager};
    gdk_window_add_filter(nullptr, noteHandOverAnswer, &handOver);
    const guint timeout = g_timeout_add(
        static_cast<guint>(patience.count()),
        [](gpointer data) {
            static_cast<HandOver*>(data)->timedOut = true;
            return G_SOURCE_REMOVE;
        },
        &handOver);
    // No list of targets: the manager keeps every target the clipboard offers.
    XConvertSelection(display, manager, XInternAtom(display, "SAVE_TARGETS", False), None, handOver.requestor, CurrentTime);
    XFlush(display);
    while (!handOver.answered && !handOver.timedOut) g_main_context_iteration(nullptr, TRUE);
    if (!handOver.timedOut) g_source_remove(timeout);
    gdk_window_remove_filter(nullptr, noteHandOverAnswer, &handOver);
    XDestroyWindow(display, handOver.requestor);
    XFlush(display);
}

}  // namespace desktop
