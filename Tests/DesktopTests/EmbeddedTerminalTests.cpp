// A terminal embedded in a tabbing frame (`xterm -into <frame>`, as tabbed runs it): the window
// manager's active window is the frame, the keyboard's focus is the xterm's. The xterm pastes the
// primary selection on Shift+Insert and types Control+V as a literal ^V, so it types a dictation only
// when the keystroke is chosen for the program that has the keys, not for the frame in front. The
// frame and the terminal each run in a process of their own, as does the app that dictates.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

// The tabbing frame in a process of its own, the active window while it runs.
class FrameProcess {
public:
    explicit FrameProcess(const fs::path& folder)
        : folder_(folder),
          process_(QUORVEL_EMBEDDING_FRAME, {{"DISPLAY", desktoptest::desktopSession()->name()}}, folder / "frame.log",
                   {folder.string()}) {}
    // Its window, once it is the active window; None when it did not come up.
    Window waitForWindow() {
        if (!spinUntil([&] { return fs::exists(folder_ / "frame"); }, 10s)) return None;
        return static_cast<Window>(std::strtoul(readFile(folder_ / "frame").c_str(), nullptr, 10));
    }
    std::string log() const { return process_.log(); }

private:
    fs::path folder_;
    desktoptest::AppProcess process_;
};

// The window the keys go to names the application, the nearest window above it with a class standing
// for it; where that is nothing (no focus, the pointer over the root with the focus following it, no
// class on the way up) the active window's application does.
TEST(FocusedApplication, IsTheOneOfTheWindowTheKeysGoToElseTheActiveWindows) {
    REQUIRE_DESKTOP();
    Display* display = gdk_x11_get_default_xdisplay();
    hubtest::TemporaryFolder folder;
    FrameProcess frame(folder.path());
    ASSERT_NE(frame.waitForWindow(), None) << frame.log();
    // Another program's windows, beside the frame: an editor with a pane of its own, and a bare window.
    Display* other = XOpenDisplay(desktoptest::desktopSession()->name().c_str());
    ASSERT_TRUE(other);
    const Window editor = XCreateSimpleWindow(other, DefaultRootWindow(other), 800, 0, 200, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>("mousepad"), const_cast<char*>("Mousepad")};
    XSetClassHint(other, editor, &hint);
    const Window pane = XCreateSimpleWindow(other, editor, 0, 0, 200, 100, 0, 0, 0);
    const Window bare = XCreateSimpleWindow(other, DefaultRootWindow(other), 800, 200, 200, 100, 0, 0, 0);
    XMapSubwindows(other, editor);
    XMapWindow(other, editor);
    XMapWindow(other, bare);
    XSync(other, False);
    ASSERT_TRUE(spinUntil([&] {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display, pane, &attributes) && attributes.map_state == IsViewable;
    }));

    struct Case {
        const char* name;
        Window focus;  // PointerRoot: the focus follows the pointer
        int pointerX, pointerY;
        std::optional<std::string> focused;
    };
    const Case cases[] = {
        {"the editor's pane", pane, 0, 0, "Mousepad"},
        {"the editor", editor, 0, 0, "Mousepad"},
        {"a window without a class", bare, 0, 0, "tabbed"},
        {"the pointer over the editor", PointerRoot, 850, 50, "Mousepad"},
        {"the pointer over the bare window", PointerRoot, 850, 250, "tabbed"},
        {"the pointer over the root", PointerRoot, 1200, 750, "tabbed"},
        {"nowhere", None, 0, 0, "tabbed"},
    };
    const desktop::X11Workspace workspace;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, c.pointerX, c.pointerY);
        XSetInputFocus(display, c.focus, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
        EXPECT_EQ(workspace.focusedApplicationName(), c.focused);
        EXPECT_EQ(workspace.frontmostApplicationName(), "tabbed");
    }
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XCloseDisplay(other);
}

class EmbeddedTerminal : public desktoptest::DictatingApp {};

// The first window inside `frame` that is mapped; None when there is none.
Window embeddedWindow(Display* display, Window frame) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = None;
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    if (XQueryTree(display, frame, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && found == None; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) found = children[i];
        }
        if (children) XFree(children);
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    return found;
}

// The xterm has the keys as the frame hands them on, or as the pointer over it gets them where the focus
// follows the pointer (PointerRoot): either way the keystroke is its own (Shift+Insert with the primary
// selection), and it types the dictation.
TEST_F(EmbeddedTerminal, AnXtermInATabbingFrameTypesTheDictationAndTheTranscriptNamesTheFrame) {
    const auto xterm = desktoptest::findProgram("xterm");
    if (!xterm) GTEST_SKIP() << "xterm is not installed (scripts/setup.sh installs it)";
    Display* display = gdk_x11_get_default_xdisplay();
    auto app = startApp();
    ASSERT_TRUE(app);

    struct Case {
        const char* name;
        bool focusFollowsPointer;
    };
    const Case cases[] = {{"the frame hands the focus on", false}, {"the focus follows the pointer", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = home.path() / (c.focusFollowsPointer ? "pointer" : "frame");
        fs::create_directories(folder);
        FrameProcess frameProcess(folder);
        const Window frame = frameProcess.waitForWindow();
        ASSERT_NE(frame, None) << frameProcess.log();
        // Its shell hands every byte it gets to a file as it comes; the file is there once the shell listens.
        const fs::path typed = folder / "typed";
        desktoptest::AppProcess terminal(*xterm, {{"DISPLAY", displayName()}}, folder / "xterm.log",
                                         {"-into", std::to_string(frame), "-e", "sh", "-c",
                                          "stty -icanon -echo; exec cat > " + typed.string()});
        ASSERT_TRUE(spinUntil([&] { return fs::exists(typed) && focusInside(display, frame); }, 10s))
            << terminal.log() << frameProcess.log();
        if (c.focusFollowsPointer) {
            const Window inside = embeddedWindow(display, frame);
            ASSERT_NE(inside, None);
            XWarpPointer(display, None, inside, 0, 0, 0, 0, 20, 20);
            XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
            XSync(display, False);
        }
        // The frame is in front, the xterm has the keys.
        const desktop::X11Workspace workspace;
        EXPECT_EQ(workspace.frontmostApplicationName(), "tabbed");
        EXPECT_EQ(workspace.focusedApplicationName(), "XTerm");

        const auto earlier = transcripts();
        dictate();
        ASSERT_TRUE(spinUntil([&] { return transcripts().size() > earlier.size(); }, desktoptest::kFirstDictation)) << app->log();
        const std::string dictated = lastDictation();
        ASSERT_FALSE(dictated.empty());
        EXPECT_TRUE(spinUntil([&] { return readFile(typed) == dictated; }, 5s * desktoptest::kSlowdown))
            << "typed: \"" << readFile(typed) << "\"\n" << app->log();
        // The application in front when the dictation started is the frame, as the window manager has it.
        for (const auto& path : transcripts()) {
            if (std::find(earlier.begin(), earlier.end(), path) != earlier.end()) continue;
            const std::string transcript = foundation::readFile(path);
            EXPECT_NE(transcript.find("\nsource_app: tabbed\n"), std::string::npos) << transcript;
        }
    }
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
}

}  // namespace
