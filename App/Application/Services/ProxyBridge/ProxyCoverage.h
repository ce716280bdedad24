#pragma once

// What the screens show about traffic sent through a local proxy: the applications list's row chip,
// the application detail page's warning and the overview's proxy lines read this, never the monitor
// or the bridge directly. Main executor only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Application/Services/ProxyBridge/LocalProxy.h"
#include "FirewallCore/Network/EffectiveNetworkPolicy.h"
#include "Platform/Concurrency/Subscription.h"

namespace harrowmet {

class ProxyMonitor;
class MihomoBridge;
class Executor;

class ProxyCoverage {
public:
    /// How a local proxy bears on one application's network policy.
    enum class Exposure {
        /// No local proxy, or the policy blocks nothing a proxy could carry around it.
        none,
        /// A local proxy is set, and the bridge carries this policy's rules into the proxy core.
        covered,
        /// A local proxy is set and traffic through it escapes this policy.
        undermined,
    };

    virtual ~ProxyCoverage() = default;

    virtual std::optional<LocalProxy> localProxy() const = 0;
    virtual Exposure exposure(const EffectiveNetworkPolicy& policy) const = 0;
    /// The bridge is on, enforcing, connected, and the core knows its rule provider.
    virtual bool isActivelyEnforcing() const = 0;
    virtual bool isBridgeConnected() const = 0;
    /// The name of a proxy program behind the local proxy that the bridge cannot drive.
    virtual std::optional<std::string> unsupportedCoreName() const = 0;
    /// Told once per change of anything above.
    virtual Subscription observe(std::function<void()> observer) = 0;
    /// Reads the system proxy again (lists, detail page: without; overview, settings: with the core's
    /// recognition, which lists processes off the main thread).
    virtual void refresh(bool recognizesCore) = 0;

    /// The rule shared by every implementation.
    static Exposure exposureOf(bool hasLocalProxy, bool isActivelyEnforcing, const EffectiveNetworkPolicy& policy);
};

/// Over the application's monitor and bridge.
std::shared_ptr<ProxyCoverage> makeProxyCoverage(std::shared_ptr<ProxyMonitor> monitor,
                                                 std::shared_ptr<MihomoBridge> bridge, Executor& main);

}  // namespace harrowmet
