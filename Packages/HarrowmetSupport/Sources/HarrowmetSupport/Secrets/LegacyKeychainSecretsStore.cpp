/*
 * Serves the login items through the same backend helpers as KeychainSecretsStore, with queries
 * built from the service and, where one is meant, the account.
 */
#include "HarrowmetSupport/Secrets/LegacyKeychainSecretsStore.h"

#include "HarrowmetSupport/Secrets/SecretItemOperations.h"

namespace harrowmet {

LegacyKeychainSecretsStore::LegacyKeychainSecretsStore(std::string service, std::shared_ptr<SecretItemBackend> backend)
    : service_(std::move(service)), backend_(std::move(backend)) {}

SecretItemQuery LegacyKeychainSecretsStore::query(std::optional<std::string_view> account) const {
    // The item family sets these queries apart from those for protected items; the access group
    // stays empty because this store has none. accounts() leaves the account unset to list them
    // all.
    SecretItemQuery result{SecretItemFamily::loginItems, service_, {}, std::nullopt};
    if (account) result.account = std::string(*account);
    return result;
}

std::optional<std::string> LegacyKeychainSecretsStore::secret(std::string_view account) {
    return secrets_detail::readSecret(*backend_, query(account));
}

void LegacyKeychainSecretsStore::setSecret(const std::optional<std::string>& secret, std::string_view account) {
    secrets_detail::writeSecret(*backend_, query(account), secret);
}

std::vector<std::string> LegacyKeychainSecretsStore::accounts() {
    return secrets_detail::listAccounts(*backend_, query(std::nullopt));
}

}  // namespace harrowmet
