/*
 * Checks that moving secrets between two stores never loses one, and that the report counts them
 * rightly as copied, unchanged or failed. The tests fill and inspect the stores through their
 * values member, which bypasses the injected failures, while migrate goes through the failing
 * operations. Trouble with a single secret ends up in the report or is passed over; only a source
 * that cannot be listed throws.
 */
#include <gtest/gtest.h>

#include "HarrowmetSupport/Secrets/SecretsMigration.h"
#include "SecretsTestSupport.h"

namespace harrowmet {
namespace {

using testing::FlakySecretsStore;
using Report = SecretsMigration::Report;

TEST(SecretsMigration, MovesEverySecret) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> source;
        std::vector<std::pair<std::string, std::string>> destination;
        Report expected;
    };
    // In the last case a already matches and counts as unchanged, while b is overwritten with "2"
    // and c is added: copied 2, unchanged 1, failed 0. On a conflict the source value wins.
    const Case cases[] = {
        {"empty source", {}, {}, Report{}},
        {"one item", {{"a", "1"}}, {}, Report{1, 0, 0}},
        {"two items", {{"a", "1"}, {"b", "2"}}, {}, Report{2, 0, 0}},
        {"same, different and missing in the destination",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}},
         {{"a", "1"}, {"b", "old"}},
         Report{2, 1, 0}},
    };
    for (const Case& c : cases) {
        FlakySecretsStore source, destination;
        for (const auto& [account, secret] : c.source) source.values.setSecret(secret, account);
        for (const auto& [account, secret] : c.destination) destination.values.setSecret(secret, account);
        EXPECT_EQ(SecretsMigration::migrate(source, destination), c.expected) << c.name;
        // Unchanged secrets must leave the source too, not just the copied ones.
        EXPECT_TRUE(source.values.accounts().empty()) << c.name;
        for (const auto& [account, secret] : c.source) EXPECT_EQ(destination.values.secret(account), secret) << c.name;
    }
}

TEST(SecretsMigration, SkipsEmptyAndUnreadableSecrets) {
    FlakySecretsStore source, destination;
    source.values.setSecret(std::string(), "empty");
    // An empty secret stays in the source and is not counted at all, not even as failed.
    EXPECT_EQ(SecretsMigration::migrate(source, destination), Report{});
    EXPECT_EQ(source.values.secret("empty"), "");
    EXPECT_TRUE(destination.values.accounts().empty());

    source.values.setSecret(std::string("x"), "a");
    // Listing still works, so migrate learns of the account but cannot read it. The secret is
    // skipped without being counted and stays for a later attempt.
    source.failReads = true;
    EXPECT_EQ(SecretsMigration::migrate(source, destination), Report{});
    EXPECT_EQ(source.values.secret("a"), "x");
}

TEST(SecretsMigration, AnUnreadableAccountListThrows) {
    FlakySecretsStore source(-7), destination;
    source.failListing = true;
    EXPECT_THROW(SecretsMigration::migrate(source, destination), SecretsError);
}

TEST(SecretsMigration, AFailedStepNeverLosesTheSecret) {
    struct Case {
        const char* name;
        std::function<void(FlakySecretsStore& source, FlakySecretsStore& destination)> arrange;
        Report expected;
        bool sourceKeepsIt;
    };
    // The counts can overlap: when the source copy cannot be removed, the single secret has
    // already been copied and verified, so it counts as copied 1 and failed 1.
    const Case cases[] = {
        {"destination refuses the write", [](auto&, auto& d) { d.failWrites = true; }, Report{0, 0, 1}, true},
        {"verification read-back differs", [](auto&, auto& d) { d.garbleWritesTo = "garbled"; }, Report{0, 0, 1}, true},
        {"destination unreadable: written but unverifiable", [](auto&, auto& d) { d.failReads = true; }, Report{0, 0, 1},
         true},
        {"source copy cannot be removed", [](auto& s, auto&) { s.failRemovals = true; }, Report{1, 0, 1}, true},
    };
    for (const Case& c : cases) {
        FlakySecretsStore source, destination;
        source.values.setSecret(std::string("secret"), "a");
        c.arrange(source, destination);
        EXPECT_EQ(SecretsMigration::migrate(source, destination), c.expected) << c.name;
        EXPECT_EQ(source.values.secret("a").has_value(), c.sourceKeepsIt) << c.name;
        // Reading values directly shows what the destination holds even when its own reads are set
        // to fail.
        const bool inDestination = destination.values.secret("a") == "secret";
        EXPECT_TRUE(inDestination || source.values.secret("a") == "secret") << c.name << ": secret lost";
    }
}

}  // namespace
}  // namespace harrowmet
