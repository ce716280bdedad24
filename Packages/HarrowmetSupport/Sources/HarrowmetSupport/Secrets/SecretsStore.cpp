/*
 * Builds SecretsError values, whose description is fixed at construction, and overwrites secrets
 * held in strings.
 */
#include "HarrowmetSupport/Secrets/SecretsStore.h"

#include <cstring>

namespace harrowmet {

SecretsError::SecretsError(Case kind, std::int32_t status)
    : kind_(kind),
      status_(status),
      description_(kind == Case::keychain ? "Secret Service call failed with status " + std::to_string(status)
                                          : std::string("Stored secret is not UTF-8 text or did not read back as written")) {}

SecretsError SecretsError::keychain(std::int32_t status) { return SecretsError(Case::keychain, status); }

SecretsError SecretsError::encoding() { return SecretsError(Case::encoding, 0); }

void wipeSecret(std::string& text) noexcept {
    // A plain memset before release may be optimised away; explicit_bzero is not. It must run
    // before clear(), which sets the size to 0 and leaves no range to overwrite.
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

void wipeSecret(std::optional<std::string>& text) noexcept {
    if (text) wipeSecret(*text);
    text.reset();
}

}  // namespace harrowmet
