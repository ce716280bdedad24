#include <gtest/gtest.h>

#include "NetworkExtension/PrivateNetwork.h"
#include "Platform/NetworkExtension/NetfilterRules.h"

namespace harrowmet {
namespace {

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
                // One copy rule for queries, one for replies.
                if (occurrences(ruleset, "log group 4885") != 2) return "dns copy rules not once each:\n" + ruleset;
                if (occurrences(ruleset, "limit rate over") != 1) return "rate limit not once:\n" + ruleset;
                const std::size_t queues = occurrences(ruleset, "4884");
                // nft: one rule for every protocol; iptables: one in ip and one in ip6.
                const std::size_t expected = std::get<NetfilterBackend>(installed) == NetfilterBackend::nftQueue ? 1 : 2;
                if (queues != expected) return "queue rules repeated:\n" + ruleset;
            }
            for (int again = 0; again < 2; ++again)
                if (auto error = rules.remove()) return "remove: " + *error;
            if (rules.isInstalled()) return "still installed after remove";
            const std::string after = runCommand({"nft", "list", "ruleset"}).output;
            if (after.find("harrowmet") != std::string::npos || after.find("HARROWMET") != std::string::npos ||
                after.find("4884") != std::string::npos)
                return "residue:\n" + after;
            // iptables-nft may leave its own empty base chains behind; nothing with a rule.
            if (after.find("jump") != std::string::npos || after.find("queue") != std::string::npos)
                return "residue rules:\n" + after + "\nbefore:\n" + before;
        }
        return "";
    });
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
