// The paste beside a clipboard manager as desktops run them (xfce4-clipman and the like): it reads
// every new clipboard at once and fills a clipboard left without an owner at once with the last text
// it read. The app's paste and restore never leave the clipboard without an owner, so the manager
// has nothing to fill, and the user's copy comes back.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <gtk/gtk.h>
#include <optional>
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

// The app's end beside a manager that takes the clipboard over when its owner goes, with the last text
// it read. Whether the paste's reader has read (the focused window's connection or another one of the
// same program, as an office suite reads) or not, the clipboard after the app is the user's copy: the
// end never hands the dictation over it.
TEST(ClipboardManager, AfterTheAppsEndTheClipboardIsTheUsersCopyOnceThePastesReaderHasRead) {
    REQUIRE_DESKTOP();
    const std::string name = desktoptest::desktopSession()->name();
    enum class Reader { focusedWindow, secondConnection, none };
    for (const Reader reader : {Reader::focusedWindow, Reader::secondConnection, Reader::none}) {
        SCOPED_TRACE(static_cast<int>(reader));
        ClipboardClient editor(name, ClipboardClient::Role::copier, "copied before");
        ClipboardClient manager(name, ClipboardClient::Role::refillingManager);
        ASSERT_TRUE(editor.running() && manager.running()) << "no XFixes on the test's X server";
        Display* window = XOpenDisplay(name.c_str());
        Display* second = XOpenDisplay(name.c_str());
        ASSERT_TRUE(window && second);
        desktoptest::focusedWindowOf(window);
        {
            desktop::GLibMainExecutor executor;
            desktop::GtkPasteboard clipboard;
            desktop::X11EventServices events;
            quorvel::Injector injector(clipboard, events, executor);
            injector.inject("dictated");
            spinFor(100ms);
            if (reader != Reader::none) {
                EXPECT_EQ(desktoptest::readSelection(reader == Reader::focusedWindow ? window : second, "CLIPBOARD"), "dictated");
            }
            spinFor(200ms);
            injector.finish(std::chrono::steady_clock::now() + 2s);
            // The app goes, and its selection with it.
            gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        }
        ASSERT_TRUE(spinUntil([&] { return manager.refills() > 0; }));
        // Read once the manager holds it: GTK's own clear may yet leave it a moment without an owner.
        std::optional<std::string> after;
        spinUntil([&] { return (after = desktoptest::readSelection(window, "CLIPBOARD")).has_value(); });
        EXPECT_EQ(after, "copied before");
        XCloseDisplay(second);
        XCloseDisplay(window);
    }
}

// The user copies after a paste that no reader read, and the app ends at once, before its loop has
// turned: the copy is the user's newer one, and it stays, after the end too; neither the restore nor
// the end puts the earlier clipboard or the dictation back over it.
TEST(ClipboardManager, ACopyTheUserMakesAfterAPasteNobodyReadSurvivesTheAppsEnd) {
    REQUIRE_DESKTOP();
    const std::string name = desktoptest::desktopSession()->name();
    ClipboardClient editor(name, ClipboardClient::Role::copier, "copied before");
    ClipboardClient manager(name, ClipboardClient::Role::refillingManager);
    ASSERT_TRUE(editor.running() && manager.running()) << "no XFixes on the test's X server";
    Display* window = XOpenDisplay(name.c_str());
    ASSERT_TRUE(window);
    desktoptest::focusedWindowOf(window);
    std::optional<ClipboardClient> newer;
    {
        desktop::GLibMainExecutor executor;
        desktop::GtkPasteboard clipboard;
        desktop::X11EventServices events;
        quorvel::Injector injector(clipboard, events, executor);
        injector.inject("dictated");
        spinFor(300ms);  // the keystroke has gone; no reader asks
        newer.emplace(name, ClipboardClient::Role::copier, "copied since");
        injector.finish(std::chrono::steady_clock::now() + 2s);
    }
    spinFor(100ms);
    EXPECT_EQ(desktoptest::readSelection(window, "CLIPBOARD"), "copied since");
    EXPECT_EQ(manager.refills(), 0);
    XCloseDisplay(window);
}

}  // namespace
