/*
 * Drives a packet-queue flow source with real loopback sockets inside a private network namespace
 * and checks what it reports and enforces. One handler records each flow under a mutex and answers
 * with a shared atomic verdict, so the test can switch from allow to drop to pause while the
 * source keeps running. The DNS exchange has to come first, since the later TCP flows are expected
 * to carry the name it taught. The test body returns a string naming the failed step, or an empty
 * one when every check held.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "../../../Platform/Tests/NetworkExtension/PrivateNetwork.h"
#include "NetworkFilterKit/Source/PacketQueueFlowSource.h"
#include "NetworkFilterTestSupport.h"

namespace harrowmet {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Network byte order: port 7100 is 0x1bbc and goes out as the bytes 1b, bc.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

/// 0 when connected, an errno when refused, -1 when not finished within `milliseconds`.
int connectTo(int socket, std::uint16_t port, int milliseconds) {
    auto address = loopback(port);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return 0;
    pollfd p{socket, POLLOUT, 0};
    // A non-blocking connect normally returns before the handshake ends, so the wait happens here.
    // A timeout and a failed poll both give -1.
    if (::poll(&p, 1, milliseconds) <= 0) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// Waits for a connect that connectTo already started; calling connectTo again would issue a second
// connect on the same socket.
int finishConnect(int socket, int milliseconds) {
    pollfd p{socket, POLLOUT, 0};
    if (::poll(&p, 1, milliseconds) <= 0) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

TEST(PacketQueueFlowSource, FlowsCarryOwnerEndpointAndHostNameAndTakeTheirVerdicts) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        auto opened = PacketQueueFlowSource::open({});
        if (auto* error = std::get_if<std::string>(&opened)) return *error;
        auto source = std::get<std::shared_ptr<PacketQueueFlowSource>>(opened);
        std::mutex mutex;
        std::vector<FilterFlow> flows;
        // Atomic because the handler reads it while the test body changes it between phases.
        std::atomic<int> answer{int(NewFlowVerdict::allow)};
        source->start([&](const FilterFlow& flow) {
            std::lock_guard lock(mutex);
            flows.push_back(flow);
            return NewFlowVerdict(answer.load());
        });
        // Stops the source on every return path. It is declared after the mutex, the flows and the
        // answer, so it is destroyed before them and the handler's references stay valid until the
        // stop.
        struct Stop {
            PacketQueueFlowSource& source;
            ~Stop() { source.stop(); }
        } stopAtEnd{*source};

        // A local resolver names 127.0.0.1 "service.test" before the connection, answering the client's query.
        const std::vector<std::uint8_t> query{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                              7, 's', 'e', 'r', 'v', 'i', 'c', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
        // Same id and question as the query, plus one answer: 0xc0, 12 points back to the name at
        // offset 12, followed by type A, class IN, a 30 second lifetime and the four bytes of
        // 127.0.0.1.
        const std::vector<std::uint8_t> reply{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,
                                              7, 's', 'e', 'r', 'v', 'i', 'c', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1,
                                              0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 127, 0, 0, 1};
        const int resolver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto resolverAddress = loopback(53);
        ::bind(resolver, reinterpret_cast<sockaddr*>(&resolverAddress), sizeof resolverAddress);
        const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A fixed port, so the resolver knows where to send its reply.
        auto clientAddress = loopback(7153);
        ::bind(client, reinterpret_cast<sockaddr*>(&clientAddress), sizeof clientAddress);
        ::sendto(client, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&resolverAddress), sizeof resolverAddress);
        pollfd asked{resolver, POLLIN, 0};
        std::uint8_t received[512];
        if (::poll(&asked, 1, 5000) != 1 || ::recv(resolver, received, sizeof received, 0) <= 0) return "dns query not delivered";
        ::sendto(resolver, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&clientAddress), sizeof clientAddress);
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return "dns reply not delivered";
        ::close(resolver);
        ::close(client);

        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto serverAddress = loopback(7100);
        int on = 1;
        ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Nothing accepts these connections, so they stay in the backlog; 256 leaves room for up
        // to 100 attempts below and the resumed one.
        if (::bind(server, reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress) != 0 || ::listen(server, 256) != 0)
            return "listen";

        std::string failure;
        // The DNS reply reaches the log reader on its own thread: wait for the name, bounded.
        for (int attempt = 0; attempt < 100; ++attempt) {
            // Each attempt needs a new connection, because a flow already copied into the list
            // does not gain a name later.
            const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const int outcome = connectTo(socket, 7100, 5000);
            ::close(socket);
            if (outcome != 0) return "allowed connect: " + std::to_string(outcome) + " after " + std::to_string(attempt) + " attempts";
            std::lock_guard lock(mutex);
            if (flows.back().remoteHostname) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        {
            std::lock_guard lock(mutex);
            const auto& flow = flows.back();
            if (flow.remoteHostname != "service.test") return "host name missing";
            // The endpoint holds the port in host order, unlike the sockaddr.
            const FlowEndpoint expected{std::array<std::uint8_t, 4>{127, 0, 0, 1}, 7100};
            if (flow.remoteFlowEndpoint != expected) return "endpoint";
            if (flow.socketProtocol != IPPROTO_TCP || !flow.isSocketFlow || flow.direction != FlowDirection::outbound)
                return "kind";
            const auto start = processStartTime(::getpid());
            // The expected token is built from the pid and the low 32 bits of the start time
            // alone, so the exec generation is taken out of the reported one before comparing.
            if (!start || testing::withoutExecGeneration(flow.sourceAppAuditToken) != FilterFlow::auditToken(::getpid(), std::uint32_t(*start)) ||
                flow.sourceProcessAuditToken != flow.sourceAppAuditToken)
                return "owner token";
        }

        answer = int(NewFlowVerdict::drop);
        {
            const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const int outcome = connectTo(socket, 7100, 5000);
            ::close(socket);
            // The refusal has to be active: packets silently discarded would run into the timeout
            // and give -1 instead.
            if (outcome != ECONNREFUSED) return "dropped connect: " + std::to_string(outcome);
        }

        answer = int(NewFlowVerdict::pause);
        const int paused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // The 300 ms must pass without an outcome. A failure is stored, not returned, so the flow
        // is still resumed and the sockets are closed.
        if (connectTo(paused, 7100, 300) != -1) failure = "paused connect finished";
        std::uint64_t identifier;
        {
            std::lock_guard lock(mutex);
            // The paused connection is the latest one made, so its flow is taken from the end of
            // the list.
            identifier = flows.back().identifier;
        }
        source->resumeFlow(identifier, NewFlowVerdict::allow);
        // Keeps an earlier failure, which would otherwise be overwritten by its consequence.
        if (failure.empty() && finishConnect(paused, 5000) != 0) failure = "resumed connect failed";
        ::close(paused);
        ::close(server);
        return failure;
    });
}

}  // namespace
}  // namespace harrowmet
