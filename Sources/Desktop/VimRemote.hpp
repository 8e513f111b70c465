#pragma once
// Asking a running gvim what mode it is in, over the channel Vim's own `--remote-expr` uses on X.
//
// Debian's gvim pastes with Shift+Insert through the middle button's paste, which goes to the cursor in
// Insert mode (and to the command line's cursor in Command-line mode) but, in Normal mode, to the
// place of the last mouse click, or to the start of the file: the paste may only be pressed where the
// mode is known to be one of the first.
//
// The channel, as gvim answers on the wire:
// - The root window's STRING property VimRegistry lists the servers, each "<window in hex> <NAME>"
//   ended by a NUL. The window is the server's own (gvim's top-level window), and carries a STRING
//   property "Vim" (its version); entries of servers gone may stay behind.
// - A command is appended to the server window's STRING property "Comm":
//   "\0c\0-n <NAME>\0-E utf-8\0-s <expression>\0-r <reply window in hex> <serial>\0". A server answers
//   only commands that name it.
// - The answer is appended to the reply window's "Comm":
//   "\0r\0-E utf-8\0-s <serial>\0-r <result>\0", with "-c <code>\0" after a failed evaluation.
// Both properties are other programs' data, written by anyone on the display: they are read with a
// bound on their size, and what does not fit the format is passed over.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::vimremote {

struct Server {
    unsigned long window = 0;
    std::string name;
    bool operator==(const Server&) const = default;
};

// The servers the registry's bytes list, in its order: an entry that does not have the format (no
// window, a window id out of X's range, an empty name, control characters, no NUL at its end) is
// left out; at most maxServers of them.
std::vector<Server> parseRegistry(std::string_view bytes);
inline constexpr size_t maxServers = 64;
inline constexpr size_t maxRegistryBytes = 64 * 1024;

// The command that asks `server` to evaluate `expression` and answer on `replyWindow` with `serial`.
std::string command(std::string_view server, std::string_view expression, unsigned long replyWindow, uint32_t serial);

// The answer to the command of `serial` among the answers appended in `bytes`; nothing when there is
// none in the format.
struct Answer {
    std::string result;
    bool failed = false;  // the server could not evaluate the expression
    bool operator==(const Answer&) const = default;
};
std::optional<Answer> parseAnswer(std::string_view bytes, uint32_t serial);
inline constexpr size_t maxAnswerBytes = 4096;

// Whether Shift+Insert pastes at the cursor in this mode (as mode(1) names it): Insert mode, also with
// a completion menu or a CTRL-X sub-mode open (the paste ends them first), and Command-line mode, at
// the command line's cursor. Not Normal or Visual mode, not Insert mode's one Normal command
// (CTRL-O), nor Replace mode, where it overwrites the text after the cursor.
bool pastesAtCursor(std::string_view mode);

// How long the app waits for gvim to say its mode: it answers in milliseconds when idle.
inline constexpr auto patience = std::chrono::milliseconds(500);

// The mode of the Vim whose server belongs to the program of `window` (the same X client, or the same
// process where the server knows it); nothing when no such server answers within `wait`. Main thread:
// GDK's display is used to place the windows, a connection of its own to ask.
std::optional<std::string> modeOfProgramOf(unsigned long window, std::chrono::milliseconds wait = patience);

}  // namespace desktop::vimremote
