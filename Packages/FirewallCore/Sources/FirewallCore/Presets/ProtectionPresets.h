#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>

#include "FirewallCore/File/AppFilePolicy.h"
#include "FirewallCore/File/OwnFilePolicy.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Network/NetworkPolicy.h"
#include "FirewallCore/Policy/AppPolicy.h"
#include "FirewallCore/Presets/FileAccessTemplates.h"
#include "FirewallCore/Presets/PolicySection.h"
#include "FirewallCore/Presets/ProtectionMode.h"
#include "FirewallCore/Presets/ProtectionPreset.h"
#include "FirewallCore/Process/ChildProcessPolicy.h"

namespace harrowmet {

/// Sets an application's policy to a protection level in one step, and tells which level a policy
/// amounts to. The application identity of a policy never changes.
class ProtectionPresets {
public:
    explicit ProtectionPresets(FileAccessTemplates fileTemplates);

    /// Supplies the home directory for the file templates.
    const FileAccessTemplates& fileTemplates() const { return fileTemplates_; }

    /// The policy with the preset applied to every section the preset affects.
    AppPolicy apply(ProtectionPreset preset, const AppPolicy& to) const;
    /// The policy with only the chosen sections taken from the preset's result; an empty set
    /// returns the policy unchanged.
    AppPolicy apply(ProtectionPreset preset, const std::set<PolicySection>& sections, const AppPolicy& to) const;
    /// The preset the policy corresponds to, or custom.
    ProtectionMode mode(const AppPolicy& of) const;

    friend bool operator==(const ProtectionPresets& a, const ProtectionPresets& b) { return a.fileTemplates_ == b.fileTemplates_; }

private:
    static OwnNetworkPolicy ownNetwork(NetworkMode mode, const AppNetworkPolicy& keepingListsOf);
    static OwnNetworkPolicy blockedNetwork(const AppNetworkPolicy& keepingListsOf);
    static OwnFilePolicy merged(OwnFilePolicy template_, const AppFilePolicy& keepingRulesOf);
    static bool matchesFullIsolation(const AppPolicy& policy);
    static bool matches(const AppPolicy& policy, NetworkMode networkMode, const OwnFilePolicy& file,
                        ChildProcessPolicy child);

    FileAccessTemplates fileTemplates_;
    /// The templates that `mode` compares against, built once: only their configurations count there.
    /// Applying a preset builds its template afresh, so that every application gets rules of its own.
    std::shared_ptr<const OwnFilePolicy> standardToMatch_;
    std::shared_ptr<const OwnFilePolicy> broadToMatch_;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ProtectionPresets> {
    std::size_t operator()(const harrowmet::ProtectionPresets& p) const noexcept {
        return std::hash<harrowmet::FileAccessTemplates>{}(p.fileTemplates());
    }
};
