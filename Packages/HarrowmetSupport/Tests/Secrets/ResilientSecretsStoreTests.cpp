/*
 * Checks a store that joins two others, a protected primary and a login-keychain fallback. Writes
 * go to the primary and clear the fallback's copy, while reads ask the fallback first, so a copy
 * found there wins. When one store fails, the other takes over and the failure is logged; an error
 * reaches the caller only when no useful result is left. The tests fill the two inner stores
 * directly, switch on single failures and then look at the result, the inner values and the log.
 */
#include <gtest/gtest.h>

#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "HarrowmetSupport/Secrets/ResilientSecretsStore.h"
#include "SecretsTestSupport.h"

namespace harrowmet {
namespace {

using testing::FlakySecretsStore;

class ResilientSecretsStoreTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared: the sink before the guard that installs
    // it, and both inner stores before the store that combines them.
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    ScopedLogSink scope{log};
    // The two stores fail with different statuses, -1 here and -2 for the fallback, so a test can
    // tell whose error came through.
    std::shared_ptr<FlakySecretsStore> primary = std::make_shared<FlakySecretsStore>(-1);
    std::shared_ptr<FlakySecretsStore> fallback = std::make_shared<FlakySecretsStore>(-2);
    ResilientSecretsStore store{primary, fallback};

    /// The storage-category error lines, message part only (before the error's type).
    std::vector<std::string> loggedErrors() const {
        std::vector<std::string> lines;
        for (const LogEntry& entry : log->entries()) {
            EXPECT_EQ(entry.category, LogCategory::storage);
            EXPECT_EQ(entry.level, LogLevel::error);
            // If there is no ": ", find returns npos and substr keeps the whole message.
            lines.push_back(entry.message.substr(0, entry.message.find(": ")));
        }
        return lines;
    }
    // Turns a call's outcome into a number: the status of a thrown SecretsError, or 0 if nothing
    // was thrown. Other exception types pass through and fail the test.
    static std::int32_t statusOf(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const SecretsError& error) {
            return error.status();
        }
        return 0;
    }
};

TEST_F(ResilientSecretsStoreTest, ReadsPreferTheFallback) {
    primary->values.setSecret(std::string("protected"), "both");
    fallback->values.setSecret(std::string("login"), "both");
    primary->values.setSecret(std::string("p"), "primaryOnly");
    fallback->values.setSecret(std::string(), "emptyInFallback");
    primary->values.setSecret(std::string("p"), "emptyInFallback");

    EXPECT_EQ(store.secret("both"), "login");
    EXPECT_EQ(store.secret("primaryOnly"), "p");
    // An empty secret in the fallback counts as found, so the primary's "p" is not used.
    EXPECT_EQ(store.secret("emptyInFallback"), "");
    EXPECT_EQ(store.secret("nowhere"), std::nullopt);
    EXPECT_TRUE(log->entries().empty());

    fallback->failReads = true;
    EXPECT_EQ(store.secret("both"), "protected");
    EXPECT_EQ(loggedErrors(), std::vector<std::string>{"Login-keychain read failed; using the protected keychain"});

    primary->failReads = true;
    // With both reads failing there is nothing to return, and the primary's error is the one
    // thrown.
    EXPECT_EQ(statusOf([&] { (void)store.secret("both"); }), -1);
}

TEST_F(ResilientSecretsStoreTest, WritesLandInThePrimaryAndClearTheFallback) {
    fallback->values.setSecret(std::string("old"), "a");
    store.setSecret(std::string("new"), "a");
    EXPECT_EQ(primary->values.secret("a"), "new");
    // Because reads ask the fallback first, a leftover "old" would hide the new value.
    EXPECT_EQ(fallback->values.secret("a"), std::nullopt);
    EXPECT_TRUE(log->entries().empty());

    fallback->values.setSecret(std::string("old"), "a");
    fallback->failRemovals = true;
    // The secret is already in the primary, so a failed clean-up is logged and the write still
    // succeeds.
    store.setSecret(std::string("newer"), "a");
    EXPECT_EQ(primary->values.secret("a"), "newer");
    EXPECT_EQ(loggedErrors(),
              std::vector<std::string>{"Could not clear the login-keychain copy after a protected write"});
}

TEST_F(ResilientSecretsStoreTest, APrimaryThatRefusesWritesLeavesTheSecretInTheFallback) {
    primary->failWrites = true;
    store.setSecret(std::string("kept"), "a");
    EXPECT_EQ(primary->values.secret("a"), std::nullopt);
    EXPECT_EQ(fallback->values.secret("a"), "kept");
    EXPECT_EQ(loggedErrors(),
              std::vector<std::string>{"Protected keychain refused a write; keeping it in the login keychain"});
    // The logged line names the error, never the secret.
    EXPECT_EQ(log->entries()[0].message.find("kept"), std::string::npos);

    fallback->failWrites = true;
    // The primary still refuses writes here, so both stores fail and the caller gets the error of
    // the last one tried.
    EXPECT_EQ(statusOf([&] { store.setSecret(std::string("lost"), "b"); }), -2);
}

TEST_F(ResilientSecretsStoreTest, Removal) {
    struct Case {
        const char* name;
        bool primaryFails, fallbackFails, readFails;
        bool secretStaysIn;  // the failing store still holds it
        std::int32_t expected;  // 0: succeeds
    };
    // A failed removal is reported only if a later read still finds the secret. If it is gone, or
    // that read fails too, the call succeeds. When both removals fail, the primary's -1 wins over
    // the fallback's -2.
    const Case cases[] = {
        {"both work", false, false, false, false, 0},
        {"primary fails, secret gone", true, false, false, false, 0},
        {"primary fails, secret still there", true, false, false, true, -1},
        {"both fail, secret still there: first failure", true, true, false, true, -1},
        {"fallback fails, secret still there", false, true, false, true, -2},
        {"fails and the check read fails too", true, false, true, true, 0},
    };
    for (const Case& c : cases) {
        // New stores for each row, so no secret or failure switch carries over from the row
        // before.
        auto p = std::make_shared<FlakySecretsStore>(-1);
        auto f = std::make_shared<FlakySecretsStore>(-2);
        ResilientSecretsStore resilient(p, f);
        // The secret goes into one store only, the primary if that one fails. It has to be placed
        // before the failures are switched on.
        if (c.secretStaysIn) (c.primaryFails ? p : f)->values.setSecret(std::string("s"), "a");
        p->failRemovals = c.primaryFails;
        f->failRemovals = c.fallbackFails;
        p->failReads = f->failReads = c.readFails;
        EXPECT_EQ(statusOf([&] { resilient.setSecret(std::nullopt, "a"); }), c.expected) << c.name;
    }
}

TEST_F(ResilientSecretsStoreTest, AccountsAreTheUnion) {
    primary->values.setSecret(std::string("1"), "b");
    primary->values.setSecret(std::string("1"), "a");
    fallback->values.setSecret(std::string("2"), "c");
    fallback->values.setSecret(std::string("2"), "a");
    EXPECT_EQ(store.accounts(), (std::vector<std::string>{"a", "b", "c"}));

    primary->failListing = true;
    // One listing is enough: b, held only by the failing primary, drops out, and a stays because
    // the fallback has it too.
    EXPECT_EQ(store.accounts(), (std::vector<std::string>{"a", "c"}));
    primary->failListing = false;
    fallback->failListing = true;
    EXPECT_EQ(store.accounts(), (std::vector<std::string>{"a", "b"}));
    // The fallback's listing is still failing from above, so now both fail and the primary's error
    // is thrown.
    primary->failListing = true;
    EXPECT_EQ(statusOf([&] { (void)store.accounts(); }), -1);

    // One store failing and the other empty: nothing to show, so the failure is thrown.
    auto empty = std::make_shared<FlakySecretsStore>(-1);
    auto failing = std::make_shared<FlakySecretsStore>(-2);
    failing->failListing = true;
    ResilientSecretsStore onlyFailure(empty, failing);
    EXPECT_EQ(statusOf([&] { (void)onlyFailure.accounts(); }), -2);
}

}  // namespace
}  // namespace harrowmet
