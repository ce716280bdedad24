// The rules of both Secret Service stores, on a fake backend that can return any status.

#include <gtest/gtest.h>

#include "HarrowmetSupport/Secrets/KeychainSecretsStore.h"
#include "HarrowmetSupport/Secrets/LegacyKeychainSecretsStore.h"
#include "SecretsTestSupport.h"

namespace harrowmet {
namespace secret_service_store_tests {

using testing::FakeSecretItemBackend;
using Call = FakeSecretItemBackend::Call;

constexpr const char* kService = "com.qemtor.harrowmet.secrets";
constexpr const char* kGroup = "group.com.qemtor.harrowmet";

/// Both stores must follow the same rules; each test runs against each.
class SecretServiceStore : public ::testing::TestWithParam<SecretItemFamily> {
protected:
    // Every store a test builds shares this one backend, so two stores are kept apart only by what
    // they put in their queries. It is declared before store because members are initialised in
    // declaration order and make hands it on.
    std::shared_ptr<FakeSecretItemBackend> backend = std::make_shared<FakeSecretItemBackend>();
    std::unique_ptr<SecretsStore> store = make(GetParam(), kService);

    // The login store has no group, so for loginItems the group argument is dropped.
    std::unique_ptr<SecretsStore> make(SecretItemFamily family, const std::string& service,
                                       const std::string& group = kGroup) {
        if (family == SecretItemFamily::protectedItems) return std::make_unique<KeychainSecretsStore>(service, group, backend);
        return std::make_unique<LegacyKeychainSecretsStore>(service, backend);
    }
};

TEST_P(SecretServiceStore, ReadWriteAndRemove) {
    EXPECT_EQ(store->secret("never"), std::nullopt);
    // Removing an account that was never written must be silent: the fake answers itemNotFound,
    // and the store has to take that as done.
    EXPECT_NO_THROW(store->setSecret(std::nullopt, "never"));
    EXPECT_EQ(store->accounts(), std::vector<std::string>{});

    store->setSecret(std::string("first"), "ai.key");
    store->setSecret(std::string("second"), "ai.key");
    // An empty string is a value to keep; only nullopt removes. Four writes therefore leave three
    // items, because the second write to ai.key replaces the first.
    store->setSecret(std::string(), "empty");
    store->setSecret(std::string("p"), "proxy");
    EXPECT_EQ(backend->items.size(), 3u);
    EXPECT_EQ(store->secret("ai.key"), "second");
    EXPECT_EQ(store->secret("empty"), "");
    // The fake hands names back in reverse key order, so this order holds only if the store sorts
    // them.
    EXPECT_EQ(store->accounts(), (std::vector<std::string>{"ai.key", "empty", "proxy"}));

    store->setSecret(std::nullopt, "ai.key");
    EXPECT_EQ(store->secret("ai.key"), std::nullopt);
    EXPECT_EQ(store->accounts(), (std::vector<std::string>{"empty", "proxy"}));
}

// Each case forces one backend call to a status and checks which error, if any, leaves the store
// operation that makes that call. Among these cases itemNotFound alone counts as success, for a
// removal as for a listing.
TEST_P(SecretServiceStore, StatusesBecomeErrors) {
    struct Case {
        const char* name;
        Call call;
        std::int32_t status;
        std::function<void(SecretsStore&)> operation;
        std::optional<SecretsError> expected;  // none: succeeds
    };
    const auto read = [](SecretsStore& s) { (void)s.secret("a"); };
    const auto write = [](SecretsStore& s) { s.setSecret(std::string("v"), "a"); };
    const auto remove = [](SecretsStore& s) { s.setSecret(std::nullopt, "a"); };
    const auto list = [](SecretsStore& s) { (void)s.accounts(); };
    // No case manages to store anything, so in "add refused" the unforced update finds no item and
    // the write goes on to add, where the forced status waits. Expecting -25299 there also pins
    // the number behind duplicateItem.
    const Case cases[] = {
        {"read locked", Call::copyData, SecretsStatus::interactionNotAllowed, read,
         SecretsError::keychain(SecretsStatus::interactionNotAllowed)},
        {"read no service", Call::copyData, SecretsStatus::notAvailable, read,
         SecretsError::keychain(SecretsStatus::notAvailable)},
        {"update refused", Call::update, -25308, write, SecretsError::keychain(-25308)},
        {"add refused", Call::add, SecretsStatus::duplicateItem, write, SecretsError::keychain(-25299)},
        {"remove refused", Call::remove, -25291, remove, SecretsError::keychain(-25291)},
        {"remove not found", Call::remove, SecretsStatus::itemNotFound, remove, std::nullopt},
        {"list refused", Call::copyAccounts, -25291, list, SecretsError::keychain(-25291)},
        {"list empty", Call::copyAccounts, SecretsStatus::itemNotFound, list, std::nullopt},
    };
    for (const Case& c : cases) {
        // Assigning replaces the whole map, so a status forced for one case does not reach the
        // next.
        backend->forcedStatus = {{c.call, c.status}};
        try {
            c.operation(*store);
            // This line is reached only when the operation returned, so a case that expects an
            // error fails here. An error in a case that expects none fails in the catch, since a
            // filled optional never equals an empty one.
            EXPECT_FALSE(c.expected) << c.name << " succeeded";
        } catch (const SecretsError& error) {
            EXPECT_EQ(std::optional<SecretsError>(error), c.expected) << c.name << ": " << error.what();
        }
    }
}

// The fake records a call before answering it, so the list shows the order of the store's steps:
// update first, then add only after itemNotFound. The second write finds the item and stops at
// update.
TEST_P(SecretServiceStore, AWriteAddsOnlyWhenTheUpdateFindsNothing) {
    store->setSecret(std::string("v"), "a");
    EXPECT_EQ(backend->calls, (std::vector<Call>{Call::update, Call::add}));
    backend->calls.clear();
    store->setSecret(std::string("w"), "a");
    EXPECT_EQ(backend->calls, std::vector<Call>{Call::update});
}

TEST_P(SecretServiceStore, UnusableResults) {
    // The value goes straight into the fake, past the store. Its last byte opens a two-byte UTF-8
    // sequence that never ends, so it is not valid text. The key helper drops the group for login
    // items, which lets one line serve both families.
    backend->items[FakeSecretItemBackend::key({GetParam(), kService, kGroup, "bad"})] = "caf\xC3";
    EXPECT_THROW((void)store->secret("bad"), SecretsError);
    // EXPECT_THROW proves only the type of the error, so the read is repeated to check that it is
    // encoding().
    try {
        (void)store->secret("bad");
    } catch (const SecretsError& error) {
        EXPECT_EQ(error, SecretsError::encoding());
    }

    // From here reads and listings report success but fill in nothing. A read must turn that into
    // encoding(), and a listing into keychain(0) rather than an empty list.
    backend->unusableResult = true;
    try {
        (void)store->secret("bad");
        ADD_FAILURE() << "read without data succeeded";
    } catch (const SecretsError& error) {
        EXPECT_EQ(error, SecretsError::encoding());
    }
    try {
        (void)store->accounts();
        ADD_FAILURE() << "listing without a list succeeded";
    } catch (const SecretsError& error) {
        EXPECT_EQ(error, SecretsError::keychain(0));
    }
}

// All the stores here share one backend, so the same account name collides unless family, service
// and, for protected items, group keep it apart.
TEST_P(SecretServiceStore, StoresNeverSeeEachOthersItems) {
    store->setSecret(std::string("mine"), "shared.account");
    const SecretItemFamily other = GetParam() == SecretItemFamily::protectedItems ? SecretItemFamily::loginItems
                                                                                  : SecretItemFamily::protectedItems;
    const auto otherFamily = make(other, kService);
    const auto otherService = make(GetParam(), "com.example.other");
    for (SecretsStore* neighbour : {otherFamily.get(), otherService.get()}) {
        EXPECT_EQ(neighbour->secret("shared.account"), std::nullopt);
        EXPECT_TRUE(neighbour->accounts().empty());
        // The neighbour's removal must miss the item; the last read in this test shows that it
        // did.
        neighbour->setSecret(std::nullopt, "shared.account");
    }
    // Login items are keyed without a group, so another group would not separate them and the
    // check applies to the protected family alone.
    if (GetParam() == SecretItemFamily::protectedItems) {
        const auto otherGroup = make(GetParam(), kService, "group.other");
        EXPECT_EQ(otherGroup->secret("shared.account"), std::nullopt);
    }
    EXPECT_EQ(store->secret("shared.account"), "mine");
}

INSTANTIATE_TEST_SUITE_P(Families, SecretServiceStore,
                         ::testing::Values(SecretItemFamily::protectedItems, SecretItemFamily::loginItems),
                         [](const auto& info) {
                             // GoogleTest appends this to the test name, as in
                             // ReadWriteAndRemove/Protected, so it must be unique and made of
                             // letters, digits and underscores.
                             return info.param == SecretItemFamily::protectedItems ? "Protected" : "Login";
                         });

// A probe that cannot write or read back its item must throw that error, yet still remove what it
// wrote. A failed removal after a good read is not an error.
TEST(KeychainSecretsStoreProbe, LeavesNothingBehind) {
    struct Case {
        const char* name;
        std::map<Call, std::int32_t> forced;
        std::optional<std::string> readBack;
        std::optional<SecretsError> expected;
    };
    const Case cases[] = {
        {"works", {}, std::nullopt, std::nullopt},
        {"write refused", {{Call::add, -25308}}, std::nullopt, SecretsError::keychain(-25308)},
        {"read fails", {{Call::copyData, -25291}}, std::nullopt, SecretsError::keychain(-25291)},
        {"read-back differs", {}, std::string("no"), SecretsError::encoding()},
        {"delete fails after a good read", {{Call::remove, -25291}}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // A new backend for each case keeps the items and the call count to a single probe.
        auto backend = std::make_shared<FakeSecretItemBackend>();
        backend->forcedStatus = c.forced;
        backend->dataOverride = c.readBack;
        KeychainSecretsStore store(kService, kGroup, backend);
        try {
            store.probe();
            EXPECT_FALSE(c.expected) << c.name << " succeeded";
        } catch (const SecretsError& error) {
            EXPECT_EQ(std::optional<SecretsError>(error), c.expected) << c.name << ": " << error.what();
        }
        // When removal is forced to fail the item has to stay in the fake, so only the other cases
        // can demand an empty one.
        if (!c.forced.contains(Call::remove)) {
            EXPECT_TRUE(backend->items.empty()) << c.name;
        }
        // One removal is due whenever the item was written, even if reading it then failed: "read
        // fails" expects 1, "write refused" expects 0.
        const bool wrote = !c.forced.contains(Call::add);
        EXPECT_EQ(std::count(backend->calls.begin(), backend->calls.end(), Call::remove), wrote ? 1 : 0) << c.name;
    }
}

TEST(KeychainSecretsStoreProbe, UsesAFreshProbeAccount) {
    auto backend = std::make_shared<FakeSecretItemBackend>();
    // The fake records which calls were made but not for which account, so this wrapper notes the
    // account and passes everything on.
    struct Recording : SecretItemBackend {
        std::shared_ptr<FakeSecretItemBackend> inner;
        std::vector<std::string> accounts;
        std::int32_t copyData(const SecretItemQuery& q, std::optional<std::string>& d) override {
            return inner->copyData(q, d);
        }
        // A store write starts with update, so noting the account here gives one entry for each
        // probe.
        std::int32_t update(const SecretItemQuery& q, std::string_view d) override {
            accounts.push_back(q.account.value_or(""));
            return inner->update(q, d);
        }
        std::int32_t add(const SecretItemQuery& q, std::string_view d) override { return inner->add(q, d); }
        std::int32_t remove(const SecretItemQuery& q) override { return inner->remove(q); }
        std::int32_t copyAccounts(const SecretItemQuery& q, std::optional<std::vector<std::string>>& a) override {
            return inner->copyAccounts(q, a);
        }
    };
    auto recording = std::make_shared<Recording>();
    recording->inner = backend;
    KeychainSecretsStore store(kService, kGroup, recording);
    store.probe();
    store.probe();
    ASSERT_EQ(recording->accounts.size(), 2u);
    EXPECT_NE(recording->accounts[0], recording->accounts[1]);
    for (const std::string& account : recording->accounts) {
        EXPECT_EQ(account.rfind("probe.", 0), 0u) << account;
        // The prefix takes 6 characters and a UUID in text form 36, being 32 hex digits and 4
        // hyphens, which makes 42.
        EXPECT_EQ(account.size(), 6u + 36u) << account;
        // The search starts at 6 because the prefix itself contains the letters b and e.
        EXPECT_EQ(account.find_first_of("abcdef", 6), std::string::npos) << "upper-case UUID expected: " << account;
    }
}

}  // namespace secret_service_store_tests
}  // namespace harrowmet
