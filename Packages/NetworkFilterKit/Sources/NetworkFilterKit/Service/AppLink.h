#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/XPC/XPCConnection.h"

namespace harrowmet {

/// The accepted application connection, as far as the filter service talks back over it
/// (AppXPCProtocol): asks and activity. Every member may be called from any thread.
class AppLink {
public:
    using Reply = std::function<void(std::optional<std::string>)>;

    virtual ~AppLink() = default;
    /// Sends an AskRequest; `reply` gets the reply data, or none when no data came (no reply, a lost
    /// connection, `timeout` passed). Called at most once, on any thread.
    virtual void requestVerdict(std::string request, Duration timeout, Reply reply) = 0;
    /// Sends an ActivityBatch, one-way.
    virtual void deliverActivityEvents(std::string batch) = 0;
    virtual void invalidate() = 0;
};

/// An AppLink over a socket connection; calls run on `executor`.
class SocketAppLink final : public AppLink {
public:
    SocketAppLink(std::shared_ptr<XPCConnection> connection, Clock& clock, Executor& executor)
        : connection_(std::move(connection)), clock_(clock), executor_(executor) {}

    void requestVerdict(std::string request, Duration timeout, Reply reply) override;
    void deliverActivityEvents(std::string batch) override;
    void invalidate() override;

private:
    std::shared_ptr<XPCConnection> connection_;
    Clock& clock_;
    Executor& executor_;
};

}  // namespace harrowmet
