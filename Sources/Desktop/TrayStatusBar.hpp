#pragma once
// The status bar as a tray icon (StatusNotifierItem through AyatanaAppIndicator, which falls back to
// an XEmbed icon where no watcher runs). The item's menu is mirrored into a GTK menu, rebuilt in a
// later turn of the loop whenever the menu or one of its items changes. The icons are the app's own,
// with their folder given to the panel, so they show whatever icon theme the desktop uses: monochrome
// for a panel to draw in its colour, and in full colour for the XEmbed icon.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/AppKit/NSStatusBar.hpp"

namespace desktop {

class TrayStatusBar : public appkit::NSStatusBar {
public:
    std::shared_ptr<appkit::NSStatusItem> statusItem(appkit::CGFloat length) override;
};

// The name of the app's own icon for one of its symbol names: monochrome, drawn in the panel's colour.
const char* trayIconName(const std::string& symbolName);

// The full-colour drawing of one of those icons (by its name), seen on dark and light trays alike: the
// XEmbed icon shows it, as such a tray may publish no colours to draw a monochrome icon in.
const char* trayColourIconName(const std::string& iconName);

// The folder of the app's icons (a hicolor theme of their own) in the tree it was built from; nothing
// when that tree is gone, and then the icons installed under the XDG data folders are found by name.
std::optional<std::filesystem::path> iconThemePath();

// The app's icon (for its desktop entry and notifications).
inline constexpr const char* appIconName = "quorvel";

}  // namespace desktop
