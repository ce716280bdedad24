#pragma once

#include <memory>
#include <vector>

#include "Platform/Concurrency/Task.h"
#include "SharedModels/Settings/EnforcementSettings.h"
#include "SharedModels/Settings/MonitoringExclusion.h"
#include "Storage/Models/SettingsKey.h"
#include "Storage/Repositories/SettingsRepository.h"

namespace harrowmet {

/// Typed keys of the settings that make up the enforcement settings.
namespace SettingsKeys {
inline SettingsKey<EnforcementSettings> enforcementSettings() {
    return SettingsKey<EnforcementSettings>(std::string(SettingsKeyNames::enforcementSettings));
}
inline SettingsKey<std::vector<MonitoringExclusion>> monitoringExcludedApps() {
    return SettingsKey<std::vector<MonitoringExclusion>>(std::string(SettingsKeyNames::monitoringExcludedApps));
}
}  // namespace SettingsKeys

/// Assembles the enforcement settings that travel with every snapshot, afresh on each call: the
/// stored form's ask timeout, fallback verdict and Apple trust (15 s, block, true when none is
/// stored or it cannot be read), the endpoint switch of its own key (on when absent), and the
/// trusted applications: the stored list in its order, then the built-in entries it lacks. A read
/// that fails counts as nothing stored; the provider never fails.
class EnforcementSettingsProvider {
public:
    EnforcementSettingsProvider(std::shared_ptr<SettingsRepository> settings, std::vector<MonitoringExclusion> builtIn)
        : settings_(std::move(settings)), builtIn_(std::move(builtIn)) {}

    Task<EnforcementSettings> settings() const;

private:
    std::shared_ptr<SettingsRepository> settings_;
    std::vector<MonitoringExclusion> builtIn_;
};

}  // namespace harrowmet
