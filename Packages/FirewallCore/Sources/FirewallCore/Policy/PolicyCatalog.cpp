/*
 * Answers questions about a catalog value without changing it, and turns it into JSON and a hash.
 * The three expiry methods walk the same lists, the global pair and the pair of each entry with an
 * own network policy, so a list added to one must be added to the others. Policy lookup merges an
 * application's own lock into the catalog-wide one and leaves the rest to the resolver.
 */
#include "FirewallCore/Policy/PolicyCatalog.h"

#include <algorithm>

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

namespace {

bool anyExpired(const std::vector<NetworkRule>& rules, Date at) {
    return std::any_of(rules.begin(), rules.end(), [at](const NetworkRule& r) { return r.isExpired(at); });
}

void removeExpired(std::vector<NetworkRule>& rules, Date at) {
    std::erase_if(rules, [at](const NetworkRule& r) { return r.isExpired(at); });
}

// Callers pass the same `earliest` through list after list, so it ends as the minimum over all of
// them. With `after` at 10 and expiries 10, 30 and 20, it goes from unset to 30 to 20; the 10 is
// skipped because it is not later.
void considerExpiries(const std::vector<NetworkRule>& rules, Date after, std::optional<Date>& earliest) {
    for (const NetworkRule& rule : rules) {
        if (!rule.expiresAt || !(*rule.expiresAt > after)) continue;
        if (!earliest || *rule.expiresAt < *earliest) earliest = rule.expiresAt;
    }
}

template <class V>
Json encodeMap(const std::unordered_map<AppIdentity, V>& map, JsonChannel channel) {
    Json out = Json::array();
    for (const auto& [identity, value] : map) {
        // Identity first, then value: decodeMap relies on this order. Two entries give an array of
        // four elements.
        out.push_back(encode(identity, channel));
        out.push_back(encode(value, channel));
    }
    return out;
}

template <class V>
std::unordered_map<AppIdentity, V> decodeMap(const Json& j, JsonChannel channel) {
    auto pairs = json::alternatingPairs(
        j, [channel](const Json& k) { return decode<AppIdentity>(k, channel); },
        [channel](const Json& v) { return decode<V>(v, channel); });
    std::unordered_map<AppIdentity, V> out;
    // An upper bound, since duplicate identities collapse into one entry.
    out.reserve(pairs.size());
    // In document order, so that a later duplicate replaces an earlier one.
    for (auto& [identity, value] : pairs) out.insert_or_assign(std::move(identity), std::move(value));
    return out;
}

template <class V>
std::size_t unorderedHash(const std::unordered_map<AppIdentity, V>& map) {
    // Summing the pair hashes makes the result independent of the enumeration order.
    std::size_t sum = 0;
    // Identity and value are hashed together, so swapping the values of two identities normally
    // changes the sum. Overflow wraps, which is well defined for an unsigned type.
    for (const auto& [identity, value] : map) sum += hashValues(identity, value);
    return hashValues(map.size(), sum);
}

}  // namespace

ForcedPolicy PolicyCatalog::forcedPolicy(const AppIdentity& for_) const {
    const auto lock = forcedByApp.find(for_);
    if (lock == forcedByApp.end()) return forced;
    // effectivePolicy repeats this lookup and merge; a change here must be made there too, or the
    // reported lock and the applied one would differ.
    return forced.merging(lock->second);
}

PolicyCatalog PolicyCatalog::removingExpiredNetworkRules(Date at) const {
    PolicyCatalog out = *this;
    removeExpired(out.global.network.whitelist, at);
    removeExpired(out.global.network.blacklist, at);
    // Only rules go away, not entries: an application whose own lists become empty keeps its own
    // policy and does not fall back to the global one.
    for (auto& [identity, policy] : out.apps) {
        if (OwnNetworkPolicy* own = policy.network.ownPolicy()) {
            removeExpired(own->whitelist, at);
            removeExpired(own->blacklist, at);
        }
    }
    return out;
}

// Because the comparison is strict, passing a returned date back in gives the next distinct
// expiry, and nothing once no later one is left.
std::optional<Date> PolicyCatalog::nextNetworkRuleExpiry(Date after) const {
    std::optional<Date> earliest;
    considerExpiries(global.network.whitelist, after, earliest);
    considerExpiries(global.network.blacklist, after, earliest);
    for (const auto& [identity, policy] : apps) {
        if (const OwnNetworkPolicy* own = policy.network.ownPolicy()) {
            considerExpiries(own->whitelist, after, earliest);
            considerExpiries(own->blacklist, after, earliest);
        }
    }
    return earliest;
}

EffectivePolicy PolicyCatalog::effectivePolicy(const AppIdentity& for_, const EffectivePolicyResolver& resolver) const {
    const auto entry = apps.find(for_);
    // Null stands for an application without an entry. Otherwise the pointer refers into `apps`,
    // so it is used only within this call.
    const AppPolicy* policy = entry == apps.end() ? nullptr : &entry->second;
    const auto lock = forcedByApp.find(for_);
    // Same result as resolving under forcedPolicy(for:), without copying the catalog-wide lock.
    if (lock == forcedByApp.end()) return resolver.resolve(policy, global, forced);
    return resolver.resolve(policy, global, forced.merging(lock->second));
}

EffectivePolicy PolicyCatalog::defaultEffectivePolicy(const EffectivePolicyResolver& resolver) const {
    return resolver.resolve(nullptr, global, forced);
}

bool PolicyCatalog::hasExpiredNetworkRules(Date at) const {
    if (anyExpired(global.network.whitelist, at) || anyExpired(global.network.blacklist, at)) return true;
    for (const auto& [identity, policy] : apps) {
        if (const OwnNetworkPolicy* own = policy.network.ownPolicy())
            if (anyExpired(own->whitelist, at) || anyExpired(own->blacklist, at)) return true;
    }
    return false;
}

Json JsonCodec<PolicyCatalog>::encode(const PolicyCatalog& v, JsonChannel channel) {
    Json out = Json::object();
    // The namespace is spelled out because the member function `encode` hides the free one inside
    // this scope.
    out["global"] = harrowmet::encode(v.global, channel);
    out["apps"] = encodeMap(v.apps, channel);
    out["forced"] = harrowmet::encode(v.forced, channel);
    out["forcedByApp"] = encodeMap(v.forcedByApp, channel);
    return out;
}

PolicyCatalog JsonCodec<PolicyCatalog>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    GlobalPolicy global = json::codedField<GlobalPolicy>(j, "global", channel);
    auto apps = json::field(j, "apps", [channel](const Json& v) { return decodeMap<AppPolicy>(v, channel); });
    ForcedPolicy forced = json::codedField<ForcedPolicy>(j, "forced", channel);
    auto forcedByApp =
        json::field(j, "forcedByApp", [channel](const Json& v) { return decodeMap<ForcedPolicy>(v, channel); });
    return PolicyCatalog(std::move(global), std::move(apps), std::move(forced), std::move(forcedByApp));
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::PolicyCatalog>::operator()(const harrowmet::PolicyCatalog& c) const noexcept {
    // Equality of unordered maps ignores their order, so their hashes must as well, or equal
    // catalogs could hash differently.
    return harrowmet::hashValues(c.global, harrowmet::unorderedHash(c.apps), c.forced,
                                 harrowmet::unorderedHash(c.forcedByApp));
}
