#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace harrowmet {

struct HTTPRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{60'000};
    /// Set by the caller to abandon the request: the transport ends it soon after (network "cancelled").
    std::shared_ptr<const std::atomic<bool>> cancelled;
};

struct HTTPResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

/// Sends one HTTP request and waits for the whole reply. `send` blocks the calling thread until the reply,
/// the failure or the request's timeout: callers run it off their main executor. Failures are AIError
/// (`network`, or `invalidResponse` "non-HTTP response" for a scheme other than http and https).
class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;
    virtual HTTPResponse send(const HTTPRequest& request) = 0;
};

}  // namespace harrowmet
