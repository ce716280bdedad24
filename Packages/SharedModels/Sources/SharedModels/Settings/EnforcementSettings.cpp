/*
 * Bounds the ask timeout, looks up exclusions, and carries the settings through JSON and hashing.
 * The stored timeout stays as given: neither the constructor nor decode narrows it, so a timer
 * must take its wait from askTimeoutDuration, which clamps, while values read from storage go
 * through storedAskTimeout, which rejects instead. Encode and decode must keep the same keys, or a
 * record stops reading back.
 */
#include "SharedModels/Settings/EnforcementSettings.h"

#include <algorithm>
#include <cmath>

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

namespace {

// NaN is tested first because every comparison with it is false, so std::clamp would hand it back
// unchanged. Otherwise 0 becomes 1 and 9000 becomes 600.
double clampedAskTimeoutSeconds(double seconds) {
    if (std::isnan(seconds)) return EnforcementSettings::defaultAskTimeoutSeconds;
    return std::clamp(seconds, EnforcementSettings::minimumAskTimeoutSeconds,
                      EnforcementSettings::maximumAskTimeoutSeconds);
}

}  // namespace

Duration EnforcementSettings::askTimeoutDuration(double seconds) {
    return durationFromSeconds(clampedAskTimeoutSeconds(seconds));
}

std::optional<double> EnforcementSettings::storedAskTimeout(double seconds) {
    // The negated range test also turns away NaN, which fails both comparisons. 0.5 and 601 give
    // none rather than the nearest limit.
    if (!(seconds >= minimumAskTimeoutSeconds && seconds <= maximumAskTimeoutSeconds)) return std::nullopt;
    return seconds;
}

// The result points into excludedApps, so it is valid only while that vector is unchanged; null
// means no entry matches.
const MonitoringExclusion* EnforcementSettings::exclusion(const ProcessIdentity& covering) const {
    for (const auto& e : excludedApps)
        if (e.matches(covering)) return &e;
    return nullptr;
}

Json JsonCodec<EnforcementSettings>::encode(const EnforcementSettings& v, JsonChannel channel) {
    Json out = Json::object();
    // A non-finite number would be written as null and the whole record would stop reading back.
    out["askTimeoutSeconds"] =
        std::isfinite(v.askTimeoutSeconds) ? v.askTimeoutSeconds : clampedAskTimeoutSeconds(v.askTimeoutSeconds);
    out["askFallbackVerdict"] = harrowmet::encode(v.askFallbackVerdict, channel);
    out["isEndpointEnforcementEnabled"] = v.isEndpointEnforcementEnabled;
    out["excludedApps"] = json::encodeArray(v.excludedApps, channel);
    out["trustsAndHidesApple"] = v.trustsAndHidesApple;
    out["trustsAppleSystemServices"] = v.trustsAndHidesApple;
    return out;
}

EnforcementSettings JsonCodec<EnforcementSettings>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    // No range check here: a decoded 9000 stays 9000 in the settings, and askTimeout() makes it
    // 600 s.
    const double askTimeoutSeconds = json::doubleField(j, "askTimeoutSeconds");
    const auto verdict = json::codedField<NetworkVerdict>(j, "askFallbackVerdict", channel);
    const bool enforcement = json::optionalField(j, "isEndpointEnforcementEnabled", json::readBool).value_or(true);
    auto excluded = json::optionalField(j, "excludedApps", [channel](const Json& v) {
                        return json::codedArray<MonitoringExclusion>(v, channel);
                    }).value_or(std::vector<MonitoringExclusion>{});
    // The older key is consulted only when the newer one is absent.
    auto trusts = json::optionalField(j, "trustsAndHidesApple", json::readBool);
    // A newer key holding false therefore wins over an older key holding true.
    if (!trusts) trusts = json::optionalField(j, "trustsAppleSystemServices", json::readBool);
    return EnforcementSettings(askTimeoutSeconds, verdict, enforcement, std::move(excluded), trusts.value_or(true));
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::EnforcementSettings>::operator()(const harrowmet::EnforcementSettings& s) const noexcept {
    // Hashes the five members that the defaulted == compares, so the two stay in step.
    return harrowmet::hashValues(s.askTimeoutSeconds, s.askFallbackVerdict, s.isEndpointEnforcementEnabled,
                                 s.excludedApps, s.trustsAndHidesApple);
}
