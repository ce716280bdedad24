#pragma once

#include <optional>

#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Policy/AppPolicy.h"
#include "FirewallCore/Policy/ForcedPolicy.h"
#include "FirewallCore/Policy/GlobalPolicy.h"
#include "FirewallCore/Policy/PolicyCatalog.h"
#include "Platform/Concurrency/Task.h"

namespace harrowmet {

/// The user's policy catalog, stored section by section. Loaded whole at start-up; afterwards the
/// policy store saves the parts that change. Each call is stored completely or not at all.
class PolicyRepository {
public:
    virtual ~PolicyRepository() = default;

    /// The whole catalog; a section without a stored row takes its default (global) or follows the
    /// global policy (applications). Throws StorageError::decodingFailed naming the table of a row
    /// that does not decode: no partial catalog.
    virtual Task<PolicyCatalog> loadCatalog() = 0;
    virtual Task<void> saveGlobalPolicy(GlobalPolicy policy) = 0;
    /// Stores the `own` sections and removes the others; registers the application when unknown.
    virtual Task<void> saveAppPolicy(AppPolicy policy) = 0;
    /// Removes the application's sections; its lock and its registration stay.
    virtual Task<void> deleteAppPolicy(AppIdentity for_) = 0;
    /// The lock of one application, or the global lock when `for_` is absent; an empty lock is no row.
    virtual Task<void> saveForcedPolicy(ForcedPolicy policy, std::optional<AppIdentity> for_) = 0;
    /// Puts the catalog in place of the stored one (an import); registrations stay.
    virtual Task<void> replaceCatalog(PolicyCatalog with) = 0;
    /// Moves an application's sections and lock to a new identity; what the new identity already
    /// has wins.
    virtual Task<void> migrateAppPolicy(AppIdentity from, AppIdentity to) = 0;
};

}  // namespace harrowmet
