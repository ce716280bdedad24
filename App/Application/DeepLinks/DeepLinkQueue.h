#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace harrowmet {

/// Holds the links that arrive before the window's services are ready, then hands every link to
/// the handler once one is installed. Main thread only.
class DeepLinkQueue {
public:
    using Handler = std::function<void(const std::string& url)>;

    /// With a handler: each link goes to it in order. Without: the links wait.
    void deliver(const std::vector<std::string>& urls);
    /// Stores the handler and hands it the waiting links in arrival order.
    void install(Handler handler);

    bool hasPending() const { return !pending_.empty(); }
    bool isHandlerInstalled() const { return static_cast<bool>(handler_); }

private:
    std::vector<std::string> pending_;
    Handler handler_;
};

}  // namespace harrowmet
