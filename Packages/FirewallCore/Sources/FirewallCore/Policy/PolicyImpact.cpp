/*
 * Finds the stored application policies that a change to the global policy would touch. Each
 * public query only supplies a predicate; select() walks the entries and collects the identities.
 * The two file queries share one override test, so given the same place, reach and options they
 * agree on what counts as an override.
 */
#include "FirewallCore/Policy/PolicyImpact.h"

#include <algorithm>

namespace harrowmet {

namespace {

bool followsGlobal(const AppPolicy& policy, PolicySection section) {
    switch (section) {
        case PolicySection::network: return policy.network.source() == AppPolicySource::followGlobal;
        case PolicySection::file: return policy.file.isFollowGlobal();
        case PolicySection::childProcess: return policy.childProcess.isFollowGlobal();
    }
    return false;
}

/// The override test of resolution against a rule that is only a place and a reach.
bool overridesPlace(const OwnFilePolicy& own, const FilePath& at, bool includesSubpaths,
                    FilePathMatchingOptions options) {
    // Both path and reach must agree: an own rule for "/a" alone does not override a global rule
    // for "/a" with its subpaths.
    return std::any_of(own.rules.begin(), own.rules.end(), [&](const FileRule& rule) {
        return rule.includesSubpaths == includesSubpaths && rule.path.isEqual(at, options);
    });
}

template <class Predicate>
PolicyImpact::Identities select(const PolicyCatalog& catalog, Predicate&& predicate) {
    PolicyImpact::Identities out;
    // The identity comes from the policy itself, not from the map key.
    for (const auto& [identity, policy] : catalog.apps)
        if (predicate(policy)) out.insert(policy.app());
    return out;
}

}  // namespace

PolicyImpact::Identities PolicyImpact::appsFollowingGlobal(PolicySection section, const PolicyCatalog& in) {
    return select(in, [section](const AppPolicy& p) { return followsGlobal(p, section); });
}

PolicyImpact::Identities PolicyImpact::ownAppsIncludingGlobalList(NetworkListKind kind, const PolicyCatalog& in) {
    return select(in, [kind](const AppPolicy& p) {
        const OwnNetworkPolicy* own = p.network.ownPolicy();
        // Entries without an own policy are left out even though global lists may apply to them;
        // appsFollowingGlobal covers those that follow.
        if (!own) return false;
        return kind == NetworkListKind::whitelist ? own->includesGlobalWhitelist : own->includesGlobalBlacklist;
    });
}

PolicyImpact::Identities PolicyImpact::appsAffectedByGlobalFileRule(const FilePath& at, bool includesSubpaths,
                                                                    const PolicyCatalog& in,
                                                                    FilePathMatchingOptions options) {
    return select(in, [&](const AppPolicy& p) {
        const OwnFilePolicy* own = p.file.ownPolicy();
        // Without an own policy there is nothing that could exclude or override the global rule.
        if (!own) return true;
        return own->includesGlobalRules && !overridesPlace(*own, at, includesSubpaths, options);
    });
}

PolicyImpact::Identities PolicyImpact::appsOverridingFileRule(const FilePath& at, bool includesSubpaths,
                                                              const PolicyCatalog& in,
                                                              FilePathMatchingOptions options) {
    return select(in, [&](const AppPolicy& p) {
        const OwnFilePolicy* own = p.file.ownPolicy();
        // `includesGlobalRules` is not consulted, so an entry can be listed here without being
        // affected by the global rule.
        return own && overridesPlace(*own, at, includesSubpaths, options);
    });
}

}  // namespace harrowmet
