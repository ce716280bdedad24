#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/File/FileRule.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

/// Whether a policy editor works on one application's own policy or on the global defaults.
class PolicyEditorScope {
public:
    static PolicyEditorScope global() { return PolicyEditorScope(std::nullopt); }
    static PolicyEditorScope app(AppIdentity identity) { return PolicyEditorScope(std::move(identity)); }

    bool isGlobal() const { return !app_; }
    /// The identity of an application scope; none for the global one.
    const std::optional<AppIdentity>& app() const { return app_; }

    friend bool operator==(const PolicyEditorScope&, const PolicyEditorScope&) = default;

private:
    explicit PolicyEditorScope(std::optional<AppIdentity> app) : app_(std::move(app)) {}
    std::optional<AppIdentity> app_;
};

/// One network rule as an editor's list shows it, with where it comes from. Identity: the rule's id.
struct NetworkRuleRow {
    NetworkRule rule;
    PolicySource source;
    const Uuid& id() const { return rule.id; }
    friend bool operator==(const NetworkRuleRow&, const NetworkRuleRow&) = default;
};

/// One file rule as the file editor shows it. Identity: the rule's id.
struct FileRuleRow {
    FileRule rule;
    PolicySource source;
    FileAccessGrant effectiveGrant;
    FileOperationSet forcedDenied;
    const Uuid& id() const { return rule.id; }
    bool hasForcedRestriction() const { return !forcedDenied.isEmpty(); }
    friend bool operator==(const FileRuleRow&, const FileRuleRow&) = default;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::PolicyEditorScope> {
    std::size_t operator()(const harrowmet::PolicyEditorScope& scope) const noexcept {
        if (!scope.app()) return harrowmet::hashValues(0);
        const harrowmet::AppIdentity& a = *scope.app();
        std::size_t seed = 0;
        harrowmet::hashCombine(seed, 1);
        harrowmet::hashCombine(seed, a.bundleIdentifier());
        for (const auto* part : {&a.teamIdentifier(), &a.signingIdentifier()}) {
            harrowmet::hashCombine(seed, part->has_value() ? 1 : 0);
            if (*part) harrowmet::hashCombine(seed, **part);
        }
        return seed;
    }
};
