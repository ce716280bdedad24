#include "Platform/NetworkExtension/NetfilterRules.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <linux/bpf.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace harrowmet {

namespace {

constexpr std::size_t maximumOutput = 64 * 1024;

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

struct Pipe {
    int fds[2] = {-1, -1};
    bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
    void close(int which) {
        if (fds[which] >= 0) ::close(fds[which]);
        fds[which] = -1;
    }
    ~Pipe() {
        close(0);
        close(1);
    }
};

/// The nftables family of the table each iptables tool keeps its `filter` table in.
const char* familyOf(const std::string& tool) { return tool == "ip6tables-nft" ? "ip6" : "ip"; }

/// A table of iptables-nft's that holds only base chains with the default policy and nothing else: no
/// rule, set, map, other chain or policy other than accept.
bool holdsNothing(const std::string& listing) {
    std::size_t start = 0;
    while (start < listing.size()) {
        auto end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        line = line.substr(first);
        const bool structure = line == "}" || (line.rfind("table ", 0) == 0 && line.back() == '{') ||
                               line.rfind("comment \"", 0) == 0 ||
                               (line.rfind("chain ", 0) == 0 && line.back() == '{') ||
                               (line.rfind("type filter hook ", 0) == 0 && line.ends_with("; policy accept;"));
        if (!structure) return false;
    }
    return true;
}

/// A program pinned in the BPF file system under a name of our own while the iptables rule that names it
/// is added (the tool takes a program by path only); the rule holds the program itself, so the name goes
/// again at once.
class PinnedProgram {
public:
    explicit PinnedProgram(int program, const char* role) {
        constexpr const char* folder = "/sys/fs/bpf";
        struct statfs info;
        constexpr long bpfFileSystem = 0xcafe4a11;
        if (::statfs(folder, &info) != 0 || long(info.f_type) != bpfFileSystem) {
            problem_ = std::string("no BPF file system at ") + folder;
            return;
        }
        static std::atomic<unsigned> serial{0};
        const std::string path = std::string(folder) + "/harrowmet-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(serial++) + "-" + role;
        // The name is new (pid and serial): a name already there is not ours and is left alone.
        union bpf_attr attributes;
        std::memset(&attributes, 0, sizeof attributes);
        attributes.pathname = reinterpret_cast<std::uint64_t>(path.c_str());
        attributes.bpf_fd = std::uint32_t(program);
        if (::syscall(SYS_bpf, BPF_OBJ_PIN, &attributes, sizeof attributes) != 0) {
            problem_ = "cannot pin the program at " + path + ": " + std::strerror(errno);
            return;
        }
        path_ = path;
    }
    ~PinnedProgram() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    PinnedProgram(const PinnedProgram&) = delete;
    PinnedProgram& operator=(const PinnedProgram&) = delete;
    const std::string& path() const { return path_; }
    const std::string& problem() const { return problem_; }

private:
    std::string path_;
    std::string problem_;
};

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult result;
    if (argv.empty()) return result;
    Pipe in, out;
    if (!in.open() || !out.open()) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 2);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    in.close(0);
    out.close(1);
    if (spawned != 0) {
        result.output = argv[0] + ": cannot start";
        return result;
    }
    // The inputs are small rule scripts: far below a pipe's buffer, so writing first cannot block.
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = ::write(in.fds[1], input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += std::size_t(n);
    }
    in.close(1);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out.fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = ::read(out.fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (result.output.size() < maximumOutput) result.output.append(buffer, std::size_t(n));
    }
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

NetfilterRules::NetfilterRules(NetfilterRulesConfiguration configuration) : configuration_(configuration) {}

std::string NetfilterRules::tableScript(bool withQueue) const {
    const auto& c = configuration_;
    const std::string own = hex(c.ownTrafficMark);
    // What is never queued, so never limited either: our own sockets.
    const std::string exemptFromQueue = "    meta mark " + own + " return\n";
    // DNS to a resolver on loopback is queued (each new lookup is decided as one of its sender's) but
    // not counted as new flows: its own rate per user bounds it.
    const std::string exempt = exemptFromQueue +
                               "    oifname \"lo\" udp dport 53 return\n"
                               "    oifname \"lo\" tcp dport 53 return\n";
    std::string script;
    // Declaring the table first makes the delete succeed when it does not exist yet: one atomic swap.
    script += "table inet " + std::string(tableName) + " {}\n";
    script += "delete table inet " + std::string(tableName) + "\n";
    script += "table inet " + std::string(tableName) + " {\n";
    // Before the queue (filter - 10, ahead of both the nft queue and the iptables target at filter): a
    // user's new flows beyond the rate are dropped here, never passed, and cannot crowd the queue.
    script += "  set new_flows_per_user {\n"
              "    type uid; size 65535; flags dynamic,timeout; timeout 1m;\n"
              "  }\n"
              "  set " + std::string(newFlowLimitLiftSet) + " {\n"
              "    type nf_proto; flags timeout;\n"
              "  }\n"
              "  set dns_queries_per_user {\n"
              "    type uid; size 65535; flags dynamic,timeout; timeout 1m;\n"
              "  }\n"
              "  chain limit_new_flows {\n"
              "    type filter hook output priority filter - 10; policy accept;\n"
              // Every query counts, also those on a flow already allowed and those to the loopback resolver.
              "    meta skuid >= " + std::to_string(c.firstUserUID) + " udp dport 53 update @dns_queries_per_user { meta skuid limit rate over " +
              std::to_string(c.dnsQueriesPerSecondPerUser) + "/second burst " + std::to_string(c.dnsQueryBurstPerUser) +
              " packets } drop\n" +
              exempt +
              // Counted always, so a user over the rate when the queues become contended is held back at once;
              // dropped only while no element of the lift set lasts (one per family, never set by a packet).
              "    ct state new update @new_flows_per_user { meta skuid limit rate over " +
              std::to_string(c.newFlowsPerSecondPerUser) + "/second burst " + std::to_string(c.newFlowBurstPerUser) +
              " packets } meta nfproto != @" + newFlowLimitLiftSet + " drop\n" +
              "  }\n";
    if (withQueue) {
        const std::string queues = c.queueCount > 1 ? std::to_string(c.queueNumber) + "-" + std::to_string(c.lastQueueNumber())
                                                    : std::to_string(c.queueNumber);
        script += "  chain queue_new_flows {\n"
                  "    type filter hook output priority filter; policy accept;\n" +
                  exemptFromQueue + "    ct state new queue num " + queues + " bypass\n"
                  "  }\n"
                  // New connections and datagrams arriving for local sockets, decided for the program that
                  // owns the listening (or bound) socket. Loopback's are decided as they leave their sender.
                  "  chain queue_new_inbound {\n"
                  "    type filter hook input priority filter; policy accept;\n"
                  "    iifname \"lo\" return\n"
                  "    ct state new meta l4proto { tcp, udp } queue num " + queues + " bypass\n"
                  "  }\n";
    }
    // After the queue's chain (filter + 10), so a block verdict's mark is seen here.
    script += "  chain refuse_blocked_inbound {\n"
              "    type filter hook input priority filter + 10; policy accept;\n"
              "    meta mark " + hex(c.refuseMark) + " meta l4proto tcp reject with tcp reset\n"
              "    meta mark " + hex(c.refuseMark) + " reject with icmpx type port-unreachable\n"
              "  }\n";
    script += "  chain refuse_blocked {\n"
              "    type filter hook output priority filter + 10; policy accept;\n"
              "    meta mark " + hex(c.refuseMark) + " meta l4proto tcp reject with tcp reset\n"
              "    meta mark " + hex(c.refuseMark) + " reject with icmpx type port-unreachable\n"
              "  }\n"
              // Queries as they leave, after any refusal: a reply is believed only when it answers one of them.
              "  chain copy_dns_queries {\n"
              "    type filter hook output priority filter + 20; policy accept;\n"
              "    udp dport 53 log group " + std::to_string(c.dnsLogGroup) + "\n"
              "  }\n"
              "  chain copy_dns_replies {\n"
              "    type filter hook input priority filter; policy accept;\n"
              "    udp sport 53 log group " + std::to_string(c.dnsReplyLogGroup) + "\n"
              "  }\n"
              "}\n";
    return script;
}

std::optional<std::string> NetfilterRules::installIptables(bool queueNew) const {
    const auto& c = configuration_;
    if (auto failed = removeIptables()) return failed;
    // Pinned for as long as the rules are being added.
    std::optional<PinnedProgram> admit, foreign, sender;
    std::string problem;
    if (c.admitDatagramProgram >= 0 && c.foreignDatagramProgram >= 0 && c.senderDatagramProgram >= 0) {
        admit.emplace(c.admitDatagramProgram, "admit");
        foreign.emplace(c.foreignDatagramProgram, "foreign");
        sender.emplace(c.senderDatagramProgram, "sender");
        for (const auto* pinned : {&*admit, &*foreign, &*sender})
            if (problem.empty()) problem = pinned->problem();
    }
    const bool checkSockets = admit && problem.empty();
    const auto queueTo = [&c](std::vector<std::string> rule) {
        rule.insert(rule.end(), {"-j", "NFQUEUE"});
        if (c.queueCount > 1) rule.insert(rule.end(), {"--queue-balance", std::to_string(c.queueNumber) + ":" + std::to_string(c.lastQueueNumber())});
        else rule.insert(rule.end(), {"--queue-num", std::to_string(c.queueNumber)});
        rule.push_back("--queue-bypass");
        return rule;
    };
    for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
        const std::string t = tool;
        const std::string chain = iptablesChain;
        // Made here when the machine has none, marked so, so that it goes again when it is left empty (also
        // after a crash): `add` leaves a table that exists as it is, comment included.
        for (const char* table : {"filter", "security", "mangle"}) {
            if (!checkSockets && std::string(table) != "filter") continue;
            if (queueNew && std::string(table) == "mangle") continue;
            runCommand({"nft", "-f", "-"}, "add table " + std::string(familyOf(t)) + " " + table + " { comment \"" +
                                               madeTableComment + "\"; }\n");
        }
        std::vector<std::vector<std::string>> commands{
            {t, "-w", "-t", "filter", "-N", chain},
            {t, "-w", "-t", "filter", "-A", chain, "-m", "mark", "--mark", hex(c.ownTrafficMark), "-j", "RETURN"},
        };
        // The socket of a new datagram flow's packet named before it is queued (no target: matches
        // nothing). Here, after the per-user limit, when the queue is ours; ahead of nft's own queue, in
        // the mangle table, when it is not (a chain at the same priority would come after it).
        if (checkSockets) {
            const std::string table = queueNew ? "filter" : "mangle";
            const std::string named = queueNew ? chain : std::string(iptablesSenderChain);
            if (!queueNew) commands.push_back({t, "-w", "-t", table, "-N", named});
            commands.push_back({t, "-w", "-t", table, "-A", named, "!", "-p", "tcp", "-m", "conntrack", "--ctstate", "NEW", "-m", "bpf",
                                "--object-pinned", sender->path()});
            if (!queueNew) commands.push_back({t, "-w", "-t", table, "-I", "OUTPUT", "1", "-j", named});
        }
        if (queueNew) commands.push_back(queueTo({t, "-w", "-t", "filter", "-A", chain, "-m", "conntrack", "--ctstate", "NEW"}));
        if (checkSockets) {
            // A datagram on a flow its own socket did not start, nor was let through on: decided for that
            // socket. Replies to flows that arrived are left to the socket that received them.
            commands.push_back(queueTo({t, "-w", "-t", "filter", "-A", chain, "!", "-p", "tcp", "-m", "conntrack", "--ctstate",
                                        "ESTABLISHED,RELATED", "--ctdir", "ORIGINAL", "-m", "bpf", "--object-pinned",
                                        foreign->path()}));
            const std::string admitChain = iptablesAdmitChain;
            commands.push_back({t, "-w", "-t", "security", "-N", admitChain});
            commands.push_back({t, "-w", "-t", "security", "-A", admitChain, "!", "-p", "tcp", "-m", "conntrack", "--ctstate", "NEW",
                                "-m", "bpf", "--object-pinned", admit->path()});
            commands.push_back({t, "-w", "-t", "security", "-I", "OUTPUT", "1", "-j", admitChain});
        }
        commands.push_back({t, "-w", "-t", "filter", "-I", "OUTPUT", "1", "-j", chain});
        if (queueNew) {
            // New flows arriving for local sockets; loopback's are decided as they leave their sender.
            const std::string inbound = iptablesInboundChain;
            commands.push_back({t, "-w", "-t", "filter", "-N", inbound});
            commands.push_back({t, "-w", "-t", "filter", "-A", inbound, "-i", "lo", "-j", "RETURN"});
            for (const char* protocol : {"tcp", "udp"})
                commands.push_back(queueTo({t, "-w", "-t", "filter", "-A", inbound, "-p", protocol, "-m", "conntrack", "--ctstate", "NEW"}));
            commands.push_back({t, "-w", "-t", "filter", "-I", "INPUT", "1", "-j", inbound});
        }
        for (const auto& command : commands) {
            const auto result = runCommand(command);
            if (result.exitStatus != 0) {
                auto error = t + " failed (" + std::to_string(result.exitStatus) + "): " + result.output;
                removeIptables();
                return error;
            }
        }
    }
    std::lock_guard lock(problemMutex_);
    datagramSocketProblem_ = problem;
    return std::nullopt;
}

std::optional<std::string> NetfilterRules::removeIptables() const {
    std::optional<std::string> failure;
    for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
        const std::string t = tool;
        const std::string family = familyOf(t);
        // Each chain of ours with the jump to it from its base chain.
        struct Ours {
            const char* table;
            const char* chain;
            const char* from;
        };
        for (const Ours& ours : {Ours{"filter", iptablesInboundChain, "INPUT"}, Ours{"security", iptablesAdmitChain, "OUTPUT"},
                                 Ours{"mangle", iptablesSenderChain, "OUTPUT"}, Ours{"filter", iptablesChain, "OUTPUT"}}) {
            const std::string table = ours.table, chain = ours.chain, from = ours.from;
            // No chain of ours: leave the tool's tables untouched, but for an empty one we made.
            if (runCommand({t, "-w", "-t", table, "-n", "-L", chain}).exitStatus != 0) continue;
            for (int guard = 0; guard < 16 && runCommand({t, "-w", "-t", table, "-C", from, "-j", chain}).exitStatus == 0; ++guard)
                runCommand({t, "-w", "-t", table, "-D", from, "-j", chain});
            runCommand({t, "-w", "-t", table, "-F", chain});
            const auto removed = runCommand({t, "-w", "-t", table, "-X", chain});
            if (removed.exitStatus != 0) failure = t + " could not remove its chain " + chain + ": " + removed.output;
        }
        removeMadeTableIfEmpty(family, "security");
        removeMadeTableIfEmpty(family, "mangle");
        removeMadeTableIfEmpty(family, "filter");
    }
    return failure;
}

void NetfilterRules::removeMadeTableIfEmpty(const std::string& family, const std::string& table) {
    const auto listed = runCommand({"nft", "list", "table", family, table});
    if (listed.exitStatus != 0) return;
    // Only a table of our making (the comment is the first thing nft lists inside it) that nobody filled.
    if (listed.output.find("comment \"" + std::string(madeTableComment) + "\"") == std::string::npos) return;
    if (!holdsNothing(listed.output)) return;
    runCommand({"nft", "delete", "table", family, table});
}

std::variant<NetfilterBackend, std::string> NetfilterRules::install() const {
    {
        std::lock_guard lock(problemMutex_);
        datagramSocketProblem_.clear();
    }
    if (runCommand({"nft", "-f", "-"}, tableScript(true)).exitStatus == 0) {
        // The datagram socket checks need iptables-nft's bpf match even here; otherwise none of our chains
        // (left over from a run on a kernel without nft's queue).
        if (configuration_.admitDatagramProgram < 0 || configuration_.foreignDatagramProgram < 0 ||
            configuration_.senderDatagramProgram < 0) {
            removeIptables();
        } else if (auto failed = installIptables(false)) {
            std::lock_guard lock(problemMutex_);
            datagramSocketProblem_ = *failed;
        }
        return NetfilterBackend::nftQueue;
    }
    // This kernel has no nft queue statement: our table without it, the queue through iptables-nft.
    const auto table = runCommand({"nft", "-f", "-"}, tableScript(false));
    if (table.exitStatus != 0) return "nft failed (" + std::to_string(table.exitStatus) + "): " + table.output;
    if (auto failed = installIptables(true)) {
        runCommand({"nft", "delete", "table", "inet", tableName});
        return *failed;
    }
    return NetfilterBackend::iptablesTarget;
}

std::optional<std::string> NetfilterRules::remove() const {
    std::optional<std::string> failure = removeIptables();
    if (runCommand({"nft", "list", "table", "inet", tableName}).exitStatus == 0) {
        const auto removed = runCommand({"nft", "delete", "table", "inet", tableName});
        if (removed.exitStatus != 0) failure = "nft could not remove the table: " + removed.output;
    }
    return failure;
}

std::optional<std::string> NetfilterRules::liftNewFlowLimit(std::chrono::seconds lasting) const {
    const std::string set = "inet " + std::string(tableName) + " " + newFlowLimitLiftSet;
    const std::string timeout = " timeout " + std::to_string(std::max<std::int64_t>(lasting.count(), 1)) + "s";
    // One transaction: the elements are replaced with fresh ones, never missing in between.
    const auto result = runCommand({"nft", "-f", "-"}, "flush set " + set + "\nadd element " + set + " { ipv4" + timeout +
                                                           ", ipv6" + timeout + " }\n");
    if (result.exitStatus != 0) return "nft failed (" + std::to_string(result.exitStatus) + "): " + result.output;
    return std::nullopt;
}

std::optional<std::string> NetfilterRules::restoreNewFlowLimit() const {
    const auto result = runCommand({"nft", "flush", "set", "inet", tableName, newFlowLimitLiftSet});
    if (result.exitStatus != 0) return "nft failed (" + std::to_string(result.exitStatus) + "): " + result.output;
    return std::nullopt;
}

bool NetfilterRules::isInstalled() const {
    if (runCommand({"nft", "list", "table", "inet", tableName}).exitStatus == 0) return true;
    for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
        for (const char* chain : {iptablesChain, iptablesInboundChain})
            if (runCommand({tool, "-w", "-t", "filter", "-n", "-L", chain}).exitStatus == 0) return true;
        if (runCommand({tool, "-w", "-t", "security", "-n", "-L", iptablesAdmitChain}).exitStatus == 0) return true;
        if (runCommand({tool, "-w", "-t", "mangle", "-n", "-L", iptablesSenderChain}).exitStatus == 0) return true;
    }
    return false;
}

std::string NetfilterRules::datagramSocketProblem() const {
    std::lock_guard lock(problemMutex_);
    return datagramSocketProblem_;
}

std::optional<QueueBacklog> parseQueueBacklog(const std::string& text, std::uint16_t first, std::uint16_t count) {
    // Each line: queue number, peer port id, packets waiting, copy mode, copy range, dropped because the
    // queue was full, dropped because the reader's buffer was, id sequence, 1.
    QueueBacklog backlog;
    bool found = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        std::istringstream fields(line);
        std::uint64_t number = 0, port = 0, waiting = 0, mode = 0, range = 0, full = 0, unread = 0;
        if (!(fields >> number >> port >> waiting >> mode >> range >> full >> unread)) return std::nullopt;
        if (number < first || number >= std::uint64_t(first) + count) continue;
        found = true;
        backlog.waiting += waiting;
        backlog.dropped += full + unread;
    }
    if (!found) return std::nullopt;
    return backlog;
}

std::optional<QueueBacklog> readQueueBacklog(std::uint16_t first, std::uint16_t count) {
    std::ifstream file("/proc/net/netfilter/nfnetlink_queue");
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return parseQueueBacklog(text.str(), first, count);
}

bool NewFlowLimitDecision::limit(const std::optional<QueueBacklog>& backlog, Clock::time_point now) {
    bool contended = !backlog || backlog->waiting > contendedAbove_;
    if (backlog) {
        // Drops since the last reading (the first reading only sets where counting starts).
        if (dropped_ && backlog->dropped != *dropped_) contended = true;
        dropped_ = backlog->dropped;
    }
    if (contended) lastContended_ = now;
    return lastContended_ && now - *lastContended_ < hold_;
}

NewFlowLimitSwitch::NewFlowLimitSwitch(const NetfilterRules& rules, Timing timing)
    : rules_(rules.configuration()), timing_(timing), thread_([this] { run(); }) {}

NewFlowLimitSwitch::~NewFlowLimitSwitch() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool NewFlowLimitSwitch::lifted() const {
    std::lock_guard guard(lock_);
    return lifted_;
}

void NewFlowLimitSwitch::run() {
    const auto& c = rules_.configuration();
    NewFlowLimitDecision decision(c.newFlowBurstPerUser, timing_.hold);
    bool lifted = false;
    NewFlowLimitDecision::Clock::time_point renewAt{};
    std::unique_lock guard(lock_);
    while (!stopping_) {
        guard.unlock();
        const auto now = NewFlowLimitDecision::Clock::now();
        const bool limit = decision.limit(readQueueBacklog(c.queueNumber, c.queueCount), now);
        if (limit) {
            if (lifted) rules_.restoreNewFlowLimit();  // failing that, the lift still expires
            lifted = false;
            renewAt = {};
        } else if (now >= renewAt) {
            // A lift that failed is tried again only when a renewal would be due: no command per reading.
            lifted = !rules_.liftNewFlowLimit(timing_.lift);
            renewAt = now + timing_.renew;
        }
        guard.lock();
        lifted_ = lifted;
        wake_.wait_for(guard, timing_.sample, [this] { return stopping_; });
    }
    guard.unlock();
    if (lifted) rules_.restoreNewFlowLimit();
}

}  // namespace harrowmet
