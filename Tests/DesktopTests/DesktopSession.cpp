/*
 * Starts and stops helper processes for the desktop tests and drives the X server they share.
 * spawn forks and execs each child with its output in a file and its life tied to the test
 * process; waitFor polls for the child's end, and stop escalates from SIGTERM to SIGKILL.
 * VirtualDisplay starts Xvfb and learns its display name through a pipe. FedMicrophone writes a
 * WAV file's samples and an ALSA configuration into a home folder, and AppProcess launches the app
 * and watches its log for lines. The remaining functions look up windows, set the keyboard layout,
 * type chords and save the screen over an open Display.
 */
#include "DesktopTests/DesktopSession.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>
#include <glib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "Support/FedMicrophone/FedMicrophoneConfig.hpp"

namespace desktoptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The launch's own variables are the base; display, hub and session bus override them only when
// non-empty, so an empty display keeps any DISPLAY already in launch.environment, while HOME is
// always set.
std::map<std::string, std::string> environmentOf(const AppLaunch& launch) {
    std::map<std::string, std::string> environment = launch.environment;
    if (!launch.display.empty()) environment["DISPLAY"] = launch.display;
    environment["HOME"] = launch.home.string();
    if (!launch.hub.empty()) environment["BM_ENDPOINT"] = launch.hub;
    if (!launch.sessionBus.empty()) environment["DBUS_SESSION_BUS_ADDRESS"] = launch.sessionBus;
    return environment;
}

// The pointer arrays are built before the fork and point into the caller's strings. args[0] must
// be a full path, because execve does no PATH search.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const fs::path& output) {
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The app and the X server end with the test process, even one a sanitizer or a timeout killed.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        // If the file cannot be opened, the child keeps the test's stdout and stderr.
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
            close(out);
        }
        // The child leads its own process group.
        setpgid(0, 0);
        execve(args[0], args.data(), env.data());
        // Reached only when execve fails; the parent sees exit status 127, the same as a failed
        // death-signal setup.
        _exit(127);
    }
    return pid;
}

// The exit status when the child ends within the timeout.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // The exit code, or 128 plus the signal number, so a child killed by SIGKILL (9) reports
        // 137. A result of 0 means the child is still running and the loop sleeps.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // An error, such as a pid already reaped, gives up at once instead of waiting out the
        // timeout.
        if (done < 0) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// A pid of 0 or less marks a child that never started or was already reaped.
void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // The child gets three seconds to end on SIGTERM before SIGKILL; reaping it leaves no zombie.
    if (!waitFor(pid, 3000ms)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

std::string inheritedPath() {
    const char* path = std::getenv("PATH");
    // Without PATH in the test's environment, children still find programs in /usr/bin and /bin.
    return std::string("PATH=") + (path ? path : "/usr/bin:/bin");
}

// A sanitized app under test reports with the suite's own options (suppressions, halting), not the
// sanitizer's defaults.
std::vector<std::string> inheritedSanitizerOptions() {
    std::vector<std::string> options;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) options.push_back(std::string(name) + "=" + value);
    return options;
}

}  // namespace

// Walks the RIFF chunks from byte 12, past the RIFF header and WAVE tag. Each chunk has a 4-byte
// id and a 4-byte size, read in host byte order, and odd sizes are padded by one byte, so a
// 16-byte chunk at 12 moves the walk to 36. The data chunk is cut to the bytes the file holds, and
// a missing file or one without a data chunk gives an empty string.
std::string wavSamples(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 12;
    while (bytes.size() >= 12 && at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) return bytes.substr(at + 8, std::min<size_t>(size, bytes.size() - at - 8));
        at += 8 + size + (size & 1);
    }
    return {};
}

// Returns the first executable match in PATH order; empty PATH entries are skipped rather than
// taken as the current folder.
std::optional<fs::path> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Each failure returns early; if Xvfb did not report a display number, pid_ is reset to -1.
VirtualDisplay::VirtualDisplay() {
    auto xvfb = findProgram("Xvfb");
    if (!xvfb) return;
    // Xvfb picks a free display number itself and writes it to the pipe once it accepts clients, so
    // tests that start servers in parallel never share one.
    int ready[2];
    if (pipe(ready) != 0) return;
    // -displayfd is given the write end's descriptor number, which the child inherits across
    // execve; the screen is 1280x800 at 24 bits and TCP is off.
    std::vector<std::string> argv{xvfb->string(), "-displayfd", std::to_string(ready[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    // A server without some extension, as a remote or older one may be (X-Resource: no client's process known).
    if (const char* without = std::getenv("QUORVEL_TEST_XVFB_WITHOUT"); without && *without)
        argv.insert(argv.end(), {"-extension", without});
    pid_ = spawn(argv, {inheritedPath()}, "/dev/null");
    // The parent closes its own write end, so the read end hangs up if Xvfb exits without writing.
    close(ready[1]);
    std::string number;
    pollfd wait{ready[0], POLLIN, 0};
    // Generous: on a machine busy with other test programs the server can take many seconds to start.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && poll(&wait, 1, 100) >= 0) {
        char digits[16];
        // A poll that times out returns 0 with no events and simply loops until the deadline.
        if (!(wait.revents & (POLLIN | POLLHUP))) continue;
        const ssize_t got = read(ready[0], digits, sizeof digits);
        // A read of 0 is end of file: the server closed the pipe or died.
        if (got <= 0) break;
        number.append(digits, static_cast<size_t>(got));
        // Xvfb ends the number with a newline, so the loop stops there even if the pipe stays
        // open.
        if (number.find('\n') != std::string::npos) break;
    }
    close(ready[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    // No number within 60 seconds or a dead server: it is stopped and pid_ set to -1, so the
    // destructor's stop does nothing.
    if (number.empty()) {
        stop(pid_);
        pid_ = -1;
        return;
    }
    // For example, "1\n" from the pipe becomes ":1".
    name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() { stop(pid_); }

// samples_ is set even when the WAV has no samples; ready_ is set only once both files are
// written.
FedMicrophone::FedMicrophone(const fs::path& home, const fs::path& wav, bool overruns, std::chrono::milliseconds slowStart)
    : samples_(home / "microphone.raw") {
    const std::string samples = wavSamples(wav);
    if (samples.empty()) return;
    const fs::path& raw = samples_;
    std::ofstream(raw, std::ios::binary) << samples;
    // A starts file left by an earlier run is removed, so starts() reads only what is written
    // after this.
    fs::remove(raw.string() + ".starts");
    // The device runs at 16 kHz; "plug" converts to whatever the app asks for.
    std::ofstream(home / ".asoundrc") << fedMicrophoneConfig(QUORVEL_FED_MICROPHONE, raw, overruns,
                                                             static_cast<int>(slowStart.count()));
    ready_ = true;
}

// One integer of nanoseconds per start; a missing file gives an empty list.
std::vector<std::chrono::steady_clock::time_point> FedMicrophone::starts() const {
    std::vector<std::chrono::steady_clock::time_point> times;
    std::ifstream in(samples_.string() + ".starts");
    // The device counts in the monotonic clock, as steady_clock does on Linux.
    for (long long nanoseconds; in >> nanoseconds;)
        times.emplace_back(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
    return times;
}

AppProcess::AppProcess(const fs::path& program, const std::map<std::string, std::string>& environment, const fs::path& log,
                       const std::vector<std::string>& arguments)
    : log_(log) {
    // None of the test's other environment reaches the child; the caller's variables are added
    // last.
    std::vector<std::string> env{inheritedPath(), "NO_AT_BRIDGE=1"};
    for (auto& option : inheritedSanitizerOptions()) env.push_back(std::move(option));
    for (auto& [name, value] : environment) env.push_back(name + "=" + value);
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = spawn(argv, env, log);
}

// The log file lies in the launch's home folder.
AppProcess::AppProcess(const AppLaunch& launch) : AppProcess(QUORVEL_APP, environmentOf(launch), launch.home / launch.log) {}

AppProcess::~AppProcess() { stop(pid_); }

// Rereads the whole file on each call, so the result includes everything written so far.
std::string AppProcess::log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Rescans the log from its start every 20 ms, calling idle between scans, and returns true on any
// line beginning with the prefix, even one written long before the call.
bool AppProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout, const std::function<void()>& idle) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::stringstream lines(log());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(prefix, 0) == 0) return true;
        if (idle) idle();
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool AppProcess::waitUntilReady(std::chrono::milliseconds timeout) {
    // Turns the test's GLib loop once without blocking, so its own sources keep running while the
    // app starts.
    return waitForLine("[Quorvel] Ready.", timeout, [] { g_main_context_iteration(nullptr, FALSE); });
}

// Once reaped, pid_ is cleared so the destructor does not signal a pid that may be reused.
std::optional<int> AppProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto status = waitFor(pid_, timeout);
    if (status) pid_ = -1;
    return status;
}

// A child that does not end in time is killed with SIGKILL and reaped, and the result is nullopt;
// pid_ is cleared either way.
std::optional<int> AppProcess::signal(int number, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    kill(pid_, number);
    auto status = waitFor(pid_, timeout);
    if (!status) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return status;
}

namespace {
// Returning 0 lets errors about windows gone mid-query pass without ending the test.
int ignoreError(Display*, XErrorEvent*) { return 0; }
}  // namespace

// Gives x, y, width and height of the first viewable top-level window, in stacking order, whose
// name matches exactly.
std::optional<std::array<int, 4>> viewableWindowNamed(Display* display, const std::string& name) {
    // The app makes and drops windows of its own meanwhile: one listed may be gone when looked at.
    XSync(display, False);
    const auto previous = XSetErrorHandler(ignoreError);
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<std::array<int, 4>> found;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            char* windowName = nullptr;
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
                XFetchName(display, children[i], &windowName) && windowName && name == windowName)
                found = std::array<int, 4>{attributes.x, attributes.y, attributes.width, attributes.height};
            if (windowName) XFree(windowName);
        }
    }
    if (children) XFree(children);
    // The second sync delivers any pending errors while the ignoring handler is still installed.
    XSync(display, False);
    XSetErrorHandler(previous);
    return found;
}

bool setKeyboardLayout(const std::string& display, const std::string& layout, const std::string& variant, int group) {
    const auto program = findProgram("setxkbmap");
    if (!program) return false;
    const pid_t pid = spawn({program->string(), "-display", display, "-layout", layout, "-variant", variant},
                            {inheritedPath()}, "/dev/null");
    // Fails unless setxkbmap exits 0 within ten seconds; the group is then locked, so group 1
    // selects the second layout of a comma list.
    if (pid <= 0 || waitFor(pid, 10s) != 0) return false;
    Display* client = XOpenDisplay(display.c_str());
    if (!client) return false;
    XkbLockGroup(client, XkbUseCoreKbd, static_cast<unsigned int>(group));
    XSync(client, False);
    XCloseDisplay(client);
    return true;
}

// Modifiers go down in order and come up in reverse around one press and release of the key; XSync
// sends them all before returning.
void pressKey(Display* display, const std::vector<std::string>& modifiers, const std::string& key) {
    std::vector<KeyCode> held;
    for (auto& name : modifiers) {
        const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(name.c_str()));
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        held.push_back(code);
    }
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(key.c_str()));
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
}

bool saveScreenshot(Display* display, const fs::path& png) {
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    // Reads the whole root window, which covers the full screen.
    XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return false;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, attributes.width, attributes.height);
    unsigned char* pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x)
            reinterpret_cast<uint32_t*>(pixels + y * stride)[x] = static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
    cairo_surface_mark_dirty(surface);
    const bool written = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    XDestroyImage(image);
    return written;
}

}  // namespace desktoptest
