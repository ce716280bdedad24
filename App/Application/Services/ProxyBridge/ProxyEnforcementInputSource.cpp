/*
 * Gathers from the policy store, the application registry and the exclusions what the bridge needs
 * to enforce rules by executable path. Policies are keyed by identity, so the registry's paths are
 * indexed first and the later loops look them up. No store or registry gives an empty input,
 * whereas a store without a snapshot gives none, so callers can tell the two apart.
 */
#include "Application/Services/ProxyBridge/ProxyEnforcementInputSource.h"

#include <unordered_map>

namespace harrowmet {

std::optional<ProxyEnforcementInput> proxyEnforcementInput(const PolicyStore* policyStore,
                                                           const ApplicationRegistry* registry,
                                                           const MonitoringExclusions* exclusions) {
    if (!policyStore || !registry) return ProxyEnforcementInput{};
    const std::optional<PolicySnapshot>& snapshot = policyStore->latestSnapshot();
    if (!snapshot) return std::nullopt;
    const PolicyCatalog& catalog = policyStore->catalog();
    const EffectivePolicyResolver& resolver = policyStore->compiler().resolver;

    std::unordered_map<AppIdentity, std::string> paths;
    // Records without a path are left out, and emplace keeps the first path if an identity occurs
    // twice.
    for (const AppRecord& record : registry->records())
        if (record.path) paths.emplace(record.identity(), *record.path);

    // Trust alone does not exempt an application: forced restrictions in its effective policy keep
    // it enforced. With null `exclusions` nobody counts as trusted.
    auto trustedWithoutForce = [&](const AppIdentity& identity) {
        return exclusions && exclusions->isTrusted(identity) &&
               !catalog.effectivePolicy(identity, resolver).hasForcedRestrictions();
    };

    ProxyEnforcementInput input;
    for (const auto& [identity, policy] : snapshot->appPolicies()) {
        const auto path = paths.find(identity);
        if (path == paths.end()) continue;
        if (trustedWithoutForce(identity)) continue;
        input.apps.emplace_back(path->second, policy.network());
    }
    for (const auto& [identity, appPolicy] : catalog.apps) {
        const OwnNetworkPolicy* own = appPolicy.network.ownPolicy();
        // Only an application with its own network policy that leaves out the global blacklist is
        // opted out here.
        if (!own || own->includesGlobalBlacklist) continue;
        if (const auto path = paths.find(identity); path != paths.end()) input.optedOutBundlePaths.push_back(path->second);
    }
    // Goes through the registry rather than the snapshot, so trusted applications without a
    // compiled policy are opted out of the global blacklist too.
    for (const AppRecord& record : registry->records())
        if (record.path && trustedWithoutForce(record.identity())) input.optedOutBundlePaths.push_back(*record.path);
    input.globalBlacklist = catalog.global.network.blacklist;
    return input;
}

}  // namespace harrowmet
