// A dictation pasted by the app's injector over the real desktop backends reaches a GTK entry and an
// xterm (which takes Control+V as a literal ^V and pastes the primary selection on Shift+Insert), and
// the clipboard and the primary selection get their contents back afterwards.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
using desktoptest::focusedWindowOf;
using desktoptest::readSelection;
using desktoptest::spinUntil;

using desktoptest::mappedWindowOfClass;
using desktoptest::TextViewProcess;

void focus(Display* display, Window window) { desktoptest::focusWindow(display, window); }

using desktoptest::readFile;

// The app's side of a paste: its clipboard and key events on the main loop, and the injector over them.
struct PastingApp {
    desktop::GLibMainExecutor executor;
    desktop::GtkPasteboard clipboard;
    desktop::X11EventServices events;
    quorvel::Injector injector{clipboard, events, executor};
};

// A GTK entry in a mapped window (GTK pastes with Control+V); `window` is null when it did not come up.
struct EntryWindow {
    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
    std::string text() const { return gtk_entry_get_text(GTK_ENTRY(entry)); }
};

EntryWindow showEntryWindow() {
    EntryWindow shown{gtk_window_new(GTK_WINDOW_TOPLEVEL), gtk_entry_new()};
    gtk_container_add(GTK_CONTAINER(shown.window), shown.entry);
    gtk_widget_show_all(shown.window);
    if (!spinUntil([&] { return gtk_widget_get_mapped(shown.window); })) {
        gtk_widget_destroy(shown.window);
        return {};
    }
    return shown;
}

void focus(Display* display, const EntryWindow& shown) {
    focus(display, GDK_WINDOW_XID(gtk_widget_get_window(shown.window)));
    gtk_widget_grab_focus(shown.entry);
    spinFor(100ms);
}

// An xterm whose shell hands the first `length` bytes it gets to a file at once. An xterm takes
// Control+V as a literal ^V and pastes the primary selection on Shift+Insert.
class TypingXterm {
public:
    TypingXterm(const fs::path& xterm, const fs::path& folder, size_t length)
        : typed_(folder / "typed"),
          process_(xterm, {{"DISPLAY", desktoptest::desktopSession()->name()}}, folder / "xterm.log",
                   {"-geometry", "80x10+0+300", "-e", "sh", "-c",
                    "stty -icanon -echo; head -c " + std::to_string(length) + " > " + typed_.string()}) {}
    // Its window, once mapped and its shell ready; None when it did not come up.
    Window waitForWindow(Display* display) {
        Window window = None;
        if (!spinUntil([&] { return (window = mappedWindowOfClass(display, "XTerm")) != None; }, 10s)) return None;
        spinFor(300ms);  // the shell has set its terminal up
        return window;
    }
    std::string typed() const { return readFile(typed_); }
    std::string log() const { return process_.log(); }

private:
    fs::path typed_;
    desktoptest::AppProcess process_;
};

using desktoptest::DesktopInjector;

TEST(PasteTarget, TheTextReachesAGtkTextViewAndAnXtermAndBothSelectionsComeBack) {
    REQUIRE_DESKTOP();
    const auto xterm = desktoptest::findProgram("xterm");
    if (!xterm) GTEST_SKIP() << "xterm is not installed (scripts/setup.sh installs it)";
    Display* display = gdk_x11_get_default_xdisplay();
    DesktopInjector paste;
    auto& [executor, clipboard, primary, events, workspace, injector] = paste;
    const auto bothComeBack = [&] {
        return clipboard.string(appkit::NSPasteboardTypeString) == "copied before" &&
               primary.string(appkit::NSPasteboardTypeString) == "selected before";
    };

    hubtest::TemporaryFolder folder;
    TextViewProcess editor(folder.path());
    const Window editorWindow = editor.waitForWindow(display);
    ASSERT_NE(editorWindow, None) << editor.log();
    focus(display, editorWindow);
    spinFor(100ms);
    EXPECT_FALSE(workspace.frontmostApplicationIsCurrent());
    clipboard.setString("copied before", appkit::NSPasteboardTypeString);
    primary.setString("selected before", appkit::NSPasteboardTypeString);
    injector.inject("dictated into GTK");
    EXPECT_TRUE(spinUntil([&] { return editor.text() == "dictated into GTK"; })) << editor.text();
    EXPECT_TRUE(spinUntil(bothComeBack));

    const std::string text = "dictated into xterm";
    TypingXterm terminal(*xterm, folder.path(), text.size());
    const Window terminalWindow = terminal.waitForWindow(display);
    ASSERT_NE(terminalWindow, None) << terminal.log();
    focus(display, terminalWindow);
    spinFor(100ms);
    injector.inject(text);
    EXPECT_TRUE(spinUntil([&] { return terminal.typed() == text; }, 5s)) << "typed: \"" << terminal.typed() << "\"";
    EXPECT_TRUE(spinUntil(bothComeBack));
}

// A window of the app itself in front (its hotkey dialog, recording a chord) gets no keystroke, which
// it would take as input of its own; the text stays on the clipboard for a paste by hand.
TEST(PasteTarget, NoKeystrokeGoesToAWindowOfTheAppItself) {
    REQUIRE_DESKTOP();
    Display* display = gdk_x11_get_default_xdisplay();
    DesktopInjector paste;
    const EntryWindow shown = showEntryWindow();
    ASSERT_TRUE(shown.window);
    focus(display, shown);
    EXPECT_TRUE(paste.workspace.frontmostApplicationIsCurrent());
    paste.clipboard.setString("copied before", appkit::NSPasteboardTypeString);
    paste.injector.inject("dictated into our own window");
    spinFor(500ms);
    EXPECT_EQ(shown.text(), "");
    EXPECT_EQ(paste.clipboard.string(appkit::NSPasteboardTypeString), "dictated into our own window");
    gtk_widget_destroy(shown.window);
}

// A window manager that crashed or was replaced leaves its last _NET_ACTIVE_WINDOW on the root, naming
// a window long gone or no longer in front. Without the window manager's live check window the focus
// tells where the keys go: an xterm focused then gets its own keystroke, and the text.
TEST(PasteTarget, AStaleActiveWindowOfAWindowManagerGoneIsNotTrusted) {
    REQUIRE_DESKTOP();
    const auto xterm = desktoptest::findProgram("xterm");
    if (!xterm) GTEST_SKIP() << "xterm is not installed (scripts/setup.sh installs it)";
    Display* display = gdk_x11_get_default_xdisplay();
    const std::string name = desktoptest::desktopSession()->name();
    const Window root = DefaultRootWindow(display);
    const Atom activeWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const auto setWindowProperty = [](Display* on, Window window, Atom property, Window value) {
        XChangeProperty(on, window, property, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
    };
    // An editor's window, and a window manager that made it active and then went (its connection with it).
    Display* other = XOpenDisplay(name.c_str());
    ASSERT_TRUE(other);
    const Window editorWindow = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 100, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>("mousepad"), const_cast<char*>("Mousepad")};
    XSetClassHint(other, editorWindow, &hint);
    XMapWindow(other, editorWindow);
    XSync(other, False);
    Display* manager = XOpenDisplay(name.c_str());
    ASSERT_TRUE(manager);
    const Window checkWindow = XCreateSimpleWindow(manager, DefaultRootWindow(manager), -1, -1, 1, 1, 0, 0, 0);
    setWindowProperty(manager, checkWindow, check, checkWindow);
    setWindowProperty(manager, root, check, checkWindow);
    setWindowProperty(manager, root, activeWindow, editorWindow);
    XSync(manager, False);

    DesktopInjector paste;
    hubtest::TemporaryFolder folder;
    const std::string text = "dictated past a stale window";
    TypingXterm terminal(*xterm, folder.path(), text.size());
    const Window terminalWindow = terminal.waitForWindow(display);
    ASSERT_NE(terminalWindow, None) << terminal.log();
    focus(display, terminalWindow);
    // While the window manager runs, its active window is the one in front.
    EXPECT_EQ(paste.workspace.frontmostApplicationName(), "Mousepad");

    XCloseDisplay(manager);
    spinFor(100ms);
    EXPECT_EQ(paste.workspace.frontmostApplicationName(), "XTerm");
    // The stale window itself gone too (the xterm ends once it has the text).
    XDestroyWindow(other, editorWindow);
    XSync(other, False);
    EXPECT_EQ(paste.workspace.frontmostApplicationName(), "XTerm");
    paste.injector.inject(text);
    EXPECT_TRUE(spinUntil([&] { return terminal.typed() == text; }, 5s)) << "typed: \"" << terminal.typed() << "\"";

    XDeleteProperty(display, root, activeWindow);
    XDeleteProperty(display, root, check);
    XSync(display, False);
    XCloseDisplay(other);
}

// A busy GTK text view stalls on each answer between its requests (its own buffer format, then the
// targets, then the text): the text is still the dictation, and the clipboard comes back after it.
TEST(PasteTarget, AStallingGtkTextViewGetsTheDictation) {
    REQUIRE_DESKTOP();
    Display* display = gdk_x11_get_default_xdisplay();
    DesktopInjector paste;
    hubtest::TemporaryFolder folder;
    TextViewProcess editor(folder.path(), 250ms);
    const Window editorWindow = editor.waitForWindow(display);
    ASSERT_NE(editorWindow, None) << editor.log();
    focus(display, editorWindow);
    spinFor(100ms);
    paste.clipboard.setString("copied before", appkit::NSPasteboardTypeString);
    paste.injector.inject("dictated into a busy editor");
    EXPECT_TRUE(spinUntil([&] { return !editor.text().empty(); }, 5s));
    EXPECT_EQ(editor.text(), "dictated into a busy editor");
    EXPECT_TRUE(spinUntil([&] { return paste.clipboard.string(appkit::NSPasteboardTypeString) == "copied before"; }));
}

// A text view frozen when the paste arrives, for longer than the paste's patience, asks only after the
// user's clipboard came back. X tells who asks: the editor gets the dictated text, never that clipboard
// (it may hold a password), while every other reader gets the clipboard back.
TEST(PasteTarget, AGtkTextViewFrozenPastThePatienceGetsTheDictationAndOthersTheUsersClipboard) {
    REQUIRE_DESKTOP();
    Display* display = gdk_x11_get_default_xdisplay();
    Display* other = XOpenDisplay(desktoptest::desktopSession()->name().c_str());
    ASSERT_TRUE(other);
    DesktopInjector paste;
    hubtest::TemporaryFolder folder;
    const auto frozen = appkit::PasteReaderRule::patience + 3s;
    TextViewProcess editor(folder.path(), 0ms, frozen);
    const Window editorWindow = editor.waitForWindow(display);
    ASSERT_NE(editorWindow, None) << editor.log();
    focus(display, editorWindow);
    spinFor(100ms);
    paste.clipboard.setString("copied before", appkit::NSPasteboardTypeString);
    std::optional<quorvel::PasteEnding> ended;
    paste.injector.inject("dictated into a frozen editor", [&](quorvel::PasteEnding ending) { ended = ending; });

    // Unread once the window's late reader, had it been one the desktop cannot place, would have read
    // the user's copy back.
    ASSERT_TRUE(spinUntil([&] { return ended.has_value(); }, appkit::PasteReaderRule::patience + appkit::PasteReaderRule::unplacedWithin + 2s));
    EXPECT_EQ(*ended, quorvel::PasteEnding::unread);
    EXPECT_EQ(readSelection(other, "CLIPBOARD"), "copied before");
    EXPECT_TRUE(spinUntil([&] { return !editor.text().empty(); }, frozen)) << editor.log();
    EXPECT_EQ(editor.text(), "dictated into a frozen editor");
    EXPECT_EQ(readSelection(other, "CLIPBOARD"), "copied before");
    XCloseDisplay(other);
}

// The focus moves while the stop press's Alt is still down (Alt+Tab): the keystroke, and the
// selection that carries the text, are those of the window in front when the keys are up.
TEST(PasteTarget, TheKeystrokeIsTheOneOfTheWindowInFrontWhenTheKeysAreUp) {
    REQUIRE_DESKTOP();
    const auto xterm = desktoptest::findProgram("xterm");
    if (!xterm) GTEST_SKIP() << "xterm is not installed (scripts/setup.sh installs it)";
    Display* display = gdk_x11_get_default_xdisplay();
    DesktopInjector paste;
    const EntryWindow shown = showEntryWindow();
    ASSERT_TRUE(shown.window);
    hubtest::TemporaryFolder folder;
    const std::string text = "dictated after Alt+Tab";
    TypingXterm terminal(*xterm, folder.path(), text.size());
    const Window terminalWindow = terminal.waitForWindow(display);
    ASSERT_NE(terminalWindow, None) << terminal.log();
    focus(display, shown);
    const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
    XTestFakeKeyEvent(display, alt, True, CurrentTime);
    XSync(display, False);
    paste.injector.inject(text);
    spinFor(300ms);
    focus(display, terminalWindow);
    XTestFakeKeyEvent(display, alt, False, CurrentTime);
    XSync(display, False);
    EXPECT_TRUE(spinUntil([&] { return terminal.typed() == text; }, 5s)) << "typed: \"" << terminal.typed() << "\"";
    EXPECT_EQ(shown.text(), "");
    gtk_widget_destroy(shown.window);
}

// An X selection is handed over only when a reader asks. A window that asks long after the keystroke
// (a busy one) still gets the dictated text, and the clipboard gets its own contents back after it.
TEST(PasteTarget, AWindowThatAsksLateStillGetsTheText) {
    REQUIRE_DESKTOP();
    Display* reader = XOpenDisplay(desktoptest::desktopSession()->name().c_str());
    ASSERT_TRUE(reader);
    PastingApp app;
    auto& [executor, clipboard, events, injector] = app;
    clipboard.setString("copied before", appkit::NSPasteboardTypeString);
    injector.inject("dictated, read late");
    EXPECT_FALSE(clipboard.takenOver());
    spinFor(400ms);
    EXPECT_EQ(readSelection(reader, "CLIPBOARD"), "dictated, read late");
    EXPECT_TRUE(spinUntil([&] { return clipboard.string(appkit::NSPasteboardTypeString) == "copied before"; }));

    // Another application taking the clipboard over is seen, and our own next contents wait again.
    clipboard.setString("ours", appkit::NSPasteboardTypeString);
    EXPECT_FALSE(clipboard.takenOver());
    const Window owner = XCreateSimpleWindow(reader, DefaultRootWindow(reader), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(reader, XInternAtom(reader, "CLIPBOARD", False), owner, CurrentTime);
    XFlush(reader);
    EXPECT_TRUE(spinUntil([&] { return clipboard.takenOver(); }));
    XDestroyWindow(reader, owner);
    XCloseDisplay(reader);
    clipboard.setString("ours again", appkit::NSPasteboardTypeString);
    EXPECT_FALSE(clipboard.takenOver());
}

}  // namespace

namespace {

// The desktop's clipboard manager as X clients know it: it owns CLIPBOARD_MANAGER and, asked to
// SAVE_TARGETS, reads the clipboard's text and says it has done so. It works in turns of this
// process's main loop, so the app side can wait on that loop.
class ClipboardManager {
public:
    explicit ClipboardManager(Display* display) : display_(display) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, atom("CLIPBOARD_MANAGER"), window_, CurrentTime);
        XSync(display_, False);
        source_ = g_timeout_add(5, [](gpointer self) { return static_cast<ClipboardManager*>(self)->turn(); }, this);
    }
    ~ClipboardManager() {
        g_source_remove(source_);
        XDestroyWindow(display_, window_);
        XSync(display_, False);
    }
    bool ownsManagerSelection() const { return XGetSelectionOwner(display_, atom("CLIPBOARD_MANAGER")) == window_; }
    std::optional<std::string> kept;
    int saveRequests = 0;

private:
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }
    gboolean turn() {
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == SelectionRequest && event.xselectionrequest.selection == atom("CLIPBOARD_MANAGER")) {
                const XSelectionRequestEvent request = event.xselectionrequest;
                if (request.target != atom("SAVE_TARGETS")) continue;
                ++saveRequests;
                saving_ = request;
                XConvertSelection(display_, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("QUORVEL_TEST_KEPT"), window_, CurrentTime);
                XFlush(display_);
            } else if (event.type == SelectionNotify && event.xselection.selection == atom("CLIPBOARD") && saving_) {
                if (event.xselection.property != None)
                    kept = desktoptest::takeProperty(display_, window_, atom("QUORVEL_TEST_KEPT"));
                // Done: the owner may go.
                XEvent reply{};
                reply.xselection.type = SelectionNotify;
                reply.xselection.display = display_;
                reply.xselection.requestor = saving_->requestor;
                reply.xselection.selection = saving_->selection;
                reply.xselection.target = saving_->target;
                reply.xselection.property = saving_->property;
                reply.xselection.time = saving_->time;
                XSendEvent(display_, saving_->requestor, False, NoEventMask, &reply);
                XFlush(display_);
                saving_.reset();
            }
        }
        return G_SOURCE_CONTINUE;
    }

    Display* display_;
    Window window_;
    guint source_ = 0;
    std::optional<XSelectionRequestEvent> saving_;
};

// A clipboard manager reads every new clipboard at once; the window the text is pasted into may ask
// much later. Only that window's read ends the wait for the restore.
TEST(PasteTarget, AClipboardManagerReadingAtOnceDoesNotEndTheWaitForTheFocusedWindow) {
    REQUIRE_DESKTOP();
    const std::string name = desktoptest::desktopSession()->name();
    Display* manager = XOpenDisplay(name.c_str());
    Display* editor = XOpenDisplay(name.c_str());
    ASSERT_TRUE(manager && editor);
    const Window window = focusedWindowOf(editor);
    PastingApp app;
    auto& [executor, clipboard, events, injector] = app;
    clipboard.setString("copied before", appkit::NSPasteboardTypeString);

    injector.inject("dictated, read late");
    EXPECT_EQ(readSelection(manager, "CLIPBOARD"), "dictated, read late");
    spinFor(400ms);  // a busy editor
    EXPECT_EQ(readSelection(editor, "CLIPBOARD"), "dictated, read late");
    EXPECT_TRUE(spinUntil([&] { return clipboard.string(appkit::NSPasteboardTypeString) == "copied before"; }));

    // With no window focused there is no telling who pastes: any reader ends the wait.
    XSetInputFocus(editor, None, RevertToNone, CurrentTime);
    XSync(editor, False);
    injector.inject("dictated, nobody focused");
    EXPECT_EQ(readSelection(manager, "CLIPBOARD"), "dictated, nobody focused");
    EXPECT_TRUE(spinUntil([&] { return clipboard.string(appkit::NSPasteboardTypeString) == "copied before"; }, 1s));
    XDestroyWindow(editor, window);
    XCloseDisplay(editor);
    XCloseDisplay(manager);
}

// The user's clipboard was empty: giving it back leaves nothing on offer, which is a change of ours all
// the same. A paste that another connection read for the window ends once that read is judged the
// window's (no read of the user's copy back says otherwise), within seconds, not once its hold of
// 30 seconds has run out.
TEST(PasteTarget, AnEmptyClipboardGivenBackIsAChangeOfOursAndThePasteEndsWithinSeconds) {
    REQUIRE_DESKTOP();
    const std::string name = desktoptest::desktopSession()->name();
    Display* editor = XOpenDisplay(name.c_str());
    Display* reader = XOpenDisplay(name.c_str());
    ASSERT_TRUE(editor && reader);
    const Window window = focusedWindowOf(editor);
    PastingApp app;
    auto& [executor, clipboard, events, injector] = app;
    clipboard.clearContents();
    spinFor(100ms);
    ASSERT_EQ(readSelection(reader, "CLIPBOARD"), std::nullopt) << "the user's clipboard is not empty";

    std::optional<quorvel::PasteEnding> ended;
    const auto start = std::chrono::steady_clock::now();
    injector.inject("dictated, read for the window", [&](quorvel::PasteEnding ending) { ended = ending; });
    spinFor(300ms);
    EXPECT_EQ(readSelection(reader, "CLIPBOARD"), "dictated, read for the window");
    EXPECT_TRUE(spinUntil([&] { return ended.has_value(); }, 10s)) << "the paste still waits after 10 s";
    EXPECT_EQ(ended, quorvel::PasteEnding::read);
    EXPECT_LT(std::chrono::steady_clock::now() - start, appkit::PasteReaderRule::lateReaderLimit);
    EXPECT_EQ(readSelection(reader, "CLIPBOARD"), std::nullopt) << "the user's empty clipboard is back";
    XDestroyWindow(editor, window);
    XCloseDisplay(editor);
    XCloseDisplay(reader);
}

// A GTK text view pastes by asking first for its own buffer format, which the app does not offer, then
// for the list of targets, then for the text, each a turn of its main loop: a busy one stalls between
// them. Only the text handed over is the window's read; the user's clipboard comes back after it.
TEST(PasteTarget, AWindowThatFirstAsksForATargetNotOfferedThenForTheTextGetsTheText) {
    REQUIRE_DESKTOP();
    Display* editor = XOpenDisplay(desktoptest::desktopSession()->name().c_str());
    ASSERT_TRUE(editor);
    const Window window = focusedWindowOf(editor);
    PastingApp app;
    auto& [executor, clipboard, events, injector] = app;
    clipboard.setString("copied before", appkit::NSPasteboardTypeString);

    injector.inject("dictated, asked for in turns");
    EXPECT_EQ(readSelection(editor, "CLIPBOARD", "GTK_TEXT_BUFFER_CONTENTS"), std::nullopt);
    spinFor(300ms);
    EXPECT_TRUE(readSelection(editor, "CLIPBOARD", "TARGETS"));
    spinFor(150ms);
    EXPECT_EQ(readSelection(editor, "CLIPBOARD"), "dictated, asked for in turns");
    EXPECT_TRUE(spinUntil([&] { return clipboard.string(appkit::NSPasteboardTypeString) == "copied before"; }));
    XDestroyWindow(editor, window);
    XCloseDisplay(editor);
}

// At the app's end the clipboard it holds goes to the desktop's clipboard manager, after the restore
// that was still waiting: the user's own copy outlives the app, not the dictated text. A manager that
// never answers holds the end only for the patience given. Then the app gives the clipboard up.
TEST(PasteTarget, AtTheEndTheClipboardIsHandedToTheClipboardManager) {
    REQUIRE_DESKTOP();
    const std::string name = desktoptest::desktopSession()->name();
    desktop::GLibMainExecutor executor;
    desktop::GtkPasteboard clipboard;
    desktop::GtkPasteboard primary(desktop::GtkPasteboard::Selection::primary);
    desktop::X11EventServices events;
    quorvel::Injector injector(clipboard, events, executor, nullptr, &primary);
    {
        std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(name.c_str()), XCloseDisplay);
        ASSERT_TRUE(display);
        ClipboardManager manager(display.get());
        ASSERT_TRUE(manager.ownsManagerSelection());
        clipboard.setString("copied before", appkit::NSPasteboardTypeString);
        injector.inject("dictated, not yet read");
        spinFor(200ms);
        injector.finish(std::chrono::steady_clock::now() + 5s);
        EXPECT_EQ(manager.saveRequests, 1);
        EXPECT_EQ(manager.kept, "copied before");
    }

    std::unique_ptr<Display, int (*)(Display*)> silent(XOpenDisplay(name.c_str()), XCloseDisplay);
    ASSERT_TRUE(silent);
    XSetSelectionOwner(silent.get(), XInternAtom(silent.get(), "CLIPBOARD_MANAGER", False),
                       XCreateSimpleWindow(silent.get(), DefaultRootWindow(silent.get()), 0, 0, 1, 1, 0, 0, 0), CurrentTime);
    XSync(silent.get(), False);
    clipboard.setString("copied later", appkit::NSPasteboardTypeString);
    const auto start = std::chrono::steady_clock::now();
    injector.finish(start + 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(XGetSelectionOwner(silent.get(), XInternAtom(silent.get(), "CLIPBOARD", False)), static_cast<Window>(None));
}

// A reader that asks for the targets twice before it asks for the text (as some editors do, once to
// enable their paste and once to paste) is offered the dictation's types both times, never those of
// the user's clipboard (an image here), and then gets the dictation.
TEST(PasteTarget, AReaderAskingForTheTargetsTwiceIsOfferedTheDictationsTypesEachTime) {
    REQUIRE_DESKTOP();
    Display* editor = XOpenDisplay(desktoptest::desktopSession()->name().c_str());
    ASSERT_TRUE(editor);
    const Window window = focusedWindowOf(editor);
    PastingApp app;
    auto& [executor, clipboard, events, injector] = app;
    appkit::NSPasteboardItem copied{{{appkit::NSPasteboardTypeString, "copied before"}, {"image/png", "PNG"}}};
    clipboard.writeObjects({copied});

    injector.inject("dictated, asked for twice");
    spinFor(100ms);
    for (int ask = 0; ask < 2; ++ask) {
        SCOPED_TRACE(ask);
        const auto answer = readSelection(editor, "CLIPBOARD", "TARGETS");
        ASSERT_TRUE(answer);
        std::vector<std::string> names;
        const auto* atoms = reinterpret_cast<const long*>(answer->data());
        for (size_t i = 0; i < answer->size() / sizeof(long); ++i) {
            char* atomName = XGetAtomName(editor, static_cast<Atom>(atoms[i]));
            if (atomName) names.emplace_back(atomName), XFree(atomName);
        }
        EXPECT_NE(std::find(names.begin(), names.end(), "UTF8_STRING"), names.end());
        EXPECT_EQ(std::find(names.begin(), names.end(), "image/png"), names.end());
        spinFor(150ms);
    }
    EXPECT_EQ(readSelection(editor, "CLIPBOARD"), "dictated, asked for twice");
    EXPECT_TRUE(spinUntil([&] { return clipboard.string(appkit::NSPasteboardTypeString) == "copied before"; }));
    XDestroyWindow(editor, window);
    XCloseDisplay(editor);
}

}  // namespace
