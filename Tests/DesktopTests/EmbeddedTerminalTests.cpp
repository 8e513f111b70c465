// A terminal embedded in a tabbing frame (`xterm -into <frame>`, as tabbed runs it): the window
// manager's active window is the frame, the keyboard's focus is the xterm's. The xterm pastes the
// primary selection on Shift+Insert and types Control+V as a literal ^V, so it types a dictation only
// when the keystroke is chosen for the program that has the keys, not for the frame in front.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Desktop/X11EventServices.hpp"
#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "DesktopTests/DictatingApp.hpp"
#include "Platform/Foundation/Files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::readFile;
using desktoptest::spinUntil;

// The keyboard's focus is on a window inside `frame`, not on the frame itself.
bool focusInside(Display* display, Window frame) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == frame) return false;
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    bool inside = false;
    for (Window window = focus; window != None && !inside;) {
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        inside = parent == frame;
        window = parent == root ? None : parent;
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    return inside;
}

class EmbeddedTerminal : public desktoptest::DictatingApp {};

TEST_F(EmbeddedTerminal, AnXtermInATabbingFrameTypesTheDictationAndTheTranscriptNamesTheFrame) {
    const auto xterm = desktoptest::findProgram("xterm");
    if (!xterm) GTEST_SKIP() << "xterm is not installed (scripts/setup.sh installs it)";
    Display* display = gdk_x11_get_default_xdisplay();
    auto app = startApp();
    ASSERT_TRUE(app);

    const fs::path folder = home.path() / "frame";
    fs::create_directories(folder);
    desktoptest::AppProcess frameProcess(QUORVEL_EMBEDDING_FRAME, {{"DISPLAY", displayName()}}, folder / "frame.log",
                                         {folder.string()});
    ASSERT_TRUE(spinUntil([&] { return fs::exists(folder / "frame"); }, 10s)) << frameProcess.log();
    const auto frame = static_cast<Window>(std::strtoul(readFile(folder / "frame").c_str(), nullptr, 10));
    ASSERT_NE(frame, None);
    // Its shell hands every byte it gets to a file as it comes; the file is there once the shell listens.
    const fs::path typed = folder / "typed";
    desktoptest::AppProcess terminal(*xterm, {{"DISPLAY", displayName()}}, folder / "xterm.log",
                                     {"-into", std::to_string(frame), "-e", "sh", "-c",
                                      "stty -icanon -echo; exec cat > " + typed.string()});
    ASSERT_TRUE(spinUntil([&] { return fs::exists(typed) && focusInside(display, frame); }, 10s))
        << terminal.log() << frameProcess.log();
    // The frame is in front, the xterm has the keys.
    const desktop::X11Workspace workspace;
    EXPECT_EQ(workspace.frontmostApplicationName(), "tabbed");
    EXPECT_EQ(workspace.focusedApplicationName(), "XTerm");

    dictate();
    ASSERT_TRUE(spinUntil([&] { return !transcripts().empty(); }, desktoptest::kFirstDictation)) << app->log();
    const std::string dictated = lastDictation();
    ASSERT_FALSE(dictated.empty());
    EXPECT_TRUE(spinUntil([&] { return readFile(typed) == dictated; }, 5s * desktoptest::kSlowdown))
        << "typed: \"" << readFile(typed) << "\"\n" << app->log();
    // The application in front when the dictation started is the frame, as the window manager has it.
    EXPECT_NE(foundation::readFile(transcripts().front()).find("\nsource_app: tabbed\n"), std::string::npos)
        << foundation::readFile(transcripts().front());
}

}  // namespace
