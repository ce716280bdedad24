// Against a real Secret Service. scripts/test runs these on a private session bus with a throw-away
// gnome-keyring and home (HARROWMET_PRIVATE_SECRET_SERVICE=1), where a keyring that cannot be reached
// fails them; elsewhere they skip, so that a developer's own keyring is never written to.

#include <gtest/gtest.h>

#include <cstdlib>

#include "FirewallCore/Support/Uuid.h"
#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "HarrowmetSupport/Secrets/KeychainSecretsStore.h"
#include "HarrowmetSupport/Secrets/LegacyKeychainSecretsStore.h"
#include "HarrowmetSupport/Secrets/ResilientSecretsStore.h"
#include "HarrowmetSupport/Secrets/SecretsResolution.h"

namespace harrowmet {
namespace {

constexpr const char* kGroup = "group.com.qemtor.harrowmet";

// Gives each test a protected and a login store over one backend and one service name, so the
// group is what sets their items apart.
class SecretServiceLive : public ::testing::Test {
protected:
    void SetUp() override {
        // Inside the private session a missing keyring is a fault of the stage, not a reason to skip.
        const char* isPrivate = std::getenv("HARROWMET_PRIVATE_SECRET_SERVICE");
        // Only the exact value 1 turns the tests on; unset or anything else skips them.
        if (isPrivate == nullptr || std::string_view(isPrivate) != "1") {
            GTEST_SKIP() << "Not on the private Secret Service that scripts/test starts; the user's keyring is left alone";
        }
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            // A fatal failure in SetUp keeps the test body from running, so no test works against
            // a missing bus.
            GTEST_FAIL() << "No session bus (DBUS_SESSION_BUS_ADDRESS unset) in the private Secret Service session";
        }
        try {
            (void)LegacyKeychainSecretsStore(service, backend).accounts();
        } catch (const SecretsError& error) {
            GTEST_FAIL() << "No Secret Service reachable in the private session: " << error.what();
        }
    }
    // GoogleTest calls this even after SetUp skipped or failed, so it has to cope with a service
    // that cannot be reached. Errors are caught per store, so trouble with the first does not stop
    // the second from being cleared.
    void TearDown() override {
        // Leave nothing behind, whatever the test did.
        for (SecretsStore* store : std::initializer_list<SecretsStore*>{&protectedStore, &loginStore}) {
            try {
                for (const std::string& account : store->accounts()) store->setSecret(std::nullopt, account);
            } catch (...) {
            }
        }
    }

    // Declared before the stores because they are built from it, as they are from the service
    // name.
    std::shared_ptr<SecretItemBackend> backend = makeSecretServiceBackend(10000);
    // A service of its own per test, so tests never see each other's items.
    std::string service = "com.qemtor.harrowmet.test." + Uuid::random().string();
    KeychainSecretsStore protectedStore{service, kGroup, backend};
    LegacyKeychainSecretsStore loginStore{service, backend};
};

TEST_F(SecretServiceLive, BothStoresReadWriteAndRemove) {
    // Both stores run the same steps through their common base. The element type is written out
    // because pointers to two different classes would not deduce one.
    for (SecretsStore* store : std::initializer_list<SecretsStore*>{&protectedStore, &loginStore}) {
        EXPECT_EQ(store->secret("never"), std::nullopt);
        EXPECT_NO_THROW(store->setSecret(std::nullopt, "never"));
        // In the second round the protected store still holds "empty" and "proxy", so this also
        // shows that the login store does not list them.
        EXPECT_TRUE(store->accounts().empty());

        store->setSecret(std::string("first"), "ai.key");
        // A second write replaces the first; a duplicate item would show as a second ai.key in the
        // listing below.
        store->setSecret(std::string("second"), "ai.key");
        store->setSecret(std::string(), "empty");
        // Text beyond ASCII, including an invisible joiner at the end, has to come back byte for
        // byte.
        store->setSecret(std::string("p\u00e4ss \U0001F511 \xE2\x80\x8D"), "proxy");
        EXPECT_EQ(store->secret("ai.key"), "second");
        EXPECT_EQ(store->secret("empty"), "");
        EXPECT_EQ(store->secret("proxy"), "p\u00e4ss \U0001F511 \xE2\x80\x8D");
        EXPECT_EQ(store->accounts(), (std::vector<std::string>{"ai.key", "empty", "proxy"}));

        store->setSecret(std::nullopt, "ai.key");
        EXPECT_EQ(store->secret("ai.key"), std::nullopt);
        EXPECT_EQ(store->accounts(), (std::vector<std::string>{"empty", "proxy"}));
    }
}

TEST_F(SecretServiceLive, TheStoresNeverSeeEachOthersItems) {
    protectedStore.setSecret(std::string("protected"), "shared");
    EXPECT_EQ(loginStore.secret("shared"), std::nullopt);
    EXPECT_TRUE(loginStore.accounts().empty());
    // Removing a name the login store does not hold must not reach the protected item of the same
    // name.
    loginStore.setSecret(std::nullopt, "shared");
    EXPECT_EQ(protectedStore.secret("shared"), "protected");

    loginStore.setSecret(std::string("login"), "shared");
    EXPECT_EQ(protectedStore.secret("shared"), "protected");
    EXPECT_EQ(loginStore.secret("shared"), "login");

    // The same service with another group sees nothing, so the group is part of what identifies a
    // protected item.
    KeychainSecretsStore otherGroup(service, "group.other", backend);
    EXPECT_EQ(otherGroup.secret("shared"), std::nullopt);
    EXPECT_TRUE(otherGroup.accounts().empty());
}

TEST_F(SecretServiceLive, ProbeLeavesNothingBehind) {
    // The probe must work on a live service and leave no item of its own in the listing.
    EXPECT_NO_THROW(protectedStore.probe());
    EXPECT_TRUE(protectedStore.accounts().empty());
}

TEST_F(SecretServiceLive, ResilientStoreAndMigration) {
    auto primary = std::make_shared<KeychainSecretsStore>(service, kGroup, backend);
    auto fallback = std::make_shared<LegacyKeychainSecretsStore>(service, backend);
    // Written straight to the fallback, as an item from before the protected store would be.
    // Reading through the combined store finds it but does not move it; the next write does.
    fallback->setSecret(std::string("old"), "a");
    ResilientSecretsStore resilient(primary, fallback);
    EXPECT_EQ(resilient.secret("a"), "old");
    resilient.setSecret(std::string("new"), "a");
    EXPECT_EQ(primary->secret("a"), "new");
    EXPECT_EQ(fallback->secret("a"), std::nullopt);
    resilient.setSecret(std::nullopt, "a");
    EXPECT_EQ(resilient.secret("a"), std::nullopt);
    EXPECT_TRUE(resilient.accounts().empty());
}

TEST_F(SecretServiceLive, ResolutionMovesLoginItems) {
    auto sink = std::make_shared<CapturingLogSink>();
    ScopedLogSink scope(sink);
    // resolve is given no service name, so this test works under the fixed one. TearDown clears
    // only the fixture's random service, so the item has to be removed by the test itself at the
    // end.
    LegacyKeychainSecretsStore login{std::string(Secrets::service), backend};
    KeychainSecretsStore protectedItems{std::string(Secrets::service), kGroup, backend};
    // This has to be stored before resolve is called, as the move happens during that call.
    login.setSecret(std::string("k1"), "resolution.test");

    const Secrets::Stores stores = Secrets::resolve(kGroup, backend);
    EXPECT_NE(dynamic_cast<ResilientSecretsStore*>(stores.secrets.get()), nullptr);
    EXPECT_EQ(login.secret("resolution.test"), std::nullopt);
    EXPECT_EQ(protectedItems.secret("resolution.test"), "k1");
    // The item stays reachable through the resolved store after the move, so callers need not know
    // where it now lives.
    EXPECT_EQ(stores.secrets->secret("resolution.test"), "k1");
    // Only the moved item is left under the service: the probe item is gone.
    EXPECT_EQ(protectedItems.accounts(), std::vector<std::string>{"resolution.test"});
    stores.secrets->setSecret(std::nullopt, "resolution.test");
    EXPECT_TRUE(protectedItems.accounts().empty());
}

// Does without the fixture and so runs outside the private session too; the bus address points to
// a path that does not exist, so no keyring is touched.
TEST(SecretServiceUnreachable, CallsFailWithNotAvailable) {
    // In this style the child starts the test program afresh instead of continuing from a fork, so
    // it inherits no bus connection from tests that ran earlier.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A child process of its own: the bus connection is made once per process.
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/harrowmet-test-bus", 1);
            LegacyKeychainSecretsStore store("com.qemtor.harrowmet.test.unreachable", makeSecretServiceBackend(5000));
            int code = 3;
            try {
                (void)store.secret("a");
            } catch (const SecretsError& error) {
                // The exit code carries the result out of the child: 0 for the expected status, 2
                // for another SecretsError, and 3 if the call returned without one.
                code = error == SecretsError::keychain(SecretsStatus::notAvailable) ? 0 : 2;
            }
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace harrowmet
