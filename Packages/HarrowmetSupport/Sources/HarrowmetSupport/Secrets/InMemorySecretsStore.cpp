/*
 * Keeps secrets in a map from account to value, with one mutex held through each read, write and
 * listing. Values are wiped before they are replaced, erased or destroyed, and readers get copies.
 */
#include "HarrowmetSupport/Secrets/InMemorySecretsStore.h"

namespace harrowmet {

// Takes no lock, so no other thread may still be using the store.
InMemorySecretsStore::~InMemorySecretsStore() {
    for (auto& [account, value] : values_) wipeSecret(value);
}

std::optional<std::string> InMemorySecretsStore::secret(std::string_view account) {
    std::lock_guard guard(lock_);
    const auto found = values_.find(account);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void InMemorySecretsStore::setSecret(const std::optional<std::string>& secret, std::string_view account) {
    std::lock_guard guard(lock_);
    const auto found = values_.find(account);
    if (!secret) {
        if (found != values_.end()) {
            wipeSecret(found->second);
            values_.erase(found);
        }
        return;
    }
    if (found != values_.end()) {
        // Wiped first, because the assignment may move to a new buffer and free the old one with
        // its contents.
        wipeSecret(found->second);
        found->second = *secret;
    } else {
        values_.emplace(std::string(account), *secret);
    }
}

std::vector<std::string> InMemorySecretsStore::accounts() {
    std::lock_guard guard(lock_);
    std::vector<std::string> names;
    names.reserve(values_.size());
    for (const auto& entry : values_) names.push_back(entry.first);  // the map keeps them sorted
    return names;
}

}  // namespace harrowmet
