/*
 * Maps the store's calls onto a secret item backend. Each call builds a query from the service,
 * the access group and, where one is meant, the account, and hands it to the shared read, write
 * and list helpers.
 */
#include "HarrowmetSupport/Secrets/KeychainSecretsStore.h"

#include "FirewallCore/Support/Uuid.h"
#include "HarrowmetSupport/Secrets/SecretItemOperations.h"

namespace harrowmet {

KeychainSecretsStore::KeychainSecretsStore(std::string service, std::string accessGroup,
                                           std::shared_ptr<SecretItemBackend> backend)
    : service_(std::move(service)), accessGroup_(std::move(accessGroup)), backend_(std::move(backend)) {}

SecretItemQuery KeychainSecretsStore::query(std::optional<std::string_view> account) const {
    // Without an account the query names the whole service and access group, as accounts() needs.
    SecretItemQuery result{SecretItemFamily::protectedItems, service_, accessGroup_, std::nullopt};
    if (account) result.account = std::string(*account);
    return result;
}

std::optional<std::string> KeychainSecretsStore::secret(std::string_view account) {
    return secrets_detail::readSecret(*backend_, query(account));
}

void KeychainSecretsStore::setSecret(const std::optional<std::string>& secret, std::string_view account) {
    secrets_detail::writeSecret(*backend_, query(account), secret);
}

std::vector<std::string> KeychainSecretsStore::accounts() { return secrets_detail::listAccounts(*backend_, query(std::nullopt)); }

void KeychainSecretsStore::probe() {
    // A random name keeps the probe from overwriting a real account or another probe's item.
    const std::string account = "probe." + Uuid::random().string();
    setSecret(std::string("ok"), account);
    std::optional<std::string> readBack;
    try {
        readBack = secret(account);
    } catch (...) {
        (void)backend_->remove(query(account));
        throw;
    }
    (void)backend_->remove(query(account));
    // An item that is missing on read-back compares unequal too. The result is kept in a flag so
    // that the value can be wiped before the throw.
    const bool matches = readBack == "ok";
    wipeSecret(readBack);
    if (!matches) throw SecretsError::encoding();
}

}  // namespace harrowmet
