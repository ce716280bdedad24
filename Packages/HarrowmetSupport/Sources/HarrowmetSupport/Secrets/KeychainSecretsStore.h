#pragma once

#include <memory>

#include "HarrowmetSupport/Secrets/SecretItemBackend.h"
#include "HarrowmetSupport/Secrets/SecretsStore.h"

namespace harrowmet {

/// The protected store: Secret Service items of their own schema, keyed by service, access group
/// and account, in the default collection. (The name is the one the rest of the application knows
/// the primary store by; on Linux it stands on the Secret Service, not a keychain.)
class KeychainSecretsStore final : public SecretsStore {
public:
    KeychainSecretsStore(std::string service, std::string accessGroup,
                         std::shared_ptr<SecretItemBackend> backend = makeSecretServiceBackend());

    const std::string& service() const { return service_; }
    const std::string& accessGroup() const { return accessGroup_; }

    std::optional<std::string> secret(std::string_view account) override;
    void setSecret(const std::optional<std::string>& secret, std::string_view account) override;
    std::vector<std::string> accounts() override;

    /// Checks that the store accepts, returns and deletes an item: writes "ok" under
    /// "probe.<UUID>", reads it back and deletes it whatever the read gave. Throws the write's or
    /// the read's SecretsError, or `encoding` when the read-back differs.
    void probe();

private:
    SecretItemQuery query(std::optional<std::string_view> account) const;

    std::string service_;
    std::string accessGroup_;
    std::shared_ptr<SecretItemBackend> backend_;
};

}  // namespace harrowmet
