/*
 * Hands each response to the main executor as a job, which looks the router up only when it runs.
 */
#include "Platform/Notifications/NotificationRouter.h"

#include <exception>
#include <utility>

namespace harrowmet {

NotificationRouter::NotificationRouter(Executor& mainExecutor, std::function<void()> onTap)
    : mainExecutor_(mainExecutor), onTap_(std::move(onTap)) {}

void NotificationRouter::didReceiveResponse() {
    mainExecutor_.post([weak = weak_from_this()] {
        // Held until the handler returns, so the handler cannot be destroyed while it runs.
        auto self = weak.lock();
        if (!self || !self->onTap_) return;
        try {
            self->onTap_();
        } catch (...) {
            reportUncaughtException(std::current_exception());
        }
    });
}

}  // namespace harrowmet
