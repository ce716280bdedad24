#include "Platform/Notifications/NotificationServerClient.h"

namespace harrowmet {

struct NotificationServerClient::Loop {};

NotificationServerClient::NotificationServerClient(std::optional<std::string>, Duration) : loop_(std::make_shared<Loop>()) {}
NotificationServerClient::~NotificationServerClient() = default;
void NotificationServerClient::setEvents(Events) {}
Task<std::optional<std::vector<std::string>>> NotificationServerClient::capabilities() { co_return std::nullopt; }
Task<std::optional<std::uint32_t>> NotificationServerClient::notify(Notification) { co_return std::nullopt; }

}  // namespace harrowmet
