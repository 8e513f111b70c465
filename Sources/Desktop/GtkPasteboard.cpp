#include "Desktop/GtkPasteboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "Desktop/ClipboardManager.hpp"

namespace desktop {

namespace {

using Holding = GtkPasteboard::Holding;
using appkit::PasteReaderRule;

// Targets that describe the selection rather than hold its data.
bool isMetaTarget(std::string_view name) {
    return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
           name == "DELETE" || name == "INSERT_PROPERTY" || name == "INSERT_SELECTION";
}

GdkAtom selectionAtom(GtkPasteboard::Selection selection) {
    return selection == GtkPasteboard::Selection::primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
}

appkit::PasteReaderRule::Time now() { return std::chrono::steady_clock::now().time_since_epoch(); }

// The info of the text targets, beside each other type's index among the item's entries.
constexpr guint kTextInfo = G_MAXUINT;

struct Offered {
    std::shared_ptr<Holding> holding;
    uint64_t generation = 0;
    appkit::NSPasteboardItem item;

    bool current() const { return holding->onOffer && holding->generation == generation; }
};

// The X window whose request GTK is answering; none for a reader in this process, which asks without
// one.
std::optional<unsigned long> currentRequestor() {
    std::optional<unsigned long> requestor;
    GdkEvent* event = gtk_get_current_event();
    if (event && event->type == GDK_SELECTION_REQUEST && event->selection.requestor)
        requestor = GDK_WINDOW_XID(event->selection.requestor);
    if (event) gdk_event_free(event);
    return requestor;
}

// UTF-8 as ISO Latin-1, what STRING holds; a character it lacks becomes '?'.
std::string latin1(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        if (length == 2 && i + 1 < text.size() && byte <= 0xC3)
            result += static_cast<char>(((byte & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
        else
            result += length == 1 ? static_cast<char>(byte) : '?';
        i += length;
    }
    return result;
}

// A request of the paste's reader is answered here, ahead of GTK, which would answer with what is on
// offer: the paste's text in every text type and as HTML, its targets those only, and nothing else.
void answerWithThePaste(Holding& holding, const XSelectionRequestEvent& request, const std::string& target,
                        const appkit::PasteReaderRule::Asker& asker) {
    Display* display = request.display;
    const Atom property = request.property != None ? request.property : request.target;
    bool answered = false;
    GdkDisplay* gdkDisplay = gdk_x11_lookup_xdisplay(display);
    gdk_x11_display_error_trap_push(gdkDisplay);
    if (target == "TARGETS") {
        std::vector<Atom> atoms;
        for (const auto& name : appkit::PasteReaderRule::pasteTypes()) atoms.push_back(gdk_x11_get_xatom_by_name_for_display(gdkDisplay, name.c_str()));
        XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        answered = true;
    } else if (auto data = holding.rule.pasteData(target)) {
        const std::string bytes = target == "STRING" ? latin1(*data) : *data;
        // TEXT lets the owner choose the encoding.
        const Atom type = target == "TEXT" ? gdk_x11_get_xatom_by_name_for_display(gdkDisplay, "UTF8_STRING") : request.target;
        // One request carries it (a dictation is far smaller); a larger one is refused, not cut.
        if (bytes.size() + 64 < static_cast<size_t>(XMaxRequestSize(display)) * 4) {
            XChangeProperty(display, request.requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
            answered = true;
            holding.rule.answered(asker, true, now());
        }
    }
    XEvent answer{};
    answer.xselection.type = SelectionNotify;
    answer.xselection.display = display;
    answer.xselection.requestor = request.requestor;
    answer.xselection.selection = request.selection;
    answer.xselection.target = request.target;
    answer.xselection.property = answered ? property : None;
    answer.xselection.time = request.time;
    XSendEvent(display, request.requestor, False, NoEventMask, &answer);
    XFlush(display);
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
}

// Sees every request for the selection before GTK does, and takes those of the paste's reader.
GdkFilterReturn servePasteReader(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto& holding = *static_cast<Holding*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != SelectionRequest) return GDK_FILTER_CONTINUE;
    const XSelectionRequestEvent& request = event->xselectionrequest;
    if (request.selection != holding.selection || !holding.onOffer || request.requestor == None) return GDK_FILTER_CONTINUE;
    const std::string target = gdk_x11_get_xatom_name_for_display(gdk_x11_lookup_xdisplay(request.display), request.target);
    if (target != "TARGETS" && isMetaTarget(target)) return GDK_FILTER_CONTINUE;
    // GTK's own reads of the app's selection.
    if (FocusedReader::clientOf(request.requestor) == FocusedReader::clientOf(request.owner)) return GDK_FILTER_CONTINUE;
    const auto asker = FocusedReader::askerOf(request.requestor);
    if (!holding.rule.forPaste(asker, target, now())) return GDK_FILTER_CONTINUE;
    answerWithThePaste(holding, request, target, asker);
    return GDK_FILTER_REMOVE;
}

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
    // Only a request answered with data is a read: a reader asking first for a format we do not offer
    // (a GTK text view asks for its own buffer format) has taken nothing yet. GTK answers a request while
    // it handles its event.
    const auto requestor = currentRequestor();
    std::optional<appkit::PasteReaderRule::Asker> asker;
    if (requestor) asker = FocusedReader::askerOf(*requestor);
    offered->holding->rule.answered(asker, false, now());
}

void release(GtkClipboard*, gpointer data) {
    std::unique_ptr<Offered> offered(static_cast<Offered*>(data));
    // Dropped while still on offer: another client took the selection (our own changes move the
    // generation on first). That is the user's newer copy: the paste is over.
    if (offered->current()) offered->holding->setTakenOver();
}

}  // namespace

GtkPasteboard::GtkPasteboard(Selection selection) : selection_(selection) {
    holding_->selection = gdk_x11_atom_to_xatom(selectionAtom(selection_));
    gdk_window_add_filter(nullptr, servePasteReader, holding_.get());
}

GtkPasteboard::~GtkPasteboard() { gdk_window_remove_filter(nullptr, servePasteReader, holding_.get()); }

void GtkPasteboard::Holding::setTakenOver() {
    onOffer = false;
    takenOver = true;
    rule.takenOver();
}

void GtkPasteboard::nextContents() {
    ++holding_->generation;
    holding_->onOffer = false;
    holding_->takenOver = false;
}

GtkClipboard* GtkPasteboard::clipboard() const { return gtk_clipboard_get(selectionAtom(selection_)); }

int64_t GtkPasteboard::clearContents() {
    nextContents();
    clear_.request(clipboard());
    // Nothing of ours on offer is a change of ours too: a paste set before is over.
    holding_->rule.contentsSet(now(), FocusedReader::focused());
    return ++changeCount_;
}

std::optional<std::string> GtkPasteboard::string(std::string_view type) const {
    if (clear_.pending()) return std::nullopt;
    if (!PasteReaderRule::isTextType(type)) {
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
    if (!PasteReaderRule::isTextType(type)) {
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
    if (clear_.pending()) return {};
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
    clear_.cancel();
    nextContents();
    holding_->text = item.data(appkit::NSPasteboardTypeString).value_or("");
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
    if (owned) {
        holding_->onOffer = true;
        holding_->owner = XGetSelectionOwner(gdk_x11_get_default_xdisplay(), holding_->selection);
        holding_->rule.contentsSet(now(), FocusedReader::focused());
    } else {
        delete raw;
    }
    return owned;
}

void GtkPasteboard::noteOwner() const {
    if (holding_->onOffer && XGetSelectionOwner(gdk_x11_get_default_xdisplay(), holding_->selection) != holding_->owner)
        holding_->setTakenOver();
}

bool GtkPasteboard::takenOver() const {
    noteOwner();
    return holding_->takenOver;
}

bool GtkPasteboard::pasteOver() const {
    noteOwner();
    // Nothing of ours on offer (the text could not be offered): nothing to wait for.
    return !holding_->onOffer || holding_->rule.pasteOver(now());
}

appkit::PasteResult GtkPasteboard::pasteResult() const {
    noteOwner();
    return holding_->rule.pasteResult(now());
}

std::chrono::milliseconds GtkPasteboard::ownerChangeReads() const {
    const auto focused = FocusedReader::focused();
    const Window owner = XGetSelectionOwner(gdk_x11_get_default_xdisplay(), holding_->selection);
    // Without a window that takes the keys no reader is told apart.
    if (!focused || (owner != None && focused->client == FocusedReader::clientOf(owner))) return std::chrono::milliseconds(0);
    return appkit::PasteReaderRule::managersRead;
}

void GtkPasteboard::awaitPasteReader() {
    std::vector<appkit::PasteReaderRule::Asker> managers;
    if (const auto manager = FocusedReader::manager()) managers.push_back(*manager);
    holding_->rule.pasteStarts(holding_->onOffer ? holding_->text : std::string(), now(), FocusedReader::focused(), std::move(managers),
                               FocusedReader::inKeyboardWindow());
}

void GtkPasteboard::awaitPasteOver(std::chrono::steady_clock::time_point deadline) {
    // The restore may come meanwhile (the injector's look, where its jobs still run): that too ends it.
    turnLoopUntil([this] { return pasteOver(); }, deadline - handOverTime);
}

void GtkPasteboard::handOverContents(std::chrono::steady_clock::time_point deadline) {
    clear_.makeNow();
    // The convention keeps the clipboard only; another client's contents are its own to hand over.
    if (selection_ != Selection::clipboard) return;
    noteOwner();
    if (!holding_->onOffer) return;
    const auto handOverBy = deadline - answersPatience;
    handOverToClipboardManager(handOverBy);
    // A manager that keeps its own copy reads every new clipboard soon after it is set: it takes the
    // clipboard over with its last read once the app is gone, so the end waits for its read of the
    // user's copy (put back just now, at the end, or a moment before it).
    const auto holding = holding_;
    turnLoopUntil([&] { return holding->rule.handOverReady(now()); }, handOverBy);
    giveUp(deadline);
}

void GtkPasteboard::giveUp(std::chrono::steady_clock::time_point deadline) {
    if (!holding_->onOffer) return;
    // No request reaches the app after this; the server says so with a SelectionClear, which comes
    // after every request it routed here before. GTK drops the contents only once it handles that
    // clear, so each request before it is answered with them (the paste's reader's by the filter).
    Display* display = gdk_x11_get_default_xdisplay();
    XSetSelectionOwner(display, holding_->selection, None, CurrentTime);
    XSync(display, False);
    const auto holding = holding_;
    turnLoopUntil([&] { return !holding->onOffer; }, deadline);
}

}  // namespace desktop
