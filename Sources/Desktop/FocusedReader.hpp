#pragma once
// Who has read the contents a selection offers, and whether the window a paste went to is among them.
// A paste goes to the window with the keyboard focus (or, with the focus following the pointer, the
// window under it); its X client is the reader awaited. A clipboard manager reads every new clipboard
// at once, long before a busy window asks, so its reads do not count then. Clients are told apart by
// the bits of a window id that name its client.
#include <cstdint>
#include <optional>
#include <vector>

namespace desktop {

class FocusedReader {
public:
    // From now on only the focused window's client counts as a reader (any, when no window has the
    // focus); reads so far are forgotten. `selection` is the X atom whose owner is this process.
    void await(unsigned long selection);
    // A reader was handed the contents: the X window that asked, or none for a reader in this process
    // (which reads without asking X).
    void noteRead(std::optional<unsigned long> requestor);
    // A read by the awaited reader, or, while none is awaited, by anyone.
    bool hasRead() const;
    // The X client awaited, when it is another one than this process.
    std::optional<unsigned long> awaitedClient() const;
    // The X client whose window `window` is.
    static unsigned long clientOf(unsigned long window);

private:
    int64_t reads_ = 0;
    bool awaiting_ = false;
    std::optional<unsigned long> reader_;       // the X client awaited; none: any reader
    std::vector<unsigned long> readClients_;    // X clients handed the contents since
    unsigned long ownClient_ = 0;               // this process's X client, as the selection's owner
};

}  // namespace desktop
