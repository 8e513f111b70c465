#pragma once
// The desktop's clipboard manager, as X clients know it: the owner of CLIPBOARD_MANAGER which, asked to
// SAVE_TARGETS, takes what the clipboard holds so that it outlives its owner. Other managers keep a
// copy of their own of every new clipboard and take the clipboard over when its owner goes.
#include <chrono>
#include <functional>

namespace desktop {

// Asks the manager to keep what the clipboard holds and turns the main loop (the manager reads the
// clipboard from this process meanwhile) until it says it has, or until `deadline`. Nothing without a
// manager, or once the deadline has passed.
void handOverToClipboardManager(std::chrono::steady_clock::time_point deadline);
// Turns the main loop until `done` says so, or until `deadline`.
void turnLoopUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

}  // namespace desktop
