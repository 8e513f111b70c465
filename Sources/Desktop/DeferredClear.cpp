#include "Desktop/DeferredClear.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <utility>

namespace desktop {

DeferredClear::~DeferredClear() { makeNow(); }

void DeferredClear::request(GtkClipboard* clipboard) {
    if (pending_) return;
    pending_ = true;
    clipboard_ = clipboard;
    ownerAtClear_ = XGetSelectionOwner(gdk_x11_get_default_xdisplay(), gdk_x11_atom_to_xatom(gtk_clipboard_get_selection(clipboard)));
    source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) {
            static_cast<DeferredClear*>(self)->source_ = 0;
            static_cast<DeferredClear*>(self)->makeNow();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void DeferredClear::cancel() {
    pending_ = false;
    if (source_) g_source_remove(std::exchange(source_, 0u));
}

void DeferredClear::makeNow() {
    if (source_) g_source_remove(std::exchange(source_, 0u));
    if (!std::exchange(pending_, false)) return;
    gtk_clipboard_clear(clipboard_);
    // Owned by another client, the selection is emptied by giving it no owner at all; a newer owner
    // (the user copied since) keeps it.
    const GdkAtom atom = gtk_clipboard_get_selection(clipboard_);
    if (ownerAtClear_ != None && XGetSelectionOwner(gdk_x11_get_default_xdisplay(), gdk_x11_atom_to_xatom(atom)) == ownerAtClear_)
        gtk_selection_owner_set(nullptr, atom, GDK_CURRENT_TIME);
}

}  // namespace desktop
