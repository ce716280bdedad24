#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "FirewallCore/Identity/ProcessIdentity.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "Platform/Concurrency/Clock.h"
#include "SharedModels/Settings/MonitoringExclusion.h"

namespace harrowmet {

/// The user's enforcement options as both services receive them with every snapshot.
struct EnforcementSettings {
    /// Longest wait for the application's answer to an ask, in seconds.
    double askTimeoutSeconds;
    /// Applied when an ask gets no answer or cannot be sent.
    NetworkVerdict askFallbackVerdict;
    /// When false the endpoint service allows every event.
    bool isEndpointEnforcementEnabled;
    /// Trusted, unmonitored applications in the user's order (the first match wins).
    std::vector<MonitoringExclusion> excludedApps;
    /// Apple platform code is trusted and its activity hidden.
    bool trustsAndHidesApple;

    EnforcementSettings(double askTimeoutSeconds, NetworkVerdict askFallbackVerdict, bool isEndpointEnforcementEnabled,
                        std::vector<MonitoringExclusion> excludedApps, bool trustsAndHidesApple)
        : askTimeoutSeconds(askTimeoutSeconds),
          askFallbackVerdict(askFallbackVerdict),
          isEndpointEnforcementEnabled(isEndpointEnforcementEnabled),
          excludedApps(std::move(excludedApps)),
          trustsAndHidesApple(trustsAndHidesApple) {}

    // What the application starts from when it has no stored enforcement settings.
    static constexpr double defaultAskTimeoutSeconds = 15;
    static constexpr NetworkVerdict defaultAskFallbackVerdict = NetworkVerdict::block;
    static constexpr bool defaultTrustsAndHidesApple = true;

    // Range an ask timeout is held to. A timeout is user data that travels through storage, JSON
    // and the snapshot cache: a zero, negative, endless or absurd wait must not reach a timer.
    static constexpr double minimumAskTimeoutSeconds = 1;
    static constexpr double maximumAskTimeoutSeconds = 600;

    /// The wait an ask may take, for a timer: `seconds` clamped to 1...600 s; not-a-number gives
    /// the default 15 s, negative infinity 1 s and positive infinity 600 s.
    static Duration askTimeoutDuration(double seconds);
    /// askTimeoutDuration(askTimeoutSeconds).
    Duration askTimeout() const { return askTimeoutDuration(askTimeoutSeconds); }
    /// For values read back from storage: `seconds` when it lies within 1...600 s, else none (the
    /// reader then keeps its default rather than adopting a broken value).
    static std::optional<double> storedAskTimeout(double seconds);

    /// The first exclusion, in list order, that matches the process.
    const MonitoringExclusion* exclusion(const ProcessIdentity& covering) const;

    friend bool operator==(const EnforcementSettings&, const EnforcementSettings&) = default;
};

/// Six keys: "askTimeoutSeconds", "askFallbackVerdict", "isEndpointEnforcementEnabled",
/// "excludedApps", "trustsAndHidesApple" and its older name "trustsAppleSystemServices" with the same
/// value. Reading requires the first two; the others default to true, empty and (the older key, else)
/// true. A timeout that is not a finite number is written as the wait it stands for, so the record
/// always reads back.
template <>
struct JsonCodec<EnforcementSettings> {
    static Json encode(const EnforcementSettings& v, JsonChannel channel);
    static EnforcementSettings decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::EnforcementSettings> {
    std::size_t operator()(const harrowmet::EnforcementSettings& s) const noexcept;
};
