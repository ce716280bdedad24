#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>

#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Policy/AppPolicy.h"
#include "FirewallCore/Policy/EffectivePolicy.h"
#include "FirewallCore/Policy/EffectivePolicyResolver.h"
#include "FirewallCore/Policy/ForcedPolicy.h"
#include "FirewallCore/Policy/GlobalPolicy.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "Platform/Time/Date.h"

namespace harrowmet {

/// The user's whole firewall configuration: a plain value.
struct PolicyCatalog {
    using AppPolicies = std::unordered_map<AppIdentity, AppPolicy>;
    using ForcedPolicies = std::unordered_map<AppIdentity, ForcedPolicy>;

    GlobalPolicy global;
    /// The applications with settings of their own, each under the identity its policy holds.
    /// An application without an entry follows the global policy in every section.
    AppPolicies apps;
    /// The lock on every application, and on the default policy.
    ForcedPolicy forced;
    /// Locks of single applications, added on top of `forced`.
    ForcedPolicies forcedByApp;

    PolicyCatalog(GlobalPolicy global, AppPolicies apps, ForcedPolicy forced, ForcedPolicies forcedByApp)
        : global(std::move(global)), apps(std::move(apps)), forced(std::move(forced)),
          forcedByApp(std::move(forcedByApp)) {}

    /// The lock of one application: `forced` merged with its own lock when it has one.
    ForcedPolicy forcedPolicy(const AppIdentity& for_) const;

    /// A copy without the network rules that have expired at the date, from the global lists and
    /// the own lists of applications; forced blacklists never expire this way.
    PolicyCatalog removingExpiredNetworkRules(Date at) const;
    /// The earliest expiry strictly after the date among the same lists; disabled rules count.
    std::optional<Date> nextNetworkRuleExpiry(Date after) const;
    /// Whether removingExpiredNetworkRules(at) would remove anything (spares the compiler a copy).
    bool hasExpiredNetworkRules(Date at) const;

    /// The application's own policy (if any) and the global policy under its lock.
    EffectivePolicy effectivePolicy(const AppIdentity& for_, const EffectivePolicyResolver& resolver) const;
    /// The global policy under the catalog-wide lock alone, for applications without an entry.
    EffectivePolicy defaultEffectivePolicy(const EffectivePolicyResolver& resolver) const;

    friend bool operator==(const PolicyCatalog&, const PolicyCatalog&) = default;
};

/// {"global", "apps", "forced", "forcedByApp"}, all required. The two maps are arrays alternating
/// identity and value, in no particular order; an odd length fails, a later duplicate key wins.
template <>
struct JsonCodec<PolicyCatalog> {
    static Json encode(const PolicyCatalog& v, JsonChannel channel);
    static PolicyCatalog decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

/// Independent of the maps' enumeration order.
template <>
struct std::hash<harrowmet::PolicyCatalog> {
    std::size_t operator()(const harrowmet::PolicyCatalog& c) const noexcept;
};
