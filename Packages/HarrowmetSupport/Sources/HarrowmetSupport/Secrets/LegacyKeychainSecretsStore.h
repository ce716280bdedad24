#pragma once

#include <memory>

#include "HarrowmetSupport/Secrets/SecretItemBackend.h"
#include "HarrowmetSupport/Secrets/SecretsStore.h"

namespace harrowmet {

/// The login store that earlier versions wrote: Secret Service items of their own schema, keyed by
/// service and account. It never sees KeychainSecretsStore's items, nor they its.
class LegacyKeychainSecretsStore final : public SecretsStore {
public:
    explicit LegacyKeychainSecretsStore(std::string service,
                                        std::shared_ptr<SecretItemBackend> backend = makeSecretServiceBackend());

    const std::string& service() const { return service_; }

    std::optional<std::string> secret(std::string_view account) override;
    void setSecret(const std::optional<std::string>& secret, std::string_view account) override;
    std::vector<std::string> accounts() override;

private:
    SecretItemQuery query(std::optional<std::string_view> account) const;

    std::string service_;
    std::shared_ptr<SecretItemBackend> backend_;
};

}  // namespace harrowmet
