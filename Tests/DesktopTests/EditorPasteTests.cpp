// Editors that paste with Shift+Insert and take Control+V for something else, each a stand-in in a
// process of its own (pasting-editor), with the app dictating on the virtual X server beside a clipboard
// manager and the user's own copy on the clipboard: Emacs, which scrolls on Control+V and yanks the
// clipboard, and gvim, which inserts the next key literally and pastes the primary selection. Each gets
// the paste's chord alone and pastes the dictation, and the user's copy is back on the clipboard within
// a second of the read.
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

#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "DesktopTests/DictatingApp.hpp"
#include "DesktopTests/OtherApplications.hpp"

namespace editorpaste {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::ClipboardClient;
using desktoptest::kSlowdown;
using desktoptest::spinUntil;
using Clock = std::chrono::steady_clock;

struct Editor {
    const char* name;
    const char* kind;  // pasting-editor's
};

void PrintTo(const Editor& editor, std::ostream* out) { *out << editor.name; }

class EditorPaste : public desktoptest::DictatingApp, public ::testing::WithParamInterface<Editor> {};

TEST_P(EditorPaste, TheEditorPastesTheDictationAndTheUsersCopyComesBack) {
    const std::string copied = "copied before";
    ClipboardClient manager(displayName(), ClipboardClient::Role::refillingManager);
    ASSERT_TRUE(manager.running()) << "no XFixes on the test's X server";
    ClipboardClient copier(displayName(), ClipboardClient::Role::richCopier, copied);
    auto app = startApp();
    ASSERT_TRUE(app);
    const fs::path folder = home.path() / "editor";
    fs::create_directories(folder);
    desktoptest::AppProcess editor(QUORVEL_PASTING_EDITOR, {{"DISPLAY", displayName()}}, folder / "process.log",
                                   {GetParam().kind, folder.string()});
    const auto file = [&](const char* name) { return desktoptest::readFile(folder / name); };
    ASSERT_TRUE(spinUntil([&] { return fs::exists(folder / "window"); }, 10s * kSlowdown)) << editor.log();
    desktoptest::focusWindow(gdk_x11_get_default_xdisplay(), static_cast<Window>(std::strtoul(file("window").c_str(), nullptr, 10)));

    dictate();
    const auto pasted = [&] { return fs::exists(folder / "text"); };
    ASSERT_TRUE(spinUntil([&] { return pasted() || !transcripts().empty(); }, desktoptest::kFirstDictation)) << app->log();
    ASSERT_TRUE(spinUntil(pasted, 5s * kSlowdown)) << "what it was keyed and asked for:\n" << file("log") << app->log();
    const auto read = Clock::now();

    // Looked at every 50 ms, as another application would.
    std::unique_ptr<Display, int (*)(Display*)> reader(XOpenDisplay(displayName().c_str()), XCloseDisplay);
    ASSERT_TRUE(reader);
    std::optional<std::string> held;
    while ((held = desktoptest::readSelection(reader.get(), "CLIPBOARD")) != copied && Clock::now() < read + 1s * kSlowdown)
        desktoptest::spinFor(50ms);
    EXPECT_EQ(held, copied) << "a second after the read\n" << app->log();

    ASSERT_TRUE(spinUntil([&] { return !transcripts().empty(); }, 10s * kSlowdown)) << app->log();
    const std::string dictated = lastDictation();
    ASSERT_FALSE(dictated.empty());
    EXPECT_EQ(file("text"), dictated) << "what it was keyed and asked for:\n" << file("log");
    // The window got the paste's chord alone.
    EXPECT_EQ(desktoptest::countOf(file("log"), "key "), 1u) << file("log");
}

INSTANTIATE_TEST_SUITE_P(Editors, EditorPaste, ::testing::Values(Editor{"Emacs", "emacs"}, Editor{"Gvim", "gvim"}),
                         [](const ::testing::TestParamInfo<Editor>& info) { return std::string(info.param.name); });

}  // namespace editorpaste
