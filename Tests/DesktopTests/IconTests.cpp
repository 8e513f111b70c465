// The app's icons on a desktop whose icon theme knows none of them: a panel looks the tray icon up in
// its theme, falls back to hicolor, and also searches the folder the item names; each of the three
// states must be found there and drawn, in one colour, as a symbolic icon is.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <set>
#include <string>

#include "Desktop/TrayStatusBar.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"

namespace {

TEST(Icons, EveryStateAndTheAppResolveWithOnlyTheHicolorFallbackTheme) {
    REQUIRE_DESKTOP();
    const auto folder = desktop::iconThemePath();
    ASSERT_TRUE(folder) << "the app's icon folder is missing from its tree";
    // A theme of the user's that is not there (Adwaita is absent), and no hicolor but the app's own.
    GtkIconTheme* theme = gtk_icon_theme_new();
    const gchar* paths[] = {folder->c_str()};
    gtk_icon_theme_set_search_path(theme, paths, 1);
    gtk_icon_theme_set_custom_theme(theme, "Adwaita");

    std::set<std::string> files;
    for (const char* symbol : {"mic.fill", "mic.badge.plus", "ellipsis.circle"}) {
        SCOPED_TRACE(symbol);
        GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, desktop::trayIconName(symbol), 16, GtkIconLookupFlags(0));
        ASSERT_TRUE(info) << desktop::trayIconName(symbol) << " is not found";
        files.insert(gtk_icon_info_get_filename(info));
        EXPECT_TRUE(gtk_icon_info_is_symbolic(info)) << "drawn in the panel's colour";
        // Drawn as a dark panel draws it: every visible pixel in its foreground colour.
        const GdkRGBA white{1, 1, 1, 1};
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gtk_icon_info_load_symbolic(info, &white, nullptr, nullptr, nullptr, nullptr, &error);
        ASSERT_TRUE(pixbuf) << (error ? error->message : "");
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 16);
        ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        int visible = 0;
        for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
            for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
                const guchar* p = pixels + y * stride + x * 4;
                if (p[3] < 128) continue;
                ++visible;
                EXPECT_GE(std::min({p[0], p[1], p[2]}), 240) << x << "," << y;
            }
        EXPECT_GT(visible, 16);
        g_object_unref(pixbuf);
        g_object_unref(info);
    }
    EXPECT_EQ(files.size(), 3u) << "each state has its own icon";

    GtkIconInfo* app = gtk_icon_theme_lookup_icon(theme, desktop::appIconName, 48, GtkIconLookupFlags(0));
    ASSERT_TRUE(app);
    GdkPixbuf* pixbuf = gtk_icon_info_load_icon(app, nullptr);
    EXPECT_TRUE(pixbuf);
    if (pixbuf) g_object_unref(pixbuf);
    g_object_unref(app);
    g_object_unref(theme);
}

}  // namespace
