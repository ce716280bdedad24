/*
 * Judges a network request against one application's resolved policy, and carries that policy
 * through JSON and hashing. decide returns at the first step that settles the request, so the
 * order of its checks is the order of precedence. The list searches return a pointer into the list
 * when given a prepared request, and a copy when given a plain one, which they first prepare once
 * for the whole list.
 */
#include "FirewallCore/Network/EffectiveNetworkPolicy.h"

namespace harrowmet {

namespace NetworkMatcher {

// The result points into `in` and is valid only while that list is neither changed nor destroyed;
// null means that no rule matched.
const Sourced<NetworkRule>* firstMatch(const std::vector<Sourced<NetworkRule>>& in,
                                       const PreparedNetworkRequest& request, Date at) {
    for (const auto& entry : in)
        if (entry.value.matches(request, at)) return &entry;
    return nullptr;
}

const Sourced<NetworkRule>* firstHostMatch(const std::vector<Sourced<NetworkRule>>& in,
                                           const PreparedNetworkRequest& request, Date at) {
    // The host matcher knows nothing of dates, so the rule's activity has to be tested separately
    // here.
    for (const auto& entry : in)
        if (entry.value.isActive(at) && entry.value.host.matches(request)) return &entry;
    return nullptr;
}

std::optional<Sourced<NetworkRule>> firstMatch(const std::vector<Sourced<NetworkRule>>& in,
                                               const NetworkAccessRequest& request, Date at) {
    const PreparedNetworkRequest prepared(request);
    // The entry is copied into the result, which may therefore outlive the list.
    if (const auto* found = firstMatch(in, prepared, at)) return *found;
    return std::nullopt;
}

std::optional<Sourced<NetworkRule>> firstHostMatch(const std::vector<Sourced<NetworkRule>>& in,
                                                   const NetworkAccessRequest& request, Date at) {
    const PreparedNetworkRequest prepared(request);
    if (const auto* found = firstHostMatch(in, prepared, at)) return *found;
    return std::nullopt;
}

std::optional<NetworkRule> firstMatch(const std::vector<NetworkRule>& in, const NetworkAccessRequest& request,
                                      Date at) {
    const PreparedNetworkRequest prepared(request);
    for (const auto& rule : in)
        if (rule.matches(prepared, at)) return rule;
    return std::nullopt;
}

}  // namespace NetworkMatcher

NetworkDecision EffectiveNetworkPolicy::decide(const NetworkAccessRequest& request, Date at) const {
    if (isForcedIsolated)
        return {NetworkVerdict::block, PolicySource::forced, NetworkDecisionReason::forcedIsolation(), std::nullopt};
    // Comes before both lists, so even a whitelisted host stays blocked in this mode.
    if (mode.value == NetworkMode::blockAll)
        return {NetworkVerdict::block, mode.source, NetworkDecisionReason::modeDefault(NetworkMode::blockAll),
                std::nullopt};

    // The host is normalised at most once for both lists.
    const PreparedNetworkRequest prepared(request);
    // A name lookup also needs the full match here; only the whitelist search is relaxed for it. A
    // request that matches both lists is blocked, since the whitelist is not reached.
    if (const auto* entry = NetworkMatcher::firstMatch(blacklist, prepared, at)) {
        const auto reason = entry->source == PolicySource::forced ? NetworkDecisionReason::forcedBlacklist()
                                                                  : NetworkDecisionReason::blacklist();
        return {NetworkVerdict::block, entry->source, reason, *entry};
    }
    // A name lookup is allowed by any active whitelist rule for the host, whatever its port,
    // transport and direction: the connection that follows is judged in full.
    const auto* allowed = request.isNameResolution ? NetworkMatcher::firstHostMatch(whitelist, prepared, at)
                                                   : NetworkMatcher::firstMatch(whitelist, prepared, at);
    if (allowed) return {NetworkVerdict::allow, allowed->source, NetworkDecisionReason::whitelist(), *allowed};
    // No rule decided, so the source reported is that of the mode, and there is no matched rule to
    // show.
    return {defaultVerdict(mode.value), mode.source, NetworkDecisionReason::modeDefault(mode.value), std::nullopt};
}

Json JsonCodec<EffectiveNetworkPolicy>::encode(const EffectiveNetworkPolicy& v, JsonChannel channel) {
    Json out = Json::object();
    out["mode"] = JsonCodec<Sourced<NetworkMode>>::encode(v.mode, channel);
    out["isForcedIsolated"] = v.isForcedIsolated;
    out["whitelist"] = json::encodeArray(v.whitelist, channel);
    out["blacklist"] = json::encodeArray(v.blacklist, channel);
    return out;
}

EffectiveNetworkPolicy JsonCodec<EffectiveNetworkPolicy>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    auto mode = json::codedField<Sourced<NetworkMode>>(j, "mode", channel);
    const bool isForcedIsolated = json::boolField(j, "isForcedIsolated");
    auto list = [&](std::string_view key) {
        return json::field(j, key, [channel](const Json& v) { return json::codedArray<Sourced<NetworkRule>>(v, channel); });
    };
    // Both lists are read into locals because C++ leaves the order in which call arguments are
    // evaluated open; this way the whitelist is read first.
    auto whitelist = list("whitelist");
    auto blacklist = list("blacklist");
    return EffectiveNetworkPolicy(mode, isForcedIsolated, std::move(whitelist), std::move(blacklist));
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::EffectiveNetworkPolicy>::operator()(
    const harrowmet::EffectiveNetworkPolicy& p) const noexcept {
    std::size_t seed = harrowmet::hashValues(p.mode, p.isForcedIsolated);
    for (const auto* list : {&p.whitelist, &p.blacklist}) {
        // The size marks where each list ends. One rule r in the whitelist alone feeds 1, r, 0;
        // the same rule in the blacklist alone feeds 0, 1, r.
        harrowmet::hashCombine(seed, list->size());
        for (const auto& e : *list) harrowmet::hashCombine(seed, e);
    }
    return seed;
}
