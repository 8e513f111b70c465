// The overlay on a screen whose size changes while the app runs (a resolution chosen in the display
// settings, a monitor plugged in): each show centres it on the primary monitor as it is then, 140
// points above its bottom edge, 160 × 56 points, at the monitor's scale.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>
#include <optional>
#include <string>

#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "HubServer/HubServer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::kSlowdown;
using desktoptest::waitFor;

struct Placement {
    int x, y, width, height;
    bool operator==(const Placement&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Placement& p) {
    return out << p.width << "x" << p.height << "+" << p.x << "+" << p.y;
}

// The overlay (the app's viewable window titled "Quorvel") where the X server shows it.
std::optional<Placement> overlay(Display* display) {
    const auto found = desktoptest::viewableWindowNamed(display, "Quorvel");
    if (!found) return std::nullopt;
    return Placement{(*found)[0], (*found)[1], (*found)[2], (*found)[3]};
}

// Gives the screen's only output a new mode of this size, as a display settings panel does.
bool resizeScreen(Display* display, int width, int height) {
    const Window root = DefaultRootWindow(display);
    XRRScreenResources* resources = XRRGetScreenResources(display, root);
    if (!resources || resources->noutput < 1 || resources->ncrtc < 1) return false;
    std::string name = std::to_string(width) + "x" + std::to_string(height);
    XRRModeInfo info{};
    info.width = static_cast<unsigned>(width);
    info.height = static_cast<unsigned>(height);
    info.hTotal = info.width;
    info.vTotal = info.height;
    info.dotClock = 60ul * info.hTotal * info.vTotal;
    info.name = name.data();
    info.nameLength = static_cast<unsigned>(name.size());
    const RRMode mode = XRRCreateMode(display, root, &info);
    XRRAddOutputMode(display, resources->outputs[0], mode);
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[0]);
    // The monitor first, then the screen around it: a screen smaller than its monitor is refused.
    const Status set = XRRSetCrtcConfig(display, resources, resources->crtcs[0], CurrentTime, 0, 0, mode, crtc->rotation,
                                        &resources->outputs[0], 1);
    XRRSetScreenSize(display, root, width, height, width * 254 / 960, height * 254 / 960);
    XSync(display, False);
    XRRFreeCrtcInfo(crtc);
    XRRFreeScreenResources(resources);
    return set == RRSetConfigSuccess;
}

TEST(OverlayPlacement, EachShowCentresTheOverlayOnTheScreenAsItIsNowAtTheMonitorsScale) {
    if (!desktoptest::findProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
    for (int scale : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        // A server of its own: the test changes its size.
        desktoptest::VirtualDisplay server;
        ASSERT_TRUE(server.isRunning());
        Display* display = XOpenDisplay(server.name().c_str());
        ASSERT_TRUE(display);
        hubtest::TemporaryFolder home;
        desktoptest::writeWav16k(home.path() / "speech.wav", std::string(32000, '\0'));
        desktoptest::FedMicrophone microphone(home.path(), home.path() / "speech.wav");
        ASSERT_TRUE(microphone.ready());
        // The hub is out of reach: each dictation fails at once, keeps its recording and hides the overlay.
        const auto started = desktoptest::startApp({.display = server.name(),
                                                    .home = home.path(),
                                                    .hub = "http://127.0.0.1:9",
                                                    .environment = {{"GDK_SCALE", std::to_string(scale)}}});
        ASSERT_TRUE(started);
        desktoptest::AppProcess& app = *started;

        const auto dictation = [&](int screenWidth, int screenHeight) {
            desktoptest::pressKey(display, {"Alt_L"}, "space");
            std::optional<Placement> shown;
            EXPECT_TRUE(waitFor([&] { return (shown = overlay(display)).has_value(); }, 5s * kSlowdown)) << app.log();
            desktoptest::pressKey(display, {"Alt_L"}, "space");
            EXPECT_TRUE(waitFor([&] { return !overlay(display); }, 10s * kSlowdown)) << app.log();
            if (!shown) return;
            const int width = 160 * scale, height = 56 * scale;
            EXPECT_EQ(*shown, (Placement{(screenWidth - width) / 2, screenHeight - 140 * scale - height, width, height}))
                << "on a screen of " << screenWidth << "x" << screenHeight << "\n" << app.log();
        };
        dictation(1280, 800);
        ASSERT_TRUE(resizeScreen(display, 1024, 768));
        dictation(1024, 768);
        EXPECT_EQ(app.terminate(5s * kSlowdown), 0) << app.log();
        XCloseDisplay(display);
    }
}

}  // namespace
