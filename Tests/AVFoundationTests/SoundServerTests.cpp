// Whether the sound server runs, asked of the server where the audio library looks for it: each way of
// writing its address, with the server on IPv4, IPv6, both or neither, beside the library's own answer
// (a real PulseAudio and libpulse); the places clients look by default; a socket that listens (busy or
// not), one a crashed server left behind, one we may not use, a server on the network or a name server
// that does not answer in time; the status the backends tell from it, and what the engine says then.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AVFoundationTests/PulseServer.hpp"
#include "Platform/AVFoundation/AVAudioEngine.hpp"
#include "Platform/AVFoundation/AVFoundationError.hpp"
#include "Platform/AVFoundation/AudioInputBackend.hpp"
#include "Platform/AVFoundation/SoundServer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using avfoundation::lookForSoundServer;
using avfoundation::SoundServerLook;
using avfoundation::SoundServerPlaces;
using avfoundation::SoundServerPresence;
using avfoundation::SoundSystemStatus;
using Why = SoundServerLook::Why;

// A unix socket at `path` that takes connections and never accepts them, as a stalled server's.
class Listener {
public:
    // Makes the parent folders first, since bind creates only the socket file itself. `backlog`
    // goes to listen as is; the stalled-server test passes 0 so that a few connections fill it.
    // Failures are reported as test failures, not thrown, so the object exists either way.
    explicit Listener(const fs::path& path, int backlog = 4) {
        fs::create_directories(path.parent_path());
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path is zeroed and at most its size less one is copied, so the path always ends in a
        // terminator.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        EXPECT_EQ(listen(fd_, backlog), 0);
    }
    // Closing leaves the socket file on disk; the fixture's TearDown removes it with the rest of
    // the folder.
    ~Listener() { close(); }
    // As a server killed: the socket file stays, refusing connections.
    void close() {
        // Setting -1 after closing makes a second close, or the destructor after an explicit
        // close, do nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A TCP port on the loopback of `family` (a free one, or `port`) that takes connections and never
// accepts them (each look leaves one in its backlog); closed, it refuses them. Not bound when the port
// is taken or the machine has no such loopback.
class TcpListener {
public:
    // Port 0 lets the kernel choose a free port, read back below. When socket, bind or listen
    // fails, the descriptor is closed and port_ stays 0, so bound() is false and port() is "0".
    // Binding fails, for instance, for AF_INET6 on a machine without ::1 or for a port already
    // taken.
    explicit TcpListener(int backlog = 64, int family = AF_INET, uint16_t port = 0) {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        // The IPv4 size is the default; only the IPv6 branch makes it larger, so bind and
        // getsockname see the length of the family actually filled in.
        socklen_t size = sizeof(sockaddr_in);
        if (family == AF_INET6) {
            auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
            ipv6.sin6_family = AF_INET6;
            ipv6.sin6_addr = in6addr_loopback;
            ipv6.sin6_port = htons(port);
            size = sizeof(sockaddr_in6);
        } else {
            auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
            ipv4.sin_family = AF_INET;
            ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ipv4.sin_port = htons(port);
        }
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, backlog) != 0) {
            close();
            return;
        }
        // Reads back the port the kernel chose when 0 was asked, converting it from network byte
        // order, so port() names the real port.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(address).sin_port);
    }
    ~TcpListener() { close(); }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    // Once closed, the port is free and connections to it are refused: the tests take a closed
    // listener's port as an address where nothing listens.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // False after a failed socket, bind or listen call, or after close.
    bool bound() const { return fd_ >= 0; }
    std::string port() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Gives each test a folder of its own under /tmp, which holds every socket and file the test
// makes.
class SoundServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place and creates the folder; the ASSERT ends the test
        // if it could not.
        char pattern[] = "/tmp/quorvel-sound-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder = pattern;
    }
    // Removes sockets, configuration and links alike, whatever the test left there.
    void TearDown() override { fs::remove_all(folder); }
    // Nothing of this machine's own: the system's socket and configuration are in the test's folder.
    SoundServerPlaces places() const {
        SoundServerPlaces p;
        p.systemConfigFolder = folder / "etc-pulse";
        p.systemSocket = folder / "system" / "native";
        // The legacy cases below name their runtime folder "0f1e2d3c-runtime" to match this id, so
        // the look finds them only by way of it.
        p.machineId = "0f1e2d3c";
        return p;
    }
    // Makes the file's folders and writes `text`, replacing any file already there.
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    fs::path folder;
};

// ---- Each address as the audio library reads it

// Where the table's server listens: on 127.0.0.1 alone, on ::1 alone, on both, or nowhere.
enum Column { onIPv4, onIPv6, onBoth, nowhere };
// Indexed by Column, so that the trace of a cell names where the table's server listened.
constexpr std::array<const char*, 4> kColumnNames{"on 127.0.0.1", "on ::1", "on both", "nowhere"};

// What the look finds, in short: listening, absent, unknown, or a server at an address the library
// does not use, because of its family, because it is not the host's first address, or because it is
// labelled for another machine; or an address that reaches nothing: a host name not known, or
// PULSE_SERVER naming no server.
enum class Seen { L, A, U, F, First, M, Unknown, Empty };

// Builds the look the table expects and returns only its description, so a cell is compared with
// the look by the text it tells. `address` matters only for the unusable kinds; for L, A and U it
// is ignored.
std::string expectedLook(Seen seen, const std::string& address) {
    switch (seen) {
        case Seen::L: return SoundServerLook(SoundServerPresence::listening).description();
        case Seen::A: return SoundServerLook(SoundServerPresence::absent).description();
        case Seen::U: return SoundServerLook(SoundServerPresence::unknown).description();
        case Seen::F: return SoundServerLook(SoundServerPresence::unusable, address, Why::family).description();
        case Seen::First: return SoundServerLook(SoundServerPresence::unusable, address, Why::firstAddressOnly).description();
        case Seen::M: return SoundServerLook(SoundServerPresence::unusable, address, Why::anotherMachine).description();
        case Seen::Unknown: return SoundServerLook(SoundServerPresence::unusable, address, Why::unknownHost).description();
        case Seen::Empty: return SoundServerLook(SoundServerPresence::unusable, address, Why::noAddress).description();
    }
    // Reached only for a value outside the enumerators.
    return {};
}

// Binds a throwaway listener on a free port of ::1; the temporary is closed again at the end of
// the expression.
bool hasIPv6Loopback() { return TcpListener(4, AF_INET6).bound(); }

// Four ports free on both loopbacks, each of four digits: "::1:PORT" is then an IPv6 address whole.
std::array<uint16_t, 4> freePorts() {
    // Slots not filled stay 0; TableServers::running checks the last of them.
    std::array<uint16_t, 4> ports{};
    std::mt19937 random(std::random_device{}());
    // From 1024 up, past the ports that need privilege; to 9999, so that each port has four digits
    // at most.
    std::uniform_int_distribution<int> candidates(1024, 9999);
    for (size_t found = 0, tries = 0; found < ports.size() && tries < 1000; ++tries) {
        const auto port = static_cast<uint16_t>(candidates(random));
        // Searches only the slots filled so far, so the same port is not chosen twice.
        if (std::find(ports.begin(), ports.begin() + found, port) != ports.begin() + found) continue;
        // A port counts only when both loopbacks can bind it. The two test listeners are closed at
        // the end of the statement, leaving the port free for TableServers to bind. After 1000
        // tries without four ports, the rest stay 0.
        if (TcpListener(4, AF_INET, port).bound() && TcpListener(4, AF_INET6, port).bound()) ports[found++] = port;
    }
    return ports;
}

// The table's servers: a port for each column, and a unix socket in a runtime folder. PulseAudio's own
// where it is installed (the library then answers beside the look), else sockets that take
// connections and never answer them.
class TableServers {
public:
    // With PulseAudio installed, a real server listens and the answers program can also ask the
    // audio library. Without it, plain listeners stand in, and only the look is compared.
    explicit TableServers(const fs::path& folder) : ports_(freePorts()) {
        fs::create_directories(folder);
        if (avfoundationtest::PulseServer::program()) {
            std::ostringstream modules;
            // Each line loads the native protocol's TCP module on one address at the column's
            // port; auth-anonymous=1 lets clients connect without a cookie. onBoth gets two lines,
            // one per family on the same port, and nowhere gets none, so its port refuses.
            const auto listen = [&](Column column, const char* address) {
                modules << "load-module module-native-protocol-tcp auth-anonymous=1 listen=" << address << " port=" << ports_[column] << "\n";
            };
            listen(onIPv4, "127.0.0.1");
            listen(onIPv6, "::1");
            listen(onBoth, "127.0.0.1");
            listen(onBoth, "::1");
            pulse_ = std::make_unique<avfoundationtest::PulseServer>(folder, modules.str());
            // launch's result becomes running_; the unix socket and runtime folder are wherever
            // that server made them.
            running_ = pulse_->launch();
            socket_ = pulse_->socket();
            runtime_ = pulse_->runtime();
            return;
        }
        // Lays the folder out as XDG_RUNTIME_DIR's pulse/native, the place clients look by
        // default.
        runtime_ = folder / "runtime";
        socket_ = runtime_ / "pulse" / "native";
        // Backlog 1024: every question's look connects here and is never accepted, so the backlog
        // has to hold them all.
        socketListener_ = std::make_unique<Listener>(socket_, 1024);
        // The same four bindings as the modules above. running_ turns false if any of them fails,
        // for example when a port was taken after freePorts chose it.
        for (const auto& [column, family] : {std::pair{onIPv4, AF_INET}, {onIPv6, AF_INET6}, {onBoth, AF_INET}, {onBoth, AF_INET6}}) {
            listeners_.push_back(std::make_unique<TcpListener>(1024, family, ports_[column]));
            running_ = running_ && listeners_.back()->bound();
        }
    }
    // Also false when freePorts found fewer than four ports, since the last slot is then 0.
    bool running() const { return running_ && ports_.back() != 0; }
    // Whether the library's answer is a real server's.
    bool real() const { return pulse_ != nullptr; }
    uint16_t port(int column) const { return ports_[column]; }
    const fs::path& socket() const { return socket_; }
    const fs::path& runtime() const { return runtime_; }
    // Reads PulseAudio's log whole, to show why the servers did not start; empty without a real
    // server.
    std::string log() const {
        if (!pulse_) return {};
        std::ifstream in(pulse_->log());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    // Indexed by Column; ports_[nowhere] is chosen free but nothing ever listens on it.
    std::array<uint16_t, 4> ports_;
    std::unique_ptr<avfoundationtest::PulseServer> pulse_;
    std::unique_ptr<Listener> socketListener_;
    std::vector<std::unique_ptr<TcpListener>> listeners_;
    fs::path socket_, runtime_;
    // Starts true so that the listener loop can only turn it false.
    bool running_ = true;
};

// One run of sound-server-answers: its environment, its options, the questions it is asked (each an
// environment and a server list), and what it said.
struct Answers {
    // The child's whole environment, as NAME=value entries; nothing of the test's own environment
    // is passed besides these.
    std::vector<std::string> environment = {};
    std::vector<std::string> options = {};
    // Each question is passed as one argument, after the options.
    std::vector<std::string> questions = {};
    fs::path output = {};
    // -1 until finished; then the exit code, or 128 plus the signal that ended the program.
    int status = -1;
    // Its standard output, line by line; the test reads line i as the answer to question i.
    std::vector<std::string> lines = {};
};

// Runs them, a few at a time.
void runAll(std::vector<Answers>& runs) {
    // Spawned and not yet waited for, oldest first.
    std::vector<std::pair<pid_t, Answers*>> running;
    // Waits for one child and only then reads its output file, so every line it wrote is there.
    const auto finish = [&](std::pair<pid_t, Answers*> run) {
        int status = 0;
        waitpid(run.first, &status, 0);
        run.second->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::ifstream in(run.second->output);
        for (std::string line; std::getline(in, line);) run.second->lines.push_back(line);
    };
    for (auto& run : runs) {
        // At most six run at once: the oldest is waited for before another starts.
        if (running.size() >= 6) {
            finish(running.front());
            running.erase(running.begin());
        }
        // posix_spawn does not search PATH, so the macro has to name the program by its path.
        std::vector<std::string> arguments{QUORVEL_SOUND_SERVER_ANSWERS};
        arguments.insert(arguments.end(), run.options.begin(), run.options.end());
        arguments.insert(arguments.end(), run.questions.begin(), run.questions.end());
        std::vector<char*> argv, envp;
        // These pointers point into `arguments` and run.environment, which outlive the posix_spawn
        // call that reads them.
        for (auto& a : arguments) argv.push_back(a.data());
        for (auto& e : run.environment) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // Standard output goes to `output` and standard error to output.log, each truncated first
        // and created with mode 0600.
        posix_spawn_file_actions_addopen(&files, 1, run.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 2, (run.output.string() + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        // envp is the run's environment alone, so HOME, XDG_RUNTIME_DIR and the rest come only
        // from the question itself.
        const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        // posix_spawn returns an error number instead of setting errno, hence strerror of its
        // result.
        ASSERT_EQ(spawned, 0) << std::strerror(spawned);
        // Keeps the address of an element of `runs`, which is not resized while this function
        // runs.
        running.emplace_back(pid, &run);
    }
    // The children still running are waited for in the order they were spawned.
    for (const auto& run : running) finish(run);
}

// What the sanitizers of this build need in every program of it.
std::vector<std::string> inheritedVariables() {
    std::vector<std::string> kept;
    // Walks environ up to its terminating null entry.
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        // rfind from position 0 matches only at the start, so an entry such as "MYPATH=" is not
        // taken.
        for (const char* prefix : {"PATH=", "ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS="}) {
            if (entry.rfind(prefix, 0) == 0) kept.push_back(entry);
        }
    }
    return kept;
}

// Replaces every occurrence of each name, in the map's order. The search resumes past the inserted
// value, so a value is never expanded again. For example, with {id} mapped to ab12,
// "{{id}}tcp:..." becomes "{ab12}tcp:...".
std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) text.replace(at, name.size(), value);
    }
    return text;
}

// Debian 12's own /etc/hosts: localhost is ::1 first for the resolver.
constexpr const char* kDebianHosts =
    "127.0.0.1\tlocalhost\n127.0.1.1\t{host}\n\n# The following lines are desirable for IPv6 capable hosts\n"
    "::1     localhost ip6-localhost ip6-loopback\nff02::1 ip6-allnodes\nff02::2 ip6-allrouters\n";

// Each form of an address (with the server on IPv4, IPv6, both or neither: {port} is where it listens,
// {none} where nothing does), and each place the client configuration names one, as the look decides
// and as the audio library does: it connects where the look finds one listening, nowhere else.
// Written with {socket} (the server's unix socket), {runtime} (the runtime folder it is in), {folder}
// (the row's own folder), {id} (this machine's id) and {host} (its name).
TEST(SoundServerAddresses, TheLookFindsAServerWhereTheAudioLibraryConnectsAndTellsAnAddressItDoesNotUse) {
    // The table's rows need a server on ::1, so without that loopback the whole table is skipped.
    if (!hasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    // The library may connect to the system-wide socket for a row expected absent, so no row could
    // be checked.
    if (fs::exists("/var/run/pulse/native")) GTEST_SKIP() << "a system-wide sound server runs here: every client may find it";
    char pattern[] = "/tmp/quorvel-addresses-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const fs::path folder = pattern;
    // Removes the folder on any return, a failed ASSERT included. Declared before `servers`, it is
    // destroyed after them, so the servers stop before their folder goes.
    struct Cleanup {
        fs::path folder;
        ~Cleanup() { fs::remove_all(folder); }
    } cleanup{folder};
    const TableServers servers(folder / "server");
    // On failure, PulseAudio's log tells why the servers did not start.
    ASSERT_TRUE(servers.running()) << servers.log();

    using enum Seen;
    using Names = std::vector<std::string>;
    // One line of the table. Each entry of `seen` is one cell, asked in its own column: four
    // entries try the four columns' ports, and a single entry uses column 0 alone.
    struct Row {
        std::string name = {};
        std::string server = "-";                                      // PULSE_SERVER's list; "-" unset
        std::vector<Seen> seen = {};                                   // by column, or one where the row names no port
        std::string address = {};                                      // the unusable address, where not `server`
        std::vector<std::pair<std::string, std::string>> files = {};   // written in the row's folder
        std::vector<std::pair<std::string, std::string>> links = {};   // made in the row's folder: where they point
        std::vector<std::pair<std::string, std::optional<std::string>>> environment = {};  // set, or unset
        std::optional<std::string> hosts = {};                         // /etc/hosts for the row
        std::optional<std::string> machineIdFile = {};                 // /etc/machine-id for the row
        // Asked in a network of the row's own whose name server knows no host and logs the names asked:
        // the names the library asks there. The look asks none that the library does not.
        std::optional<std::vector<std::string>> names = {};
    };
    // A path under the row's own folder where no socket is ever made: an address that reaches
    // nothing.
    const std::string missing = "unix:{folder}/missing/native";
    // Rows with files, links or environment of their own get a folder per cell. The others share
    // one folder and differ only in their server list.
    const std::vector<Row> rows{
        // PULSE_SERVER, each form.
        {"tcp: an IPv4 address", "tcp:127.0.0.1:{port}", {L, A, L, A}},
        {"tcp4: an IPv4 address", "tcp4:127.0.0.1:{port}", {L, A, L, A}},
        {"tcp6: an IPv4 address: IPv6 only", "tcp6:127.0.0.1:{port}", {F, A, F, A}},
        {"tcp: a bracketed IPv6 address: IPv4 only", "tcp:[::1]:{port}", {A, F, F, A}},
        {"tcp4: a bracketed IPv6 address: IPv4 only", "tcp4:[::1]:{port}", {A, F, F, A}},
        {"tcp6: a bracketed IPv6 address", "tcp6:[::1]:{port}", {A, L, L, A}},
        {"tcp6: an IPv6 address up to the last colon", "tcp6:::1:{port}", {A, L, L, A}},
        {"a bare IPv4 address", "127.0.0.1:{port}", {L, A, L, A}},
        {"a bare bracketed IPv6 address", "[::1]:{port}", {A, L, L, A}},
        {"a bare IPv6 address whole, its last group no port", "::ffff:7f00:{port}", {A, A, A, A}},
        {"tcp: a host name: its IPv4 address", "tcp:localhost:{port}", {L, A, L, A}},
        {"a port in hexadecimal", "tcp:127.0.0.1:{hexport}", {L, A, L, A}},
        {"a port past 65535, cut to 16 bits", "tcp:127.0.0.1:{wrappedport}", {L, A, L, A}},
        {"a port that is no number: passed over", "tcp:127.0.0.1:{port}x", {U, U, U, U}},
        {"labelled for this machine", "{{id}}tcp:127.0.0.1:{port}", {L, A, L, A}},
        {"labelled for another machine", "{0123abcd}tcp:127.0.0.1:{port}", {M, A, M, A}},
        {"a list: the first refuses, the second listens", "tcp:127.0.0.1:{none} tcp6:[::1]:{port}", {A, L, L, A}},
        {"a list: another machine's passed over for the next", "{0123abcd}tcp:127.0.0.1:{port} tcp:127.0.0.1:{port}", {L, A, L, A}},
        {"a list: an address the library does not use", "tcp:127.0.0.1:{none} tcp:[::1]:{port}", {A, F, F, A}, "tcp:[::1]:{port}"},
        {"a socket, unix:", "unix:{socket}", {L}},
        {"a socket by its path alone", "{socket}", {L}},
        {"a socket where none is", missing, {A}},
        {"a socket labelled for this machine", "{{id}}unix:{socket}", {L}},
        {"a socket labelled for another machine", "{0123abcd}unix:{socket}", {M}},
        {"a list: no socket, then one", missing + " unix:{socket}", {L}},
        {"PULSE_SERVER set empty: nothing to try", "", {Empty}},
        {"PULSE_SERVER of blanks alone: nothing to try", "  ", {Empty}},
        // Host names, each asked of the row's own name server.
        {.name = "a host name not known", .server = "sound-servr:4713", .seen = {Unknown}, .names = Names{"sound-servr"}},
        {.name = "a list: the names after the server reached are not looked up",
         .server = "unix:{socket} tcp:sound-servr:4713",
         .seen = {L},
         .names = Names{}},
        {.name = "a list: another machine's host name is not looked up",
         .server = "{0123abcd}tcp:sound-servr:4713 unix:{socket}",
         .seen = {L},
         .names = Names{}},
        // The client configuration.
        {.name = "PULSE_CLIENTCONFIG's file names the server",
         .seen = {L},
         .files = {{"client.conf", "default-server = unix:{socket}\n"}},
         .environment = {{"PULSE_CLIENTCONFIG", "{folder}/client.conf"}}},
        {.name = "a drop-in beside PULSE_CLIENTCONFIG's file names it",
         .seen = {L},
         .files = {{"client.conf", "autospawn = no\n"}, {"client.conf.d/50-server.conf", "default-server = unix:{socket}\n"}},
         .environment = {{"PULSE_CLIENTCONFIG", "{folder}/client.conf"}}},
        {.name = "a drop-in's address the library does not use",
         .seen = {A, F, F, A},
         .address = "tcp:[::1]:{port}",
         .files = {{"client.conf", "autospawn = no\n"}, {"client.conf.d/50-server.conf", "default-server = tcp:[::1]:{port}\n"}},
         .environment = {{"PULSE_CLIENTCONFIG", "{folder}/client.conf"}}},
        {.name = "the drop-ins in byte order, the last winning",
         .seen = {L},
         .files = {{"client.conf", "default-server = " + missing + "\n"},
                   {"client.conf.d/10.conf", "default-server = " + missing + "\n"},
                   {"client.conf.d/9.conf", "default-server = " + missing + "\n"},
                   {"client.conf.d/B.conf", "default-server = " + missing + "\n"},
                   {"client.conf.d/a.conf", "default-server = unix:{socket}\n"},
                   {"client.conf.d/z.conf.off", "default-server = " + missing + "\n"}},
         .environment = {{"PULSE_CLIENTCONFIG", "{folder}/client.conf"}}},
        {.name = "no drop-ins read beside a file that is not there",
         .seen = {L},
         .files = {{"gone.conf.d/50-server.conf", "default-server = " + missing + "\n"}},
         .environment = {{"PULSE_CLIENTCONFIG", "{folder}/gone.conf"}, {"XDG_RUNTIME_DIR", "{runtime}"}}},
        {.name = "PULSE_CLIENTCONFIG set empty: no file read",
         .seen = {L},
         .files = {{"home/.config/pulse/client.conf", "default-server = " + missing + "\n"}},
         .environment = {{"PULSE_CLIENTCONFIG", ""}, {"XDG_RUNTIME_DIR", "{runtime}"}}},
        {.name = "what the library understands is read past",
         .seen = {L},
         .files = {{"home/.config/pulse/client.conf", "; mine\n[client]\nautospawn = yes\nenable-shm=No\nshm-size-bytes = 0x10000\n"
                                                      "cookie-file =\ndefault-server = unix:{socket}\n"}}},
        {.name = "a value the library does not understand ends the file",
         .seen = {L},
         .files = {{"home/.config/pulse/client.conf", "default-server = unix:{socket}\nenable-shm = maybe\ndefault-server = " + missing + "\n"}}},
        {.name = "a key the library does not know ends the file",
         .seen = {L},
         .files = {{"home/.config/pulse/client.conf", "default-server = unix:{socket}\nvolume = loud\ndefault-server = " + missing + "\n"}}},
        {.name = "a file included",
         .seen = {L},
         .files = {{"home/.config/pulse/client.conf", ".include {folder}/more.conf\n"}, {"more.conf", "default-server = unix:{socket}\n"}}},
        {.name = "a file included by a relative name: beside the including file",
         .seen = {L},
         .files = {{"conf/client.conf", ".include sub/a.conf\n"},
                   {"conf/sub/a.conf", ".include b.conf\n"},
                   {"conf/sub/b.conf", "default-server = unix:{socket}\n"},
                   {"conf/b.conf", "default-server = " + missing + "\n"}},
         .environment = {{"PULSE_CLIENTCONFIG", "{folder}/conf/client.conf"}}},
        {.name = "a line an included file does not understand ends the including file, what came before kept",
         .seen = {L},
         .files = {{"home/.config/pulse/client.conf", ".include {folder}/more.conf\ndefault-server = " + missing + "\n"},
                   {"more.conf", "default-server = unix:{socket}\nvolume = loud\n"}}},
        {.name = "... and every file that includes it",
         .seen = {A},
         .files = {{"home/.config/pulse/client.conf", ".include {folder}/middle.conf\ndefault-server = unix:{socket}\n"},
                   {"middle.conf", ".include {folder}/more.conf\ndefault-server = unix:{socket}\n"},
                   {"more.conf", "volume = loud\n"}}},
        {.name = ".include with a tab after it: a line the library does not understand",
         .seen = {A},
         .files = {{"home/.config/pulse/client.conf", ".include\t{folder}/more.conf\n"}, {"more.conf", "default-server = unix:{socket}\n"}}},
        {.name = "comments cut wherever they are in a line, their words not looked up",
         .seen = {L},
         .files = {{"home/.config/pulse/client.conf", "[client]# mine\nenable-shm = 1 ; on\ndefault-server = unix:{socket} # my server\n"}},
         .names = Names{}},
        {.name = "a comment after a drop-in's address, its server gone",
         .seen = {A},
         .files = {{"home/.config/pulse/client.conf.d/50-server.conf", "default-server = " + missing + " ; my server\n"}},
         .names = Names{}},
        {.name = "a comment after a host name not known",
         .seen = {Unknown},
         .address = "tcp:sound-servr:4713",
         .files = {{"home/.config/pulse/client.conf", "default-server = tcp:sound-servr:4713 # my server\n"}},
         .names = Names{"sound-servr"}},
        {.name = "a section header with a blank after it ends the file",
         .seen = {A},
         .files = {{"home/.config/pulse/client.conf", "[client] \ndefault-server = unix:{socket}\n"}}},
        {.name = "the user's client.conf, not XDG_CONFIG_HOME's",
         .seen = {L},
         .files = {{"home/.config/pulse/client.conf", "default-server = unix:{socket}\n"},
                   {"xdg/pulse/client.conf", "default-server = " + missing + "\n"}},
         .environment = {{"XDG_CONFIG_HOME", "{folder}/xdg"}}},
        {.name = "~/.pulse's client.conf before ~/.config's",
         .seen = {L},
         .files = {{"home/.pulse/client.conf", "default-server = unix:{socket}\n"},
                   {"home/.config/pulse/client.conf", "default-server = " + missing + "\n"}}},
        {.name = "the user's drop-ins",
         .seen = {L},
         .files = {{"home/.config/pulse/client.conf", "autospawn = no\n"},
                   {"home/.config/pulse/client.conf.d/50-server.conf", "default-server = unix:{socket}\n"}}},
        {.name = "PULSE_SERVER before the configuration",
         .server = missing,
         .seen = {A},
         .files = {{"home/.config/pulse/client.conf", "default-server = unix:{socket}\n"}},
         .environment = {{"XDG_RUNTIME_DIR", "{runtime}"}}},
        {.name = "the configuration's address labelled for another machine",
         .seen = {M},
         .address = "{0123abcd}unix:{socket}",
         .files = {{"home/.config/pulse/client.conf", "default-server = {0123abcd}unix:{socket}\n"}}},
        {.name = "default-server empty: the user's socket",
         .seen = {L},
         .files = {{"home/.config/pulse/client.conf", "default-server =\n"}},
         .environment = {{"XDG_RUNTIME_DIR", "{runtime}"}}},
        // The places clients look by default.
        {.name = "XDG_RUNTIME_DIR's pulse/native", .seen = {L}, .environment = {{"XDG_RUNTIME_DIR", "{runtime}"}}},
        {.name = "PULSE_RUNTIME_PATH's native", .seen = {L}, .environment = {{"PULSE_RUNTIME_PATH", "{runtime}/pulse"}}},
        {.name = "PULSE_RUNTIME_PATH set empty: not XDG_RUNTIME_DIR's",
         .seen = {A},
         .environment = {{"PULSE_RUNTIME_PATH", ""}, {"XDG_RUNTIME_DIR", "{runtime}"}}},
        {.name = "no runtime folder: the one named by the machine beside the configuration",
         .seen = {L},
         .links = {{"home/.config/pulse/{id}-runtime", "{runtime}/pulse"}},
         .environment = {{"XDG_RUNTIME_DIR", std::nullopt}}},
        {.name = "no runtime folder: ~/.pulse's where it is",
         .seen = {L},
         .links = {{"home/.pulse/{id}-runtime", "{runtime}/pulse"}, {"home/.config/pulse/{id}-runtime", "{folder}/nothing"}},
         .environment = {{"XDG_RUNTIME_DIR", std::nullopt}}},
        {.name = "no runtime folder: XDG_CONFIG_HOME's",
         .seen = {L},
         .links = {{"xdg/pulse/{id}-runtime", "{runtime}/pulse"}},
         .environment = {{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_CONFIG_HOME", "{folder}/xdg"}}},
        // Host names by Debian's own /etc/hosts.
        {.name = "a bare host name: its first address alone", .server = "localhost:{port}", .seen = {First, L, L, A}, .hosts = kDebianHosts},
        {.name = "tcp6: a host name: its IPv6 address", .server = "tcp6:localhost:{port}", .seen = {F, L, L, A}, .hosts = kDebianHosts},
        {.name = "tcp: a host name of ::1 alone: the resolver gives 127.0.0.1",
         .server = "tcp:ip6-localhost:{port}",
         .seen = {L, F, L, A},
         .hosts = kDebianHosts},
        // This machine's id as the library reads it.
        {.name = "the id compared as its file writes it",
         .server = "{0123456789abcdef0123456789abcdef}unix:{socket}",
         .seen = {M},
         .machineIdFile = "0123456789ABCDEF0123456789ABCDEF\n"},
        {.name = "the id as its file writes it",
         .server = "{0123456789ABCDEF0123456789ABCDEF}unix:{socket}",
         .seen = {L},
         .machineIdFile = "0123456789ABCDEF0123456789ABCDEF\n"},
        {.name = "an id of more than 32 characters: its first 32",
         .server = "{0123456789abcdef0123456789abcdef}unix:{socket}",
         .seen = {L},
         .machineIdFile = "0123456789abcdef0123456789abcdef-and-more\r\n"},
        {.name = "no id in its file: the host name", .server = "{{host}}unix:{socket}", .seen = {L}, .machineIdFile = ""},
    };

    // Zeroed, and gethostname may fill at most one byte less, so the name always ends in a
    // terminator; it gives {host}.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // This machine's real id, which the answers program reads unless a row mounts an
    // /etc/machine-id of its own; it gives {id}.
    const std::string machineId = SoundServerPlaces::fromEnvironment().machineId;
    // The folder of the rows with nothing of their own: an empty runtime folder and a home whose
    // client.conf only sets autospawn = no, so that the library does not start a server itself.
    const fs::path shared = folder / "shared";
    fs::create_directories(shared / "runtime");
    fs::create_directories(shared / "home" / ".config" / "pulse");
    std::ofstream(shared / "home" / ".config" / "pulse" / "client.conf") << "autospawn = no\n";
    // Computed once: only PATH and the sanitizers' options go into every run's environment.
    const auto inherited = inheritedVariables();

    // A cell is one row asked in one column. `run` is the index of the program run that answers
    // it, and `line` is the index of its question within that run, which is also the index of its
    // output line.
    struct Cell {
        const Row* row;
        int column;
        size_t run, line;
        std::string server;   // PULSE_SERVER's list, "-" unset
        std::string address;  // the unusable one, as the look tells it
    };
    std::vector<Cell> cells;
    std::vector<Answers> runs;
    // Cells whose options are the same share one run, each adding a question; a row with files of
    // its own still shares it, because its files are named in its questions.
    std::map<std::string, size_t> runOf;  // by their options
    // Keyed by option and text, so that equal contents are written only once.
    std::map<std::string, fs::path> mounted;
    for (size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        for (int column = 0; column < static_cast<int>(row.seen.size()); ++column) {
            // A row that writes files, makes links or sets variables gets a folder per cell, so
            // that no cell sees another's files.
            const bool own = !row.files.empty() || !row.links.empty() || !row.environment.empty();
            const fs::path base = own ? folder / ("row" + std::to_string(r) + "-" + std::to_string(column)) : shared;
            const uint16_t port = servers.port(column);
            // The placeholders of this cell. {hexport} for port 4713 is "0x1269", and
            // {wrappedport} is "70249", which cut to 16 bits is 4713 again; {none} is the port
            // where nothing listens.
            const std::map<std::string, std::string> values{
                {"{port}", std::to_string(port)},
                {"{none}", std::to_string(servers.port(nowhere))},
                {"{hexport}", [&] {
                     std::ostringstream hex;
                     hex << "0x" << std::hex << port;
                     return hex.str();
                 }()},
                {"{wrappedport}", std::to_string(port + 65536)},
                {"{socket}", servers.socket().string()},
                {"{runtime}", servers.runtime().string()},
                {"{folder}", base.string()},
                {"{id}", machineId},
                {"{host}", host}};
            for (const auto& [path, text] : row.files) {
                // Both the path and the text are expanded, since a file's name can hold {id}.
                const fs::path file = base / replaced(path, values);
                fs::create_directories(file.parent_path());
                std::ofstream(file) << replaced(text, values);
            }
            for (const auto& [path, target] : row.links) {
                const fs::path link = base / replaced(path, values);
                fs::create_directories(link.parent_path());
                // Links point at folders such as the server's runtime/pulse, so that the legacy
                // lookup by machine id reaches the real socket.
                fs::create_directory_symlink(replaced(target, values), link);
            }
            // Written after the row's files, so a client.conf the row wrote is kept and only a
            // missing one gets the default.
            if (own) {
                fs::create_directories(base / "runtime");
                fs::create_directories(base / "home" / ".config" / "pulse");
                if (!fs::exists(base / "home" / ".config" / "pulse" / "client.conf"))
                    std::ofstream(base / "home" / ".config" / "pulse" / "client.conf") << "autospawn = no\n";
            }
            // HOME and XDG_RUNTIME_DIR always point into the cell's folder unless the row changes
            // them. A value of std::nullopt erases the variable, and an empty string sets it
            // empty: the table tells these two apart.
            std::map<std::string, std::string> variables{{"HOME", (base / "home").string()}, {"XDG_RUNTIME_DIR", (base / "runtime").string()}};
            for (const auto& [name, value] : row.environment) {
                if (value) {
                    variables[name] = replaced(*value, values);
                } else {
                    variables.erase(name);
                }
            }
            // "-" stays as is: the answers program then leaves PULSE_SERVER unset.
            const std::string server = row.server == "-" ? "-" : replaced(row.server, values);
            std::string question;
            // The map is sorted, so variables come in name order, one NAME=value per line. The
            // server list is the question's last line.
            for (const auto& [name, value] : variables) question += name + "=" + value + "\n";
            question += server;
            // The server may be slow to take a connection while it serves the other questions' clients.
            std::vector<std::string> options{"--patience", "5000"};
            // The hosts or machine-id text is written to a file named by its number in `mounted`,
            // counted after insertion from 1, and the option is passed with that path.
            const auto mount = [&](const char* option, const std::string& text) {
                auto& file = mounted[option + text];
                if (file.empty()) {
                    file = folder / ("mounted-" + std::to_string(mounted.size()));
                    std::ofstream(file) << text;
                }
                options.insert(options.end(), {option, file.string()});
            };
            if (row.hosts) mount("--hosts", replaced(*row.hosts, values));
            if (row.machineIdFile) mount("--machine-id", *row.machineIdFile);
            // A log of its own: one run for the cell, its names its own.
            if (row.names) options.insert(options.end(), {"--name-server", (folder / ("names-" + std::to_string(cells.size()))).string()});
            // The options joined by newlines: the key that groups cells into runs.
            std::string key;
            for (const auto& part : options) key += part + '\n';
            auto [found, added] = runOf.emplace(key, runs.size());
            // New runs are numbered by their index, so each writes to answers-N in the table's
            // folder.
            if (added) runs.push_back({.environment = inherited, .options = options, .output = folder / ("answers-" + std::to_string(runs.size()))});
            auto& run = runs[found->second];
            run.questions.push_back(question);
            // The expected unusable address is row.address when given, else the server list. Both
            // are expanded with the cell's own values.
            cells.push_back({&row, column, found->second, run.questions.size() - 1, server,
                             replaced(row.address.empty() ? row.server : row.address, values)});
        }
    }
    // Every run has finished and its lines have been read before any cell is checked.
    runAll(runs);

    std::set<std::string> cannotMount;
    for (const auto& cell : cells) {
        const Row& row = *cell.row;
        const auto& run = runs[cell.run];
        // Rows of a single cell are not named by a column, since their port is not used.
        const std::string where = row.seen.size() == 1 ? "" : std::string(", server ") + kColumnNames[cell.column];
        SCOPED_TRACE(row.name + where + ": " + cell.server);
        // Exit status 77 is taken to mean the run could not give the row the /etc file or network
        // it asks for. The row is skipped and noted once per kind, told apart by which of the
        // row's fields is set.
        if (run.status == 77) {
            cannotMount.insert(row.hosts ? "an /etc/hosts" : row.names ? "a name server" : "an /etc/machine-id");
            continue;
        }
        ASSERT_EQ(run.status, 0);
        // Each question must have its line: a missing line would mean a question was not answered.
        ASSERT_LT(cell.line, run.lines.size());
        // The look, the library's answer, and with a name server the names each asked.
        std::vector<std::string> fields;
        std::istringstream line(run.lines[cell.line]);
        // Tab-separated: the look, the library's answer, and, with a name server, the names the
        // library asked and the names the look asked.
        for (std::string field; std::getline(line, field, '\t');) fields.push_back(field);
        // getline yields no field after a trailing tab. For example, "look\tfails\tsound-servr\t"
        // gives three fields, and the empty fourth, the look having asked no name, is added here.
        if (run.lines[cell.line].ends_with('\t')) fields.emplace_back();
        ASSERT_EQ(fields.size(), row.names ? 4u : 2u) << run.lines[cell.line];
        const Seen seen = row.seen[cell.column];
        EXPECT_EQ(fields[0], expectedLook(seen, cell.address)) << "the look";
        // "-" in the second field, or no real server, means the library was not asked; only the
        // look is then checked.
        const bool libraryAsked = servers.real() && fields[1] != "-";
        if (libraryAsked) {
            // The library connects only where the look finds a server listening. Every other kind,
            // unknown included, must fail.
            EXPECT_EQ(fields[1], seen == L ? "connects" : "fails") << "the audio library";
        }
        if (!row.names) continue;
        std::string expected;
        // The expected names, joined by commas, as the answers program writes them.
        for (const auto& name : *row.names) expected += (expected.empty() ? "" : ",") + name;
        if (libraryAsked) {
            EXPECT_EQ(fields[2], expected) << "the names the audio library asked";
        }
        const auto namesOf = [](const std::string& list) {
            std::set<std::string> names;
            std::istringstream items(list);
            for (std::string name; std::getline(items, name, ',');) names.insert(name);
            return names;
        };
        // The look may ask only names the library asked too; without the library, only the names
        // the row expects.
        const auto allowed = namesOf(libraryAsked ? fields[2] : expected);
        for (const auto& name : namesOf(fields[3])) EXPECT_TRUE(allowed.count(name)) << "the look asked for \"" << name << "\"";
    }
    for (const auto& what : cannotMount)
        std::cout << "[ NOTE     ] rows with " << what << " of their own skipped: this system allows no namespace for it\n";
    // Without PulseAudio, only the look's column was compared.
    if (!servers.real()) std::cout << "[ NOTE     ] PulseAudio is not installed: the audio library's answers were not asked\n";
}

// ---- The places clients look by default, looked at alone

TEST_F(SoundServerTest, TheServerIsFoundWhereItsClientsLookForItAndAbsentOnlyWhereNothingListens) {
    // Sockets for the default places: one listening, one closed as a crashed server leaves it, and
    // paths where no socket was ever made.
    const fs::path runtime = folder / "runtime";
    const fs::path user = runtime / "pulse" / "native";
    const fs::path other = folder / "crashed" / "pulse" / "native";
    Listener running(user);
    Listener crashed(other);
    crashed.close();
    const std::string missing = (folder / "missing" / "native").string();
    // Without a runtime folder the socket is the configuration folder's, named by the machine.
    const fs::path legacyHome = folder / "legacy";
    // The legacy place: ~/.config/pulse/<machine id>-runtime/native, used when no runtime folder
    // is set; the id matches places().
    Listener legacy(legacyHome / ".config" / "pulse" / "0f1e2d3c-runtime" / "native");
    const fs::path goneHome = folder / "legacy-gone";
    Listener legacyGone(goneHome / ".config" / "pulse" / "0f1e2d3c-runtime" / "native");
    legacyGone.close();
    // `up` listens on a free port and is never accepted. `down` was bound, then closed, so its
    // port refuses: an address on the network that is gone.
    TcpListener network;
    TcpListener refusing;
    refusing.close();
    const std::string up = "127.0.0.1:" + network.port(), down = "127.0.0.1:" + refusing.port();

    struct Case {
        const char* name;
        SoundServerPlaces places;
        SoundServerPresence presence;
    };
    // Starts from the fixture's places and changes only what a case needs. The lambda runs while
    // the vector is built, so its files exist before any look.
    const auto with = [&](auto change) {
        auto p = places();
        change(p);
        return p;
    };
    // Built in order: the case that reads etc-named relies on its files, written by the case
    // before it.
    const std::vector<Case> cases{
        {"the user's socket", with([&](auto& p) { p.runtimeDirectory = runtime; }), SoundServerPresence::listening},
        {"the user's socket, its server gone", with([&](auto& p) { p.runtimeDirectory = folder / "crashed"; }),
         SoundServerPresence::absent},
        {"no user's socket", with([&](auto& p) { p.runtimeDirectory = folder / "missing"; }), SoundServerPresence::absent},
        {"the folder PULSE_RUNTIME_PATH names", with([&](auto& p) { p.runtimePath = runtime / "pulse"; }),
         SoundServerPresence::listening},
        {"the named server left its socket",
         with([&](auto& p) {
             // A named server is tried first and alone: its refusal gives absent even though the
             // user's runtime socket listens.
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
        {"a server on the network gone",
         with([&](auto& p) {
             p.pulseServer = "tcp:" + down;
             p.runtimeDirectory = runtime;
         }),
         SoundServerPresence::absent},
        {"gone here, running on the network", with([&](auto& p) { p.pulseServer = "unix:" + missing + " tcp:" + up; }),
         SoundServerPresence::listening},
        {"the user's configuration names a server gone",
         with([&](auto& p) {
             // A configured address wins in the same way: its refusal is not followed by the
             // runtime socket.
             p.home = folder / "conf-gone";
             p.runtimeDirectory = runtime;
             write(folder / "conf-gone" / ".config" / "pulse" / "client.conf", "default-server = tcp:" + down + "\n");
         }),
         SoundServerPresence::absent},
        {"the system's configuration names the server",
         with([&](auto& p) {
             p.home = folder / "no-conf";
             p.systemConfigFolder = folder / "etc-named";
             // The drop-in is read after client.conf and its address replaces the earlier one, so
             // the listening `up` is tried rather than the crashed socket.
             write(folder / "etc-named" / "client.conf", "default-server = unix:" + other.string() + "\n");
             write(folder / "etc-named" / "client.conf.d" / "50-server.conf", "; later\ndefault-server = tcp:" + up + "\n");
         }),
         SoundServerPresence::listening},
        {"the system's drop-ins not read without its client.conf",
         with([&](auto& p) {
             p.home = folder / "no-conf";
             p.systemConfigFolder = folder / "etc-drop-ins-alone";
             p.runtimeDirectory = runtime;
             // Without the system's client.conf its drop-in is not read; the look falls back to
             // the runtime socket, which listens.
             write(folder / "etc-drop-ins-alone" / "client.conf.d" / "50-server.conf", "default-server = tcp:" + down + "\n");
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
             // PULSE_CLIENTCONFIG's file is read instead of the user's, so the refusing `down`
             // decides and the listening `up` is never tried.
             p.clientConfig = (folder / "chosen.conf").string();
             write(folder / "conf-user" / ".config" / "pulse" / "client.conf", "default-server = tcp:" + up + "\n");
             write(folder / "chosen.conf", "default-server = tcp:" + down + "\n");
         }),
         SoundServerPresence::absent},
        {"no runtime folder: the configuration folder's", with([&](auto& p) { p.home = legacyHome; }), SoundServerPresence::listening},
        {"no runtime folder: its server gone", with([&](auto& p) { p.home = goneHome; }), SoundServerPresence::absent},
        {"a file that includes itself",
         with([&](auto& p) {
             p.clientConfig = (folder / "loop.conf").string();
             // A file that includes itself: the look must still end, keeping the address read
             // before the include.
             write(folder / "loop.conf", "default-server = tcp:" + up + "\n.include " + (folder / "loop.conf").string() + "\n");
         }),
         SoundServerPresence::listening},
        {"nowhere to look", places(), SoundServerPresence::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only presence is compared here; descriptions are compared by the table above.
        EXPECT_EQ(lookForSoundServer(c.places).presence, c.presence);
    }
}

// The system-wide server is asked too, and one whose socket we may not use (kept to its group) is
// there all the same: neither is taken for a sound system that does not run.
TEST_F(SoundServerTest, TheSystemWideServerIsAskedAndOneWeMayNotUseIsThere) {
    auto p = places();
    // A runtime folder with no socket, so that the only server to find is the system-wide one.
    p.runtimeDirectory = (folder / "no-user-server").string();
    Listener system(p.systemSocket);
    EXPECT_EQ(lookForSoundServer(p).presence, SoundServerPresence::listening);

    // Mode 0 takes write permission from every user: connecting is refused for want of permission,
    // which has to count as a server there. The superuser passes such a check, hence the child
    // below.
    ASSERT_EQ(chmod(p.systemSocket.c_str(), 0), 0);
    // The test's folders become searchable by others, so another user reaches the socket and meets
    // its own permission, not the folders'.
    const auto reachable = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(folder, reachable);
    fs::permissions(p.systemSocket.parent_path(), reachable);
    // The superuser may use any socket: the look is made as another user.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As the superuser, the child becomes an unprivileged user id. If it cannot, it exits with
        // 2, which the message below explains.
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
        // _exit, not exit, so that the child runs none of the test framework's exit handlers.
        _exit(lookForSoundServer(p).presence == SoundServerPresence::listening ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a socket we may not use was taken for no server (2: no other user to be)";
}

// A server that hangs with its backlog full: the look neither waits nor takes it for gone.
TEST_F(SoundServerTest, AStalledServerWithAFullBacklogIsThereAndAnsweredAtOnce) {
    const fs::path path = folder / "pulse" / "native";
    // Backlog 0: a few connections fill it, and the listener never accepts.
    Listener stalled(path, 0);
    std::vector<int> waiting;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Non-blocking connections, up to 64, until the socket answers EAGAIN: its backlog is full.
    for (int i = 0; i < 64; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        waiting.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EAGAIN) break;
    }
    // The server is named by PULSE_SERVER so that no other place is tried.
    auto p = places();
    p.pulseServer = "unix:" + path.string();
    const auto asked = std::chrono::steady_clock::now();
    // A full backlog must count as a server there, and the look must not wait for room in it.
    EXPECT_EQ(lookForSoundServer(p).presence, SoundServerPresence::listening);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    for (const int fd : waiting) close(fd);
}

// The same on the network: a host whose server takes no more connections gets a short while, and is
// not taken for a server that is gone.
TEST_F(SoundServerTest, AServerOnTheNetworkThatDoesNotAnswerIsGivenAShortWhileAndNotTakenForGone) {
    // Backlog 0, never accepting: the handshakes beyond it are left unanswered.
    TcpListener stalled(0);
    std::vector<int> waiting;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listener's port as text, back into a number in network byte order.
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(stalled.port())));
    bool full = false;
    for (int i = 0; i < 64 && !full; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        waiting.push_back(fd);
        // A connect that completes at once took a place in the backlog; try another.
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
        pollfd wait{fd, POLLOUT, 0};
        // poll times out after 200 ms with no writability when the handshake is not answered; the
        // loop then stops with the backlog full.
        full = poll(&wait, 1, 200) == 0;  // its handshake is not answered: the backlog is full
    }
    // Some loopbacks answer every handshake; there is then no stalled server to test.
    if (!full) GTEST_SKIP() << "the loopback's backlog took every connection";
    auto p = places();
    p.pulseServer = "tcp:127.0.0.1:" + stalled.port();
    // 300 ms of patience: the look must give up well within the 5 s checked below.
    p.connectPatience = 300ms;
    const auto asked = std::chrono::steady_clock::now();
    // Not absent: a server that does not answer in time is not taken for one that is gone.
    EXPECT_NE(lookForSoundServer(p).presence, SoundServerPresence::absent);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    for (const int fd : waiting) close(fd);
}

// A server named by a host whose name is not answered in time (a name server that does not answer)
// gets the same short while as an address that does not answer: the look neither waits for the
// name nor takes the server for gone. One answered in time is asked. Only a name server's answer
// that no host has the name makes it one not known: where none could be asked, nothing is told.
TEST_F(SoundServerTest, AHostWhoseNameIsNotAnsweredInTimeGetsTheSameShortWhile) {
    // A real listener on a free IPv4 port: the address the name resolves to when it is answered in
    // time.
    TcpListener server;
    // What the name server answers: loopback gives an address, noSuchName an empty list,
    // noNameServer no answer at all.
    enum class Answer { loopback, noSuchName, noNameServer };
    struct Case {
        const char* name;
        std::chrono::milliseconds answeredAfter;
        Answer answer;
        SoundServerLook look;
    };
    // The host name goes only to the lookUp function below, so no real name server is asked.
    const std::string address = "tcp:sound-server.example:" + server.port();
    // The 3 s case answers after the 2 s the look is allowed, so the look must stop waiting for
    // the name and tell unknown.
    for (const auto& c : {Case{"answered in time", 20ms, Answer::loopback, SoundServerPresence::listening},
                          Case{"not answered in time", 3s, Answer::loopback, SoundServerPresence::unknown},
                          Case{"no host of that name", 20ms, Answer::noSuchName, {SoundServerPresence::unusable, address, Why::unknownHost}},
                          Case{"no name server to ask", 20ms, Answer::noNameServer, SoundServerPresence::unknown}}) {
        SCOPED_TRACE(c.name);
        auto p = places();
        p.pulseServer = address;
        p.connectPatience = 300ms;
        // Replaces the look's name lookup. The case is captured by copy, so the function holds its
        // own.
        p.lookUp = [c](const std::string&, int) -> std::optional<std::vector<sockaddr_storage>> {
            std::this_thread::sleep_for(c.answeredAfter);
            // nullopt stands for no name server to ask: the look tells unknown, not an unknown
            // host.
            if (c.answer == Answer::noNameServer) return std::nullopt;
            // An empty list: a name server answered that no host has the name, and only this is
            // told as unknownHost.
            if (c.answer == Answer::noSuchName) return std::vector<sockaddr_storage>();
            // An IPv4 loopback address, its port left 0; the look is expected to reach `server`
            // through it.
            sockaddr_in loopback{};
            loopback.sin_family = AF_INET;
            loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::vector<sockaddr_storage> addresses(1);
            std::memcpy(&addresses[0], &loopback, sizeof loopback);
            return addresses;
        };
        const auto asked = std::chrono::steady_clock::now();
        // Descriptions are compared, so the unusable address and its reason are checked along with
        // the presence.
        EXPECT_EQ(lookForSoundServer(p).description(), c.look.description());
        // Under 2 s even when the name is answered only after 3 s: the look does not wait for the
        // lookup to end.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    }
}

// Where no input opens and the server answers only at an address the library does not use, the engine
// says which address and why: that, not a device, is what the user has to mend. So too for an address
// that reaches nothing, named as such.
TEST(SoundServerAtAnUnusableAddress, AnEngineThatOpensNoInputSaysWhichAddressAndWhy) {
    // A fake input backend with one device whose opening fails, and whose sound system status is
    // always an unusable address carrying the given look.
    class Backend final : public avfoundation::FakeAudioInputBackend {
    public:
        Backend(SoundServerLook look)
            : FakeAudioInputBackend(std::vector<avfoundation::AudioDeviceInfo>{{1, "USB microphone", 1, 16000}}, 1), look_(std::move(look)) {}
        // The engine asks this status when no input opens; here it always names an unusable
        // address.
        SoundSystemStatus soundSystemStatus() const override { return {SoundSystemStatus::Case::unusableAddress, look_}; }

    private:
        SoundServerLook look_;
    };
    const auto unusable = SoundServerPresence::unusable;
    // Each look beside the engine's message. The address is quoted as given, a machine label and
    // brackets included; only the host name is taken out of it for the reason.
    const std::vector<std::pair<SoundServerLook, std::string>> cases{
        {{unusable, "tcp:[::1]:4713", Why::family}, "The sound system's address \"tcp:[::1]:4713\" cannot be used (tcp: reaches IPv4 addresses only)"},
        {{unusable, "{0f1e}tcp:sound-servr:4713", Why::unknownHost},
         "The sound system cannot be reached at \"{0f1e}tcp:sound-servr:4713\" (the host name \"sound-servr\" is not known)"},
        {{unusable, "[sound-servr]", Why::unknownHost}, "The sound system cannot be reached at \"[sound-servr]\" (the host name \"sound-servr\" is not known)"},
        {{unusable, "", Why::noAddress}, "The sound system cannot be reached: PULSE_SERVER is set but names no server"},
    };
    for (const auto& [look, words] : cases) {
        SCOPED_TRACE(look.description());
        auto backend = std::make_shared<Backend>(look);
        // Opening is made to fail, so that start has no input and turns to the sound system's
        // status.
        backend->failOpening(1);
        avfoundation::AVAudioEngine engine(backend);
        // A tap on the input node, so that start has to open an input.
        engine.inputNode().installTap(0, 256, std::nullopt, [](auto&, auto&) {});
        // Start must throw. Reaching ADD_FAILURE means the engine started with no input.
        try {
            engine.start();
            ADD_FAILURE() << "started";
        } catch (const avfoundation::AVAudioError& error) {
            // A case of its own, not a device error: the address is what the user has to mend.
            EXPECT_EQ(error.errorCase(), avfoundation::AVAudioError::Case::soundSystemAddressUnusable);
            EXPECT_EQ(error.message(), words);
        }
    }
}

// One rule for every backend: what was found where the server is looked for, and whether one was
// seen since the start, make the status.
TEST(SoundSystemStatusRule, AServerNoLongerFoundIsStoppedOnceOneWasSeenElseNotRunning) {
    using P = SoundServerPresence;
    using S = SoundSystemStatus::Case;
    // The one unusable look of the table; a status of unusableAddress must carry it unchanged.
    const SoundServerLook unusable(P::unusable, "tcp:[::1]:4713", Why::family);
    struct Case {
        const char* name;
        std::vector<SoundServerLook> found;
        std::vector<S> told;
    };
    // A listening look is told running, and absent is told stopped once a server was seen, else
    // notRunning. Unknown is told running and does not count as seen, so unknown then absent gives
    // notRunning. An unusable look is told unusableAddress, and it does not count as seen either.
    const std::vector<Case> cases{
        {"never started", {P::absent, P::absent}, {S::notRunning, S::notRunning}},
        {"gone after it ran", {P::listening, P::absent}, {S::running, S::stopped}},
        {"started after the app", {P::absent, P::listening, P::absent}, {S::notRunning, S::running, S::stopped}},
        {"out of reach to ask", {P::unknown, P::absent}, {S::running, S::notRunning}},
        {"once out of reach after it ran", {P::listening, P::unknown, P::absent}, {S::running, S::running, S::stopped}},
        {"only at an address the library does not use", {unusable, P::absent}, {S::unusableAddress, S::notRunning}},
        {"moved to such an address after it ran", {P::listening, unusable, P::absent}, {S::running, S::unusableAddress, S::stopped}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh watch per case, so that nothing seen in one case carries into another.
        avfoundation::SoundServerWatch watch;
        for (size_t i = 0; i < c.found.size(); ++i) {
            // The statuses depend on what was noted before, so the looks are noted in the table's
            // order.
            const auto status = watch.note(c.found[i]);
            EXPECT_EQ(status.state, c.told[i]) << "look " << i << ": " << status.description();
            // An unusableAddress status must carry the very look that caused it.
            if (status.state == S::unusableAddress) {
                EXPECT_EQ(status.look, unusable);
            }
        }
    }
}

}  // namespace
