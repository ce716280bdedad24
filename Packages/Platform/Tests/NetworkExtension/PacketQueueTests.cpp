#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "NetworkExtension/PrivateNetwork.h"
#include "Platform/NetworkExtension/NetfilterRules.h"
#include "Platform/NetworkExtension/PacketQueue.h"
#include "Platform/NetworkExtension/SocketOwner.h"

namespace harrowmet {
namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_storage loopback(int family, std::uint16_t port) {
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = in6addr_loopback;
    }
    return address;
}

socklen_t lengthOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

Fd listener(int family, std::uint16_t port) {
    Fd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto address = loopback(family, port);
    if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), lengthOf(family)) != 0 || ::listen(socket.fd, 64) != 0)
        throw std::runtime_error("cannot listen");
    return socket;
}

/// Starts a non-blocking connect.
Fd startConnect(int family, std::uint16_t port) {
    Fd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    auto address = loopback(family, port);
    const int rc = ::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), lengthOf(family));
    if (rc != 0 && errno != EINPROGRESS) throw std::runtime_error("connect failed to start");
    return socket;
}

/// The connect's outcome (0 or an errno), or -1 when it has not finished within `milliseconds`.
int connectOutcome(const Fd& socket, int milliseconds) {
    pollfd p{socket.fd, POLLOUT, 0};
    if (::poll(&p, 1, milliseconds) <= 0) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

/// Waits for a condition a packet's arrival makes true; bounded.
template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

struct Rules {
    NetfilterRules rules;
    std::string error;
    Rules() {
        auto installed = rules.install();
        if (auto* failed = std::get_if<std::string>(&installed)) error = *failed;
    }
    ~Rules() { rules.remove(); }
};

/// The queues the default rules feed, with verdicts kept per sending socket.
std::unique_ptr<PacketQueue> openQueue(std::string& error) {
    PacketQueue::Options options;
    options.queueCount = NetfilterRulesConfiguration().queueCount;
    options.socketOf = [](const PacketTuple& tuple, std::optional<std::uint32_t>) -> std::optional<std::uint64_t> {
        if (auto socket = findSocket(tuple)) return socket->inode;
        return std::nullopt;
    };
    auto opened = PacketQueue::open(std::move(options));
    if (auto* failed = std::get_if<std::string>(&opened)) {
        error = *failed;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<PacketQueue>>(opened));
}

TEST(PacketQueue, BypassAcceptAndRefuseWithTheOwnerFound) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        Rules rules;
        if (!rules.error.empty()) return "rules: " + rules.error;
        auto server4 = listener(AF_INET, 7001);
        auto server6 = listener(AF_INET6, 7001);

        // No reader on the queue: traffic passes.
        if (int outcome = connectOutcome(startConnect(AF_INET, 7001), 5000); outcome != 0)
            return "bypass connect: " + std::to_string(outcome);

        std::string error;
        auto queue = openQueue(error);
        if (!queue) return "queue: " + error;
        std::mutex mutex;
        std::vector<QueuedFlow> seen;
        std::vector<std::optional<SocketOwner>> owners;
        PacketVerdict answer = PacketVerdict::accept;
        SocketOwnerLookup lookup;
        queue->start([&](const QueuedFlow& flow) {
            auto owner = lookup.owner(flow.tuple);
            std::lock_guard lock(mutex);
            seen.push_back(flow);
            owners.push_back(owner);
            return answer;
        });
        for (int family : {AF_INET, AF_INET6}) {
            if (int outcome = connectOutcome(startConnect(family, 7001), 5000); outcome != 0)
                return "accepted connect: " + std::to_string(outcome);
        }
        {
            std::lock_guard lock(mutex);
            if (seen.size() != 2) return "flows seen: " + std::to_string(seen.size());
            if (seen[0].tuple.remotePort != 7001 || seen[0].tuple.protocol != IPPROTO_TCP || seen[1].tuple.family != AF_INET6)
                return "wrong tuple";
            if (seen[0].uid != 0u) return "uid not reported";
            for (const auto& owner : owners)
                if (!owner || owner->pid != ::getpid() || owner->uid != 0 || owner->startTime != processStartTime(::getpid()))
                    return "owner not found";
            answer = PacketVerdict::refuse;
        }
        // Refused: the reset comes at once, so the connect fails instead of retrying its SYN.
        for (int family : {AF_INET, AF_INET6}) {
            if (int outcome = connectOutcome(startConnect(family, 7001), 5000); outcome != ECONNREFUSED)
                return "refused connect: " + std::to_string(outcome);
        }
        // A refused UDP flow gets a port unreachable: the connected socket reports it on its next read.
        {
            Fd refusedUdp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            auto target = loopback(AF_INET, 7009);
            Fd server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            ::bind(server.fd, reinterpret_cast<sockaddr*>(&target), sizeof(sockaddr_in));
            ::connect(refusedUdp.fd, reinterpret_cast<sockaddr*>(&target), sizeof(sockaddr_in));
            (void)!::send(refusedUdp.fd, "x", 1, 0);
            pollfd p{refusedUdp.fd, POLLIN, 0};
            ::poll(&p, 1, 5000);
            char byte;
            if (::recv(refusedUdp.fd, &byte, 1, MSG_DONTWAIT) != -1 || errno != ECONNREFUSED) return "udp not refused";
            pollfd s{server.fd, POLLIN, 0};
            if (::poll(&s, 1, 0) != 0) return "refused datagram delivered";
        }
        // UDP: the owner is found too (sock_diag with the ends swapped).
        {
            std::lock_guard lock(mutex);
            answer = PacketVerdict::accept;
        }
        Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        auto target = loopback(AF_INET, 7002);
        ::sendto(udp.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&target), sizeof(sockaddr_in));
        if (!eventually([&] {
                std::lock_guard lock(mutex);
                return seen.size() == 6;
            }))
            return "udp flow not seen";
        std::lock_guard lock(mutex);
        if (seen.back().tuple.protocol != IPPROTO_UDP || !owners.back() || owners.back()->pid != ::getpid())
            return "udp owner not found";
        return "";
    });
}

TEST(PacketQueue, HeldFlowWaitsWithItsFurtherPacketsWhileOthersGoOn) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        Rules rules;
        if (!rules.error.empty()) return "rules: " + rules.error;
        auto server = listener(AF_INET, 7003);
        auto other = listener(AF_INET, 7004);
        std::string error;
        auto queue = openQueue(error);
        if (!queue) return "queue: " + error;
        std::atomic<std::uint64_t> heldTcp{0}, heldUdp{0};
        std::atomic<int> calls{0};
        queue->start([&](const QueuedFlow& flow) {
            ++calls;
            if (flow.tuple.remotePort == 7003) heldTcp = flow.identifier;
            else if (flow.tuple.remotePort == 7005) heldUdp = flow.identifier;
            else return PacketVerdict::accept;
            return PacketVerdict::hold;
        });
        // A held SYN is not retransmitted while the kernel still holds it; the connect just waits.
        auto held = startConnect(AF_INET, 7003);
        if (!eventually([&] { return queue->heldPacketCount() == 1; })) return "syn not held";
        if (connectOutcome(held, 0) != -1) return "held connect finished";
        if (int outcome = connectOutcome(startConnect(AF_INET, 7004), 5000); outcome != 0) return "other flow stalled";

        // Further packets of a held flow (UDP: each is new to conntrack until the first passes) wait
        // under the same decision without reaching the handler again.
        Fd udpServer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        auto udpAddress = loopback(AF_INET, 7005);
        if (::bind(udpServer.fd, reinterpret_cast<sockaddr*>(&udpAddress), sizeof(sockaddr_in)) != 0) return "udp bind";
        Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ::connect(udp.fd, reinterpret_cast<sockaddr*>(&udpAddress), sizeof(sockaddr_in));
        (void)!::send(udp.fd, "a", 1, 0);
        (void)!::send(udp.fd, "b", 1, 0);
        if (!eventually([&] { return queue->heldPacketCount() == 3; })) return "udp packets not held together";
        if (calls != 3) return "handler calls: " + std::to_string(calls.load());

        queue->resume(heldTcp, true);
        if (int outcome = connectOutcome(held, 5000); outcome != 0) return "resumed connect: " + std::to_string(outcome);
        queue->resume(heldUdp, true);
        std::string received;
        for (int i = 0; i < 2; ++i) {
            pollfd p{udpServer.fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return "udp datagram not released";
            char byte;
            if (::recv(udpServer.fd, &byte, 1, 0) == 1) received += byte;
        }
        if (received != "ab") return "released: " + received;
        if (queue->heldPacketCount() != 0) return "packets still held";
        queue->resume(heldTcp, false);  // a second resume is ignored
        return "";
    });
}

/// A child process that, each time it is told, connects from local port `from` to 127.0.0.1:`to` and
/// writes back the outcome (0, an errno, or 255 when it did not finish), closing with a reset so the
/// port is free again at once. Ended by its pid.
class TurnTaker {
public:
    TurnTaker(std::uint16_t from, std::uint16_t to) {
        int command[2], result[2];
        if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(command[1]);
            ::close(result[0]);
            char go;
            while (::read(command[0], &go, 1) == 1) {
                const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                int on = 1;
                ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                sockaddr_in local{};
                local.sin_family = AF_INET;
                local.sin_port = htons(from);
                local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                sockaddr_in remote = local;
                remote.sin_port = htons(to);
                unsigned char outcome = 255;
                if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                    outcome = 254;
                } else if (::connect(socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
                    outcome = 0;
                } else if (errno == EINPROGRESS) {
                    pollfd p{socket, POLLOUT, 0};
                    if (::poll(&p, 1, 3000) == 1) {
                        int error = 0;
                        socklen_t length = sizeof error;
                        ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
                        outcome = static_cast<unsigned char>(error);
                    }
                }
                linger abort{1, 0};
                ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(socket);
                if (::write(result[1], &outcome, 1) != 1) break;
            }
            ::_exit(0);
        }
        ::close(command[0]);
        ::close(result[1]);
        command_ = command[1];
        result_ = result[0];
    }
    ~TurnTaker() {
        if (command_ >= 0) ::close(command_);
        if (result_ >= 0) ::close(result_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    /// The outcome of one connect; -1 when the child did not answer.
    int take() {
        unsigned char outcome = 0;
        if (::write(command_, "g", 1) != 1) return -1;
        pollfd p{result_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1 || ::read(result_, &outcome, 1) != 1) return -1;
        return outcome;
    }

private:
    pid_t pid_ = -1;
    int command_ = -1;
    int result_ = -1;
};

// A verdict belongs to its connection: another program's connection from the same local port to the
// same address gets a decision of its own, never the verdict kept for the one before.
TEST(PacketQueue, ProgramsTakingTurnsOnOneLocalPortAreEachDecided) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        // Before any thread starts here.
        TurnTaker blocked(7020, 7021), allowed(7020, 7021);
        if (blocked.pid() <= 0 || allowed.pid() <= 0) return "fork";
        Rules rules;
        if (!rules.error.empty()) return "rules: " + rules.error;
        auto server = listener(AF_INET, 7021);
        // Made before the queue, so that they outlive its reader threads.
        SocketOwnerLookup lookup;
        std::atomic<int> decisions{0};
        std::string error;
        auto queue = openQueue(error);
        if (!queue) return "queue: " + error;
        queue->start([&](const QueuedFlow& flow) {
            ++decisions;
            const auto owner = flow.socket ? lookup.ownerOfInode(*flow.socket, flow.uid.value_or(0)) : std::nullopt;
            return owner && owner->pid == allowed.pid() ? PacketVerdict::accept : PacketVerdict::refuse;
        });
        for (int turn = 0; turn < 6; ++turn) {
            if (int outcome = allowed.take(); outcome != 0) return "turn " + std::to_string(turn) + ": allowed program: " + std::to_string(outcome);
            if (int outcome = blocked.take(); outcome != ECONNREFUSED)
                return "turn " + std::to_string(turn) + ": blocked program: " + std::to_string(outcome);
        }
        if (decisions != 12) return "decisions: " + std::to_string(decisions.load());
        return "";
    });
}

// Work a handler leaves for after the verdict runs on its reader once the packet is answered (the
// connection completes while it waits), a failing one changes no verdict, and outside a handler it
// runs at once.
TEST(PacketQueue, WorkLeftForAfterTheVerdictRunsOnceThePacketIsAnswered) {
    int ranAtOnce = 0;
    PacketQueue::afterVerdict([&] { ++ranAtOnce; });
    PacketQueue::afterVerdict([] { throw std::runtime_error("dropped"); });
    EXPECT_EQ(ranAtOnce, 1);
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        Rules rules;
        if (!rules.error.empty()) return "rules: " + rules.error;
        auto server = listener(AF_INET, 7030);
        std::string error;
        auto queue = openQueue(error);
        if (!queue) return "queue: " + error;
        std::atomic<bool> connected{false};
        std::atomic<int> ranAfter{0}, ranBefore{0};
        std::atomic<bool> refuse{false};
        std::thread::id handlerThread, workThread;
        std::mutex mutex;
        queue->start([&](const QueuedFlow&) {
            {
                std::lock_guard lock(mutex);
                handlerThread = std::this_thread::get_id();
            }
            PacketQueue::afterVerdict([] { throw std::runtime_error("a record that fails"); });
            PacketQueue::afterVerdict([&] {
                {
                    std::lock_guard lock(mutex);
                    workThread = std::this_thread::get_id();
                }
                // The connect completes only once the verdict is out; bounded wait.
                if (eventually([&] { return connected.load(); })) ++ranAfter;
                else ++ranBefore;
            });
            return refuse ? PacketVerdict::refuse : PacketVerdict::accept;
        });
        {
            auto client = startConnect(AF_INET, 7030);
            if (int outcome = connectOutcome(client, 5000); outcome != 0) return "accepted connect: " + std::to_string(outcome);
            connected = true;
            if (!eventually([&] { return ranAfter + ranBefore == 1; })) return "the work left for later never ran";
            if (ranBefore != 0) return "the work ran before the verdict went out";
        }
        {
            std::lock_guard lock(mutex);
            if (handlerThread != workThread) return "the work ran on another thread than the handler";
        }
        // The failing work before it changed nothing; nor does it for a refusal.
        connected = false;
        refuse = true;
        auto refused = startConnect(AF_INET, 7030);
        if (int outcome = connectOutcome(refused, 5000); outcome != ECONNREFUSED) return "refused connect: " + std::to_string(outcome);
        connected = true;
        if (!eventually([&] { return ranAfter == 2; })) return "the work after a refusal";
        return "";
    });
}

// A full verdict table is scanned for verdicts that ran out only once one can have: while none has
// (flows still being decided, or all decided within the verdict lifetime) a new flow costs no scan
// and is decided as before, only not kept; once the first kept verdict runs out, a new flow is kept again.
TEST(PacketQueue, FullVerdictTableIsScannedOnlyOnceAVerdictRunsOut) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        // One queue, so that every flow here meets the same table.
        NetfilterRulesConfiguration configuration;
        configuration.queueCount = 1;
        NetfilterRules rules(configuration);
        const auto installed = rules.install();
        if (auto* failed = std::get_if<std::string>(&installed)) return "rules: " + *failed;
        struct Removal {
            NetfilterRules& rules;
            ~Removal() { rules.remove(); }
        } removal{rules};
        // Bound servers that never answer: each datagram of a client stays new to conntrack and is queued.
        constexpr std::uint16_t heldPort = 7041, acceptedPort = 7042, refusedPort = 7043;
        std::vector<Fd> servers;
        for (std::uint16_t port : {heldPort, acceptedPort, refusedPort}) {
            servers.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            auto address = loopback(AF_INET, port);
            if (::bind(servers.back().fd, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)) != 0) return "udp bind";
        }
        auto received = [&](std::size_t server) {
            int count = 0;
            char byte;
            while (::recv(servers[server].fd, &byte, 1, 0) == 1) ++count;
            return count;
        };

        PacketQueue::Options options;
        options.queueCount = 1;
        options.cacheCapacity = 3;
        // Long enough that the table is surely full of live verdicts while it is checked on a loaded machine.
        options.verdictLifetime = std::chrono::seconds(3);
        options.socketOf = [](const PacketTuple& tuple, std::optional<std::uint32_t>) -> std::optional<std::uint64_t> {
            if (auto socket = findSocket(tuple)) return socket->inode;
            return std::nullopt;
        };
        auto opened = PacketQueue::open(std::move(options));
        if (auto* failed = std::get_if<std::string>(&opened)) return "queue: " + *failed;
        auto& queue = std::get<std::unique_ptr<PacketQueue>>(opened);
        std::atomic<int> decisions{0};
        std::atomic<std::uint64_t> held{0};
        queue->start([&](const QueuedFlow& flow) {
            ++decisions;
            if (flow.tuple.remotePort == heldPort) {
                held = flow.identifier;  // after the count
                return PacketVerdict::hold;
            }
            return flow.tuple.remotePort == refusedPort ? PacketVerdict::refuse : PacketVerdict::accept;
        });
        std::vector<Fd> clients;
        auto client = [&](std::uint16_t port) -> int {
            clients.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            auto address = loopback(AF_INET, port);
            ::connect(clients.back().fd, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
            return clients.back().fd;
        };
        // Two datagrams of a new flow to the accepting server; how many decisions they took.
        auto twoAccepted = [&](int& took) -> std::string {
            const int before = decisions;
            const int fd = client(acceptedPort);
            int got = 0;
            for (int i = 0; i < 2; ++i) {
                (void)!::send(fd, "x", 1, 0);
                if (!eventually([&] { return (got += received(1)) == i + 1; })) return "accepted datagram not delivered";
            }
            took = decisions - before;
            return "";
        };

        // The table fills: one flow still being decided, two accepted and kept.
        (void)!::send(client(heldPort), "h", 1, 0);
        // The packet is held before the handler is done with it: both, so that its decision is counted.
        if (!eventually([&] { return queue->heldPacketCount() == 1 && held != 0; })) return "held flow not held";
        for (int i = 0; i < 2; ++i) {
            int took = 0;
            if (auto failed = twoAccepted(took); !failed.empty()) return failed;
            if (took != 1) return "a kept flow took decisions: " + std::to_string(took);
        }
        // Full, nothing run out: each further datagram is decided on its own, as before, without a scan.
        {
            int took = 0;
            if (auto failed = twoAccepted(took); !failed.empty()) return failed;
            if (took != 2) return "a flow beyond the table took decisions: " + std::to_string(took);
            // Not connected: the unreachable the refusal brings back does not fail the second send.
            clients.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const auto refused = loopback(AF_INET, refusedPort);
            const int before = decisions;
            for (int i = 0; i < 2; ++i) {
                (void)!::sendto(clients.back().fd, "r", 1, 0, reinterpret_cast<const sockaddr*>(&refused), sizeof(sockaddr_in));
                if (!eventually([&] { return decisions == before + i + 1; })) return "refused flow not decided";
            }
            if (received(2) != 0) return "refused datagram delivered";
        }
        if (const auto sweeps = queue->sweepCount(); sweeps != 0) return "scans with nothing run out: " + std::to_string(sweeps);

        // Once the kept verdicts run out, a new flow is kept again; the held flow stays.
        int took = 0;
        bool kept = false;
        for (int attempt = 0; attempt < 600 && !kept; ++attempt) {
            if (auto failed = twoAccepted(took); !failed.empty()) return failed;
            kept = took == 1;
            if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!kept) return "no flow kept after the verdicts ran out";
        if (queue->sweepCount() == 0) return "kept without a scan";
        if (queue->heldPacketCount() != 1) return "held flow swept";
        queue->resume(held, true);
        if (!eventually([&] { return received(0) == 1; })) return "held datagram not released";
        return "";
    });
}

TEST(PacketQueue, TupleOfEchoRequestsAndUDPLite) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> packet;
        int protocol;
        std::uint16_t localPort, remotePort;
    };
    std::vector<std::uint8_t> v6Echo(40, 0);
    v6Echo[0] = 0x60;
    v6Echo[6] = IPPROTO_ICMPV6;
    v6Echo.insert(v6Echo.end(), {128, 0, 0, 0, 0x12, 0x34, 0, 1});
    const std::vector<Case> cases{
        {"echo request: its identifier", {0x45, 0, 0, 28, 0, 0, 0x40, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 8, 0, 0, 0, 0x00, 0x2a, 0, 1}, IPPROTO_ICMP, 42, 0},
        {"echo reply: none", {0x45, 0, 0, 28, 0, 0, 0x40, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0, 0, 0, 0, 0x00, 0x2a, 0, 1}, IPPROTO_ICMP, 0, 0},
        {"UDP-Lite: ports", {0x45, 0, 0, 28, 0, 0, 0x40, 0, 64, 136, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0x1f, 0x90, 0, 53, 0, 8, 0, 0}, IPPROTO_UDPLITE, 8080, 53},
        {"ICMPv6 echo request", v6Echo, IPPROTO_ICMPV6, 0x1234, 0},
    };
    for (const auto& c : cases) {
        const auto tuple = packetTuple(c.packet);
        ASSERT_TRUE(tuple) << c.what;
        EXPECT_EQ(tuple->protocol, c.protocol) << c.what;
        EXPECT_EQ(tuple->localPort, c.localPort) << c.what;
        EXPECT_EQ(tuple->remotePort, c.remotePort) << c.what;
    }
}

TEST(PacketQueue, TupleOfCutShortPackets) {
    std::vector<std::uint8_t> v4{0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0x1f, 0x90, 0, 80};
    auto tuple = packetTuple(v4);
    ASSERT_TRUE(tuple);
    EXPECT_EQ(tuple->localPort, 8080);
    EXPECT_EQ(tuple->remotePort, 80);
    EXPECT_EQ(tuple->remoteAddress[3], 2);
    for (std::size_t length = 0; length < v4.size(); ++length) {
        auto prefix = std::make_unique<std::uint8_t[]>(length + 1);
        std::copy_n(v4.begin(), length, prefix.get());
        auto cut = packetTuple({prefix.get(), length});
        if (length < 20) EXPECT_FALSE(cut);
        else EXPECT_EQ(cut->remotePort, 0) << length;
    }
}

}  // namespace
}  // namespace harrowmet
