#include "Desktop/TrayStatusBar.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace desktop {

namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// Whatever the indicator puts on its XEmbed icon (at once or later), the icon shows the coloured
// drawing of the indicator's current state.
void showInColour(GtkStatusIcon* icon, GParamSpec*, gpointer data) {
    auto* indicator = static_cast<AppIndicator*>(data);
    const char* symbolic = app_indicator_get_icon(indicator);
    if (!symbolic) return;
    const char* coloured = trayColourIconName(symbolic);
    const bool shown = gtk_status_icon_get_storage_type(icon) == GTK_IMAGE_ICON_NAME &&
                       g_strcmp0(gtk_status_icon_get_icon_name(icon), coloured) == 0;
    if (shown) return;
    gtk_status_icon_set_from_icon_name(icon, coloured);
}

GtkStatusIcon* (*stockFallback)(AppIndicator*) = nullptr;

GtkStatusIcon* fallBackInColour(AppIndicator* indicator) {
    GtkStatusIcon* icon = stockFallback ? stockFallback(indicator) : nullptr;
    if (!icon) return icon;
    g_signal_connect_object(icon, "notify", G_CALLBACK(showInColour), indicator, GConnectFlags(0));
    showInColour(icon, nullptr, indicator);
    return icon;
}
G_GNUC_END_IGNORE_DEPRECATIONS

// The indicator's XEmbed icon, made where no status-notifier host takes the item, is drawn in colour:
// the symbolic icons a panel recolours are drawn there in the colours the tray publishes, and without
// them (tint2 publishes none) in the theme's dark text colour, unseen on a dark tray. The indicator
// makes that icon through its class; the class is kept for the process, so the change holds.
AppIndicator* newIndicator(const char* id, const char* iconName) {
    static const bool patched = [] {
        auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
        stockFallback = klass->fallback;
        klass->fallback = fallBackInColour;
        return true;
    }();
    (void)patched;
    return app_indicator_new(id, iconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
}

class TrayStatusItem : public appkit::NSStatusItem, public std::enable_shared_from_this<TrayStatusItem> {
public:
    explicit TrayStatusItem(appkit::CGFloat length) : NSStatusItem(length) {
        indicator_ = newIndicator("quorvel", trayIconName("mic.fill"));
        if (const auto icons = iconThemePath()) {
            // The icon drawn here where no panel takes the item (an XEmbed icon) comes from this
            // process's icon theme. The indicator's own search of that theme for the folder reads past
            // the end of its list when the folder is missing: it is put there first.
            GtkIconTheme* theme = gtk_icon_theme_get_default();
            gchar** paths = nullptr;
            gint count = 0;
            gtk_icon_theme_get_search_path(theme, &paths, &count);
            if (!paths || !g_strv_contains(paths, icons->c_str())) gtk_icon_theme_append_search_path(theme, icons->c_str());
            g_strfreev(paths);
            app_indicator_set_icon_theme_path(indicator_, icons->c_str());
        }
        app_indicator_set_title(indicator_, "Quorvel");
        // An indicator without a menu is not shown at all.
        GtkWidget* placeholder = gtk_menu_new();
        app_indicator_set_menu(indicator_, GTK_MENU(placeholder));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    ~TrayStatusItem() override {
        if (rebuild_) g_source_remove(rebuild_);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
    }

    void setImage(appkit::NSImage image) override {
        app_indicator_set_icon_full(indicator_, trayIconName(image.symbolName), image.accessibilityDescription.c_str());
        NSStatusItem::setImage(std::move(image));
    }

    void setMenu(std::shared_ptr<appkit::NSMenu> menu) override {
        NSStatusItem::setMenu(menu);
        observe(menu);
        scheduleRebuild();
    }

private:
    void observe(const std::shared_ptr<appkit::NSMenu>& menu) {
        if (!menu) return;
        menu->setOnChange([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->scheduleRebuild();
        });
        for (auto& item : menu->items()) observe(item->submenu());
    }

    // Coalesced, and never while a GTK item's own activation is still on the stack.
    void scheduleRebuild() {
        if (rebuild_) return;
        rebuild_ = g_idle_add(
            [](gpointer data) -> gboolean {
                auto* self = static_cast<TrayStatusItem*>(data);
                self->rebuild_ = 0;
                self->rebuild();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void rebuild() {
        if (!menu()) return;
        observe(menu());  // submenus set after the menu was attached
        GtkWidget* built = buildMenu(*menu());
        app_indicator_set_menu(indicator_, GTK_MENU(built));
    }

    static GtkWidget* buildMenu(const appkit::NSMenu& menu) {
        GtkWidget* gtkMenu = gtk_menu_new();
        for (const auto& item : menu.items()) {
            GtkWidget* widget;
            if (item->isSeparatorItem()) {
                widget = gtk_separator_menu_item_new();
            } else if (item->representedObject().has_value()) {
                // Items that carry a value are choices: they show their on/off state.
                widget = gtk_check_menu_item_new_with_label(item->title().c_str());
                gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(widget), TRUE);
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->state() == appkit::NSControlStateValue::on);
            } else {
                widget = gtk_menu_item_new_with_label(item->title().c_str());
            }
            if (item->submenu()) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), buildMenu(*item->submenu()));
            if (item->hasAction()) {
                // The widget keeps the item alive; the choice runs in a later turn, after GTK is done
                // with the widget (the action may rebuild this very menu).
                auto* held = new std::shared_ptr<appkit::NSMenuItem>(item);
                g_object_set_data_full(G_OBJECT(widget), "quorvel-item", held,
                                       [](gpointer data) { delete static_cast<std::shared_ptr<appkit::NSMenuItem>*>(data); });
                g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* widget, gpointer) {
                                     auto* held = static_cast<std::shared_ptr<appkit::NSMenuItem>*>(
                                         g_object_get_data(G_OBJECT(widget), "quorvel-item"));
                                     if (!held) return;
                                     auto* pending = new std::shared_ptr<appkit::NSMenuItem>(*held);
                                     g_idle_add_full(
                                         G_PRIORITY_DEFAULT,
                                         [](gpointer data) -> gboolean {
                                             (*static_cast<std::shared_ptr<appkit::NSMenuItem>*>(data))->performAction();
                                             return G_SOURCE_REMOVE;
                                         },
                                         pending, [](gpointer data) { delete static_cast<std::shared_ptr<appkit::NSMenuItem>*>(data); });
                                 }),
                                 nullptr);
            }
            gtk_widget_show(widget);
            gtk_menu_shell_append(GTK_MENU_SHELL(gtkMenu), widget);
        }
        return gtkMenu;
    }

    AppIndicator* indicator_ = nullptr;
    guint rebuild_ = 0;
};

}  // namespace

const char* trayIconName(const std::string& symbolName) {
    if (symbolName == "mic.badge.plus") return "quorvel-recording-symbolic";
    if (symbolName == "ellipsis.circle") return "quorvel-transcribing-symbolic";
    return "quorvel-symbolic";
}

const char* trayColourIconName(const std::string& iconName) {
    if (iconName == trayIconName("mic.badge.plus")) return "quorvel-tray-recording";
    if (iconName == trayIconName("ellipsis.circle")) return "quorvel-tray-transcribing";
    return "quorvel-tray";
}

std::optional<std::filesystem::path> iconThemePath() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::weakly_canonical(QUORVEL_ICON_THEME_PATH, error);
    if (error || !std::filesystem::is_directory(folder / "hicolor", error)) return std::nullopt;
    return folder;
}

std::shared_ptr<appkit::NSStatusItem> TrayStatusBar::statusItem(appkit::CGFloat length) {
    return std::make_shared<TrayStatusItem>(length);
}

}  // namespace desktop
