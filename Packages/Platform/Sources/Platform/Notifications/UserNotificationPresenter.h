#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Notifications/NotificationPresenter.h"
#include "Platform/Notifications/NotificationServerClient.h"

namespace harrowmet {

/// Notifications through the desktop's notification server (org.freedesktop.Notifications).
///
/// Permission is the server's presence: notifications may be posted when a server answers on the
/// session bus. Texts are made valid UTF-8 without control characters, and escaped when the server
/// reads markup. Each notification carries a "default" action, which is how the server reports a click
/// on it; a click on one of this presenter's notifications goes to the router.
class UserNotificationPresenter final : public NotificationPresenter {
public:
    static constexpr std::string_view applicationName = "Harrowmet";

    /// The user's session bus, or the bus at `busAddress`.
    explicit UserNotificationPresenter(std::optional<std::string> busAddress = std::nullopt,
                                       Duration callTimeout = NotificationServerClient::defaultCallTimeout);
    UserNotificationPresenter(const UserNotificationPresenter&) = delete;
    UserNotificationPresenter& operator=(const UserNotificationPresenter&) = delete;
    ~UserNotificationPresenter() override;

    Task<void> present(std::string title, std::string body, std::string identifier) override;
    Task<bool> requestAuthorization() override;
    void setRouter(std::weak_ptr<NotificationRouter> router) override;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<NotificationServerClient> client_;
};

}  // namespace harrowmet
