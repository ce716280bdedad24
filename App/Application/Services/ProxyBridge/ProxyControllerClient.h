#pragma once

// Requests to the proxy core's controller. Each call blocks until the answer, a failure or its
// timeout: callers run it off the main thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Application/Services/ProxyBridge/ControllerEndpoint.h"

namespace harrowmet {

struct ControllerRequest {
    std::string method = "GET";
    /// Relative to the controller's base, already percent-encoded ("connections/abc").
    std::string path;
    /// Sent as "Authorization: Bearer <secret>" only; never in the URL, never logged.
    std::optional<std::string> secret;
    std::chrono::milliseconds timeout{60'000};
};

struct ControllerReply {
    /// None when no HTTP answer came (refused, timed out, not HTTP).
    std::optional<int> status;
    std::string body;
    /// A short name of the failure when there was no answer.
    std::string failure;

    bool isSuccess() const { return status && *status >= 200 && *status <= 299; }
};

class ProxyControllerClient {
public:
    virtual ~ProxyControllerClient() = default;
    virtual ControllerReply send(const ControllerEndpoint& endpoint, const ControllerRequest& request) = 0;
};

/// The failure of a request with a secret whose listener belongs to another user: nothing was sent.
inline constexpr std::string_view listenerOfAnotherUser = "listener of another user";

/// libcurl, straight to the controller: never through a proxy (the proxy is the core itself), no
/// redirects, plain HTTP only, replies capped at `maxReplyBytes`. A request with a secret is sent only
/// once the kernel's socket tables show that the listener it connected to is this user's.
class CurlProxyControllerClient final : public ProxyControllerClient {
public:
    explicit CurlProxyControllerClient(std::size_t maxReplyBytes = 1 << 20);
    ControllerReply send(const ControllerEndpoint& endpoint, const ControllerRequest& request) override;

private:
    std::size_t maxReplyBytes_;
};

/// The identifier as one path segment: unreserved characters and the sub-delimiters, ":" and "@"
/// stay; every other byte becomes %XX ("/" and "?" included).
std::string percentEncodedPathSegment(std::string_view text);

}  // namespace harrowmet
