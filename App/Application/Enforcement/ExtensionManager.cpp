/*
 * Drives the two system extensions and the content filter and keeps an observable status for each
 * extension. install and deactivateReporting hand requests to the backend; its finish, failure and
 * approval callbacks move to the main executor, where status, watchdogs and pending deactivations
 * are settled. A finished network activation goes on to enable the filter, which makes the status
 * active. The endpoint extension stays at installed, and health probes tell whether its client
 * runs. A request left without an answer times out, which resets the status to unknown and derives
 * it again.
 */
#include "Application/Enforcement/ExtensionManager.h"

#include <exception>

#include "Application/Enforcement/SystemExtensionOutcome.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/Sleep.h"

namespace harrowmet {

namespace {

std::string id(ExtensionKind kind) { return std::string(rawValue(kind)); }

const Log& log() { return Log::network(); }

// Gives the logger an exception to print for an error that is a plain value. The text is the
// domain, the code and, unless it is empty, the description after a colon.
struct RequestFailure : std::runtime_error {
    explicit RequestFailure(const SystemExtensionError& error)
        : std::runtime_error(error.domain + " " + std::to_string(error.code) +
                             (error.description.empty() ? "" : ": " + error.description)) {}
};

void logError(const std::string& message, const SystemExtensionError& error) { log().error(message, RequestFailure(error)); }

/// Filter errors: what the filter switch's failure means for the network filter's status.
ExtensionStatus filterStatus(const SystemExtensionError& error) {
    if (error.domain != SystemExtensionError::filterDomain) return ExtensionStatus::failed(enforcementMessage("enforcement.error.filter"));
    // Code 2 is the one that does not give a failed status: it reads as installed, the same status
    // disableFilter leaves. A stale error that outlasts its retry has code 3 and ends in the
    // default.
    switch (error.code) {
        case 1: return ExtensionStatus::failed(enforcementMessage("enforcement.error.filterInvalid"));
        case 2: return ExtensionStatus::installed();
        case 5: return ExtensionStatus::failed(enforcementMessage("enforcement.error.filterDenied"));
        default: return ExtensionStatus::failed(enforcementMessage("enforcement.error.filter"));
    }
}

// The one failure that saveFilterConfiguration answers by loading and saving again.
bool isStale(const SystemExtensionError& error) {
    return error.domain == SystemExtensionError::filterDomain && error.code == 3;
}

}  // namespace

EndpointClientState EndpointClientState::from(const ExtensionHealth::Client& client) {
    switch (client.kind()) {
        case ExtensionHealth::Client::Case::running: return running();
        case ExtensionHealth::Client::Case::starting: return starting();
        case ExtensionHealth::Client::Case::notPermitted: return needsFullDiskAccess();
        case ExtensionHealth::Client::Case::notEntitled: return notEntitled();
        case ExtensionHealth::Client::Case::failed: return failed(client.failureDescription());
    }
    return unknown();
}

std::shared_ptr<ExtensionManager> ExtensionManager::make(Executor& main, Clock& clock,
                                                         std::shared_ptr<SystemExtensionBackend> backend,
                                                         std::shared_ptr<FilterManager> filterManager,
                                                         std::string bundledBuild) {
    // A shared_ptr has to own the manager from the start, since weak_from_this, which each request
    // and task relies on, gives an empty pointer without one.
    return std::shared_ptr<ExtensionManager>(
        new ExtensionManager(main, clock, std::move(backend), std::move(filterManager), std::move(bundledBuild)));
}

ExtensionManager::ExtensionManager(Executor& main, Clock& clock, std::shared_ptr<SystemExtensionBackend> backend,
                                   std::shared_ptr<FilterManager> filterManager, std::string bundledBuild)
    : statuses(std::map<Kind, Status>{{Kind::networkFilter, Status::unknown()}, {Kind::endpointSecurity, Status::unknown()}}),
      main_(main),
      clock_(clock),
      backend_(std::move(backend)),
      filterManager_(std::move(filterManager)),
      bundledBuild_(std::move(bundledBuild)) {}

ExtensionStatus ExtensionManager::status(Kind kind) const {
    auto found = statuses.value().find(kind);
    return found == statuses.value().end() ? Status::unknown() : found->second;
}

// The observable holds the map as one value, so changing one entry means setting a new whole map.
void ExtensionManager::setStatus(Kind kind, Status status) {
    std::map<Kind, Status> next = statuses.value();
    next[kind] = std::move(status);
    statuses.set(std::move(next));
}

// MARK: Requests

void ExtensionManager::install(Kind kind) {
    // Set before the request goes out, so that installing cannot overwrite an answer to it.
    setStatus(kind, Status::installing());
    backend_->submit(std::make_shared<SystemExtensionRequest>(SystemExtensionRequest::Action::activate, id(kind),
                                                              weak_from_this()));
    const int generation = ++installGeneration_;
    // A repeated install of the same kind gets a fresh timeout in place of the one still running.
    if (auto found = installWatchdogs_.find(kind); found != installWatchdogs_.end()) found->second.cancel();
    installWatchdogs_[kind] = scope_.spawn(main_, watchdog(weak_from_this(), clock_, kind, generation));
}

// Awaited results are kept in named values throughout: g++ 12 mislays the coroutine frame when a
// discarded sleep result is followed by an await inside a condition.
Task<void> ExtensionManager::watchdog(std::weak_ptr<ExtensionManager> weak, Clock& clock, Kind kind, int generation) {
    [[maybe_unused]] const SleepResult slept = co_await sleepFor(clock, requestTimeout);
    // The sleep's result is not looked at, so cancellation is asked for separately: a watchdog
    // cancelled by an answer must not go on to recover.
    const bool cancelled = co_await taskIsCancelled();
    if (cancelled) co_return;
    if (auto self = weak.lock()) self->recoverFromStalledInstall(kind, generation);
}

void ExtensionManager::recoverFromStalledInstall(Kind kind, int generation) {
    // Recovery applies only while the status is still installing. An answer or a request for
    // approval that came in meanwhile has moved it on, and resetting it would lose that.
    if (generation != installGeneration_ || !status(kind).is(Status::Case::installing)) return;
    log().warning("Activation of " + id(kind) + " produced no callback for 120.0 seconds; re-deriving state");
    // The reset has to come before the refresh, which leaves a network filter that is installing
    // alone and replaces the endpoint status only when it is unknown.
    setStatus(kind, Status::unknown());
    startRefresh();
}

void ExtensionManager::cancelInstallWatchdog(Kind kind) {
    auto found = installWatchdogs_.find(kind);
    if (found == installWatchdogs_.end()) return;
    // Copied out first, because erasing the entry destroys the handle stored in it.
    TaskHandle handle = found->second;
    installWatchdogs_.erase(found);
    handle.cancel();
}

void ExtensionManager::deactivate(Kind kind) { deactivateReporting(kind); }

OneShot<ExtensionManager::DeactivationOutcome> ExtensionManager::deactivateReporting(Kind kind) {
    auto request = std::make_shared<SystemExtensionRequest>(SystemExtensionRequest::Action::deactivate, id(kind),
                                                            weak_from_this());
    // The request's address is the key in both maps. Erasing it from this one decides whether the
    // answer or the expiry came first: whichever finds it still there does the bookkeeping.
    deactivationRequests_.emplace(request.get(), request);
    OneShot<DeactivationOutcome> outcome;
    deactivationOutcomes_.emplace(request.get(), outcome);
    std::map<Kind, int> inFlight = deactivationsInFlight.value();
    // A count and not a flag, since several deactivations of one extension can be open at once. A
    // missing entry starts at zero.
    inFlight[kind] += 1;
    deactivationsInFlight.set(std::move(inFlight));
    // Submitted after the bookkeeping, so that even an immediate answer finds its entries.
    backend_->submit(request);
    log().notice("Deactivation of " + id(kind) + " requested");
    // The expiry is not cancelled when an answer arrives; it then finds the request gone from the
    // map and does nothing.
    scope_.spawn(main_, deactivationExpiry(weak_from_this(), clock_, request.get(), kind));
    return outcome;
}

// The first outcome wins, because its entry is removed with it. If the expiry has reported failed,
// a late success changes the status but not what the caller was told.
void ExtensionManager::settleDeactivation(const SystemExtensionRequest* request, DeactivationOutcome outcome) {
    auto found = deactivationOutcomes_.find(request);
    if (found == deactivationOutcomes_.end()) return;
    found->second.resolve(outcome);
    deactivationOutcomes_.erase(found);
}

Task<void> ExtensionManager::deactivationExpiry(std::weak_ptr<ExtensionManager> weak, Clock& clock,
                                                const SystemExtensionRequest* request, Kind kind) {
    // A failed sleep counts as ended.
    [[maybe_unused]] const SleepResult slept = co_await sleepFor(clock, requestTimeout);
    if (auto self = weak.lock()) self->expireDeactivation(request, kind);
}

void ExtensionManager::expireDeactivation(const SystemExtensionRequest* request, Kind kind) {
    if (deactivationRequests_.erase(request) == 0) return;
    settleDeactivation(request, DeactivationOutcome::failed);
    decrementDeactivations(kind);
    log().warning("Deactivation of " + id(kind) + " produced no callback; re-deriving state");
    setStatus(kind, Status::unknown());
    startRefresh();
}

// A missing entry counts as 1 and so ends at zero. With two open, the count drops to 1 and the
// kind stays in the map. The entry is erased at zero because finishActivation and
// recordEndpointPresence test whether the kind is present, not its number.
void ExtensionManager::decrementDeactivations(Kind kind) {
    std::map<Kind, int> inFlight = deactivationsInFlight.value();
    auto found = inFlight.find(kind);
    const int count = found == inFlight.end() ? 1 : found->second;
    if (count - 1 <= 0) inFlight.erase(kind);
    else inFlight[kind] = count - 1;
    deactivationsInFlight.set(std::move(inFlight));
}

ReplacementAction ExtensionManager::actionForReplacingExtension(const std::shared_ptr<SystemExtensionRequest>& request,
                                                                const SystemExtensionProperties& existing,
                                                                const SystemExtensionProperties& offered) {
    // An identifier that belongs to neither kind has no status to protect, so the replacement goes
    // ahead.
    const std::optional<Kind> kind = extensionKind(request->identifier());
    if (!kind) return ReplacementAction::replace;
    // An extension that is enabled but still waits for approval or is being removed does not count
    // as running.
    const bool running = existing.isEnabled && !existing.isAwaitingUserApproval && !existing.isUninstalling;
    switch (SystemExtensionOutcome::replacement(existing.bundleVersion, offered.bundleVersion, *kind, running)) {
        case SystemExtensionOutcome::Replacement::replace: return ReplacementAction::replace;
        case SystemExtensionOutcome::Replacement::keep:
            // Marks the coming cancellation as intended. It returns through didFailWithError,
            // where the mark turns the failure into a finished activation.
            keptReplacements_.emplace(request.get(), request);
            return ReplacementAction::cancel;
        case SystemExtensionOutcome::Replacement::versionMismatch: {
            // Queued before the cancellation's failure, which then keeps this status.
            std::weak_ptr<ExtensionManager> weak = weak_from_this();
            std::string identifier = request->identifier();
            // The closure carries its own copies of the identifier and both versions, since the
            // references passed in need not outlast this call.
            main_.post([weak, identifier, installed = existing.bundleVersion, bundled = offered.bundleVersion] {
                auto self = weak.lock();
                const std::optional<Kind> k = extensionKind(identifier);
                if (self && k) self->setStatus(*k, Status::versionMismatch(installed, bundled));
            });
            return ReplacementAction::cancel;
        }
    }
    return ReplacementAction::replace;
}

void ExtensionManager::requestNeedsUserApproval(const std::shared_ptr<SystemExtensionRequest>& request) {
    std::weak_ptr<ExtensionManager> weak = weak_from_this();
    main_.post([weak, identifier = request->identifier()] {
        auto self = weak.lock();
        const std::optional<Kind> kind = extensionKind(identifier);
        if (!self || !kind) return;
        // From here on the wait is for a person and may take any time, so the timeout must not
        // reset the status.
        self->cancelInstallWatchdog(*kind);
        self->setStatus(*kind, Status::needsUserApproval());
    });
}

void ExtensionManager::didFinishWithResult(const std::shared_ptr<SystemExtensionRequest>& request, std::int64_t result) {
    scope_.spawn(main_, handleFinish(request, result));
}

void ExtensionManager::didFailWithError(const std::shared_ptr<SystemExtensionRequest>& request,
                                        const SystemExtensionError& error) {
    // The mark is used up here and travels on as a flag, so no entry stays behind for a request
    // that is over.
    const bool kept = keptReplacements_.erase(request.get()) > 0;
    scope_.spawn(main_, handleFailure(request, error, kept));
}

Task<void> ExtensionManager::handleFinish(std::shared_ptr<SystemExtensionRequest> request, std::int64_t result) {
    const std::optional<Kind> kind = extensionKind(request->identifier());
    if (!kind) co_return;
    cancelInstallWatchdog(*kind);
    // A request missing from the map may still be a deactivation, one that the expiry gave up on.
    // The action in the condition below catches that late answer.
    const bool pending = deactivationRequests_.erase(request.get()) > 0;
    if (pending || request->action() == SystemExtensionRequest::Action::deactivate) {
        // The expiry has already lowered the count for a request it gave up on. Lowering it again
        // would hide another deactivation that is still open.
        if (pending) decrementDeactivations(*kind);
        settleDeactivation(request.get(), DeactivationOutcome::removed);
        setStatus(*kind, Status::notInstalled());
        if (*kind == Kind::endpointSecurity) {
            // Starts the grace time in which recordEndpointPresence does not let a health answer
            // turn the status back to installed.
            endpointDeactivatedAt_ = clock_.now();
            endpointClientState.set(EndpointClientState::unknown());
        }
        log().notice("System extension " + request->identifier() + " deactivated");
        // An answer after the expiry re-derived the state: derive it again from what it says now.
        if (!pending) co_await refresh(false);
        co_return;
    }
    co_await finishActivation(*kind, SystemExtensionOutcome::statusForResult(result));
}

Task<void> ExtensionManager::handleFailure(std::shared_ptr<SystemExtensionRequest> request,
                                           SystemExtensionError error, bool kept) {
    const std::optional<Kind> kind = extensionKind(request->identifier());
    if (!kind) co_return;
    cancelInstallWatchdog(*kind);
    // Handled before the error is logged: the cancellation came from actionForReplacingExtension,
    // and the extension in place is the wanted build.
    if (kept) {
        log().notice("System extension " + request->identifier() + ": the same build is already active; kept it");
        co_await finishActivation(*kind, Status::installed());
        co_return;
    }
    logError("System extension request failed (" + request->identifier() + ")", error);
    const bool pending = deactivationRequests_.erase(request.get()) > 0;
    if (pending || request->action() == SystemExtensionRequest::Action::deactivate) {
        if (pending) decrementDeactivations(*kind);
        settleDeactivation(request.get(), DeactivationOutcome::failed);
        // A failed removal does not say what is left, so the status goes back to unknown and is
        // derived again.
        setStatus(*kind, Status::unknown());
        co_await refresh(false);
        co_return;
    }
    // The current status is passed in because some errors must not replace it, as with a version
    // mismatch posted just before the cancellation.
    const Status next = SystemExtensionOutcome::statusForError(error, status(*kind));
    // For the network filter the saved preferences can be asked, so they and not the error decide
    // whether it is there.
    if (next.is(Status::Case::notInstalled) && *kind == Kind::networkFilter) {
        setStatus(*kind, Status::unknown());
        co_await refresh(false);
        co_return;
    }
    setStatus(*kind, next);
}

// The shared end of a finished activation and of a kept replacement: stores the status, records
// the build, then starts what depends on the extension.
Task<void> ExtensionManager::finishActivation(Kind kind, Status status) {
    setStatus(kind, status);
    if (!bundledBuild_.empty() && status.is(Status::Case::installed) && activatedBuilds) {
        // The local pointer keeps the store alive across the await, even if the member is replaced
        // meanwhile.
        std::shared_ptr<ActivatedBuildStore> store = activatedBuilds;
        co_await store->recordActivatedBuild(bundledBuild_, kind);
    }
    log().notice("System extension " + id(kind) + " activation finished: " + std::string(status.caseName()));
    // The same extension is being removed, so enabling the filter or announcing it as ready would
    // work against that request.
    if (deactivationsInFlight.value().count(kind)) co_return;
    if (kind == Kind::networkFilter && status.is(Status::Case::installed)) {
        // No new upgrade check is needed, since the bundled build has just been activated.
        co_await enableFilter(false);
        co_return;
    }
    if (kind == Kind::endpointSecurity && status.is(Status::Case::installed)) {
        // Lets recordEndpointHealth raise the Full Disk Access callback, which is held back when
        // no activation has finished in this session.
        endpointActivatedThisSession_ = true;
        if (onExtensionReady) onExtensionReady(kind);
    }
}

Task<void> ExtensionManager::upgradeIfBundledBuildIsNew(Kind kind) {
    if (checkedBundledBuild_.count(kind)) co_return;
    // Marked before the first await, so a second call made while the store is being read returns
    // and does not request another install. enableFilter and recordEndpointHealth remove the mark
    // when the check has to run again.
    checkedBundledBuild_.insert(kind);
    const std::string bundled = bundledBuild_;
    std::optional<std::string> last;
    if (activatedBuilds) {
        std::shared_ptr<ActivatedBuildStore> store = activatedBuilds;
        last = co_await store->lastActivatedBuild(kind);
    }
    // The kinds show that they work in different ways: enableFilter raises the network filter to
    // active, while a successful endpoint activation ends at installed.
    const bool enforcing = kind == Kind::networkFilter ? status(kind).is(Status::Case::active)
                                                       : status(kind).is(Status::Case::installed);
    log().info("Upgrade check for " + id(kind) + ": bundled " + bundled + ", last activated " +
               last.value_or("none") + ", enforcing " + (enforcing ? "true" : "false"));
    if (SystemExtensionOutcome::needsActivationForBundledBuild(last, bundled, enforcing)) {
        log().notice("Bundled " + id(kind) + " build " + bundled + " differs from the activated one; requesting a replacement");
        install(kind);
    }
}

// MARK: Content filter

Task<std::optional<SystemExtensionError>> ExtensionManager::saveFilterConfiguration(bool allowingStaleRetry) {
    // Runs at most twice. With a retry allowed, a stale save leads to one more load and save; a
    // second stale error is returned, since mayRetry is false by then.
    for (bool mayRetry = allowingStaleRetry;; mayRetry = false) {
        std::variant<FilterPreferences, SystemExtensionError> loaded = co_await filterManager_->loadFromPreferences();
        if (auto* error = std::get_if<SystemExtensionError>(&loaded)) co_return *error;
        FilterPreferences preferences = std::get<FilterPreferences>(std::move(loaded));
        // Starts from the saved configuration when there is one, so fields not set below keep
        // their values.
        FilterProviderConfiguration configuration = preferences.providerConfiguration.value_or(FilterProviderConfiguration{});
        configuration.filterSockets = true;
        configuration.filterPackets = false;
        configuration.filterDataProviderBundleIdentifier = id(Kind::networkFilter);
        preferences.providerConfiguration = configuration;
        preferences.localizedDescription = "Harrowmet";
        preferences.isEnabled = true;
        std::optional<SystemExtensionError> saved = co_await filterManager_->saveToPreferences(std::move(preferences));
        if (!saved) co_return std::nullopt;
        if (!mayRetry || !isStale(*saved)) co_return saved;
        log().notice("Filter configuration was stale; reloading and saving once more");
    }
}

Task<void> ExtensionManager::enableFilter(bool rechecksUpgrade) {
    std::optional<SystemExtensionError> error = co_await saveFilterConfiguration(true);
    if (error) {
        logError("Enabling content filter failed", *error);
        setStatus(Kind::networkFilter, filterStatus(*error));
        co_return;
    }
    setStatus(Kind::networkFilter, Status::active());
    log().notice("Content filter enabled");
    // Announced after the save has succeeded, so listeners are not told of a filter that is still
    // off.
    if (onExtensionReady) onExtensionReady(Kind::networkFilter);
    if (rechecksUpgrade) {
        // An earlier check may have run while the filter was off and judged it as not enforcing,
        // so its mark is removed and the check made again with the status now active.
        checkedBundledBuild_.erase(Kind::networkFilter);
        co_await upgradeIfBundledBuildIsNew(Kind::networkFilter);
    }
}

Task<void> ExtensionManager::disableFilter() {
    std::variant<FilterPreferences, SystemExtensionError> loaded = co_await filterManager_->loadFromPreferences();
    if (auto* error = std::get_if<SystemExtensionError>(&loaded)) {
        logError("Disabling content filter failed", *error);
        setStatus(Kind::networkFilter, filterStatus(*error));
        co_return;
    }
    FilterPreferences preferences = std::get<FilterPreferences>(std::move(loaded));
    // An already disabled filter needs no write, but the status is still brought back to
    // installed.
    if (!preferences.isEnabled) {
        setStatus(Kind::networkFilter, Status::installed());
        co_return;
    }
    // Turns off the switch alone. The provider configuration stays, which lets refresh tell an
    // installed extension from a missing one.
    preferences.isEnabled = false;
    std::optional<SystemExtensionError> saved = co_await filterManager_->saveToPreferences(std::move(preferences));
    if (saved) {
        logError("Disabling content filter failed", *saved);
        setStatus(Kind::networkFilter, filterStatus(*saved));
        co_return;
    }
    setStatus(Kind::networkFilter, Status::installed());
    log().notice("Content filter disabled");
}

Task<void> ExtensionManager::refresh(bool settling) {
    const Status network = status(Kind::networkFilter);
    // While an activation is running or waits for approval, its own callbacks decide the status,
    // and the preferences must not override it.
    if (!network.is(Status::Case::installing) && !network.is(Status::Case::needsUserApproval)) {
        std::variant<FilterPreferences, SystemExtensionError> loaded = co_await filterManager_->loadFromPreferences();
        if (auto* error = std::get_if<SystemExtensionError>(&loaded)) {
            logError("Loading filter preferences failed", *error);
            setStatus(Kind::networkFilter, filterStatus(*error));
        } else {
            const FilterPreferences& preferences = std::get<FilterPreferences>(loaded);
            // Read again after the await, because the status may have changed while the
            // preferences were loading.
            const Status current = status(Kind::networkFilter);
            // Enabled gives active, and disabled with a configuration gives installed. With
            // neither, active drops to installed, and unknown becomes not installed unless the
            // caller is still settling. Other statuses, such as a version mismatch, stay as they
            // are.
            if (preferences.isEnabled) setStatus(Kind::networkFilter, Status::active());
            else if (preferences.providerConfiguration) setStatus(Kind::networkFilter, Status::installed());
            else if (current.is(Status::Case::active)) setStatus(Kind::networkFilter, Status::installed());
            else if (current.is(Status::Case::unknown) && !settling) setStatus(Kind::networkFilter, Status::notInstalled());
        }
    }
    // The endpoint extension has no preferences to read, so unknown becomes not installed until a
    // health answer lets recordEndpointPresence raise it to installed.
    if (status(Kind::endpointSecurity).is(Status::Case::unknown)) setStatus(Kind::endpointSecurity, Status::notInstalled());
}

Task<void> ExtensionManager::refreshUntilSettled(int attempts, Duration interval) {
    // Zero or negative attempts still give one pass. With 10 attempts at 200 ms, passes one to
    // nine leave an unknown status open and the tenth may settle it as not installed. No sleep
    // follows the last pass, so the sleeps add up to 1.8 seconds at most.
    const int count = std::max(attempts, 1);
    for (int i = 0; i < count; ++i) {
        const bool cancelled = co_await taskIsCancelled();
        if (cancelled) co_return;
        const bool last = i == count - 1;
        co_await refresh(!last);
        if (isNetworkProtectionActive()) co_return;
        if (!last) {
            [[maybe_unused]] const SleepResult slept = co_await sleepFor(clock_, interval);
            const bool cancelledWhileAsleep = co_await taskIsCancelled();
            if (cancelledWhileAsleep) co_return;
        }
    }
}

Task<void> ExtensionManager::refreshAndUpgradeIfNeeded() {
    // Settling comes first, because the upgrade checks read the statuses to tell whether the
    // extensions are enforcing.
    co_await refreshUntilSettled(10, std::chrono::milliseconds(200));
    co_await upgradeIfBundledBuildIsNew(Kind::networkFilter);
    co_await upgradeIfBundledBuildIsNew(Kind::endpointSecurity);
}

Task<void> ExtensionManager::refreshTask() { co_await refresh(false); }

void ExtensionManager::startRefresh() { scope_.spawn(main_, refreshTask()); }

Task<void> ExtensionManager::upgradeCheckTask(Kind kind) { co_await upgradeIfBundledBuildIsNew(kind); }

// MARK: Endpoint health

void ExtensionManager::recordEndpointHealth(const std::optional<ExtensionHealth>& health) {
    if (!health) {
        // The third unanswered probe settles the state, as 3 is the first count above 2. Until
        // then the client may simply not be up yet.
        if (++unansweredEndpointProbes_ > 2) isEndpointStateSettled.set(true);
        endpointClientState.set(EndpointClientState::unknown());
        // The counter goes up only while the status is installed, since the left side is tested
        // first. The third such probe in a row without an answer puts the status in doubt and has
        // it derived again.
        if (status(Kind::endpointSecurity).is(Status::Case::installed) && ++unreachableEndpointProbes_ > 2) {
            unreachableEndpointProbes_ = 0;
            setStatus(Kind::endpointSecurity, Status::unknown());
            startRefresh();
        }
        return;
    }
    unreachableEndpointProbes_ = 0;
    isEndpointStateSettled.set(true);
    // Kept from before the update, so the last step can tell a change to running from a client
    // that was running already.
    const EndpointClientState old = endpointClientState.value();
    const EndpointClientState next = EndpointClientState::from(health->client);
    endpointClientState.set(next);
    recordEndpointPresence();
    // Raised at most once in the manager's lifetime, however many probes report the missing
    // access.
    if (next.kind() == EndpointClientState::Case::needsFullDiskAccess && endpointActivatedThisSession_ &&
        !hasOpenedFullDiskAccess_) {
        hasOpenedFullDiskAccess_ = true;
        if (onEndpointNeedsFullDiskAccess) onEndpointNeedsFullDiskAccess();
    }
    // Acts on the change to running and not on each healthy answer. The status is read after
    // recordEndpointPresence, which may just have raised it to installed; an earlier check could
    // not count the extension as enforcing, so it is repeated.
    if (old.kind() != EndpointClientState::Case::running && next.kind() == EndpointClientState::Case::running &&
        status(Kind::endpointSecurity).is(Status::Case::installed) && activatedBuilds) {
        checkedBundledBuild_.erase(Kind::endpointSecurity);
        scope_.spawn(main_, upgradeCheckTask(Kind::endpointSecurity));
    }
}

// An answered probe shows that the extension is present, so an unknown or not installed status
// becomes installed. Statuses such as installing are left to their own callbacks. While a removal
// is in flight, or has ended less than the grace time ago, an answer may still come from the
// extension being removed and is not counted.
void ExtensionManager::recordEndpointPresence() {
    const Status current = status(Kind::endpointSecurity);
    if (!current.is(Status::Case::unknown) && !current.is(Status::Case::notInstalled)) return;
    if (deactivationsInFlight.value().count(Kind::endpointSecurity)) return;
    if (endpointDeactivatedAt_ && clock_.now() - *endpointDeactivatedAt_ < deactivationGrace) return;
    setStatus(Kind::endpointSecurity, Status::installed());
}

void ExtensionManager::monitorEndpointHealth(const std::shared_ptr<ExtensionManager>& manager, HealthProbe probe) {
    // The shared pointer becomes a weak one in the call, so the endless loop does not keep the
    // manager alive. The clock is passed by reference and has to outlive the task.
    manager->scope_.spawn(manager->main_, healthWatch(manager, manager->clock_, std::move(probe)));
}

Task<void> ExtensionManager::healthWatch(std::weak_ptr<ExtensionManager> weak, Clock& clock, HealthProbe probe) {
    for (;;) {
        const bool cancelled = co_await taskIsCancelled();
        if (cancelled) co_return;
        if (weak.expired()) co_return;
        std::optional<ExtensionHealth> health = co_await probe();
        {
            // Held for this block alone, so no strong reference remains during the wait that
            // follows.
            auto self = weak.lock();
            if (!self) co_return;
            self->recordEndpointHealth(health);
        }
        Duration waited{0};
        for (;;) {
            const bool cancelledWhileWaiting = co_await taskIsCancelled();
            if (cancelledWhileWaiting) co_return;
            auto self = weak.lock();
            // The interval is asked for again after each second, so a shorter one cuts the current
            // wait. If an install finishes 5 seconds into a 30-second wait, the state becomes
            // starting, the interval becomes 3, and the next look ends the wait.
            if (!self || waited >= self->endpointHealthPollInterval()) break;
            // Released before the sleep, so the manager can be destroyed in the meantime.
            self.reset();
            [[maybe_unused]] const SleepResult slept = co_await sleepFor(clock, std::chrono::seconds(1));
            waited += std::chrono::seconds(1);
        }
    }
}

EndpointProtectionState ExtensionManager::endpointProtectionState(const Status& status, const EndpointClientState& client,
                                                                  bool isEnforcementEnabled) {
    using C = EndpointProtectionState::Case;
    // The client's state counts only once the extension is installed; before that, the extension's
    // own status is the answer.
    if (!status.is(Status::Case::installed)) return EndpointProtectionState::extensionStatus(status);
    switch (client.kind()) {
        case EndpointClientState::Case::failed: return EndpointProtectionState::clientFailed(client.reason());
        // A client not heard from yet reads as starting, not as a failure.
        case EndpointClientState::Case::unknown:
        case EndpointClientState::Case::starting: return EndpointProtectionState::of(C::starting);
        case EndpointClientState::Case::needsFullDiskAccess: return EndpointProtectionState::of(C::needsFullDiskAccess);
        case EndpointClientState::Case::notEntitled: return EndpointProtectionState::of(C::notEntitled);
        // The user's switch matters only for a running client, so a missing permission shows even
        // when enforcement is off.
        case EndpointClientState::Case::running: return EndpointProtectionState::of(isEnforcementEnabled ? C::on : C::off);
    }
    return EndpointProtectionState::of(C::starting);
}

EndpointProtectionState ExtensionManager::endpointProtectionState() const {
    return endpointProtectionState(status(Kind::endpointSecurity), endpointClientState.value(),
                                   isEndpointEnforcementEnabled.value());
}

bool ExtensionManager::isEndpointProtectionActive() const {
    return endpointProtectionState().kind() == EndpointProtectionState::Case::on;
}

// Not simply the opposite of active. Before the state has settled and with the switch on, unknown,
// not installed and installed may each still lead to active, so the answer is false. A status such
// as installing or needing approval gives true at once.
bool ExtensionManager::isEndpointProtectionKnownInactive() const {
    if (isEndpointProtectionActive()) return false;
    if (isEndpointStateSettled.value()) return true;
    if (!isEndpointEnforcementEnabled.value()) return true;
    const Status s = status(Kind::endpointSecurity);
    return !(s.is(Status::Case::unknown) || s.is(Status::Case::notInstalled) || s.is(Status::Case::installed));
}

// Probes once a second until the state has settled, then every 3 seconds while it is starting or
// waits for disk access, and every 30 seconds in other states. healthWatch counts its waits
// against this value.
Duration ExtensionManager::endpointHealthPollInterval() const {
    if (!isEndpointStateSettled.value()) return std::chrono::seconds(1);
    const auto state = endpointProtectionState().kind();
    if (state == EndpointProtectionState::Case::starting || state == EndpointProtectionState::Case::needsFullDiskAccess)
        return std::chrono::seconds(3);
    return std::chrono::seconds(30);
}

}  // namespace harrowmet
