#include "Platform/Notifications/UserNotificationPresenter.h"

namespace harrowmet {

struct UserNotificationPresenter::State {};

UserNotificationPresenter::UserNotificationPresenter(std::optional<std::string> busAddress, Duration callTimeout)
    : state_(std::make_shared<State>()),
      client_(std::make_unique<NotificationServerClient>(std::move(busAddress), callTimeout)) {}

UserNotificationPresenter::~UserNotificationPresenter() = default;

Task<void> UserNotificationPresenter::present(std::string, std::string, std::string) { co_return; }

Task<bool> UserNotificationPresenter::requestAuthorization() { co_return false; }

void UserNotificationPresenter::setRouter(std::weak_ptr<NotificationRouter>) {}

}  // namespace harrowmet
