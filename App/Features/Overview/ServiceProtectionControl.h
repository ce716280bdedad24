#pragma once

#include <functional>
#include <memory>

#include "Application/Enforcement/EndpointEnforcementSwitch.h"
#include "Application/Enforcement/ExtensionManager.h"
#include "Application/Enforcement/XPCSnapshotDistributor.h"
#include "Features/Overview/ProtectionControl.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/TaskScope.h"

namespace harrowmet {

/// The protection services as the application reaches them: the extension manager (install through
/// the root helper, the filter switch over the network service's socket), the endpoint switch and the
/// two distributors for the probes. Lives as long as the window, so a switch pressed on a page that
/// goes away still runs to its end. Main executor only.
class ServiceProtectionControl final : public ProtectionControl {
public:
    ServiceProtectionControl(std::shared_ptr<ExtensionManager> manager, std::shared_ptr<EndpointEnforcementSwitch> endpointSwitch,
                             std::shared_ptr<XPCSnapshotDistributor> filterDistributor,
                             std::shared_ptr<XPCSnapshotDistributor> endpointDistributor, Executor& main,
                             std::function<bool()> belongsToAnotherUser);
    ~ServiceProtectionControl() override;

    ExtensionStatus status(ExtensionKind kind) const override { return manager_->status(kind); }
    EndpointClientState endpointClient() const override { return manager_->endpointClientState.value(); }
    bool isEndpointEnforcementEnabled() const override { return manager_->isEndpointEnforcementEnabled.value(); }
    bool belongsToAnotherUser() const override { return belongsToAnotherUser_ && belongsToAnotherUser_(); }
    Subscription observe(std::function<void()> observer) override { return changed_.connect(std::move(observer)); }
    /// Tells the observers again (the owner learned that the services refuse this user).
    void ownershipChanged() { changed_.emit(); }

    Task<void> refresh() override;
    void install(ExtensionKind kind) override;
    void setFilterEnabled(bool enabled, std::function<void()> done) override;
    bool hasEndpointSwitch() const override { return endpointSwitch_ != nullptr; }
    void setEndpointEnabled(bool enabled, std::function<void()> done) override;

    Task<std::optional<std::uint64_t>> probeFilterVersion(Duration timeout) override;
    Task<std::optional<std::uint64_t>> probeEndpointVersion(Duration timeout) override;
    Task<std::optional<ExtensionHealth>> probeEndpointHealth(Duration timeout) override;
    void recordEndpointHealth(const std::optional<ExtensionHealth>& health) override;

private:
    std::shared_ptr<ExtensionManager> manager_;
    std::shared_ptr<EndpointEnforcementSwitch> endpointSwitch_;
    std::shared_ptr<XPCSnapshotDistributor> filterDistributor_;
    std::shared_ptr<XPCSnapshotDistributor> endpointDistributor_;
    Executor& main_;
    std::function<bool()> belongsToAnotherUser_;
    Signal<> changed_;
    std::vector<Subscription> subscriptions_;
    TaskScope switches_;
};

}  // namespace harrowmet
