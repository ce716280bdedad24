#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Time/Date.h"

namespace harrowmet {

/// The typed name of one setting: `name` is the row's key, compared exactly. The value type is not
/// part of equality; it must have a stored JSON form (see StoredJson).
template <class Value>
struct SettingsKey {
    using ValueType = Value;

    explicit SettingsKey(std::string name) : name(std::move(name)) {}

    std::string name;

    friend bool operator==(const SettingsKey&, const SettingsKey&) = default;
};

/// The keys the application stores; the settings table holds nothing else. Keys of record types are
/// typed by the component that owns the record, from these names.
namespace SettingsKeyNames {
inline constexpr std::string_view hasSeededProductDefaults = "bootstrap.hasSeededProductDefaults";
inline constexpr std::string_view hasRemovedSeededGlobalDenies = "bootstrap.hasRemovedSeededGlobalDenies";
inline constexpr std::string_view hasAutoRegisteredLoginItem = "bootstrap.hasAutoRegisteredLoginItem";
inline constexpr std::string_view newAppDefaultBehavior = "policy.newAppDefaultBehavior";
inline constexpr std::string_view lastSnapshotVersion = "policy.lastSnapshotVersion";
inline constexpr std::string_view enforcementSettings = "enforcement.settings";
inline constexpr std::string_view endpointEnabled = "enforcement.endpointEnabled";
inline constexpr std::string_view activatedExtensionBuilds = "enforcement.activatedExtensionBuilds";
inline constexpr std::string_view monitoringExcludedApps = "monitoring.excludedApps";
inline constexpr std::string_view protectionPausedUntil = "protection.pausedUntil";
inline constexpr std::string_view pendingDecisions = "apps.pendingDecisions";
inline constexpr std::string_view blockedConnectionNotifications = "notifications.blockedConnections";
inline constexpr std::string_view aiSettings = "ai.settings";
inline constexpr std::string_view aiAutomaticDecisions = "ai.automaticDecisions";
inline constexpr std::string_view proxyBridgeSettings = "proxyBridge.settings";
}  // namespace SettingsKeyNames

/// Typed keys of the settings whose values are plain values.
namespace SettingsKeys {
inline SettingsKey<bool> hasSeededProductDefaults() { return SettingsKey<bool>(std::string(SettingsKeyNames::hasSeededProductDefaults)); }
inline SettingsKey<bool> hasRemovedSeededGlobalDenies() { return SettingsKey<bool>(std::string(SettingsKeyNames::hasRemovedSeededGlobalDenies)); }
inline SettingsKey<bool> hasAutoRegisteredLoginItem() { return SettingsKey<bool>(std::string(SettingsKeyNames::hasAutoRegisteredLoginItem)); }
inline SettingsKey<std::uint64_t> lastSnapshotVersion() { return SettingsKey<std::uint64_t>(std::string(SettingsKeyNames::lastSnapshotVersion)); }
inline SettingsKey<bool> endpointEnabled() { return SettingsKey<bool>(std::string(SettingsKeyNames::endpointEnabled)); }
inline SettingsKey<std::map<std::string, std::string>> activatedExtensionBuilds() {
    return SettingsKey<std::map<std::string, std::string>>(std::string(SettingsKeyNames::activatedExtensionBuilds));
}
inline SettingsKey<Date> protectionPausedUntil() { return SettingsKey<Date>(std::string(SettingsKeyNames::protectionPausedUntil)); }
inline SettingsKey<std::vector<std::string>> pendingDecisions() {
    return SettingsKey<std::vector<std::string>>(std::string(SettingsKeyNames::pendingDecisions));
}
inline SettingsKey<bool> blockedConnectionNotifications() {
    return SettingsKey<bool>(std::string(SettingsKeyNames::blockedConnectionNotifications));
}
}  // namespace SettingsKeys

}  // namespace harrowmet

template <class Value>
struct std::hash<harrowmet::SettingsKey<Value>> {
    std::size_t operator()(const harrowmet::SettingsKey<Value>& key) const noexcept {
        return std::hash<std::string>{}(key.name);
    }
};
