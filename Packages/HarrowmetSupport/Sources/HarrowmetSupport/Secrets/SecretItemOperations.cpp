/*
 * Turns backend status codes into results or SecretsError for both stores. A missing item is an
 * ordinary answer here, giving no secret, a finished removal or an empty list, while other failing
 * statuses are thrown with their number kept.
 */
#include "HarrowmetSupport/Secrets/SecretItemOperations.h"

#include <algorithm>

#include "FirewallCore/Support/Text.h"

namespace harrowmet::secrets_detail {

std::optional<std::string> readSecret(SecretItemBackend& backend, const SecretItemQuery& query) {
    std::optional<std::string> data;
    const std::int32_t status = backend.copyData(query, data);
    if (status == SecretsStatus::itemNotFound) {
        wipeSecret(data);
        return std::nullopt;
    }
    if (status != SecretsStatus::success) {
        wipeSecret(data);
        throw SecretsError::keychain(status);
    }
    // Success without data and bytes that are not UTF-8 end the same way, as an encoding error, so
    // callers only ever get valid text.
    if (!data || !text::isValidUtf8(*data)) {
        wipeSecret(data);
        throw SecretsError::encoding();
    }
    return data;
}

void writeSecret(SecretItemBackend& backend, const SecretItemQuery& query, const std::optional<std::string>& secret) {
    if (!secret) {
        const std::int32_t status = backend.remove(query);
        if (status != SecretsStatus::success && status != SecretsStatus::itemNotFound) throw SecretsError::keychain(status);
        return;
    }
    std::int32_t status = backend.update(query, *secret);
    // Another writer may create the item between the two calls; add then returns duplicateItem,
    // which is thrown and not retried.
    if (status == SecretsStatus::itemNotFound) status = backend.add(query, *secret);
    if (status != SecretsStatus::success) throw SecretsError::keychain(status);
}

std::vector<std::string> listAccounts(SecretItemBackend& backend, const SecretItemQuery& query) {
    std::optional<std::vector<std::string>> accounts;
    const std::int32_t status = backend.copyAccounts(query, accounts);
    if (status == SecretsStatus::itemNotFound) return {};
    if (status != SecretsStatus::success) throw SecretsError::keychain(status);
    if (!accounts) throw SecretsError::keychain(0);
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(accounts->begin(), accounts->end());
    // One item per account is the rule; a second one (another writer's race) must not list it twice.
    accounts->erase(std::unique(accounts->begin(), accounts->end()), accounts->end());
    return std::move(*accounts);
}

}  // namespace harrowmet::secrets_detail
