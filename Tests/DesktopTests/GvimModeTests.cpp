// gvim pastes with Shift+Insert at its cursor in Insert mode only: in Normal mode the same paste goes
// where the mouse clicked last (or to the start of the file). The app asks the gvim in front for its
// mode, as `--remote-expr` would, and presses the paste only where it goes to the cursor; else the
// words stay on the clipboard, the buffer as it was, and the user is told. Each gvim is a stand-in in a
// process of its own (pasting-editor gvim), a Vim server as gvim is, with the app dictating on the
// virtual X server beside a clipboard manager and the user's own copy on the clipboard.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "DesktopTests/DictatingApp.hpp"
#include "DesktopTests/OtherApplications.hpp"
#include "DesktopTests/SessionBus.hpp"

namespace gvimmode {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::ClipboardClient;
using desktoptest::kSlowdown;
using desktoptest::spinUntil;
using Clock = std::chrono::steady_clock;

const std::string untouched = "The quick fox";  // the stand-in's buffer, its cursor at the end

// A gvim stand-in in the mode it is told, seen through the files it writes.
class Gvim {
public:
    Gvim(const fs::path& folder, const std::string& mode)
        : folder_((fs::create_directories(folder), folder)),
          process_(QUORVEL_PASTING_EDITOR, {{"DISPLAY", desktoptest::desktopSession()->name()}}, folder / "process.log",
                   {"gvim", folder.string(), mode}) {}
    // Its window once it is listed as a server; None when it was not in time.
    Window waitUntilServing() const {
        if (!spinUntil([&] { return fs::exists(folder_ / "buffer"); }, 10s * kSlowdown)) return None;
        return static_cast<Window>(std::strtoul(file("window").c_str(), nullptr, 10));
    }
    std::string file(const char* name) const { return desktoptest::readFile(folder_ / name); }
    std::string buffer() const { return file("buffer"); }
    size_t keys() const { return desktoptest::countOf(file("log"), "key "); }
    std::string log() const { return file("log") + process_.log(); }

private:
    fs::path folder_;
    desktoptest::AppProcess process_;
};

struct Case {
    const char* name;
    const char* mode;  // pasting-editor's
    bool pasted;       // at the cursor; else the buffer stays as it was and the user is told
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class GvimMode : public desktoptest::DictatingApp, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        DictatingApp::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(bus.isRunning()) << "no session bus (dbus-daemon is missing)";
    }
    std::vector<desktoptest::SessionBus::Notification> notPasted() const {
        std::vector<desktoptest::SessionBus::Notification> found;
        for (auto& shown : bus.notifications())
            if (shown.summary == "Dictation not pasted") found.push_back(shown);
        return found;
    }

    desktoptest::SessionBus bus;
};

TEST_P(GvimMode, TheDictationGoesToTheCursorOrNowhere) {
    const std::string copied = "copied before";
    ClipboardClient manager(displayName(), ClipboardClient::Role::refillingManager);
    ASSERT_TRUE(manager.running()) << "no XFixes on the test's X server";
    ClipboardClient copier(displayName(), ClipboardClient::Role::richCopier, copied);
    auto app = desktoptest::startApp({.home = home.path(), .hub = hub->baseURL(), .sessionBus = bus.address(), .log = "app.log"});
    ASSERT_TRUE(app);
    // Another gvim, listed first and in Normal mode, whose paste would land at its last click: the one
    // asked must be the program in front, not the first server of the list.
    Gvim behind(home.path() / "behind", "normal");
    ASSERT_NE(behind.waitUntilServing(), None) << behind.log();
    Gvim gvim(home.path() / "gvim", GetParam().mode);
    const Window window = gvim.waitUntilServing();
    ASSERT_NE(window, None) << gvim.log();
    desktoptest::focusWindow(gdk_x11_get_default_xdisplay(), window);

    dictate();
    ASSERT_TRUE(spinUntil([&] { return !transcripts().empty(); }, desktoptest::kFirstDictation)) << app->log();
    const std::string dictated = lastDictation();
    ASSERT_FALSE(dictated.empty());
    std::unique_ptr<Display, int (*)(Display*)> reader(XOpenDisplay(displayName().c_str()), XCloseDisplay);
    ASSERT_TRUE(reader);
    if (GetParam().pasted) {
        EXPECT_TRUE(spinUntil([&] { return gvim.buffer() == untouched + dictated; }, 5s * kSlowdown))
            << "its buffer: \"" << gvim.buffer() << "\"\n" << gvim.log() << app->log();
        EXPECT_EQ(gvim.keys(), 1u) << gvim.log();
        // The user's copy comes back once it has read.
        std::optional<std::string> held;
        const auto read = Clock::now();
        while ((held = desktoptest::readSelection(reader.get(), "CLIPBOARD")) != copied && Clock::now() < read + 2s * kSlowdown)
            desktoptest::spinFor(50ms);
        EXPECT_EQ(held, copied);
        desktoptest::spinFor(300ms);
        EXPECT_TRUE(notPasted().empty()) << notPasted().front().body;
    } else {
        // Told, with where the words are; the keystroke never sent, so nothing can have been pasted.
        EXPECT_TRUE(spinUntil([&] { return !notPasted().empty(); }, 5s * kSlowdown)) << gvim.log() << app->log();
        const auto told = notPasted();
        EXPECT_EQ(told.size(), 1u);
        for (const auto& notice : told) {
            EXPECT_NE(notice.body.find("Insert mode"), std::string::npos) << notice.body;
            EXPECT_NE(notice.body.find(transcripts().front().string()), std::string::npos) << notice.body;
        }
        EXPECT_EQ(gvim.buffer(), untouched) << gvim.log();
        EXPECT_EQ(gvim.keys(), 0u) << gvim.log();
        EXPECT_EQ(desktoptest::readSelection(reader.get(), "CLIPBOARD"), dictated) << "left for a paste by hand";
    }
    EXPECT_GE(desktoptest::countOf(gvim.log(), "sent to "), 1u) << "never asked its mode\n" << gvim.log();
    EXPECT_EQ(behind.buffer(), untouched) << behind.log();
    EXPECT_EQ(behind.keys(), 0u) << behind.log();
    EXPECT_EQ(desktoptest::countOf(behind.log(), "sent to "), 0u) << "the gvim behind was asked\n" << behind.log();
}

INSTANTIATE_TEST_SUITE_P(Modes, GvimMode,
                         ::testing::Values(Case{"Insert", "insert", true}, Case{"Normal", "normal", false},
                                           Case{"NotAnswering", "busy", false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace gvimmode
