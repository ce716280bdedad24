/*
 * Answers questions about one application from the policy store and turns preset picks into edits
 * of that store. A pick waits in pendingPreset_ after requestPreset() until cancelPendingPreset()
 * or confirmPreset() clears it, and changed is emitted whenever it is altered. Policies are not
 * cached, so a getter reflects the store at the time of the call.
 */
#include "Features/Applications/Detail/AppDetailViewModel.h"

#include "Application/Services/Policy/PolicyStore.h"
#include "Features/Applications/EditOutcome.h"
#include "Features/Applications/Triage/NewAppTriageViewModel.h"

namespace harrowmet {

AppDetailViewModel::AppDetailViewModel(AppRecord record, PolicyStore& store) : record_(std::move(record)), store_(store) {}

AppPolicy AppDetailViewModel::policy() const { return store_.appPolicy(identity()); }
ProtectionMode AppDetailViewModel::mode() const { return store_.protectionMode(identity()); }
EffectivePolicy AppDetailViewModel::effective() const { return store_.effectivePolicy(identity()); }
ForcedPolicy AppDetailViewModel::forced() const { return store_.forcedPolicy(identity()); }
AppPolicySource AppDetailViewModel::networkSource() const { return policy().network.source(); }
// File access has just two answers here, own or followGlobal.
AppPolicySource AppDetailViewModel::fileSource() const {
    return policy().file.isOwn() ? AppPolicySource::own : AppPolicySource::followGlobal;
}
AppPolicySource AppDetailViewModel::childProcessSource() const { return policy().childProcess.source(); }

void AppDetailViewModel::requestPreset(ProtectionPreset preset) {
    if (presetEquivalent(mode()) == preset) return;
    if (pendingPreset_ == preset) return;
    pendingPreset_ = preset;
    changed.emit();
}

void AppDetailViewModel::cancelPendingPreset() {
    if (!pendingPreset_) return;
    pendingPreset_.reset();
    changed.emit();
}

Task<bool> AppDetailViewModel::confirmPreset(ProtectionPreset preset, bool releasingInertIsolation) {
    // Cleared before the first edit is awaited, so a failed edit does not leave the pick pending.
    if (pendingPreset_) {
        pendingPreset_.reset();
        changed.emit();
    }
    // Read before applyPreset(), which can change the very mode the condition below asks about.
    const ProtectionMode before = store_.presets().mode(store_.appPolicy(identity()));
    const bool applied = co_await editSucceeded(store_, store_.applyPreset(preset, identity()));
    if (!applied) co_return false;
    // This second edit starts only after the first has succeeded. It uses store_ and identity()
    // after a suspension, so the view model has to outlive the task.
    if (releasingInertIsolation && before == ProtectionMode::fullIsolation && preset == ProtectionPreset::noNetwork) {
        co_return co_await editSucceeded(store_, store_.updateAppPolicy(identity(), [](AppPolicy& policy) {
            policy.file = AppFilePolicy::followGlobal();
            policy.childProcess = AppChildProcessPolicy::followGlobal();
        }));
    }
    co_return true;
}

Task<bool> AppDetailViewModel::setChildProcessPolicy(AppChildProcessPolicy policy) {
    co_return co_await editSucceeded(store_, store_.updateAppPolicy(identity(), [policy](AppPolicy& app) {
        app.childProcess = policy;
    }));
}

}  // namespace harrowmet
