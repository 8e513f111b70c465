// Whether the sound server runs, asked of its socket: one that listens (busy or not), one a crashed
// server left behind, none at all, or an address out of reach to ask.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/AVFoundation/SoundServer.hpp"

namespace {

namespace fs = std::filesystem;
using avfoundation::SoundServerPresence;
using avfoundation::soundServerPresence;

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

class SoundServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorvel-sound-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }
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
    struct Case {
        const char* name;
        std::string pulseServer, runtimeDirectory;
        SoundServerPresence presence;
    };
    const bool systemServer = fs::exists("/var/run/pulse/native");
    const std::vector<Case> cases{
        {"the user's socket", "", runtime.string(), SoundServerPresence::listening},
        {"the user's socket, its server gone", "", (folder / "crashed").string(), SoundServerPresence::absent},
        {"no user's socket", "", (folder / "missing").string(), SoundServerPresence::absent},
        {"a server named", "unix:" + user.string(), "", SoundServerPresence::listening},
        {"a server named by its path alone", user.string(), "", SoundServerPresence::listening},
        {"a server named with its machine", "{0123abcd}unix:" + user.string(), "", SoundServerPresence::listening},
        {"the named server left its socket", "unix:" + other.string(), runtime.string(), SoundServerPresence::absent},
        {"the named server is nowhere", "unix:" + missing, runtime.string(), SoundServerPresence::absent},
        {"the second named server runs", "unix:" + missing + " unix:" + user.string(), "", SoundServerPresence::listening},
        {"a server on the network", "tcp:127.0.0.1:4713", "", SoundServerPresence::unknown},
        {"gone here, maybe on the network", "unix:" + missing + " tcp:localhost", "", SoundServerPresence::unknown},
        {"nowhere to look", "", "", systemServer ? SoundServerPresence::listening : SoundServerPresence::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (systemServer && c.presence == SoundServerPresence::absent) continue;
        EXPECT_EQ(soundServerPresence(c.pulseServer, c.runtimeDirectory), c.presence);
    }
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
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(soundServerPresence("unix:" + path.string(), ""), SoundServerPresence::listening);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    for (const int fd : waiting) close(fd);
}

}  // namespace
