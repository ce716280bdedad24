#pragma once

// What the packet-queue benchmarks share: a private network namespace for the benchmark thread, a
// loopback listener that accepts and closes, a bare NFQUEUE responder (the least any NFQUEUE filter
// can cost) and a loop of new TCP connections timed as a whole and per connect().

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include "Platform/NetworkExtension/NetfilterRules.h"

namespace harrowmet::bench {

/// Moves the calling thread (and the threads it starts later) into a new network namespace with
/// loopback up; back into the original one when it goes.
class PrivateNetworkNamespace {
public:
    PrivateNetworkNamespace() {
        if (::geteuid() != 0) {
            failure_ = "needs root for a private network namespace";
            return;
        }
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            failure_ = "cannot make a network namespace";
            return;
        }
        entered_ = true;
        runCommand({"ip", "link", "set", "lo", "up"});
    }
    ~PrivateNetworkNamespace() {
        if (entered_) ::setns(home_, CLONE_NEWNET);
        if (home_ >= 0) ::close(home_);
    }
    PrivateNetworkNamespace(const PrivateNetworkNamespace&) = delete;
    PrivateNetworkNamespace& operator=(const PrivateNetworkNamespace&) = delete;

    /// Why the namespace could not be made; null when it was.
    const char* failure() const { return failure_; }

private:
    int home_ = -1;
    bool entered_ = false;
    const char* failure_ = nullptr;
};

inline sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

/// Accepts and closes every connection to 127.0.0.1:port on a thread of its own.
class LoopbackListener {
public:
    explicit LoopbackListener(std::uint16_t port) {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const auto address = loopbackAddress(port);
        ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(socket_, 4096);
        thread_ = std::thread([this] {
            while (running_) {
                pollfd p{socket_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) ::close(client);
            }
        });
    }
    ~LoopbackListener() {
        running_ = false;
        thread_.join();
        ::close(socket_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

private:
    int socket_ = -1;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

/// Accepts every queued packet at once, a thread per queue as the service reads them: the least any
/// NFQUEUE filter can cost.
class BareResponder {
public:
    explicit BareResponder(std::uint16_t firstQueue, std::uint16_t queueCount = 1) {
        for (std::uint16_t i = 0; i < queueCount; ++i) lanes_.push_back(std::make_unique<Lane>(std::uint16_t(firstQueue + i), running_));
    }
    ~BareResponder() {
        running_ = false;
        lanes_.clear();
    }
    BareResponder(const BareResponder&) = delete;
    BareResponder& operator=(const BareResponder&) = delete;

    /// Whether every queue was bound (another reader of the same queue, or no netlink, fails it).
    bool ok() const {
        for (const auto& lane : lanes_)
            if (!lane->ok_) return false;
        return true;
    }

private:
    struct Lane {
        Lane(std::uint16_t queue, const std::atomic<bool>& running) : queue_(queue), running_(running) {
            socket_ = mnl_socket_open(NETLINK_NETFILTER);
            if (!socket_ || mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) return;
            char buffer[8192];
            nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, queue);
            nfq_nlmsg_cfg_put_cmd(message, AF_INET, NFQNL_CFG_CMD_BIND);
            ok_ = mnl_socket_sendto(socket_, message, message->nlmsg_len) >= 0;
            message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, queue);
            nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, 128);
            ok_ = mnl_socket_sendto(socket_, message, message->nlmsg_len) >= 0 && ok_;
            thread_ = std::thread([this] { run(); });
        }
        ~Lane() {
            if (thread_.joinable()) thread_.join();
            if (socket_) mnl_socket_close(socket_);
        }
        void run() {
            std::vector<char> buffer(0xffff + 8192);
            while (running_) {
                pollfd p{mnl_socket_get_fd(socket_), POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                int remaining = int(n);
                for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); n > 0 && mnl_nlmsg_ok(message, remaining);
                     message = mnl_nlmsg_next(message, &remaining)) {
                    nlattr* attributes[NFQA_MAX + 1] = {};
                    if (nfq_nlmsg_parse(message, attributes) < 0 || !attributes[NFQA_PACKET_HDR]) continue;
                    const auto* header = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
                    char out[256];
                    nlmsghdr* verdict = nfq_nlmsg_put(out, NFQNL_MSG_VERDICT, queue_);
                    nfq_nlmsg_verdict_put(verdict, int(ntohl(header->packet_id)), NF_ACCEPT);
                    mnl_socket_sendto(socket_, verdict, verdict->nlmsg_len);
                }
            }
        }
        std::uint16_t queue_;
        const std::atomic<bool>& running_;
        mnl_socket* socket_ = nullptr;
        bool ok_ = false;
        std::thread thread_;
    };
    std::atomic<bool> running_{true};
    std::vector<std::unique_ptr<Lane>> lanes_;
};

struct ConnectTimes {
    /// Seconds per connection of the whole loop (socket, connect, close); its inverse is flows per second.
    double perConnection = 0;
    /// Mean seconds of connect() alone.
    double connect = 0;
    bool failed = false;
};

/// What is done, untimed, with a connected socket before it closes; false fails the connection.
using AfterConnect = std::function<bool(int socket)>;

/// One TCP connection to 127.0.0.1:port, closed with a reset (not TIME_WAIT, so the ports stay free);
/// the seconds connect() took, or a negative value when it (or `after`) failed.
inline double connectOnce(std::uint16_t port, const AfterConnect& after = {}) {
    const auto address = loopbackAddress(port);
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto start = std::chrono::steady_clock::now();
    int connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (connected == 0 && after && !after(socket)) connected = -1;
    linger abort{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(socket);
    return connected == 0 ? seconds : -1;
}

/// `count` connections one after another.
inline ConnectTimes connectLoop(std::uint16_t port, int count, const AfterConnect& after = {}) {
    ConnectTimes times;
    double connecting = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const double seconds = connectOnce(port, after);
        if (seconds < 0) {
            times.failed = true;
            return times;
        }
        connecting += seconds;
    }
    times.perConnection = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / count;
    times.connect = connecting / count;
    return times;
}

}  // namespace harrowmet::bench
