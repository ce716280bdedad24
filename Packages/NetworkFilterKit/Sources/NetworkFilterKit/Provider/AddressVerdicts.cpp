#include "NetworkFilterKit/Provider/AddressVerdicts.h"

#include <algorithm>
#include <unordered_set>

namespace harrowmet {

namespace {

struct PolicyHash {
    std::size_t operator()(const EffectiveNetworkPolicy* p) const noexcept { return std::hash<EffectiveNetworkPolicy>{}(*p); }
};
struct PolicyEqual {
    bool operator()(const EffectiveNetworkPolicy* a, const EffectiveNetworkPolicy* b) const { return *a == *b; }
};
using RuleSet = std::unordered_set<NetworkRule>;

/// The rules of `list` that are also in `kept`, in the order of `list`.
std::vector<Sourced<NetworkRule>> common(const std::vector<Sourced<NetworkRule>>& list, const RuleSet& kept) {
    std::vector<Sourced<NetworkRule>> out;
    for (const auto& entry : list)
        if (kept.contains(entry.value)) out.push_back(entry);
    return out;
}

RuleSet rulesOf(const std::vector<Sourced<NetworkRule>>& list) {
    RuleSet set;
    for (const auto& entry : list) set.insert(entry.value);
    return set;
}

bool blocksAll(const EffectiveNetworkPolicy& policy) { return policy.isNetworkBlocked(); }

}  // namespace

AddressVerdicts::AddressVerdicts(const SnapshotEnvelope& envelope) {
    const PolicySnapshot& snapshot = envelope.snapshot;
    const EnforcementSettings& settings = envelope.settings;

    // Trust allows whatever the rules say. An unmonitored application's trust yields to a lock on it;
    // platform code is trusted only when no application governs it, so the default policy's lock stops it.
    const bool exclusionsLocked = std::all_of(settings.excludedApps.begin(), settings.excludedApps.end(),
                                              [&](const MonitoringExclusion& exclusion) {
                                                  return snapshot.policy(exclusion.app).hasForcedRestrictions();
                                              });
    trustCannotApply_ = exclusionsLocked &&
                        (!settings.trustsAndHidesApple || snapshot.defaultPolicy().hasForcedRestrictions());

    // Each distinct network policy once: applications often share theirs.
    std::unordered_set<const EffectiveNetworkPolicy*, PolicyHash, PolicyEqual> distinct;
    std::vector<const EffectiveNetworkPolicy*> policies;
    const auto add = [&](const EffectiveNetworkPolicy& policy) {
        if (distinct.insert(&policy).second) policies.push_back(&policy);
    };
    add(snapshot.defaultPolicy().network());
    for (const auto& [identity, policy] : snapshot.appPolicies()) add(policy.network());

    everyPolicyBlocksAll_ = std::all_of(policies.begin(), policies.end(), [](auto* p) { return blocksAll(*p); });
    somePolicyBlocksAll_ = std::any_of(policies.begin(), policies.end(), [](auto* p) { return blocksAll(*p); });

    bool firstOpen = true;
    bool firstAsking = true;
    everyPolicyAllowsByDefault_ = true;
    RuleSet anyBlacklist;
    for (const EffectiveNetworkPolicy* policy : policies) {
        if (blocksAll(*policy)) continue;
        if (firstOpen) {
            blockedByEvery_ = policy->blacklist;
            firstOpen = false;
        } else if (!blockedByEvery_.empty()) {
            blockedByEvery_ = common(blockedByEvery_, rulesOf(policy->blacklist));
        }
        if (!blacklistTooLong_) {
            for (const auto& entry : policy->blacklist)
                if (anyBlacklist.insert(entry.value).second) anyBlacklist_.push_back(entry);
            if (anyBlacklist_.size() > maximumBlacklistRules) {
                blacklistTooLong_ = true;
                anyBlacklist_.clear();
            }
        }
        if (policy->mode.value == NetworkMode::allowByDefault) continue;
        everyPolicyAllowsByDefault_ = false;
        if (firstAsking) {
            allowedByEvery_ = policy->whitelist;
            firstAsking = false;
        } else if (!allowedByEvery_.empty()) {
            allowedByEvery_ = common(allowedByEvery_, rulesOf(policy->whitelist));
        }
    }
}

std::optional<NetworkVerdict> AddressVerdicts::verdict(const NetworkAccessRequest& request, Date at) const {
    const PreparedNetworkRequest prepared(request);
    if (trustCannotApply_) {
        // Every policy blocks: it blocks everything, or a rule on its blacklist matches.
        if (everyPolicyBlocksAll_ || NetworkMatcher::firstMatch(blockedByEvery_, prepared, at))
            return NetworkVerdict::block;
    }
    if (somePolicyBlocksAll_ || blacklistTooLong_) return std::nullopt;
    // Every policy allows: none blacklists it, and each either allows by default or lists it (a name
    // lookup by its host alone, as the decision takes it).
    const bool listed = everyPolicyAllowsByDefault_ ||
                        (request.isNameResolution ? NetworkMatcher::firstHostMatch(allowedByEvery_, prepared, at)
                                                  : NetworkMatcher::firstMatch(allowedByEvery_, prepared, at)) != nullptr;
    if (listed && !NetworkMatcher::firstMatch(anyBlacklist_, prepared, at)) return NetworkVerdict::allow;
    return std::nullopt;
}

}  // namespace harrowmet
