#pragma once
// The X clients a paste tells apart. A paste goes to the window with the keyboard focus (or, with the
// focus following the pointer, the window under it); the desktop's clipboard manager owns
// CLIPBOARD_MANAGER. Clients are told apart by the bits of a window id that name its client.
#include <optional>

namespace desktop {

class FocusedReader {
public:
    // The X client whose window `window` is.
    static unsigned long clientOf(unsigned long window);
    // The client of the window keys go to; none when no window but the root has them.
    static std::optional<unsigned long> focusedClient();
    // The client that owns CLIPBOARD_MANAGER, if any.
    static std::optional<unsigned long> managerClient();
};

}  // namespace desktop
