#pragma once

// The controller's live list of proxied connections, over a WebSocket.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Application/Services/ProxyBridge/ControllerEndpoint.h"

namespace harrowmet {

/// Why a feed could not open or ended: `refused` (no connection, or the upgrade was answered with
/// another status), `closed` (the controller closed it, or close() was called), `stalled` (no frame
/// within the idle limit), `oversized` (a frame above the size cap), `broken` (any other failure).
class ProxyFeedError : public std::runtime_error {
public:
    enum class Kind { refused, closed, stalled, oversized, broken };
    ProxyFeedError(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
    Kind kind;
};

struct ProxyFeedFrame {
    bool isText = true;
    std::string data;
};

/// One open feed. receive() blocks; close() may be called from any thread and ends a receive that
/// waits.
class ProxyFeed {
public:
    virtual ~ProxyFeed() = default;
    /// The next frame. Throws ProxyFeedError.
    virtual ProxyFeedFrame receive() = 0;
    /// Closes with 1001 (going away); thread-safe, idempotent.
    virtual void close() = 0;
};

struct ProxyFeedOptions {
    std::chrono::milliseconds openTimeout{60'000};
    /// The core sends a frame every second; a feed silent for this long is taken as broken.
    std::chrono::milliseconds idleTimeout{30'000};
    /// The largest frame taken.
    std::size_t maxFrameBytes = 32u << 20;
};

class ProxyFeedConnector {
public:
    virtual ~ProxyFeedConnector() = default;
    /// Opens "connections" on the controller, with the secret in the Authorization header. Throws
    /// ProxyFeedError.
    virtual std::unique_ptr<ProxyFeed> open(const ControllerEndpoint& endpoint, const std::optional<std::string>& secret,
                                            const ProxyFeedOptions& options) = 0;
};

/// Boost.Beast over a loopback TCP connection (never through a proxy).
class BeastProxyFeedConnector final : public ProxyFeedConnector {
public:
    std::unique_ptr<ProxyFeed> open(const ControllerEndpoint& endpoint, const std::optional<std::string>& secret,
                                    const ProxyFeedOptions& options) override;
};

}  // namespace harrowmet
