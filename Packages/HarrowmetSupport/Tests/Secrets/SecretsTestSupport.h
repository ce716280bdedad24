#pragma once

// Test doubles for the secret stores: a Secret Service backend held in memory whose calls can be
// made to return any status, and a store whose operations can be made to fail.

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "HarrowmetSupport/Secrets/InMemorySecretsStore.h"
#include "HarrowmetSupport/Secrets/SecretItemBackend.h"
#include "HarrowmetSupport/Secrets/SecretsStore.h"

namespace harrowmet::testing {

class FakeSecretItemBackend final : public SecretItemBackend {
public:
    enum class Call { copyData, update, add, remove, copyAccounts };

    using Key = std::tuple<SecretItemFamily, std::string, std::string, std::string>;
    std::map<Key, std::string> items;
    /// A status a call returns instead of doing its work.
    std::map<Call, std::int32_t> forcedStatus;
    /// copyData succeeds with no data / copyAccounts with no list.
    bool unusableResult = false;
    /// copyData returns this instead of the stored data.
    std::optional<std::string> dataOverride;
    std::vector<Call> calls;

    static Key key(const SecretItemQuery& query) {
        return {query.family, query.service,
                query.family == SecretItemFamily::protectedItems ? query.accessGroup : std::string(),
                query.account.value_or(std::string())};
    }

    std::int32_t copyData(const SecretItemQuery& query, std::optional<std::string>& data) override {
        if (auto status = forced(Call::copyData)) return *status;
        if (unusableResult) return SecretsStatus::success;
        const auto found = items.find(key(query));
        if (found == items.end()) return SecretsStatus::itemNotFound;
        data = dataOverride ? *dataOverride : found->second;
        return SecretsStatus::success;
    }
    std::int32_t update(const SecretItemQuery& query, std::string_view data) override {
        if (auto status = forced(Call::update)) return *status;
        const auto found = items.find(key(query));
        if (found == items.end()) return SecretsStatus::itemNotFound;
        found->second = std::string(data);
        return SecretsStatus::success;
    }
    std::int32_t add(const SecretItemQuery& query, std::string_view data) override {
        if (auto status = forced(Call::add)) return *status;
        if (!items.emplace(key(query), std::string(data)).second) return SecretsStatus::duplicateItem;
        return SecretsStatus::success;
    }
    std::int32_t remove(const SecretItemQuery& query) override {
        if (auto status = forced(Call::remove)) return *status;
        return items.erase(key(query)) > 0 ? SecretsStatus::success : SecretsStatus::itemNotFound;
    }
    std::int32_t copyAccounts(const SecretItemQuery& query, std::optional<std::vector<std::string>>& accounts) override {
        if (auto status = forced(Call::copyAccounts)) return *status;
        if (unusableResult) return SecretsStatus::success;
        std::vector<std::string> names;
        for (const auto& [itemKey, value] : items) {
            const auto& [family, service, group, account] = itemKey;
            if (family == query.family && service == query.service &&
                (family == SecretItemFamily::loginItems || group == query.accessGroup)) {
                names.push_back(account);
            }
        }
        if (names.empty()) return SecretsStatus::itemNotFound;
        // Unsorted on purpose: the stores sort.
        std::reverse(names.begin(), names.end());
        accounts = std::move(names);
        return SecretsStatus::success;
    }

private:
    std::optional<std::int32_t> forced(Call call) {
        calls.push_back(call);
        const auto found = forcedStatus.find(call);
        if (found == forcedStatus.end()) return std::nullopt;
        return found->second;
    }
};

/// A memory store whose operations can be made to fail with SecretsError::keychain(status).
class FlakySecretsStore final : public SecretsStore {
public:
    explicit FlakySecretsStore(std::int32_t status = -25291) : status_(status) {}

    bool failReads = false;
    bool failWrites = false;
    bool failRemovals = false;
    bool failListing = false;
    /// Writes succeed but keep this text instead of the secret.
    std::optional<std::string> garbleWritesTo;

    std::optional<std::string> secret(std::string_view account) override {
        if (failReads) throw SecretsError::keychain(status_);
        return values.secret(account);
    }
    void setSecret(const std::optional<std::string>& secret, std::string_view account) override {
        if (secret ? failWrites : failRemovals) throw SecretsError::keychain(status_);
        if (secret && garbleWritesTo) {
            values.setSecret(garbleWritesTo, account);
            return;
        }
        values.setSecret(secret, account);
    }
    std::vector<std::string> accounts() override {
        if (failListing) throw SecretsError::keychain(status_);
        return values.accounts();
    }

    /// What the store holds, read without any injected failure.
    InMemorySecretsStore values;

private:
    std::int32_t status_;
};

}  // namespace harrowmet::testing
