/*
 * Wraps the proxy coverage service in a hook of callbacks that tell whether a network policy is
 * undermined and by which local proxy endpoint. Each callback shares ownership of the service.
 */
#include "Application/Services/ProxyBridge/ProxyCoverage.h"
#include "Features/Applications/ApplicationsServices.h"
#include "HarrowmetSupport/Logging/Utf8Scan.h"

namespace harrowmet {

ProxyExposureHook proxyExposureHook(std::shared_ptr<ProxyCoverage> coverage) {
    if (!coverage) return {};
    ProxyExposureHook hook;
    hook.undermines = [coverage](const EffectiveNetworkPolicy& policy) {
        return coverage->exposure(policy) == ProxyCoverage::Exposure::undermined;
    };
    hook.warning = [coverage](const EffectiveNetworkPolicy& policy) -> std::optional<std::string> {
        if (coverage->exposure(policy) != ProxyCoverage::Exposure::undermined) return std::nullopt;
        const std::optional<LocalProxy> proxy = coverage->localProxy();
        // The proxy is asked for separately from the exposure and may be absent; then there is no
        // warning text, even though undermines answers true for the same policy.
        if (!proxy) return std::nullopt;
        // The host is the desktop's setting as written: any bytes.
        return logging_detail::validUtf8(proxy->endpoint());
    };
    hook.refresh = [coverage] { coverage->refresh(false); };
    hook.observe = [coverage](std::function<void()> observer) { return coverage->observe(std::move(observer)); };
    return hook;
}

}  // namespace harrowmet
