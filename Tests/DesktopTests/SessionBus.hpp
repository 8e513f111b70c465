#pragma once
// A private D-Bus session bus with what a desktop's panel offers an app: a notification server that
// records what it is asked to show, and a status-notifier host through which a test reads the tray
// item (its icon, its menu) and clicks its menu entries, as the panel does for the user. The bus
// daemon is a child of the test, stopped by process id; the services answer on a thread of their own.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace desktoptest {

class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool isRunning() const { return connection_ != nullptr; }
    // For the app's DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

    struct Notification {
        std::string summary;
        std::string body;
        std::string icon;
    };
    std::vector<Notification> notifications() const;

    // The tray item the app registered, once it has.
    bool hasTrayItem() const;
    // One of the item's properties ("IconName", "IconThemePath", ...) as text; nothing when unset.
    std::optional<std::string> trayProperty(const std::string& name) const;

    struct MenuEntry {
        int id = 0;
        std::string label;
        bool checked = false;
        std::vector<MenuEntry> children;
    };
    // The item's menu as the panel shows it, separators left out.
    std::vector<MenuEntry> trayMenu() const;
    // Clicks the entry with this label, anywhere in the menu; false when there is none.
    bool clickTrayMenu(const std::string& label) const;

    struct State;

private:
    GDBusConnection* connection_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    pid_t daemon_ = -1;
    std::string address_;
    std::shared_ptr<State> state_;
};

}  // namespace desktoptest
