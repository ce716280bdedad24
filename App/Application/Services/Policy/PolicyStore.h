#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Application/Services/Policy/SnapshotDistributor.h"
#include "Application/Support/UserFacingError.h"
#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Policy/PolicyCatalog.h"
#include "FirewallCore/Presets/ProtectionMode.h"
#include "FirewallCore/Presets/ProtectionPreset.h"
#include "FirewallCore/Presets/ProtectionPresets.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "FirewallCore/Snapshot/PolicySnapshot.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/SerialChain.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/TaskScope.h"
#include "Storage/Repositories/PolicyRepository.h"
#include "Storage/Repositories/SettingsRepository.h"

namespace harrowmet {

/// The one owner and only writer of the policy catalog. Every change is an edit that runs after the
/// previous one has ended (write and recompilation included), is written through the policy
/// repository and then compiled into a new, higher-versioned snapshot for the distributor. A failed
/// write never reaches the caller: `lastError` says so and the catalog is restored from the database
/// (or, failing that, to what it was before the edit).
///
/// Belongs to the main executor: construct, call and destroy it there. Its tasks (publications,
/// version writes, the expiry timer) run there too; those it owns end with it.
class PolicyStore {
public:
    /// The largest step above the current version that an extension may report; anything further is
    /// taken for a broken reply and ignored, so that no reply can push the counter to its end.
    static constexpr std::uint64_t maximumVersionFloorStep = std::uint64_t{1} << 32;

    /// Compiles, publishes and writes nothing. `versionStore` absent: the version is not persisted.
    PolicyStore(PolicyCatalog catalog, std::shared_ptr<PolicyRepository> repository, ProtectionPresets presets,
                PolicyCompiler compiler, std::shared_ptr<SnapshotDistributor> distributor,
                std::uint64_t initialSnapshotVersion, std::shared_ptr<SettingsRepository> versionStore,
                Executor& mainExecutor, Clock& clock);
    PolicyStore(const PolicyStore&) = delete;
    PolicyStore& operator=(const PolicyStore&) = delete;
    ~PolicyStore();

    // ---- state -----------------------------------------------------------------------------------

    const PolicyCatalog& catalog() const { return *catalog_; }
    /// Called with the new catalog after each assignment that changed it.
    Subscription observeCatalog(std::function<void(const PolicyCatalog&)> observer) {
        return catalogChanged_.connect(std::move(observer));
    }

    const std::optional<PolicySnapshot>& latestSnapshot() const { return latestSnapshot_.value(); }
    Subscription observeLatestSnapshot(std::function<void(const std::optional<PolicySnapshot>&)> observer) {
        return latestSnapshot_.observe(std::move(observer));
    }

    const std::optional<UserFacingError>& lastError() const { return lastError_.value(); }
    Subscription observeLastError(std::function<void(const std::optional<UserFacingError>&)> observer) {
        return lastError_.observe(std::move(observer));
    }
    /// For the shell, once its alert is dismissed; the store itself only ever sets the error.
    void clearLastError() { lastError_.set(std::nullopt); }

    std::uint64_t snapshotVersion() const { return snapshotVersion_.value(); }
    Subscription observeSnapshotVersion(std::function<void(const std::uint64_t&)> observer) {
        return snapshotVersion_.observe(std::move(observer));
    }

    /// Called after every recompilation, before the publication starts.
    std::function<void()> onRecompile;

    const ProtectionPresets& presets() const { return presets_; }
    const PolicyCompiler& compiler() const { return compiler_; }

    // ---- reads -----------------------------------------------------------------------------------

    /// The stored policy, or one that follows the global policy in every section.
    AppPolicy appPolicy(const AppIdentity& for_) const;
    /// The application's own lock alone, or ForcedPolicy::none().
    ForcedPolicy scopedForcedPolicy(const AppIdentity& for_) const;
    /// The lock that applies: its own merged with the global one.
    ForcedPolicy forcedPolicy(const AppIdentity& for_) const;
    EffectivePolicy effectivePolicy(const AppIdentity& for_) const;
    /// What an application without a policy of its own gets.
    EffectivePolicy defaultEffectivePolicy() const;
    ProtectionMode protectionMode(const AppIdentity& of) const;

    // ---- edits -----------------------------------------------------------------------------------
    //
    // Each is queued when called (whether or not the returned task is awaited) and the task ends
    // once the edit, its write and the recompilation after it have run. They never throw; compare
    // lastError() or the catalog before and after to know whether one took effect.

    Task<void> updateGlobal(std::function<void(GlobalPolicy&)> mutate);
    Task<void> updateAppPolicy(AppPolicy policy);
    Task<void> updateAppPolicy(AppIdentity for_, std::function<void(AppPolicy&)> mutate);
    Task<void> applyPreset(ProtectionPreset preset, AppIdentity to);
    /// Into the application's own network policy (made from the global mode when it has none).
    Task<void> rememberNetworkRule(NetworkRule rule, bool allow, AppIdentity for_);
    /// As a file rule of the application's own file policy, from the grant now in force at the path.
    Task<void> rememberFileAnswer(FilePath path, bool includesSubpaths, FileOperationSet operations, bool allow,
                                  AppIdentity for_);
    /// With an identity: that application's lock (an empty one removes it); without: the global lock.
    Task<void> setForcedPolicy(ForcedPolicy policy, std::optional<AppIdentity> for_);
    /// Changes the application's own lock as it stands when the edit runs (ForcedPolicy::none() when
    /// it has none), so that quick successive changes each see the one before; an empty result
    /// removes the lock.
    Task<void> updateForcedPolicy(AppIdentity for_, std::function<void(ForcedPolicy&)> mutate);
    /// Always writes and recompiles, even when the catalog is the same.
    Task<void> replaceCatalog(PolicyCatalog with);
    /// Removes the network rules expired at `now`: the global policy and then each application
    /// written on its own. Afterwards the expiry timer is armed for the next timed rule.
    Task<void> purgeExpiredRules(Date now);
    /// Moves an application's policy and lock to its new identity; what the new one has wins.
    Task<void> migrateIdentity(AppIdentity from, AppIdentity to);

    // ---- recompilation ---------------------------------------------------------------------------

    /// Compiles and publishes the current catalog (at start-up, when an extension is ready).
    void publishCurrentSnapshot() { recompile(); }
    /// Compiles and publishes, so that changed enforcement settings travel with a new snapshot.
    void republishEnforcementSettings() { recompile(); }
    /// An extension holds `to`: when it is above the current version, the counter moves there and
    /// a new snapshot (`to` + 1) is compiled. A value more than maximumVersionFloorStep ahead is
    /// ignored and logged at fault level.
    void raiseVersionFloor(std::uint64_t to);

private:
    using CatalogPointer = std::shared_ptr<const PolicyCatalog>;

    Task<void> enqueueEdit(Task<void> edit);

    Task<void> editGlobal(std::function<void(GlobalPolicy&)> mutate);
    Task<void> editAppPolicy(AppPolicy policy);
    Task<void> editAppPolicyWith(AppIdentity for_, std::function<void(AppPolicy&)> mutate);
    Task<void> editPreset(ProtectionPreset preset, AppIdentity to);
    Task<void> editRememberNetworkRule(NetworkRule rule, bool allow, AppIdentity for_);
    Task<void> editRememberFileAnswer(FilePath path, bool includesSubpaths, FileOperationSet operations, bool allow,
                                      AppIdentity for_);
    Task<void> editForcedPolicy(ForcedPolicy policy, std::optional<AppIdentity> for_);
    Task<void> editForcedPolicyWith(AppIdentity for_, std::function<void(ForcedPolicy&)> mutate);
    Task<void> editReplaceCatalog(PolicyCatalog with);
    Task<void> editPurge(Date now);
    /// The writes of one purge, each tried; throws the first failure once all were tried.
    Task<void> writePurge(std::optional<GlobalPolicy> global, std::vector<AppPolicy> apps);
    Task<void> editMigrateIdentity(AppIdentity from, AppIdentity to);

    /// Applies one application's policy inside an edit: removes or stores its entry and writes it.
    Task<void> applyAppPolicy(AppPolicy policy);
    /// Runs the write of a change already made in memory; recompiles, or reports and reloads.
    Task<void> persist(CatalogPointer previous, Task<void> write);
    Task<void> reload(CatalogPointer fallback);
    void reportFailedWrite(const std::exception_ptr& failure);

    /// Makes `next` the catalog and tells the observers, unless it equals the current one. Edits that
    /// have already seen that their part differs pass `knownToDiffer` and spare a whole comparison.
    void assignCatalog(CatalogPointer next, bool knownToDiffer = false);

    void recompile();
    void scheduleExpiry(Date after);
    Task<void> expireAfter(Duration delay);
    void persistVersion(std::uint64_t version);

    CatalogPointer catalog_;
    Signal<PolicyCatalog> catalogChanged_;
    Observable<std::optional<PolicySnapshot>> latestSnapshot_;
    Observable<std::optional<UserFacingError>> lastError_;
    Observable<std::uint64_t> snapshotVersion_;

    ProtectionPresets presets_;
    std::shared_ptr<PolicyRepository> repository_;
    PolicyCompiler compiler_;
    std::shared_ptr<SnapshotDistributor> distributor_;
    std::shared_ptr<SettingsRepository> versionStore_;
    Executor& mainExecutor_;
    Clock& clock_;
    const Log& log_;

    std::uint64_t recompileCount_ = 0;  // tells a purge whether it recompiled
    TaskHandle expiryTask_;

    // Last, so that their tasks are abandoned before anything they use goes away.
    SerialChain versionPersistence_;
    SerialChain editChain_;
    TaskScope scope_;
};

}  // namespace harrowmet
