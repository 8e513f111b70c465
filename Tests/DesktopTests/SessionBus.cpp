#include "DesktopTests/SessionBus.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"

namespace desktoptest {

namespace {

// Introspection data parsed in registerObject, which registers only the node's first interface, so
// each string holds exactly one interface.
constexpr const char* notificationsXML = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>)";

constexpr const char* watcherXML = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

}  // namespace

// Shared between the callbacks on the service thread and the test's thread, so every access takes
// mutex; mutable lets the const readers lock it.
struct SessionBus::State {
    mutable std::mutex mutex;
    std::vector<Notification> notifications;
    std::string itemService, itemPath;  // the registered tray item
};

namespace {

// The interface name picks the notification server; any other interface is treated as the watcher.
// Every call gets a reply, an empty one for unhandled methods, so callers never wait for a
// timeout.
void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<SessionBus::State*>(data);
    const std::string name = method;
    if (std::string(interface) == "org.freedesktop.Notifications") {
        if (name == "GetCapabilities") {
            const gchar* capabilities[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
        } else if (name == "Notify") {
            const gchar *application = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            // "&s" borrows strings from parameters; they are copied into std::string when pushed
            // below. Actions, hints and timeout are not read.
            g_variant_get_child(parameters, 0, "&s", &application);
            g_variant_get_child(parameters, 1, "u", &replaces);
            g_variant_get_child(parameters, 2, "&s", &icon);
            g_variant_get_child(parameters, 3, "&s", &summary);
            g_variant_get_child(parameters, 4, "&s", &body);
            guint32 id = 0;
            {
                std::lock_guard lock(state->mutex);
                state->notifications.push_back({summary, body, icon});
                // The id is the new count of notifications: the first Notify gets 1, the second 2.
                // replaces is read but ignored, so every call appends an entry.
                id = static_cast<guint32>(state->notifications.size());
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "quorvel-tests", "1", "1.2"));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
        return;
    }
    if (name == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An object path on the caller's connection, or a bus name with the usual path.
        std::lock_guard lock(state->mutex);
        // A call with "/Item" from sender ":1.5" stores service ":1.5" and path "/Item"; a bus
        // name is stored with the path "/StatusNotifierItem". A later registration overwrites the
        // earlier one, and RegisterStatusNotifierHost only gets the empty reply.
        if (service[0] == '/') {
            state->itemService = sender;
            state->itemPath = service;
        } else {
            state->itemService = service;
            state->itemPath = "/StatusNotifierItem";
        }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The two constant properties answer without locking; any other name is answered as
// RegisteredStatusNotifierItems: an empty list, or one string joining service and path, e.g.
// ":1.5/Item".
GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                        gpointer data) {
    auto* state = static_cast<SessionBus::State*>(data);
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lock(state->mutex);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (!state->itemService.empty()) g_variant_builder_add(&items, "s", (state->itemService + state->itemPath).c_str());
    return g_variant_builder_end(&items);
}

// With no setter, every property is read-only. Both objects share this table and get State as user
// data.
const GDBusInterfaceVTable vtable{onMethodCall, onGetProperty, nullptr, {}};

// Flag 4 asks the bus not to queue the request, and reply 1 means primary owner, so a name already
// held elsewhere gives false. A call failing or timing out after 5 s also gives false.
bool own(GDBusConnection* connection, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer == 1;  // the primary owner
}

bool registerObject(GDBusConnection* connection, const char* xml, const char* path, SessionBus::State* state) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    if (!node) return false;
    // An id of 0 means the registration failed, e.g. because the path was already taken.
    const guint id = g_dbus_connection_register_object(connection, path, node->interfaces[0], &vtable, state, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    return id != 0;
}

// Converts a dbusmenu layout (id, properties, children) recursively. A separator's id becomes -1
// only after its children are built, and parents drop children with negative ids, so separators
// vanish at every level but the root. checked is true only for a toggle-state of 1.
SessionBus::MenuEntry menuEntry(GVariant* layout) {
    SessionBus::MenuEntry entry;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(layout, "(i@a{sv}@av)", &entry.id, &properties, &children);
    const gchar* label = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    gint32 toggled = 0;
    if (g_variant_lookup(properties, "toggle-state", "i", &toggled)) entry.checked = toggled == 1;
    const gchar* type = nullptr;
    const bool separator = g_variant_lookup(properties, "type", "&s", &type) && std::string(type) == "separator";
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    while (GVariant* child = g_variant_iter_next_value(&iter)) {
        // Each child is a variant wrapping a layout tuple; it is unwrapped before recursing.
        GVariant* inner = g_variant_get_variant(child);
        auto built = menuEntry(inner);
        if (built.id >= 0) entry.children.push_back(std::move(built));
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    if (separator) entry.id = -1;
    return entry;
}

// Depth-first and pre-order, so the first match wins and a parent is found before its children.
// The pointer is into entries and lives only as long as that vector.
const SessionBus::MenuEntry* findEntry(const std::vector<SessionBus::MenuEntry>& entries, const std::string& label) {
    for (const auto& entry : entries) {
        if (entry.label == label) return &entry;
        if (auto* found = findEntry(entry.children, label)) return found;
    }
    return nullptr;
}

}  // namespace

// Each early return leaves connection_ null, so isRunning is false. A daemon already forked is
// still stopped by the destructor.
SessionBus::SessionBus() : state_(std::make_shared<State>()) {
    auto program = findProgram("dbus-daemon");
    if (!program) return;
    int output[2];
    if (pipe(output) != 0) return;
    daemon_ = fork();
    if (daemon_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // it ends with the test, even one that was killed
        dup2(output[1], 1);
        // Its complaints about the test machine's limits are no test's business.
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) dup2(quiet, 2);
        close(output[0]);
        close(output[1]);
        // --print-address=1 writes the address to stdout, which is the pipe. If exec fails, the
        // child exits with 127 and the parent reads an empty line.
        execl(program->c_str(), "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr);
        _exit(127);
    }
    // The parent closes its write end so that read sees end-of-file when the child exits without
    // printing.
    close(output[1]);
    std::string line;
    char c = 0;
    while (read(output[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(output[0]);
    if (line.empty()) return;
    address_ = line;
    // These flags authenticate as a client and register with the bus, as a message-bus connection
    // needs before it can own names.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection) return;
    // The services answer in a main loop of their own, whatever the test does meanwhile.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // The worker sets these locals under mutex before entering its loop; the waitFor below reads
    // them under the same lock.
    bool ready = false, registered = false;
    std::mutex mutex;
    thread_ = std::thread([&, connection] {
        // Objects registered while context_ is this thread's default get their calls dispatched in
        // context_, and so on this thread.
        g_main_context_push_thread_default(context_);
        const bool done = registerObject(connection, notificationsXML, "/org/freedesktop/Notifications", state_.get()) &&
                          registerObject(connection, watcherXML, "/StatusNotifierWatcher", state_.get());
        {
            std::lock_guard lock(mutex);
            registered = done;
            ready = true;
        }
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    waitFor([&] {
        std::lock_guard lock(mutex);
        return ready;
    }, std::chrono::seconds(10));
    // The names are claimed only after both objects exist, so a client that finds a name also
    // finds its object answering.
    if (registered && own(connection, "org.freedesktop.Notifications") && own(connection, "org.kde.StatusNotifierWatcher"))
        connection_ = connection;
    else
        g_object_unref(connection);
}

// The loop is quit and the thread joined before the connection closes, so no callback runs on a
// closed connection. SIGTERM is followed by waitpid, which reaps the daemon.
SessionBus::~SessionBus() {
    if (loop_) {
        g_main_loop_quit(loop_);
        if (thread_.joinable()) thread_.join();
        g_main_loop_unref(loop_);
    }
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    if (context_) g_main_context_unref(context_);
    if (daemon_ > 0) {
        kill(daemon_, SIGTERM);
        waitpid(daemon_, nullptr, 0);
    }
}

// Returns a copy so the caller never holds the lock.
std::vector<SessionBus::Notification> SessionBus::notifications() const {
    std::lock_guard lock(state_->mutex);
    return state_->notifications;
}

bool SessionBus::hasTrayItem() const {
    std::lock_guard lock(state_->mutex);
    return !state_->itemService.empty();
}

std::optional<std::string> SessionBus::trayProperty(const std::string& name) const {
    std::string service, path;
    {
        std::lock_guard lock(state_->mutex);
        service = state_->itemService;
        path = state_->itemPath;
    }
    // The lock is released before the blocking call of up to 5 s, so the service thread's
    // callbacks are not held up meanwhile.
    if (service.empty() || !connection_) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(connection_, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text;
    // Only string and object-path values become text; any other type, an empty value or a failed
    // call gives nullopt.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    if (text.empty()) return std::nullopt;
    return text;
}

std::vector<SessionBus::MenuEntry> SessionBus::trayMenu() const {
    const auto path = trayProperty("Menu");
    std::string service;
    {
        std::lock_guard lock(state_->mutex);
        service = state_->itemService;
    }
    if (!path) return {};
    // parentId 0 with depth -1 asks for the whole tree from the root, with no property filter.
    GVariant* reply = g_dbus_connection_call_sync(connection_, service.c_str(), path->c_str(), "com.canonical.dbusmenu",
                                                  "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                  G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return {};
    // Child 0 of the reply is the revision; child 1 is the root layout.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    auto root = menuEntry(layout);
    g_variant_unref(layout);
    g_variant_unref(reply);
    // The root itself is no entry, so only its children are returned.
    return root.children;
}

bool SessionBus::clickTrayMenu(const std::string& label) const {
    const auto menu = trayMenu();
    const auto* entry = findEntry(menu, label);
    const auto path = trayProperty("Menu");
    if (!entry || !path) return false;
    std::string service;
    {
        std::lock_guard lock(state_->mutex);
        service = state_->itemService;
    }
    // Event sends the entry id, "clicked", an int32 0 as data and timestamp 0. With no reply type
    // given, any reply counts as success.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, service.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", entry->id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace desktoptest
