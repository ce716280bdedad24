#include "Platform/Notifications/UserNotificationPresenter.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "Platform/Notifications/NotificationRouter.h"
#include "Platform/Notifications/NotificationText.h"

namespace harrowmet {

namespace {

// Ids of our notifications kept to tell our clicks from other programs' (the server's signals reach
// every client); a notification leaves when the server closes it, and the oldest beyond this bound.
constexpr std::size_t postedBound = 256;

// The label of the click action; most servers show the "default" action as a click on the
// notification rather than as a button.
constexpr const char* defaultActionLabel = "Show activity";

}  // namespace

struct UserNotificationPresenter::State {
    std::mutex mutex;
    std::weak_ptr<NotificationRouter> router;
    std::deque<std::uint32_t> posted;
    // Unknown until the server was asked: escaping then is the safe side.
    bool readsMarkup = true;

    void add(std::uint32_t id) {
        std::lock_guard lock(mutex);
        posted.push_back(id);
        if (posted.size() > postedBound) posted.pop_front();
    }
    void clicked(std::uint32_t id) {
        std::shared_ptr<NotificationRouter> target;
        {
            std::lock_guard lock(mutex);
            if (std::find(posted.begin(), posted.end(), id) == posted.end()) return;
            target = router.lock();
        }
        if (target) target->didReceiveResponse();
    }
    void closed(std::uint32_t id) {
        std::lock_guard lock(mutex);
        if (auto found = std::find(posted.begin(), posted.end(), id); found != posted.end()) posted.erase(found);
    }
};

UserNotificationPresenter::UserNotificationPresenter(std::optional<std::string> busAddress, Duration callTimeout)
    : state_(std::make_shared<State>()),
      client_(std::make_unique<NotificationServerClient>(std::move(busAddress), callTimeout)) {
    NotificationServerClient::Events events;
    events.actionInvoked = [state = state_](std::uint32_t id, const std::string&) { state->clicked(id); };
    events.closed = [state = state_](std::uint32_t id, std::uint32_t) { state->closed(id); };
    client_->setEvents(std::move(events));
}

UserNotificationPresenter::~UserNotificationPresenter() = default;

Task<void> UserNotificationPresenter::present(std::string title, std::string body, std::string identifier) {
    (void)identifier;  // the server gives its own ids; ours has no place in the call
    // The frame keeps the state: the presenter may go while the call is under way.
    const std::shared_ptr<State> state = state_;
    bool markup = true;
    {
        std::lock_guard lock(state->mutex);
        markup = state->readsMarkup;
    }
    NotificationServerClient::Notification notification;
    notification.applicationName = std::string(applicationName);
    notification.summary = markup ? notificationText::markupEscaped(title) : notificationText::plain(title);
    notification.body = markup ? notificationText::markupEscaped(body) : notificationText::plain(body);
    notification.actions = {"default", defaultActionLabel};
    std::optional<std::uint32_t> id;
    try {
        id = co_await client_->notify(std::move(notification));
    } catch (const TaskCancelled&) {
        throw;
    } catch (...) {
        id = std::nullopt;  // posting reports no failure
    }
    if (id) state->add(*id);
}

Task<bool> UserNotificationPresenter::requestAuthorization() {
    const std::shared_ptr<State> state = state_;
    std::optional<std::vector<std::string>> capabilities;
    try {
        capabilities = co_await client_->capabilities();
    } catch (const TaskCancelled&) {
        throw;
    } catch (...) {
        capabilities = std::nullopt;
    }
    if (!capabilities) co_return false;
    const bool markup = std::find(capabilities->begin(), capabilities->end(), "body-markup") != capabilities->end();
    {
        std::lock_guard lock(state->mutex);
        state->readsMarkup = markup;
    }
    co_return true;
}

void UserNotificationPresenter::setRouter(std::weak_ptr<NotificationRouter> router) {
    std::lock_guard lock(state_->mutex);
    state_->router = std::move(router);
}

}  // namespace harrowmet
