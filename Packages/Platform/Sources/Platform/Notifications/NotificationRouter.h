#pragma once

#include <functional>
#include <memory>

#include "Platform/Concurrency/Executor.h"

namespace harrowmet {

/// Hears of the user's responses to the application's notifications and runs the tap handler on the
/// main executor. Made with std::make_shared (clicks reach it through a weak reference, so a click that
/// arrives after it went runs nothing).
class NotificationRouter : public std::enable_shared_from_this<NotificationRouter> {
public:
    NotificationRouter(Executor& mainExecutor, std::function<void()> onTap);
    NotificationRouter(const NotificationRouter&) = delete;
    NotificationRouter& operator=(const NotificationRouter&) = delete;

    /// Any response to any of the application's notifications, whatever its action. Any thread: the
    /// handler runs later, on the main executor, once per call.
    void didReceiveResponse();

private:
    Executor& mainExecutor_;
    std::function<void()> onTap_;
};

}  // namespace harrowmet
