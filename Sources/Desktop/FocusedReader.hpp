#pragma once
// The X clients a paste tells apart, as the X server knows them. A paste goes to the window with the
// keyboard focus (or, with the focus following the pointer, the window under it); a plug embedded in
// that window owns a window inside its top-level window; the desktop's clipboard manager owns
// CLIPBOARD_MANAGER. Connections are told apart by the bits of a window id that name their client, and
// their processes by the X-Resource extension, which knows the process of each local client (from its
// socket's credentials: none for a client over TCP or from another PID namespace); a process's
// executable is the file /proc says it runs (none for another user's process). What is made of them is
// PasteReaderRule's.
#include <optional>
#include <vector>

#include "Platform/AppKit/PasteReaderRule.hpp"

namespace desktop {

class FocusedReader {
public:
    using Asker = appkit::PasteReaderRule::Asker;
    // The window keys go to: the focused one, or with the focus following the pointer the innermost one
    // under it (not a window manager's frame). None (0) when there is none but the root. Call it inside
    // an X error trap: the windows may go while it looks.
    static unsigned long keyboardWindow();
    // The X client whose window `window` is.
    static unsigned long clientOf(unsigned long window);
    // That client, and its process where the server can tell. A client of this process is told apart
    // by its connection only: its process would make one program of every connection of the app's own
    // (the app reads and keys none of its windows; a test of the pasteboard does, on connections of
    // its own).
    static Asker askerOf(unsigned long window);
    // The client of the window keys go to; none when no window but the root has them.
    static std::optional<Asker> focused();
    // The clients that own a window inside the top-level window of the window keys go to (the one the
    // window manager manages, else the root's child): the window's own, and an embedded plug's.
    static std::vector<Asker> inKeyboardWindow();
    // The client that owns CLIPBOARD_MANAGER, if any.
    static std::optional<Asker> manager();
};

}  // namespace desktop
