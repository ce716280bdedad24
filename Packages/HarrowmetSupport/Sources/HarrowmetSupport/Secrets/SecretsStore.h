#pragma once

// The application's few secrets (AI providers' API keys, the proxy controller's secret) live in the
// Secret Service, never in the database. Callers see only SecretsStore.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {

/// Status codes of the secret stores. The numbers are the keychain's for the same situations, so a
/// status in a log reads the same on every platform.
namespace SecretsStatus {
inline constexpr std::int32_t success = 0;
/// No item matches (errSecItemNotFound).
inline constexpr std::int32_t itemNotFound = -25300;
/// An add found the item already there (errSecDuplicateItem).
inline constexpr std::int32_t duplicateItem = -25299;
/// No Secret Service answers on the session bus (errSecNotAvailable).
inline constexpr std::int32_t notAvailable = -25291;
/// The collection is locked and could not be unlocked, or the unlock prompt was dismissed
/// (errSecInteractionNotAllowed).
inline constexpr std::int32_t interactionNotAllowed = -25308;
/// The Secret Service did not answer in time (ours; the keychain has no such status).
inline constexpr std::int32_t timedOut = -25399;
/// Any other failure of the Secret Service (errSecInternalComponent).
inline constexpr std::int32_t internalComponent = -2070;
}  // namespace SecretsStatus

/// The error of the Secret Service stores: `keychain` with the failing call's status (0 when the call
/// succeeded but returned something unusable), or `encoding` (stored data not UTF-8, or a read-back
/// that does not match what was written). Logged as domain "harrowmet.secrets", code = the status
/// for `keychain` and 1 for `encoding`.
class SecretsError : public std::exception, public LoggableError {
public:
    enum class Case { keychain, encoding };

    static SecretsError keychain(std::int32_t status);
    static SecretsError encoding();

    Case kind() const { return kind_; }
    /// The status of a `keychain` error; 0 for `encoding`.
    std::int32_t status() const { return status_; }

    const char* what() const noexcept override { return description_.c_str(); }
    std::string errorDomain() const override { return "harrowmet.secrets"; }
    std::int64_t errorCode() const override { return kind_ == Case::keychain ? status_ : 1; }

    friend bool operator==(const SecretsError& a, const SecretsError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_;
    }

private:
    SecretsError(Case kind, std::int32_t status);

    Case kind_;
    std::int32_t status_;
    std::string description_;
};

class SecretsStore {
public:
    virtual ~SecretsStore() = default;
    /// The account's secret, none when it has none. Throws SecretsError.
    virtual std::optional<std::string> secret(std::string_view account) = 0;
    /// Stores the secret; none removes the account's secret (removing what is not there succeeds).
    virtual void setSecret(const std::optional<std::string>& secret, std::string_view account) = 0;
    /// The accounts that hold a secret, sorted ascending.
    virtual std::vector<std::string> accounts() = 0;
};

/// Overwrites a text's bytes before it is released, so a secret does not linger in freed memory.
void wipeSecret(std::string& text) noexcept;
void wipeSecret(std::optional<std::string>& text) noexcept;

}  // namespace harrowmet
