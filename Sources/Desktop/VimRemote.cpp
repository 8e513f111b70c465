/*
 * Asks a running gvim for its mode over Vim's X remote channel. modeOfProgramOf finds the servers
 * that belong to a window's program by reading the root's VimRegistry (stringProperty, then
 * parseRegistry) and keeping entries whose owner matches and whose window carries "Vim". It
 * appends a command built by command to each server's "Comm", then waits for PropertyNotify on a
 * window of its own, reading and deleting its "Comm" and matching the answers with parseAnswer by
 * serial. The parsers do no X I/O; the only state shared across calls is the static serial
 * counter.
 */
#include "Desktop/VimRemote.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "Desktop/FocusedReader.hpp"

namespace desktop::vimremote {

namespace {

// X resource ids have their top three bits clear.
constexpr unsigned long maxWindowId = 0x1FFFFFFF;
constexpr size_t maxNameBytes = 255;
// A program has one server; a few entries of the same program are stale ones left beside it.
constexpr size_t maxAsked = 4;

// Takes up to 8 hex digits without a prefix, all of which must be consumed: "3a00004" gives
// 0x3a00004, while "0x1" stops after "0" and is rejected, as are "0" and "20000000" (above
// maxWindowId).
std::optional<unsigned long> hexWindow(std::string_view digits) {
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    unsigned long window = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), window, 16);
    if (error != std::errc() || end != digits.data() + digits.size() || window == 0 || window > maxWindowId) return std::nullopt;
    return window;
}

// Rejects control bytes and DEL only; bytes of 0x80 and up pass, so UTF-8 names are kept.
bool printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7F; });
}

// The NUL-ended pieces of `bytes`; what follows the last NUL is not one.
std::vector<std::string_view> pieces(std::string_view bytes) {
    // "\0r\0-s 7" gives ["", "r"]: a leading NUL yields an empty first piece, which parseAnswer
    // relies on to find records, and the unended "-s 7" is dropped.
    std::vector<std::string_view> found;
    for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string_view::npos; start = end + 1)
        found.push_back(bytes.substr(start, end - start));
    return found;
}

}  // namespace

std::vector<Server> parseRegistry(std::string_view bytes) {
    std::vector<Server> servers;
    // Cutting at the bound before splitting means an entry broken by the cut has no NUL and is
    // dropped, not read short.
    for (const auto piece : pieces(bytes.substr(0, maxRegistryBytes))) {
        if (servers.size() == maxServers) break;
        const size_t space = piece.find(' ');
        if (space == std::string_view::npos) continue;
        const auto window = hexWindow(piece.substr(0, space));
        // The name is everything after the first space, so it may contain spaces itself.
        const auto name = piece.substr(space + 1);
        if (!window || name.empty() || name.size() > maxNameBytes || !printable(name)) continue;
        servers.push_back({*window, std::string(name)});
    }
    return servers;
}

// For server "GVIM", reply window 0x1a00003 and serial 7 this gives "\0c\0-n GVIM\0-E utf-8\0-s
// mode(1)\0-r 1a00003 7\0"; the window is in lowercase hex without a prefix, which 16 characters
// always hold.
std::string command(std::string_view server, std::string_view expression, unsigned long replyWindow, uint32_t serial) {
    std::array<char, 16> hex{};
    const auto hexEnd = std::to_chars(hex.data(), hex.data() + hex.size(), replyWindow, 16).ptr;
    // The length is given because the literal holds NULs; the pointer-only constructor would stop
    // at the first one.
    std::string bytes("\0c\0", 3);
    bytes.append("-n ").append(server).push_back('\0');
    bytes.append("-E utf-8").push_back('\0');
    bytes.append("-s ").append(expression).push_back('\0');
    bytes.append("-r ").append(hex.data(), hexEnd).append(" ").append(std::to_string(serial)).push_back('\0');
    return bytes;
}

// "\0r\0-E utf-8\0-s 7\0-r i\0" splits into ["", "r", "-E utf-8", "-s 7", "-r i"]; from at 0, "-E"
// is skipped, ofSerial is "7" and result "i", giving {"i", false} for serial 7.
std::optional<Answer> parseAnswer(std::string_view bytes, uint32_t serial) {
    const auto all = pieces(bytes.substr(0, maxAnswerBytes));
    const std::string wanted = std::to_string(serial);
    // A record is an empty piece, its kind, then its fields ("-s 7"); only answers ("r") count.
    for (size_t at = 0; at + 1 < all.size(); ++at) {
        if (!all[at].empty() || all[at + 1] != "r") continue;
        // Each field once: a record that repeats one is not the server's.
        std::optional<std::string_view> ofSerial, result, code;
        bool wellFormed = true;
        size_t field = at + 2;
        for (; field < all.size() && !all[field].empty(); ++field) {
            const auto piece = all[field];
            // A field must be "-x" or "-x " plus a value; a bad one taints the record, but
            // scanning goes on to find where the record ends.
            if (piece.size() < 2 || piece[0] != '-' || (piece.size() > 2 && piece[2] != ' ')) {
                wellFormed = false;
                continue;
            }
            auto* slot = piece[1] == 's' ? &ofSerial : piece[1] == 'r' ? &result : piece[1] == 'c' ? &code : nullptr;
            if (!slot) continue;  // a field this client does not use (the encoding)
            if (*slot) wellFormed = false;
            *slot = piece.size() > 3 ? piece.substr(3) : std::string_view();
        }
        // A "-c 0" code is not a failure; only a nonzero or empty code marks one.
        if (wellFormed && ofSerial == wanted && result)
            return Answer{std::string(*result), code && *code != "0"};
        // After the loop's increment this lands on the empty piece that ended the record, which
        // may open the next one.
        at = field - 1;
    }
    return std::nullopt;
}

// Exact mode(1) strings only: "ix" is matched but "ix" followed by more letters is not.
bool pastesAtCursor(std::string_view mode) { return mode == "i" || mode == "ic" || mode == "ix" || mode == "c"; }

namespace {

using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

// With onlyIfExists the server returns None for a name never interned instead of creating it.
xcb_atom_t atom(xcb_connection_t* connection, std::string_view name, bool onlyIfExists) {
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, onlyIfExists, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t found = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return found;
}

// The window's STRING property (8-bit), up to `limit` bytes; nothing when it has none of that kind
// or is gone.
std::optional<std::string> stringProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, size_t limit,
                                          bool remove = false) {
    // The length is asked in 4-byte units, rounded up (4096 bytes is 1024 units), then clipped to
    // `limit`; with `remove`, X deletes the property only when the read reached its end and the
    // type matched.
    auto* reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, remove, window, property, XCB_ATOM_STRING, 0, static_cast<uint32_t>((limit + 3) / 4)),
        nullptr);
    std::optional<std::string> bytes;
    if (reply && reply->type == XCB_ATOM_STRING && reply->format == 8) {
        const auto length = std::min<size_t>(static_cast<size_t>(xcb_get_property_value_length(reply)), limit);
        bytes.emplace(static_cast<const char*>(xcb_get_property_value(reply)), length);
    }
    free(reply);
    return bytes;
}

// The servers of the registry that belong to the program of `window`.
std::vector<Server> serversOfProgram(xcb_connection_t* connection, unsigned long window, xcb_atom_t vimAtom) {
    // No atom means no server ever registered on this display, and this lookup does not create it.
    const xcb_atom_t registry = atom(connection, "VimRegistry", true);
    if (registry == XCB_ATOM_NONE) return {};
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const auto listed = stringProperty(connection, root, registry, maxRegistryBytes);
    if (!listed) return {};
    const auto program = FocusedReader::askerOf(window);
    std::vector<Server> found;
    for (auto& server : parseRegistry(*listed)) {
        if (found.size() == maxAsked) break;
        const auto owner = FocusedReader::askerOf(server.window);
        // A process of zero is treated as unknown, so only a known, equal process counts besides
        // the same client.
        const bool same = owner.client == program.client || (owner.process && owner.process == program.process);
        // A window of that program without the mark of a Vim server is not one (an entry left behind).
        if (same && stringProperty(connection, server.window, vimAtom, 64)) found.push_back(std::move(server));
    }
    return found;
}

}  // namespace

std::optional<std::string> modeOfProgramOf(unsigned long window, std::chrono::milliseconds wait) {
    // Shared by all calls, starting at 1, so each command's serial differs from those sent before
    // it.
    static std::atomic<uint32_t> serials{1};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Display* display = gdk_x11_get_default_xdisplay();
    if (!display || window == 0) return std::nullopt;
    // A connection of its own: GDK's events stay GDK's, and a server window gone is an error reply here,
    // not one for GDK's handler.
    int screen = 0;
    Connection connection(xcb_connect(DisplayString(display), &screen), xcb_disconnect);
    if (xcb_connection_has_error(connection.get())) return std::nullopt;
    const xcb_atom_t vimAtom = atom(connection.get(), "Vim", false), comm = atom(connection.get(), "Comm", false);
    if (vimAtom == XCB_ATOM_NONE || comm == XCB_ATOM_NONE) return std::nullopt;

    GdkDisplay* gdkDisplay = gdk_x11_lookup_xdisplay(display);
    // X errors raised on GDK's display while the owners are looked up are trapped and dropped, not
    // passed to GDK's handler.
    gdk_x11_display_error_trap_push(gdkDisplay);
    const auto servers = serversOfProgram(connection.get(), window, vimAtom);
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    if (servers.empty()) return std::nullopt;

    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data->root;
    // An unmapped input-only window that selects property changes, so answers appended to its
    // "Comm" arrive as PropertyNotify; it goes with the connection.
    const xcb_window_t answers = xcb_generate_id(connection.get());
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection.get(), XCB_COPY_FROM_PARENT, answers, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    std::vector<uint32_t> asked;
    for (const auto& server : servers) {
        const uint32_t serial = serials++;
        const auto bytes = command(server.name, "mode(1)", answers, serial);
        const auto cookie = xcb_change_property_checked(connection.get(), XCB_PROP_MODE_APPEND, static_cast<xcb_window_t>(server.window),
                                                        comm, XCB_ATOM_STRING, 8, static_cast<uint32_t>(bytes.size()), bytes.data());
        // The check waits for the server's verdict; a server whose append fails is skipped, and
        // with none asked the wait below never runs.
        if (auto* error = xcb_request_check(connection.get(), cookie)) {
            free(error);  // the server's window went, or its property is not one to append to
            continue;
        }
        asked.push_back(serial);
    }

    std::optional<std::string> mode;
    while (!asked.empty() && !mode) {
        while (auto* event = xcb_poll_for_event(connection.get())) {
            const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            // The mask clears the sent-event bit; only NewValue counts, so the Deleted notify
            // caused by this code's own removing read is ignored.
            if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && change->window == answers && change->atom == comm &&
                change->state == XCB_PROPERTY_NEW_VALUE && !mode) {
                const auto bytes = stringProperty(connection.get(), answers, comm, maxAnswerBytes, true);
                // The first serial with an answer decides: a failed one stops the search in these
                // bytes without a mode, leaving the others to be waited for.
                for (const uint32_t serial : asked) {
                    const auto answer = bytes ? parseAnswer(*bytes, serial) : std::nullopt;
                    if (answer && !answer->failed) mode = answer->result;
                    if (answer) break;
                }
            }
            free(event);
        }
        if (mode || xcb_connection_has_error(connection.get())) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd readable{xcb_get_file_descriptor(connection.get()), POLLIN, 0};
        // Waits at most 50 ms at a time so the deadline is checked often; the result is not
        // needed, as the loop drains whatever came.
        poll(&readable, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    }
    return mode;
}

}  // namespace desktop::vimremote
