#include "Application/Services/Activity/BlockNotifier.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "Platform/Notifications/NotificationText.h"

namespace harrowmet {

std::string BlockNotifier::throttleKey(const ActivityEvent& event) {
    return event.subjectIdentifier() + "|" + event.target();
}

// Key "notification.blocked.title %@" / "notification.blocked.body %@"; English is the one table.
std::string BlockNotifier::localizedTitle(const std::string& applicationName) {
    return notificationText::plain(applicationName) + " was blocked";
}

std::string BlockNotifier::localizedBody(const std::string& target) {
    return "Harrowmet blocked a connection to " + notificationText::plain(target) + ".";
}

BlockNotifier::BlockNotifier(ApplicationRegistry& registry, std::shared_ptr<SettingsRepository> settings,
                             std::shared_ptr<NotificationPresenter> presenter, Executor& mainExecutor, Clock& clock)
    : registry_(registry),
      settings_(std::move(settings)),
      presenter_(std::move(presenter)),
      mainExecutor_(mainExecutor),
      clock_(clock),
      log_(Log::app()) {}

BlockNotifier::~BlockNotifier() = default;

Task<void> BlockNotifier::load() {
    bool enabled = true;
    try {
        if (auto stored = co_await settings_->value(settingKey())) enabled = *stored;
    } catch (...) {
        enabled = true;  // an unreadable switch counts as on
    }
    isEnabled_.set(enabled);
    if (enabled) co_await requestAuthorization();
}

Task<void> BlockNotifier::setEnabled(bool enabled) {
    isEnabled_.set(enabled);
    std::exception_ptr failure;
    try {
        co_await settings_->set(enabled, settingKey());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) log_.warning("Could not persist the blocked-connection notification setting");
    if (enabled) co_await requestAuthorization();
}

Task<void> BlockNotifier::requestAuthorization() {
    bool granted = false;
    try {
        granted = co_await presenter_->requestAuthorization();
    } catch (...) {
        granted = false;
    }
    isAuthorizationDenied_.set(!granted);
}

Task<void> BlockNotifier::noticed(std::vector<ActivityEvent> events) {
    if (!isEnabled()) co_return;
    for (const auto& event : events) {
        if (event.kind() != ActivityEvent::Kind::network || event.outcome() != ActivityEvent::Outcome::blocked) continue;
        const std::optional<AppRecord> record =
            registry_.recordMatchingBundle(event.subjectIdentifier(), event.subjectTeamIdentifier());
        if (!record) continue;

        std::string key = throttleKey(event);
        const Date now = clock_.currentDate();
        if (auto found = lastNotified_.find(key); found != lastNotified_.end()) {
            // A date after now (the wall clock went back) also counts as inside the window.
            if (now.timeIntervalSince(found->second) < throttleSeconds) continue;
        }
        // Recorded before posting, so a batch interleaved at the wait below never posts the same key.
        lastNotified_[key] = now;
        sweepLastNotified(now);

        const std::string& name = record->displayName ? *record->displayName : event.subjectIdentifier();
        std::string title = localizedTitle(name);
        std::string body = localizedBody(event.target());
        try {
            co_await presenter_->present(std::move(title), std::move(body), std::move(key));
        } catch (const TaskCancelled&) {
            throw;
        } catch (...) {
            // Posting reports no failure; a presenter that throws anyway loses this one notification.
        }
    }
}

void BlockNotifier::sweepLastNotified(Date now) {
    if (lastNotified_.size() <= sweepAbove_) return;
    std::erase_if(lastNotified_, [&](const auto& entry) {
        const double age = now.timeIntervalSince(entry.second);
        return age >= throttleSeconds;
    });
    // The next sweep waits until the table has doubled, so a table full of fresh keys is not swept on
    // every notification.
    sweepAbove_ = std::max(lastNotifiedSweepThreshold, 2 * lastNotified_.size());
}

void BlockNotifier::installTapHandler(std::function<void()> handler) {
    router_ = std::make_shared<NotificationRouter>(mainExecutor_, std::move(handler));
    presenter_->setRouter(router_);
}

}  // namespace harrowmet
