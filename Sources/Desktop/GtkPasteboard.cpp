#include "Desktop/GtkPasteboard.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <memory>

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

// Requests for these learn about the selection; they take none of its data (MULTIPLE does: it
// bundles requests for data).
bool asksForData(Display* display, Atom target) {
    static const std::vector<Atom> metaTargets = [display] {
        std::vector<Atom> atoms;
        for (const char* name : {"TARGETS", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_PROPERTY", "INSERT_SELECTION"})
            atoms.push_back(XInternAtom(display, name, False));
        return atoms;
    }();
    return std::find(metaTargets.begin(), metaTargets.end(), target) == metaTargets.end();
}

struct Watched {
    std::weak_ptr<GtkPasteboard::Holding> holding;
    Atom selection;
};

std::vector<Watched>& watchedHoldings() {
    static std::vector<Watched> watched;
    return watched;
}

// Sees every request for a selection before GTK answers it in the same turn of the loop, and notes
// the requesting client on the pasteboard whose contents are asked for.
GdkFilterReturn noteRequest(GdkXEvent* native, GdkEvent*, gpointer) {
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != SelectionRequest) return GDK_FILTER_CONTINUE;
    const XSelectionRequestEvent& request = event->xselectionrequest;
    if (!asksForData(request.display, request.target)) return GDK_FILTER_CONTINUE;
    auto& watched = watchedHoldings();
    std::erase_if(watched, [](const Watched& entry) { return entry.holding.expired(); });
    for (auto& entry : watched) {
        const auto holding = entry.holding.lock();
        if (entry.selection == request.selection && holding->held)
            holding->readClients.push_back(clientOf(request.display, request.requestor));
    }
    return GDK_FILTER_CONTINUE;
}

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
    if (offered->current()) ++offered->holding->reads;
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

GtkPasteboard::GtkPasteboard(Selection selection) : selection_(selection) {
    static const bool filtering = [] {
        gdk_window_add_filter(nullptr, noteRequest, nullptr);
        return true;
    }();
    (void)filtering;
    watchedHoldings().push_back({holding_, gdk_x11_atom_to_xatom(selection_ == Selection::primary ? GDK_SELECTION_PRIMARY
                                                                                                 : GDK_SELECTION_CLIPBOARD)});
}

namespace {
// New contents: nothing of the last ones' reads or readers carries over.
GtkPasteboard::Holding nextHolding(const GtkPasteboard::Holding& last) {
    GtkPasteboard::Holding next;
    next.generation = last.generation + 1;
    return next;
}
}  // namespace

GtkClipboard* GtkPasteboard::clipboard() const {
    return gtk_clipboard_get(selection_ == Selection::primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
}

int64_t GtkPasteboard::clearContents() {
    *holding_ = nextHolding(*holding_);
    gtk_clipboard_clear(clipboard());
    // Owned by another client, the selection is emptied by giving it no owner at all.
    gtk_selection_owner_set(nullptr, selection_ == Selection::primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD,
                            GDK_CURRENT_TIME);
    return ++changeCount_;
}

std::optional<std::string> GtkPasteboard::string(std::string_view type) const {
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
    const Atom selection = gdk_x11_atom_to_xatom(selection_ == Selection::primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
    const Window owner = XGetSelectionOwner(display, selection);
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    if (owner != None) ownClient_ = clientOf(display, owner);
    if (focus != None && focus != root) holding.reader = clientOf(display, focus);
}

void GtkPasteboard::handOverContents() {
    if (selection_ != Selection::clipboard || !holding_->held) return;
    Display* display = xDisplay();
    if (XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD_MANAGER", False)) == None) return;
    // Every target may be kept; GTK asks the manager and turns the loop until it answers or gives up.
    gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
    gtk_clipboard_store(clipboard());
}

}  // namespace desktop
