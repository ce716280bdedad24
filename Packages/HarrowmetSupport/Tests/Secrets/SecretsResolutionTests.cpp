/*
 * Checks which store Secrets::resolve settles on, what it moves and what it logs, all over one
 * in-memory backend. When the protected store proves usable, login items move into it and the
 * result is a ResilientSecretsStore with the login store as fallback; otherwise the login store is
 * returned alone. Tests seed the backend through the fixture's two stores and force statuses
 * before calling resolve, since those statuses decide the path. Afterwards the same two stores
 * show where each secret ended up.
 */
#include <gtest/gtest.h>

#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "HarrowmetSupport/Secrets/KeychainSecretsStore.h"
#include "HarrowmetSupport/Secrets/LegacyKeychainSecretsStore.h"
#include "HarrowmetSupport/Secrets/ResilientSecretsStore.h"
#include "HarrowmetSupport/Secrets/SecretsResolution.h"
#include "SecretsTestSupport.h"

namespace harrowmet {
namespace secrets_resolution_tests {

using testing::FakeSecretItemBackend;
using Call = FakeSecretItemBackend::Call;

constexpr const char* kGroup = "group.com.qemtor.harrowmet";

class SecretsResolutionTest : public ::testing::Test {
protected:
    // The sink is declared before scope, which is constructed from it. GoogleTest builds a new
    // fixture for each test, so one test's lines do not mix with another's.
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    ScopedLogSink scope{log};
    std::shared_ptr<FakeSecretItemBackend> backend = std::make_shared<FakeSecretItemBackend>();
    // Both stores use the service, group and backend that resolve is given or works with, so they
    // look at the very items it handles.
    KeychainSecretsStore protectedStore{std::string(Secrets::service), kGroup, backend};
    LegacyKeychainSecretsStore loginStore{std::string(Secrets::service), backend};

    // Keeps the sink's order and matches the level exactly. Tests compare the whole list, so an
    // unexpected extra line at that level fails them as well.
    std::vector<std::string> appLines(LogLevel level) const {
        std::vector<std::string> lines;
        for (const LogEntry& entry : log->entries()) {
            if (entry.category == LogCategory::app && entry.level == level) lines.push_back(entry.message);
        }
        return lines;
    }
};

TEST_F(SecretsResolutionTest, AnUnusableProtectedStoreKeepsTheLoginStoreAlone) {
    loginStore.setSecret(std::string("k"), "ai.key");
    // The protected store's probe writes through update and fails there. The login store writes
    // through update too, so its key has to be stored before this status is set.
    backend->forcedStatus = {{Call::update, SecretsStatus::interactionNotAllowed}};
    const Secrets::Stores stores = Secrets::resolve(kGroup, backend);
    backend->forcedStatus.clear();

    ASSERT_NE(dynamic_cast<LegacyKeychainSecretsStore*>(stores.secrets.get()), nullptr);
    const std::vector<std::string> errors = appLines(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    // Only the start of the line is compared, because the error's own text follows the colon.
    EXPECT_EQ(errors[0].rfind("Protected keychain unavailable; keeping the login keychain this launch: ", 0), 0u);
    EXPECT_EQ(loginStore.secret("ai.key"), "k");
    // The login item must not have been copied either: with the protected store unusable, no
    // migration runs.
    EXPECT_TRUE(protectedStore.accounts().empty());
    EXPECT_EQ(stores.secrets->secret("ai.key"), "k");
}

TEST_F(SecretsResolutionTest, NoSecretServiceIsOneNoticeSayingWhatItMeansForStoredKeys) {
    // The outcome is the same login store as for a locked one, but notAvailable is reported as a
    // single notice, with no error or warning.
    backend->forcedStatus = {{Call::update, SecretsStatus::notAvailable}, {Call::add, SecretsStatus::notAvailable}};
    const Secrets::Stores stores = Secrets::resolve(kGroup, backend);
    EXPECT_NE(dynamic_cast<LegacyKeychainSecretsStore*>(stores.secrets.get()), nullptr);
    EXPECT_TRUE(appLines(LogLevel::error).empty());
    EXPECT_TRUE(appLines(LogLevel::warning).empty());
    const std::vector<std::string> notices = appLines(LogLevel::notice);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind("No Secret Service on this session: stored keys ", 0), 0u) << notices[0];
}

TEST_F(SecretsResolutionTest, LoginItemsMoveIntoTheProtectedStore) {
    loginStore.setSecret(std::string("k"), "ai.key");
    loginStore.setSecret(std::string("same"), "proxy.secret");
    // With the same value on both sides proxy.secret counts as unchanged, while ai.key is copied.
    // That gives "copied 1 unchanged 1 failed 0" and two accounts in the protected store.
    protectedStore.setSecret(std::string("same"), "proxy.secret");

    const Secrets::Stores stores = Secrets::resolve(kGroup, backend);
    auto* resilient = dynamic_cast<ResilientSecretsStore*>(stores.secrets.get());
    ASSERT_NE(resilient, nullptr);
    EXPECT_NE(dynamic_cast<KeychainSecretsStore*>(resilient->primary().get()), nullptr);
    EXPECT_NE(dynamic_cast<LegacyKeychainSecretsStore*>(resilient->fallback().get()), nullptr);

    EXPECT_TRUE(loginStore.accounts().empty());
    EXPECT_EQ(protectedStore.accounts(), (std::vector<std::string>{"ai.key", "proxy.secret"}));
    EXPECT_EQ(appLines(LogLevel::notice),
              (std::vector<std::string>{"Keychain migration (com.qemtor.harrowmet.secrets): copied 1 unchanged 1 failed 0",
                                        "Protected keychain holds 2 account(s) under com.qemtor.harrowmet.secrets"}));
    // The search uses the value "same" because the other secret, "k", also occurs in the word
    // keychain and would match harmless lines.
    for (const LogEntry& entry : log->entries()) {
        EXPECT_EQ(entry.message.find("same"), std::string::npos) << "a secret reached the log: " << entry.message;
    }

    // A secret written afterwards lands in the protected store and is read back from there.
    stores.secrets->setSecret(std::string("later"), "new.account");
    EXPECT_EQ(protectedStore.secret("new.account"), "later");
    EXPECT_EQ(loginStore.secret("new.account"), std::nullopt);
    EXPECT_EQ(stores.secrets->secret("new.account"), "later");
}

TEST_F(SecretsResolutionTest, NothingToMoveLogsNoMigrationLine) {
    (void)Secrets::resolve(kGroup, backend);
    // Comparing the full list is what shows that no migration line was logged; the account count
    // is logged even when it is 0.
    EXPECT_EQ(appLines(LogLevel::notice),
              std::vector<std::string>{"Protected keychain holds 0 account(s) under com.qemtor.harrowmet.secrets"});
    // The probe writes to this same backend, so an empty map means that it cleaned up after
    // itself.
    EXPECT_TRUE(backend->items.empty()) << "the probe item was left behind";
}

TEST_F(SecretsResolutionTest, AnUnreadableLoginListIsRetriedNextLaunch) {
    // Listing fails for both families: the protected count is then reported as -1.
    backend->forcedStatus = {{Call::copyAccounts, SecretsStatus::notAvailable}};
    // The probe passes although listing fails, so the protected store still becomes the primary
    // and only the migration is put off.
    const Secrets::Stores stores = Secrets::resolve(kGroup, backend);
    EXPECT_NE(dynamic_cast<ResilientSecretsStore*>(stores.secrets.get()), nullptr);
    EXPECT_EQ(appLines(LogLevel::warning),
              std::vector<std::string>{
                  "Keychain migration (com.qemtor.harrowmet.secrets) could not read the login keychain; retrying next launch"});
    EXPECT_EQ(appLines(LogLevel::notice),
              std::vector<std::string>{"Protected keychain holds -1 account(s) under com.qemtor.harrowmet.secrets"});
}

}  // namespace secrets_resolution_tests
}  // namespace harrowmet
