// The app's entry point: the desktop backends behind every platform interface, the app delegate on
// top, and the GLib main loop until the quit entry or a signal (SIGTERM, SIGINT, SIGHUP) ends it.
#include <cstdio>
#include <cstdlib>

#ifdef QUORVEL_HAS_DESKTOP
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "Desktop/GLibMainExecutor.hpp"
#include "Desktop/GtkApplication.hpp"
#include "Desktop/GtkDialogs.hpp"
#include "Desktop/GtkPasteboard.hpp"
#include "Desktop/GtkWindowServer.hpp"
#include "Desktop/TrayStatusBar.hpp"
#include "Desktop/X11EventServices.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Quorvel/AppDelegate.hpp"
#include "Quorvel/LexiphonicEngine.hpp"

namespace {

// Until the application object's own handlers take over (they end the main loop in its own turn), a
// signal ends the process at once: nothing of the user's exists yet, and the display being opened may
// not answer for a long while (a busy or stalled X server).
void endBeforeTheApp(int) { _exit(0); }

void endOnSignalsFromNowOn() {
    struct sigaction action {};
    action.sa_handler = endBeforeTheApp;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace

int main() {
    // First of all: the default action would end the app with the signal's status.
    endOnSignalsFromNowOn();
    if (!desktop::openDisplay()) {
        std::puts("[Quorvel] No X11 display (DISPLAY is unset or cannot be opened); Quorvel runs on a desktop session.");
        return 1;
    }
    if (!desktop::claimSingleInstance()) {
        std::puts("[Quorvel] Another Quorvel is running on this display (it holds the hotkey); this one exits.");
        // Started from the application menu, no one sees the console.
        desktop::LibnotifyNotificationCenter().deliver(
            {"Quorvel is already running", "Dictate with its hotkey, or from its menu in the tray."});
        return 1;
    }
    desktop::GLibMainExecutor mainExecutor;
    desktop::GtkApplication application(mainExecutor);
    desktop::TrayStatusBar statusBar;
    desktop::X11Workspace workspace;
    desktop::GtkPasteboard pasteboard;
    desktop::GtkPasteboard primarySelection(desktop::GtkPasteboard::Selection::primary);
    desktop::GtkWindowServer windowServer;
    desktop::GtkDialogs dialogs;
    desktop::X11EventServices events;
    speech::UnavailableSpeechRecognition speech;
    desktop::LibnotifyNotificationCenter notifications;
    privacy::UngatedAudioCapture microphone;
    privacy::UngatedAccessibility accessibility;
    foundation::FileUserDefaults defaults(foundation::FileUserDefaults::standardFile("quorvel"));
    const auto print = quorvel::standardOutput();

    std::error_code noTemporary;
    auto temporary = std::filesystem::temp_directory_path(noTemporary);
    if (noTemporary) temporary = "/tmp";

    quorvel::AppDelegate::Services services{
        mainExecutor, foundation::TaskPool::shared(), application, statusBar, workspace, pasteboard, windowServer, dialogs,
        dialogs, events, speech, notifications, microphone, accessibility, defaults, avfoundation::portAudioInputBackend(),
        [print, &mainExecutor, &notifications](const std::string& locale) {
            // Notifications are shown from the main thread.
            return std::make_shared<quorvel::LexiphonicEngine>(
                locale, print, quorvel::LexiphonicEngine::FacadeFactory{},
                [&mainExecutor, &notifications](const notifications::NSUserNotification& note) {
                    mainExecutor.post([&notifications, note] { notifications.deliver(note); });
                });
        },
        foundation::homeDirectory(), temporary, foundation::SystemClock::shared(), print, &primarySelection};
    // Every worker has let go before the objects above and the program's statics are destroyed; one
    // still busy (a download that does not answer) would meet them half-destroyed, so the process then
    // ends without its exit handlers (what the user said is already on disk).
    if (!quorvel::runApplication(application, std::move(services))) std::_Exit(0);
    return 0;
}
#else
int main() {
    std::puts("[Quorvel] This build has no desktop backends (GTK 3, AyatanaAppIndicator3, X11, XTest, libnotify); "
              "install them with scripts/setup.sh and build again.");
    return 0;
}
#endif
