/*
 * Applies the user's answers, joins locks, and gives the network policies their JSON form and
 * hashes. remember edits an own policy's mode and both lists in place, using isSamePermanentRule
 * to keep a permanent answer from standing in both. The JSON codecs rest on the codec for a single
 * rule, and they hand the channel down to it because the form of a date depends on it. The hashes
 * take in the same members that the defaulted equality operators compare, so a new member has to
 * reach both the codec and the hash.
 */
#include "FirewallCore/Network/NetworkPolicy.h"

#include <algorithm>

namespace harrowmet {

namespace {

// The identity of a remembered answer: what the rule does, for enabled permanent rules only.
// A temporary rule is never the same permanent rule as anything.
bool isSamePermanentRule(const NetworkRule& existing, const NetworkRule& rule) {
    // The id and note are left out, so the same answer under a fresh id still counts. Host and
    // port must be equal, not merely overlap: a rule for any port is not the same as one for 443.
    // A disabled existing rule never matches and stays where it is.
    return existing.isEnabled && !existing.expiresAt && !rule.expiresAt && existing.host == rule.host &&
           existing.port == rule.port && existing.transport == rule.transport && existing.direction == rule.direction;
}

Json encodeRules(const std::vector<NetworkRule>& rules, JsonChannel channel) {
    return json::encodeArray(rules, channel);
}
std::vector<NetworkRule> rulesField(const Json& o, std::string_view key, JsonChannel channel) {
    return json::field(o, key, [channel](const Json& v) { return json::codedArray<NetworkRule>(v, channel); });
}

// The length goes in before the elements, which keeps neighbouring lists apart: one rule in the
// whitelist feeds 1, rule, 0, while the same rule in the blacklist feeds 0, 1, rule.
template <class T>
std::size_t hashList(std::size_t seed, const std::vector<T>& list) {
    hashCombine(seed, list.size());
    for (const auto& x : list) hashCombine(seed, x);
    return seed;
}

}  // namespace

// Example: in mode blockAll with host H, port 443 in the blacklist, a permanent allow of H on 443
// sets allowListOnly, takes that entry out of the blacklist and adds the new rule to the
// whitelist. A temporary rule removes nothing and is appended each time. The rule passed in must
// not be an element of these lists, since remove_if moves elements while still comparing against
// it.
void OwnNetworkPolicy::remember(const NetworkRule& rule, bool allow) {
    if (allow && mode == NetworkMode::blockAll) mode = NetworkMode::allowListOnly;
    auto& opposite = allow ? blacklist : whitelist;
    auto& target = allow ? whitelist : blacklist;
    opposite.erase(std::remove_if(opposite.begin(), opposite.end(),
                                  [&](const NetworkRule& e) { return isSamePermanentRule(e, rule); }),
                   opposite.end());
    // A repeated answer keeps the entry already there, with its id and note, and drops the new
    // one.
    if (std::any_of(target.begin(), target.end(), [&](const NetworkRule& e) { return isSamePermanentRule(e, rule); }))
        return;
    target.push_back(rule);
}

// Built on first use and shared by callers afterwards.
const ForcedNetworkPolicy& ForcedNetworkPolicy::none() {
    static const ForcedNetworkPolicy value(false, {});
    return value;
}

// Builds a new value and changes neither input. Duplicates are kept: two rules merged with one
// give three. Equality compares lists in order, so swapping the sides can give an unequal result.
ForcedNetworkPolicy ForcedNetworkPolicy::merging(const ForcedNetworkPolicy& other) const {
    std::vector<NetworkRule> rules = blacklist;
    rules.insert(rules.end(), other.blacklist.begin(), other.blacklist.end());
    return ForcedNetworkPolicy(isIsolated || other.isIsolated, std::move(rules));
}

// ---- JSON ----------------------------------------------------------------------------------------

Json JsonCodec<NetworkPolicy>::encode(const NetworkPolicy& v, JsonChannel channel) {
    return Json{{"mode", JsonCodec<NetworkMode>::encode(v.mode, channel)},
                {"whitelist", encodeRules(v.whitelist, channel)},
                {"blacklist", encodeRules(v.blacklist, channel)}};
}

NetworkPolicy JsonCodec<NetworkPolicy>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    const auto mode = json::codedField<NetworkMode>(j, "mode", channel);
    auto whitelist = rulesField(j, "whitelist", channel);
    auto blacklist = rulesField(j, "blacklist", channel);
    return NetworkPolicy(mode, std::move(whitelist), std::move(blacklist));
}

Json JsonCodec<OwnNetworkPolicy>::encode(const OwnNetworkPolicy& v, JsonChannel channel) {
    return Json{{"mode", JsonCodec<NetworkMode>::encode(v.mode, channel)},
                {"whitelist", encodeRules(v.whitelist, channel)},
                {"blacklist", encodeRules(v.blacklist, channel)},
                {"includesGlobalWhitelist", v.includesGlobalWhitelist},
                {"includesGlobalBlacklist", v.includesGlobalBlacklist}};
}

OwnNetworkPolicy JsonCodec<OwnNetworkPolicy>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    const auto mode = json::codedField<NetworkMode>(j, "mode", channel);
    auto whitelist = rulesField(j, "whitelist", channel);
    auto blacklist = rulesField(j, "blacklist", channel);
    const bool includesGlobalWhitelist = json::boolField(j, "includesGlobalWhitelist");
    const bool includesGlobalBlacklist = json::boolField(j, "includesGlobalBlacklist");
    return OwnNetworkPolicy(mode, std::move(whitelist), std::move(blacklist), includesGlobalWhitelist,
                            includesGlobalBlacklist);
}

Json JsonCodec<AppNetworkPolicy>::encode(const AppNetworkPolicy& v, JsonChannel channel) {
    if (const auto* own = v.ownPolicy())
        return json::tagged("own", Json{{"_0", JsonCodec<OwnNetworkPolicy>::encode(*own, channel)}});
    return json::tagged("followGlobal");
}

AppNetworkPolicy JsonCodec<AppNetworkPolicy>::decode(const Json& j, JsonChannel channel) {
    const auto c = json::readTagged(j, {"followGlobal", "own"});
    if (c.name == "followGlobal") return AppNetworkPolicy::followGlobal();
    // Errors inside the payload are reported under the path "own".
    return json::withPath("own", [&] {
        return AppNetworkPolicy::own(json::codedField<OwnNetworkPolicy>(*c.payload, "_0", channel));
    });
}

Json JsonCodec<ForcedNetworkPolicy>::encode(const ForcedNetworkPolicy& v, JsonChannel channel) {
    return Json{{"isIsolated", v.isIsolated}, {"blacklist", encodeRules(v.blacklist, channel)}};
}

ForcedNetworkPolicy JsonCodec<ForcedNetworkPolicy>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    const bool isIsolated = json::boolField(j, "isIsolated");
    return ForcedNetworkPolicy(isIsolated, rulesField(j, "blacklist", channel));
}

}  // namespace harrowmet

using harrowmet::hashCombine;

std::size_t std::hash<harrowmet::NetworkPolicy>::operator()(const harrowmet::NetworkPolicy& p) const noexcept {
    std::size_t seed = harrowmet::hashValues(p.mode);
    seed = harrowmet::hashList(seed, p.whitelist);
    return harrowmet::hashList(seed, p.blacklist);
}

std::size_t std::hash<harrowmet::OwnNetworkPolicy>::operator()(const harrowmet::OwnNetworkPolicy& p) const noexcept {
    std::size_t seed = harrowmet::hashValues(p.mode);
    seed = harrowmet::hashList(seed, p.whitelist);
    seed = harrowmet::hashList(seed, p.blacklist);
    hashCombine(seed, p.includesGlobalWhitelist);
    hashCombine(seed, p.includesGlobalBlacklist);
    return seed;
}

// The leading 1 or 0 keeps the two alternatives apart, in line with the variant's index.
std::size_t std::hash<harrowmet::AppNetworkPolicy>::operator()(const harrowmet::AppNetworkPolicy& p) const noexcept {
    if (const auto* own = p.ownPolicy()) return harrowmet::hashValues(1, *own);
    return harrowmet::hashValues(0);
}

std::size_t std::hash<harrowmet::ForcedNetworkPolicy>::operator()(
    const harrowmet::ForcedNetworkPolicy& p) const noexcept {
    return harrowmet::hashList(harrowmet::hashValues(p.isIsolated), p.blacklist);
}
