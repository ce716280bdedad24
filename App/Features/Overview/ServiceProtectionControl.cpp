/*
 * Puts the extension manager, the endpoint switch and the two distributors behind one interface,
 * mostly by forwarding. Changes of three manager values are merged into one signal without a
 * payload, so observers read the values again. Switch calls run in a task scope owned by this
 * object, not by the page that asked. The manager is required; the endpoint switch and the
 * distributors may be null.
 */
#include "Features/Overview/ServiceProtectionControl.h"

namespace harrowmet {
namespace {

// Takes both arguments by value so that the coroutine keeps them alive while it is suspended. If
// the awaited work throws, done is not called.
Task<void> runThen(Task<void> work, std::function<void()> done) {
    co_await std::move(work);
    if (done) done();
}

}  // namespace

ServiceProtectionControl::ServiceProtectionControl(std::shared_ptr<ExtensionManager> manager,
                                                   std::shared_ptr<EndpointEnforcementSwitch> endpointSwitch,
                                                   std::shared_ptr<XPCSnapshotDistributor> filterDistributor,
                                                   std::shared_ptr<XPCSnapshotDistributor> endpointDistributor,
                                                   Executor& main, std::function<bool()> belongsToAnotherUser)
    : manager_(std::move(manager)),
      endpointSwitch_(std::move(endpointSwitch)),
      filterDistributor_(std::move(filterDistributor)),
      endpointDistributor_(std::move(endpointDistributor)),
      main_(main),
      belongsToAnotherUser_(std::move(belongsToAnotherUser)) {
    // The generic parameter lets one lambda observe three different value types. It captures this;
    // subscriptions_ is declared after changed_ and so is destroyed before the signal it feeds.
    const auto tell = [this](const auto&) { changed_.emit(); };
    subscriptions_.push_back(manager_->statuses.observe(tell));
    subscriptions_.push_back(manager_->endpointClientState.observe(tell));
    subscriptions_.push_back(manager_->isEndpointEnforcementEnabled.observe(tell));
}

ServiceProtectionControl::~ServiceProtectionControl() { switches_.cancelAll(); }

Task<void> ServiceProtectionControl::refresh() { co_await manager_->refresh(false); }

void ServiceProtectionControl::install(ExtensionKind kind) { manager_->install(kind); }

void ServiceProtectionControl::setFilterEnabled(bool enabled, std::function<void()> done) {
    Task<void> work = enabled ? manager_->enableFilter(true) : manager_->disableFilter();
    // The callback may run after the page that passed it is gone, so it must not rely on that page
    // still existing.
    switches_.spawn(main_, runThen(std::move(work), std::move(done)));
}

void ServiceProtectionControl::setEndpointEnabled(bool enabled, std::function<void()> done) {
    // With no switch, done runs before this function returns, so a caller that shows progress
    // until then is still released.
    if (!endpointSwitch_) {
        if (done) done();
        return;
    }
    switches_.spawn(main_, runThen(endpointSwitch_->set(enabled), std::move(done)));
}

Task<std::optional<std::uint64_t>> ServiceProtectionControl::probeFilterVersion(Duration timeout) {
    // A missing distributor answers none at once, without using up the timeout.
    if (!filterDistributor_) co_return std::nullopt;
    co_return co_await filterDistributor_->probeVersion(timeout);
}

Task<std::optional<std::uint64_t>> ServiceProtectionControl::probeEndpointVersion(Duration timeout) {
    if (!endpointDistributor_) co_return std::nullopt;
    co_return co_await endpointDistributor_->probeVersion(timeout);
}

Task<std::optional<ExtensionHealth>> ServiceProtectionControl::probeEndpointHealth(Duration timeout) {
    if (!endpointDistributor_) co_return std::nullopt;
    co_return co_await endpointDistributor_->probeHealth(timeout);
}

// The probe only returns its result; the caller passes it in here, and none is forwarded as well.
void ServiceProtectionControl::recordEndpointHealth(const std::optional<ExtensionHealth>& health) {
    manager_->recordEndpointHealth(health);
}

}  // namespace harrowmet
