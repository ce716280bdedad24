#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include "NetworkExtension/PrivateNetwork.h"
#include "Platform/NetworkExtension/ConnectTimeOwners.h"
#include "Platform/NetworkExtension/NetfilterRules.h"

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

TEST(NetfilterRules, RunsCommandsFromArgumentVectors) {
    const auto echoed = runCommand({"sh", "-c", "cat; echo \"$0\"", "a b;c"}, "input\n");
    EXPECT_EQ(echoed.exitStatus, 0);
    EXPECT_EQ(echoed.output, "input\na b;c\n");
    EXPECT_EQ(runCommand({"false"}).exitStatus, 1);
    EXPECT_EQ(runCommand({"/nonexistent/tool"}).exitStatus, -1);  // could not start
}

}  // namespace
}  // namespace harrowmet
