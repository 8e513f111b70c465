// The app when the sound system stalls, on a virtual X server with the app running. The microphone is
// a PulseAudio server of the test's own (its socket and runtime folder in the test's folder, killed at
// the end) whose default source is a pipe the test writes the speech into, reached as on a desktop:
// PortAudio, ALSA, ALSA's pulse plugin. The server is stopped mid-recording, before the app starts or
// between presses, killed, started only after the app, or its source never sends a sound: each press
// is answered within its bounds and says what happened, nothing is shown as recording that does not
// record, the app's threads stay few, the server is used once it answers, and a signal ends the app
// within two seconds. And a signal that comes while the app's X server does not answer yet ends it
// cleanly, not by the signal's default action.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Desktop/TrayStatusBar.hpp"
#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "DesktopTests/SessionBus.hpp"
#include "HubServer/HubServer.hpp"
#include "Platform/AVFoundation/AVAudioFile.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using desktoptest::kSlowdown;
using desktoptest::spinFor;
using desktoptest::spinUntil;

// PulseAudio in `folder`, with a pipe source "microphone" (16 kHz mono 16-bit) as its default source.
// Its socket is where its clients look for it by default: `runtime()`/pulse/native; with a `tcpPort`,
// it listens on 127.0.0.1 there too, and that is its address.
class SoundServer {
public:
    explicit SoundServer(const fs::path& folder, int tcpPort = 0)
        : folder_(folder), runtime_(folder / "runtime"), socket_(runtime_ / "pulse" / "native"), pipe_(folder / "microphone.pipe"),
          tcpPort_(tcpPort) {
        launch();
    }
    // Starts the server (again).
    void launch() {
        const auto program = desktoptest::findProgram("pulseaudio");
        if (!program) return;
        const fs::path& folder = folder_;
        // What a killed server left, so that the new one is waited for.
        std::error_code ignored;
        fs::remove(socket_, ignored);
        fs::remove(pipe_, ignored);
        const fs::path& runtime = runtime_;
        for (const auto& made : {runtime, runtime / "pulse"}) {
            fs::create_directories(made);
            fs::permissions(made, fs::perms::owner_all, fs::perm_options::replace);
        }
        std::ofstream script(folder / "server.pa");
        // First: the socket file waited for below comes after it.
        if (tcpPort_ > 0) script << "load-module module-native-protocol-tcp listen=127.0.0.1 auth-anonymous=1 port=" << tcpPort_ << "\n";
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_.string()
               << "\nload-module module-pipe-source file=" << pipe_.string()
               << " format=s16le rate=16000 channels=1 source_name=microphone\n"
                  "load-module module-null-sink\nset-default-source microphone\n";
        script.close();
        server_ = std::make_unique<desktoptest::AppProcess>(
            *program, std::map<std::string, std::string>{{"HOME", folder.string()}, {"XDG_RUNTIME_DIR", runtime.string()}},
            folder / "server.log",
            std::vector<std::string>{"-n", "-F", (folder / "server.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr"});
        running_ = desktoptest::waitFor([&] { return fs::exists(socket_) && fs::exists(pipe_); }, 10s * kSlowdown);
    }
    // The server dies as a crashed one does: its socket is left behind, refusing connections.
    void kill() {
        stopFeeding();
        if (writer_ >= 0) close(writer_);
        writer_ = -1;
        if (server_) server_->signal(SIGKILL, 5s);
        server_.reset();
        running_ = false;
    }
    ~SoundServer() {
        stopFeeding();
        resume();  // a stopped server would not hear the end
        if (writer_ >= 0) close(writer_);
    }
    bool isRunning() const { return running_; }
    std::string address() const { return tcpPort_ > 0 ? "tcp:127.0.0.1:" + std::to_string(tcpPort_) : "unix:" + socket_.string(); }
    const fs::path& runtime() const { return runtime_; }
    // Whether no client is connected but the one that asks (pactl).
    bool hasNoClients() const {
        const std::string command = "PULSE_SERVER='" + address() + "' pactl list short clients 2>/dev/null";
        FILE* listing = popen(command.c_str(), "r");
        if (!listing) return false;
        std::string clients;
        char line[512];
        while (fgets(line, sizeof line, listing)) clients += line;
        return pclose(listing) == 0 && std::count(clients.begin(), clients.end(), '\n') == 1;
    }
    std::string log() const { return server_ ? server_->log() : std::string(); }

    // The source hears `pcm` at its real rate, over and over, until stopFeeding(): then it hears
    // nothing at all, as a microphone that stopped sending.
    void feed(std::string pcm) {
        stopFeeding();
        if (writer_ >= 0) close(writer_);
        writer_ = open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer_ < 0 || pcm.empty()) return;
        feeding_ = true;
        feeder_ = std::thread([this, pcm = std::move(pcm)] {
            constexpr size_t chunk = 640;  // 20 ms
            const auto start = Clock::now();
            for (size_t written = 0; feeding_; written += chunk) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(written * 1000000 / 32000));
                const size_t at = written % (pcm.size() - pcm.size() % chunk);
                // A stopped server leaves the pipe full: what does not fit is what it missed.
                [[maybe_unused]] const ssize_t ignored = write(writer_, pcm.data() + at, std::min(chunk, pcm.size() - at));
            }
        });
    }
    void stopFeeding() {
        feeding_ = false;
        if (feeder_.joinable()) feeder_.join();
    }
    // The server stalls as a hung one does: its socket stays open, nothing answers.
    void pause() {
        if (server_ && server_->pid() > 0) ::kill(server_->pid(), SIGSTOP);
    }
    void resume() {
        if (server_ && server_->pid() > 0) ::kill(server_->pid(), SIGCONT);
    }

    pid_t pid() const { return server_ ? server_->pid() : -1; }

private:
    fs::path folder_, runtime_, socket_, pipe_;
    int tcpPort_ = 0;
    std::unique_ptr<desktoptest::AppProcess> server_;
    bool running_ = false;
    int writer_ = -1;
    std::atomic<bool> feeding_{false};
    std::thread feeder_;
};

class SoundStall : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DESKTOP();
        if (!desktoptest::findProgram("pulseaudio") || !fs::exists("/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so"))
            GTEST_SKIP() << "PulseAudio or ALSA's pulse plugin is not installed (scripts/setup.sh installs them)";
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the app under ThreadSanitizer is too slow for the sound system's time limits";
#endif
        ASSERT_TRUE(bus.isRunning());
        if (stockAlsa() && !stockAlsaFollowsTheServer())
            GTEST_SKIP() << "ALSA's configuration does not make the pulse plugin the default while a server runs";
        server = std::make_unique<SoundServer>(folder.path(), overTcp() ? freePort() : 0);
        ASSERT_TRUE(server->isRunning()) << server->log();
        // The app's ALSA devices are the server's, as on a desktop that runs PulseAudio: named in the
        // user's .asoundrc, or (ALSA's stock configuration) the default only while a server answers
        // where its clients look for it.
        if (!stockAlsa()) {
            const std::string pulse = "{\n  type pulse\n  server \"" + server->address() + "\"\n}\n";
            std::ofstream(home.path() / ".asoundrc") << "pcm.!default " << pulse << "ctl.!default " << pulse;
        }
        fs::create_directories(home.path() / ".config" / "pulse");
        std::ofstream(home.path() / ".config" / "pulse" / "client.conf") << "autospawn = no\n";
        if (withoutRuntimeFolder()) {
            std::ifstream machine("/etc/machine-id");
            std::string id;
            if (!std::getline(machine, id) || id.empty()) GTEST_SKIP() << "this machine has no machine-id";
            fs::create_directory_symlink(server->runtime() / "pulse", home.path() / ".config" / "pulse" / (id + "-runtime"));
        }
        typist = XOpenDisplay(desktoptest::desktopSession()->name().c_str());
        ASSERT_TRUE(typist);
    }
    void TearDown() override {
        if (typist) XCloseDisplay(typist);
    }

    // Whether the app sees ALSA's stock configuration (no .asoundrc; the server found at its
    // runtime folder) rather than an .asoundrc that names the server (and PULSE_SERVER).
    virtual bool stockAlsa() const { return false; }
    // Whether the app finds the server only by its network address (PULSE_SERVER), as in a container,
    // a guest or a remote session; with no runtime folder.
    virtual bool overTcp() const { return false; }
    // Whether the app has no runtime folder (XDG_RUNTIME_DIR unset): its clients then look for the
    // server in the folder named by the machine beside their configuration, here a link to the server's.
    virtual bool withoutRuntimeFolder() const { return false; }
    // A port on 127.0.0.1 that nothing listens on now.
    static int freePort() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
        close(fd);
        return bound ? ntohs(address.sin_port) : 0;
    }
    // Debian's pulseaudio package hooks the pulse plugin in as ALSA's default when a server answers.
    static bool stockAlsaFollowsTheServer() {
        for (const char* folder : {"/etc/alsa/conf.d", "/usr/share/alsa/alsa.conf.d"}) {
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(folder, ignored)) {
                std::ifstream file(entry.path());
                const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
                if (text.find("conf_pulse_hook_load_if_running") != std::string::npos) return true;
            }
        }
        return false;
    }
    // The model hub is out of reach: a dictation fails at once, keeping its recording.
    std::unique_ptr<desktoptest::AppProcess> startApp() {
        std::map<std::string, std::string> environment{{"PULSE_SERVER", server->address()}};
        if (stockAlsa() && !overTcp()) environment = {{"XDG_RUNTIME_DIR", server->runtime().string()}};
        if (withoutRuntimeFolder()) environment.clear();
        return desktoptest::startApp(
            {.home = home.path(), .hub = "http://127.0.0.1:9", .sessionBus = bus.address(), .environment = environment});
    }
    // The server runs again, its microphone hearing the speech.
    ::testing::AssertionResult serverBack() {
        server->launch();
        if (!server->isRunning()) return ::testing::AssertionFailure() << server->log();
        server->feed(desktoptest::wavSamples(QUORVEL_SPEECH));
        return ::testing::AssertionSuccess();
    }
    // The app's last stream is let go in the background once a dictation ends: it has once the server
    // has no client left.
    ::testing::AssertionResult soundReleased() {
        auto asked = Clock::now() - 1s;
        const bool released = spinUntil(
            [&] {
                if (Clock::now() - asked < 50ms) return false;
                asked = Clock::now();
                return server->hasNoClients();
            },
            5s * kSlowdown);
        if (released) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the app's stream is still open at the server";
    }
    void press() { desktoptest::pressKey(typist, {"Alt_L"}, "space"); }
    // The app, started with `pcm` fed to its microphone, recording after a press.
    std::unique_ptr<desktoptest::AppProcess> startRecording(std::string pcm) {
        server->feed(std::move(pcm));
        auto app = startApp();
        if (!app) return nullptr;
        press();
        EXPECT_TRUE(spinUntil([&] { return overlayShown(); }, 2s * kSlowdown)) << app->log();
        return app;
    }
    bool overlayShown() { return desktoptest::viewableWindowNamed(typist, "Quorvel").has_value(); }
    // The tray says the app records.
    bool showsRecording() const { return bus.trayProperty("IconName") == std::string(desktop::trayIconName("mic.badge.plus")); }
    // The app started and ready for a press.
    std::unique_ptr<desktoptest::AppProcess> startReadyApp() {
        auto app = startApp();
        if (app && !app->waitUntilReady(20s * kSlowdown)) ADD_FAILURE() << app->log();
        return app;
    }
    // A dictation of a second and a half: pressed, recording, stopped, its recording kept (the hub is
    // out of reach). False with what went wrong when it did not record.
    ::testing::AssertionResult dictates(desktoptest::AppProcess& app) {
        const size_t kept = keptRecordings().size();
        press();
        if (!spinUntil([&] { return overlayShown() && showsRecording(); }, 5s * kSlowdown))
            return ::testing::AssertionFailure() << "not recording\n" << notifications() << app.log();
        spinFor(1500ms);
        press();
        if (!spinUntil([&] { return !overlayShown() && keptRecordings().size() == kept + 1; }, 10s * kSlowdown))
            return ::testing::AssertionFailure() << "nothing kept\n" << notifications() << app.log();
        auto all = keptRecordings();
        std::sort(all.begin(), all.end());
        const avfoundation::AVAudioFile recording(all.back());
        const double seconds = static_cast<double>(recording.length()) / recording.processingFormat().sampleRate();
        if (seconds < 1.0) return ::testing::AssertionFailure() << "only " << seconds << " s recorded\n" << app.log();
        return ::testing::AssertionSuccess();
    }
    static size_t threadsOf(pid_t pid) {
        std::error_code ignored;
        return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored),
                                                 fs::directory_iterator()));
    }
    size_t told(const std::string& summary) const {
        size_t count = 0;
        for (const auto& shown : bus.notifications()) count += shown.summary == summary;
        return count;
    }
    std::string notifications() const {
        std::string all;
        for (const auto& shown : bus.notifications()) all += shown.summary + ": " + shown.body + "\n";
        return all;
    }
    std::vector<fs::path> keptRecordings() const {
        std::vector<fs::path> kept;
        std::error_code ignored;
        for (auto& entry : fs::directory_iterator(home.path() / "Transcripts" / "failed-dictations", ignored))
            if (entry.path().extension() == ".wav") kept.push_back(entry.path());
        return kept;
    }

    hubtest::TemporaryFolder home, folder;
    desktoptest::SessionBus bus;
    static constexpr const char* kCannot = "Quorvel cannot record";
    std::unique_ptr<SoundServer> server;
    Display* typist = nullptr;
};

constexpr const char* kNoSound = "No sound from the microphone";

// The server stops mid-recording: the capture gets nothing more, and nothing the app asks of the
// server (the old stream's release, a new stream) is ever answered.
TEST_F(SoundStall, AServerThatStopsMidRecordingEndsTheDictationAndTheAppStaysLive) {
    if (!fs::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
    auto app = startRecording(desktoptest::wavSamples(QUORVEL_SPEECH));
    ASSERT_TRUE(app);
    spinFor(1500ms);
    server->pause();
    const auto stalled = Clock::now();

    // The dictation ends and says so; what was heard before is not lost (the hub being out of reach,
    // it is kept as a recording).
    const bool ended = spinUntil([&] { return told(kNoSound) == 1; }, 6s * kSlowdown);
    EXPECT_TRUE(ended) << notifications() << app->log();
    EXPECT_LT(Clock::now() - stalled, 4s * kSlowdown);
    if (!ended) press();  // the user stops it
    ASSERT_TRUE(spinUntil([&] { return !overlayShown() && keptRecordings().size() == 1; }, 10s * kSlowdown))
        << notifications() << app->log();
    {
        const avfoundation::AVAudioFile kept(keptRecordings()[0]);
        EXPECT_GT(static_cast<double>(kept.length()) / kept.processingFormat().sampleRate(), 1.0);
    }

    // A later press is answered within the start's bounds, though the server still does not answer,
    // and is not shown as recording.
    press();
    const auto pressed = Clock::now();
    EXPECT_TRUE(spinUntil([&] { return told(kCannot) == 1 && !overlayShown(); }, 10s * kSlowdown)) << notifications() << app->log();
    EXPECT_LT(Clock::now() - pressed, 6s * kSlowdown);
    EXPECT_FALSE(showsRecording());
    const auto status = app->terminate(2s * kSlowdown);
    EXPECT_EQ(status, 0) << app->log();
    EXPECT_EQ(told(kNoSound), 1u) << notifications();
}

// The source never sends a sound: the press ends by itself, says so, and the next press tries again.
TEST_F(SoundStall, AMicrophoneThatNeverSendsASoundEndsThePressAndTheNextOneTriesAgain) {
    auto app = startRecording({});
    ASSERT_TRUE(app);
    const auto pressed = Clock::now();
    ASSERT_TRUE(spinUntil([&] { return told(kNoSound) == 1 && !overlayShown(); }, 6s * kSlowdown)) << notifications() << app->log();
    EXPECT_LT(Clock::now() - pressed, 4s * kSlowdown);
    EXPECT_TRUE(keptRecordings().empty());
    const auto& shown = bus.notifications();
    EXPECT_NE(shown.back().body.find("nothing was recorded"), std::string::npos) << shown.back().body;

    press();
    EXPECT_TRUE(spinUntil([&] { return overlayShown(); }, 1s * kSlowdown)) << app->log();
    EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
    EXPECT_EQ(told(kNoSound), 1u) << notifications();
}

// An X server that takes connections and never answers them: the app's start waits on it as on a busy
// or stalled display.
class SilentDisplay {
public:
    SilentDisplay() {
        for (int number = 700; number < 800 && listener_ < 0; ++number) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
            if (fs::exists(path) || fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            fs::create_directories("/tmp/.X11-unix");
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 4) == 0) {
                listener_ = fd;
                path_ = path;
                name_ = ":" + std::to_string(number);
            } else {
                close(fd);
            }
        }
    }
    ~SilentDisplay() {
        if (listener_ >= 0) close(listener_);
        if (!path_.empty()) fs::remove(path_);
    }
    const std::string& name() const { return name_; }
    // Whether a client has connected (and waits for an answer).
    bool connected(std::chrono::milliseconds timeout) const {
        pollfd wait{listener_, POLLIN, 0};
        return poll(&wait, 1, static_cast<int>(timeout.count())) == 1;
    }

private:
    int listener_ = -1;
    std::string path_, name_;
};

TEST(AppStart, ASignalWhileTheDisplayDoesNotAnswerYetEndsTheAppCleanly) {
    const SilentDisplay display;
    ASSERT_FALSE(display.name().empty());
    hubtest::TemporaryFolder home;
    desktoptest::AppProcess app({.display = display.name(), .home = home.path()});
    ASSERT_TRUE(display.connected(10s * kSlowdown)) << app.log();
    // Not the default action's 143: the app ends as a signal means it to.
    EXPECT_EQ(app.terminate(2s * kSlowdown), 0) << app.log();
}

// The server stops between two dictations: the press shows at once, the microphone's start gets no
// answer, twice, and the user hears what happened, not where to connect a microphone.
TEST_F(SoundStall, APressWhileTheServerDoesNotAnswerSaysSoAfterASecondTry) {
    if (!fs::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
    // A first dictation: the sound system is ready and answered.
    auto app = startRecording(desktoptest::wavSamples(QUORVEL_SPEECH));
    ASSERT_TRUE(app);
    spinFor(500ms);
    press();
    ASSERT_TRUE(spinUntil([&] { return !overlayShown() && keptRecordings().size() == 1; }, 10s * kSlowdown)) << app->log();
    // Stopped while the recording's stream is still being let go, the server would hold up that
    // release: the press would rightly be told that the sound system still does not answer an earlier
    // request, without a try of its own.
    ASSERT_TRUE(soundReleased());

    server->pause();
    press();
    const auto pressed = Clock::now();
    EXPECT_TRUE(spinUntil([&] { return overlayShown(); }, 1s * kSlowdown)) << app->log();
    ASSERT_TRUE(spinUntil([&] { return told(kCannot) == 1 && !overlayShown(); }, 12s * kSlowdown)) << notifications() << app->log();
    EXPECT_GE(Clock::now() - pressed, 5s) << "two tries of 2.5 s";
    const std::string said = bus.notifications().back().body;
    EXPECT_NE(said.find("did not start within 2.5 s"), std::string::npos) << said;
    EXPECT_EQ(said.find("Connect"), std::string::npos) << said;
    EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
}

// A stop press while the stalled server has not opened the microphone yet: what was said into the
// waiting overlay was not heard, and the user is told so, once, not left to guess.
TEST_F(SoundStall, AStopPressBeforeTheMicrophoneStartedSaysNothingWasRecordedOnce) {
    if (!fs::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
    constexpr const char* kNothing = "Nothing was recorded";
    server->feed(desktoptest::wavSamples(QUORVEL_SPEECH));
    auto app = startReadyApp();
    ASSERT_TRUE(app);
    ASSERT_TRUE(dictates(*app));
    ASSERT_TRUE(soundReleased());
    server->pause();
    press();
    ASSERT_TRUE(spinUntil([&] { return overlayShown(); }, 1s * kSlowdown)) << app->log();
    press();
    ASSERT_TRUE(spinUntil([&] { return told(kNothing) == 1 && !overlayShown(); }, 3s * kSlowdown)) << notifications() << app->log();
    const std::string said = bus.notifications().back().body;
    EXPECT_NE(said.find("stopped before the microphone started (the sound system had not opened it yet)"), std::string::npos) << said;
    EXPECT_NE(app->log().find("[Quorvel] Stopped before the microphone started"), std::string::npos) << app->log();
    EXPECT_FALSE(showsRecording());
    EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
    EXPECT_EQ(told(kNothing), 1u) << notifications();
    EXPECT_EQ(told(kCannot), 0u) << notifications();
}

// The server is stopped before the app starts: the sound system's preparation waits on it. The first
// press is answered within the start's bounds (two tries of 2.5 s) in the words of a start that gets
// no answer, and nothing is shown as recording meanwhile; the next press is answered at once. Once the
// server answers, a press records.
TEST_F(SoundStall, AServerStoppedBeforeTheAppStartsIsToldWithinTheStartsBoundsAndUsedOnceItAnswers) {
    if (!fs::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
    server->pause();
    auto app = startReadyApp();
    ASSERT_TRUE(app);
    press();
    const auto pressed = Clock::now();
    bool recordingShown = false;
    const bool told = spinUntil(
        [&] {
            recordingShown = recordingShown || showsRecording();
            return this->told(kCannot) == 1 && !overlayShown();
        },
        12s * kSlowdown);
    ASSERT_TRUE(told) << notifications() << app->log();
    EXPECT_GE(Clock::now() - pressed, 5s) << "two tries of 2.5 s";
    EXPECT_LT(Clock::now() - pressed, 5s + 2s * kSlowdown);
    EXPECT_FALSE(recordingShown);
    std::string said = bus.notifications().back().body;
    EXPECT_NE(said.find("The sound system did not start the microphone, on a second try either"), std::string::npos) << said;
    EXPECT_NE(said.find("did not get ready within 2.5 s"), std::string::npos) << said;
    EXPECT_EQ(said.find("Connect"), std::string::npos) << said;

    // Still stalled: the next press is answered at once.
    press();
    const auto again = Clock::now();
    ASSERT_TRUE(spinUntil([&] { return this->told(kCannot) == 2; }, 3s * kSlowdown)) << notifications() << app->log();
    EXPECT_LT(Clock::now() - again, 1s * kSlowdown);
    said = bus.notifications().back().body;
    EXPECT_NE(said.find("The sound system is still not answering"), std::string::npos) << said;
    EXPECT_FALSE(overlayShown());

    server->resume();
    server->feed(desktoptest::wavSamples(QUORVEL_SPEECH));
    spinFor(1500ms * kSlowdown);  // its preparation ends
    EXPECT_TRUE(dictates(*app));
    EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
}

// No server runs when the app starts: a press says that the sound system is not running, not where to
// connect a microphone. A server started afterwards is found at the next press, without a restart.
// Killed mid-recording, it is told as stopped, and found again once it runs again.
TEST_F(SoundStall, AServerStartedAfterTheAppOrAgainAfterItWasKilledIsFoundAtTheNextPress) {
    if (!fs::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
    server->kill();
    auto app = startReadyApp();
    ASSERT_TRUE(app);
    press();
    ASSERT_TRUE(spinUntil([&] { return told(kCannot) == 1; }, 3s * kSlowdown)) << notifications() << app->log();
    std::string said = bus.notifications().back().body;
    EXPECT_NE(said.find("The sound system is not running"), std::string::npos) << said;
    EXPECT_EQ(said.find("Connect"), std::string::npos) << said;
    EXPECT_FALSE(overlayShown());

    ASSERT_TRUE(serverBack());
    EXPECT_TRUE(dictates(*app));

    // Killed while recording: the recording ends and says the sound system stopped.
    press();
    ASSERT_TRUE(spinUntil([&] { return showsRecording(); }, 5s * kSlowdown)) << app->log();
    spinFor(1s);
    server->kill();
    ASSERT_TRUE(spinUntil([&] { return told("The sound system stopped") == 1 && !overlayShown(); }, 8s * kSlowdown))
        << notifications() << app->log();
    EXPECT_EQ(told(kNoSound), 0u) << notifications();
    press();
    ASSERT_TRUE(spinUntil([&] { return told(kCannot) == 2; }, 5s * kSlowdown)) << notifications() << app->log();
    said = bus.notifications().back().body;
    EXPECT_NE(said.find("The sound system stopped"), std::string::npos) << said;

    ASSERT_TRUE(serverBack());
    EXPECT_TRUE(dictates(*app));
    EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
}

// The server runs, but the address the app is given reaches it only as written: the audio library
// takes tcp6: for IPv6 addresses alone, and the server listens on 127.0.0.1 (written tcp:, it records:
// SoundServerGone/StockOverTcp). A press says which address cannot be used, and why, not that the
// sound system is not running nor where to connect a microphone.
class SoundServerAtAnUnusableAddress : public SoundStall {
protected:
    bool stockAlsa() const override { return true; }
    bool overTcp() const override { return true; }
};

TEST_F(SoundServerAtAnUnusableAddress, APressSaysWhichAddressCannotBeUsed) {
    const std::string usable = server->address();  // tcp:127.0.0.1:PORT
    const std::string unusable = "tcp6:" + usable.substr(usable.find(':') + 1);
    auto app = desktoptest::startApp(
        {.home = home.path(), .hub = "http://127.0.0.1:9", .sessionBus = bus.address(), .environment = {{"PULSE_SERVER", unusable}}});
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->waitUntilReady(20s * kSlowdown)) << app->log();
    for (int i = 0; i < 2; ++i) {
        press();
        ASSERT_TRUE(spinUntil([&] { return told(kCannot) == static_cast<size_t>(i + 1) && !overlayShown(); }, 5s * kSlowdown))
            << notifications() << app->log();
        const std::string said = bus.notifications().back().body;
        EXPECT_NE(said.find("The sound system's address \"" + unusable + "\" cannot be used (tcp6: reaches IPv6 addresses only)"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("Connect"), std::string::npos) << said;
        EXPECT_EQ(said.find("not running"), std::string::npos) << said;
        EXPECT_FALSE(showsRecording());
    }
    EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
}

// While the server stays stalled, presses leave no threads behind in the audio library: once a call is
// stuck in it, each press is answered at once. Once it answers, the next dictation records.
TEST_F(SoundStall, TwentyPressesWhileTheServerIsStalledLeaveTheThreadsFewAndTheNextDictationRecords) {
    if (!fs::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
    server->feed(desktoptest::wavSamples(QUORVEL_SPEECH));
    auto app = startReadyApp();
    ASSERT_TRUE(app);
    ASSERT_TRUE(dictates(*app));
    spinFor(500ms);
    const size_t before = threadsOf(app->pid());
    server->pause();
    for (int i = 0; i < 20; ++i) {
        press();
        spinFor(300ms);
    }
    // The last press is answered within the start's bounds.
    spinFor(6s * kSlowdown);
    const size_t after = threadsOf(app->pid());
    EXPECT_LE(after, before + 3) << before << " threads before the presses";
    EXPECT_FALSE(overlayShown());
    EXPECT_GE(told(kCannot), 1u) << notifications();

    server->resume();
    spinFor(1500ms * kSlowdown);  // what was stuck in the sound system returns
    EXPECT_TRUE(dictates(*app));
    EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
}

// Under both ALSA configurations, and with the server found only at its network address: a server gone
// while the app was idle (crashed, restarting), or not running at all, is told as the sound system's
// state, not as a microphone to connect; the next press once it runs records.
enum class FoundBy { asoundrc, runtimeFolder, legacyRuntimeFolder, networkAddress };

std::string nameOf(FoundBy found) {
    switch (found) {
        case FoundBy::asoundrc: return "AsoundrcNamesTheServer";
        case FoundBy::runtimeFolder: return "Stock";
        case FoundBy::legacyRuntimeFolder: return "StockWithoutRuntimeFolder";
        case FoundBy::networkAddress: return "StockOverTcp";
    }
    return "";
}
void PrintTo(FoundBy found, std::ostream* out) { *out << nameOf(found); }

class SoundServerGone : public SoundStall, public ::testing::WithParamInterface<FoundBy> {
protected:
    bool stockAlsa() const override { return GetParam() != FoundBy::asoundrc; }
    bool overTcp() const override { return GetParam() == FoundBy::networkAddress; }
    bool withoutRuntimeFolder() const override { return GetParam() == FoundBy::legacyRuntimeFolder; }
    // A press that the app answers with the sound system's words, `words`, and no recording.
    ::testing::AssertionResult toldAtOnce(desktoptest::AppProcess& app, const std::string& words) {
        const size_t before = told(kCannot);
        press();
        if (!spinUntil([&] { return told(kCannot) == before + 1 && !overlayShown(); }, 5s * kSlowdown))
            return ::testing::AssertionFailure() << "not told\n" << notifications() << app.log();
        const std::string said = bus.notifications().back().body;
        if (said.find(words) == std::string::npos || said.find("Connect") != std::string::npos)
            return ::testing::AssertionFailure() << said << "\n" << app.log();
        if (showsRecording()) return ::testing::AssertionFailure() << "shown as recording";
        return ::testing::AssertionSuccess();
    }
};

TEST_P(SoundServerGone, APressAfterTheServerWentAwayWhileIdleSaysItStoppedAndOnceItRunsRecords) {
    if (!fs::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
    server->feed(desktoptest::wavSamples(QUORVEL_SPEECH));
    auto app = startReadyApp();
    ASSERT_TRUE(app);
    ASSERT_TRUE(dictates(*app));
    ASSERT_TRUE(soundReleased());
    server->kill();
    EXPECT_TRUE(toldAtOnce(*app, "The sound system stopped, so no microphone can be opened."));
    EXPECT_TRUE(toldAtOnce(*app, "The sound system stopped, so no microphone can be opened."));

    ASSERT_TRUE(serverBack());
    EXPECT_TRUE(dictates(*app));
    EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
}

TEST_P(SoundServerGone, APressWithNoServerSaysItIsNotRunningAndOnceItRunsRecords) {
    if (!fs::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
    server->kill();
    auto app = startReadyApp();
    ASSERT_TRUE(app);
    EXPECT_TRUE(toldAtOnce(*app, "The sound system is not running, so no microphone can be opened."));

    ASSERT_TRUE(serverBack());
    EXPECT_TRUE(dictates(*app));
    EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
}

INSTANTIATE_TEST_SUITE_P(AlsaConfiguration, SoundServerGone,
                         ::testing::Values(FoundBy::asoundrc, FoundBy::runtimeFolder, FoundBy::legacyRuntimeFolder,
                                           FoundBy::networkAddress),
                         [](const auto& info) { return nameOf(info.param); });

}  // namespace
