#include "Desktop/GtkDialogs.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <cstdio>

#include "Desktop/KeyCodes.hpp"
#include "Desktop/TrayStatusBar.hpp"
#include "Platform/AppKit/Views.hpp"

namespace desktop {

namespace {

GtkMessageType messageType(appkit::NSAlertStyle style) {
    switch (style) {
        case appkit::NSAlertStyle::informational: return GTK_MESSAGE_INFO;
        case appkit::NSAlertStyle::critical: return GTK_MESSAGE_ERROR;
        case appkit::NSAlertStyle::warning: break;
    }
    return GTK_MESSAGE_WARNING;
}

gboolean onKeyPress(GtkWidget*, GdkEventKey* key, gpointer data) {
    auto* dialogs = static_cast<GtkDialogs*>(data);
    if (isModifierKeysym(key->keyval)) return FALSE;
    // A key is its place on the keyboard, whatever the layout prints on it.
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return FALSE;
    const auto keyCode = KeyboardMap(gdk_x11_display_get_xdisplay(display)).keyCodeOf(key->hardware_keycode);
    if (!keyCode || *keyCode > 0xFFFF) return FALSE;
    const appkit::NSEvent event{appkit::NSEventType::keyDown, static_cast<uint16_t>(*keyCode), flagsForXModifiers(key->state)};
    return dialogs->deliver(event) ? FALSE : TRUE;
}

}  // namespace

appkit::NSModalResponse GtkDialogs::runModal(const appkit::NSAlert& alert) {
    // The menu still works while a dialog is up: the same dialog asked for again is the one on screen,
    // brought to the front, not a second one below which the first would take every key.
    if (auto open = running_.find(alert.messageText); open != running_.end()) {
        gtk_window_present(GTK_WINDOW(open->second));
        return NSModalResponseAbort;
    }
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, messageType(alert.alertStyle), GTK_BUTTONS_NONE,
                                               "%s", alert.messageText.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Quorvel");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // The first button is the default and sits at the trailing end, as GTK places primary buttons.
    std::vector<std::string> buttons = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    for (size_t i = buttons.size(); i-- > 0;)
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);

    auto field = std::dynamic_pointer_cast<appkit::NSTextField>(alert.accessoryView);
    if (field && field->isEditable) {
        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_placeholder_text(GTK_ENTRY(entry), field->placeholderString.c_str());
        gtk_entry_set_text(GTK_ENTRY(entry), field->stringValue().c_str());
        gtk_entry_set_alignment(GTK_ENTRY(entry), field->alignment == appkit::NSTextAlignment::center ? 0.5f : 0.0f);
        gtk_widget_set_size_request(entry, static_cast<gint>(field->frame.size.width), static_cast<gint>(field->frame.size.height));
        gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry, FALSE, FALSE, 0);
        gtk_widget_show(entry);
        field->onChange = [entry, weak = std::weak_ptr<appkit::NSTextField>(field)] {
            if (auto live = weak.lock()) gtk_entry_set_text(GTK_ENTRY(entry), live->stringValue().c_str());
        };
    } else if (field) {
        // A field the user only reads (the hotkey dialog's chord, or why it cannot serve) wraps its
        // text in a frame of the field's width, so a long reason is shown whole, not cut at the edge.
        GtkWidget* frame = gtk_frame_new(nullptr);
        GtkWidget* label = gtk_label_new(nullptr);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
        const bool centred = field->alignment == appkit::NSTextAlignment::center;
        gtk_label_set_justify(GTK_LABEL(label), centred ? GTK_JUSTIFY_CENTER : GTK_JUSTIFY_LEFT);
        gtk_label_set_xalign(GTK_LABEL(label), centred ? 0.5f : 0.0f);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 1);  // wraps at the frame's width, not the text's
        gtk_widget_set_margin_start(label, 6);
        gtk_widget_set_margin_end(label, 6);
        gtk_widget_set_margin_top(label, 4);
        gtk_widget_set_margin_bottom(label, 4);
        gtk_container_add(GTK_CONTAINER(frame), label);
        gtk_widget_set_size_request(frame, static_cast<gint>(field->frame.size.width), static_cast<gint>(field->frame.size.height));
        gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), frame, FALSE, FALSE, 0);
        gtk_widget_show_all(frame);
        // The placeholder, dimmed, until the field has text.
        const auto show = [label, placeholder = field->placeholderString](const std::string& text) {
            gtk_label_set_text(GTK_LABEL(label), text.empty() ? placeholder.c_str() : text.c_str());
            GtkStyleContext* style = gtk_widget_get_style_context(label);
            if (text.empty())
                gtk_style_context_add_class(style, GTK_STYLE_CLASS_DIM_LABEL);
            else
                gtk_style_context_remove_class(style, GTK_STYLE_CLASS_DIM_LABEL);
        };
        show(field->stringValue());
        field->onChange = [show, weak = std::weak_ptr<appkit::NSTextField>(field)] {
            if (auto live = weak.lock()) show(live->stringValue());
        };
    }
    // Key presses reach the monitors before the dialog's own keys (Return, Escape) act.
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(onKeyPress), this);

    running_.emplace(alert.messageText, dialog);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    running_.erase(alert.messageText);
    if (field) field->onChange = nullptr;
    gtk_widget_destroy(dialog);
    if (response >= 0 && static_cast<size_t>(response) < buttons.size()) return appkit::NSAlertFirstButtonReturn + response;
    return NSModalResponseAbort;
}

appkit::EventMonitoring::MonitorID GtkDialogs::addLocalMonitorForEvents(appkit::NSEventMask mask, Handler handler) {
    const MonitorID id = next_++;
    monitors_.emplace(id, Monitor{mask, std::move(handler)});
    return id;
}

std::optional<appkit::NSEvent> GtkDialogs::deliver(const appkit::NSEvent& event) {
    std::optional<appkit::NSEvent> current = event;
    const auto bit = appkit::NSEventMask{1} << static_cast<uint32_t>(event.type);
    // A copy: a handler may remove monitors.
    auto monitors = monitors_;
    for (auto& [id, monitor] : monitors) {
        if (!(monitor.mask & bit)) continue;
        current = monitor.handler(*current);
        if (!current) return std::nullopt;
    }
    return current;
}

LibnotifyNotificationCenter::LibnotifyNotificationCenter() { ready_ = notify_init("Quorvel"); }

LibnotifyNotificationCenter::~LibnotifyNotificationCenter() {
    if (ready_) notify_uninit();
}

void LibnotifyNotificationCenter::deliver(const notifications::NSUserNotification& notification) {
    GError* error = nullptr;
    bool shown = false;
    if (ready_) {
        // The icon by its file where the build's tree has it, so it shows without being installed.
        const auto icons = iconThemePath();
        const std::string icon =
            icons ? (*icons / "hicolor/scalable/apps" / (std::string(appIconName) + ".svg")).string() : appIconName;
        NotifyNotification* note =
            notify_notification_new(notification.title.c_str(), notification.informativeText.c_str(), icon.c_str());
        shown = notify_notification_show(note, &error);
        g_object_unref(note);
    }
    if (!shown && !warned_) {
        warned_ = true;
        std::fprintf(stderr, "[Quorvel] Notification not shown (%s): %s\n", error ? error->message : "no notification service",
                     notification.title.c_str());
    }
    if (error) g_error_free(error);
}

}  // namespace desktop
