#pragma once
// What a test of the app on a desktop needs: a virtual X server of its own, a microphone that plays a
// speech file through ALSA in real time, the app as a child process, keys typed through XTest and
// screenshots. Every piece stops what it started in its destructor, by process id.
#include <sys/types.h>

#include <csignal>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

namespace desktoptest {

// The samples of a 16-bit PCM WAV file (its "data" chunk), as bytes.
std::string wavSamples(const std::filesystem::path& wav);

// The program's path when it is on PATH.
std::optional<std::filesystem::path> findProgram(const std::string& name);

// Xvfb on a display number it finds free (1280 × 800, 24 bits, no TCP), without the extension that
// QUORVEL_TEST_XVFB_WITHOUT names, if any.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    bool isRunning() const { return pid_ > 0; }
    const std::string& name() const { return name_; }  // ":93"

private:
    pid_t pid_ = -1;
    std::string name_;
};

// Makes the ALSA default capture device of `home` (through its .asoundrc) a device that plays the
// 16 kHz mono 16-bit samples of `wav` at the real rate, then silence; every new opening of the device
// hears the speech from its start. The device is a plugin of the tests' own (FedMicrophonePlugin.c).
// It waits for a late reader unless it `overruns` as a sound card does. The app's sound system takes
// `slowStart` to get ready (its first opening of the device).
class FedMicrophone {
public:
    FedMicrophone(const std::filesystem::path& home, const std::filesystem::path& wav, bool overruns = false,
                  std::chrono::milliseconds slowStart = std::chrono::milliseconds(0));
    FedMicrophone(const FedMicrophone&) = delete;
    FedMicrophone& operator=(const FedMicrophone&) = delete;
    bool ready() const { return ready_; }
    // When the device started, at each start so far (the app starts it once per recording).
    std::vector<std::chrono::steady_clock::time_point> starts() const;

private:
    bool ready_ = false;
    std::filesystem::path samples_;
};

// How a test starts the app: its display, a home of its own (the log goes there) and where it finds
// the model hub.
struct AppLaunch {
    std::string display = {};                             // DISPLAY; none when empty
    std::filesystem::path home = {};                      // HOME
    std::string hub = {};                                 // BM_ENDPOINT, when not empty
    std::string sessionBus = "unix:path=/nonexistent";    // a test has no session bus unless it starts one
    std::map<std::string, std::string> environment = {};  // anything else (GDK_SCALE)
    std::string log = "app.log";                          // in `home`
};

// The app as a child process with the given environment (nothing else inherited but PATH), standard
// output and error into `log`.
class AppProcess {
public:
    AppProcess(const std::filesystem::path& program, const std::map<std::string, std::string>& environment,
               const std::filesystem::path& log, const std::vector<std::string>& arguments = {});
    // The app built with the tests, as `launch` says.
    explicit AppProcess(const AppLaunch& launch);
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    // Waits until the log holds a line starting with `prefix`; while waiting, `idle` runs (for a GUI
    // loop of the test's own).
    bool waitForLine(const std::string& prefix, std::chrono::milliseconds timeout, const std::function<void()>& idle = {});
    // Waits for the ready line, turning this process's default main context meanwhile: a window of the
    // test's own may have to answer the app (a clipboard read) before the app is ready.
    bool waitUntilReady(std::chrono::milliseconds timeout);
    std::string log() const;
    // SIGTERM, then the exit status once it has exited within `timeout`; nothing when it had to be killed.
    std::optional<int> terminate(std::chrono::milliseconds timeout) { return signal(SIGTERM, timeout); }
    // The same with another signal.
    std::optional<int> signal(int number, std::chrono::milliseconds timeout);
    // The exit status once it has exited by itself within `timeout` (128 + the signal when one ended it).
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // Its process id while it runs (for signals that do not end it: SIGSTOP, SIGCONT).
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::filesystem::path log_;
};

// Where a viewable top-level window of this name (WM_NAME) is: x, y, width, height; nothing when there
// is none. Windows that go while it looks are passed over.
std::optional<std::array<int, 4>> viewableWindowNamed(Display* display, const std::string& name);

// Sets the keyboard of the X server `display` to a layout of the X keyboard data (setxkbmap's -layout
// and -variant: "fr", "us,ru"), with `group` (0 the first layout) chosen. The server keeps it while a
// client is connected (the last one leaving resets the server). False when setxkbmap failed.
bool setKeyboardLayout(const std::string& display, const std::string& layout, const std::string& variant = "",
                       int group = 0);
// A key with modifiers (keysym names: "Alt_L", "space"), pressed and released through XTest.
void pressKey(Display* display, const std::vector<std::string>& modifiers, const std::string& key);
// The root window as a PNG.
bool saveScreenshot(Display* display, const std::filesystem::path& png);

}  // namespace desktoptest
