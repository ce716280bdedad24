/*
 * Keeps links in arrival order until a handler exists, and from then on passes them straight
 * through.
 */
#include "Application/DeepLinks/DeepLinkQueue.h"

#include <utility>

namespace harrowmet {

void DeepLinkQueue::deliver(const std::vector<std::string>& urls) {
    if (!handler_) {
        pending_.insert(pending_.end(), urls.begin(), urls.end());
        return;
    }
    for (const std::string& url : urls) handler_(url);
}

void DeepLinkQueue::install(Handler handler) {
    handler_ = std::move(handler);
    // Emptied before the hand-over, so a deliver call made from inside the handler reaches it
    // directly and cannot disturb this loop.
    std::vector<std::string> taken = std::exchange(pending_, {});
    if (!handler_) {
        pending_ = std::move(taken);
        return;
    }
    for (const std::string& url : taken) handler_(url);
}

}  // namespace harrowmet
