#include "SharedModels/Listener/ResilientXPCListener.h"

#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/TaskScope.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCSocketPath.h"
#include "SharedModels/IPC/XPCProtocols.h"

namespace harrowmet {

namespace {

// The liveness method every service exports; any reply, whatever version it carries, proves the socket.
constexpr std::string_view probeMethod = ExtensionXPCProtocol::Method::currentSnapshotVersion.name;

Task<void> runProbe(std::shared_ptr<XPCConnection> connection, Clock& clock, std::function<void(bool)> finish) {
    // The listener's own 2 s timeout decides; this bound only keeps the call from waiting longer.
    XPCCallResult result = co_await connection->call(std::string(probeMethod), "", clock,
                                                     ResilientXPCListener::probeTimeout * 2);
    finish(result.status == XPCCallStatus::replied);
    connection->invalidate();
}

class SocketBackend final : public ResilientXPCListener::Backend {
public:
    SocketBackend(std::string folder, Executor& executor, Clock& clock)
        : folder_(std::move(folder)), executor_(executor), clock_(clock) {}

    void registerListener(std::string_view serviceName, std::weak_ptr<XPCListenerDelegate> delegate) override {
        // Never place a socket where another user could swap it.
        if (std::optional<XPCError> unusable = XPCSocketPath::prepareFolder(folder_)) {
            Log::ipc().error("Could not listen for " + std::string(serviceName) + ": " + unusable->description);
            return;
        }
        auto result = XPCListener::listen(folder_, std::string(serviceName), executor_,
                                          [delegate](XPCIncomingConnection connection) {
                                              if (auto owner = delegate.lock())
                                                  owner->shouldAcceptNewConnection(std::move(connection));
                                          },
                                          [delegate](const XPCPeerCredentials& peer) {
                                              auto owner = delegate.lock();
                                              return owner ? owner->admitPeer(peer) : XPCAdmission::refuse();
                                          });
        if (auto* error = std::get_if<XPCError>(&result)) {
            // The previous socket, if any, stays: the next probe tells whether it still works.
            Log::ipc().error("Could not listen for " + std::string(serviceName) + ": " + error->description);
            return;
        }
        std::unique_ptr<XPCListener> previous;
        {
            std::lock_guard lock(mutex_);
            previous = std::exchange(listener_, std::move(std::get<0>(result)));
        }
        // The new socket already holds the name, so dropping the old one leaves no gap.
    }

    void unregisterListener() override {
        std::unique_ptr<XPCListener> previous;
        std::lock_guard lock(mutex_);
        previous = std::move(listener_);
    }

    void probe(std::string_view serviceName, std::function<void(bool)> finish) override {
        std::optional<std::string> path = XPCSocketPath::path(folder_, serviceName);
        if (!path) {
            finish(false);
            return;
        }
        auto connection = XPCConnection::connect(*path, executor_, XPCInterface());
        if (std::holds_alternative<XPCError>(connection)) {
            finish(false);
            return;
        }
        scope_.spawn(executor_, runProbe(std::move(std::get<0>(connection)), clock_, std::move(finish)));
    }

private:
    const std::string folder_;
    Executor& executor_;
    Clock& clock_;
    std::mutex mutex_;
    std::unique_ptr<XPCListener> listener_;
    TaskScope scope_;  // a probe still running ends with the backend
};

}  // namespace

std::unique_ptr<ResilientXPCListener::Backend> ResilientXPCListener::socketBackend(std::string socketFolder,
                                                                                   Executor& executor, Clock& clock) {
    return std::make_unique<SocketBackend>(std::move(socketFolder), executor, clock);
}

}  // namespace harrowmet
