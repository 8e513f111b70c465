#pragma once
// The workspace: which application is in front, and opening folders and URLs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace appkit {

class NSWorkspace {
public:
    virtual ~NSWorkspace() = default;
    // The localized name of the frontmost application; nothing when there is none or it has no name.
    virtual std::optional<std::string> frontmostApplicationName() const = 0;
    // The localized name of the application whose window has the keyboard: where one program is
    // embedded in another's window (a terminal in a tabbing frame), the embedded one, while the
    // frontmost is the frame's. The frontmost application's name where nothing more is known.
    virtual std::optional<std::string> focusedApplicationName() const { return frontmostApplicationName(); }
    // Whether the program whose window has the keyboard pastes at its cursor with its paste keystroke
    // now: false where it says it would paste elsewhere, or cannot say in time (gvim outside Insert
    // mode pastes where the mouse clicked last). True where nothing is known against it.
    virtual bool focusedWindowPastesAtCursor() const { return true; }
    // Whether the frontmost application is this one (NSRunningApplication.current).
    virtual bool frontmostApplicationIsCurrent() const = 0;
    // Shows a folder in the file browser (or opens a file with its application).
    virtual bool open(const std::filesystem::path& file) = 0;
    // Opens a URL with the application that handles its scheme (settings panes included).
    virtual bool openURL(std::string_view url) = 0;
};

}  // namespace appkit
