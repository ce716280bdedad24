#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "FirewallCore/Network/EffectiveNetworkPolicy.h"
#include "FirewallCore/Network/NetworkPolicy.h"
#include "FirewallCore/Policy/NetworkListKind.h"
#include "Platform/Time/Date.h"
#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"
#include "UI/PolicyEditors/StoreFollowingModel.h"
#include "UI/PolicyPresentation/PolicyRows.h"

namespace harrowmet {

/// What an edit of the global network defaults reaches.
struct GlobalImpactSummary {
    std::size_t followerCount = 0;
    std::size_t includingCount = 0;
    friend bool operator==(const GlobalImpactSummary&, const GlobalImpactSummary&) = default;
};

/// One rule row as the network editor draws it at a given time.
struct NetworkRuleRowDisplay {
    LocalizedText summary;
    /// The host kind, protocol, direction, disabled mark, time left and note, those that apply.
    std::vector<LocalizedText> details;
    InheritanceBadge badge = InheritanceBadge::own;
    bool isEnabled = true;
    bool isEditable = false;
    friend bool operator==(const NetworkRuleRowDisplay&, const NetworkRuleRowDisplay&) = default;
};

/// The model of the network policy editor for one application or the global defaults. It keeps no
/// copy of any policy; every change is one store edit applied to the policy as it stands when the
/// edit runs. Main thread only.
class NetworkPolicyEditorViewModel final : public StoreFollowingModel {
public:
    NetworkPolicyEditorViewModel(PolicyEditorScope scope, PolicyStore& store,
                                 std::function<std::size_t()> registeredAppCount);

    const PolicyEditorScope& scope() const { return scope_; }

    Sourced<NetworkMode> mode() const { return effective().mode; }
    bool isForcedIsolated() const { return effective().isForcedIsolated; }
    bool isNetworkBlocked() const { return effective().isNetworkBlocked(); }
    std::vector<NetworkRuleRow> whitelist() const { return rows(NetworkListKind::whitelist); }
    std::vector<NetworkRuleRow> blacklist() const { return rows(NetworkListKind::blacklist); }
    std::vector<NetworkRuleRow> rows(NetworkListKind list) const;
    bool isEditable(const NetworkRuleRow& row) const;
    bool isFollowingGlobal() const;
    bool includesGlobalWhitelist() const;
    bool includesGlobalBlacklist() const;
    bool includesGlobal(NetworkListKind list) const {
        return list == NetworkListKind::whitelist ? includesGlobalWhitelist() : includesGlobalBlacklist();
    }
    std::optional<GlobalImpactSummary> impactSummary() const;

    // ---- what the screen shows -------------------------------------------------------------------------

    /// The rule lists are hidden while the network is blocked.
    bool showsLists() const { return !isNetworkBlocked(); }
    /// The add button of a list: not for an application that follows the global defaults.
    bool canAddRules() const { return scope_.isGlobal() || !isFollowingGlobal(); }
    /// The include switches: only for an application with its own setting.
    bool showsIncludeSwitches() const { return !scope_.isGlobal() && !isFollowingGlobal(); }
    InheritanceBadge resultBadge() const;
    LocalizedText resultChipText() const;
    SemanticStatus resultChipStatus() const;
    std::string resultFooterKey() const;
    /// Whether a shown rule has an expiry (the editor then refreshes the time left each minute).
    bool hasTimedRules() const;
    NetworkRuleRowDisplay display(const NetworkRuleRow& row, Date now) const;

    // ---- operations -----------------------------------------------------------------------------------

    Task<void> switchToOwn();
    Task<void> restoreFollowGlobal();
    Task<void> setMode(NetworkMode mode);
    Task<void> setIncludesGlobalWhitelist(bool value);
    Task<void> setIncludesGlobalBlacklist(bool value);
    Task<void> setIncludesGlobal(NetworkListKind list, bool value) {
        return list == NetworkListKind::whitelist ? setIncludesGlobalWhitelist(value) : setIncludesGlobalBlacklist(value);
    }
    Task<void> addRule(NetworkRule rule, NetworkListKind list);
    Task<void> updateRule(NetworkRule rule, NetworkListKind list);
    Task<void> setRule(Uuid id, NetworkListKind list, bool isEnabled);
    Task<void> removeRule(Uuid id, NetworkListKind list);

private:
    EffectiveNetworkPolicy effective() const;
    std::optional<OwnNetworkPolicy> own() const;
    Task<void> mutate(std::function<void(NetworkMode&, std::vector<NetworkRule>&, std::vector<NetworkRule>&)> change);
    Task<void> mutateList(NetworkListKind list, std::function<void(std::vector<NetworkRule>&)> change);
    Task<void> mutateOwn(std::function<void(OwnNetworkPolicy&)> change);

    PolicyEditorScope scope_;
    std::function<std::size_t()> registeredAppCount_;
};

}  // namespace harrowmet
