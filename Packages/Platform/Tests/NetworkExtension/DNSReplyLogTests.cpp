#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "NetworkExtension/PrivateNetwork.h"
#include "Platform/NetworkExtension/DNSReplyLog.h"
#include "Platform/NetworkExtension/NetfilterRules.h"

namespace harrowmet {
namespace {

TEST(DNSReplyLog, RepliesFromPort53FillTheTable) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        NetfilterRules rules;
        struct Removal {
            NetfilterRules& rules;
            ~Removal() { rules.remove(); }
        } removal{rules};
        const auto installed = rules.install();
        if (auto* error = std::get_if<std::string>(&installed)) return "rules: " + *error;
        auto table = std::make_shared<DNSAnswerTable>();
        auto opened = DNSReplyLog::open(rules.configuration().dnsLogGroup, table);
        if (auto* error = std::get_if<std::string>(&opened)) return "log: " + *error;
        auto& log = *std::get<std::unique_ptr<DNSReplyLog>>(opened);
        log.start();

        // A small resolver's answer: example.test A 10.1.2.3.
        const std::vector<std::uint8_t> reply{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,
                                              7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1,
                                              0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 10, 1, 2, 3};
        const int resolver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        ::bind(resolver, reinterpret_cast<sockaddr*>(&address), sizeof address);
        address.sin_port = htons(7053);
        ::bind(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::sendto(resolver, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const std::vector<std::uint8_t> wanted{10, 1, 2, 3};
        std::optional<std::string> name;
        for (int i = 0; i < 500 && !name; ++i) {
            name = table->hostname(wanted, DNSAnswerTable::Clock::now());
            if (!name) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(resolver);
        ::close(client);
        log.stop();
        if (name != "example.test") return "host name not learnt";
        return "";
    });
}

// Without the reader thread: the copies of replies a program has already received are read and recorded
// by readPending at once, at most as many as asked for, and nothing waits when none is left.
TEST(DNSReplyLog, ReadPendingRecordsTheRepliesAlreadyReceived) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        NetfilterRules rules;
        struct Removal {
            NetfilterRules& rules;
            ~Removal() { rules.remove(); }
        } removal{rules};
        const auto installed = rules.install();
        if (auto* error = std::get_if<std::string>(&installed)) return "rules: " + *error;
        auto table = std::make_shared<DNSAnswerTable>();
        auto opened = DNSReplyLog::open(rules.configuration().dnsLogGroup, table);
        if (auto* error = std::get_if<std::string>(&opened)) return "log: " + *error;
        auto& log = *std::get<std::unique_ptr<DNSReplyLog>>(opened);
        if (log.readPending(10) != 0) return "a copy before any reply";

        const int resolver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct Close {
            int a, b;
            ~Close() {
                ::close(a);
                ::close(b);
            }
        } closeAtEnd{resolver, client};
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        if (::bind(resolver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "bind the resolver";
        address.sin_port = htons(7053);
        if (::bind(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "bind the client";
        // example.test A 10.1.2.<n>, for n = 1, 2, 3; each received by the client before anything is read.
        for (std::uint8_t n = 1; n <= 3; ++n) {
            const std::vector<std::uint8_t> reply{0x12, n, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,
                                                  7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1,
                                                  0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 10, 1, 2, n};
            if (::sendto(resolver, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
                ssize_t(reply.size()))
                return "send a reply";
            pollfd p{client, POLLIN, 0};
            std::uint8_t received[512];
            if (::poll(&p, 1, 5000) != 1 || ::recv(client, received, sizeof received, 0) != ssize_t(reply.size()))
                return "the client got no reply";
        }
        const auto known = [&](std::uint8_t n) {
            return table->hostname(std::vector<std::uint8_t>{10, 1, 2, n}, DNSAnswerTable::Clock::now()) == "example.test";
        };
        if (known(1) || known(2) || known(3)) return "recorded before anything was read";
        if (const auto read = log.readPending(1); read != 1) return "read " + std::to_string(read) + " for at most one";
        if (!known(1) || known(2) || known(3)) return "the first reply only should be known";
        if (const auto read = log.readPending(10); read != 2) return "read " + std::to_string(read) + " of the other two";
        if (!known(2) || !known(3)) return "the other replies should be known";
        if (log.readPending(10) != 0) return "a copy after all were read";
        return "";
    });
}

}  // namespace
}  // namespace harrowmet
