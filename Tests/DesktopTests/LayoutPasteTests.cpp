// The paste on a keyboard whose layouts type no v (a Russian layout alone): GTK finds no V for
// Control+V there and takes the key's own letter, so the app's injector presses Shift+Insert, which GTK
// binds to the clipboard's paste; an xterm still gets its Shift+Insert with the primary selection. The
// real desktop backends, a GTK text view in a process of its own, real maps of the X keyboard data.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Desktop/GLibMainExecutor.hpp"
#include "Desktop/GtkPasteboard.hpp"
#include "Desktop/X11EventServices.hpp"
#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "DesktopTests/OtherApplications.hpp"
#include "HubServer/HubServer.hpp"
#include "Quorvel/Injector.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::spinFor;
using desktoptest::spinUntil;

// The keyboard of the test's display set to a layout; the American one again at the end.
using desktoptest::KeyboardLayout;

using desktoptest::DesktopInjector;

using desktoptest::readFile;

TEST(LayoutPaste, OnARussianLayoutAloneTheTextReachesAGtkTextViewAndAnXterm) {
    REQUIRE_DESKTOP();
    if (!desktoptest::findProgram("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed (scripts/setup.sh installs it)";
    KeyboardLayout russian("ru");
    ASSERT_TRUE(russian.ok());
    Display* display = gdk_x11_get_default_xdisplay();
    DesktopInjector paste;
    ASSERT_FALSE(quorvel::Injector::chordOn(quorvel::PasteKeystroke::commandV, paste.events)) << "a layout types v";

    hubtest::TemporaryFolder folder;
    desktoptest::TextViewProcess editor(folder.path());
    const Window editorWindow = editor.waitForWindow(display);
    ASSERT_NE(editorWindow, None) << editor.log();
    desktoptest::focusWindow(display, editorWindow);
    spinFor(100ms);
    paste.clipboard.setString("copied before", appkit::NSPasteboardTypeString);
    std::optional<quorvel::PasteEnding> ended;
    const std::string dictated = "Привет, мир";
    paste.injector.inject(dictated, [&](quorvel::PasteEnding ending) { ended = ending; });
    EXPECT_TRUE(spinUntil([&] { return editor.text() == dictated; }, 5s)) << "the editor has \"" << editor.text() << "\"";
    EXPECT_TRUE(spinUntil([&] { return ended.has_value(); }, 6s));
    EXPECT_EQ(ended, quorvel::PasteEnding::read);
    EXPECT_TRUE(spinUntil([&] { return paste.clipboard.string(appkit::NSPasteboardTypeString) == "copied before"; }));
    EXPECT_EQ(editor.text(), dictated) << "a stray character";

    const auto xterm = desktoptest::findProgram("xterm");
    if (!xterm) GTEST_SKIP() << "xterm is not installed (scripts/setup.sh installs it)";
    const std::string typed = "dictated into xterm";
    desktoptest::AppProcess terminal(*xterm, {{"DISPLAY", desktoptest::desktopSession()->name()}}, folder.path() / "xterm.log",
                                     {"-geometry", "80x10+0+300", "-e", "sh", "-c",
                                      "stty -icanon -echo; head -c " + std::to_string(typed.size()) + " > " +
                                          (folder.path() / "typed").string()});
    Window terminalWindow = None;
    ASSERT_TRUE(spinUntil([&] { return (terminalWindow = desktoptest::mappedWindowOfClass(display, "XTerm")) != None; }, 10s));
    spinFor(300ms);  // the shell has set its terminal up
    desktoptest::focusWindow(display, terminalWindow);
    spinFor(100ms);
    paste.injector.inject(typed);
    EXPECT_TRUE(spinUntil([&] { return readFile(folder.path() / "typed") == typed; }, 5s))
        << "typed: \"" << readFile(folder.path() / "typed") << "\"";
}

}  // namespace
