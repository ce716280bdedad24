#pragma once

// Fakes for the overview and diagnostics pages: the protection services with settable states and
// scripted probe answers, and a local proxy with a settable address and bridge.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Application/Services/ProxyBridge/ProxyCoverage.h"
#include "Features/Overview/ProtectionControl.h"
#include "Platform/Concurrency/Signal.h"

namespace harrowmet::testing {

class FakeProtection final : public ProtectionControl {
public:
    std::map<ExtensionKind, ExtensionStatus> statuses;
    EndpointClientState client;
    bool enforcementEnabled = true;
    bool otherUser = false;
    bool hasSwitch = true;
    std::vector<ExtensionKind> installs;
    /// The switches pressed, with their `done` held until the test releases it.
    std::vector<std::pair<std::string, std::function<void()>>> switches;
    int refreshes = 0;
    std::optional<std::uint64_t> filterVersion;
    std::optional<std::uint64_t> endpointVersion;
    std::optional<ExtensionHealth> health;
    std::vector<std::optional<ExtensionHealth>> recordedHealth;

    // A kind the test never set reads as unknown, so a fresh fake needs no setup.
    ExtensionStatus status(ExtensionKind kind) const override {
        const auto it = statuses.find(kind);
        return it == statuses.end() ? ExtensionStatus::unknown() : it->second;
    }
    EndpointClientState endpointClient() const override { return client; }
    bool isEndpointEnforcementEnabled() const override { return enforcementEnabled; }
    bool belongsToAnotherUser() const override { return otherUser; }
    Subscription observe(std::function<void()> observer) override { return changed.connect(std::move(observer)); }
    // Counts the request but emits nothing, so observers see no change from a refresh alone.
    Task<void> refresh() override {
        ++refreshes;
        co_return;
    }
    // The kind stays in the installing state until the test calls `set` with another status.
    void install(ExtensionKind kind) override {
        installs.push_back(kind);
        set(kind, ExtensionStatus::installing());
    }
    // Pressing a switch leaves `enforcementEnabled` as it was. The test plays the service: it
    // updates the state, then calls the stored `done`, for example `switches[0].second()`.
    void setFilterEnabled(bool enabled, std::function<void()> done) override {
        switches.emplace_back(enabled ? "filter on" : "filter off", std::move(done));
    }
    bool hasEndpointSwitch() const override { return hasSwitch; }
    void setEndpointEnabled(bool enabled, std::function<void()> done) override {
        switches.emplace_back(enabled ? "endpoint on" : "endpoint off", std::move(done));
    }
    // The probes ignore their duration, so an empty answer comes back without any waiting.
    Task<std::optional<std::uint64_t>> probeFilterVersion(Duration) override { co_return filterVersion; }
    Task<std::optional<std::uint64_t>> probeEndpointVersion(Duration) override { co_return endpointVersion; }
    Task<std::optional<ExtensionHealth>> probeEndpointHealth(Duration) override { co_return health; }
    // Empty answers are stored too, which keeps "recorded without an answer" apart from "never
    // recorded".
    void recordEndpointHealth(const std::optional<ExtensionHealth>& answer) override { recordedHealth.push_back(answer); }

    // The map is written before the signal goes out, so an observer that calls `status` from its
    // callback reads the new value.
    void set(ExtensionKind kind, ExtensionStatus status) {
        statuses[kind] = std::move(status);
        changed.emit();
    }
    Signal<> changed;
};

class FakeProxyCoverage final : public ProxyCoverage {
public:
    std::optional<LocalProxy> proxy;
    bool enforcing = false;
    bool connected = false;
    std::optional<std::string> unsupportedCore;
    int refreshes = 0;

    std::optional<LocalProxy> localProxy() const override { return proxy; }
    // Depends on a proxy being present and on `enforcing`; `connected` plays no part.
    Exposure exposure(const EffectiveNetworkPolicy& policy) const override {
        return exposureOf(proxy.has_value(), enforcing, policy);
    }
    bool isActivelyEnforcing() const override { return enforcing; }
    bool isBridgeConnected() const override { return connected; }
    // A connected bridge hides the name: with `unsupportedCore` set and `connected` true the
    // result is still empty.
    std::optional<std::string> unsupportedCoreName() const override { return connected ? std::nullopt : unsupportedCore; }
    Subscription observe(std::function<void()> observer) override { return changed.connect(std::move(observer)); }
    void refresh(bool) override { ++refreshes; }
    Signal<> changed;
};

// Fields other than host and port keep their defaults.
inline LocalProxy loopbackProxy() {
    LocalProxy proxy;
    proxy.host = "127.0.0.1";
    proxy.port = 7890;
    return proxy;
}

}  // namespace harrowmet::testing
