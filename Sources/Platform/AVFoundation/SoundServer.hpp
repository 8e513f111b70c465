#pragma once
// Whether the user's sound server runs, asked of the server itself: a connection to its socket. The
// error of a device that fails to open does not tell it (ALSA's default device is the server's only
// while one runs, and a device listed before the server went away fails in words of its own).
#include <chrono>
#include <filesystem>
#include <string>

namespace avfoundation {

enum class SoundServerPresence {
    listening,  // a server takes connections (it may still be busy or stalled), or keeps us out (EACCES)
    absent,     // every place where clients look for one has nothing there or refuses the connection
    unknown,    // a server out of our reach to ask (a host that does not answer in time) or nowhere to look
};

// What tells the sound system's clients where their server is: the process's environment and the
// client configuration files, as the audio library reads them.
struct SoundServerPlaces {
    std::string pulseServer;       // PULSE_SERVER
    std::string runtimePath;       // PULSE_RUNTIME_PATH: the server's folder itself
    std::string runtimeDirectory;  // XDG_RUNTIME_DIR
    std::string home;              // HOME
    std::string configHome;        // XDG_CONFIG_HOME (else `home`/.config)
    std::string clientConfig;      // PULSE_CLIENTCONFIG: the one configuration file read instead of the others
    std::string machineId;         // names the runtime folder used where XDG_RUNTIME_DIR is unset
    std::filesystem::path systemConfigFolder = "/etc/pulse";
    std::filesystem::path systemSocket = "/var/run/pulse/native";
    // How long a server on the network is given to take the connection.
    std::chrono::milliseconds connectPatience{300};

    // This process's environment, HOME from the password database when unset.
    static SoundServerPlaces fromEnvironment();
};

// Where the sound system's clients look: the addresses named by PULSE_SERVER, else by the client
// configuration's `default-server` (separated by white space, each maybe prefixed by a "{machine}"
// label: a socket path, `unix:PATH`, or `tcp:HOST[:PORT]`, `tcp4:`, `tcp6:`, a bare host), else the
// user's socket (PULSE_RUNTIME_PATH/native, $XDG_RUNTIME_DIR/pulse/native, or without a runtime
// folder the configuration folder's `<machine-id>-runtime/native`; PipeWire's pulse server serves it
// too) and the system-wide one. Never waits for a server on this machine: a connection it has not
// accepted yet counts as listening; a host on the network gets `connectPatience`.
SoundServerPresence soundServerPresence(const SoundServerPlaces& places);
// The same from this process's environment and files.
SoundServerPresence soundServerPresence();

}  // namespace avfoundation
