#include "FirewallCore/Snapshot/PolicyCompiler.h"

#include <optional>

namespace harrowmet {

PolicySnapshot PolicyCompiler::compile(const PolicyCatalog& catalog, std::uint64_t version, Date generatedAt) const {
    // Work on the pruned catalog; copy only when something has actually expired.
    std::optional<PolicyCatalog> prunedCopy;
    if (catalog.hasExpiredNetworkRules(generatedAt)) prunedCopy = catalog.removingExpiredNetworkRules(generatedAt);
    const PolicyCatalog& pruned = prunedCopy ? *prunedCopy : catalog;

    // One entry per application with its own policy or its own lock; every other application is
    // governed by the default policy.
    PolicySnapshot::AppPolicies appPolicies;
    appPolicies.reserve(pruned.apps.size() + pruned.forcedByApp.size());
    for (const auto& [identity, policy] : pruned.apps)
        appPolicies.emplace(identity, pruned.effectivePolicy(identity, resolver));
    for (const auto& [identity, lock] : pruned.forcedByApp)
        if (!appPolicies.contains(identity)) appPolicies.emplace(identity, pruned.effectivePolicy(identity, resolver));

    return PolicySnapshot(version, generatedAt, pruned.defaultEffectivePolicy(resolver), std::move(appPolicies));
}

}  // namespace harrowmet
