/*
 * Holds the catalog as an immutable object behind a shared pointer and replaces it whole on each
 * change. A public edit is queued on one serial chain; at its turn it copies the current catalog,
 * alters the copy, installs it with assignCatalog and hands the repository write to persist. After
 * a good write persist recompiles, after a failed one it first reloads the catalog and then
 * recompiles. Recompiling raises the snapshot version, starts the publication, arms the timer for
 * the next rule expiry and queues the version write. When that timer fires, its purge joins the
 * same chain as the other edits.
 */
#include "Application/Services/Policy/PolicyStore.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "Platform/Concurrency/Sleep.h"
#include "Storage/Models/SettingsKey.h"

namespace harrowmet {

namespace {

/// Publishes in a task of its own; the store keeps no handle. Holds the distributor, not the store.
Task<void> publishSnapshot(std::shared_ptr<SnapshotDistributor> distributor, PolicySnapshot snapshot) {
    try {
        co_await distributor->publish(std::move(snapshot));
    } catch (const TaskCancelled&) {
        // Cancellation is passed on and not logged as a failed publication; the coroutines below
        // treat it the same way.
        throw;
    } catch (const std::exception& error) {
        Log::policy().error("Publishing the policy snapshot failed", error);
    }
}

/// One link of the version-write chain: each waits for the one before, so versions land in order.
Task<void> writeVersion(std::shared_ptr<SettingsRepository> store, std::uint64_t version) {
    bool failed = false;
    try {
        co_await store->set<std::uint64_t>(version, SettingsKeys::lastSnapshotVersion());
    } catch (const TaskCancelled&) {
        throw;
    } catch (...) {
        // The failure ends here, so this link finishes normally and the version stays unsaved
        // until a later link succeeds.
        failed = true;
    }
    // The error itself is not logged: the next write tries again with a later version.
    if (failed) Log::policy().warning("Could not persist snapshot version " + std::to_string(version));
}

/// An edit never fails its caller: a caller's mutating function that throws ends that edit (before
/// anything changed) and the chain goes on with the next one.
Task<void> guardedEdit(Task<void> edit) {
    try {
        // Failed repository writes are already dealt with in persist, so they do not arrive here
        // as exceptions.
        co_await std::move(edit);
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        Log::policy().error("Policy edit failed", error);
    }
}

}  // namespace

// The initial version counts as used: with 41 passed in, the first snapshot compiled carries 42.
// Edits and version writes get separate chains, so a slow version write does not hold up the next
// edit.
PolicyStore::PolicyStore(PolicyCatalog catalog, std::shared_ptr<PolicyRepository> repository, ProtectionPresets presets,
                         PolicyCompiler compiler, std::shared_ptr<SnapshotDistributor> distributor,
                         std::uint64_t initialSnapshotVersion, std::shared_ptr<SettingsRepository> versionStore,
                         Executor& mainExecutor, Clock& clock)
    : catalog_(std::make_shared<const PolicyCatalog>(std::move(catalog))),
      snapshotVersion_(initialSnapshotVersion),
      presets_(std::move(presets)),
      repository_(std::move(repository)),
      compiler_(std::move(compiler)),
      distributor_(std::move(distributor)),
      versionStore_(std::move(versionStore)),
      mainExecutor_(mainExecutor),
      clock_(clock),
      log_(Log::policy()),
      versionPersistence_(mainExecutor),
      editChain_(mainExecutor) {}

PolicyStore::~PolicyStore() = default;

// ---- reads ---------------------------------------------------------------------------------------

AppPolicy PolicyStore::appPolicy(const AppIdentity& for_) const {
    // A missing entry and a policy that follows the global one mean the same. applyAppPolicy
    // relies on this and erases an entry instead of storing such a policy.
    const auto found = catalog_->apps.find(for_);
    if (found != catalog_->apps.end()) return found->second;
    return AppPolicy::followGlobal(for_);
}

ForcedPolicy PolicyStore::scopedForcedPolicy(const AppIdentity& for_) const {
    // A missing lock and an empty one are equivalent here too; editForcedPolicy erases the entry
    // when the lock becomes empty.
    const auto found = catalog_->forcedByApp.find(for_);
    if (found != catalog_->forcedByApp.end()) return found->second;
    return ForcedPolicy::none();
}

ForcedPolicy PolicyStore::forcedPolicy(const AppIdentity& for_) const { return catalog_->forcedPolicy(for_); }

EffectivePolicy PolicyStore::effectivePolicy(const AppIdentity& for_) const {
    // The resolver takes the compiler's file matching options, so answers given here match paths
    // by the same options as the compiled snapshots.
    return catalog_->effectivePolicy(for_, EffectivePolicyResolver(compiler_.resolver.fileMatchingOptions));
}

EffectivePolicy PolicyStore::defaultEffectivePolicy() const {
    return catalog_->defaultEffectivePolicy(EffectivePolicyResolver(compiler_.resolver.fileMatchingOptions));
}

// Judged from the application's stored policy alone; the lock is not passed in.
ProtectionMode PolicyStore::protectionMode(const AppIdentity& of) const { return presets_.mode(appPolicy(of)); }

// ---- the edit chain ------------------------------------------------------------------------------

Task<void> PolicyStore::enqueueEdit(Task<void> edit) { return editChain_.submit(guardedEdit(std::move(edit))); }

// This and the other public edits take their arguments by value, because the coroutine can run
// long after the caller has returned and a reference would dangle. The catalog is read when the
// edit's turn comes, not at the call.
Task<void> PolicyStore::updateGlobal(std::function<void(GlobalPolicy&)> mutate) {
    return enqueueEdit(editGlobal(std::move(mutate)));
}

Task<void> PolicyStore::updateAppPolicy(AppPolicy policy) { return enqueueEdit(editAppPolicy(std::move(policy))); }

Task<void> PolicyStore::updateAppPolicy(AppIdentity for_, std::function<void(AppPolicy&)> mutate) {
    return enqueueEdit(editAppPolicyWith(std::move(for_), std::move(mutate)));
}

Task<void> PolicyStore::applyPreset(ProtectionPreset preset, AppIdentity to) {
    return enqueueEdit(editPreset(preset, std::move(to)));
}

Task<void> PolicyStore::rememberNetworkRule(NetworkRule rule, bool allow, AppIdentity for_) {
    return enqueueEdit(editRememberNetworkRule(std::move(rule), allow, std::move(for_)));
}

Task<void> PolicyStore::rememberFileAnswer(FilePath path, bool includesSubpaths, FileOperationSet operations, bool allow,
                                           AppIdentity for_) {
    return enqueueEdit(editRememberFileAnswer(std::move(path), includesSubpaths, operations, allow, std::move(for_)));
}

Task<void> PolicyStore::setForcedPolicy(ForcedPolicy policy, std::optional<AppIdentity> for_) {
    return enqueueEdit(editForcedPolicy(std::move(policy), std::move(for_)));
}

Task<void> PolicyStore::updateForcedPolicy(AppIdentity for_, std::function<void(ForcedPolicy&)> mutate) {
    return enqueueEdit(editForcedPolicyWith(std::move(for_), std::move(mutate)));
}

Task<void> PolicyStore::replaceCatalog(PolicyCatalog with) { return enqueueEdit(editReplaceCatalog(std::move(with))); }

Task<void> PolicyStore::purgeExpiredRules(Date now) { return enqueueEdit(editPurge(now)); }

Task<void> PolicyStore::migrateIdentity(AppIdentity from, AppIdentity to) {
    return enqueueEdit(editMigrateIdentity(std::move(from), std::move(to)));
}

// ---- edits ---------------------------------------------------------------------------------------

Task<void> PolicyStore::editGlobal(std::function<void(GlobalPolicy&)> mutate) {
    // The caller's function works on a copy, so the catalog is untouched if it throws, and the
    // comparison below can tell whether anything changed. An edit without effect ends there: no
    // write, no new version.
    GlobalPolicy global = catalog_->global;
    mutate(global);
    if (global == catalog_->global) co_return;
    // Kept for persist, which falls back to it if both the write and the reload fail.
    const CatalogPointer previous = catalog_;
    auto next = std::make_shared<PolicyCatalog>(*previous);
    next->global = global;
    // Memory changes before the database, so observers see the new catalog while its write is
    // still pending.
    assignCatalog(std::move(next), true);
    co_await persist(previous, repository_->saveGlobalPolicy(std::move(global)));
}

Task<void> PolicyStore::editAppPolicy(AppPolicy policy) { co_await applyAppPolicy(std::move(policy)); }

Task<void> PolicyStore::editAppPolicyWith(AppIdentity for_, std::function<void(AppPolicy&)> mutate) {
    // For an application without an entry the function receives a policy that follows the global
    // one.
    AppPolicy policy = appPolicy(for_);
    mutate(policy);
    co_await applyAppPolicy(std::move(policy));
}

Task<void> PolicyStore::editPreset(ProtectionPreset preset, AppIdentity to) {
    AppPolicy policy = presets_.apply(preset, appPolicy(to));
    // Goes through the same comparison as other changes, so applying a preset that alters nothing
    // writes and publishes nothing.
    co_await applyAppPolicy(std::move(policy));
}

Task<void> PolicyStore::editRememberNetworkRule(NetworkRule rule, bool allow, AppIdentity for_) {
    AppPolicy policy = appPolicy(for_);
    // An existing own policy is extended; otherwise a new one starts from the global mode in force
    // now, with both lists empty, so the first remembered rule does not change the mode.
    OwnNetworkPolicy own = policy.network.ownPolicy()
                               ? *policy.network.ownPolicy()
                               : OwnNetworkPolicy(catalog_->global.network.mode, {}, {}, true, true);
    own.remember(rule, allow);
    policy.network = AppNetworkPolicy::own(std::move(own));
    co_await applyAppPolicy(std::move(policy));
}

Task<void> PolicyStore::editRememberFileAnswer(FilePath path, bool includesSubpaths, FileOperationSet operations,
                                               bool allow, AppIdentity for_) {
    AppPolicy policy = appPolicy(for_);
    OwnFilePolicy own = policy.file.ownPolicy() ? *policy.file.ownPolicy() : OwnFilePolicy(std::nullopt, {}, true);
    // The grant in force before this answer, without the lock's denials: the answer adjusts it.
    const FileAccessGrant current = effectivePolicy(for_).file().access(path).baseGrant.value;
    // The grant comes from the catalog at this edit's turn, so the second of two quick answers is
    // computed from a catalog that already holds the first.
    own.remember(path, includesSubpaths, current.answering(operations, allow));
    policy.file = AppFilePolicy::own(std::move(own));
    co_await applyAppPolicy(std::move(policy));
}

Task<void> PolicyStore::editForcedPolicy(ForcedPolicy policy, std::optional<AppIdentity> for_) {
    const CatalogPointer previous = catalog_;
    if (for_) {
        const auto found = previous->forcedByApp.find(*for_);
        // Unchanged means an empty lock where none is stored, or a lock equal to the stored one.
        // An empty lock where one is stored counts as a change and leads to the erase below.
        const bool unchanged = policy.isEmpty() ? found == previous->forcedByApp.end()
                                                : found != previous->forcedByApp.end() && found->second == policy;
        if (unchanged) co_return;
    } else if (previous->forced == policy) {
        co_return;
    }
    auto next = std::make_shared<PolicyCatalog>(*previous);
    if (!for_) {
        // The global lock has no entry to erase; an empty one is simply stored as the value.
        next->forced = policy;
    } else if (policy.isEmpty()) {
        next->forcedByApp.erase(*for_);
    } else {
        // Copied rather than moved, because the repository write below still needs both the lock
        // and the identity.
        next->forcedByApp.insert_or_assign(*for_, policy);
    }
    assignCatalog(std::move(next), true);
    co_await persist(previous, repository_->saveForcedPolicy(std::move(policy), std::move(for_)));
}

Task<void> PolicyStore::editForcedPolicyWith(AppIdentity for_, std::function<void(ForcedPolicy&)> mutate) {
    ForcedPolicy policy = scopedForcedPolicy(for_);
    mutate(policy);
    // Awaited directly and not through setForcedPolicy: that would queue a new edit behind this
    // one, and this one would wait for it without end. The same holds for the calls of
    // applyAppPolicy.
    co_await editForcedPolicy(std::move(policy), std::move(for_));
}

Task<void> PolicyStore::editReplaceCatalog(PolicyCatalog with) {
    const CatalogPointer previous = catalog_;
    // Compared as a whole, since nothing here has established a difference: an equal catalog
    // notifies no observers, yet is still written and compiled below.
    assignCatalog(std::make_shared<const PolicyCatalog>(with));
    co_await persist(previous, repository_->replaceCatalog(std::move(with)));
}

Task<void> PolicyStore::editPurge(Date now) {
    // persist recompiles on success and after a failed write alike, so an unchanged counter at the
    // end means that this purge had nothing to write.
    const std::uint64_t recompilesBefore = recompileCount_;
    if (catalog_->hasExpiredNetworkRules(now)) {
        // The whole purge is one change of the catalog: one snapshot for all the rules that expired
        // together, not one per application (hundreds of recompilations and publications otherwise).
        const PolicyCatalog pruned = catalog_->removingExpiredNetworkRules(now);
        const CatalogPointer previous = catalog_;
        auto next = std::make_shared<PolicyCatalog>(*previous);
        std::optional<GlobalPolicy> global;
        if (!(pruned.global == previous->global)) {
            next->global = pruned.global;
            global = pruned.global;
        }
        std::vector<AppPolicy> apps;
        for (const auto& [identity, policy] : pruned.apps) {
            const auto current = previous->apps.find(identity);
            if (current != previous->apps.end() && current->second == policy) continue;
            // Losing its last timed rule can leave a policy that follows the global one entirely;
            // its entry is then dropped, as in applyAppPolicy.
            if (policy.followsGlobalEntirely()) {
                if (current == previous->apps.end()) continue;
                next->apps.erase(identity);
            } else {
                next->apps.insert_or_assign(identity, policy);
            }
            // Erased policies are listed too, because their stored rows have to be removed by the
            // same save.
            apps.push_back(policy);
        }
        if (global || !apps.empty()) {
            assignCatalog(std::move(next), true);
            // With expired rules in the global policy and in three applications this makes four
            // writes but a single recompilation.
            co_await persist(previous, writePurge(std::move(global), std::move(apps)));
        }
    }
    // Arm the timer again when nothing was recompiled: a wall clock that lags behind the continuous
    // clock can wake the timer before the rule's expiry, and the rule must not then stay for ever.
    if (recompileCount_ == recompilesBefore) scheduleExpiry(now);
}

Task<void> PolicyStore::writePurge(std::optional<GlobalPolicy> global, std::vector<AppPolicy> apps) {
    // Every write is tried; the first failure is reported after them, and the catalog is then reloaded
    // from what the database holds.
    std::exception_ptr firstFailure;
    auto keepFirst = [&firstFailure](std::exception_ptr failure) {
        if (!firstFailure) firstFailure = std::move(failure);
    };
    if (global) {
        try {
            co_await repository_->saveGlobalPolicy(std::move(*global));
        } catch (const TaskCancelled&) {
            // Cancellation ends the purge at once; the remaining writes are not tried.
            throw;
        } catch (...) {
            keepFirst(std::current_exception());
        }
    }
    for (AppPolicy& policy : apps) {
        try {
            // saveAppPolicy also removes the rows of sections that follow the global policy.
            co_await repository_->saveAppPolicy(std::move(policy));
        } catch (const TaskCancelled&) {
            throw;
        } catch (...) {
            keepFirst(std::current_exception());
        }
    }
    // If the second and the fourth of five writes fail, all five are tried and the second one's
    // error is what persist reports.
    if (firstFailure) std::rethrow_exception(firstFailure);
}

Task<void> PolicyStore::editMigrateIdentity(AppIdentity from, AppIdentity to) {
    const CatalogPointer previous = catalog_;
    auto next = std::make_shared<PolicyCatalog>(*previous);
    bool hadEntry = false;
    if (auto found = next->apps.find(from); found != next->apps.end()) {
        hadEntry = true;
        // The policy carries its own identity, so it is rebuilt under the new one instead of being
        // moved to another key.
        AppPolicy moved(to, found->second.network, found->second.file, found->second.childProcess);
        next->apps.erase(found);
        // When the new identity already has an entry, that one stays and the old one is dropped.
        // Policy and lock are decided separately: one may move while the other gives way.
        if (!next->apps.contains(to)) next->apps.insert_or_assign(to, std::move(moved));
    }
    if (auto found = next->forcedByApp.find(from); found != next->forcedByApp.end()) {
        hadEntry = true;
        // Copied before the erase, which invalidates the iterator.
        ForcedPolicy moved = found->second;
        next->forcedByApp.erase(found);
        if (!next->forcedByApp.contains(to)) next->forcedByApp.insert_or_assign(to, std::move(moved));
    }
    // Without a policy or a lock under the old identity the repository is not touched and no
    // snapshot is made.
    if (!hadEntry) co_return;
    assignCatalog(std::move(next), true);
    co_await persist(previous, repository_->migrateAppPolicy(std::move(from), std::move(to)));
}

Task<void> PolicyStore::applyAppPolicy(AppPolicy policy) {
    // Must run inside a queued edit: between this read and the assignment nothing is awaited, so
    // the comparison and the copy refer to the same catalog.
    const CatalogPointer previous = catalog_;
    const auto found = previous->apps.find(policy.app());
    std::shared_ptr<PolicyCatalog> next;
    if (policy.followsGlobalEntirely()) {
        // The application already follows the global policy, so there is nothing to remove or
        // write.
        if (found == previous->apps.end()) co_return;
        next = std::make_shared<PolicyCatalog>(*previous);
        next->apps.erase(policy.app());
    } else {
        if (found != previous->apps.end() && found->second == policy) co_return;
        next = std::make_shared<PolicyCatalog>(*previous);
        next->apps.insert_or_assign(policy.app(), policy);
    }
    assignCatalog(std::move(next), true);
    // saveAppPolicy also removes the rows of sections that follow the global policy.
    co_await persist(previous, repository_->saveAppPolicy(std::move(policy)));
}

// ---- writing and restoring -----------------------------------------------------------------------

Task<void> PolicyStore::persist(CatalogPointer previous, Task<void> write) {
    std::exception_ptr failure;
    try {
        co_await std::move(write);
    } catch (const TaskCancelled&) {
        // A cancelled write neither recompiles nor restores the catalog.
        throw;
    } catch (...) {
        // Stored and handled below, because C++ does not allow co_await inside a handler and
        // reload has to be awaited.
        failure = std::current_exception();
    }
    if (!failure) {
        // An edit compiles its snapshot only after its write succeeded, so it does not announce a
        // version for a change that is then rolled back.
        recompile();
        co_return;
    }
    reportFailedWrite(failure);
    co_await reload(std::move(previous));
}

void PolicyStore::reportFailedWrite(const std::exception_ptr& failure) {
    lastError_.set(UserFacingError::from(failure, "Persisting policy change failed", log_));
}

Task<void> PolicyStore::reload(CatalogPointer fallback) {
    CatalogPointer restored;
    try {
        PolicyCatalog loaded = co_await repository_->loadCatalog();
        restored = std::make_shared<const PolicyCatalog>(std::move(loaded));
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        // restored stays null on this path, which selects the fallback below.
        log_.error("Reloading catalog after a failed save failed; keeping last known state", error);
    } catch (...) {
        log_.error("Reloading catalog after a failed save failed; keeping last known state",
                   std::runtime_error("unknown error"));
    }
    // The full comparison applies here: if the restored catalog equals the one in memory,
    // observers are not called, but the recompilation still follows.
    assignCatalog(restored ? std::move(restored) : std::move(fallback));
    // The published snapshot must match the restored catalog again.
    recompile();
}

void PolicyStore::assignCatalog(CatalogPointer next, bool knownToDiffer) {
    // The pointer test comes first because it is cheap; only distinct objects are compared by
    // content.
    if (!knownToDiffer && (next == catalog_ || *next == *catalog_)) return;
    catalog_ = std::move(next);
    const CatalogPointer current = catalog_;  // observers may edit; each notification keeps its catalog
    catalogChanged_.emit(*current);
}

// ---- recompilation, expiry and versions ----------------------------------------------------------

void PolicyStore::recompile() {
    // The counter saturates: wrapping to a small number would make both services refuse every later
    // snapshot, since they take only higher versions.
    std::uint64_t version = snapshotVersion_.value();
    if (version == std::numeric_limits<std::uint64_t>::max()) {
        log_.fault("Snapshot version is at its maximum; the services keep the snapshot they hold");
    } else {
        ++version;
    }
    // The number is taken before compiling, so below the maximum a compilation that throws leaves
    // a gap and its number is not used for another catalog.
    snapshotVersion_.set(version);
    ++recompileCount_;

    const Date generatedAt = clock_.currentDate();
    PolicySnapshot snapshot = compiler_.compile(*catalog_, version, generatedAt);
    latestSnapshot_.set(snapshot);

    if (onRecompile) {
        // An exception from the callback is only logged, so that the publication, the timer and
        // the version write below still happen.
        try {
            onRecompile();
        } catch (const std::exception& error) {
            log_.error("Recompile callback failed", error);
        }
    }
    // Not awaited: an edit's task can end before the services have the snapshot. The snapshot may
    // be moved because latestSnapshot_ was set from it earlier.
    spawn(mainExecutor_, publishSnapshot(distributor_, std::move(snapshot)));
    // Uses the time the snapshot was compiled for, not a fresh reading, so a rule that expires
    // during compilation is still looked for as upcoming.
    scheduleExpiry(generatedAt);
    if (versionStore_) persistVersion(version);
}

void PolicyStore::scheduleExpiry(Date after) {
    if (expiryTask_) {
        // At most one timer is armed. When a purge started by the timer recompiles, the handle
        // cancelled here can be that of the very task waiting for the purge.
        expiryTask_.cancel();
        expiryTask_ = TaskHandle();
    }
    const std::optional<Date> next = catalog_->nextNetworkRuleExpiry(after);
    if (!next) return;
    // Waits at least one second: an expiry 0.2 s away gives 1 s, one 90 s away gives 90 s. Without
    // the floor, a timer that woke slightly early would be armed again and again for tiny delays.
    const double seconds = std::max(1.0, next->timeIntervalSince(after));
    expiryTask_ = scope_.spawn(mainExecutor_, expireAfter(durationFromSeconds(seconds)));
}

Task<void> PolicyStore::expireAfter(Duration delay) {
    const SleepResult slept = co_await sleepFor(clock_, delay);
    // Cancelled by scheduleExpiry, which has then taken over the arming.
    if (slept == SleepResult::cancelled) co_return;
    // The scope abandons this task with the store, so reaching here means the store still exists.
    co_await purgeExpiredRules(clock_.currentDate());
}

void PolicyStore::persistVersion(std::uint64_t version) {
    // Needs a version store, which recompile checks before calling. The returned task is dropped,
    // since no edit waits for the version to be stored.
    static_cast<void>(versionPersistence_.submit(writeVersion(versionStore_, version)));
}

void PolicyStore::raiseVersionFloor(std::uint64_t to) {
    const std::uint64_t current = snapshotVersion_.value();
    if (to <= current) return;
    // The subtraction cannot wrap, because smaller and equal values have returned above. A step of
    // exactly 2^32 is still accepted.
    if (to - current > maximumVersionFloorStep) {
        log_.fault("Ignoring snapshot version " + std::to_string(to) + " reported by a service: more than 2^32 above " +
                   std::to_string(current));
        return;
    }
    // With the counter at 10 and a service reporting 15, the counter goes to 15 and recompile then
    // issues 16, which is higher than what the service holds.
    snapshotVersion_.set(to);
    recompile();
}

}  // namespace harrowmet
