#pragma once

// The network policies the user edits: global, per application, and the lock.

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// The global network policy.
struct NetworkPolicy {
    NetworkMode mode;
    std::vector<NetworkRule> whitelist;
    std::vector<NetworkRule> blacklist;

    NetworkPolicy(NetworkMode mode, std::vector<NetworkRule> whitelist, std::vector<NetworkRule> blacklist)
        : mode(mode), whitelist(std::move(whitelist)), blacklist(std::move(blacklist)) {}

    friend bool operator==(const NetworkPolicy&, const NetworkPolicy&) = default;
};

/// An application's own network policy.
struct OwnNetworkPolicy {
    NetworkMode mode;
    std::vector<NetworkRule> whitelist;
    std::vector<NetworkRule> blacklist;
    bool includesGlobalWhitelist = false;
    bool includesGlobalBlacklist = false;

    OwnNetworkPolicy(NetworkMode mode, std::vector<NetworkRule> whitelist, std::vector<NetworkRule> blacklist,
                     bool includesGlobalWhitelist, bool includesGlobalBlacklist)
        : mode(mode),
          whitelist(std::move(whitelist)),
          blacklist(std::move(blacklist)),
          includesGlobalWhitelist(includesGlobalWhitelist),
          includesGlobalBlacklist(includesGlobalBlacklist) {}

    /// Records a user's answer: an allow lifts `blockAll` to `allowListOnly`, the same permanent
    /// rule leaves the opposite list, and the rule is appended to its list unless the same
    /// permanent rule is already there.
    void remember(const NetworkRule& rule, bool allow);

    friend bool operator==(const OwnNetworkPolicy&, const OwnNetworkPolicy&) = default;
};

/// Follow the global policy, or an own policy.
class AppNetworkPolicy {
public:
    struct FollowGlobal {
        friend bool operator==(const FollowGlobal&, const FollowGlobal&) = default;
    };
    using Payload = std::variant<FollowGlobal, OwnNetworkPolicy>;

    static AppNetworkPolicy followGlobal() { return AppNetworkPolicy(FollowGlobal{}); }
    static AppNetworkPolicy own(OwnNetworkPolicy policy) { return AppNetworkPolicy(std::move(policy)); }

    AppPolicySource source() const {
        return payload_.index() == 0 ? AppPolicySource::followGlobal : AppPolicySource::own;
    }
    /// The own policy, or null for `followGlobal`.
    const OwnNetworkPolicy* ownPolicy() const { return std::get_if<OwnNetworkPolicy>(&payload_); }
    OwnNetworkPolicy* ownPolicy() { return std::get_if<OwnNetworkPolicy>(&payload_); }

    friend bool operator==(const AppNetworkPolicy&, const AppNetworkPolicy&) = default;

private:
    explicit AppNetworkPolicy(Payload payload) : payload_(std::move(payload)) {}
    Payload payload_;
};

/// The network part of an application's lock, which other settings cannot loosen.
struct ForcedNetworkPolicy {
    bool isIsolated = false;
    std::vector<NetworkRule> blacklist;

    ForcedNetworkPolicy(bool isIsolated, std::vector<NetworkRule> blacklist)
        : isIsolated(isIsolated), blacklist(std::move(blacklist)) {}

    /// Not isolated, no rules.
    static const ForcedNetworkPolicy& none();
    /// Isolated when either is; `blacklist` is this one's rules followed by `other`'s.
    ForcedNetworkPolicy merging(const ForcedNetworkPolicy& other) const;

    friend bool operator==(const ForcedNetworkPolicy&, const ForcedNetworkPolicy&) = default;
};

template <>
struct JsonCodec<NetworkPolicy> {
    static Json encode(const NetworkPolicy& v, JsonChannel channel);
    static NetworkPolicy decode(const Json& j, JsonChannel channel);
};
template <>
struct JsonCodec<OwnNetworkPolicy> {
    static Json encode(const OwnNetworkPolicy& v, JsonChannel channel);
    static OwnNetworkPolicy decode(const Json& j, JsonChannel channel);
};
/// {"followGlobal":{}} or {"own":{"_0":{...}}}.
template <>
struct JsonCodec<AppNetworkPolicy> {
    static Json encode(const AppNetworkPolicy& v, JsonChannel channel);
    static AppNetworkPolicy decode(const Json& j, JsonChannel channel);
};
template <>
struct JsonCodec<ForcedNetworkPolicy> {
    static Json encode(const ForcedNetworkPolicy& v, JsonChannel channel);
    static ForcedNetworkPolicy decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::NetworkPolicy> {
    std::size_t operator()(const harrowmet::NetworkPolicy& p) const noexcept;
};
template <>
struct std::hash<harrowmet::OwnNetworkPolicy> {
    std::size_t operator()(const harrowmet::OwnNetworkPolicy& p) const noexcept;
};
template <>
struct std::hash<harrowmet::AppNetworkPolicy> {
    std::size_t operator()(const harrowmet::AppNetworkPolicy& p) const noexcept;
};
template <>
struct std::hash<harrowmet::ForcedNetworkPolicy> {
    std::size_t operator()(const harrowmet::ForcedNetworkPolicy& p) const noexcept;
};
