#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "NetworkExtension/PrivateNetwork.h"
#include "Platform/NetworkExtension/DNSReplyLog.h"
#include "Platform/NetworkExtension/NetfilterRules.h"

namespace harrowmet {
namespace {

using Bytes = std::vector<std::uint8_t>;

/// "example.test", type A, class IN, as a question section.
const Bytes exampleQuestion{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};

Bytes queryMessage(std::uint16_t id, const Bytes& question = exampleQuestion) {
    Bytes message{std::uint8_t(id >> 8), std::uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    message.insert(message.end(), question.begin(), question.end());
    return message;
}

/// The answer to `question`: one A record 10.1.2.<last>, TTL 30.
Bytes replyMessage(std::uint16_t id, std::uint8_t last, const Bytes& question = exampleQuestion) {
    Bytes message{std::uint8_t(id >> 8), std::uint8_t(id), 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    message.insert(message.end(), question.begin(), question.end());
    message.insert(message.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 10, 1, 2, last});
    return message;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

/// A UDP socket bound to 127.0.0.1:port; closed when it goes.
struct Bound {
    int fd = -1;
    explicit Bound(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto address = loopback(port);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Bound() {
        if (fd >= 0) ::close(fd);
    }
    bool sendTo(std::uint16_t port, const Bytes& message) const {
        const auto address = loopback(port);
        return ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
               ssize_t(message.size());
    }
    /// Waits for one datagram; whether it came.
    bool receive() const {
        pollfd p{fd, POLLIN, 0};
        std::uint8_t buffer[512];
        return ::poll(&p, 1, 5000) == 1 && ::recv(fd, buffer, sizeof buffer, 0) > 0;
    }
};

/// The rules and the reply log over a table, in the private network; removed when it goes.
struct Logging {
    NetfilterRules rules;
    std::shared_ptr<DNSAnswerTable> table = std::make_shared<DNSAnswerTable>();
    std::unique_ptr<DNSReplyLog> log;
    std::string error;
    Logging() {
        const auto installed = rules.install();
        if (auto* failed = std::get_if<std::string>(&installed)) {
            error = "rules: " + *failed;
            return;
        }
        auto opened = DNSReplyLog::open(rules.configuration().dnsLogGroup, rules.configuration().dnsReplyLogGroup, table);
        if (auto* failed = std::get_if<std::string>(&opened)) error = "log: " + *failed;
        else log = std::move(std::get<std::unique_ptr<DNSReplyLog>>(opened));
    }
    ~Logging() {
        log.reset();
        rules.remove();
    }
    std::optional<std::string> name(std::uint8_t last, std::optional<std::uint32_t> uid = std::nullopt) const {
        return table->hostname(Bytes{10, 1, 2, last}, DNSAnswerTable::Clock::now(), uid);
    }
};

// Without the reader thread: the copies of queries and replies a program has already received are read
// and recorded by readPending at once, at most as many as asked for, and nothing waits when none is left.
TEST(DNSReplyLog, ReadPendingRecordsTheAnswersAlreadyReceived) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        Logging logging;
        if (!logging.error.empty()) return logging.error;
        auto& log = *logging.log;
        if (log.readPending(10) != 0) return "a copy before any query";
        Bound resolver(53), client(7053);
        if (resolver.fd < 0 || client.fd < 0) return "bind";
        // example.test A 10.1.2.<n>, for n = 1, 2, 3: each query answered and received before anything is read.
        for (std::uint8_t n = 1; n <= 3; ++n) {
            if (!client.sendTo(53, queryMessage(0x1200 + n)) || !resolver.receive()) return "query";
            if (!resolver.sendTo(7053, replyMessage(0x1200 + n, n)) || !client.receive()) return "reply";
        }
        const auto known = [&](std::uint8_t n) { return logging.name(n) == "example.test"; };
        if (known(1) || known(2) || known(3)) return "recorded before anything was read";
        // Each exchange is two copies: the query as it left, the reply as it came; the replies are counted,
        // the queries waiting before them are all read first.
        if (const auto read = log.readPending(1); read != 1) return "read " + std::to_string(read) + " for at most one";
        if (!known(1) || known(2) || known(3)) return "the first answer only should be known";
        if (const auto read = log.readPending(10); read != 2) return "read " + std::to_string(read) + " of the other two";
        if (!known(2) || !known(3)) return "the other answers should be known";
        if (log.readPending(10) != 0) return "a copy after all were read";
        return "";
    });
}

// A reply is believed only when it answers a query sent from here: an unsolicited one, one with another
// transaction id, question or port, or a second copy of an answer already taken names nothing.
TEST(DNSReplyLog, OnlyRepliesToQueriesSentFromHereAreRecorded) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        Logging logging;
        if (!logging.error.empty()) return logging.error;
        Bound resolver(53), client(7053), other(7054);
        if (resolver.fd < 0 || client.fd < 0 || other.fd < 0) return "bind";
        const Bytes otherQuestion{5, 'o', 't', 'h', 'e', 'r', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
        struct Case {
            const char* what;
            std::optional<Bytes> query;  // sent from 7053 first, when any
            std::uint16_t replyPort;
            Bytes reply;
            bool recorded;
        };
        const std::vector<Case> cases{
            {"unsolicited", std::nullopt, 7053, replyMessage(0x2001, 1), false},
            {"another transaction id", queryMessage(0x2002), 7053, replyMessage(0x2099, 2), false},
            {"another question", queryMessage(0x2003), 7053, replyMessage(0x2003, 3, otherQuestion), false},
            {"to another port", queryMessage(0x2004), 7054, replyMessage(0x2004, 4), false},
            {"the answer to the query", queryMessage(0x2005), 7053, replyMessage(0x2005, 5), true},
            {"a second answer to the query already answered", std::nullopt, 7053, replyMessage(0x2005, 6), false},
            {"the query's case randomised", queryMessage(0x2007, {7, 'E', 'x', 'A', 'm', 'P', 'l', 'E', 4, 't', 'E', 's', 'T', 0, 0, 1, 0, 1}),
             7053, replyMessage(0x2007, 7, {7, 'E', 'x', 'A', 'm', 'P', 'l', 'E', 4, 't', 'E', 's', 'T', 0, 0, 1, 0, 1}), true},
        };
        std::string failures;
        for (const auto& c : cases) {
            if (c.query && (!client.sendTo(53, *c.query) || !resolver.receive())) return std::string("query: ") + c.what;
            if (!resolver.sendTo(c.replyPort, c.reply)) return std::string("reply: ") + c.what;
            if (!(c.replyPort == 7053 ? client : other).receive()) return std::string("no reply: ") + c.what;
            logging.log->readPending(100);
            const std::uint8_t last = c.reply.back();
            const bool recorded = logging.name(last).has_value();
            if (recorded != c.recorded) failures += std::string(c.what) + (recorded ? ": recorded; " : ": not recorded; ");
        }
        return failures;
    });
}

// An answer to a user's own query names the address for that user's flows only; root's (a system
// account's, as the machine's resolver service) for every program.
TEST(DNSReplyLog, AnUsersOwnAnswersAreKeptForThatUser) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        Logging logging;
        if (!logging.error.empty()) return logging.error;
        Bound resolver(53);
        if (resolver.fd < 0) return "bind";
        constexpr std::uint32_t nobody = 65534;
        const pid_t child = ::fork();
        if (child == 0) {
            // A throw-away user asks from port 7055.
            if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) ::_exit(1);
            Bound client(7055);
            ::_exit(client.fd >= 0 && client.sendTo(53, queryMessage(0x3001)) ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "the user's query was not sent";
        if (!resolver.receive() || !resolver.sendTo(7055, replyMessage(0x3001, 8))) return "the user's exchange";
        Bound root(7056);
        if (!root.sendTo(53, queryMessage(0x3002)) || !resolver.receive() || !resolver.sendTo(7056, replyMessage(0x3002, 9)) ||
            !root.receive())
            return "root's exchange";
        logging.log->readPending(100);
        if (logging.name(8, nobody) != "example.test") return "the user's answer is not the user's";
        if (logging.name(8) || logging.name(8, 1000)) return "the user's answer holds for others";
        if (logging.name(9) != "example.test" || logging.name(9, nobody) != "example.test") return "root's answer is not machine-wide";
        return "";
    });
}

}  // namespace
}  // namespace harrowmet
