/*
 * Turns requests to install, upgrade or remove a service into system extension requests, and their
 * answers into observable state that screens can follow. Answers come back through the delegate
 * overrides, and the handleFinish and handleFailure tasks carry them on. Endpoint health takes a
 * second path: a probe's answer enters through recordEndpointHealth, and endpointProtectionState
 * folds the service's status, the client's state and the enforcement switch into one value to
 * show. Timers for installs, deactivations and health polling run beside this as static tasks that
 * hold the manager weakly, so it has to be owned by a shared_ptr from the start.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Application/Enforcement/ActivatedBuildStore.h"
#include "Application/Enforcement/ExtensionStatus.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/TaskScope.h"
#include "Platform/SystemExtensions/FilterSwitch.h"
#include "Platform/SystemExtensions/SystemExtensionRequest.h"
#include "SharedModels/IPC/ExtensionHealth.h"

namespace harrowmet {

/// The endpoint service's event client as the application knows it.
class EndpointClientState {
public:
    // Of the factories below, only failed passes a reason; the others leave it empty, so kind()
    // should be checked before reason() is shown.
    enum class Case { unknown, starting, running, needsFullDiskAccess, notEntitled, failed };
    static EndpointClientState unknown() { return EndpointClientState(Case::unknown); }
    static EndpointClientState starting() { return EndpointClientState(Case::starting); }
    static EndpointClientState running() { return EndpointClientState(Case::running); }
    static EndpointClientState needsFullDiskAccess() { return EndpointClientState(Case::needsFullDiskAccess); }
    static EndpointClientState notEntitled() { return EndpointClientState(Case::notEntitled); }
    static EndpointClientState failed(std::string reason) { return EndpointClientState(Case::failed, std::move(reason)); }
    static EndpointClientState from(const ExtensionHealth::Client& client);

    EndpointClientState() = default;
    Case kind() const { return case_; }
    const std::string& reason() const { return reason_; }
    // Compares the reason as well as the case, so two failed states with different reasons are
    // unequal and count as a change.
    friend bool operator==(const EndpointClientState&, const EndpointClientState&) = default;

private:
    explicit EndpointClientState(Case c, std::string reason = {}) : case_(c), reason_(std::move(reason)) {}
    Case case_ = Case::unknown;
    std::string reason_;
};

/// What the screens show for file-and-program protection.
class EndpointProtectionState {
public:
    // The case decides which payload has meaning: status() belongs to extensionStatus and reason()
    // to clientFailed. The other cases leave both at their defaults.
    enum class Case { extensionStatus, clientFailed, starting, needsFullDiskAccess, notEntitled, on, off };
    static EndpointProtectionState extensionStatus(ExtensionStatus s) { return EndpointProtectionState(Case::extensionStatus, std::move(s)); }
    static EndpointProtectionState clientFailed(std::string reason) {
        // The private constructor takes a case and a status but no reason, so the reason is filled
        // in afterwards.
        EndpointProtectionState state(Case::clientFailed);
        state.reason_ = std::move(reason);
        return state;
    }
    // Meant for the cases without a payload. of(Case::clientFailed) would compile but carry an
    // empty reason, and of(Case::extensionStatus) a default status, so those two have factories of
    // their own.
    static EndpointProtectionState of(Case c) { return EndpointProtectionState(c); }
    Case kind() const { return case_; }
    const ExtensionStatus& status() const { return status_; }
    const std::string& reason() const { return reason_; }
    friend bool operator==(const EndpointProtectionState&, const EndpointProtectionState&) = default;

private:
    explicit EndpointProtectionState(Case c, ExtensionStatus s = {}) : case_(c), status_(std::move(s)) {}
    Case case_;
    ExtensionStatus status_;
    std::string reason_;
};

/// Installs, upgrades and removes the two services through the root helper, keeps each one's status,
/// records which build was activated, switches the network service's filter and watches the endpoint
/// service's health. A main-executor object: every member is used there, and every answer of a request
/// moves there before it is handled.
class ExtensionManager final : public SystemExtensionRequestDelegate,
                               public std::enable_shared_from_this<ExtensionManager> {
public:
    using Kind = ExtensionKind;
    using Status = ExtensionStatus;
    using HealthProbe = std::function<Task<std::optional<ExtensionHealth>>()>;

    static constexpr Duration requestTimeout = std::chrono::seconds(120);
    static constexpr Duration deactivationGrace = std::chrono::seconds(30);

    /// `bundledBuild`: the build the application carries (empty when it has none).
    static std::shared_ptr<ExtensionManager> make(Executor& main, Clock& clock,
                                                  std::shared_ptr<SystemExtensionBackend> backend,
                                                  std::shared_ptr<FilterManager> filterManager, std::string bundledBuild);
    ExtensionManager(const ExtensionManager&) = delete;
    ExtensionManager& operator=(const ExtensionManager&) = delete;

    // Observable state.
    Observable<std::map<Kind, Status>> statuses;
    Observable<EndpointClientState> endpointClientState;
    Observable<bool> isEndpointEnforcementEnabled{true};
    Observable<bool> isEndpointStateSettled{false};
    // Counts running deactivations per service. isRemovingProtection tests whether the map is
    // empty, not the numbers in it, so a service whose count falls to zero has to be erased: an
    // entry of {networkFilter, 0} would still report a removal in progress.
    Observable<std::map<Kind, int>> deactivationsInFlight;

    // Both callbacks are empty until someone assigns them, and calling an empty std::function
    // throws, so each needs a check before it is called.
    std::function<void()> onEndpointNeedsFullDiskAccess;
    std::function<void(Kind)> onExtensionReady;
    std::shared_ptr<ActivatedBuildStore> activatedBuilds;

    /// How one deactivation ended: the service is gone, or the request failed and it stays.
    enum class DeactivationOutcome { removed, failed };

    // Requests.
    void install(Kind kind);
    void deactivate(Kind kind);
    /// As deactivate, and the request's outcome once it arrives (failed also when it expires unanswered).
    OneShot<DeactivationOutcome> deactivateReporting(Kind kind);
    Status status(Kind kind) const;
    bool isRemovingProtection() const { return !deactivationsInFlight.value().empty(); }
    Task<void> upgradeIfBundledBuildIsNew(Kind kind);
    const std::string& bundledBuild() const { return bundledBuild_; }

    // Content filter, statuses, endpoint health.
    Task<void> enableFilter(bool rechecksUpgrade);
    Task<void> disableFilter();
    Task<void> refresh(bool settling);
    Task<void> refreshUntilSettled(int attempts, Duration interval);
    Task<void> refreshAndUpgradeIfNeeded();
    void recordEndpointHealth(const std::optional<ExtensionHealth>& health);
    void recordEndpointReachable() { recordEndpointPresence(); }
    static void monitorEndpointHealth(const std::shared_ptr<ExtensionManager>& manager, HealthProbe probe);

    // Static and fed only by its arguments, so the mapping can be evaluated for any combination
    // without a manager or a running service. The member overload takes no arguments and answers
    // for this manager.
    static EndpointProtectionState endpointProtectionState(const Status& status, const EndpointClientState& client,
                                                           bool isEnforcementEnabled);
    EndpointProtectionState endpointProtectionState() const;
    bool isEndpointProtectionActive() const;
    bool isEndpointProtectionKnownInactive() const;
    // Only the active status counts. A filter that is installed, waiting for approval or waiting
    // for a reboot is not yet reported as protecting.
    bool isNetworkProtectionActive() const { return status(Kind::networkFilter).is(Status::Case::active); }
    Duration endpointHealthPollInterval() const;

    // State for diagnostics and tests.
    int installGeneration() const { return installGeneration_; }
    // Counts unanswered requests across both services, whereas deactivationsInFlight keeps a
    // separate count for each service.
    std::size_t pendingDeactivations() const { return deactivationRequests_.size(); }
    bool endpointActivatedThisSession() const { return endpointActivatedThisSession_; }
    int unansweredEndpointProbes() const { return unansweredEndpointProbes_; }

    // Request delegate: called on the main executor.
    ReplacementAction actionForReplacingExtension(const std::shared_ptr<SystemExtensionRequest>& request,
                                                  const SystemExtensionProperties& existing,
                                                  const SystemExtensionProperties& offered) override;
    void requestNeedsUserApproval(const std::shared_ptr<SystemExtensionRequest>& request) override;
    void didFinishWithResult(const std::shared_ptr<SystemExtensionRequest>& request, std::int64_t result) override;
    void didFailWithError(const std::shared_ptr<SystemExtensionRequest>& request,
                          const SystemExtensionError& error) override;

private:
    ExtensionManager(Executor& main, Clock& clock, std::shared_ptr<SystemExtensionBackend> backend,
                     std::shared_ptr<FilterManager> filterManager, std::string bundledBuild);

    void setStatus(Kind kind, Status status);
    void cancelInstallWatchdog(Kind kind);
    void recoverFromStalledInstall(Kind kind, int generation);
    // The raw pointer serves as the key into deactivationRequests_ and owns nothing. It must be
    // found in that map before it is dereferenced, because an answer may already have settled and
    // released the request.
    void expireDeactivation(const SystemExtensionRequest* request, Kind kind);
    void decrementDeactivations(Kind kind);
    void settleDeactivation(const SystemExtensionRequest* request, DeactivationOutcome outcome);
    void recordEndpointPresence();
    void startRefresh();

    // Takes a weak pointer so that a waiting timer does not keep the manager alive; it has to be
    // locked again after each wait, and an empty result ends the work. The generation is passed by
    // value, so it stays that of the install the timer was started for even after
    // installGeneration_ moves on.
    static Task<void> watchdog(std::weak_ptr<ExtensionManager> weak, Clock& clock, Kind kind, int generation);
    static Task<void> deactivationExpiry(std::weak_ptr<ExtensionManager> weak, Clock& clock,
                                         const SystemExtensionRequest* request, Kind kind);
    static Task<void> healthWatch(std::weak_ptr<ExtensionManager> weak, Clock& clock, HealthProbe probe);
    // The request, and the error below, are taken by value so that a suspended task owns what it
    // needs. A reference could dangle once the delegate call that started it has returned.
    Task<void> handleFinish(std::shared_ptr<SystemExtensionRequest> request, std::int64_t result);
    Task<void> handleFailure(std::shared_ptr<SystemExtensionRequest> request, SystemExtensionError error, bool kept);
    Task<void> finishActivation(Kind kind, Status status);
    // Reports failure through the returned error instead of throwing; an empty optional means
    // there is no error to report.
    Task<std::optional<SystemExtensionError>> saveFilterConfiguration(bool allowingStaleRetry);
    Task<void> upgradeCheckTask(Kind kind);
    Task<void> refreshTask();

    Executor& main_;
    Clock& clock_;
    std::shared_ptr<SystemExtensionBackend> backend_;
    std::shared_ptr<FilterManager> filterManager_;
    const std::string bundledBuild_;

    bool endpointActivatedThisSession_ = false;
    bool hasOpenedFullDiskAccess_ = false;
    int unreachableEndpointProbes_ = 0;
    std::optional<Instant> endpointDeactivatedAt_;
    int unansweredEndpointProbes_ = 0;
    std::set<Kind> checkedBundledBuild_;
    std::map<Kind, TaskHandle> installWatchdogs_;
    // One counter serves both services, while installWatchdogs_ holds a separate handle for each.
    // Its value alone therefore does not tell which service was installed.
    int installGeneration_ = 0;
    // Deactivation requests without an answer, kept alive by this map and compared by address.
    std::map<const SystemExtensionRequest*, std::shared_ptr<SystemExtensionRequest>> deactivationRequests_;
    // Who waits for each of them.
    std::map<const SystemExtensionRequest*, OneShot<DeactivationOutcome>> deactivationOutcomes_;
    // Kept replacements: requests cancelled because the same build runs. Touched only on the main
    // executor here, where the backend answers.
    std::map<const SystemExtensionRequest*, std::shared_ptr<SystemExtensionRequest>> keptReplacements_;

    // Declared last and so destroyed first, while the maps, handles and observables above still
    // exist. A member added below it would be gone before the scope is.
    TaskScope scope_;
};

}  // namespace harrowmet
