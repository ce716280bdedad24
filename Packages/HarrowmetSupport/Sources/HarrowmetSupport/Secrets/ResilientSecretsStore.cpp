/*
 * Joins two secret stores into one that keeps working when one of them fails. Writes go to the
 * primary and reach the fallback only when the primary throws; reads ask the fallback first, since
 * a value there may be newer than the one the primary refused to replace. Removal and listing go
 * through both stores. It takes no lock of its own.
 */
#include "HarrowmetSupport/Secrets/ResilientSecretsStore.h"

#include <algorithm>

namespace harrowmet {

namespace {

// Rethrows to get the exception's type back, so failure must not be null.
void logFailure(std::string_view message, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        Log::storage().error(message, error);
    } catch (...) {
        Log::storage().error(message);
    }
}

}  // namespace

ResilientSecretsStore::ResilientSecretsStore(std::shared_ptr<SecretsStore> primary, std::shared_ptr<SecretsStore> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

std::optional<std::string> ResilientSecretsStore::secret(std::string_view account) {
    try {
        if (std::optional<std::string> found = fallback_->secret(account)) return found;
    } catch (...) {
        logFailure("Login-keychain read failed; using the protected keychain", std::current_exception());
    }
    // A failure of the fallback is only logged, but one of the primary reaches the caller.
    return primary_->secret(account);
}

void ResilientSecretsStore::setSecret(const std::optional<std::string>& secret, std::string_view account) {
    if (!secret) {
        remove(account);
        return;
    }
    std::exception_ptr primaryFailure;
    try {
        primary_->setSecret(secret, account);
    } catch (...) {
        primaryFailure = std::current_exception();
    }
    if (!primaryFailure) {
        try {
            // Reads look in the fallback first, so a copy left there would hide the value just
            // written. It is cleared only once the primary has the new one.
            fallback_->setSecret(std::nullopt, account);
        } catch (...) {
            logFailure("Could not clear the login-keychain copy after a protected write", std::current_exception());
        }
        return;
    }
    logFailure("Protected keychain refused a write; keeping it in the login keychain", primaryFailure);
    // If this throws as well, the caller gets the fallback's error and the primary's is only in
    // the log.
    fallback_->setSecret(secret, account);
}

void ResilientSecretsStore::remove(std::string_view account) {
    std::exception_ptr firstFailure;
    // Both stores are tried even if the first throws, so that one failure does not keep the other
    // copy alive.
    for (SecretsStore* store : {primary_.get(), fallback_.get()}) {
        try {
            store->setSecret(std::nullopt, account);
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    if (!firstFailure) return;
    // A failed removal matters only if the account can still be read, for instance not when the
    // failing store never held it.
    std::optional<std::string> remaining;
    try {
        remaining = secret(account);
    } catch (...) {
        // Cannot tell whether it is still there: the removal counts as done.
        return;
    }
    const bool stillThere = remaining.has_value();
    wipeSecret(remaining);
    if (stillThere) std::rethrow_exception(firstFailure);
}

std::vector<std::string> ResilientSecretsStore::accounts() {
    std::exception_ptr firstFailure;
    std::vector<std::string> names;
    for (SecretsStore* store : {primary_.get(), fallback_.get()}) {
        try {
            std::vector<std::string> listed = store->accounts();
            names.insert(names.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    // An account held by both stores is listed once: "b", "a" and "b" become "a", "b".
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // With at least one name the partial list is returned and the failure dropped; an empty list
    // after a failure throws, so that it is not taken for a store without accounts.
    if (names.empty() && firstFailure) std::rethrow_exception(firstFailure);
    return names;
}

}  // namespace harrowmet
