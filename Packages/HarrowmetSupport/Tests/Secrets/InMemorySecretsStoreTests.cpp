/*
 * Checks the in-memory secrets store and the error type the stores throw. The store maps account
 * names to secrets: setting a value adds or replaces it, setting nullopt removes it, and listing
 * returns the names sorted.
 */
#include <gtest/gtest.h>

#include "HarrowmetSupport/Secrets/InMemorySecretsStore.h"

namespace harrowmet {
namespace {

TEST(InMemorySecretsStore, ReadWriteRemoveAndSortedAccounts) {
    InMemorySecretsStore store;
    EXPECT_EQ(store.secret("never"), std::nullopt);
    // Removing an account that was not stored is a silent no-op, and it must not leave an empty
    // entry in the listing.
    EXPECT_NO_THROW(store.setSecret(std::nullopt, "never"));
    EXPECT_TRUE(store.accounts().empty());

    for (const char* account : {"zeta", "alpha", "mid"}) store.setSecret(std::string("v-") + account, account);
    store.setSecret(std::string("second"), "mid");
    // An empty secret is a stored value, unlike nullopt: it is listed and reads back as "".
    store.setSecret(std::string(), "empty");
    EXPECT_EQ(store.accounts(), (std::vector<std::string>{"alpha", "empty", "mid", "zeta"}));
    EXPECT_EQ(store.secret("mid"), "second");
    EXPECT_EQ(store.secret("empty"), "");

    store.setSecret(std::nullopt, "alpha");
    EXPECT_EQ(store.secret("alpha"), std::nullopt);
    EXPECT_EQ(store.accounts(), (std::vector<std::string>{"empty", "mid", "zeta"}));
}

TEST(SecretsError, EqualityAndLogForm) {
    EXPECT_EQ(SecretsError::keychain(-25300), SecretsError::keychain(-25300));
    EXPECT_NE(SecretsError::keychain(-25300), SecretsError::keychain(-25299));
    // The kind of error counts as well as its status, so a keychain error with status 0 still
    // differs from an encoding error.
    EXPECT_NE(SecretsError::keychain(0), SecretsError::encoding());
    EXPECT_EQ(SecretsError::encoding(), SecretsError::encoding());
    EXPECT_EQ(Redacted::errorDetails(SecretsError::keychain(-25291)),
              "domain=harrowmet.secrets code=-25291 description=Secret Service call failed with status -25291");
}

}  // namespace
}  // namespace harrowmet
