#include "Platform/XPC/XPCListener.h"

#include "Platform/XPC/XPCConnectionCore.h"
#include "Platform/XPC/XPCSocketPath.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace harrowmet {

namespace {

using Protocol = boost::asio::local::stream_protocol;

bool fillAddress(sockaddr_un& address, const std::string& path) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

/// Connections handed to the owner and not yet accepted or dropped, in total and per user.
class WaitingCounts : public std::enable_shared_from_this<WaitingCounts> {
public:
    explicit WaitingCounts(XPCListenerLimits limits) : limits_(limits) {}

    /// A slot for a connection of `uid`; none past the limits. The slot frees itself when it goes.
    std::shared_ptr<void> claim(uid_t uid) {
        {
            std::lock_guard lock(mutex_);
            std::size_t& mine = perUser_[uid];
            if (total_ >= limits_.maximumWaiting || mine >= limits_.maximumWaitingPerUser) {
                if (mine == 0) perUser_.erase(uid);
                return nullptr;
            }
            ++mine;
            ++total_;
        }
        return std::make_shared<Slot>(weak_from_this(), uid);
    }

    const XPCListenerLimits& limits() const { return limits_; }

private:
    struct Slot {
        Slot(std::weak_ptr<WaitingCounts> counts, uid_t uid) : counts(std::move(counts)), uid(uid) {}
        ~Slot() {
            if (auto self = counts.lock()) self->release(uid);
        }
        std::weak_ptr<WaitingCounts> counts;
        uid_t uid;
    };

    void release(uid_t uid) {
        std::lock_guard lock(mutex_);
        --total_;
        auto found = perUser_.find(uid);
        if (found != perUser_.end() && --found->second == 0) perUser_.erase(found);
    }

    const XPCListenerLimits limits_;
    std::mutex mutex_;
    std::size_t total_ = 0;
    std::unordered_map<uid_t, std::size_t> perUser_;
};

/// Offers a refused peer one short message, never waiting for room in its buffer.
void sendNotice(int socket, const std::string& method) {
    const std::optional<std::string> frame = XPCFrame::encode(XPCFrameType::message, 0, method, "{}");
    if (frame) (void)::send(socket, frame->data(), frame->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

// MARK: XPCIncomingConnection

struct XPCIncomingConnection::State {
    XPCConnection::Core::Socket socket;
    XPCPeerCredentials peer;
    std::chrono::steady_clock::time_point arrived{};
    std::shared_ptr<void> waitingSlot;  // frees the listener's count when this connection is decided
};

XPCIncomingConnection::XPCIncomingConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
XPCIncomingConnection::XPCIncomingConnection(XPCIncomingConnection&&) noexcept = default;
XPCIncomingConnection& XPCIncomingConnection::operator=(XPCIncomingConnection&&) noexcept = default;
XPCIncomingConnection::~XPCIncomingConnection() = default;  // an unaccepted socket closes with it

const XPCPeerCredentials& XPCIncomingConnection::peer() const {
    static const XPCPeerCredentials none;
    return state_ ? state_->peer : none;
}

std::shared_ptr<XPCConnection> XPCIncomingConnection::accept(Executor& executor, XPCInterface exported,
                                                             XPCConnection::InvalidationHandler onInvalidated,
                                                             std::uint32_t frameLimit) {
    if (!state_) return nullptr;
    std::unique_ptr<State> state = std::move(state_);
    state->peer.pidfd.reset();  // one descriptor per connection is enough
    // Handed over as a descriptor: the connection waits for it on the executor, or else on the I/O thread.
    const int fd = state->socket.release();
    auto core = std::make_shared<XPCConnection::Core>(fd, executor, std::move(exported),
                                                      std::move(onInvalidated), std::move(state->peer), frameLimit);
    core->start();
    return std::make_shared<XPCConnection>(std::move(core));
}

// MARK: Core

class XPCListener::Core : public std::enable_shared_from_this<XPCListener::Core> {
public:
    Core(Protocol::acceptor acceptor, std::string path, dev_t device, ino_t inode, Executor& executor,
         ConnectionHandler onConnection, AdmissionCheck admission, XPCListenerLimits limits)
        : path_(std::move(path)),
          device_(device),
          inode_(inode),
          executor_(executor),
          onConnection_(std::move(onConnection)),
          admission_(std::move(admission)),
          waiting_(std::make_shared<WaitingCounts>(limits)),
          acceptor_(std::move(acceptor)) {}

    void start() {
        boost::asio::post(detail::ioContext(), [self = shared_from_this()] { self->acceptNext(); });
    }

    void invalidate() {
        {
            std::lock_guard lock(mutex_);
            if (invalid_) return;
            invalid_ = true;
            onConnection_ = nullptr;
        }
        // Remove the name only while it is still ours: after a re-registration it is the new socket's.
        struct stat info {};
        if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_)
            ::unlink(path_.c_str());
        boost::asio::post(detail::ioContext(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->acceptor_.close(ignored);
            self->pause_.cancel();
        });
    }

    const std::string& path() const { return path_; }

private:
    void acceptNext() {
        if (!acceptor_.is_open()) return;
        acceptor_.async_accept([self = shared_from_this()](boost::system::error_code error, Protocol::socket socket) {
            if (error == boost::asio::error::operation_aborted || !self->acceptor_.is_open()) return;
            if (!error) {
                self->pauseLength_ = std::chrono::milliseconds(0);
                self->deliver(std::move(socket));
            } else if (isShortOfResources(error)) {
                // The waiting connection stays in the backlog, so accepting again at once fails again at
                // once: the transport's thread would spin. It pauses, longer each time, until it can.
                self->pauseThenAccept();
                return;
            }
            // Other errors (a client that gave up) concern one client, not the listener.
            self->acceptNext();
        });
    }

    static bool isShortOfResources(const boost::system::error_code& error) {
        const int value = error.value();
        return error.category() == boost::system::system_category() &&
               (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM);
    }

    void pauseThenAccept() {
        pauseLength_ = std::clamp(pauseLength_ * 2, shortestPause, longestPause);
        pause_.expires_after(pauseLength_);
        pause_.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (!error) self->acceptNext();
        });
    }

    static constexpr std::chrono::milliseconds shortestPause{10};
    static constexpr std::chrono::milliseconds longestPause{250};

    void deliver(Protocol::socket socket) {
        auto state = std::make_unique<XPCIncomingConnection::State>(
            XPCIncomingConnection::State{std::move(socket), XPCPeerCredentials{}, std::chrono::steady_clock::now(), {}});
        state->peer = XPCPeerCredentials::of(state->socket.native_handle());
        // Decided here, on the transport's thread: a refused or surplus socket is closed before it can
        // pile up behind the owner's work. (`state` going closes the socket and the pidfd.)
        if (admission_) {
            XPCAdmission admission;
            try {
                admission = admission_(state->peer);
            } catch (...) {
                admission = XPCAdmission::refuse();
            }
            if (!admission.admitted) {
                if (!admission.notice.empty()) sendNotice(state->socket.native_handle(), admission.notice);
                return;
            }
        }
        state->waitingSlot = waiting_->claim(state->peer.uid);
        if (!state->waitingSlot) return;
        std::lock_guard lock(mutex_);
        if (invalid_ || !onConnection_) return;
        executor_.post([self = shared_from_this(), state = std::move(state)]() mutable {
            ConnectionHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                if (self->invalid_) return;
                handler = self->onConnection_;
            }
            // Waited too long behind other work: its peer has likely given up, and a flood must not
            // keep descriptors for longer than this.
            if (std::chrono::steady_clock::now() - state->arrived > self->waiting_->limits().waitingDeadline) return;
            handler(XPCIncomingConnection(std::move(state)));
        });
    }

    const std::string path_;
    const dev_t device_;
    const ino_t inode_;
    Executor& executor_;
    std::mutex mutex_;
    bool invalid_ = false;
    ConnectionHandler onConnection_;
    const AdmissionCheck admission_;
    const std::shared_ptr<WaitingCounts> waiting_;
    Protocol::acceptor acceptor_;                           // I/O thread only
    boost::asio::steady_timer pause_{detail::ioContext()};  // I/O thread only
    std::chrono::milliseconds pauseLength_{0};              // I/O thread only
};

// MARK: XPCListener

std::variant<std::unique_ptr<XPCListener>, XPCError> XPCListener::listen(const std::string& folder,
                                                                        const std::string& serviceName,
                                                                        Executor& executor,
                                                                        ConnectionHandler onConnection,
                                                                        AdmissionCheck admission,
                                                                        XPCListenerLimits limits) {
    std::optional<std::string> path = XPCSocketPath::path(folder, serviceName);
    if (!path) return XPCError{EINVAL, "invalid service name or socket path too long"};
    static std::atomic<unsigned> sequence{0};
    const std::string temporary = folder + (folder.back() == '/' ? "" : "/") + "." + std::to_string(::getpid()) + "." +
                                  std::to_string(sequence.fetch_add(1)) + ".sock";
    sockaddr_un address{};
    if (!fillAddress(address, temporary)) return XPCError{ENAMETOOLONG, "socket path too long"};

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return XPCError::fromErrno("socket", errno);
    auto fail = [&](const std::string& what) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return XPCError::fromErrno(what, error);
    };
    ::unlink(temporary.c_str());  // left behind by a crashed process that had this pid
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return fail("bind " + temporary);
    // Anyone may connect; who is served is decided by the peer check, not by the file mode.
    if (::chmod(temporary.c_str(), 0666) != 0) return fail("chmod " + temporary);
    struct stat info {};
    if (::lstat(temporary.c_str(), &info) != 0) return fail("stat " + temporary);
    if (::listen(fd, SOMAXCONN) != 0) return fail("listen " + temporary);
    if (::rename(temporary.c_str(), path->c_str()) != 0) return fail("rename to " + *path);

    Protocol::acceptor acceptor(detail::ioContext(), Protocol(), fd);
    auto core = std::make_shared<Core>(std::move(acceptor), *path, info.st_dev, info.st_ino, executor,
                                       std::move(onConnection), std::move(admission), limits);
    core->start();
    return std::make_unique<XPCListener>(std::move(core));
}

XPCListener::XPCListener(std::shared_ptr<Core> core) : core_(std::move(core)) {}
XPCListener::~XPCListener() { core_->invalidate(); }
void XPCListener::invalidate() { core_->invalidate(); }
const std::string& XPCListener::path() const { return core_->path(); }

}  // namespace harrowmet
