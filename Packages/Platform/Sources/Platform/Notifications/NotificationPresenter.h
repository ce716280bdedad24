#pragma once

#include <memory>
#include <string>

#include "Platform/Concurrency/Task.h"

namespace harrowmet {

class NotificationRouter;

/// Posts the user's notifications and asks whether they may be posted. The desktop implementation is
/// UserNotificationPresenter (org.freedesktop.Notifications); tests use a capturing one.
class NotificationPresenter {
public:
    virtual ~NotificationPresenter() = default;

    /// Posts one notification. Texts may hold any bytes; the presenter makes them safe for its server.
    /// Reports no failure.
    virtual Task<void> present(std::string title, std::string body, std::string identifier) = 0;

    /// True when notifications can be shown, false when that was refused or could not be found out.
    virtual Task<bool> requestAuthorization() = 0;

    /// Makes `router` the one that hears of clicks on this presenter's notifications, replacing any
    /// earlier one. The presenter holds it weakly: its owner keeps it alive. Thread-safe.
    virtual void setRouter(std::weak_ptr<NotificationRouter> router) = 0;
};

}  // namespace harrowmet
