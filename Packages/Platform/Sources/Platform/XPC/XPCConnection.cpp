#include "Platform/XPC/XPCConnectionCore.h"

#include "Platform/Concurrency/TaskHandle.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

namespace harrowmet {

namespace {

// Enough for every small frame in one read; a large frame makes the decoder ask for its whole size.
constexpr std::size_t readChunk = 64 * 1024;

/// The room for the next read: a chunk, or for a large frame under way as much of it as has arrived
/// already, so that it is taken in one read rather than in doubling steps, each a reallocation and a
/// copy of what came before (the bytes are there: this follows what arrived, not what a header claims).
std::size_t readRoom(int fd, const XPCFrameDecoder& decoder) {
    const std::size_t missing = decoder.missing();
    if (missing <= readChunk) return readChunk;
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) return readChunk;
    return std::max(readChunk, std::min(missing, static_cast<std::size_t>(waiting)));
}

// Frames handed to one gathered write.
constexpr std::size_t framesPerWrite = 64;

std::atomic<std::size_t>& receivedBytes() {
    static std::atomic<std::size_t> held{0};
    return held;
}

std::size_t frameBytes(const XPCFrame& frame) { return frame.method.size() + frame.payload.size() + XPCFrame::fixedSize; }

/// Every live connection by its executor, so that an owner can end them before its executor goes.
class ConnectionRegistry {
public:
    static ConnectionRegistry& shared() {
        static auto* registry = new ConnectionRegistry();  // never destroyed: connections may end at exit
        return *registry;
    }
    void add(Executor* executor, const std::shared_ptr<XPCConnection::Core>& core) {
        std::lock_guard lock(mutex_);
        byExecutor_[executor][core.get()] = core;
    }
    void remove(Executor* executor, const XPCConnection::Core* core) {
        std::lock_guard lock(mutex_);
        auto found = byExecutor_.find(executor);
        if (found == byExecutor_.end()) return;
        found->second.erase(core);
        if (found->second.empty()) byExecutor_.erase(found);
    }
    std::vector<std::shared_ptr<XPCConnection::Core>> on(Executor* executor) {
        std::vector<std::shared_ptr<XPCConnection::Core>> live;
        std::lock_guard lock(mutex_);
        auto found = byExecutor_.find(executor);
        if (found == byExecutor_.end()) return live;
        for (auto& [raw, weak] : found->second)
            if (auto core = weak.lock()) live.push_back(std::move(core));
        return live;
    }

private:
    std::mutex mutex_;
    std::unordered_map<Executor*, std::unordered_map<const XPCConnection::Core*, std::weak_ptr<XPCConnection::Core>>>
        byExecutor_;
};

}  // namespace

const char* describe(XPCDisconnectReason reason) {
    switch (reason) {
    case XPCDisconnectReason::invalidated: return "invalidated";
    case XPCDisconnectReason::peerClosed: return "peer closed the connection";
    case XPCDisconnectReason::ioError: return "socket error";
    case XPCDisconnectReason::frameTooLarge: return "frame above the size limit";
    case XPCDisconnectReason::malformedFrame: return "malformed frame";
    case XPCDisconnectReason::sendQueueFull: return "peer stopped reading";
    case XPCDisconnectReason::overBudget: return "receive budget used up";
    }
    return "unknown";
}

// MARK: Core

XPCConnection::Core::Core(int fd, Executor& executor, XPCInterface exported, InvalidationHandler onInvalidated,
                          XPCPeerCredentials peer, std::uint32_t frameLimit)
    : executor_(executor),
      exported_(std::move(exported)),
      peer_(std::move(peer)),
      onInvalidated_(std::move(onInvalidated)),
      fd_(fd),
      frameLimit_(std::min(frameLimit, XPCFrame::maximumLength)) {}

XPCConnection::Core::~Core() {
    receivedBytes().fetch_sub(accountedBuffer_ + undispatched_.load());
    ConnectionRegistry::shared().remove(&executor_, this);
    if (socketClosed_) return;
    // Never closed (a connection that was never handed out): what a close would have ended ends here.
    if (watch_ != 0) executor_.unwatch(watch_);
    if (!socket_) ::close(fd_);  // else the socket closes it
}

void XPCConnection::Core::start() {
    ConnectionRegistry::shared().add(&executor_, shared_from_this());
    {
        // Held until the token is stored: the first call of the watch may come before watch() returns.
        std::lock_guard lock(writeMutex_);
        std::weak_ptr<Core> weakSelf = weak_from_this();
        // An error or a hang-up shows as readable: the read meets it.
        watch_ = executor_.watch(fd_, Readiness::readable, [weakSelf](unsigned) {
            if (std::shared_ptr<Core> self = weakSelf.lock()) self->readReady();
        });
        if (watch_ != 0) return;
        socket_.emplace(detail::ioContext(), boost::asio::local::stream_protocol(), fd_);
    }
    boost::asio::post(detail::ioContext(), [self = shared_from_this()] { self->readMore(); });
}

bool XPCConnection::Core::isValid() const {
    std::lock_guard lock(mutex_);
    return !invalid_;
}

std::uint64_t XPCConnection::Core::reserveCallId() {
    std::lock_guard lock(mutex_);
    return nextCallId_++;
}

bool XPCConnection::Core::beginCall(std::uint64_t callId, const OneShot<XPCCallResult>& reply, std::string frame,
                                    std::shared_ptr<const std::string> body, Clock& clock, Duration timeout) {
    const Instant now = clock.now();
    const Instant deadline = timeout >= Instant::max() - now ? Instant::max() : now + timeout;
    {
        std::lock_guard lock(mutex_);
        if (invalid_) return false;
        if (!sweepClock_) sweepClock_ = &clock;
        const bool swept = sweepClock_ == &clock;
        pending_.emplace(callId, PendingCall{reply, deadline, swept});  // before sending: the quickest reply finds it
        if (swept && (!sweepAt_ || deadline < *sweepAt_)) armSweep(deadline);
        if (!swept) {
            std::weak_ptr<Core> weakSelf = weak_from_this();
            clock.schedule(deadline, executor_, [weakSelf, callId] {
                if (std::shared_ptr<Core> self = weakSelf.lock()) self->expire(callId);
            });
        }
    }
    if (!enqueue(std::move(frame), std::move(body))) {
        std::lock_guard lock(mutex_);
        pending_.erase(callId);
        return false;
    }
    return true;
}

void XPCConnection::Core::armSweep(Instant at) {
    sweep_.cancel();
    sweepAt_ = at;
    std::weak_ptr<Core> weakSelf = weak_from_this();
    // A sweep of a connection that has gone does nothing; its job holds the connection weakly.
    sweep_ = sweepClock_->schedule(at, executor_, [weakSelf] {
        if (std::shared_ptr<Core> self = weakSelf.lock()) self->sweep();
    });
}

void XPCConnection::Core::sweep() {
    std::vector<OneShot<XPCCallResult>> expired;
    {
        std::lock_guard lock(mutex_);
        sweepAt_.reset();
        if (invalid_ || !sweepClock_) return;
        const Instant now = sweepClock_->now();
        std::optional<Instant> next;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.swept && it->second.deadline <= now) {
                expired.push_back(std::move(it->second.reply));
                it = pending_.erase(it);
                continue;
            }
            if (it->second.swept && (!next || it->second.deadline < *next)) next = it->second.deadline;
            ++it;
        }
        if (next) armSweep(*next);
    }
    // A reply arriving after this finds nothing and is dropped.
    for (const OneShot<XPCCallResult>& reply : expired) reply.resolve(XPCCallResult{XPCCallStatus::timedOut, std::nullopt});
}

void XPCConnection::Core::expire(std::uint64_t callId) {
    std::optional<OneShot<XPCCallResult>> reply;
    {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(callId);
        if (found == pending_.end()) return;
        reply = std::move(found->second.reply);
        pending_.erase(found);
    }
    reply->resolve(XPCCallResult{XPCCallStatus::timedOut, std::nullopt});
}

bool XPCConnection::Core::enqueue(std::string frame, std::shared_ptr<const std::string> body) {
    if (!isValid()) return false;
    std::unique_lock lock(writeMutex_);
    if (socketClosed_) return false;
    const std::size_t bodySize = body ? body->size() : 0;
    const std::size_t total = frame.size() + bodySize;
    std::size_t alreadySent = 0;
    growSendBuffer(total);
    if (!writeScheduled_) {
        iovec parts[2] = {{frame.data(), frame.size()}, {const_cast<char*>(body ? body->data() : nullptr), bodySize}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = bodySize > 0 ? 2 : 1;
        const ssize_t sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(total)) return true;
        // A full buffer or an error: the I/O thread sends the rest, or meets the error and closes.
        if (sent > 0) alreadySent = static_cast<std::size_t>(sent);
    }
    if (body) {
        // What waits is one string: the body's unsent part alone once the head has gone, else both.
        if (alreadySent >= frame.size()) {
            const std::size_t skip = alreadySent - frame.size();
            frame.assign(body->data() + skip, bodySize - skip);
            alreadySent = 0;
        } else {
            frame.reserve(total);
            frame.append(*body);
        }
        body.reset();
    }
    queuedBytes_ += frame.size() - alreadySent;
    if (queuedBytes_ > maximumQueuedBytes) {
        lock.unlock();
        close(XPCDisconnectReason::sendQueueFull, true);
        return false;
    }
    // Nothing waits while a caller sends directly, so a frame sent in part is the front one.
    if (alreadySent > 0) frontSent_ = alreadySent;
    outgoing_.push_back(std::move(frame));
    if (!writeScheduled_) {
        writeScheduled_ = true;
        boost::asio::post(detail::ioContext(), [self = shared_from_this()] { self->writeMore(); });
    }
    return true;
}

void XPCConnection::Core::growSendBuffer(std::size_t frameSize) {
    // A large frame (a snapshot of thousands of rules) in a send buffer of the default size goes in
    // hundreds of kilobytes at a time, each waiting for the peer to be scheduled and read: on a busy
    // machine every such turn costs milliseconds. Asked once per size class; the system caps it.
    constexpr std::size_t defaultLimit = 256 * 1024;
    constexpr std::size_t mostAsked = 8 * 1024 * 1024;
    if (frameSize <= defaultLimit || frameSize <= sendBuffer_ || sendBuffer_ >= mostAsked) return;
    const int size = static_cast<int>(std::min(mostAsked, std::max(frameSize, 2 * sendBuffer_)));
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sendBuffer_ = static_cast<std::size_t>(size);
}

void XPCConnection::Core::sendReply(std::uint64_t callId, const std::optional<std::string>& payload) {
    std::optional<std::string> frame =
        payload ? XPCFrame::encode(XPCFrameType::reply, callId, {}, *payload)
                : XPCFrame::encode(XPCFrameType::emptyReply, callId, {}, {});
    // A reply above the limit cannot go out; the caller still hears that there is no data.
    if (!frame) frame = XPCFrame::encode(XPCFrameType::emptyReply, callId, {}, {});
    enqueue(std::move(*frame));
}

void XPCConnection::Core::close(XPCDisconnectReason reason, bool notify) {
    std::unordered_map<std::uint64_t, PendingCall> pending;
    {
        std::lock_guard lock(mutex_);
        if (invalid_) return;
        invalid_ = true;
        pending.swap(pending_);
        sweep_.cancel();
        InvalidationHandler handler = std::move(onInvalidated_);
        onInvalidated_ = nullptr;
        // Posted under the lock: once invalid_ is set nothing else is posted to the executor.
        if (notify && handler) executor_.post([handler = std::move(handler), reason] { handler(reason); });
    }
    ConnectionRegistry::shared().remove(&executor_, this);
    for (auto& entry : pending) entry.second.reply.resolve(XPCCallResult{XPCCallStatus::noReply, std::nullopt});
    // Now, while the executor is sure to exist (its owner may end it right after ending this).
    if (watch_ != 0) executor_.unwatch(watch_);
    boost::asio::post(detail::ioContext(), [self = shared_from_this()] { self->closeSocket(); });
}

void XPCConnection::Core::closeSocket() {
    std::lock_guard lock(writeMutex_);  // no direct send or read may use the descriptor once it is closed
    if (socketClosed_) return;
    socketClosed_ = true;
    if (socket_) {
        boost::system::error_code ignored;
        socket_->shutdown(Socket::shutdown_both, ignored);
        socket_->close(ignored);
    } else {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    outgoing_.clear();  // `writing_` stays until its aborted write hands back the buffers
    frontSent_ = 0;
    queuedBytes_ = 0;
}

// MARK: Reading on the executor

bool XPCConnection::Core::readReady() {
    ssize_t n = 0;
    int error = 0;
    {
        std::lock_guard lock(writeMutex_);  // the descriptor stays open meanwhile
        if (socketClosed_) return false;
        decoder_.setMaximumLength(frameLimit_.load());
        std::size_t available = 0;
        char* target = decoder_.prepare(readRoom(fd_, decoder_), available);
        if (accountBuffer()) {
            n = ::recv(fd_, target, available, MSG_DONTWAIT);
            error = errno;
        } else {
            n = -1;
            error = ENOBUFS;
        }
    }
    if (n == 0) {
        close(XPCDisconnectReason::peerClosed, true);
        return false;
    }
    if (n < 0) {
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return false;  // called again when more comes
        close(error == ENOBUFS ? XPCDisconnectReason::overBudget : XPCDisconnectReason::ioError, true);
        return false;
    }
    if (!takeFrames(std::size_t(n))) return false;
    if (!handling_) {
        handleIncoming();
        return true;
    }
    // A handler below on the stack runs the loop again: it handles these in order once it is back. Past
    // the budget, reading waits until it has.
    if (pauseIfBehind()) {
        std::lock_guard lock(writeMutex_);
        updateInterest();
    }
    return true;
}

void XPCConnection::Core::handleIncoming() {
    handling_ = true;
    struct Done {
        bool& handling;
        ~Done() { handling = false; }
    } done{handling_};
    while (!incoming_.empty()) {
        XPCFrame frame = std::move(incoming_.front());
        incoming_.pop_front();
        dispatch(std::move(frame));
    }
}

void XPCConnection::Core::readThenClose(XPCDisconnectReason reason) {
    // Bounded: a peer that is gone sends nothing more, and one that is not cannot keep this going.
    constexpr int mostReads = 64;
    for (int read = 0; read < mostReads && readReady(); ++read) {
    }
    close(reason, true);
}

void XPCConnection::Core::updateInterest() {
    if (socketClosed_ || watch_ == 0) return;
    executor_.setInterest(watch_, readPaused_.load() ? 0 : Readiness::readable);
}

// MARK: Reading on the I/O thread

bool XPCConnection::Core::accountBuffer() {
    const std::size_t now = decoder_.capacity();
    if (now > accountedBuffer_) {
        const std::size_t growth = now - accountedBuffer_;
        const std::size_t total = receivedBytes().fetch_add(growth) + growth;
        accountedBuffer_ = now;
        return total <= XPCConnection::receiveBudgetTotal;
    }
    receivedBytes().fetch_sub(accountedBuffer_ - now);
    accountedBuffer_ = now;
    return true;
}

void XPCConnection::Core::continueReading() {
    if (!pauseIfBehind()) readMore();
}

bool XPCConnection::Core::pauseIfBehind() {
    std::lock_guard lock(mutex_);
    if (invalid_) return true;
    if (undispatched_.load() <= XPCConnection::receiveBudgetPerConnection) return false;
    readPaused_ = true;  // dispatch() reads on once the executor has caught up
    return true;
}

bool XPCConnection::Core::takeFrames(std::size_t received) {
    decoder_.commit(received);
    decoder_.setMaximumLength(frameLimit_.load());
    for (;;) {
        XPCFrame frame;
        switch (decoder_.next(frame)) {
        case XPCFrameDecoder::Status::frame: handleFrame(std::move(frame)); continue;
        case XPCFrameDecoder::Status::needMore: return true;
        case XPCFrameDecoder::Status::tooLarge: close(XPCDisconnectReason::frameTooLarge, true); return false;
        case XPCFrameDecoder::Status::malformed: close(XPCDisconnectReason::malformedFrame, true); return false;
        }
    }
}

void XPCConnection::Core::readMore() {
    if (socketClosed_) return;
    decoder_.setMaximumLength(frameLimit_.load());
    std::size_t available = 0;
    char* target = decoder_.prepare(readRoom(fd_, decoder_), available);
    if (!accountBuffer()) {
        close(XPCDisconnectReason::overBudget, true);
        return;
    }
    socket_->async_read_some(
        boost::asio::buffer(target, available), [self = shared_from_this()](boost::system::error_code error, std::size_t n) {
            if (error) {
                self->close(error == boost::asio::error::eof ? XPCDisconnectReason::peerClosed : XPCDisconnectReason::ioError,
                            true);
                return;
            }
            if (self->takeFrames(n)) self->continueReading();
        });
}

void XPCConnection::Core::handleFrame(XPCFrame frame) {
    if (frame.type == XPCFrameType::reply || frame.type == XPCFrameType::emptyReply) {
        std::optional<OneShot<XPCCallResult>> reply;
        {
            std::lock_guard lock(mutex_);
            auto found = pending_.find(frame.callId);
            if (found == pending_.end()) return;  // its caller gave up (or never asked): dropped
            reply = std::move(found->second.reply);
            pending_.erase(found);
        }
        XPCCallResult result{XPCCallStatus::replied, std::nullopt};
        if (frame.type == XPCFrameType::reply) result.payload = std::move(frame.payload);
        reply->resolve(std::move(result));
        return;
    }
    std::lock_guard lock(mutex_);
    if (invalid_) return;
    const std::size_t size = frameBytes(frame);
    undispatched_.fetch_add(size);
    receivedBytes().fetch_add(size);
    if (watch_ != 0) {
        incoming_.push_back(std::move(frame));  // on the executor already
        return;
    }
    executor_.post([self = shared_from_this(), frame = std::move(frame)]() mutable { self->dispatch(std::move(frame)); });
}

void XPCConnection::Core::writeMore() {
    std::unique_lock lock(writeMutex_);
    if (socketClosed_ || outgoing_.empty()) {
        writeScheduled_ = false;  // callers send directly again
        // A connection read on its executor lends the socket to this thread only while frames wait:
        // otherwise every arrival would wake this thread too.
        if (watch_ != 0 && socket_ && !socketClosed_) {
            (void)socket_->release();
            socket_.reset();
        }
        return;
    }
    if (!socket_) {
        try {
            socket_.emplace(detail::ioContext(), boost::asio::local::stream_protocol(), fd_);
        } catch (const boost::system::system_error&) {
            lock.unlock();
            close(XPCDisconnectReason::ioError, true);
            return;
        }
    }
    std::vector<boost::asio::const_buffer> buffers;
    writingBytes_ = 0;
    while (!outgoing_.empty() && writing_.size() < framesPerWrite) {
        writing_.push_back(std::move(outgoing_.front()));
        outgoing_.pop_front();
        const std::size_t skipped = std::exchange(frontSent_, 0);  // sent by a caller already
        buffers.emplace_back(writing_.back().data() + skipped, writing_.back().size() - skipped);
        writingBytes_ += writing_.back().size() - skipped;
    }
    // The handler never runs inside this call, so holding the lock here is safe.
    boost::asio::async_write(*socket_, buffers, [self = shared_from_this()](boost::system::error_code error, std::size_t) {
        {
            std::lock_guard lock(self->writeMutex_);
            const std::size_t written = self->writingBytes_;
            self->writing_.clear();
            self->queuedBytes_ -= std::min(written, self->queuedBytes_);
            // After a failed write the socket stays with this thread until it is closed: a caller's
            // direct send must not slip in ahead of the frames still queued.
            if (self->socketClosed_) self->writeScheduled_ = false;
        }
        if (error) {
            if (self->watch_ != 0) {
                // What the peer sent before it went (a refusal's notice, say) is still read and handled
                // first, on the executor, as the reading there would have. Posted under the lock: once
                // the connection is invalid its executor may be gone.
                std::lock_guard lock(self->mutex_);
                if (!self->invalid_) self->executor_.post([self] { self->readThenClose(XPCDisconnectReason::ioError); });
            } else {
                self->close(XPCDisconnectReason::ioError, true);
            }
            return;
        }
        self->writeMore();
    });
}

void XPCConnection::Core::dispatch(XPCFrame frame) {
    const std::size_t size = frameBytes(frame);
    receivedBytes().fetch_sub(size);
    const std::size_t left = undispatched_.fetch_sub(size) - size;
    bool resume = false;
    if (readPaused_.load() && left <= XPCConnection::receiveBudgetPerConnection / 2) {
        std::lock_guard lock(mutex_);
        resume = readPaused_.exchange(false) && !invalid_;
    }
    if (resume) {
        if (watch_ != 0) {
            std::lock_guard lock(writeMutex_);
            updateInterest();
        } else {
            boost::asio::post(detail::ioContext(), [self = shared_from_this()] { self->readMore(); });
        }
    }
    if (frame.type == XPCFrameType::message) {
        const XPCInterface::MessageHandler* handler = exported_.messageHandler(frame.method);
        if (!handler) return;
        try {
            (*handler)(std::move(frame.payload));
        } catch (...) {
            reportUncaughtException(std::current_exception());
        }
        return;
    }
    const XPCInterface::CallHandler* handler = exported_.callHandler(frame.method);
    if (!handler) {
        sendReply(frame.callId, std::nullopt);
        return;
    }
    Task<std::optional<std::string>> work;
    try {
        work = (*handler)(std::move(frame.payload));
    } catch (...) {
        reportUncaughtException(std::current_exception());
        sendReply(frame.callId, std::nullopt);
        return;
    }
    // This is a job of the executor already: the handler's first step, and a reply it has at once, go
    // out now rather than behind everything queued meanwhile.
    spawnHere(executor_, serveCall(shared_from_this(), frame.callId, std::move(work)));
}

Task<void> XPCConnection::Core::serveCall(std::shared_ptr<Core> core, std::uint64_t callId,
                                          Task<std::optional<std::string>> work) {
    std::optional<std::string> reply;
    try {
        reply = co_await std::move(work);
    } catch (...) {
        reportUncaughtException(std::current_exception());
    }
    core->sendReply(callId, reply);
}

// MARK: XPCConnection

namespace {

/// Sends the call framed beforehand (none: it was above the limit), followed by `body` when there is one,
/// once awaited, and waits for its reply.
Task<XPCCallResult> performCall(std::shared_ptr<XPCConnection::Core> core, std::uint64_t callId,
                                std::optional<std::string> frame, std::shared_ptr<const std::string> body,
                                Clock& clock, Duration timeout) {
    if (!frame) co_return XPCCallResult{XPCCallStatus::tooLarge, std::nullopt};
    OneShot<XPCCallResult> reply;
    if (!core->beginCall(callId, reply, std::move(*frame), std::move(body), clock, timeout))
        co_return XPCCallResult{XPCCallStatus::noReply, std::nullopt};
    core.reset();  // the call does not keep the connection alive
    XPCCallResult result = co_await reply.wait();
    co_return result;
}

/// The call framed at once, so that the caller's payload need not live on in the task.
Task<XPCCallResult> framedCall(const std::shared_ptr<XPCConnection::Core>& core, std::string_view method,
                               std::string_view payload, Clock& clock, Duration timeout) {
    const std::uint64_t callId = core->reserveCallId();
    return performCall(core, callId, XPCFrame::encode(XPCFrameType::call, callId, method, payload), nullptr, clock,
                       timeout);
}

/// A payload above this goes to the socket from the caller's shared buffer; a smaller one is copied
/// into its frame (one write of one string).
constexpr std::size_t sharedBodyThreshold = 64 * 1024;

/// The call framed up to its payload, which stays where it is, shared, until it is sent.
Task<XPCCallResult> framedSharedCall(const std::shared_ptr<XPCConnection::Core>& core, std::string_view method,
                                     std::shared_ptr<const std::string> payload, Clock& clock, Duration timeout) {
    const std::uint64_t callId = core->reserveCallId();
    std::optional<std::string> head = XPCFrame::encodeHead(XPCFrameType::call, callId, method, payload->size());
    return performCall(core, callId, std::move(head), std::move(payload), clock, timeout);
}

}  // namespace

XPCConnection::XPCConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

XPCConnection::~XPCConnection() { core_->close(XPCDisconnectReason::invalidated, false); }

std::shared_ptr<XPCConnection> XPCConnection::adopt(int socket, Executor& executor, XPCInterface exported,
                                                    InvalidationHandler onInvalidated) {
    XPCPeerCredentials peer = XPCPeerCredentials::of(socket);
    auto core = std::make_shared<Core>(socket, executor, std::move(exported), std::move(onInvalidated), std::move(peer));
    core->start();
    return std::make_shared<XPCConnection>(std::move(core));
}

std::variant<std::shared_ptr<XPCConnection>, XPCError> XPCConnection::connect(const std::string& path,
                                                                             Executor& executor, XPCInterface exported,
                                                                             InvalidationHandler onInvalidated) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return XPCError{ENAMETOOLONG, "socket path too long"};
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return XPCError::fromErrno("socket", errno);
    // Non-blocking: a Unix connect either completes at once or fails (EAGAIN when the backlog is full).
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd);
        return XPCError::fromErrno("connect " + path, error);
    }
    return adopt(fd, executor, std::move(exported), std::move(onInvalidated));
}

Task<XPCCallResult> XPCConnection::call(std::string method, std::string payload, Clock& clock,
                                        Duration timeout) const {
    return framedCall(core_, method, payload, clock, timeout);
}

Task<XPCCallResult> XPCConnection::call(std::string method, std::shared_ptr<const std::string> payload, Clock& clock,
                                        Duration timeout) const {
    if (payload && payload->size() > sharedBodyThreshold)
        return framedSharedCall(core_, method, std::move(payload), clock, timeout);
    return framedCall(core_, method, payload ? std::string_view(*payload) : std::string_view(), clock, timeout);
}

bool XPCConnection::send(std::string_view method, std::string_view payload) const {
    std::optional<std::string> frame = XPCFrame::encode(XPCFrameType::message, 0, method, payload);
    return frame && core_->enqueue(std::move(*frame));
}

void XPCConnection::invalidate() const { core_->close(XPCDisconnectReason::invalidated, true); }

void XPCConnection::invalidateAll(Executor& executor) {
    for (const std::shared_ptr<Core>& core : ConnectionRegistry::shared().on(&executor))
        core->close(XPCDisconnectReason::invalidated, false);
}

void XPCConnection::setFrameLimit(std::uint32_t length) const { core_->setFrameLimit(length); }

std::size_t XPCConnection::receivedBytesHeld() { return receivedBytes().load(); }

bool XPCConnection::isValid() const { return core_->isValid(); }

const XPCPeerCredentials& XPCConnection::peer() const { return core_->peer(); }

}  // namespace harrowmet
