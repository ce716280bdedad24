#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "FirewallCore/Presets/ProtectionMode.h"
#include "FirewallCore/Presets/ProtectionPreset.h"

namespace harrowmet {

/// The pages of the main window's sidebar, in the order shown.
enum class FeatureDestination { overview, applications, activity, globalControl, aiAssistant, settings, featuredApps, about };

inline constexpr std::array<FeatureDestination, 8> featureDestinationAllCases = {
    FeatureDestination::overview,    FeatureDestination::applications, FeatureDestination::activity,
    FeatureDestination::globalControl, FeatureDestination::aiAssistant, FeatureDestination::settings,
    FeatureDestination::featuredApps, FeatureDestination::about};

/// The case name, also the destination's identity.
std::string_view rawValue(FeatureDestination destination);
/// The case whose name equals `text` exactly; none otherwise.
std::optional<FeatureDestination> featureDestination(std::string_view text);
/// "sidebar." followed by the case name.
std::string_view title(FeatureDestination destination);
/// The symbol's name ("gearshape"); the views map it to an icon.
std::string_view systemImage(FeatureDestination destination);

/// Which protection presets pickers offer: every preset, in declaration order, whatever the current
/// mode (file and program protection can be offered on every system the application runs on).
namespace EndpointCapability {
inline constexpr bool isAvailable = true;
std::vector<ProtectionPreset> presets(std::optional<ProtectionMode> current);
}  // namespace EndpointCapability

}  // namespace harrowmet
