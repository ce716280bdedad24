#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"

namespace harrowmet {

/// A client of the desktop's notification server (org.freedesktop.Notifications) on a D-Bus session
/// bus, over sd-bus. One thread of its own owns the connection: calls never block the caller's
/// executor, and every call is bounded by `callTimeout`.
///
/// It connects on first use and again after the connection was lost, so a session bus that appears
/// later is found. With no bus or no server, calls answer none; nothing throws.
class NotificationServerClient {
public:
    /// What the server reports about its notifications. Called on the client's thread, and only for
    /// signals of the connection that answered the client's calls.
    struct Events {
        /// The user chose an action ("default" for a click on the notification itself).
        std::function<void(std::uint32_t id, const std::string& actionKey)> actionInvoked;
        /// The notification went (expired, dismissed, closed by a call).
        std::function<void(std::uint32_t id, std::uint32_t reason)> closed;
    };

    struct Notification {
        std::string applicationName;
        std::string summary;  // sent as given: callers make it valid UTF-8
        std::string body;
        /// Pairs of action key and label; a "default" action makes a click on the notification count.
        std::vector<std::string> actions;
        std::int32_t expireTimeout = -1;  // the server's default
    };

    static constexpr Duration defaultCallTimeout = std::chrono::seconds(10);

    /// The user's session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus), or the bus at
    /// `address` when one is given.
    explicit NotificationServerClient(std::optional<std::string> address = std::nullopt,
                                      Duration callTimeout = defaultCallTimeout);
    NotificationServerClient(const NotificationServerClient&) = delete;
    NotificationServerClient& operator=(const NotificationServerClient&) = delete;
    /// Stops the thread; calls under way end with none.
    ~NotificationServerClient();

    /// Replaces the receivers of the server's signals. Thread-safe.
    void setEvents(Events events);

    /// The server's capabilities ("actions", "body-markup", ...); none when there is no bus, no server
    /// or no answer in time. Asking starts a server that the bus can activate.
    Task<std::optional<std::vector<std::string>>> capabilities();

    /// Posts the notification; the id the server gave it, or none on failure.
    Task<std::optional<std::uint32_t>> notify(Notification notification);

private:
    struct Loop;
    std::shared_ptr<Loop> loop_;
};

}  // namespace harrowmet
