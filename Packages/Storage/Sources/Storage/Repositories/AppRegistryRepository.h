#pragma once

#include <optional>
#include <string>
#include <vector>

#include "FirewallCore/Identity/AppIdentity.h"
#include "Platform/Concurrency/Task.h"
#include "Storage/Models/AppRecord.h"

namespace harrowmet {

/// The applications the firewall has registered, one record per identity. An identity with a team or
/// signing identifier and one without are different applications.
class AppRegistryRepository {
public:
    virtual ~AppRegistryRepository() = default;

    /// Registers the identity or refreshes its record: a given name or path replaces the stored one, an
    /// absent one keeps it, and the last-seen date moves to the clock. Returns the record as stored.
    virtual Task<AppRecord> upsert(AppIdentity identity, std::optional<std::string> displayName,
                                   std::optional<std::string> path) = 0;
    /// The identity's record, or none; writes nothing.
    virtual Task<std::optional<AppRecord>> record(AppIdentity identity) = 0;
    /// Every record, by display name without regard to ASCII case (unnamed first), then bundle identifier.
    virtual Task<std::vector<AppRecord>> allRecords() = 0;
    /// Forgets the identity together with its policies and lock; an unknown identity is no error.
    virtual Task<void> deleteApp(AppIdentity identity) = 0;
};

}  // namespace harrowmet
