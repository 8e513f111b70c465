#include "Platform/AVFoundation/SoundServer.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace avfoundation {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultPort = "4713";

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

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
    // A socket we may not use is still a server's: the system-wide one keeps out those not in its group.
    if (error == EACCES || error == EPERM) return SoundServerPresence::listening;
    if (error == ECONNREFUSED || error == ENOENT || error == ENOTDIR) return SoundServerPresence::absent;
    return SoundServerPresence::unknown;
}

// A host name is looked up on a thread of its own, given until `deadline`: a name server that does not
// answer must not hold up the caller. Few at a time; one still running then is left to end by itself.
std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> resolve(const std::string& host, const std::string& port, int family,
                                                           std::chrono::steady_clock::time_point deadline) {
    using Result = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) return Result(found, freeaddrinfo);
    static std::atomic<int> lookingUp{0};
    if (lookingUp.load() >= 4) return Result(nullptr, freeaddrinfo);
    struct Lookup {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        addrinfo* found = nullptr;
        ~Lookup() {
            if (found) freeaddrinfo(found);
        }
    };
    auto lookup = std::make_shared<Lookup>();
    hints.ai_flags = AI_NUMERICSERV;
    ++lookingUp;
    std::thread([lookup, host, port, hints] {
        addrinfo* result = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &result) != 0) result = nullptr;
        std::lock_guard guard(lookup->lock);
        lookup->found = result;
        lookup->finished = true;
        --lookingUp;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock guard(lookup->lock);
    if (!lookup->done.wait_until(guard, deadline, [&] { return lookup->finished; })) return Result(nullptr, freeaddrinfo);
    return Result(std::exchange(lookup->found, nullptr), freeaddrinfo);
}

// A non-blocking connection to each of the host's addresses, until the deadline.
SoundServerPresence probeHost(const std::string& host, const std::string& port, int family, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const auto addresses = resolve(host, port, family, deadline);
    if (!addresses) return SoundServerPresence::unknown;
    auto presence = SoundServerPresence::absent;
    for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
        const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            presence = SoundServerPresence::unknown;
            continue;
        }
        int error = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd wait{fd, POLLOUT, 0};
            if (poll(&wait, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 1) {
                socklen_t size = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            } else {
                error = ETIMEDOUT;  // no answer in time: out of reach to ask, not proof of absence
            }
        }
        close(fd);
        if (error == 0) return SoundServerPresence::listening;
        if (error != ECONNREFUSED) presence = SoundServerPresence::unknown;
    }
    return presence;
}

// `tcp:HOST[:PORT]`, `tcp4:`, `tcp6:` or a bare host; HOST may be an IPv6 address in brackets.
SoundServerPresence probeTcp(std::string address, int family, std::chrono::milliseconds patience) {
    std::string host = address, port = kDefaultPort;
    if (!address.empty() && address.front() == '[') {
        const auto close = address.find(']');
        if (close == std::string::npos) return SoundServerPresence::unknown;
        host = address.substr(1, close - 1);
        if (close + 1 < address.size()) {
            if (address[close + 1] != ':') return SoundServerPresence::unknown;
            port = address.substr(close + 2);
        }
    } else if (const auto colon = address.find(':'); colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    if (host.empty() || port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return SoundServerPresence::unknown;
    return probeHost(host, port, family, patience);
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

// Each address of a server list, as the library tries them.
std::vector<SoundServerPresence> probeList(const std::string& list, std::chrono::milliseconds patience) {
    std::vector<SoundServerPresence> found;
    std::istringstream addresses(list);
    for (std::string address; addresses >> address;) {
        if (address.front() == '{') {
            const auto end = address.find('}');
            address = end == std::string::npos ? std::string() : address.substr(end + 1);
        }
        if (address.empty()) {
            found.push_back(SoundServerPresence::unknown);
        } else if (address.rfind("unix:", 0) == 0) {
            found.push_back(probeSocket(address.substr(5)));
        } else if (address.front() == '/') {
            found.push_back(probeSocket(address));
        } else if (address.rfind("tcp4:", 0) == 0) {
            found.push_back(probeTcp(address.substr(5), AF_INET, patience));
        } else if (address.rfind("tcp6:", 0) == 0) {
            found.push_back(probeTcp(address.substr(5), AF_INET6, patience));
        } else if (address.rfind("tcp:", 0) == 0) {
            found.push_back(probeTcp(address.substr(4), AF_UNSPEC, patience));
        } else {
            found.push_back(probeTcp(address, AF_UNSPEC, patience));
        }
    }
    return found;
}

// `default-server` of one configuration file ("key = value" lines, '#' or ';' comments), when set.
void readDefaultServer(const fs::path& file, std::string& server) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos || trimmed(line.substr(0, equals)) != "default-server") continue;
        server = trimmed(line.substr(equals + 1));
    }
}

// The configuration's `default-server`: the user's file where there is one, else the system's, each
// followed by the `.conf` files of the `client.conf.d` folder beside it; PULSE_CLIENTCONFIG instead of
// them all.
std::string configuredServer(const SoundServerPlaces& places) {
    std::string server;
    if (!places.clientConfig.empty()) {
        readDefaultServer(places.clientConfig, server);
        return server;
    }
    fs::path folder = places.systemConfigFolder;
    std::error_code error;
    const fs::path userFolder = !places.configHome.empty() ? fs::path(places.configHome) / "pulse"
                                : !places.home.empty()     ? fs::path(places.home) / ".config" / "pulse"
                                                           : fs::path();
    if (!userFolder.empty() && fs::is_regular_file(userFolder / "client.conf", error)) folder = userFolder;
    readDefaultServer(folder / "client.conf", server);
    std::vector<fs::path> parts;
    for (const auto& entry : fs::directory_iterator(folder / "client.conf.d", error)) {
        if (entry.path().extension() == ".conf") parts.push_back(entry.path());
    }
    std::sort(parts.begin(), parts.end());
    for (const auto& part : parts) readDefaultServer(part, server);
    return server;
}

// The user's socket: in the folder PULSE_RUNTIME_PATH names, the runtime folder's pulse/, or, without a
// runtime folder, the one an earlier convention kept beside the configuration.
std::string userSocket(const SoundServerPlaces& places) {
    if (!places.runtimePath.empty()) return places.runtimePath + "/native";
    if (!places.runtimeDirectory.empty()) return places.runtimeDirectory + "/pulse/native";
    if (places.machineId.empty()) return {};
    const fs::path config = !places.configHome.empty() ? fs::path(places.configHome)
                            : !places.home.empty()     ? fs::path(places.home) / ".config"
                                                       : fs::path();
    if (config.empty()) return {};
    return (config / "pulse" / (places.machineId + "-runtime") / "native").string();
}

std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return trimmed(line);
}

}  // namespace

SoundServerPlaces SoundServerPlaces::fromEnvironment() {
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    SoundServerPlaces places;
    places.pulseServer = variable("PULSE_SERVER");
    places.runtimePath = variable("PULSE_RUNTIME_PATH");
    places.runtimeDirectory = variable("XDG_RUNTIME_DIR");
    places.home = variable("HOME");
    if (places.home.empty()) {
        // The reentrant form: the backends ask from several threads.
        passwd entry{};
        passwd* user = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &user) == 0 && user && user->pw_dir) places.home = user->pw_dir;
    }
    places.configHome = variable("XDG_CONFIG_HOME");
    places.clientConfig = variable("PULSE_CLIENTCONFIG");
    static const std::string machineId = [] {
        std::string id = firstLine("/etc/machine-id");
        return id.empty() ? firstLine("/var/lib/dbus/machine-id") : id;
    }();
    places.machineId = machineId;
    return places;
}

SoundServerPresence soundServerPresence(const SoundServerPlaces& places) {
    // A server named is the only one the library tries.
    const std::string named = places.pulseServer.empty() ? configuredServer(places) : places.pulseServer;
    if (auto found = probeList(named, places.connectPatience); !found.empty()) return anyOf(found);
    const std::string user = userSocket(places);
    return anyOf({user.empty() ? SoundServerPresence::unknown : probeSocket(user), probeSocket(places.systemSocket.string())});
}

SoundServerPresence soundServerPresence() { return soundServerPresence(SoundServerPlaces::fromEnvironment()); }

}  // namespace avfoundation
