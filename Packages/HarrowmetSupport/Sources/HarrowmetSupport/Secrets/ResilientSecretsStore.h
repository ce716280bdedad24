#pragma once

#include <memory>

#include "HarrowmetSupport/Secrets/SecretsStore.h"

namespace harrowmet {

/// The protected store as primary and the login store as fallback. Reads prefer what the fallback
/// still holds; every successful write lands in the primary and clears the fallback's copy, so
/// secrets move towards the primary over time. A write the primary refuses goes to the fallback.
class ResilientSecretsStore final : public SecretsStore {
public:
    ResilientSecretsStore(std::shared_ptr<SecretsStore> primary, std::shared_ptr<SecretsStore> fallback);

    const std::shared_ptr<SecretsStore>& primary() const { return primary_; }
    const std::shared_ptr<SecretsStore>& fallback() const { return fallback_; }

    std::optional<std::string> secret(std::string_view account) override;
    /// A removal tries both stores; it fails only when a store failed and the secret can still be read.
    void setSecret(const std::optional<std::string>& secret, std::string_view account) override;
    /// The union of both stores' accounts; a failure is thrown only when that union is empty.
    std::vector<std::string> accounts() override;

private:
    void remove(std::string_view account);

    std::shared_ptr<SecretsStore> primary_;
    std::shared_ptr<SecretsStore> fallback_;
};

}  // namespace harrowmet
