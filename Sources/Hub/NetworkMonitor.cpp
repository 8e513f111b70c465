/*
 * Tracks whether the machine has a usable network route and whether that route is costly, and
 * keeps the latest answer where any thread can read it. KernelPathMonitor runs on its own thread.
 * It reads the kernel's default routes from the procfs route tables and each interface's state
 * from sysfs. It reads them again after every netlink link, address or route event, or after 30
 * quiet seconds, and passes each changed result to the registered handler. ManualPathMonitor
 * passes paths given to send() to its handler, but only between start() and cancel().
 * NetworkMonitor connects a monitor's handler to a NetworkStateActor, which stores the connected,
 * expensive and constrained flags under a mutex.
 */
#include "Hub/NetworkMonitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"

namespace hub {

namespace {

constexpr unsigned long kRouteUp = 0x0001;
constexpr unsigned long kRouteReject = 0x0200;
// This is the longest a poll waits with no events, so a change that netlink did not report, or a
// run with no netlink socket at all, is still seen within 30 seconds.
constexpr int kRecheckMilliseconds = 30000;

// Gives an empty string when the file cannot be opened or is empty, and callers treat that as no
// match.
std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Loopback never counts. A name holding '/' is refused so that the joined path stays one directory
// below sysClassNet.
bool isUp(const std::filesystem::path& sysClassNet, const std::string& interface) {
    if (interface.empty() || interface == "lo" || interface.find('/') != std::string::npos) return false;
    // "unknown" is what many virtual and point-to-point links report while they carry traffic.
    const std::string state = firstLine(sysClassNet / interface / "operstate");
    return state == "up" || state == "unknown";
}

// A missing or unreadable uevent file counts as not mobile broadband.
bool isMobileBroadband(const std::filesystem::path& sysClassNet, const std::string& interface) {
    std::ifstream in(sysClassNet / interface / "uevent");
    std::string line;
    while (std::getline(in, line))
        if (line == "DEVTYPE=wwan") return true;
    return false;
}

// Interfaces that carry a default route, IPv4 then IPv6.
std::vector<std::string> defaultRouteInterfaces(const std::filesystem::path& procNet) {
    std::vector<std::string> interfaces;
    {
        // The fields in /proc/net/route are hexadecimal. A default route has destination and mask
        // both 00000000, has the up bit set and does not have the reject bit set.
        std::ifstream in(procNet / "route");
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string interface, destination, gateway, flags, refcnt, use, metric, mask;
            if (!(fields >> interface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
            // std::stoul throws on a flags field that is not hex. The exception leaves this
            // function, and currentPath treats the whole read as no route.
            const unsigned long bits = std::stoul(flags, nullptr, 16);
            if (destination == "00000000" && mask == "00000000" && (bits & kRouteUp) && !(bits & kRouteReject))
                interfaces.push_back(interface);
        }
    }
    {
        // ipv6_route has no title line, and the device is its last field. A default route has the
        // 32-digit all-zero destination and prefix length 00. An interface with both IPv4 and IPv6
        // default routes is listed twice, which currentPath handles like any other entry.
        std::ifstream in(procNet / "ipv6_route");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string destination, prefix, source, sourcePrefix, nextHop, metric, refcnt, use, flags, interface;
            if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refcnt >> use >>
                  flags >> interface))
                continue;
            const unsigned long bits = std::stoul(flags, nullptr, 16);
            if (destination == std::string(32, '0') && prefix == "00" && (bits & kRouteUp) && !(bits & kRouteReject))
                interfaces.push_back(interface);
        }
    }
    return interfaces;
}

}  // namespace

// --- KernelPathMonitor

KernelPathMonitor::KernelPathMonitor(std::filesystem::path procNet, std::filesystem::path sysClassNet)
    : procNet_(std::move(procNet)), sysClassNet_(std::move(sysClassNet)) {}

KernelPathMonitor::~KernelPathMonitor() { cancel(); }

NWPath KernelPathMonitor::currentPath(const std::filesystem::path& procNet, const std::filesystem::path& sysClassNet) {
    NWPath path;
    try {
        for (const std::string& interface : defaultRouteInterfaces(procNet)) {
            if (!isUp(sysClassNet, interface)) continue;
            // Once a usable route that is not expensive is found, the result is final. While only
            // expensive routes have been seen, a later route can still replace them. Example:
            // wwan0 (DEVTYPE=wwan) followed by eth0, both up, gives satisfied and not expensive.
            if (path.status == NWPath::Status::satisfied && !path.isExpensive) continue;
            path.status = NWPath::Status::satisfied;
            // A path is expensive only when every usable route is.
            path.isExpensive = isMobileBroadband(sysClassNet, interface);
        }
    } catch (const std::exception&) {
        // An unreadable table reads as no route.
    }
    return path;
}

void KernelPathMonitor::setPathUpdateHandler(UpdateHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// Calling start() again while the thread runs does nothing. The eventfd is created before the
// thread so that run() can poll it from its first loop. If the thread cannot be started, the
// descriptor is closed and the error is passed on.
void KernelPathMonitor::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
        thread_ = foundation::startThread<std::jthread>("watch the network", [this](std::stop_token stop) { run(stop); });
    } catch (...) {
        if (wakeFd_ >= 0) ::close(wakeFd_);
        wakeFd_ = -1;
        throw;
    }
}

// The thread is taken out and the handler cleared under the lock, so no delivery after this point
// uses the old handler. The join happens outside the lock because run() calls deliver(), which
// takes the same mutex.
void KernelPathMonitor::cancel() {
    std::jthread thread;
    {
        std::lock_guard lock(mutex_);
        thread = std::move(thread_);
        handler_ = nullptr;
    }
    if (thread.joinable()) {
        thread.request_stop();
        if (wakeFd_ >= 0) {
            // Writing to the eventfd makes it readable, which ends run()'s poll at once instead of
            // after up to 30 seconds. The stop was requested first, so the loop exits at its next
            // check.
            uint64_t one = 1;
            (void)::write(wakeFd_, &one, sizeof one);
        }
        thread.join();
    }
    // Closed only after the join, because run() polls this descriptor until it returns.
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

// The handler is copied under the lock and called outside it, so the handler can call
// setPathUpdateHandler without deadlocking.
void KernelPathMonitor::deliver(const NWPath& path) {
    UpdateHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (handler) handler(path);
}

void KernelPathMonitor::run(std::stop_token stop) {
    // If the socket cannot be created or bound, the loop still runs on the eventfd and the
    // 30-second recheck alone.
    int netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (netlink >= 0) {
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(netlink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(netlink);
            netlink = -1;
        }
    }
    // Starts empty so that the first path read is always delivered, even one with no route.
    std::optional<NWPath> last;
    while (!stop.stop_requested()) {
        NWPath path = currentPath(procNet_, sysClassNet_);
        if (!last || *last != path) {
            last = path;
            deliver(path);
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {netlink, POLLIN, 0}};
        // Any return from poll (an event, a wakeup or the timeout) leads back to the stop check
        // and a fresh read of the tables.
        int ready = ::poll(fds, netlink >= 0 ? 2 : 1, kRecheckMilliseconds);
        if (ready > 0 && netlink >= 0 && (fds[1].revents & POLLIN)) {
            char buffer[8192];
            // The non-blocking socket is read until it is empty, so a burst of events causes one
            // re-read instead of one per message.
            while (::recv(netlink, buffer, sizeof buffer, 0) > 0) {
                // Only the fact that something changed matters; the tables are read afresh.
            }
        }
    }
    if (netlink >= 0) ::close(netlink);
}

// --- ManualPathMonitor

void ManualPathMonitor::setPathUpdateHandler(UpdateHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void ManualPathMonitor::start() {
    std::lock_guard lock(mutex_);
    running_ = true;
}

void ManualPathMonitor::cancel() {
    std::lock_guard lock(mutex_);
    running_ = false;
    handler_ = nullptr;
}

// Paths sent before start() or after cancel() are dropped. The handler runs outside the lock.
void ManualPathMonitor::send(const NWPath& path) {
    UpdateHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        handler = handler_;
    }
    if (handler) handler(path);
}

// --- NetworkStateActor

bool NetworkStateActor::isConnected() const {
    std::lock_guard lock(mutex_);
    return isConnected_;
}

bool NetworkStateActor::isExpensive() const {
    std::lock_guard lock(mutex_);
    return isExpensive_;
}

bool NetworkStateActor::isConstrained() const {
    std::lock_guard lock(mutex_);
    return isConstrained_;
}

// The three flags are written together under one lock, but each getter locks on its own. Two
// getter calls in a row can therefore fall on either side of an update.
void NetworkStateActor::update(const NWPath& path) {
    std::lock_guard lock(mutex_);
    isConnected_ = path.status == NWPath::Status::satisfied;
    isExpensive_ = path.isExpensive;
    isConstrained_ = path.isConstrained;
}

// When CI_DISABLE_NETWORK_MONITOR is exactly "1", offline mode stays off whatever the monitor
// reports.
bool NetworkStateActor::shouldUseOfflineMode() const {
    if (foundation::environmentValue("CI_DISABLE_NETWORK_MONITOR") == "1") return false;
    return !isConnected();
}

// --- NetworkMonitor

NetworkMonitor::NetworkMonitor(std::unique_ptr<NWPathMonitor> monitor) : monitor_(std::move(monitor)) {
    // Monitoring starts in the constructor, so the state is filled in from the first path the
    // monitor reports.
    startMonitoring();
}

// cancel() clears the handler, and for KernelPathMonitor also joins its thread, before state_ is
// destroyed. This order is needed because the handler holds a raw pointer to state_.
NetworkMonitor::~NetworkMonitor() { monitor_->cancel(); }

std::shared_ptr<NetworkMonitor> NetworkMonitor::shared() {
    // Never released: the monitor's thread runs until the process ends.
    static auto* monitor =
        new std::shared_ptr<NetworkMonitor>(std::make_shared<NetworkMonitor>(std::make_unique<KernelPathMonitor>()));
    // Each caller gets its own shared_ptr to the one monitor, which is created on the first call;
    // initialization of a function-local static is thread-safe.
    return *monitor;
}

void NetworkMonitor::startMonitoring() {
    // Updates are recorded on the monitor's thread, in the order the monitor reports them.
    monitor_->setPathUpdateHandler([state = &state_](const NWPath& path) { state->update(path); });
    // The handler is set before start() so the first path the thread delivers is not lost.
    monitor_->start();
}

}  // namespace hub
