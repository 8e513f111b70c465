#include "Platform/AVFoundation/SoundServer.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "Platform/Foundation/OutOfMemory.hpp"

namespace avfoundation {

namespace fs = std::filesystem;

namespace {

using Presence = SoundServerPresence;
using Why = SoundServerLook::Why;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultPort = 4713;
// How deep configuration files may include each other (the library itself recurses without end).
constexpr int kIncludeDepth = 8;

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// An unsigned 32-bit number as the library reads one (a port, a size): decimal, leading zeros and all,
// or hexadecimal after "0x"; nothing else around it.
std::optional<uint32_t> unsignedNumber(std::string_view text) {
    int base = 10;
    if (startsWith(text, "0x")) {
        base = 16;
        text.remove_prefix(2);
    }
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// ---- The client configuration

bool isBoolean(const std::string& value) {
    if (value == "1" || value == "0") return true;
    if (!value.empty() && std::strchr("yYnN", value.front())) return true;
    std::string lower = value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "t" || lower == "true" || lower == "f" || lower == "false" || lower == "on" || lower == "off";
}

// Whether the library takes `key = value`: a line it does not ends its reading of the file.
bool understood(const std::string& key, const std::string& value) {
    static constexpr std::string_view texts[] = {"daemon-binary", "extra-arguments", "default-sink",       "default-source",
                                                 "default-server", "default-dbus-server", "cookie-file"};
    static constexpr std::string_view switches[] = {"autospawn",          "enable-shm",           "disable-shm",
                                                    "auto-connect-localhost", "auto-connect-display", "enable-memfd"};
    if (std::find(std::begin(texts), std::end(texts), key) != std::end(texts)) return true;
    if (std::find(std::begin(switches), std::end(switches), key) != std::end(switches)) return isBoolean(value);
    return key == "shm-size-bytes" && unsignedNumber(value).has_value();
}

enum class Reading {
    notOpened,
    read,
    stopped,  // at a line the library does not understand, in the file or in one it includes
};

// Reads one configuration file into `server` ("key = value" lines, [sections], `.include FILE`), as the
// library does: each line cut at its first '#' or ';' wherever it is, its leading blanks skipped; a
// section header must end with its ']' (nothing after it, not even a blank); a relative file included
// is found beside the including one. Reading stops at the first line the library does not understand,
// there or in a file included (which then stops the including files too).
Reading readConfiguration(const fs::path& file, std::string& server, int depth = 0) {
    std::ifstream in(file);
    if (!in) return Reading::notOpened;
    for (std::string raw; std::getline(in, raw);) {
        std::string_view line = std::string_view(raw).substr(0, raw.find_first_of("#;"));
        line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t\r\n")));
        if (line.empty()) continue;
        if (line.front() == '[') {
            if (line.back() != ']') return Reading::stopped;
            continue;
        }
        if (startsWith(line, ".include ")) {
            const std::string included = trimmed(line.substr(9));
            if (included.empty()) return Reading::stopped;
            // One that does not open is passed over.
            if (depth < kIncludeDepth && readConfiguration(file.parent_path() / included, server, depth + 1) == Reading::stopped)
                return Reading::stopped;
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return Reading::stopped;
        const std::string key = trimmed(line.substr(0, equals)), value = trimmed(line.substr(equals + 1));
        if (!understood(key, value)) return Reading::stopped;
        if (key == "default-server") server = value;
    }
    return Reading::read;
}

// A configuration file, then the `.conf` files of the `<file>.d` folder beside it in byte order, later
// ones winning; the folder only where the file opened. Whether it did.
bool readConfigurationAndDropIns(const fs::path& file, std::string& server) {
    if (readConfiguration(file, server) == Reading::notOpened) return false;
    std::vector<fs::path> dropIns;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path(file.string() + ".d"), error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= 5 && name.ends_with(".conf") && entry.is_regular_file(error)) dropIns.push_back(entry.path());
    }
    std::sort(dropIns.begin(), dropIns.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    for (const auto& dropIn : dropIns) readConfiguration(dropIn, server);
    return true;
}

// The configuration's `default-server`, when it names one: PULSE_CLIENTCONFIG's file, else the first
// of the user's (the older ~/.pulse first; XDG_CONFIG_HOME plays no part) and the system's that opens.
std::optional<std::string> configuredServer(const SoundServerPlaces& places) {
    std::string server;
    if (places.clientConfig) {
        readConfigurationAndDropIns(*places.clientConfig, server);
    } else {
        std::vector<fs::path> files;
        if (!places.home.empty()) {
            files.push_back(fs::path(places.home) / ".pulse" / "client.conf");
            files.push_back(fs::path(places.home) / ".config" / "pulse" / "client.conf");
        }
        files.push_back(places.systemConfigFolder / "client.conf");
        for (const auto& file : files) {
            if (readConfigurationAndDropIns(file, server)) break;
        }
    }
    if (server.empty()) return std::nullopt;
    return server;
}

// ---- Sockets on this machine

Presence probeSocket(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return Presence::unknown;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // Non-blocking: a stalled server whose backlog is full must not hold up the caller.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Presence::unknown;
    const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    close(fd);
    if (result == 0 || error == EAGAIN || error == EINPROGRESS) return Presence::listening;
    // A socket we may not use is still a server's: the system-wide one keeps out those not in its group.
    if (error == EACCES || error == EPERM) return Presence::listening;
    if (error == ECONNREFUSED || error == ENOENT || error == ENOTDIR) return Presence::absent;
    return Presence::unknown;
}

// ---- Hosts on the network

std::vector<sockaddr_storage> addressesOf(const addrinfo* found) {
    std::vector<sockaddr_storage> addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage) || (a->ai_family != AF_INET && a->ai_family != AF_INET6)) continue;
        sockaddr_storage address{};
        std::memcpy(&address, a->ai_addr, a->ai_addrlen);
        addresses.push_back(address);
    }
    return addresses;
}

std::optional<std::vector<sockaddr_storage>> lookUpWithTheResolver(const std::string& host, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found); error != 0) {
        // The name has no address (of that family): an answer. Anything else (no name server to
        // ask, a failing one) tells nothing of the name.
        if (error == EAI_NONAME || error == EAI_NODATA || error == EAI_ADDRFAMILY) return std::vector<sockaddr_storage>();
        return std::nullopt;
    }
    auto addresses = addressesOf(found);
    freeaddrinfo(found);
    return addresses;
}

// A host's addresses as the library asks for them (of `family`: the resolver may answer otherwise than
// with those of all families, giving 127.0.0.1 for a name of ::1 alone), and of all families; and
// whether both questions were answered (a name without addresses is then one no host has).
struct HostAddresses {
    std::vector<sockaddr_storage> ofFamily, all;
    bool answered = true;
};

// A numeric host at once, a name looked up on a thread of its own (unless `mayLookUp` is false: the
// library looks none up there), given until `deadline` (a name server that does not answer must not
// hold up the caller). Few at a time; one still running then is left to end by itself. Nothing when
// not in time or not looked up.
std::optional<HostAddresses> resolve(const std::string& host, int family, bool mayLookUp, const HostLookUp& lookUp,
                                     Clock::time_point deadline) {
    const auto numeric = [&](int asked) {
        addrinfo hints{};
        hints.ai_family = asked;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::vector<sockaddr_storage>();
        auto addresses = addressesOf(found);
        freeaddrinfo(found);
        return addresses;
    };
    if (auto all = numeric(AF_UNSPEC); !all.empty()) return HostAddresses{numeric(family), std::move(all)};
    if (!mayLookUp) return std::nullopt;
    static std::atomic<int> lookingUp{0};
    if (lookingUp.load() >= 4) return std::nullopt;
    struct Lookup {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        HostAddresses addresses;
    };
    auto lookup = std::make_shared<Lookup>();
    ++lookingUp;
    try {
        const HostLookUp asked = lookUp ? lookUp : HostLookUp(lookUpWithTheResolver);
        foundation::startThread<std::thread>("look up a sound server's host name", [lookup, host, family, lookUp = asked] {
            HostAddresses addresses;
            const auto all = lookUp(host, AF_UNSPEC);
            const auto ofFamily = family == AF_UNSPEC ? all : lookUp(host, family);
            addresses.all = all.value_or(std::vector<sockaddr_storage>());
            addresses.ofFamily = ofFamily.value_or(std::vector<sockaddr_storage>());
            addresses.answered = all && ofFamily;
            std::lock_guard guard(lookup->lock);
            lookup->addresses = std::move(addresses);
            lookup->finished = true;
            --lookingUp;
            lookup->done.notify_all();
        }).detach();
    } catch (...) {
        --lookingUp;  // no thread took it: later looks may still ask
        throw;
    }
    std::unique_lock guard(lookup->lock);
    if (!lookup->done.wait_until(guard, deadline, [&] { return lookup->finished; })) return std::nullopt;
    return std::move(lookup->addresses);
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr,
                           sizeof(in6_addr)) == 0;
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
}

enum class Answer { connected, refused, failed, late };

// Connections to all the addresses at once, each answered by the deadline or late.
std::vector<Answer> connectAll(std::vector<sockaddr_storage> addresses, uint16_t port, Clock::time_point deadline) {
    std::vector<Answer> answers(addresses.size(), Answer::failed);
    std::vector<pollfd> waiting;
    std::vector<size_t> waitingFor;
    const auto answerOf = [](int error) {
        return error == 0 ? Answer::connected : error == ECONNREFUSED ? Answer::refused : Answer::failed;
    };
    for (size_t i = 0; i < addresses.size(); ++i) {
        auto& address = addresses[i];
        socklen_t size = sizeof(sockaddr_in);
        if (address.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
            size = sizeof(sockaddr_in6);
        } else {
            reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
        }
        const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const int error = connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            waiting.push_back({fd, POLLOUT, 0});
            waitingFor.push_back(i);
            continue;
        }
        close(fd);
        answers[i] = answerOf(error);
    }
    for (size_t left = waiting.size(); left > 0;) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (wait <= 0) break;
        const int ready = poll(waiting.data(), waiting.size(), static_cast<int>(wait));
        if (ready < 0 && errno != EINTR) break;
        for (size_t w = 0; ready > 0 && w < waiting.size(); ++w) {
            if (waiting[w].fd < 0 || waiting[w].revents == 0) continue;
            int error = 0;
            socklen_t size = sizeof error;
            if (getsockopt(waiting[w].fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            answers[waitingFor[w]] = answerOf(error);
            close(waiting[w].fd);
            waiting[w].fd = -1;  // poll passes it over from now on
            --left;
        }
    }
    for (size_t w = 0; w < waiting.size(); ++w) {
        if (waiting[w].fd < 0) continue;
        close(waiting[w].fd);
        answers[waitingFor[w]] = Answer::late;  // no answer in time: out of reach to ask, not proof of absence
    }
    return answers;
}

struct HostAndPort {
    std::string host;
    uint16_t port = 0;
};

// `HOST`, `HOST:PORT`, `[HOST]` or `[HOST]:PORT` as the library splits them: an unbracketed host ends
// at the last colon, save that a bare address that is an IPv6 address whole is one (with the default
// port). The port as the library reads it, cut to 16 bits.
std::optional<HostAndPort> hostAndPort(std::string_view text, bool bare) {
    std::string_view host = text;
    std::optional<std::string_view> port;
    in6_addr ipv6{};
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        if (const auto rest = text.substr(close + 1); !rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const auto colon = text.rfind(':');
               colon != std::string_view::npos && !(bare && inet_pton(AF_INET6, std::string(text).c_str(), &ipv6) == 1)) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const auto number = port ? unsignedNumber(*port) : std::optional<uint32_t>(kDefaultPort);
    if (host.empty() || !number) return std::nullopt;
    return HostAndPort{std::string(host), static_cast<uint16_t>(*number & 0xffff)};
}

// A server on the network: where the library connects (the first of the host's addresses of `family`,
// none for another machine's address), and else whether one answers at the address as written (any
// of its addresses). Another machine's host name is not looked up: the library does not.
SoundServerLook probeHost(const std::string& written, std::string_view hostPort, int family, bool bare, bool elsewhere,
                          const SoundServerPlaces& places) {
    const auto parsed = hostAndPort(hostPort, bare);
    if (!parsed) return {Presence::unknown};
    const auto deadline = Clock::now() + places.connectPatience;
    const auto resolved = resolve(parsed->host, family, !elsewhere, places.lookUp, deadline);
    if (!resolved) return {Presence::unknown};
    if (resolved->all.empty() && resolved->ofFamily.empty())
        return {resolved->answered ? SoundServerLook(Presence::unusable, written, Why::unknownHost) : SoundServerLook(Presence::unknown)};
    // All addresses at once, the one the library tries among them.
    auto addresses = resolved->all;
    auto tried = addresses.size();
    if (!elsewhere && !resolved->ofFamily.empty()) {
        const auto& first = resolved->ofFamily.front();
        tried = std::find_if(addresses.begin(), addresses.end(), [&](const auto& a) { return sameAddress(a, first); }) - addresses.begin();
        if (tried == addresses.size()) addresses.push_back(first);
    }
    const auto answers = connectAll(addresses, parsed->port, deadline);
    const auto triedAnswer = tried < answers.size() ? answers[tried] : Answer::failed;
    if (triedAnswer == Answer::connected) return {Presence::listening};
    if (triedAnswer == Answer::late) return {Presence::unknown};
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (answers[i] != Answer::connected) continue;
        const bool ofFamily = std::any_of(resolved->ofFamily.begin(), resolved->ofFamily.end(),
                                          [&](const auto& a) { return sameAddress(a, addresses[i]); });
        const Why why = elsewhere ? Why::anotherMachine : ofFamily ? Why::firstAddressOnly : Why::family;
        return {Presence::unusable, written, why};
    }
    if (elsewhere) return {Presence::absent};
    if (tried < answers.size()) return {triedAnswer == Answer::refused ? Presence::absent : Presence::unknown};
    const bool allRefused = std::all_of(answers.begin(), answers.end(), [](Answer a) { return a == Answer::refused; });
    return {allRefused ? Presence::absent : Presence::unknown};
}

// One address of a server list, as the library reads it. One it cannot read is passed over by the
// library: nothing to ask.
SoundServerLook probeAddress(const std::string& written, const SoundServerPlaces& places) {
    std::string_view address = written;
    bool elsewhere = false;
    if (startsWith(address, "{")) {
        const auto end = address.find('}');
        if (end == std::string_view::npos) return {Presence::unknown};
        elsewhere = address.substr(1, end - 1) != places.machineId;
        address.remove_prefix(end + 1);
    }
    if (address.empty()) return {Presence::unknown};
    if (startsWith(address, "unix:") || address.front() == '/') {
        const auto presence = probeSocket(std::string(address.substr(address.front() == '/' ? 0 : 5)));
        if (!elsewhere) return {presence};
        if (presence == Presence::listening) return {Presence::unusable, written, Why::anotherMachine};
        return {Presence::absent};
    }
    for (const auto& [prefix, family] : {std::pair<std::string_view, int>{"tcp4:", AF_INET}, {"tcp6:", AF_INET6}, {"tcp:", AF_INET}}) {
        if (startsWith(address, prefix)) return probeHost(written, address.substr(prefix.size()), family, false, elsewhere, places);
    }
    return probeHost(written, address, AF_UNSPEC, true, elsewhere, places);
}

// The most telling of several places: one that listens, else one where a server answers at an address
// the library does not use, else one that cannot be asked, else an address that reaches nothing at
// all. Nothing to ask where there is no place.
SoundServerLook anyOf(const std::vector<SoundServerLook>& looks) {
    const auto first = [&](auto matches) { return std::find_if(looks.begin(), looks.end(), matches); };
    for (const auto& found :
         {first([](const auto& look) { return look.presence == Presence::listening; }),
          first([](const auto& look) { return look.presence == Presence::unusable && !look.unreachable(); }),
          first([](const auto& look) { return look.presence == Presence::unknown; }), first([](const auto& look) { return look.unreachable(); })}) {
        if (found != looks.end()) return *found;
    }
    return {looks.empty() ? Presence::unknown : Presence::absent};
}

// The user's socket: in the folder PULSE_RUNTIME_PATH names, the runtime folder's pulse/, or, without a
// runtime folder, the one an earlier convention kept beside the configuration (in ~/.pulse while
// that folder is there).
std::string userSocket(const SoundServerPlaces& places) {
    if (places.runtimePath) return *places.runtimePath + "/native";
    if (places.runtimeDirectory) return *places.runtimeDirectory + "/pulse/native";
    if (places.machineId.empty()) return {};
    std::error_code error;
    fs::path folder;
    if (!places.home.empty() && fs::is_directory(fs::path(places.home) / ".pulse", error)) {
        folder = fs::path(places.home) / ".pulse";
    } else if (!places.configHome.empty()) {
        folder = fs::path(places.configHome) / "pulse";
    } else if (!places.home.empty()) {
        folder = fs::path(places.home) / ".config" / "pulse";
    } else {
        return {};
    }
    return (folder / (places.machineId + "-runtime") / "native").string();
}

// This machine's id as the library reads it: the first line of the first machine-id file that opens,
// at most 32 characters, no line end; the host name where that is empty.
std::string thisMachineId() {
    std::string id;
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        if (!in) continue;
        std::getline(in, id);
        id = id.substr(0, 32);
        while (!id.empty() && (id.back() == '\r' || id.back() == '\n')) id.pop_back();
        break;
    }
    if (!id.empty()) return id;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

}  // namespace

bool SoundServerLook::unreachable() const { return presence == Presence::unusable && (why == Why::unknownHost || why == Why::noAddress); }

std::string SoundServerLook::reason() const {
    switch (why) {
        case Why::none: return {};
        case Why::family: {
            // The scheme after the machine's label, if any.
            const std::string_view scheme = std::string_view(address).substr(address.find('}') + 1);
            if (startsWith(scheme, "tcp6:")) return "tcp6: reaches IPv6 addresses only";
            return std::string(scheme.substr(0, scheme.find(':') + 1)) + " reaches IPv4 addresses only";
        }
        case Why::firstAddressOnly: return "only the first address of a host name is tried";
        case Why::anotherMachine: return "it is labelled for another machine";
        case Why::unknownHost: {
            // The host as the library reads it, after the machine's label and the scheme.
            std::string_view rest = std::string_view(address).substr(address.find('}') + 1);
            bool bare = true;
            for (const std::string_view scheme : {"tcp:", "tcp4:", "tcp6:"}) {
                if (startsWith(rest, scheme)) {
                    rest.remove_prefix(scheme.size());
                    bare = false;
                    break;
                }
            }
            const auto parsed = hostAndPort(rest, bare);
            return "the host name \"" + (parsed ? parsed->host : std::string(rest)) + "\" is not known";
        }
        case Why::noAddress: return "PULSE_SERVER is set but names no server";
    }
    return {};
}

std::string SoundServerLook::description() const {
    switch (presence) {
        case Presence::listening: return "listening";
        case Presence::unusable: return "unusable(\"" + address + "\": " + reason() + ")";
        case Presence::absent: return "absent";
        case Presence::unknown: return "unknown";
    }
    return "unknown";
}

SoundServerPlaces SoundServerPlaces::fromEnvironment() {
    const auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    };
    SoundServerPlaces places;
    places.pulseServer = variable("PULSE_SERVER");
    places.runtimePath = variable("PULSE_RUNTIME_PATH");
    places.runtimeDirectory = variable("XDG_RUNTIME_DIR");
    places.home = variable("HOME").value_or("");
    if (places.home.empty()) {
        // The reentrant form: the backends ask from several threads.
        passwd entry{};
        passwd* user = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &user) == 0 && user && user->pw_dir) places.home = user->pw_dir;
    }
    places.configHome = variable("XDG_CONFIG_HOME").value_or("");
    places.clientConfig = variable("PULSE_CLIENTCONFIG");
    places.machineId = thisMachineId();
    return places;
}

SoundServerLook lookForSoundServer(const SoundServerPlaces& places) {
    // A server named is the only one the library tries (PULSE_SERVER even when empty), in the list's
    // order: none after the one it reaches, nor their host names looked up.
    if (const auto named = places.pulseServer ? places.pulseServer : configuredServer(places)) {
        std::vector<SoundServerLook> looks;
        std::istringstream addresses(*named);
        for (std::string address; addresses >> address && (looks.empty() || looks.back().presence != Presence::listening);)
            looks.push_back(probeAddress(address, places));
        if (looks.empty()) return {Presence::unusable, *named, Why::noAddress};
        return anyOf(looks);
    }
    const std::string user = userSocket(places);
    return anyOf({{user.empty() ? Presence::unknown : probeSocket(user)}, {probeSocket(places.systemSocket.string())}});
}

SoundServerLook lookForSoundServer() { return lookForSoundServer(SoundServerPlaces::fromEnvironment()); }

}  // namespace avfoundation
