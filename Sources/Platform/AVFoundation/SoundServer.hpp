#pragma once
// Whether the user's sound server runs, asked of the server itself: a connection to its socket. The
// error of a device that fails to open does not tell it (ALSA's default device is the server's only
// while one runs, and a device listed before the server went away fails in words of its own).
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace avfoundation {

enum class SoundServerPresence {
    listening,  // a server takes connections where the audio library looks (it may still be busy or stalled), or keeps us out (EACCES)
    unusable,   // a server answers only at an address, as written, that the library does not use, or the address
                // reaches nothing at all: a host name no host has, PULSE_SERVER naming none (SoundServerLook says which)
    absent,     // every place where the library looks has nothing there or refuses the connection
    unknown,    // a server out of our reach to ask (a host that does not answer in time) or nowhere to look
};

// What a look found; for `unusable`, the address as written and why the library does not use it.
struct SoundServerLook {
    enum class Why {
        none,
        family,            // tcp: and tcp4: reach IPv4 addresses only, tcp6: IPv6 ones only
        firstAddressOnly,  // of a host name's addresses the library tries the first alone
        anotherMachine,    // labelled "{machine}" for a machine other than this one
        unknownHost,       // the name server knows no host of that name (a mistyped one)
        noAddress,         // PULSE_SERVER is set but names no server (empty, or blanks alone)
    };
    SoundServerPresence presence = SoundServerPresence::unknown;
    std::string address;
    Why why = Why::none;

    SoundServerLook() = default;
    SoundServerLook(SoundServerPresence presence, std::string address = {}, Why why = Why::none)
        : presence(presence), address(std::move(address)), why(why) {}
    bool operator==(const SoundServerLook&) const = default;
    // Whether the address reaches no server at all (no host of its name, nothing named), rather than
    // one that answers where the library does not look.
    bool unreachable() const;
    // Why, in the user's words ("tcp: reaches IPv4 addresses only").
    std::string reason() const;
    // `listening`, `absent`, `unknown`, `unusable("localhost:4713": only ...)`.
    std::string description() const;
};

// A host name's addresses of a family (AF_UNSPEC: any) in the resolver's order, their ports unset;
// none when it has none; nothing when the name could not be looked up (no name server answered).
using HostLookUp = std::function<std::optional<std::vector<sockaddr_storage>>(const std::string& host, int family)>;

// What tells the sound system's clients where their server is: the process's environment and the
// client configuration files, as the audio library reads them. A variable set empty is not unset.
struct SoundServerPlaces {
    std::optional<std::string> pulseServer;       // PULSE_SERVER: the only servers the library tries
    std::optional<std::string> runtimePath;       // PULSE_RUNTIME_PATH: the server's folder itself
    std::optional<std::string> runtimeDirectory;  // XDG_RUNTIME_DIR
    std::string home;                             // HOME
    std::string configHome;                       // XDG_CONFIG_HOME (else `home`/.config), for the runtime folder named by the machine
    std::optional<std::string> clientConfig;      // PULSE_CLIENTCONFIG: the one configuration file read instead of the others
    // This machine as the library names it: the runtime folder where XDG_RUNTIME_DIR is unset is named
    // by it, and the "{machine}" labels of addresses are compared with it.
    std::string machineId;
    std::filesystem::path systemConfigFolder = "/etc/pulse";
    std::filesystem::path systemSocket = "/var/run/pulse/native";
    // How long a server on the network is given to be looked up and to take the connection.
    std::chrono::milliseconds connectPatience{300};
    // Looks a host name up, on a thread of its own; the system's resolver when unset.
    HostLookUp lookUp;

    // This process's environment, HOME from the password database when unset.
    static SoundServerPlaces fromEnvironment();
};

// Looks where the audio library looks for its server, as it reads the places: the addresses named by
// PULSE_SERVER, else by the client configuration's `default-server` (the user's client.conf, else the
// system's, or PULSE_CLIENTCONFIG's file; each followed by the `.conf` files of the `<file>.d` folder),
// else the user's socket (PULSE_RUNTIME_PATH/native, $XDG_RUNTIME_DIR/pulse/native, or without a
// runtime folder the configuration folder's `<machine-id>-runtime/native`; PipeWire's pulse server
// serves it too) and the system-wide one. An address is a socket path, `unix:PATH`, `tcp:HOST[:PORT]`
// (IPv4), `tcp4:` (IPv4), `tcp6:` (IPv6) or a bare host (the first of its addresses), maybe labelled
// "{machine}". Where the library reaches no server but one answers at an address as written, that
// address is told, and so is one that reaches nothing (a host name not known, PULSE_SERVER naming
// none). The addresses are looked at in the list's order up to the one the library reaches; no host
// name is looked up that the library would not look up. Never waits for a server on this machine: a connection it has not accepted yet
// counts as listening; a host on the network gets `connectPatience`.
SoundServerLook lookForSoundServer(const SoundServerPlaces& places);
// The same from this process's environment and files.
SoundServerLook lookForSoundServer();

}  // namespace avfoundation
