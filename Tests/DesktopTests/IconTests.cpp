// The app's icons on a desktop whose icon theme knows none of them: a panel looks the tray icon up in
// its theme, falls back to hicolor, and also searches the folder the item names; each of the three
// states must be found there and drawn, in one colour, as a symbolic icon is.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Desktop/TrayStatusBar.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "Platform/AppKit/NSImage.hpp"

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

// A system tray as the XEmbed protocol has it (tint2's, on openbox): a black panel that owns the tray
// selection and publishes no colours for symbolic icons, over a connection of its own. Icons that ask
// to dock are put into the panel at their size.
class BlackTray {
public:
    static constexpr int iconSize = 24;

    explicit BlackTray(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {
        if (!display_) return;
        const int screen = DefaultScreen(display_);
        panel_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 100, 100, 4 * iconSize, iconSize, 0, 0,
                                     BlackPixel(display_, screen));
        XSelectInput(display_, panel_, SubstructureNotifyMask);
        XMapWindow(display_, panel_);
        const Atom selection = XInternAtom(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
        XSetSelectionOwner(display_, selection, panel_, CurrentTime);
        const long horizontal = 0;
        XChangeProperty(display_, panel_, XInternAtom(display_, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&horizontal), 1);
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = RootWindow(display_, screen);
        manager.xclient.message_type = XInternAtom(display_, "MANAGER", False);
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = static_cast<long>(selection);
        manager.xclient.data.l[2] = static_cast<long>(panel_);
        XSendEvent(display_, RootWindow(display_, screen), False, StructureNotifyMask, &manager);
        XSync(display_, False);
    }
    ~BlackTray() {
        if (display_) XCloseDisplay(display_);
    }
    bool isRunning() const { return display_ != nullptr; }

    // Serves the tray's requests; true once an icon is docked.
    bool serve() {
        const Atom opcode = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != ClientMessage || event.xclient.message_type != opcode || event.xclient.data.l[1] != 0) continue;
            icon_ = static_cast<Window>(event.xclient.data.l[2]);
            // Back to the root when the tray goes, as an embedder does, so the icon's window lives on.
            XAddToSaveSet(display_, icon_);
            XReparentWindow(display_, icon_, panel_, 0, 0);
            XResizeWindow(display_, icon_, iconSize, iconSize);
            XMapWindow(display_, icon_);
            XEvent embedded{};
            embedded.xclient.type = ClientMessage;
            embedded.xclient.window = icon_;
            embedded.xclient.message_type = XInternAtom(display_, "_XEMBED", False);
            embedded.xclient.format = 32;
            embedded.xclient.data.l[0] = CurrentTime;
            embedded.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
            embedded.xclient.data.l[3] = static_cast<long>(panel_);
            XSendEvent(display_, icon_, False, NoEventMask, &embedded);
            XSync(display_, False);
        }
        return icon_ != None;
    }

    // The docked icon's place in the panel as the screen shows it: how many pixels stand out from the
    // panel's black, and all of them, to tell one drawing from another.
    struct Look {
        int visible = 0;
        std::vector<unsigned long> pixels;
    };
    Look look() {
        Look seen;
        XImage* image = XGetImage(display_, panel_, 0, 0, iconSize, iconSize, AllPlanes, ZPixmap);
        if (!image) return seen;
        for (int y = 0; y < iconSize; ++y)
            for (int x = 0; x < iconSize; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                seen.pixels.push_back(pixel);
                seen.visible += std::max({(pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF}) >= 64;
            }
        XDestroyImage(image);
        return seen;
    }

private:
    Display* display_ = nullptr;
    Window panel_ = None;
    Window icon_ = None;
};

// Without a status-notifier host the item is an XEmbed icon. On a dark tray that gives no colours a
// symbolic icon is drawn in the theme's dark text colour: each state must still be seen.
TEST(Icons, OnABlackXEmbedTrayWithoutColourHintsEveryStateIsSeen) {
    REQUIRE_DESKTOP();
    // No session bus, so no status-notifier host: the item falls back to the XEmbed tray.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    BlackTray tray(desktoptest::desktopSession()->name());
    ASSERT_TRUE(tray.isRunning());
    desktop::TrayStatusBar bar;
    auto item = bar.statusItem(-1);
    item->setImage(appkit::NSImage::systemSymbol("mic.fill", "Quorvel"));
    ASSERT_TRUE(desktoptest::spinUntil([&] { return tray.serve(); }, std::chrono::seconds(5))) << "the icon never docked";
    std::vector<unsigned long> before;
    for (auto [symbol, description] : {std::pair{"mic.fill", "Quorvel"}, std::pair{"mic.badge.plus", "Recording"},
                                       std::pair{"ellipsis.circle", "Transcribing"}}) {
        SCOPED_TRACE(symbol);
        item->setImage(appkit::NSImage::systemSymbol(symbol, description));
        // Drawn within a few turns of the loop: a drawing of its own that stands out from the black.
        BlackTray::Look seen;
        desktoptest::spinUntil(
            [&] {
                tray.serve();
                seen = tray.look();
                return seen.pixels != before && seen.visible >= 30;
            },
            std::chrono::seconds(2));
        EXPECT_GE(seen.visible, 30) << "the icon is not seen on the black tray";
        EXPECT_NE(seen.pixels, before) << "the state's own icon is not drawn";
        before = seen.pixels;
    }
    // The item goes first, while the tray still holds its icon.
    item.reset();
    desktoptest::spinFor(std::chrono::milliseconds(200));
}

}  // namespace
