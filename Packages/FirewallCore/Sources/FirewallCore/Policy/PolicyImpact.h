#pragma once

#include <unordered_set>

#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/File/FilePathMatchingOptions.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Policy/NetworkListKind.h"
#include "FirewallCore/Policy/PolicyCatalog.h"
#include "FirewallCore/Presets/PolicySection.h"

namespace harrowmet {

/// Whom a global edit reaches. Each query looks only at the catalog's `apps` entries and answers
/// with the `app` of the matching stored policies: applications without an entry never appear,
/// although they follow the global policy.
struct PolicyImpact {
    using Identities = std::unordered_set<AppIdentity>;

    PolicyImpact() = delete;

    /// Entries whose section of that kind follows the global policy.
    static Identities appsFollowingGlobal(PolicySection section, const PolicyCatalog& in);
    /// Entries with an own network policy that includes the global list of that kind.
    static Identities ownAppsIncludingGlobalList(NetworkListKind kind, const PolicyCatalog& in);
    /// Entries that follow the global file policy, or have an own one that includes the global
    /// rules and no own rule overriding a rule at that place with that reach.
    static Identities appsAffectedByGlobalFileRule(const FilePath& at, bool includesSubpaths, const PolicyCatalog& in,
                                                   FilePathMatchingOptions options);
    /// Entries with an own file policy holding a rule that overrides a rule at that place with that
    /// reach, whether or not they include the global rules.
    static Identities appsOverridingFileRule(const FilePath& at, bool includesSubpaths, const PolicyCatalog& in,
                                             FilePathMatchingOptions options);
};

}  // namespace harrowmet
