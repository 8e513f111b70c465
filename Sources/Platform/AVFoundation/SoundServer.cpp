#include "Platform/AVFoundation/SoundServer.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace avfoundation {

namespace {

constexpr const char* kSystemSocket = "/var/run/pulse/native";

SoundServerPresence probeSocket(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return SoundServerPresence::unknown;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // Non-blocking: a stalled server whose backlog is full must not hold up the caller.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return SoundServerPresence::unknown;
    const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    close(fd);
    if (result == 0 || error == EAGAIN || error == EINPROGRESS) return SoundServerPresence::listening;
    if (error == ECONNREFUSED || error == ENOENT || error == ENOTDIR) return SoundServerPresence::absent;
    return SoundServerPresence::unknown;  // a socket we may not use (EACCES) is no proof of absence
}

// The most telling of several places: one that listens, else one that cannot be asked.
SoundServerPresence anyOf(const std::vector<SoundServerPresence>& found) {
    auto presence = SoundServerPresence::absent;
    for (const auto p : found) {
        if (p == SoundServerPresence::listening) return p;
        if (p == SoundServerPresence::unknown) presence = p;
    }
    return presence;
}

}  // namespace

SoundServerPresence soundServerPresence(const std::string& pulseServer, const std::string& runtimeDirectory) {
    std::vector<SoundServerPresence> found;
    std::istringstream addresses(pulseServer);
    for (std::string address; addresses >> address;) {
        if (address.front() == '{') {
            const auto end = address.find('}');
            address = end == std::string::npos ? std::string() : address.substr(end + 1);
        }
        if (address.rfind("unix:", 0) == 0) {
            found.push_back(probeSocket(address.substr(5)));
        } else if (!address.empty() && address.front() == '/') {
            found.push_back(probeSocket(address));
        } else {
            found.push_back(SoundServerPresence::unknown);
        }
    }
    if (!found.empty()) return anyOf(found);
    found.push_back(runtimeDirectory.empty() ? SoundServerPresence::unknown : probeSocket(runtimeDirectory + "/pulse/native"));
    found.push_back(probeSocket(kSystemSocket));
    return anyOf(found);
}

SoundServerPresence soundServerPresence() {
    const char* server = std::getenv("PULSE_SERVER");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return soundServerPresence(server ? server : "", runtime ? runtime : "");
}

}  // namespace avfoundation
