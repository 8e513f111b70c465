#pragma once
// Whether the user's sound server runs, asked of the server itself: a connection to its socket. The
// error of a device that fails to open does not tell it (ALSA's default device is the server's only
// while one runs, and a device listed before the server went away fails in words of its own).
#include <string>

namespace avfoundation {

enum class SoundServerPresence {
    listening,  // a server takes connections (it may still be busy or stalled)
    absent,     // every socket where clients look for one is missing or refuses
    unknown,    // a server out of our reach to ask (a network address) or nowhere to look
};

// Where the sound system's clients look: `pulseServer` (PULSE_SERVER: addresses separated by white
// space, each maybe prefixed by a "{machine}" label) when not empty, else the user's socket
// `runtimeDirectory`/pulse/native (PipeWire's pulse server serves it too) and the system-wide one.
// Never waits for the server: a connection it has not accepted yet counts as listening.
SoundServerPresence soundServerPresence(const std::string& pulseServer, const std::string& runtimeDirectory);
// The same from this process's PULSE_SERVER and XDG_RUNTIME_DIR.
SoundServerPresence soundServerPresence();

}  // namespace avfoundation
