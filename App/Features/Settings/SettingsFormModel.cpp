/*
 * Drives the settings page: loads the stored values, applies edits and runs the rules export and
 * import. An edit of the two stored settings changes the field, emits changed and, once load() has
 * finished, starts a save; a failure becomes saveError_, which errorAlert() presents. An import
 * has two stages: importRules() keeps the decoded candidate in pendingImport_, and applyImport()
 * or cancelImport() uses it up. Saves and the load run in tasks_ and belong to the page, while a
 * catalog replacement is spawned outside it.
 */
#include "Features/Settings/SettingsFormModel.h"

#include "Application/Services/Discovery/AppDiscovery.h"
#include "Application/Services/Policy/EnforcementSettingsProvider.h"
#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {
namespace {

/// Waits for a service call whose result the page does not use.
Task<void> ignoring(Task<void> operation) {
    // The exception ends here in the log, because no caller awaits the spawned task and could
    // handle it.
    try {
        co_await std::move(operation);
    } catch (const std::exception& error) {
        Log::app().error(std::string("Settings operation failed: ") + error.what());
    }
}

/// Replaces the catalog, then reloads the registry so that applications named only by the import are
/// listed. A failure to store the catalog is the policy store's to report.
Task<void> replaceCatalog(PolicyStore& store, ApplicationRegistry* registry, PolicyCatalog catalog) {
    // The catalog is a by-value parameter and so lives in the coroutine frame across the waits.
    // The store and the registry are only referred to and must outlive the task.
    co_await store.replaceCatalog(std::move(catalog));
    if (registry) co_await registry->load();
}

}  // namespace

SettingsFormModel::SettingsFormModel(SettingsServices services) : services_(std::move(services)) {
    // Asked already here, so that the switch shows the real state before the load.
    if (services_.loginItem) launchAtLogin_ = services_.loginItem->status() == LoginItemStatus::enabled;
    // The trusted section needs three services together. If one is missing, trusted_ stays null,
    // so callers of trusted() must check for that; proxy() behaves the same way.
    if (hasEnvironment() && services_.exclusions && services_.registry)
        trusted_ = std::make_unique<TrustedAppsModel>(*services_.exclusions, *services_.registry, *services_.policyStore,
                                                      services_.main);
    if (hasEnvironment() && services_.proxy) {
        proxy_ = std::make_unique<ProxyBridgeSectionModel>(*services_.proxy);
        // Passed on, so that a listener of the page's own signal also hears of the proxy section's
        // changes.
        subscriptions_.push_back(proxy_->changed.connect([this] { changed.emit(); }));
    }
    if (hasEnvironment() && services_.notifier) {
        subscriptions_.push_back(services_.notifier->observeEnabled([this](const bool&) { changed.emit(); }));
        subscriptions_.push_back(services_.notifier->observeAuthorizationDenied([this](const bool&) { changed.emit(); }));
    }
    if (hasEnvironment() && services_.router)
        subscriptions_.push_back(services_.router->requestedSettingsAnchor.observe([this](const auto& anchor) {
            // Taking the request sets the anchor to none, which can notify this observer again;
            // the test for a value ends that second round.
            if (anchor && takeAnchorRequest()) scrollToTrusted.emit();
        }));
}

// tasks_ is declared last and is therefore destroyed first, while the fields its tasks write to
// still exist.
SettingsFormModel::~SettingsFormModel() { *alive_ = false; }

EnforcementSettings SettingsFormModel::defaultEnforcement() {
    return EnforcementSettings(EnforcementSettings::defaultAskTimeoutSeconds, EnforcementSettings::defaultAskFallbackVerdict,
                               true, {}, EnforcementSettings::defaultTrustsAndHidesApple);
}

LocalizedText SettingsFormModel::title(NewAppDefaultBehavior behavior) {
    return LocalizedText("newAppDefault." + std::string(rawValue(behavior)));
}

void SettingsFormModel::appear() {
    tasks_.spawn(services_.main, load());
    // Takes a request that was already waiting; one that arrives later comes through the observer
    // set up in the constructor.
    if (takeAnchorRequest()) scrollToTrusted.emit();
}

Task<void> SettingsFormModel::load() {
    // Results are gathered in locals first, and each read has its own try, so one unreadable
    // setting falls back to its default without dragging the other along.
    NewAppDefaultBehavior behavior = newAppDefaultBehaviorFactoryDefault;
    try {
        if (auto stored = co_await services_.settings->value(AppDiscovery::newAppDefaultBehaviorKey())) behavior = *stored;
    } catch (const std::exception&) {
    }
    EnforcementSettings enforcement = defaultEnforcement();
    try {
        if (auto stored = co_await services_.settings->value(SettingsKeys::enforcementSettings()))
            enforcement = std::move(*stored);
    } catch (const std::exception&) {
    }
    // From here to isLoaded nothing waits: no change can slip in between.
    newAppBehavior_ = behavior;
    enforcement_ = std::move(enforcement);
    if (proxy_) proxy_->loadDraft();
    // Read again, since the entry may have changed since construction, and a switch made before
    // the load has only changed the field.
    launchAtLogin_ = services_.loginItem && services_.loginItem->status() == LoginItemStatus::enabled;
    isLoaded_ = true;
    changed.emit();
    // Left until after changed, so the page does not wait for the monitor; what it finds arrives
    // through the proxy section's observer.
    if (hasEnvironment() && services_.proxy) co_await services_.proxy->refreshMonitor();
}

// An exact comparison is enough, as the choices are whole numbers: 30 gives index 2, 45 gives
// none.
std::optional<std::size_t> SettingsFormModel::askTimeoutIndex() const {
    for (std::size_t i = 0; i < askTimeoutChoices.size(); ++i)
        if (askTimeoutChoices[i] == enforcement_.askTimeoutSeconds) return i;
    return std::nullopt;
}

bool SettingsFormModel::notifyBlocked() const { return services_.notifier && services_.notifier->isEnabled(); }

bool SettingsFormModel::showsNotificationsDenied() const {
    return services_.notifier && services_.notifier->isEnabled() && services_.notifier->isAuthorizationDenied();
}

template <class Value>
Task<void> SettingsFormModel::save(Value value, SettingsKey<Value> key) {
    std::exception_ptr failure;
    try {
        co_await services_.settings->set<Value>(std::move(value), key);
    } catch (...) {
        failure = std::current_exception();
    }
    // The field keeps the new value after a failed save; only the alert tells that it was not
    // stored.
    if (failure) {
        saveError_ = UserFacingError::from(failure, "Saving setting " + key.name + " failed", Log::app());
        changed.emit();
    }
}

Task<void> SettingsFormModel::saveEnforcement(EnforcementSettings value) {
    // save() turns a failure into saveError_ and does not throw it on, which is why the next step
    // is reached in both cases.
    co_await save(std::move(value), SettingsKeys::enforcementSettings());
    // Republished whether or not the save went through: the services get what the page shows.
    if (services_.policyStore) services_.policyStore->republishEnforcementSettings();
}

void SettingsFormModel::setNewAppBehavior(NewAppDefaultBehavior behavior) {
    if (behavior == newAppBehavior_) return;
    newAppBehavior_ = behavior;
    changed.emit();
    // A change made before the load is shown but not stored, and load() then replaces it with the
    // stored value.
    if (!isLoaded_) return;
    tasks_.spawn(services_.main, save(behavior, AppDiscovery::newAppDefaultBehaviorKey()));
}

void SettingsFormModel::changeEnforcement(EnforcementSettings next) {
    if (next == enforcement_) return;
    // Copied, because next is still needed for the save below.
    enforcement_ = next;
    changed.emit();
    if (!isLoaded_) return;
    tasks_.spawn(services_.main, saveEnforcement(std::move(next)));
}

void SettingsFormModel::setAskFallback(NetworkVerdict verdict) {
    // The settings are stored as a whole under one key, so each setter starts from a copy of the
    // current value to keep the other fields.
    EnforcementSettings next = enforcement_;
    next.askFallbackVerdict = verdict;
    changeEnforcement(std::move(next));
}

void SettingsFormModel::setAskTimeout(double seconds) {
    EnforcementSettings next = enforcement_;
    next.askTimeoutSeconds = seconds;
    changeEnforcement(std::move(next));
}

void SettingsFormModel::setTrustsApple(bool on) {
    EnforcementSettings next = enforcement_;
    next.trustsAndHidesApple = on;
    changeEnforcement(std::move(next));
}

void SettingsFormModel::setLaunchAtLogin(bool on) {
    if (on == launchAtLogin_) return;
    launchAtLogin_ = on;
    // Only the field changes before the load, which then reads the real status again.
    if (!isLoaded_) {
        changed.emit();
        return;
    }
    // Removing an item that is not registered counts as success, since the wanted state is already
    // there. A missing service is an error in both directions.
    std::optional<LoginItemError> error;
    if (!services_.loginItem)
        error = LoginItemError(LoginItemError::Case::fileSystem, "no login item in this build");
    else if (on)
        error = services_.loginItem->registerItem();
    else if (auto failed = services_.loginItem->unregisterItem(); failed && failed->kind() != LoginItemError::Case::notRegistered)
        error = failed;
    if (error) {
        launchAtLoginError_ = LocalizedText("settings.launchAtLogin.failed");
        // Falls back to the real status: if switching on fails and the item is not enabled, the
        // switch returns to off.
        launchAtLogin_ = services_.loginItem && services_.loginItem->status() == LoginItemStatus::enabled;
    } else {
        launchAtLoginError_.reset();
    }
    changed.emit();
}

void SettingsFormModel::setNotifyBlocked(bool on) {
    if (!services_.notifier) return;
    // No field is set here; the switch follows the notifier, whose observer emits changed.
    tasks_.spawn(services_.main, ignoring(services_.notifier->setEnabled(on)));
}

std::optional<AlertRequest> SettingsFormModel::errorAlert() const {
    if (!saveError_) return std::nullopt;
    return AlertRequest{LocalizedText("error.title"), LocalizedText(saveError_->messageKey),
                        {AlertRequest::Button{LocalizedText("action.ok"), false, false}}};
}

void SettingsFormModel::dismissError() {
    if (!saveError_) return;
    saveError_.reset();
    changed.emit();
}

void SettingsFormModel::fail(const std::exception& error, std::string_view context) {
    saveError_ = UserFacingError::from(error, context, Log::app());
    changed.emit();
}

void SettingsFormModel::exportRules() {
    if (!hasEnvironment() || !services_.files) return;
    services_.files->chooseExportFile(std::string(proposedExportName), [this, alive = std::weak_ptr<bool>(alive_)](
                                                                            std::optional<std::string> path) {
        // The dialog can answer after the page is gone, so alive is tested before anything reaches
        // through this. A cancelled dialog gives no path and ends here without an error.
        if (alive.expired() || !path || path->empty()) return;
        try {
            // Qualified, because the plain name would find the member function. The catalog is
            // read now, so changes made while the dialog was open are exported too.
            harrowmet::exportRules(services_.policyStore->catalog(), services_.now(), *path);
        } catch (const std::exception& error) {
            fail(error, "Exporting rules failed");
        }
    });
}

void SettingsFormModel::importRules() {
    if (!hasEnvironment() || !services_.files) return;
    services_.files->chooseImportFile([this, alive = std::weak_ptr<bool>(alive_)](std::optional<std::string> path) {
        if (alive.expired() || !path || path->empty()) return;
        MonitoringExclusions* exclusions = services_.exclusions;
        // Without the exclusions service no entry counts as the program's own.
        const OwnProgramTest isOwnProgram = [exclusions](const AppIdentity& identity) {
            return exclusions &&
                   (exclusions->isOwnBundleIdentifier(identity.bundleIdentifier()) || exclusions->isOwnCode(identity));
        };
        try {
            // Assigned only when reading succeeds, so a bad file leaves an earlier pending import
            // as it was.
            pendingImport_ = readRulesImport(*path, isOwnProgram);
        } catch (const std::exception& error) {
            fail(error, "Importing rules failed");
            return;
        }
        changed.emit();
    });
}

std::optional<ImportConfirmModel> SettingsFormModel::importConfirmation() const {
    if (!pendingImport_ || !hasEnvironment()) return std::nullopt;
    // Built anew at each call, so the comparison follows changes made to the catalog while the
    // import waits.
    return ImportConfirmModel(pendingImport_->catalog, services_.policyStore->catalog(), pendingImport_->ownProgramEntries);
}

void SettingsFormModel::applyImport() {
    if (!pendingImport_ || !hasEnvironment()) return;
    // Moved out and reset before the task starts, so a second call finds nothing pending and
    // cannot replace the catalog twice.
    PolicyCatalog catalog = std::move(pendingImport_->catalog);
    pendingImport_.reset();
    // Not the page's task: the replacement goes on when the page is left.
    spawn(services_.main, ignoring(replaceCatalog(*services_.policyStore, services_.registry, std::move(catalog))));
    changed.emit();
}

void SettingsFormModel::cancelImport() {
    if (!pendingImport_) return;
    pendingImport_.reset();
    changed.emit();
}

void SettingsFormModel::reviewImport() {
    if (!services_.reviewImport) return;
    // The import stays pending during the review and can still be applied or cancelled.
    if (auto confirmation = importConfirmation()) services_.reviewImport(confirmation->changeSummary());
}

bool SettingsFormModel::takeAnchorRequest() {
    if (!hasEnvironment() || !services_.router) return false;
    if (!services_.router->requestedSettingsAnchor.value()) return false;
    // Cleared on taking, so each request scrolls once: if appear() and the observer both ask, only
    // the first gets true.
    services_.router->requestedSettingsAnchor.set(std::nullopt);
    return true;
}

}  // namespace harrowmet
