#pragma once

#include "Platform/Concurrency/Executor.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCError.h"
#include "Platform/XPC/XPCFrame.h"
#include "Platform/XPC/XPCInterface.h"
#include "Platform/XPC/XPCPeerCredentials.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <variant>

namespace harrowmet {

/// What a listener's accept path decides about a peer before anything else happens to its socket.
struct XPCAdmission {
    bool admitted = true;
    /// For a refused peer: a one-way message with this method (and an empty object as payload) is
    /// offered to it before the socket closes, so that a legitimate program can tell why.
    std::string notice;

    static XPCAdmission admit() { return {true, {}}; }
    static XPCAdmission refuse(std::string notice = {}) { return {false, std::move(notice)}; }
};

/// How many connections a listener lets wait for their owner's decision. Past these a new connection is
/// closed in the accept path, so a flood costs neither descriptors nor the owner's time; one that waited
/// longer than the deadline is closed unseen.
struct XPCListenerLimits {
    std::size_t maximumWaiting = 64;
    std::size_t maximumWaitingPerUser = 16;
    std::chrono::milliseconds waitingDeadline{2000};
};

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

    /// Starts serving `exported` on it, taking frames up to `frameLimit` (raise it with setFrameLimit once
    /// the peer is trusted with more). Only once; none after that. The peer's pidfd is closed here: the
    /// check it served is over.
    std::shared_ptr<XPCConnection> accept(Executor& executor, XPCInterface exported,
                                          XPCConnection::InvalidationHandler onInvalidated = {},
                                          std::uint32_t frameLimit = XPCFrame::unverifiedMaximumLength);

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
    /// Runs on the transport's thread for every new connection, with the kernel's view of the peer; it
    /// must be quick (no waits). A refused socket is closed there and then.
    using AdmissionCheck = std::function<XPCAdmission(const XPCPeerCredentials&)>;
    class Core;

    static std::variant<std::unique_ptr<XPCListener>, XPCError> listen(const std::string& folder,
                                                                      const std::string& serviceName,
                                                                      Executor& executor,
                                                                      ConnectionHandler onConnection,
                                                                      AdmissionCheck admission = {},
                                                                      XPCListenerLimits limits = {});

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
