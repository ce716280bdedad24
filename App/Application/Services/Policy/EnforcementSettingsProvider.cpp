#include "Application/Services/Policy/EnforcementSettingsProvider.h"

#include <algorithm>
#include <optional>

namespace harrowmet {

namespace {

/// The stored value, or none when the read fails: a broken row must not stop a publication.
template <class Value>
Task<std::optional<Value>> readOrNothing(std::shared_ptr<SettingsRepository> settings, SettingsKey<Value> key) {
    try {
        std::optional<Value> value = co_await settings->value(key);
        co_return value;
    } catch (const TaskCancelled&) {
        throw;
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace

Task<EnforcementSettings> EnforcementSettingsProvider::settings() const {
    const std::shared_ptr<SettingsRepository> settings = settings_;
    const std::vector<MonitoringExclusion> builtIn = builtIn_;

    // In this order, each read on its own: a failure of one leaves the others.
    SettingsKey<EnforcementSettings> formKey = SettingsKeys::enforcementSettings();
    SettingsKey<bool> endpointKey = SettingsKeys::endpointEnabled();
    SettingsKey<std::vector<MonitoringExclusion>> excludedKey = SettingsKeys::monitoringExcludedApps();
    const std::optional<EnforcementSettings> stored = co_await readOrNothing(settings, std::move(formKey));
    const std::optional<bool> endpointEnabled = co_await readOrNothing(settings, std::move(endpointKey));
    std::optional<std::vector<MonitoringExclusion>> excluded = co_await readOrNothing(settings, std::move(excludedKey));

    double askTimeout = EnforcementSettings::defaultAskTimeoutSeconds;
    NetworkVerdict fallback = EnforcementSettings::defaultAskFallbackVerdict;
    bool trustsApple = EnforcementSettings::defaultTrustsAndHidesApple;
    if (stored) {
        // A timeout outside what a timer may wait keeps the default rather than reaching the services.
        askTimeout = EnforcementSettings::storedAskTimeout(stored->askTimeoutSeconds).value_or(askTimeout);
        fallback = stored->askFallbackVerdict;
        trustsApple = stored->trustsAndHidesApple;
    }

    std::vector<MonitoringExclusion> exclusions = excluded.value_or(std::vector<MonitoringExclusion>{});
    const std::size_t storedCount = exclusions.size();
    for (const MonitoringExclusion& entry : builtIn) {
        const auto storedEnd = exclusions.begin() + static_cast<std::ptrdiff_t>(storedCount);
        if (std::find(exclusions.begin(), storedEnd, entry) == storedEnd) exclusions.push_back(entry);
    }
    co_return EnforcementSettings(askTimeout, fallback, endpointEnabled.value_or(true), std::move(exclusions),
                                  trustsApple);
}

}  // namespace harrowmet
