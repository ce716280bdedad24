/*
 * Keeps one copy per user by means of a file lock, and passes the arguments of later copies to the
 * first over a local socket. acquire checks the folder, then tries the lock: the winner binds the
 * socket and gets an object owning both descriptors, a loser sends its request and gets only an
 * outcome. After listen, a thread accepts one connection at a time, checks the sender, answers
 * "ok" and calls the callback. The sender marks the end of its request by closing its writing
 * side.
 */
#include "Application/Support/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {
namespace {

constexpr std::size_t requestLimit = 64 * 1024;
constexpr int requestReadTimeoutMs = 2000;

/// A folder that exists, belongs to this user, is no symbolic link and is closed to others.
bool isPrivateFolder(const std::string& path) {
    // lstat does not follow a link, so a symbolic link fails the S_ISDIR test even when its target
    // would pass. The mask 0077 demands that group and others have no permission at all.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 0077) == 0;
}

/// Makes `path` (0700) when missing; true when it then is a private folder.
bool makePrivateFolder(const std::string& path) {
    // An existing entry is no failure yet; the check below decides whether it is a folder fit for
    // use.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return isPrivateFolder(path);
}

sockaddr_un socketAddress(const std::string& path, bool& fits) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the terminating NUL needs a byte too. When the path does not fit, the
    // address is left without one and must not be used.
    fits = path.size() < sizeof address.sun_path;
    if (fits) std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

/// Reads until the peer closes its side, `limit` bytes or the deadline.
std::optional<std::string> readAll(int fd, std::size_t limit, int timeoutMs) {
    std::string data;
    // One deadline covers the whole read, so a peer sending a byte now and then cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also keeps a negative timeout from poll, which would take it as waiting without end.
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        // End of file is the only success; a timeout, a read error or too much data discards what
        // has arrived.
        if (got == 0) return data;
        data.append(buffer, static_cast<std::size_t>(got));
        if (data.size() > limit) return std::nullopt;
    }
}

bool writeAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process. send may take only part of the data, hence the loop.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

/// Sends the request to the running copy and waits for its "ok".
bool handOver(const std::string& socketPath, const SingleInstance::Request& request) {
    bool fits = false;
    const sockaddr_un address = socketAddress(socketPath, fits);
    if (!fits) return false;
    const auto deadline = std::chrono::steady_clock::now() + SingleInstance::handOverTimeout;
    // The running copy may be between taking the lock and listening: try again for a while.
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // Closing the writing side gives the running copy its end of file; without it, its
            // readAll would run into the timeout and drop the request. The reading side stays open
            // for the answer.
            bool ok = writeAll(fd, encodeInstanceRequest(request)) && ::shutdown(fd, SHUT_WR) == 0;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The answer gets what is left of the same deadline, at least 1 ms. Once connected
            // there is no second try: a missing or different answer is a failure.
            const std::optional<std::string> answer = ok ? readAll(fd, 16, static_cast<int>(std::max<long>(left.count(), 1))) : std::nullopt;
            ::close(fd);
            return answer && *answer == "ok";
        }
        ::close(fd);
        ::usleep(50 * 1000);
    }
    return false;
}

}  // namespace

std::string encodeInstanceRequest(const SingleInstance::Request& request) {
    std::string bytes;
    for (const std::string& argument : request.arguments) {
        bytes += argument;
        bytes += '\0';
    }
    return bytes;
}

std::optional<SingleInstance::Request> decodeInstanceRequest(const std::string& bytes) {
    SingleInstance::Request request;
    // Empty input is valid and means no arguments. Otherwise the final NUL proves that the last
    // argument was not cut short.
    if (!bytes.empty() && bytes.back() != '\0') return std::nullopt;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Always finds a NUL, since the last byte is one. The bytes of "a", NUL, NUL give "a" from
        // 0 to 1, then an empty argument at 2.
        const std::size_t end = bytes.find('\0', at);
        request.arguments.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return request;
}

std::string SingleInstance::defaultFolder() { return folderFor(std::getenv("XDG_RUNTIME_DIR"), "/tmp"); }

std::string SingleInstance::folderFor(const char* runtimeFolder, const std::string& temporaryFolder) {
    // A relative, foreign or open runtime folder is passed over, as is one in which the subfolder
    // cannot be made private.
    if (runtimeFolder && runtimeFolder[0] == '/' && isPrivateFolder(runtimeFolder)) {
        const std::string folder = std::string(runtimeFolder) + "/harrowmet";
        if (makePrivateFolder(folder)) return folder;
    }
    return temporaryFolder + "/harrowmet-" + std::to_string(::getuid());
}

std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& folder,
                                                                                             const Request& request) {
    if (!makePrivateFolder(folder)) return {Outcome::unsafeFolder, nullptr};
    const std::string lockPath = folder + "/instance.lock";
    const std::string socketPath = folder + "/instance.sock";
    // O_NOFOLLOW refuses a symbolic link in the lock file's place. O_CLOEXEC matters for the lock
    // itself: a started program that inherited the descriptor would keep the lock held after this
    // copy ends.
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) return {Outcome::unsafeFolder, nullptr};
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd);
        return {handOver(socketPath, request) ? Outcome::handedOver : Outcome::handOverFailed, nullptr};
    }
    // The lock is ours: a socket left by a copy that ended without cleaning up is stale.
    ::unlink(socketPath.c_str());
    bool fits = false;
    const sockaddr_un address = socketAddress(socketPath, fits);
    // bind fails on a path that already exists, so the old socket is removed first, and only by
    // the holder of the lock. Non-blocking, so that accept4 cannot hang when a client has gone
    // again after poll reported it.
    const int listenFd = fits ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listenFd, 8) != 0) {
        // Still the one copy (the lock says so); later copies just cannot hand their requests over.
        Log::app().warning("Cannot listen for other copies of the application: " + std::string(std::strerror(errno)));
        if (listenFd >= 0) ::close(listenFd);
        // With -1 for the socket, listen does nothing and the destructor leaves the socket path
        // alone.
        return {Outcome::primary, std::unique_ptr<SingleInstance>(new SingleInstance(lockFd, -1, socketPath))};
    }
    return {Outcome::primary, std::unique_ptr<SingleInstance>(new SingleInstance(lockFd, listenFd, socketPath))};
}

SingleInstance::SingleInstance(int lockFd, int listenFd, std::string socketPath)
    : lockFd_(lockFd), listenFd_(listenFd), wakeFd_(::eventfd(0, EFD_CLOEXEC)), socketPath_(std::move(socketPath)) {}

// The thread is woken and joined before any descriptor is closed, so serve never polls a closed or
// reused number. The object must not be destroyed from within onRequest, which runs on the thread
// joined here. The lock file stays on disk: removing it could let two copies lock different files
// of the same name.
SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    // Removed while the lock is still held; later, the path could already belong to the next
    // copy's socket.
    if (listenFd_ >= 0) {
        ::unlink(socketPath_.c_str());
        ::close(listenFd_);
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    ::close(lockFd_);  // gives the lock up
}

void SingleInstance::listen(std::function<void(Request)> onRequest) {
    if (listenFd_ < 0 || wakeFd_ < 0 || thread_.joinable()) return;
    // Set before the thread starts and not changed afterwards, so serve reads it without a mutex.
    onRequest_ = std::move(onRequest);
    thread_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake-up is looked at before the socket, so closing down wins over a waiting
        // connection. The counter is not read back because the loop ends here.
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred peer{};
        socklen_t length = sizeof peer;
        // The kernel supplies these credentials, so the sender cannot state a different user.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
            Log::app().warning("Refused a request from another user's process");
            ::close(fd);
            continue;
        }
        const std::optional<std::string> bytes = readAll(fd, requestLimit, requestReadTimeoutMs);
        const std::optional<Request> request = bytes ? decodeInstanceRequest(*bytes) : std::nullopt;
        // Answered before the callback runs: "ok" means taken, not carried out, and the sender
        // need not wait for the work. A request that cannot be read gets no answer, which handOver
        // reports as failure.
        if (request) writeAll(fd, "ok");
        ::close(fd);
        if (!request) continue;
        // An exception leaving the thread's function would end the whole application.
        try {
            onRequest_(*request);
        } catch (const std::exception& error) {
            Log::app().error(std::string("A request of another copy failed: ") + error.what());
        }
    }
}

}  // namespace harrowmet
