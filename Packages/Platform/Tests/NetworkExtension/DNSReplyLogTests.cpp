#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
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

}  // namespace
}  // namespace harrowmet
