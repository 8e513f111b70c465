// The app's end around a dictation, on a virtual X server with the app running: the transcript is on
// disk as soon as the text is there, whatever becomes of the app then; a signal ends the app promptly
// even beside a clipboard manager that never answers, a press meanwhile starting nothing; and a slow
// editor that the app's end overtakes gets the user's copy from the manager that keeps the clipboard,
// the dictation being in the transcript.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Desktop/GtkPasteboard.hpp"
#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "DesktopTests/DictatingApp.hpp"
#include "DesktopTests/OtherApplications.hpp"
#include "HubServer/HubServer.hpp"
#include "Platform/Foundation/Files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::kSlowdown;
using desktoptest::spinFor;
using desktoptest::spinUntil;

class AppEnd : public desktoptest::DictatingApp {};

// The window in front never reads the pasted text, and the app is killed a second after the text is
// there: the dictation is on disk all the same.
TEST_F(AppEnd, KilledWhileTheWindowHasNotReadTheTextTheTranscriptIsOnDisk) {
    Display* window = XOpenDisplay(displayName().c_str());
    Display* watcher = XOpenDisplay(displayName().c_str());
    ASSERT_TRUE(window && watcher);
    desktoptest::focusedWindowOf(window);
    // Whoever holds the clipboard now (this process, after an earlier test) is not the app.
    const Atom clipboard = XInternAtom(watcher, "CLIPBOARD", False);
    const Window before = XGetSelectionOwner(watcher, clipboard);
    auto app = startApp();
    ASSERT_TRUE(app);
    dictate();
    // The text is there once the app owns the clipboard (its first dictation also loads the model).
    ASSERT_TRUE(spinUntil(
        [&] {
            const Window owner = XGetSelectionOwner(watcher, clipboard);
            return owner != None && owner != before;
        },
        desktoptest::kFirstDictation))
        << app->log();
    const auto textArrived = std::chrono::steady_clock::now();
    const auto text = desktoptest::readSelection(watcher, "CLIPBOARD");
    ASSERT_TRUE(text && !text->empty()) << app->log();
    std::this_thread::sleep_until(textArrived + 1s);
    app->signal(SIGKILL, 5s);

    const auto saved = transcripts();
    ASSERT_EQ(saved.size(), 1u) << app->log();
    const std::string transcript = foundation::readFile(saved[0]);
    EXPECT_TRUE(transcript.ends_with("\n\n" + *text)) << transcript;
    XCloseDisplay(watcher);
    XCloseDisplay(window);
}

// A clipboard manager that takes the clipboard's ownership and never answers a request to keep it:
// the app still ends within two seconds of the signal, and the hotkey pressed meanwhile opens no
// microphone (a recording begun then would be lost).
TEST_F(AppEnd, BesideASilentClipboardManagerASignalEndsTheAppWithinTwoSecondsAndAPressMeanwhileStartsNothing) {
    Display* manager = XOpenDisplay(displayName().c_str());
    ASSERT_TRUE(manager);
    XSetSelectionOwner(manager, XInternAtom(manager, "CLIPBOARD_MANAGER", False),
                       XCreateSimpleWindow(manager, DefaultRootWindow(manager), 0, 0, 1, 1, 0, 0, 0), CurrentTime);
    XSync(manager, False);
    const desktoptest::FocusedTextWindow target = desktoptest::showFocusedTextWindow();
    ASSERT_TRUE(target.window);
    // The user's copy, which the app holds after the paste's restore and must hand over at its end.
    desktop::GtkPasteboard clipboard;
    clipboard.setString("copied before", appkit::NSPasteboardTypeString);

    auto app = startApp();
    ASSERT_TRUE(app);
    dictate();
    ASSERT_TRUE(spinUntil([&] { return !desktoptest::textOf(GTK_TEXT_VIEW(target.view)).empty(); }, desktoptest::kFirstDictation))
        << app->log();
    ASSERT_TRUE(spinUntil([&] { return clipboard.string(appkit::NSPasteboardTypeString) == "copied before"; }, 6s)) << app->log();
    const size_t recordings = microphone->starts().size();

    std::thread presser([name = displayName()] {
        std::this_thread::sleep_for(500ms);
        Display* late = XOpenDisplay(name.c_str());
        if (!late) return;
        desktoptest::pressKey(late, {"Alt_L"}, "space");
        XCloseDisplay(late);
    });
    const auto status = app->terminate(2s * kSlowdown);
    presser.join();
    EXPECT_EQ(status, 0) << app->log();
    EXPECT_EQ(microphone->starts().size(), recordings) << app->log();
    gtk_widget_destroy(target.window);
    XCloseDisplay(manager);
}

// A logout right after a dictation: SIGTERM reaches the app while a slow editor is between the requests
// of its paste, beside a clipboard manager that keeps the clipboard when its owner ends and serves it to
// every reader after (as Xfce's does). The app waits for the editor's read as long as its end allows,
// then gives the user's copy back: the manager keeps the user's copy, never the dictation over it, and
// the editor, reading only once the app is gone, pastes that copy; the transcript holds the dictation.
TEST_F(AppEnd, ASignalWhileASlowEditorPastesLeavesTheManagerTheUsersCopyAndTheTranscriptTheDictation) {
    using desktoptest::ClipboardClient;
    ClipboardClient copier(displayName(), ClipboardClient::Role::copier, "copied before");
    ClipboardClient manager(displayName(), ClipboardClient::Role::refillingManager);
    ASSERT_TRUE(copier.running() && manager.running()) << "no XFixes on the test's X server";
    hubtest::TemporaryFolder folder;
    // Each answer stalls it for longer than the app takes to end (it asks four times: its own buffer
    // format, the targets, then two names of text).
    const auto stall = 2500ms * kSlowdown;
    desktoptest::TextViewProcess editor(folder.path(), stall);
    Display* display = gdk_x11_get_default_xdisplay();
    const Window editorWindow = editor.waitForWindow(display);
    ASSERT_NE(editorWindow, None) << editor.log();
    desktoptest::focusWindow(display, editorWindow);

    auto app = startApp();
    ASSERT_TRUE(app);
    dictate();
    ASSERT_TRUE(spinUntil([&] { return editor.asked(); }, desktoptest::kFirstDictation)) << app->log();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(app->terminate(2s * kSlowdown), 0) << app->log();
    ASSERT_LT(std::chrono::steady_clock::now() - asked, stall) << "the app ended after the editor's next request";
    const auto saved = transcripts();
    ASSERT_EQ(saved.size(), 1u) << app->log();
    const std::string transcript = foundation::readFile(saved[0]);

    EXPECT_FALSE(transcript.ends_with("\n\ncopied before")) << transcript;
    spinUntil([&] { return !editor.text().empty(); }, 4 * stall + 2s);
    EXPECT_EQ(editor.text(), "copied before") << editor.log();
}

}  // namespace
