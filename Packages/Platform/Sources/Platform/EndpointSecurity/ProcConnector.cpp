#include "Platform/EndpointSecurity/ProcConnector.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace harrowmet {

namespace {

bool sameNamespace(const char* ours, const char* initial) {
    struct stat a {};
    struct stat b {};
    if (::stat(ours, &a) != 0 || ::stat(initial, &b) != 0) return true;  // cannot tell: try
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

}  // namespace

bool ProcConnector::inInitialNamespaces() {
    return sameNamespace("/proc/self/ns/net", "/proc/1/ns/net") && sameNamespace("/proc/self/ns/pid", "/proc/1/ns/pid");
}

std::variant<ProcConnector, ProcConnector::Unavailable> ProcConnector::open() {
    if (!inInitialNamespaces()) {
        return Unavailable{true, KernelClientError{KernelClientError::Kind::unsupported, "proc connector", 0,
                                                   "the proc connector sends no process events outside the initial "
                                                   "network and PID namespaces"}};
    }
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (fd < 0) {
        const int error = errno;
        return Unavailable{error == EPROTONOSUPPORT, KernelClientError::of("proc connector socket", error)};
    }
    ProcConnector connector(fd);
    // A large buffer: fork storms must not overflow it between two drains.
    const int size = 4 * 1024 * 1024;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    address.nl_pid = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Unavailable{false, KernelClientError::of("proc connector bind", errno)};

    // nlmsghdr, cn_msg (whose data member is flexible) and the operation, laid out by hand.
    alignas(nlmsghdr) std::array<char, NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))> request{};
    nlmsghdr header{};
    header.nlmsg_len = request.size();
    header.nlmsg_type = NLMSG_DONE;
    header.nlmsg_pid = static_cast<__u32>(::getpid());
    cn_msg message{};
    message.id.idx = CN_IDX_PROC;
    message.id.val = CN_VAL_PROC;
    message.len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + NLMSG_HDRLEN, &message, sizeof message);
    std::memcpy(request.data() + NLMSG_LENGTH(sizeof(cn_msg)), &op, sizeof op);
    if (::send(fd, request.data(), request.size(), 0) < 0) {
        const int error = errno;
        // The connector lives in the initial network namespace only; elsewhere nobody takes the request.
        if (error == ECONNREFUSED) {
            return Unavailable{true, KernelClientError{KernelClientError::Kind::unsupported, "proc connector", error,
                                                       "the proc connector exists only in the initial network namespace"}};
        }
        return Unavailable{false, KernelClientError::of("proc connector listen", error)};
    }

    // Outside the initial namespaces the socket opens and listens but nothing ever arrives (or the
    // pids are not ours). Only a probe tells: a child of our own must be seen to fork and exit.
    if (!connector.hears()) {
        return Unavailable{true, KernelClientError{KernelClientError::Kind::unsupported, "proc connector", 0,
                                                   "the proc connector sends no process events here (outside the "
                                                   "initial network and PID namespaces)"}};
    }
    return connector;
}

bool ProcConnector::hears() {
    const pid_t child = ::fork();
    if (child < 0) return true;  // cannot probe: assume it works, as it does on a plain host
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        for (const ProcEvent& event : drain().events) {
            if ((event.kind == ProcEvent::Kind::fork && event.childProcessID == child) ||
                (event.kind == ProcEvent::Kind::exit && event.processID == child))
                return true;
        }
    }
    return false;
}

ProcConnector::ProcConnector(ProcConnector&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProcConnector& ProcConnector::operator=(ProcConnector&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ProcConnector::~ProcConnector() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<ProcEvent> ProcConnector::parse(const void* data, std::size_t length) {
    if (length < NLMSG_LENGTH(sizeof(cn_msg))) return std::nullopt;
    nlmsghdr header{};
    std::memcpy(&header, data, sizeof header);
    if (header.nlmsg_len > length || header.nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg)) || header.nlmsg_type != NLMSG_DONE)
        return std::nullopt;
    // Copied out: the datagram buffer promises no alignment for the structures inside.
    cn_msg message{};
    std::memcpy(&message, static_cast<const char*>(data) + NLMSG_HDRLEN, sizeof message);
    if (message.id.idx != CN_IDX_PROC || message.id.val != CN_VAL_PROC) return std::nullopt;
    const std::size_t available = header.nlmsg_len - NLMSG_LENGTH(sizeof(cn_msg));
    proc_event event{};
    std::memcpy(&event, static_cast<const char*>(data) + NLMSG_LENGTH(sizeof(cn_msg)), std::min(available, sizeof event));
    const std::size_t payload = offsetof(proc_event, event_data);
    switch (event.what) {
        case proc_event::PROC_EVENT_FORK:
            if (available < payload + sizeof event.event_data.fork) return std::nullopt;
            return ProcEvent{ProcEvent::Kind::fork, event.event_data.fork.parent_pid, event.event_data.fork.parent_tgid,
                             event.event_data.fork.child_pid, event.event_data.fork.child_tgid};
        case proc_event::PROC_EVENT_EXEC:
            if (available < payload + sizeof event.event_data.exec) return std::nullopt;
            return ProcEvent{ProcEvent::Kind::exec, event.event_data.exec.process_pid,
                             event.event_data.exec.process_tgid, 0, 0};
        case proc_event::PROC_EVENT_EXIT:
            if (available < payload + sizeof event.event_data.exit) return std::nullopt;
            return ProcEvent{ProcEvent::Kind::exit, event.event_data.exit.process_pid,
                             event.event_data.exit.process_tgid, 0, 0};
        default: return std::nullopt;
    }
}

ProcConnector::Batch ProcConnector::drain() {
    Batch batch;
    // Each event is a datagram of its own (under 100 bytes): a busy machine's forks, execs and exits are
    // taken many to a system call, not one each.
    constexpr unsigned slots = 64;
    constexpr std::size_t slotBytes = 512;
    alignas(nlmsghdr) std::array<char, slots * slotBytes> buffer;
    std::array<iovec, slots> parts{};
    std::array<mmsghdr, slots> messages{};
    for (;;) {
        for (unsigned i = 0; i < slots; ++i) {
            parts[i] = iovec{buffer.data() + i * slotBytes, slotBytes};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int received = ::recvmmsg(fd_, messages.data(), slots, MSG_DONTWAIT, nullptr);
        if (received < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                batch.lost = true;
                continue;
            }
            break;  // EAGAIN: all read
        }
        if (received == 0) break;
        for (int i = 0; i < received; ++i) {
            // A datagram cut short by its slot holds no event we could trust.
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
            // One datagram may hold several netlink messages.
            auto remaining = static_cast<int>(messages[i].msg_len);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data() + i * slotBytes);
                 NLMSG_OK(header, static_cast<unsigned>(remaining)); header = NLMSG_NEXT(header, remaining)) {
                if (auto event = parse(header, header->nlmsg_len)) batch.events.push_back(*event);
            }
        }
        // Fewer than asked: the socket was empty, or the kernel keeps the error that stopped the receive
        // (lost news) for the next one, which reports it before any datagram. Another receive now would
        // only tell what the next drain tells first: news lost after this drain's datagrams, whose
        // events come after every event returned here.
        if (static_cast<unsigned>(received) < slots) break;
    }
    return batch;
}

}  // namespace harrowmet
