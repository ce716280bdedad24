#pragma once

// The packet-filter rules the network service needs, kept in one nftables table of our own:
// - new outbound flows pass a per-user rate limit first (a dynamic set keyed on the sending socket's uid):
//   over it they are dropped, so one user's flood is held back before it reaches the queue;
// - the first packet of every new outbound flow of any protocol goes to one of a few NFQUEUEs (balanced
//   by addresses) with bypass, so traffic passes while no reader listens; the service's own marked
//   sockets and DNS to a resolver on loopback are left out;
// - a packet a block verdict marked is refused (TCP reset, ICMP port unreachable) so connect() fails
//   at once instead of waiting on retransmissions;
// - NFLOG copies of every UDP DNS query sent (loopback included) and every reply received, for host names.
// Kernels without nft's own `queue` statement get the queue rules as the NFQUEUE target through
// iptables-nft, in a chain of ours jumped to from OUTPUT (ip and ip6). Every command runs from an
// argument vector, never through a shell. An `ip filter` or `ip6 filter` table that iptables-nft needs
// and the machine did not have is made with a comment naming us, and removed with our chain when nothing
// else was put in it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace harrowmet {

struct NetfilterRulesConfiguration {
    /// The first of `queueCount` queues; flows are spread over them by their addresses.
    std::uint16_t queueNumber = 4884;
    std::uint16_t queueCount = 4;
    /// Copies of DNS queries as they leave, and of replies as they arrive: groups of their own.
    std::uint16_t dnsLogGroup = 4885;
    std::uint16_t dnsReplyLogGroup = 4886;
    /// DNS queries each user (socket uid from firstUserUID up) may send per second, to any resolver
    /// (the machine's own on loopback included), and the burst above it: beyond them they are dropped,
    /// so no user can flood the log the service learns names from.
    std::uint32_t dnsQueriesPerSecondPerUser = 200;
    std::uint32_t dnsQueryBurstPerUser = 1000;
    std::uint32_t firstUserUID = 1000;
    /// Sockets of the service itself carry this mark (SO_MARK) and are never queued.
    std::uint32_t ownTrafficMark = 0x484d0001;
    /// A block verdict accepts the packet with this mark; a later chain refuses it.
    std::uint32_t refuseMark = 0x484d0002;
    /// New flows each user (socket uid) may start per second, and the burst allowed above that rate.
    std::uint32_t newFlowsPerSecondPerUser = 1000;
    std::uint32_t newFlowBurstPerUser = 2000;

    std::uint16_t lastQueueNumber() const { return std::uint16_t(queueNumber + (queueCount ? queueCount - 1 : 0)); }
};

enum class NetfilterBackend { nftQueue, iptablesTarget };

/// The outcome of one command, for error texts.
struct CommandResult {
    int exitStatus = -1;  // -1: could not start, or ended by a signal or the timeout
    std::string output;   // standard output and error, bounded
};

/// Runs `argv` (argv[0] looked up in PATH) with `input` on its standard input, ending it after 10 s.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {});

class NetfilterRules {
public:
    static constexpr const char* tableName = "harrowmet";
    static constexpr const char* iptablesChain = "HARROWMET";
    static constexpr const char* iptablesInboundChain = "HARROWMET_IN";
    /// The comment on an iptables-nft table made for our chain.
    static constexpr const char* madeTableComment = "made by harrowmet-netfilterd";

    explicit NetfilterRules(NetfilterRulesConfiguration configuration = {});

    /// Installs the rules, replacing any earlier set of ours; the backend used, or what failed.
    std::variant<NetfilterBackend, std::string> install() const;
    /// Removes every rule of ours; doing so again is harmless. What could not be removed, if anything.
    std::optional<std::string> remove() const;
    /// Whether any rule of ours is present.
    bool isInstalled() const;

    const NetfilterRulesConfiguration& configuration() const { return configuration_; }

private:
    std::string tableScript(bool withQueue) const;
    std::optional<std::string> installIptables() const;
    std::optional<std::string> removeIptables() const;
    /// Deletes the family's `filter` table when we made it and it holds nothing but empty base chains.
    static void removeMadeTableIfEmpty(const std::string& family);

    NetfilterRulesConfiguration configuration_;
};

}  // namespace harrowmet
