#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "NetworkExtension/PrivateNetwork.h"
#include "Platform/NetworkExtension/ConnectTimeOwners.h"
#include "Platform/NetworkExtension/NetfilterRules.h"
#include "Platform/NetworkExtension/PacketQueue.h"

namespace harrowmet {
namespace {

// Dozens of nft and iptables runs: on a loaded machine they take far longer than the usual limit.
constexpr std::chrono::seconds commandHeavyLimit{240};

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST(NetfilterRules, InstalledAndRemovedTwiceWithoutResidue) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        NetfilterRules rules;
        const std::string before = runCommand({"nft", "list", "ruleset"}).output;
        for (int round = 0; round < 2; ++round) {
            for (int again = 0; again < 2; ++again) {
                auto installed = rules.install();
                if (auto* error = std::get_if<std::string>(&installed)) return "install: " + *error;
                if (!rules.isInstalled()) return "not installed after install";
                const std::string ruleset = runCommand({"nft", "list", "ruleset"}).output;
                if (occurrences(ruleset, "table inet harrowmet") != 1) return "table not once:\n" + ruleset;
                // One copy rule for queries, one for replies, each to a group of its own.
                if (occurrences(ruleset, "log group 4885") != 1 || occurrences(ruleset, "log group 4886") != 1)
                    return "dns copy rules not once each:\n" + ruleset;
                // The new flows per user, and the DNS queries per user.
                if (occurrences(ruleset, "limit rate over") != 2) return "rate limits not once each:\n" + ruleset;
                const std::size_t queues = occurrences(ruleset, "4884");
                // nft: one rule for every protocol leaving and one for TCP and UDP arriving; iptables: in ip
                // and in ip6, one leaving and one each for TCP and UDP arriving.
                const std::size_t expected = std::get<NetfilterBackend>(installed) == NetfilterBackend::nftQueue ? 2 : 6;
                if (queues != expected) return "queue rules repeated:\n" + ruleset;
            }
            for (int again = 0; again < 2; ++again)
                if (auto error = rules.remove()) return "remove: " + *error;
            if (rules.isInstalled()) return "still installed after remove";
            const std::string after = runCommand({"nft", "list", "ruleset"}).output;
            if (after.find("harrowmet") != std::string::npos || after.find("HARROWMET") != std::string::npos ||
                after.find("4884") != std::string::npos)
                return "residue:\n" + after;
            // Nor the tables iptables-nft needed for our chain.
            if (after != before) return "residue:\n" + after + "\nbefore:\n" + before;
        }
        return "";
    }, commandHeavyLimit);
}

/// Names in the BPF file system that this process pinned.
std::size_t ownPins() {
    const std::string prefix = "harrowmet-" + std::to_string(::getpid()) + "-";
    std::size_t count = 0;
    if (DIR* folder = ::opendir("/sys/fs/bpf")) {
        while (const dirent* entry = ::readdir(folder))
            if (std::string(entry->d_name).rfind(prefix, 0) == 0) ++count;
        ::closedir(folder);
    }
    return count;
}

TEST(NetfilterRules, TheDatagramSocketChecksComeAndGoWithoutResidue) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        auto opened = ConnectTimeOwners::open({});
        if (auto* why = std::get_if<std::string>(&opened)) return "skip: cannot load the connect-time programs: " + *why;
        const auto programs = std::get<std::unique_ptr<ConnectTimeOwners>>(opened)->datagramSocketPrograms();
        NetfilterRulesConfiguration configuration;
        configuration.admitDatagramProgram = programs.admit;
        configuration.foreignDatagramProgram = programs.foreign;
        configuration.senderDatagramProgram = programs.sender;
        NetfilterRules rules(configuration);
        const std::string before = runCommand({"nft", "list", "ruleset"}).output;
        for (int round = 0; round < 2; ++round) {
            auto installed = rules.install();
            if (auto* error = std::get_if<std::string>(&installed)) return "install: " + *error;
            if (!rules.datagramSocketProblem().empty()) return "no socket checks: " + rules.datagramSocketProblem();
            const std::string ruleset = runCommand({"nft", "list", "ruleset"}).output;
            // In ip and in ip6: the socket named, the foreign datagram queued, the new flow's socket let through.
            if (occurrences(ruleset, "HARROWMET_ADMIT") < 2) return "no admitting chains:\n" + ruleset;
            // The rules hold the programs; their names went at once.
            if (ownPins() != 0) return "pins left while installed";
            if (auto error = rules.remove()) return "remove: " + *error;
            const std::string after = runCommand({"nft", "list", "ruleset"}).output;
            if (after != before) return "residue:\n" + after + "\nbefore:\n" + before;
        }
        return "";
    }, commandHeavyLimit);
}

TEST(NetfilterRules, RemovesOnlyTheFilterTablesItMadeAndOnlyWhenEmpty) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        const auto tables = [] { return runCommand({"nft", "list", "tables"}).output; };
        const auto has = [&](const std::string& table) { return tables().find("table " + table + "\n") != std::string::npos; };
        NetfilterRules rules;
        auto installed = rules.install();
        if (auto* error = std::get_if<std::string>(&installed)) return "install: " + *error;
        if (std::get<NetfilterBackend>(installed) == NetfilterBackend::nftQueue) return "";  // no iptables tables here
        if (!has("ip filter") || !has("ip6 filter")) return "no filter tables while installed:\n" + tables();
        if (auto error = rules.remove()) return "remove: " + *error;
        if (has("ip filter") || has("ip6 filter")) return "made tables left behind:\n" + tables();

        // The machine's own (empty) table stays; so does one of ours that someone put a rule in meanwhile.
        if (runCommand({"nft", "add", "table", "ip", "filter"}).exitStatus != 0) return "cannot add the ip table";
        installed = rules.install();
        if (auto* error = std::get_if<std::string>(&installed)) return "install again: " + *error;
        if (runCommand({"ip6tables-nft", "-w", "-t", "filter", "-A", "INPUT", "-p", "tcp", "--dport", "9", "-j", "DROP"})
                .exitStatus != 0)
            return "cannot add a rule of someone else's";
        if (auto error = rules.remove()) return "remove again: " + *error;
        if (!has("ip filter")) return "the machine's own table was removed";
        if (!has("ip6 filter")) return "a table holding someone else's rule was removed";
        const std::string left = runCommand({"nft", "list", "table", "ip6", "filter"}).output;
        if (left.find("dport 9") == std::string::npos || left.find("HARROWMET") != std::string::npos)
            return "not just the other rule left:\n" + left;

        // A table of ours found empty later (a crash before the stop) goes with the next removal.
        runCommand({"nft", "flush", "ruleset"});
        if (runCommand({"nft", "-f", "-"}, "add table ip filter { comment \"" + std::string(NetfilterRules::madeTableComment) +
                                               "\"; }\n add chain ip filter OUTPUT { type filter hook output priority filter; policy accept; }\n")
                .exitStatus != 0)
            return "cannot stage a left-over table";
        if (auto error = rules.remove()) return "remove the left-over: " + *error;
        if (has("ip filter")) return "left-over empty table of ours kept:\n" + tables();
        return "";
    }, commandHeavyLimit);
}

// The kernel's queue table: only the queues of our range count, summed; a line that cannot be read, or no
// queue of ours bound, is no reading at all (which the limit takes as contention).
TEST(NetfilterRules, QueueBacklogIsSummedOverTheRangeOfQueues) {
    const std::string table = " 4883  11111     7 2 65531     5     6      100  1\n"
                              " 4884  22222     3 2   128     1     0       40  1\n"
                              " 4887  33333    40 2   128     0     2      900  1\n"
                              " 4888  44444   500 2   128     9     9     1000  1\n";
    struct Case {
        const char* name;
        std::string text;
        std::uint16_t first;
        std::uint16_t count;
        std::optional<std::uint64_t> waiting;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {"the range's first and last", table, 4884, 4, 43, 3},
        {"one queue", table, 4883, 1, 7, 11},
        {"none of ours bound", table, 4900, 4, std::nullopt, 0},
        {"empty", "", 4884, 4, std::nullopt, 0},
        {"cut short", table + " 4885  22222     3 2\n", 4884, 4, std::nullopt, 0},
        {"not numbers", " 4884  x y z\n", 4884, 4, std::nullopt, 0},
        {"blank lines between", "\n" + table + "\n\n", 4884, 4, 43, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto backlog = parseQueueBacklog(c.text, c.first, c.count);
        ASSERT_EQ(backlog.has_value(), c.waiting.has_value());
        if (!backlog) continue;
        EXPECT_EQ(backlog->waiting, *c.waiting);
        EXPECT_EQ(backlog->dropped, c.dropped);
    }
}

// The limit holds while more waits than one user's burst, when packets were dropped for want of room,
// when the queues cannot be read, and for the hold time after any of those; a queue that keeps up lifts it.
TEST(NetfilterRules, NewFlowLimitHoldsWhileTheQueuesAreContendedAndForAWhileAfter) {
    using namespace std::chrono_literals;
    using Clock = NewFlowLimitDecision::Clock;
    struct Reading {
        Clock::duration at;
        std::optional<QueueBacklog> backlog;
        bool limit;
    };
    struct Case {
        const char* name;
        std::vector<Reading> readings;
    };
    const auto waiting = [](std::uint64_t packets, std::uint64_t dropped = 0) {
        return std::optional<QueueBacklog>(QueueBacklog{packets, dropped});
    };
    const Case cases[] = {
        {"keeping up", {{0s, waiting(0), false}, {1s, waiting(100), false}, {2s, waiting(100), false}}},
        {"the burst itself is no contention", {{0s, waiting(100), false}, {1ms, waiting(100), false}}},
        {"more than the burst, then the hold",
         {{0s, waiting(0), false}, {1s, waiting(101), true}, {2s, waiting(0), true}, {5999ms, waiting(0), true},
          {6s, waiting(0), false}}},
        {"contended again restarts the hold",
         {{0s, waiting(500), true}, {4s, waiting(500), true}, {8s, waiting(0), true}, {9s, waiting(0), false}}},
        {"drops since the last reading",
         {{0s, waiting(0, 7), false}, {1s, waiting(0, 7), false}, {2s, waiting(0, 8), true}, {3s, waiting(0, 8), true},
          {8s, waiting(0, 8), false}}},
        {"drops counted before the first reading are no news", {{0s, waiting(0, 1000), false}}},
        {"a counter that starts again (the queue bound anew) is news", {{0s, waiting(0, 9), false}, {1s, waiting(0, 0), true}}},
        {"unreadable", {{0s, waiting(0), false}, {1s, std::nullopt, true}, {2s, waiting(0), true}, {6s, waiting(0), false}}},
        {"unreadable from the start", {{0s, std::nullopt, true}}},
    };
    const auto start = Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewFlowLimitDecision decision(100, 5s);
        for (const Reading& r : c.readings)
            EXPECT_EQ(decision.limit(r.backlog, start + r.at), r.limit)
                << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(r.at).count() << " ms";
    }
}

/// Whether the per-user new-flow limit is lifted now.
bool newFlowLimitLifted() {
    const auto listed = runCommand({"nft", "list", "set", "inet", NetfilterRules::tableName, NetfilterRules::newFlowLimitLiftSet});
    return listed.exitStatus == 0 && listed.output.find("ipv4") != std::string::npos;
}

/// Waits for `condition`, at most `limit`.
template <class Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/// Sends a datagram from a socket of its own to each of `count` ports of 127.0.0.1 from `firstPort` (each a
/// new flow); how many the rules dropped on the way out.
int sendNewFlows(std::uint16_t firstPort, int count) {
    int dropped = 0;
    for (int i = 0; i < count; ++i) {
        const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(firstPort + i));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::sendto(socket, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 1 && errno == EPERM) ++dropped;
        ::close(socket);
    }
    return dropped;
}

// The switch lifts the limit while the queues keep up; once more waits than a burst (a reader that takes
// nothing) the limit is back and drops a user over its rate; the switch's going puts the limit back, and a
// lift nobody renews expires by itself.
TEST(NetfilterRules, NewFlowLimitIsLiftedOnlyWhileTheQueuesKeepUp) {
    HARROWMET_IN_PRIVATE_NETWORK([]() -> std::string {
        using namespace std::chrono_literals;
        NetfilterRulesConfiguration configuration;
        configuration.newFlowsPerSecondPerUser = 20;
        configuration.newFlowBurstPerUser = 50;
        NetfilterRules rules(configuration);
        auto installed = rules.install();
        if (auto* error = std::get_if<std::string>(&installed)) return "install: " + *error;
        if (newFlowLimitLifted()) return "lifted before anything read the queues";
        std::string failure;
        {
            // Bound, never read: what is queued waits.
            PacketQueue::Options options;
            options.queueNumber = configuration.queueNumber;
            options.queueCount = configuration.queueCount;
            auto opened = PacketQueue::open(std::move(options));
            if (auto* error = std::get_if<std::string>(&opened)) return "queue: " + *error;
            NewFlowLimitSwitch::Timing timing;
            timing.sample = 10ms;
            timing.hold = 60s;
            NewFlowLimitSwitch limitSwitch(rules, timing);
            if (!within(10s, [&] { return limitSwitch.lifted() && newFlowLimitLifted(); })) failure = "never lifted while nothing waited";
            // Within the burst: none dropped, and each waits in the queue.
            else if (const int dropped = sendNewFlows(20000, 50); dropped != 0)
                failure = std::to_string(dropped) + " of a burst dropped while the limit was lifted";
            else if (!limitSwitch.lifted())
                failure = "the burst alone counted as contention";
            // Beyond it, while lifted: queued too, until the switch sees the backlog.
            else if (const int dropped = sendNewFlows(20100, 20); dropped != 0)
                failure = std::to_string(dropped) + " beyond the burst dropped while the limit was lifted";
            else if (!within(10s, [&] { return !limitSwitch.lifted() && !newFlowLimitLifted(); }))
                failure = "the limit did not return while more than a burst waited";
            // The user is over its rate: counted all along, held back at once.
            else if (const int dropped = sendNewFlows(20200, 50); dropped < 40)
                failure = "only " + std::to_string(dropped) + " of 50 over the rate dropped once contended";
        }
        if (failure.empty() && newFlowLimitLifted()) failure = "lifted after the switch went";
        if (failure.empty()) {
            if (auto error = rules.liftNewFlowLimit(1s)) failure = "lift: " + *error;
            else if (!newFlowLimitLifted()) failure = "a lift did not show";
            else if (!within(10s, [] { return !newFlowLimitLifted(); })) failure = "a lift nobody renewed did not expire";
        }
        rules.remove();
        return failure;
    }, commandHeavyLimit);
}

TEST(NetfilterRules, RunsCommandsFromArgumentVectors) {
    const auto echoed = runCommand({"sh", "-c", "cat; echo \"$0\"", "a b;c"}, "input\n");
    EXPECT_EQ(echoed.exitStatus, 0);
    EXPECT_EQ(echoed.output, "input\na b;c\n");
    EXPECT_EQ(runCommand({"false"}).exitStatus, 1);
    EXPECT_EQ(runCommand({"/nonexistent/tool"}).exitStatus, -1);  // could not start
}

}  // namespace
}  // namespace harrowmet
