#include "Platform/XPC/XPCListener.h"

#include "Platform/XPC/XPCConnectionCore.h"
#include "Platform/XPC/XPCSocketPath.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace harrowmet {

namespace {

boost::asio::io_context& ioContext() { return detail::XPCIOThread::shared().context(); }

using Protocol = boost::asio::local::stream_protocol;

bool fillAddress(sockaddr_un& address, const std::string& path) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

// MARK: XPCIncomingConnection

struct XPCIncomingConnection::State {
    XPCConnection::Core::Socket socket;
    XPCPeerCredentials peer;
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
                                                             XPCConnection::InvalidationHandler onInvalidated) {
    if (!state_) return nullptr;
    std::unique_ptr<State> state = std::move(state_);
    auto core = std::make_shared<XPCConnection::Core>(std::move(state->socket), executor, std::move(exported),
                                                      std::move(onInvalidated), std::move(state->peer));
    core->start();
    return std::make_shared<XPCConnection>(std::move(core));
}

// MARK: Core

class XPCListener::Core : public std::enable_shared_from_this<XPCListener::Core> {
public:
    Core(Protocol::acceptor acceptor, std::string path, dev_t device, ino_t inode, Executor& executor,
         ConnectionHandler onConnection)
        : path_(std::move(path)),
          device_(device),
          inode_(inode),
          executor_(executor),
          onConnection_(std::move(onConnection)),
          acceptor_(std::move(acceptor)) {}

    void start() {
        boost::asio::post(ioContext(), [self = shared_from_this()] { self->acceptNext(); });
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
        boost::asio::post(ioContext(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->acceptor_.close(ignored);
        });
    }

    const std::string& path() const { return path_; }

private:
    void acceptNext() {
        if (!acceptor_.is_open()) return;
        acceptor_.async_accept([self = shared_from_this()](boost::system::error_code error, Protocol::socket socket) {
            if (error == boost::asio::error::operation_aborted || !self->acceptor_.is_open()) return;
            if (!error) self->deliver(std::move(socket));
            // Other errors (a client that gave up, no descriptors left) concern one client, not the listener.
            self->acceptNext();
        });
    }

    void deliver(Protocol::socket socket) {
        auto state = std::make_unique<XPCIncomingConnection::State>(
            XPCIncomingConnection::State{std::move(socket), XPCPeerCredentials{}});
        state->peer = XPCPeerCredentials::of(state->socket.native_handle());
        std::lock_guard lock(mutex_);
        if (invalid_ || !onConnection_) return;
        executor_.post([self = shared_from_this(), state = std::move(state)]() mutable {
            ConnectionHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                if (self->invalid_) return;
                handler = self->onConnection_;
            }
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
    Protocol::acceptor acceptor_;  // I/O thread only
};

// MARK: XPCListener

std::variant<std::unique_ptr<XPCListener>, XPCError> XPCListener::listen(const std::string& folder,
                                                                        const std::string& serviceName,
                                                                        Executor& executor,
                                                                        ConnectionHandler onConnection) {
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

    Protocol::acceptor acceptor(ioContext(), Protocol(), fd);
    auto core = std::make_shared<Core>(std::move(acceptor), *path, info.st_dev, info.st_ino, executor,
                                       std::move(onConnection));
    core->start();
    return std::make_unique<XPCListener>(std::move(core));
}

XPCListener::XPCListener(std::shared_ptr<Core> core) : core_(std::move(core)) {}
XPCListener::~XPCListener() { core_->invalidate(); }
void XPCListener::invalidate() { core_->invalidate(); }
const std::string& XPCListener::path() const { return core_->path(); }

}  // namespace harrowmet
