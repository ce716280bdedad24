#pragma once

#include <optional>

#include "FirewallCore/Policy/AppPolicy.h"
#include "FirewallCore/Policy/EffectivePolicy.h"
#include "FirewallCore/Policy/ForcedPolicy.h"
#include "FirewallCore/Presets/ProtectionMode.h"
#include "FirewallCore/Presets/ProtectionPreset.h"
#include "FirewallCore/Process/AppChildProcessPolicy.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Task.h"
#include "Storage/Models/AppRecord.h"

namespace harrowmet {

class PolicyStore;

/// The model of one application's page: its record, the preset picked but not yet confirmed, and
/// the edits a confirmed preset or a child-process choice make. Every value is read from the store
/// when asked; every change is an edit of the store's serial chain, and each operation answers
/// whether its edits took effect. Main thread only.
class AppDetailViewModel {
public:
    AppDetailViewModel(AppRecord record, PolicyStore& store);

    const AppRecord& record() const { return record_; }
    const AppIdentity& identity() const { return record_.identity(); }
    PolicyStore& store() const { return store_; }

    AppPolicy policy() const;
    ProtectionMode mode() const;
    EffectivePolicy effective() const;
    ForcedPolicy forced() const;
    AppPolicySource networkSource() const;
    AppPolicySource fileSource() const;
    AppPolicySource childProcessSource() const;

    const std::optional<ProtectionPreset>& pendingPreset() const { return pendingPreset_; }
    /// Asks for confirmation unless the preset is the one named like the current mode.
    void requestPreset(ProtectionPreset preset);
    void cancelPendingPreset();
    /// Applies the preset; with `releasingInertIsolation`, leaving full isolation for no network also
    /// lets files and child processes follow the global policy again. True when every edit took effect.
    Task<bool> confirmPreset(ProtectionPreset preset, bool releasingInertIsolation);
    Task<bool> setChildProcessPolicy(AppChildProcessPolicy policy);

    /// Told when the pending preset changes.
    Signal<> changed;

private:
    AppRecord record_;
    PolicyStore& store_;
    std::optional<ProtectionPreset> pendingPreset_;
};

}  // namespace harrowmet
