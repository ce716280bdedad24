#pragma once

// Internal to the transport: the shared state of one connection.

#include "Platform/XPC/XPCIOThread.h"  // first: it configures Boost.Asio

#include "Platform/Concurrency/OneShot.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCFrame.h"

#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace harrowmet {

class XPCConnection::Core : public std::enable_shared_from_this<XPCConnection::Core> {
public:
    using Socket = boost::asio::local::stream_protocol::socket;

    /// Bytes queued for a peer that does not read before the connection is given up: two largest frames.
    static constexpr std::size_t maximumQueuedBytes = 2 * std::size_t(XPCFrame::maximumLength) + 1024;

    /// Takes `fd`, a connected stream socket, and closes it when the connection ends.
    Core(int fd, Executor& executor, XPCInterface exported, InvalidationHandler onInvalidated, XPCPeerCredentials peer,
         std::uint32_t frameLimit = XPCFrame::maximumLength);
    ~Core();

    /// Starts reading: on the executor's own thread when it can watch the socket, else on the I/O
    /// thread. Called once, right after construction.
    void start();

    /// Registers a call, due to time out `timeout` from now on `clock`, and sends it; false when the
    /// connection is no longer valid.
    /// `body`, when given, follows `frame` on the wire: a large payload shared with other connections
    /// is sent from where it is rather than copied into each frame.
    bool beginCall(std::uint64_t callId, const OneShot<XPCCallResult>& reply, std::string frame,
                   std::shared_ptr<const std::string> body, Clock& clock, Duration timeout);
    std::uint64_t reserveCallId();

    bool enqueue(std::string frame, std::shared_ptr<const std::string> body = nullptr);
    /// Raises the socket's send buffer for a frame larger than it (under writeMutex_).
    void growSendBuffer(std::size_t frameSize);
    void sendReply(std::uint64_t callId, const std::optional<std::string>& payload);
    /// Ends the connection; `notify` runs the invalidation handler (not when the owner dropped it).
    void close(XPCDisconnectReason reason, bool notify);

    bool isValid() const;
    void setFrameLimit(std::uint32_t length) { frameLimit_.store(std::min(length, XPCFrame::maximumLength)); }
    const XPCPeerCredentials& peer() const { return peer_; }
    Executor& executor() const { return executor_; }

private:
    /// Decodes the `received` bytes just read and handles the whole frames; false when that ended the
    /// connection. The reading thread's.
    bool takeFrames(std::size_t received);
    /// Pauses reading while the executor has not yet taken the per-connection budget; true when reading
    /// is to stop (paused, or the connection is over).
    bool pauseIfBehind();

    // Reading on the executor's thread (a watch of the socket), executor only.
    /// Reads once and handles what came; false when nothing came or the connection ended.
    bool readReady();
    /// Handles the frames taken in so far, in order, unless a turn below this one on the stack does.
    void handleIncoming();
    /// Takes in what the peer sent before a failed write, then ends the connection for `reason`.
    void readThenClose(XPCDisconnectReason reason);
    /// Tells the watch whether to wait for data now. Requires writeMutex_.
    void updateInterest();

    // Reading on the I/O thread (an executor that cannot watch): I/O thread only.
    void readMore();
    /// Reads on unless the executor has fallen behind; then dispatch() resumes the reading.
    void continueReading();
    /// Brings the process-wide count up to the decoder's memory; false when that is above the budget.
    bool accountBuffer();
    void handleFrame(XPCFrame frame);
    void writeMore();
    void closeSocket();

    // Executor only.
    void dispatch(XPCFrame frame);
    /// Answers every call whose deadline has passed with timedOut and arms the sweep for the next one.
    void sweep();
    /// Times out one call of a clock other than the sweep's.
    void expire(std::uint64_t callId);

    void armSweep(Instant at);  // requires mutex_

    static Task<void> serveCall(std::shared_ptr<Core> core, std::uint64_t callId, Task<std::optional<std::string>> work);

    Executor& executor_;
    const XPCInterface exported_;
    const XPCPeerCredentials peer_;

    mutable std::mutex mutex_;
    bool invalid_ = false;
    std::uint64_t nextCallId_ = 1;
    struct PendingCall {
        OneShot<XPCCallResult> reply;
        Instant deadline;
        bool swept;  // timed out by the sweep (else by a timer of its own)
    };
    std::unordered_map<std::uint64_t, PendingCall> pending_;
    InvalidationHandler onInvalidated_;
    // Timeouts: one timer per connection, armed for the earliest deadline, rather than one per call, so
    // a busy connection does not wake the clock's thread for every call.
    Clock* sweepClock_ = nullptr;  // the clock of the first call; calls on another clock get own timers
    std::optional<Instant> sweepAt_;
    Timer sweep_;

    const int fd_;  // the socket; direct sends and reads on the executor under writeMutex_
    // Set once in start(), under writeMutex_: the executor's watch of the socket, or 0 when the I/O thread
    // reads it instead through socket_. socket_ is made, used and ended on the I/O thread, under
    // writeMutex_; when the executor reads, it exists only while frames wait to be sent.
    std::uint64_t watch_ = 0;
    std::optional<Socket> socket_;
    XPCFrameDecoder decoder_;  // the reading thread's
    std::deque<XPCFrame> incoming_;  // taken in on the executor, not yet handled (executor only)
    bool handling_ = false;          // a turn on the executor handles incoming_ (executor only)
    std::atomic<std::uint32_t> frameLimit_;
    std::size_t accountedBuffer_ = 0;           // the reading thread's; part of the process-wide count
    std::atomic<std::size_t> undispatched_{0};  // bytes of frames posted to the executor, not yet taken
    std::atomic<bool> readPaused_{false};       // set under mutex_

    // Sending: a caller writes straight to the socket while nothing is queued (the usual case, and no
    // thread hop); what does not fit waits here for the I/O thread to send once there is room, and every
    // later frame queues behind it.
    std::mutex writeMutex_;
    std::deque<std::string> outgoing_;
    std::size_t queuedBytes_ = 0;
    std::size_t frontSent_ = 0;          // bytes of outgoing_.front() a caller sent already
    std::vector<std::string> writing_;  // the frames of the write in progress on the I/O thread
    std::size_t writingBytes_ = 0;      // what that write sends of them
    bool writeScheduled_ = false;       // the I/O thread owns sending until the queue is empty
    std::size_t sendBuffer_ = 0;        // the send buffer asked for last (0: the system's default)
    std::atomic<bool> socketClosed_{false};  // set under writeMutex_
};

}  // namespace harrowmet
