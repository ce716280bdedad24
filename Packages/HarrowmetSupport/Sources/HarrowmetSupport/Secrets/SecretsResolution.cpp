/*
 * Picks the secrets store for a launch. The protected store is probed first, because migration
 * writes into it and then removes the login copies. A failed probe leaves the login store alone in
 * use; a passing one leads to the migration and then to both stores combined.
 */
#include "HarrowmetSupport/Secrets/SecretsResolution.h"

#include "HarrowmetSupport/Secrets/KeychainSecretsStore.h"
#include "HarrowmetSupport/Secrets/LegacyKeychainSecretsStore.h"
#include "HarrowmetSupport/Secrets/ResilientSecretsStore.h"
#include "HarrowmetSupport/Secrets/SecretsMigration.h"

namespace harrowmet::Secrets {

namespace {

// A source list that cannot be read is logged and swallowed, so the launch goes on. The items stay
// in the login store, which resolve still adds as the fallback.
void migrateLegacyItems(std::string_view service, SecretsStore& target,
                        const std::shared_ptr<SecretItemBackend>& backend) {
    LegacyKeychainSecretsStore legacy{std::string(service), backend};
    SecretsMigration::Report report;
    try {
        report = SecretsMigration::migrate(legacy, target);
    } catch (...) {
        Log::app().warning("Keychain migration (" + std::string(service) +
                           ") could not read the login keychain; retrying next launch");
        return;
    }
    // With nothing to move, as when the login store is empty, no line is logged.
    if (report.copied == 0 && report.unchanged == 0 && report.failed == 0) return;
    Log::app().notice("Keychain migration (" + std::string(service) + "): copied " + std::to_string(report.copied) +
                      " unchanged " + std::to_string(report.unchanged) + " failed " + std::to_string(report.failed));
}

}  // namespace

Stores resolve(std::string_view accessGroup, const std::shared_ptr<SecretItemBackend>& backend) {
    auto protectedStore = std::make_shared<KeychainSecretsStore>(std::string(service), std::string(accessGroup), backend);
    try {
        protectedStore->probe();
    } catch (const SecretsError& error) {
        // Only notAvailable is logged as a notice; any other status, such as timedOut, takes the
        // error branch. The handlers differ in what they log, and all return the login store.
        if (error.kind() == SecretsError::Case::keychain && error.status() == SecretsStatus::notAvailable) {
            // An ordinary state on a machine without a desktop keyring, not a fault of this launch.
            Log::app().notice("No Secret Service on this session: stored keys (AI provider, proxy controller) "
                              "cannot be read and new ones cannot be saved until a keyring such as "
                              "gnome-keyring runs; keys already in a keyring stay there untouched");
        } else {
            Log::app().error("Protected keychain unavailable; keeping the login keychain this launch", error);
        }
        return Stores{std::make_shared<LegacyKeychainSecretsStore>(std::string(service), backend)};
    } catch (const std::exception& error) {
        Log::app().error("Protected keychain unavailable; keeping the login keychain this launch", error);
        return Stores{std::make_shared<LegacyKeychainSecretsStore>(std::string(service), backend)};
    } catch (...) {
        Log::app().error("Protected keychain unavailable; keeping the login keychain this launch");
        return Stores{std::make_shared<LegacyKeychainSecretsStore>(std::string(service), backend)};
    }

    migrateLegacyItems(service, *protectedStore, backend);
    // Stays -1 in the log line when the listing fails, which tells that case from a store holding
    // 0 accounts.
    long long held = -1;
    try {
        held = static_cast<long long>(protectedStore->accounts().size());
    } catch (...) {
    }
    Log::app().notice("Protected keychain holds " + std::to_string(held) + " account(s) under " + std::string(service));
    // The fallback uses the same service and backend as the migration's source, so secrets that
    // failed to move can still be read.
    return Stores{std::make_shared<ResilientSecretsStore>(
        protectedStore, std::make_shared<LegacyKeychainSecretsStore>(std::string(service), backend))};
}

}  // namespace harrowmet::Secrets
