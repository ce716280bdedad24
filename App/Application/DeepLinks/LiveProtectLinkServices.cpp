/*
 * Connects the protect link handler to the live services. Queries are answered at once from the
 * policy store and the trusted list, while changes run as coroutines spawned on the main executor,
 * which call the given callback with the result. Questions, outcomes and reports leave through
 * callbacks that may be unset. The coroutines take shared pointers to the services they use, and
 * the task scope ties their lifetime to this object.
 */
#include "Application/DeepLinks/LiveProtectLinkServices.h"

#include <utility>

namespace harrowmet {
namespace {

// As in the coroutines below, the parameters are taken by value: they live in the coroutine's
// frame, whereas references to the caller's arguments could dangle after the first suspension.
Task<void> resolving(std::shared_ptr<AppDiscovery> discovery, std::string bundle,
                     std::function<void(std::optional<AppRecord>)> done) {
    std::optional<AppRecord> record = co_await discovery->registerBundle(std::move(bundle));
    done(std::move(record));
}

Task<void> trusting(std::shared_ptr<MonitoringExclusions> exclusions, AppRecord record,
                    std::function<void(bool)> done) {
    const bool saved = co_await exclusions->trust(std::move(record));
    done(saved);
}

Task<void> untrusting(std::shared_ptr<MonitoringExclusions> exclusions, AppIdentity app, std::function<void(bool)> done) {
    const bool saved = co_await exclusions->untrust(std::move(app));
    done(saved);
}

/// Saved and in effect: the store reported no new error and now holds exactly the policy made.
Task<void> applying(std::shared_ptr<PolicyStore> store, AppIdentity app, ProtectionPreset preset,
                    std::set<PolicySection> sections, std::function<void(bool)> done) {
    // Remembered so that an error already standing before this change is not blamed on it.
    const std::optional<UserFacingError> before = store->lastError();
    // Shared with the edit closure, which fills it in; it stays empty if the edit is never run.
    auto made = std::make_shared<std::optional<AppPolicy>>();
    co_await store->updateAppPolicy(app, [store, preset, sections, made](AppPolicy& policy) {
        // The preset is laid over the policy as the store holds it when the edit runs, limited to
        // the given sections.
        policy = store->presets().apply(preset, sections, policy);
        *made = policy;
    });
    // An error is cleared only when none stood before. A new error equal to the old one passes
    // this test, and the comparison at the end then decides.
    if (store->lastError() != before) {
        // The link's own alert says it failed; the window's error banner would only repeat it.
        if (!before) store->clearLastError();
        done(false);
        co_return;
    }
    // Reads the policy back from the store, so a change that was not kept counts as failed even
    // without an error.
    done(made->has_value() && store->appPolicy(app) == **made);
}

Task<void> deciding(std::shared_ptr<AppDiscovery> discovery, AppIdentity app) {
    co_await discovery->decided(std::move(app));
}

}  // namespace

LiveProtectLinkServices::LiveProtectLinkServices(std::shared_ptr<PolicyStore> policyStore,
                                                 std::shared_ptr<MonitoringExclusions> exclusions,
                                                 std::shared_ptr<AppDiscovery> discovery, Executor& main,
                                                 Confirm confirm, Present present)
    : policyStore_(std::move(policyStore)),
      exclusions_(std::move(exclusions)),
      discovery_(std::move(discovery)),
      main_(main),
      confirm_(std::move(confirm)),
      present_(std::move(present)) {}

// Cancels the running tasks while the members are still alive; their destruction begins only after
// this body.
LiveProtectLinkServices::~LiveProtectLinkServices() { tasks_.cancelAll(); }

bool LiveProtectLinkServices::isOwnBundleIdentifier(std::string_view identifier) const {
    return exclusions_->isOwnBundleIdentifier(identifier);
}

void LiveProtectLinkServices::resolve(std::string bundleIdentifier,
                                      std::function<void(std::optional<AppRecord>)> done) {
    // The handler waits for this callback before it takes the next link, so the lookup must end in
    // a call of done.
    tasks_.spawn(main_, resolving(discovery_, std::move(bundleIdentifier), std::move(done)));
}

EffectivePolicy LiveProtectLinkServices::effectivePolicy(const AppIdentity& app) const {
    return policyStore_->effectivePolicy(app);
}

AppPolicy LiveProtectLinkServices::appPolicy(const AppIdentity& app) const { return policyStore_->appPolicy(app); }

const ProtectionPresets& LiveProtectLinkServices::presets() const { return policyStore_->presets(); }

bool LiveProtectLinkServices::isTrusted(const AppIdentity& app) const { return exclusions_->isTrusted(app); }

void LiveProtectLinkServices::trust(AppRecord record, std::function<void(bool)> done) {
    tasks_.spawn(main_, trusting(exclusions_, std::move(record), std::move(done)));
}

void LiveProtectLinkServices::untrust(AppIdentity app, std::function<void(bool)> done) {
    tasks_.spawn(main_, untrusting(exclusions_, std::move(app), std::move(done)));
}

void LiveProtectLinkServices::applyPreset(AppIdentity app, ProtectionPreset preset, std::set<PolicySection> sections,
                                          std::function<void(bool)> done) {
    tasks_.spawn(main_, applying(policyStore_, std::move(app), preset, std::move(sections), std::move(done)));
}

// Has no callback: the caller goes on without waiting for discovery.
void LiveProtectLinkServices::decided(AppIdentity app) { tasks_.spawn(main_, deciding(discovery_, std::move(app))); }

void LiveProtectLinkServices::confirm(ProtectConfirmation request, std::function<void(bool)> done) {
    // With nobody to ask, the answer is no. The callback still runs, so the handler ends the link
    // as declined and does not stay busy.
    if (!confirm_) return done(false);
    confirm_(std::move(request), std::move(done));
}

void LiveProtectLinkServices::present(std::optional<AppIdentity> app, ProtectAction action, ProtectOutcome outcome,
                                      std::string name) {
    if (present_) present_(std::move(app), action, outcome, std::move(name));
}

void LiveProtectLinkServices::report(std::string source, ProtectAction action) {
    // Without a reporter the report is dropped, and the link still counts as applied.
    if (reporter_) reporter_(std::move(source), action);
}

}  // namespace harrowmet
