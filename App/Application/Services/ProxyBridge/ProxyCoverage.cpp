/*
 * Joins the proxy monitor and the bridge into the single view that screens read. Queries are
 * answered from the two sources at the moment of the call, with nothing cached, and a notification
 * from either is passed on through one signal. The judgement itself sits in the static exposureOf,
 * which depends on its arguments alone.
 */
#include "Application/Services/ProxyBridge/ProxyCoverage.h"

#include "Application/Services/ProxyBridge/MihomoBridge.h"
#include "Application/Services/ProxyBridge/ProxyMonitor.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/TaskScope.h"

namespace harrowmet {

// Without a proxy, or with a policy that a proxy does not undermine, the bridge's state is
// irrelevant, so that test comes first. An enforcing bridge gives `covered` only if the policy has
// nothing that stays undermined despite it.
ProxyCoverage::Exposure ProxyCoverage::exposureOf(bool hasLocalProxy, bool isActivelyEnforcing,
                                                  const EffectiveNetworkPolicy& policy) {
    if (!hasLocalProxy || !ProxyExposure::isUndermined(policy)) return Exposure::none;
    if (isActivelyEnforcing && !ProxyExposure::isUnderminedDespiteBridge(policy)) return Exposure::covered;
    return Exposure::undermined;
}

namespace {

class LiveProxyCoverage final : public ProxyCoverage {
public:
    // Both pointers are used at once and must not be null. `main` is kept by reference and has to
    // outlive this object.
    LiveProxyCoverage(std::shared_ptr<ProxyMonitor> monitor, std::shared_ptr<MihomoBridge> bridge, Executor& main)
        : monitor_(std::move(monitor)), bridge_(std::move(bridge)), main_(main) {
        monitorWatch_ = monitor_->observe([this] { changed_.emit(); });
        bridgeWatch_ = bridge_->observe([this] { changed_.emit(); });
    }

    std::optional<LocalProxy> localProxy() const override { return monitor_->localProxy(); }
    Exposure exposure(const EffectiveNetworkPolicy& policy) const override {
        return exposureOf(monitor_->localProxy().has_value(), bridge_->isActivelyEnforcing(), policy);
    }
    bool isActivelyEnforcing() const override { return bridge_->isActivelyEnforcing(); }
    bool isBridgeConnected() const override { return bridge_->isConnected(); }
    std::optional<std::string> unsupportedCoreName() const override {
        return monitor_->unsupportedCoreName(bridge_->isConnected());
    }
    Subscription observe(std::function<void()> observer) override { return changed_.connect(std::move(observer)); }
    void refresh(bool recognizesCore) override { tasks_.spawn(main_, monitor_->refresh(recognizesCore)); }

private:
    std::shared_ptr<ProxyMonitor> monitor_;
    std::shared_ptr<MihomoBridge> bridge_;
    Executor& main_;
    // Members are destroyed in reverse order: tasks_ first, then the two watches, then this
    // signal. The watches' callbacks capture `this` and emit it, so it must stay declared before
    // them.
    Signal<> changed_;
    Subscription monitorWatch_;
    Subscription bridgeWatch_;
    TaskScope tasks_;
};

}  // namespace

std::shared_ptr<ProxyCoverage> makeProxyCoverage(std::shared_ptr<ProxyMonitor> monitor,
                                                 std::shared_ptr<MihomoBridge> bridge, Executor& main) {
    return std::make_shared<LiveProxyCoverage>(std::move(monitor), std::move(bridge), main);
}

}  // namespace harrowmet
