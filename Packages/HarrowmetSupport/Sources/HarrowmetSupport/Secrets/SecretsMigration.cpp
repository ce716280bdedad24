/*
 * Moves secrets between two stores one account at a time and tallies the outcomes. Exceptions from
 * reading, writing and removing are caught inside the loop, so trouble with one account does not
 * keep the others from their turn.
 */
#include "HarrowmetSupport/Secrets/SecretsMigration.h"

namespace harrowmet::SecretsMigration {

namespace {

// A failed read looks like a missing secret. In migrate this skips an unreadable source account
// without counting it, and makes an unreadable destination count as different, so it is written.
std::optional<std::string> readQuietly(SecretsStore& store, std::string_view account) {
    try {
        return store.secret(account);
    } catch (...) {
        return std::nullopt;
    }
}

/// Wipes the secrets a migration step holds when it goes out of scope.
struct HeldSecrets {
    std::optional<std::string> source;
    std::optional<std::string> destination;
    ~HeldSecrets() {
        wipeSecret(source);
        wipeSecret(destination);
    }
};

}  // namespace

Report migrate(SecretsStore& source, SecretsStore& destination) {
    const std::vector<std::string> accounts = source.accounts();
    Report report;
    for (const std::string& account : accounts) {
        HeldSecrets held;
        held.source = readQuietly(source, account);
        if (!held.source || held.source->empty()) continue;

        held.destination = readQuietly(destination, account);
        if (held.destination == held.source) {
            ++report.unchanged;
        } else {
            // Wiped now because the read-back below assigns over this text, and the destructor
            // would then clear only the new one.
            wipeSecret(held.destination);
            try {
                destination.setSecret(held.source, account);
            } catch (...) {
                ++report.failed;
                continue;
            }
            held.destination = readQuietly(destination, account);
            if (held.destination != held.source) {
                // The destination does not hold it: the source keeps its copy.
                ++report.failed;
                continue;
            }
            ++report.copied;
        }

        try {
            source.setSecret(std::nullopt, account);
        } catch (...) {
            ++report.failed;
        }
    }
    return report;
}

}  // namespace harrowmet::SecretsMigration
