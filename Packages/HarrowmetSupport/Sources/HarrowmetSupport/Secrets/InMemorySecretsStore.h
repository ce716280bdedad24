#pragma once

#include <map>
#include <mutex>

#include "HarrowmetSupport/Secrets/SecretsStore.h"

namespace harrowmet {

/// Secrets kept in memory, for runs without a Secret Service (in-memory mode, tests). Never fails.
class InMemorySecretsStore final : public SecretsStore {
public:
    InMemorySecretsStore() = default;
    ~InMemorySecretsStore() override;

    std::optional<std::string> secret(std::string_view account) override;
    void setSecret(const std::optional<std::string>& secret, std::string_view account) override;
    std::vector<std::string> accounts() override;

private:
    std::mutex lock_;
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace harrowmet
