#pragma once

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/XPC/XPCError.h"
#include "Platform/XPC/XPCInterface.h"
#include "Platform/XPC/XPCPeerCredentials.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace harrowmet {

/// How a call ended.
enum class XPCCallStatus {
    replied,    // the peer answered; the payload may still be empty
    noReply,    // the connection was lost (or already invalid) before an answer came
    timedOut,   // the caller's timeout passed first; a reply arriving later is dropped
    tooLarge,   // the request itself was above the frame limit and was not sent
};

struct XPCCallResult {
    XPCCallStatus status = XPCCallStatus::noReply;
    std::optional<std::string> payload;  // present only for a non-empty reply

    bool operator==(const XPCCallResult&) const = default;
};

/// Why a connection ended, handed once to its invalidation handler.
enum class XPCDisconnectReason {
    invalidated,     // this side called invalidate() or dropped the connection
    peerClosed,      // orderly end of stream
    ioError,         // the socket failed
    frameTooLarge,   // the peer announced a frame above XPCFrame::maximumLength
    malformedFrame,  // the peer sent something that is not a frame
    sendQueueFull,   // the peer stopped reading while we kept sending
    overBudget,      // the process's memory for received frames is used up
};

const char* describe(XPCDisconnectReason reason);

/// One end of a framed Unix stream socket. Both ends may call each other and send one-way messages at
/// the same time; each call waits for its own reply, so replies may come in any order. Everything the
/// peer sends is handled on `executor` (the owner's). An executor that waits for descriptors itself
/// (SerialQueue, RunLoopExecutor) reads the socket on its own thread, so that a frame wakes only the
/// thread that handles it; for any other executor the transport's own thread reads. Socket I/O never
/// blocks: what does not fit the socket's buffer at once waits on the transport's thread, so a peer that
/// stalls never holds up the executor or other connections.
///
/// When the connection ends for any reason, every call still waiting completes at once with `noReply`,
/// and the invalidation handler runs once on the executor. Dropping the last reference invalidates it.
/// The executor must outlive the connection: an owner whose connections may still be referenced
/// elsewhere ends them all with `invalidateAll(executor)` before the executor goes.
///
/// Received bytes are bounded: each connection takes frames up to its frame limit, stops reading while
/// its executor has not yet taken what arrived (`receiveBudgetPerConnection`), and the whole process
/// holds at most `receiveBudgetTotal` bytes of received frames; a connection that would go above it ends.
class XPCConnection {
public:
    using InvalidationHandler = std::function<void(XPCDisconnectReason)>;
    class Core;

    /// Connects to the socket at `path`. Fails at once (never waits) when nothing listens there or the
    /// listener's backlog is full.
    static std::variant<std::shared_ptr<XPCConnection>, XPCError> connect(const std::string& path, Executor& executor,
                                                                         XPCInterface exported,
                                                                         InvalidationHandler onInvalidated = {});

    /// Takes over a connected Unix stream socket (one end of a socketpair, an accepted socket).
    static std::shared_ptr<XPCConnection> adopt(int socket, Executor& executor, XPCInterface exported,
                                                InvalidationHandler onInvalidated = {});

    explicit XPCConnection(std::shared_ptr<Core> core);
    XPCConnection(const XPCConnection&) = delete;
    XPCConnection& operator=(const XPCConnection&) = delete;
    ~XPCConnection();

    /// `co_await connection.call(method, payload, clock, timeout)`: sends a call and waits for its reply,
    /// at most `timeout` of the clock's continuous time. Resumes on the awaiting task's executor.
    Task<XPCCallResult> call(std::string method, std::string payload, Clock& clock, Duration timeout) const;
    /// call() with a payload shared with the caller: a large one sent to several peers goes to each
    /// socket from the shared buffer itself, copied only as far as a socket does not take it at once.
    Task<XPCCallResult> call(std::string method, std::shared_ptr<const std::string> payload, Clock& clock,
                             Duration timeout) const;

    /// Sends a one-way message. False when the connection is invalid or the message is above the limit.
    bool send(std::string_view method, std::string_view payload) const;

    /// Ends the connection (see above). Thread-safe; later calls do nothing.
    void invalidate() const;

    /// Ends every connection whose executor is `executor`, without running their invalidation handlers
    /// (their owners are going): calls still waiting complete with `noReply`, and nothing is posted to
    /// the executor after this returns. Thread-safe.
    static void invalidateAll(Executor& executor);

    /// Frames the peer may send, at most XPCFrame::maximumLength. Connections made with connect() and
    /// adopt() start at the maximum; accepted ones at what their owner chose. Thread-safe.
    void setFrameLimit(std::uint32_t length) const;

    /// Bytes not yet taken by the executor above which a connection stops reading until it catches up.
    static constexpr std::size_t receiveBudgetPerConnection = 80u * 1024u * 1024u;
    /// Received bytes (buffers and frames waiting for their executor) of all connections of the process.
    static constexpr std::size_t receiveBudgetTotal = 384u * 1024u * 1024u;
    /// What the process's connections hold now, for tests and diagnostics.
    static std::size_t receivedBytesHeld();

    bool isValid() const;
    const XPCPeerCredentials& peer() const;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace harrowmet
