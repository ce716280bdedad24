#pragma once

// The packet-filter rules the network service needs, kept in one nftables table of our own:
// - new outbound flows pass a per-user rate limit first (a dynamic set keyed on the sending socket's uid):
//   over it they are dropped, so one user's flood is held back before it reaches the queue. The rate is
//   always counted but drops only while the limit is not lifted: NewFlowLimitSwitch lifts it for a few
//   seconds at a time (an element that expires) while the queues keep up, so a user alone is queued,
//   not dropped, and a service that stops renewing the lift gets the limit back;
// - the first packet of every new outbound flow of any protocol goes to one of a few NFQUEUEs (balanced
//   by addresses) with bypass, so traffic passes while no reader listens; the service's own marked
//   sockets and DNS to a resolver on loopback are left out;
// - a packet a block verdict marked is refused (TCP reset, ICMP port unreachable) so connect() fails
//   at once instead of waiting on retransmissions;
// - NFLOG copies of every UDP DNS query sent (loopback included) and every reply received, for host names;
// - where the flow-owner programs are loaded, a datagram leaving on an established flow from a socket
//   that was not let through on that flow is queued too, so that a conntrack entry one socket made does
//   not pass another's packets (iptables-nft's bpf match: the programs are pinned in the BPF file system
//   only while the rules are added). A new datagram flow that passed lets its socket through (a rule in
//   the `security` table, which comes after the decision and the refusal). Each queued datagram's socket
//   is named for the service as it is queued, so two sockets on one flow are never taken for each other.
// Kernels without nft's own `queue` statement get the queue rules as the NFQUEUE target through
// iptables-nft, in a chain of ours jumped to from OUTPUT (ip and ip6). Every command runs from an
// argument vector, never through a shell. An `ip filter` or `ip6 filter` table that iptables-nft needs
// and the machine did not have is made with a comment naming us, and removed with our chain when nothing
// else was put in it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
    /// New flows each user (socket uid) may start per second, and the burst allowed above that rate, while
    /// the queues are contended (more than the burst waits in them, or they dropped packets).
    std::uint32_t newFlowsPerSecondPerUser = 1000;
    std::uint32_t newFlowBurstPerUser = 2000;
    /// Descriptors of the socket-filter programs that let a socket through on a datagram flow and that
    /// match one not let through; -1: not loaded (then a conntrack entry answers for every socket).
    int admitDatagramProgram = -1;
    int foreignDatagramProgram = -1;
    /// Names the socket of each new datagram flow's packet as it is queued.
    int senderDatagramProgram = -1;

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
    /// In the `security` table: lets the sockets of new datagram flows that passed through on them.
    static constexpr const char* iptablesAdmitChain = "HARROWMET_ADMIT";
    /// In the `mangle` table, with nft's own queue: names the socket of a new datagram before it is queued.
    static constexpr const char* iptablesSenderChain = "HARROWMET_SENDER";
    /// The comment on an iptables-nft table made for our chain.
    static constexpr const char* madeTableComment = "made by harrowmet-netfilterd";

    explicit NetfilterRules(NetfilterRulesConfiguration configuration = {});

    /// Installs the rules, replacing any earlier set of ours; the backend used, or what failed.
    std::variant<NetfilterBackend, std::string> install() const;
    /// Removes every rule of ours; doing so again is harmless. What could not be removed, if anything.
    std::optional<std::string> remove() const;
    /// Whether any rule of ours is present.
    bool isInstalled() const;
    /// Why the last install() could not tell the sockets of a datagram flow apart although the programs
    /// were given; empty when it did or none were given.
    std::string datagramSocketProblem() const;
    /// Lifts the per-user new-flow limit for `lasting` from now (renewing an earlier lift), or puts it
    /// back at once. What failed, if anything: the limit then holds, at the latest once a lift expires.
    std::optional<std::string> liftNewFlowLimit(std::chrono::seconds lasting) const;
    std::optional<std::string> restoreNewFlowLimit() const;
    /// The set whose elements lift the new-flow limit while they last.
    static constexpr const char* newFlowLimitLiftSet = "new_flows_unlimited";

    const NetfilterRulesConfiguration& configuration() const { return configuration_; }

private:
    std::string tableScript(bool withQueue) const;
    /// Our iptables-nft chains: the queue of new flows when `queueNew`, the datagram socket checks when the
    /// programs are given and can be pinned.
    std::optional<std::string> installIptables(bool queueNew) const;
    std::optional<std::string> removeIptables() const;
    /// Deletes the family's `table` when we made it and it holds nothing but empty base chains.
    static void removeMadeTableIfEmpty(const std::string& family, const std::string& table);

    NetfilterRulesConfiguration configuration_;
    mutable std::mutex problemMutex_;
    mutable std::string datagramSocketProblem_;
};

/// What waits in a range of packet queues, summed, as /proc/net/netfilter/nfnetlink_queue tells it.
struct QueueBacklog {
    std::uint64_t waiting = 0;  // packets queued and not yet given a verdict
    std::uint64_t dropped = 0;  // dropped because a queue or its reader's socket buffer was full, ever
};

/// The backlog of queues `first` to `first + count - 1` from the text of /proc/net/netfilter/nfnetlink_queue;
/// none when a line of it cannot be read or none of those queues is bound.
std::optional<QueueBacklog> parseQueueBacklog(const std::string& text, std::uint16_t first, std::uint16_t count);
/// The same, read from this network namespace's file.
std::optional<QueueBacklog> readQueueBacklog(std::uint16_t first, std::uint16_t count);

/// When the per-user new-flow limit should hold: while the queues are contended (more packets wait than
/// one user's burst could leave, or packets were dropped for want of room), and for `hold` after, so a
/// flood held back by the limit does not get it lifted again as soon as the queues have drained. A
/// backlog that cannot be read counts as contended.
class NewFlowLimitDecision {
public:
    using Clock = std::chrono::steady_clock;
    NewFlowLimitDecision(std::uint64_t contendedAbove, Clock::duration hold) : contendedAbove_(contendedAbove), hold_(hold) {}

    /// Whether to limit, given the backlog read at `now`.
    bool limit(const std::optional<QueueBacklog>& backlog, Clock::time_point now);

private:
    std::uint64_t contendedAbove_;
    Clock::duration hold_;
    std::optional<std::uint64_t> dropped_;
    std::optional<Clock::time_point> lastContended_;
};

/// Reads the queues' backlog every `sample` on a thread of its own and lifts the per-user new-flow limit
/// of `rules` while NewFlowLimitDecision allows, each lift lasting `lift` and renewed every `renew`. The
/// rules as install() leaves them hold the limit until the first reading; going puts the limit back.
class NewFlowLimitSwitch {
public:
    struct Timing {
        std::chrono::milliseconds sample{25};
        std::chrono::milliseconds hold{5000};
        // Each lift runs nft (some 17 ms of processor time): renewed every few seconds, not per reading.
        std::chrono::seconds lift{15};
        std::chrono::seconds renew{5};
    };

    /// Works on rules of the same configuration as `rules` (they keep nothing else it needs).
    explicit NewFlowLimitSwitch(const NetfilterRules& rules) : NewFlowLimitSwitch(rules, Timing{}) {}
    NewFlowLimitSwitch(const NetfilterRules& rules, Timing timing);
    ~NewFlowLimitSwitch();
    NewFlowLimitSwitch(const NewFlowLimitSwitch&) = delete;
    NewFlowLimitSwitch& operator=(const NewFlowLimitSwitch&) = delete;

    /// Whether the limit was lifted at the last reading (and the lift was set).
    bool lifted() const;

private:
    void run();

    NetfilterRules rules_;
    Timing timing_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool lifted_ = false;
    std::thread thread_;
};

}  // namespace harrowmet
