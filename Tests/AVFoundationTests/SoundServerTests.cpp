// Whether the sound server runs, asked of the server where its clients look for it: a socket that
// listens (busy or not), one a crashed server left behind, none at all, one we may not use, a server on
// the network that answers, refuses or does not answer in time; and the status the backends tell from it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/AVFoundation/AudioInputBackend.hpp"
#include "Platform/AVFoundation/SoundServer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using avfoundation::SoundServerPlaces;
using avfoundation::SoundServerPresence;
using avfoundation::soundServerPresence;
using avfoundation::SoundSystemStatus;

// A unix socket at `path` that takes connections and never accepts them, as a stalled server's.
class Listener {
public:
    explicit Listener(const fs::path& path, int backlog = 4) {
        fs::create_directories(path.parent_path());
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        EXPECT_EQ(listen(fd_, backlog), 0);
    }
    ~Listener() { close(); }
    // As a server killed: the socket file stays, refusing connections.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A TCP port on 127.0.0.1 that takes connections and never accepts them (each look leaves one in its
// backlog); closed, it refuses them.
class TcpListener {
public:
    explicit TcpListener(int backlog = 64) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        EXPECT_EQ(listen(fd_, backlog), 0);
    }
    ~TcpListener() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string port() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

class SoundServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorvel-sound-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }
    // Nothing of this machine's own: the system's socket and configuration are in the test's folder.
    SoundServerPlaces places() const {
        SoundServerPlaces p;
        p.systemConfigFolder = folder / "etc-pulse";
        p.systemSocket = folder / "system" / "native";
        p.machineId = "0f1e2d3c";
        return p;
    }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    fs::path folder;
};

TEST_F(SoundServerTest, TheServerIsFoundWhereItsClientsLookForItAndAbsentOnlyWhereNothingListens) {
    const fs::path runtime = folder / "runtime";
    const fs::path user = runtime / "pulse" / "native";
    const fs::path other = folder / "crashed" / "pulse" / "native";
    Listener running(user);
    Listener crashed(other);
    crashed.close();
    const std::string missing = (folder / "missing" / "native").string();
    // Without a runtime folder the socket is the configuration folder's, named by the machine.
    const fs::path legacyHome = folder / "legacy";
    Listener legacy(legacyHome / ".config" / "pulse" / "0f1e2d3c-runtime" / "native");
    const fs::path goneHome = folder / "legacy-gone";
    Listener legacyGone(goneHome / ".config" / "pulse" / "0f1e2d3c-runtime" / "native");
    legacyGone.close();
    TcpListener network;
    TcpListener refusing;
    refusing.close();
    const std::string up = "127.0.0.1:" + network.port(), down = "127.0.0.1:" + refusing.port();

    struct Case {
        const char* name;
        SoundServerPlaces places;
        SoundServerPresence presence;
    };
    const auto with = [&](auto change) {
        auto p = places();
        change(p);
        return p;
    };
    const std::vector<Case> cases{
        {"the user's socket", with([&](auto& p) { p.runtimeDirectory = runtime; }), SoundServerPresence::listening},
        {"the user's socket, its server gone", with([&](auto& p) { p.runtimeDirectory = folder / "crashed"; }),
         SoundServerPresence::absent},
        {"no user's socket", with([&](auto& p) { p.runtimeDirectory = folder / "missing"; }), SoundServerPresence::absent},
        {"the folder PULSE_RUNTIME_PATH names", with([&](auto& p) { p.runtimePath = runtime / "pulse"; }),
         SoundServerPresence::listening},
        {"a server named", with([&](auto& p) { p.pulseServer = "unix:" + user.string(); }), SoundServerPresence::listening},
        {"a server named by its path alone", with([&](auto& p) { p.pulseServer = user.string(); }), SoundServerPresence::listening},
        {"a server named with its machine", with([&](auto& p) { p.pulseServer = "{0123abcd}unix:" + user.string(); }),
         SoundServerPresence::listening},
        {"the named server left its socket",
         with([&](auto& p) {
             p.pulseServer = "unix:" + other.string();
             p.runtimeDirectory = runtime;
         }),
         SoundServerPresence::absent},
        {"the named server is nowhere",
         with([&](auto& p) {
             p.pulseServer = "unix:" + missing;
             p.runtimeDirectory = runtime;
         }),
         SoundServerPresence::absent},
        {"the second named server runs", with([&](auto& p) { p.pulseServer = "unix:" + missing + " unix:" + user.string(); }),
         SoundServerPresence::listening},
        {"a server on the network", with([&](auto& p) { p.pulseServer = "tcp:" + up; }), SoundServerPresence::listening},
        {"a server on the network, by name", with([&](auto& p) { p.pulseServer = "tcp:localhost:" + network.port(); }),
         SoundServerPresence::listening},
        {"a server on the network, a bare address", with([&](auto& p) { p.pulseServer = up; }), SoundServerPresence::listening},
        {"a server on the network over IPv4", with([&](auto& p) { p.pulseServer = "tcp4:" + up; }), SoundServerPresence::listening},
        {"a server on the network gone",
         with([&](auto& p) {
             p.pulseServer = "tcp:" + down;
             p.runtimeDirectory = runtime;
         }),
         SoundServerPresence::absent},
        {"gone here, running on the network", with([&](auto& p) { p.pulseServer = "unix:" + missing + " tcp:" + up; }),
         SoundServerPresence::listening},
        {"an address that names no port", with([&](auto& p) { p.pulseServer = "tcp:127.0.0.1:http"; }), SoundServerPresence::unknown},
        {"the user's configuration names the server",
         with([&](auto& p) {
             p.home = folder / "conf-user";
             write(folder / "conf-user" / ".config" / "pulse" / "client.conf", "# mine\nautospawn = no\ndefault-server = tcp:" + up + "\n");
         }),
         SoundServerPresence::listening},
        {"the user's configuration names a server gone",
         with([&](auto& p) {
             p.home = folder / "conf-gone";
             p.runtimeDirectory = runtime;
             write(folder / "conf-gone" / ".config" / "pulse" / "client.conf", "default-server = tcp:" + down + "\n");
         }),
         SoundServerPresence::absent},
        {"the configuration in XDG_CONFIG_HOME",
         with([&](auto& p) {
             p.configHome = folder / "xdg-config";
             p.runtimeDirectory = runtime;
             write(folder / "xdg-config" / "pulse" / "client.conf", "default-server = " + missing + "\n");
         }),
         SoundServerPresence::absent},
        {"the system's configuration names the server",
         with([&](auto& p) {
             p.home = folder / "no-conf";
             p.systemConfigFolder = folder / "etc-named";
             write(folder / "etc-named" / "client.conf", "default-server = unix:" + other.string() + "\n");
             write(folder / "etc-named" / "client.conf.d" / "50-server.conf", "; later\ndefault-server = tcp:" + up + "\n");
         }),
         SoundServerPresence::listening},
        {"the user's own configuration is read instead of the system's",
         with([&](auto& p) {
             p.home = folder / "conf-own";
             p.systemConfigFolder = folder / "etc-named";
             p.runtimeDirectory = runtime;
             write(folder / "conf-own" / ".config" / "pulse" / "client.conf", "autospawn = no\n");
         }),
         SoundServerPresence::listening},
        {"PULSE_CLIENTCONFIG instead of the others",
         with([&](auto& p) {
             p.home = folder / "conf-user";
             p.clientConfig = (folder / "chosen.conf").string();
             write(folder / "chosen.conf", "default-server = tcp:" + down + "\n");
         }),
         SoundServerPresence::absent},
        {"PULSE_SERVER before the configuration",
         with([&](auto& p) {
             p.home = folder / "conf-gone";
             p.pulseServer = "tcp:" + up;
         }),
         SoundServerPresence::listening},
        {"no runtime folder: the configuration folder's", with([&](auto& p) { p.home = legacyHome; }), SoundServerPresence::listening},
        {"no runtime folder: its server gone", with([&](auto& p) { p.home = goneHome; }), SoundServerPresence::absent},
        {"nowhere to look", places(), SoundServerPresence::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(soundServerPresence(c.places), c.presence);
    }
}

// The system-wide server is asked too, and one whose socket we may not use (kept to its group) is
// there all the same: neither is taken for a sound system that does not run.
TEST_F(SoundServerTest, TheSystemWideServerIsAskedAndOneWeMayNotUseIsThere) {
    auto p = places();
    p.runtimeDirectory = folder / "no-user-server";
    Listener system(p.systemSocket);
    EXPECT_EQ(soundServerPresence(p), SoundServerPresence::listening);

    ASSERT_EQ(chmod(p.systemSocket.c_str(), 0), 0);
    const auto reachable = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(folder, reachable);
    fs::permissions(p.systemSocket.parent_path(), reachable);
    // The superuser may use any socket: the look is made as another user.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
        _exit(soundServerPresence(p) == SoundServerPresence::listening ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a socket we may not use was taken for no server (2: no other user to be)";
}

// A server that hangs with its backlog full: the look neither waits nor takes it for gone.
TEST_F(SoundServerTest, AStalledServerWithAFullBacklogIsThereAndAnsweredAtOnce) {
    const fs::path path = folder / "pulse" / "native";
    Listener stalled(path, 0);
    std::vector<int> waiting;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    for (int i = 0; i < 64; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        waiting.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EAGAIN) break;
    }
    auto p = places();
    p.pulseServer = "unix:" + path.string();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(soundServerPresence(p), SoundServerPresence::listening);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    for (const int fd : waiting) close(fd);
}

// The same on the network: a host whose server takes no more connections gets a short while, and is
// not taken for a server that is gone.
TEST_F(SoundServerTest, AServerOnTheNetworkThatDoesNotAnswerIsGivenAShortWhileAndNotTakenForGone) {
    TcpListener stalled(0);
    std::vector<int> waiting;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(stalled.port())));
    bool full = false;
    for (int i = 0; i < 64 && !full; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        waiting.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
        pollfd wait{fd, POLLOUT, 0};
        full = poll(&wait, 1, 200) == 0;  // its handshake is not answered: the backlog is full
    }
    if (!full) GTEST_SKIP() << "the loopback's backlog took every connection";
    auto p = places();
    p.pulseServer = "tcp:127.0.0.1:" + stalled.port();
    p.connectPatience = 300ms;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_NE(soundServerPresence(p), SoundServerPresence::absent);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    for (const int fd : waiting) close(fd);
}

// One rule for every backend: what was found where the server is looked for, and whether one was
// seen since the start, make the status.
TEST(SoundSystemStatusRule, AServerNoLongerFoundIsStoppedOnceOneWasSeenElseNotRunning) {
    using P = SoundServerPresence;
    using S = SoundSystemStatus;
    struct Case {
        const char* name;
        std::vector<P> found;
        std::vector<S> told;
    };
    const std::vector<Case> cases{
        {"never started", {P::absent, P::absent}, {S::notRunning, S::notRunning}},
        {"gone after it ran", {P::listening, P::absent}, {S::running, S::stopped}},
        {"started after the app", {P::absent, P::listening, P::absent}, {S::notRunning, S::running, S::stopped}},
        {"out of reach to ask", {P::unknown, P::absent}, {S::running, S::notRunning}},
        {"once out of reach after it ran", {P::listening, P::unknown, P::absent}, {S::running, S::running, S::stopped}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        avfoundation::SoundServerWatch watch;
        for (size_t i = 0; i < c.found.size(); ++i) EXPECT_EQ(watch.note(c.found[i]), c.told[i]) << "look " << i;
    }
}

}  // namespace
