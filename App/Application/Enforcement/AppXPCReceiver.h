#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskScope.h"
#include "Platform/XPC/XPCInterface.h"
#include "SharedModels/Asks/AskRequest.h"
#include "SharedModels/Asks/AskResponse.h"
#include "SharedModels/IPC/XPCProtocols.h"

namespace harrowmet {

/// The application's end of the services' call interface: asks and activity batches that the services
/// send back over the connections the distributors open. It only hands them to the two handlers that
/// the composition root installs once the ask centre and the activity store exist; until then asks are
/// answered with no data and activity is dropped.
///
/// Calls may arrive on any connection's executor at any time, also while the handlers are being
/// installed: the handlers are published as one unit under a lock, so a call sees either none or a
/// whole installed set.
class AppXPCReceiver final : public AppXPCProtocol, public std::enable_shared_from_this<AppXPCReceiver> {
public:
    using AskHandler = std::function<Task<std::optional<AskResponse>>(AskRequest)>;
    using ActivityHandler = std::function<void(const std::string&)>;

    /// Each ask runs in a task of its own on `askExecutor` (the main executor in the application).
    explicit AppXPCReceiver(Executor& askExecutor) : askExecutor_(askExecutor) {}
    AppXPCReceiver(const AppXPCReceiver&) = delete;
    AppXPCReceiver& operator=(const AppXPCReceiver&) = delete;

    void setAskHandler(AskHandler handler);
    void setActivityHandler(ActivityHandler handler);
    /// Both at once.
    void setHandlers(AskHandler ask, ActivityHandler activity);

    /// Replies exactly once: the answer's JSON, or no data (no handler, undecodable request, no answer,
    /// an answer that cannot be written).
    void requestVerdict(const std::string& data, std::function<void(XPCReplyData)> reply) override;
    /// Hands the data unchanged to the activity handler on the calling thread; without one, drops it.
    void deliverActivityEvents(const std::string& data) override;

    /// The methods above as a socket interface, for every connection to a service. Holds the receiver
    /// weakly: a call that comes after it is gone is answered with no data. With `admitted`, nothing
    /// reaches the receiver until it holds true: a connection serves calls from the moment it opens,
    /// before its peer has been verified.
    XPCInterface exportedInterface(std::shared_ptr<const std::atomic<bool>> admitted = nullptr);

private:
    struct Handlers {
        AskHandler ask;
        ActivityHandler activity;
    };
    std::shared_ptr<const Handlers> handlers() const;

    Executor& askExecutor_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Handlers> handlers_ = std::make_shared<Handlers>();
    TaskScope scope_;
};

}  // namespace harrowmet
