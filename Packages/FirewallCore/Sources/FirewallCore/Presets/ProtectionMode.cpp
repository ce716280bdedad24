/*
 * Converts protection modes to and from their names by searching one table; a value missing from
 * it gives an empty name.
 */
#include "FirewallCore/Presets/ProtectionMode.h"

namespace harrowmet {

std::string_view rawValue(ProtectionMode mode) {
    for (const auto& [m, name] : protectionModeNames)
        if (m == mode) return name;
    return {};
}

std::optional<ProtectionMode> protectionModeFromRawValue(std::string_view rawValue) {
    for (const auto& [mode, name] : protectionModeNames)
        if (name == rawValue) return mode;
    return std::nullopt;
}

}  // namespace harrowmet
