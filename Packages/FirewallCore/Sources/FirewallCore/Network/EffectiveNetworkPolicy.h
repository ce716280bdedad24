#pragma once

// The resolved network policy of one application and the decision every network access goes
// through.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "FirewallCore/Network/NetworkAccessRequest.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "Platform/Time/Date.h"

namespace harrowmet {

/// Which step of the decision decided.
struct NetworkDecisionReason {
    enum class Case : std::uint8_t { forcedIsolation, forcedBlacklist, blacklist, whitelist, modeDefault };

    Case kind;
    /// The mode whose default verdict applied; meaningful for `modeDefault` only.
    NetworkMode mode = NetworkMode::allowByDefault;

    static constexpr NetworkDecisionReason forcedIsolation() { return {Case::forcedIsolation}; }
    static constexpr NetworkDecisionReason forcedBlacklist() { return {Case::forcedBlacklist}; }
    static constexpr NetworkDecisionReason blacklist() { return {Case::blacklist}; }
    static constexpr NetworkDecisionReason whitelist() { return {Case::whitelist}; }
    static constexpr NetworkDecisionReason modeDefault(NetworkMode mode) { return {Case::modeDefault, mode}; }

    friend constexpr bool operator==(const NetworkDecisionReason& a, const NetworkDecisionReason& b) {
        return a.kind == b.kind && (a.kind != Case::modeDefault || a.mode == b.mode);
    }
};

/// The result of one network decision.
struct NetworkDecision {
    NetworkVerdict verdict;
    PolicySource source;
    NetworkDecisionReason reason;
    /// The list entry that decided; absent when no rule decided.
    std::optional<Sourced<NetworkRule>> matchedRule;

    friend bool operator==(const NetworkDecision&, const NetworkDecision&) = default;
};

/// The resolved network policy of one application; every value carries where it came from.
struct EffectiveNetworkPolicy {
    Sourced<NetworkMode> mode;
    bool isForcedIsolated = false;
    /// Tried in order; rules from a lock carry the source `forced`.
    std::vector<Sourced<NetworkRule>> whitelist;
    std::vector<Sourced<NetworkRule>> blacklist;

    EffectiveNetworkPolicy(Sourced<NetworkMode> mode, bool isForcedIsolated,
                           std::vector<Sourced<NetworkRule>> whitelist, std::vector<Sourced<NetworkRule>> blacklist)
        : mode(mode),
          isForcedIsolated(isForcedIsolated),
          whitelist(std::move(whitelist)),
          blacklist(std::move(blacklist)) {}

    /// Isolation, then blockAll, then the blacklist (full match), then the whitelist (host only
    /// for a name lookup), then the mode's default verdict.
    NetworkDecision decide(const NetworkAccessRequest& request, Date at) const;
    /// Isolated, or mode blockAll.
    bool isNetworkBlocked() const { return isForcedIsolated || mode.value == NetworkMode::blockAll; }

    friend bool operator==(const EffectiveNetworkPolicy&, const EffectiveNetworkPolicy&) = default;
};

/// List searches; each walks its list once, in order, and the first match wins.
namespace NetworkMatcher {
/// The first entry whose rule matches the request at the date.
std::optional<Sourced<NetworkRule>> firstMatch(const std::vector<Sourced<NetworkRule>>& in,
                                               const NetworkAccessRequest& request, Date at);
/// The first entry whose rule is active and whose host matches; port, transport and direction
/// are not looked at.
std::optional<Sourced<NetworkRule>> firstHostMatch(const std::vector<Sourced<NetworkRule>>& in,
                                                   const NetworkAccessRequest& request, Date at);
std::optional<NetworkRule> firstMatch(const std::vector<NetworkRule>& in, const NetworkAccessRequest& request,
                                      Date at);

/// The same searches over a prepared request, without copying the entry found.
const Sourced<NetworkRule>* firstMatch(const std::vector<Sourced<NetworkRule>>& in,
                                       const PreparedNetworkRequest& request, Date at);
const Sourced<NetworkRule>* firstHostMatch(const std::vector<Sourced<NetworkRule>>& in,
                                           const PreparedNetworkRequest& request, Date at);
}  // namespace NetworkMatcher

/// {"mode": Sourced mode, "isForcedIsolated", "whitelist", "blacklist"}.
template <>
struct JsonCodec<EffectiveNetworkPolicy> {
    static Json encode(const EffectiveNetworkPolicy& v, JsonChannel channel);
    static EffectiveNetworkPolicy decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::NetworkDecisionReason> {
    std::size_t operator()(const harrowmet::NetworkDecisionReason& r) const noexcept {
        if (r.kind == harrowmet::NetworkDecisionReason::Case::modeDefault) return harrowmet::hashValues(r.kind, r.mode);
        return harrowmet::hashValues(r.kind);
    }
};
template <>
struct std::hash<harrowmet::NetworkDecision> {
    std::size_t operator()(const harrowmet::NetworkDecision& d) const noexcept {
        return harrowmet::hashValues(d.verdict, d.source, d.reason, d.matchedRule);
    }
};
template <>
struct std::hash<harrowmet::EffectiveNetworkPolicy> {
    std::size_t operator()(const harrowmet::EffectiveNetworkPolicy& p) const noexcept;
};
