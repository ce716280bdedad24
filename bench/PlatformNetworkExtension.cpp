// What the packet queue costs new connections, in one run inside a private network namespace on
// loopback: new TCP flows per second and the mean connect time with no queue rules, with a bare NFQUEUE
// responder that accepts everything, and with the full platform path (verdict cache, socket owner
// from sock_diag and /proc, host name look-up). Needs root; reports the full/bare ratio.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include <benchmark/benchmark.h>

#include "Platform/NetworkExtension/DNSAnswers.h"
#include "Platform/NetworkExtension/NetfilterRules.h"
#include "Platform/NetworkExtension/PacketQueue.h"
#include "Platform/NetworkExtension/SocketOwner.h"

namespace {

using namespace harrowmet;
constexpr std::uint16_t port = 7400;
constexpr int connections = 1500;

/// Accepts every queued packet at once: the least any NFQUEUE filter can cost.
class BareResponder {
public:
    explicit BareResponder(std::uint16_t queue) : queue_(queue) {
        socket_ = mnl_socket_open(NETLINK_NETFILTER);
        mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID);
        char buffer[8192];
        nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, queue);
        nfq_nlmsg_cfg_put_cmd(message, AF_INET, NFQNL_CFG_CMD_BIND);
        mnl_socket_sendto(socket_, message, message->nlmsg_len);
        message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, queue);
        nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, 128);
        mnl_socket_sendto(socket_, message, message->nlmsg_len);
        thread_ = std::thread([this] { run(); });
    }
    ~BareResponder() {
        running_ = false;
        thread_.join();
        mnl_socket_close(socket_);
    }

private:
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
    mnl_socket* socket_ = nullptr;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

/// Connects `connections` times to the loopback listener; the mean seconds per connect.
double connectLoop(int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(socket);
            return -1;
        }
        linger abort{1, 0};  // a reset, not TIME_WAIT: the ports stay free for the next round
        ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(socket);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / count;
}

void BM_NewFlows(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for a private network namespace");
        return;
    }
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 || ::unshare(CLONE_NEWNET) != 0) {
        state.SkipWithError("cannot make a network namespace");
        if (home >= 0) ::close(home);
        return;
    }
    runCommand({"ip", "link", "set", "lo", "up"});
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 4096);
    std::atomic<bool> accepting{true};
    std::thread acceptor([&] {
        while (accepting) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) ::close(client);
        }
    });

    NetfilterRules rules;
    double none = 0, bare = 0, queueOnly = 0, full = 0;
    for (auto _ : state) {
        none = connectLoop(connections);
        rules.install();
        {
            BareResponder responder(rules.configuration().queueNumber);
            bare = connectLoop(connections);
        }
        {
            // The verdict cache alone, no owner look-up: tells the queue's cost from the look-up's.
            auto opened = PacketQueue::open({});
            if (auto* queue = std::get_if<std::unique_ptr<PacketQueue>>(&opened)) {
                (*queue)->start([](const QueuedFlow&) { return PacketVerdict::accept; });
                queueOnly = connectLoop(connections);
                (*queue)->stop();
            }
        }
        {
            auto opened = PacketQueue::open({});
            if (auto* queue = std::get_if<std::unique_ptr<PacketQueue>>(&opened)) {
                DNSAnswerTable answers;
                SocketOwnerLookup owners;
                std::atomic<int> found{0};
                (*queue)->start([&](const QueuedFlow& flow) {
                    if (owners.owner(flow.tuple)) ++found;
                    (void)answers.hostname({flow.tuple.remoteAddress.data(), flow.tuple.addressLength()},
                                           DNSAnswerTable::Clock::now());
                    return PacketVerdict::accept;
                });
                full = connectLoop(connections);
                (*queue)->stop();
                state.counters["ownersFound"] = found.load();
            }
        }
        rules.remove();
    }
    state.counters["noRulesConnectUs"] = none * 1e6;
    state.counters["bareConnectUs"] = bare * 1e6;
    state.counters["queueOnlyConnectUs"] = queueOnly * 1e6;
    state.counters["fullConnectUs"] = full * 1e6;
    state.counters["bareFlowsPerSecond"] = bare > 0 ? 1 / bare : 0;
    state.counters["fullFlowsPerSecond"] = full > 0 ? 1 / full : 0;
    state.counters["fullOverBareRate"] = (bare > 0 && full > 0) ? bare / full : 0;
    accepting = false;
    acceptor.join();
    ::close(listener);
    ::setns(home, CLONE_NEWNET);
    ::close(home);
}
BENCHMARK(BM_NewFlows)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
