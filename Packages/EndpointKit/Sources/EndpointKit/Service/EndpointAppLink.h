#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/XPC/XPCConnection.h"

namespace harrowmet {

/// The accepted application connection as the endpoint service talks back over it (AppXPCProtocol):
/// asks and activity. Every member may be called from any thread.
class EndpointAppLink {
public:
    virtual ~EndpointAppLink() = default;
    /// Sends an AskRequest and waits for the reply data; none when no data came (a lost connection, an
    /// empty reply). Ends soon after the awaiting task is cancelled (TaskCancelled or none).
    virtual Task<std::optional<std::string>> requestVerdict(std::string request) = 0;
    /// Sends an ActivityBatch, one-way.
    virtual void deliverActivityEvents(std::string batch) = 0;
};

/// An EndpointAppLink over a socket connection.
class SocketEndpointAppLink final : public EndpointAppLink {
public:
    /// The enforcer's ask budget decides how long an ask waits; this bound only frees the call's entry
    /// when the application never answers and nobody cancelled the wait.
    static constexpr Duration callLimit = std::chrono::minutes(11);

    SocketEndpointAppLink(std::shared_ptr<XPCConnection> connection, Clock& clock)
        : connection_(std::move(connection)), clock_(clock) {}

    Task<std::optional<std::string>> requestVerdict(std::string request) override;
    void deliverActivityEvents(std::string batch) override;

private:
    std::shared_ptr<XPCConnection> connection_;
    Clock& clock_;
};

}  // namespace harrowmet
