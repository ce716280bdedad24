#pragma once

// What the overview and diagnostics pages read and ask of the two protection services: their
// statuses, installation through the root helper, the network filter's switch and the endpoint
// switch, and the probes of both. The application's implementation sits over the extension manager,
// the endpoint switch and the two distributors; the tests and the gallery use a fake.

#include <cstdint>
#include <functional>
#include <optional>

#include "Application/Enforcement/ExtensionManager.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/Task.h"
#include "SharedModels/IPC/ExtensionHealth.h"

namespace harrowmet {

class ProtectionControl {
public:
    virtual ~ProtectionControl() = default;

    virtual ExtensionStatus status(ExtensionKind kind) const = 0;
    virtual EndpointClientState endpointClient() const = 0;
    virtual bool isEndpointEnforcementEnabled() const = 0;
    /// The services refused this user: protection on this machine belongs to someone else.
    virtual bool belongsToAnotherUser() const = 0;
    /// Told after any change of the values above.
    virtual Subscription observe(std::function<void()> observer) = 0;

    /// Reads the services' states once more.
    virtual Task<void> refresh() = 0;
    /// Starts installing (the status turns to installing at once).
    virtual void install(ExtensionKind kind) = 0;
    /// The switches run to their end even when the page that pressed them goes away; `done` is called
    /// on the main thread when the call has returned.
    virtual void setFilterEnabled(bool enabled, std::function<void()> done) = 0;
    virtual bool hasEndpointSwitch() const = 0;
    virtual void setEndpointEnabled(bool enabled, std::function<void()> done) = 0;

    // Diagnostics probes, each bounded by `timeout` per service name.
    virtual Task<std::optional<std::uint64_t>> probeFilterVersion(Duration timeout) = 0;
    virtual Task<std::optional<std::uint64_t>> probeEndpointVersion(Duration timeout) = 0;
    virtual Task<std::optional<ExtensionHealth>> probeEndpointHealth(Duration timeout) = 0;
    virtual void recordEndpointHealth(const std::optional<ExtensionHealth>& health) = 0;

    EndpointProtectionState endpointState() const {
        return ExtensionManager::endpointProtectionState(status(ExtensionKind::endpointSecurity), endpointClient(),
                                                         isEndpointEnforcementEnabled());
    }
};

}  // namespace harrowmet
