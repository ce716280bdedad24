#pragma once

// The item operations the Secret Service stores stand on, with keychain-style status codes
// (SecretsStatus), so that the stores' rules can be tested against a fake with any status.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harrowmet {

/// Which family of items a query addresses. The two families use separate Secret Service schemas,
/// so neither store ever sees the other's items.
enum class SecretItemFamily {
    /// Items of KeychainSecretsStore: schema "com.qemtor.harrowmet.ProtectedSecret", attributes
    /// service, accessGroup, account.
    protectedItems,
    /// Items of LegacyKeychainSecretsStore: schema "com.qemtor.harrowmet.LoginSecret", attributes
    /// service, account.
    loginItems,
};

struct SecretItemQuery {
    SecretItemFamily family = SecretItemFamily::protectedItems;
    std::string service;
    /// protectedItems only.
    std::string accessGroup;
    /// One account; none addresses every item of the service (account listing).
    std::optional<std::string> account;

    friend bool operator==(const SecretItemQuery&, const SecretItemQuery&) = default;
};

class SecretItemBackend {
public:
    virtual ~SecretItemBackend() = default;
    /// The item's data. Status 0 with no data means the call returned something unusable.
    virtual std::int32_t copyData(const SecretItemQuery& query, std::optional<std::string>& data) = 0;
    /// Replaces the data of an existing item; itemNotFound when there is none.
    virtual std::int32_t update(const SecretItemQuery& query, std::string_view data) = 0;
    /// Creates the item; duplicateItem when it exists already.
    virtual std::int32_t add(const SecretItemQuery& query, std::string_view data) = 0;
    /// Deletes the item; itemNotFound when there is none.
    virtual std::int32_t remove(const SecretItemQuery& query) = 0;
    /// The account names of the service's items (unsorted); itemNotFound when there are none.
    /// Status 0 with no list means the call returned something unusable.
    virtual std::int32_t copyAccounts(const SecretItemQuery& query, std::optional<std::vector<std::string>>& accounts) = 0;
};

/// The Secret Service on the session bus, through libsecret, in the default collection. Each call
/// gives up after `timeoutMilliseconds` (an unlock prompt nobody answers must not hang a caller).
std::shared_ptr<SecretItemBackend> makeSecretServiceBackend(int timeoutMilliseconds = 30000);

}  // namespace harrowmet
