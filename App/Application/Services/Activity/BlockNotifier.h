#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "FirewallCore/Activity/ActivityEvent.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Notifications/NotificationPresenter.h"
#include "Platform/Notifications/NotificationRouter.h"
#include "Platform/Time/Date.h"
#include "Storage/Models/SettingsKey.h"
#include "Storage/Repositories/SettingsRepository.h"

namespace harrowmet {

/// Turns blocked connections of registered applications into notifications: at most one per
/// application and destination every ten minutes. Owns the user's switch for them, stored under
/// "notifications.blockedConnections" (on when nothing is stored), and asks the presenter for
/// permission whenever the switch is on.
///
/// The throttle lives in memory only: every launch starts with an empty table.
///
/// Belongs to the main executor; each operation continues there after each wait.
class BlockNotifier {
public:
    /// The least time between two notifications of one key, in seconds.
    static constexpr double throttleSeconds = 600;
    /// Once the table holds more keys than this, keys outside the throttle window are dropped.
    static constexpr std::size_t lastNotifiedSweepThreshold = 1024;

    static SettingsKey<bool> settingKey() { return SettingsKeys::blockedConnectionNotifications(); }

    /// The subject, "|" and the target, exactly as the event has them (the port plays no part).
    static std::string throttleKey(const ActivityEvent& event);
    /// The notification's texts for an application name and a destination.
    static std::string localizedTitle(const std::string& applicationName);
    static std::string localizedBody(const std::string& target);

    /// Reads nothing; `load()` does. `mainExecutor` runs the tap handler.
    BlockNotifier(ApplicationRegistry& registry, std::shared_ptr<SettingsRepository> settings,
                  std::shared_ptr<NotificationPresenter> presenter, Executor& mainExecutor, Clock& clock);
    BlockNotifier(const BlockNotifier&) = delete;
    BlockNotifier& operator=(const BlockNotifier&) = delete;
    ~BlockNotifier();

    bool isEnabled() const { return isEnabled_.value(); }
    Subscription observeEnabled(std::function<void(const bool&)> observer) { return isEnabled_.observe(std::move(observer)); }
    /// Whether the last request for permission was refused or failed.
    bool isAuthorizationDenied() const { return isAuthorizationDenied_.value(); }
    Subscription observeAuthorizationDenied(std::function<void(const bool&)> observer) {
        return isAuthorizationDenied_.observe(std::move(observer));
    }

    /// Reads the switch (on when absent or unreadable) and, when it is on, asks for permission.
    Task<void> load();
    /// Posts the notifications a batch calls for, one after another.
    Task<void> noticed(std::vector<ActivityEvent> events);
    /// Changes and stores the switch; switching on asks for permission again.
    Task<void> setEnabled(bool enabled);
    /// Clicks on any of the application's notifications run `handler` on the main executor.
    void installTapHandler(std::function<void()> handler);

    /// When each key last raised a notification.
    const std::unordered_map<std::string, Date>& lastNotified() const { return lastNotified_; }

private:
    Task<void> requestAuthorization();
    void sweepLastNotified(Date now);

    Observable<bool> isEnabled_{true};
    Observable<bool> isAuthorizationDenied_{false};
    std::shared_ptr<NotificationRouter> router_;
    ApplicationRegistry& registry_;
    std::shared_ptr<SettingsRepository> settings_;
    std::shared_ptr<NotificationPresenter> presenter_;
    Executor& mainExecutor_;
    Clock& clock_;
    std::unordered_map<std::string, Date> lastNotified_;
    std::size_t sweepAbove_ = lastNotifiedSweepThreshold;
    const Log& log_;
};

}  // namespace harrowmet
