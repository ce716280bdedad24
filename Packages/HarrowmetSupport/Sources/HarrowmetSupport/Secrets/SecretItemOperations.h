#pragma once

// The read, write, remove and list rules both Secret Service stores share.

#include "HarrowmetSupport/Secrets/SecretItemBackend.h"
#include "HarrowmetSupport/Secrets/SecretsStore.h"

namespace harrowmet::secrets_detail {

/// None for itemNotFound; the text for UTF-8 data; throws SecretsError otherwise.
std::optional<std::string> readSecret(SecretItemBackend& backend, const SecretItemQuery& query);
/// Update, then add when there is no item; a removal when `secret` is none (itemNotFound counts as done).
void writeSecret(SecretItemBackend& backend, const SecretItemQuery& query, const std::optional<std::string>& secret);
/// The service's account names, sorted ascending and without duplicates; empty for itemNotFound.
std::vector<std::string> listAccounts(SecretItemBackend& backend, const SecretItemQuery& query);

}  // namespace harrowmet::secrets_detail
