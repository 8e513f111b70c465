// The paste beside a clipboard manager as desktops run them (xfce4-clipman and the like): it reads
// every new clipboard at once and fills a clipboard left without an owner at once with the last text
// it read. The app's paste and restore never leave the clipboard without an owner, so the manager
// has nothing to fill, and the user's copy comes back.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <string>

#include "Desktop/GLibMainExecutor.hpp"
#include "Desktop/GtkPasteboard.hpp"
#include "Desktop/X11EventServices.hpp"
#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "DesktopTests/OtherApplications.hpp"
#include "Quorvel/Injector.hpp"

namespace {

using namespace std::chrono_literals;
using desktoptest::spinFor;
using desktoptest::ClipboardClient;
using desktoptest::spinUntil;

TEST(ClipboardManager, ARefillingManagerNeverFindsTheClipboardEmptyAndTheUsersCopyComesBack) {
    REQUIRE_DESKTOP();
    const std::string name = desktoptest::desktopSession()->name();
    ClipboardClient editor(name, ClipboardClient::Role::copier, "copied before");
    ClipboardClient manager(name, ClipboardClient::Role::refillingManager);
    ASSERT_TRUE(editor.running() && manager.running()) << "no XFixes on the test's X server";
    Display* pasting = XOpenDisplay(name.c_str());
    ASSERT_TRUE(pasting);
    desktoptest::focusedWindowOf(pasting);
    desktop::GLibMainExecutor executor;
    desktop::GtkPasteboard clipboard;
    desktop::X11EventServices events;
    quorvel::Injector injector(clipboard, events, executor);
    const auto held = [&] { return clipboard.string(appkit::NSPasteboardTypeString); };

    injector.inject("dictated");
    spinFor(100ms);  // the keystroke follows the manager's read
    EXPECT_EQ(desktoptest::readSelection(pasting, "CLIPBOARD"), "dictated");
    EXPECT_TRUE(spinUntil([&] { return held() == "copied before"; }));
    spinFor(300ms);  // a manager's late refill would show by now
    EXPECT_EQ(held(), "copied before");
    EXPECT_EQ(manager.refills(), 0);

    // A newer copy by the user, made before the window read the text, is left alone.
    injector.inject("dictated again");
    ClipboardClient newer(name, ClipboardClient::Role::copier, "copied meanwhile");
    spinFor(300ms);
    EXPECT_EQ(held(), "copied meanwhile");
    EXPECT_EQ(manager.refills(), 0);
    XCloseDisplay(pasting);
}

}  // namespace
