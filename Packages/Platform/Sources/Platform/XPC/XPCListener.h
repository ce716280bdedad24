#pragma once

#include "Platform/Concurrency/Executor.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCError.h"
#include "Platform/XPC/XPCInterface.h"
#include "Platform/XPC/XPCPeerCredentials.h"

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <variant>

namespace harrowmet {

/// A connection that reached a listener and waits for its owner's decision. The owner checks `peer()`
/// and either accepts it or drops it, which closes it unanswered.
class XPCIncomingConnection {
public:
    struct State;
    explicit XPCIncomingConnection(std::unique_ptr<State> state);
    XPCIncomingConnection(XPCIncomingConnection&&) noexcept;
    XPCIncomingConnection& operator=(XPCIncomingConnection&&) noexcept;
    ~XPCIncomingConnection();

    const XPCPeerCredentials& peer() const;

    /// Starts serving `exported` on it. Only once; none after that.
    std::shared_ptr<XPCConnection> accept(Executor& executor, XPCInterface exported,
                                          XPCConnection::InvalidationHandler onInvalidated = {});

private:
    std::unique_ptr<State> state_;
};

/// Listens on "<folder>/<service-name>.sock". The socket is bound under a temporary name in the same
/// folder and renamed into place, so a listener that registers again replaces the old socket in one step
/// and clients never find the name missing. Incoming connections are handed to `onConnection` on
/// `executor`, which must outlive the listener.
class XPCListener {
public:
    using ConnectionHandler = std::function<void(XPCIncomingConnection)>;
    class Core;

    static std::variant<std::unique_ptr<XPCListener>, XPCError> listen(const std::string& folder,
                                                                      const std::string& serviceName,
                                                                      Executor& executor,
                                                                      ConnectionHandler onConnection);

    explicit XPCListener(std::shared_ptr<Core> core);
    XPCListener(const XPCListener&) = delete;
    XPCListener& operator=(const XPCListener&) = delete;
    ~XPCListener();  // invalidates

    /// Stops accepting and removes the socket file unless a newer listener has already taken its name.
    /// Connections accepted before stay. Thread-safe; later calls do nothing.
    void invalidate();

    const std::string& path() const;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace harrowmet
