/*
 * Tells which policy sections a preset touches, and converts presets to and from their names
 * through one table.
 */
#include "FirewallCore/Presets/ProtectionPreset.h"

namespace harrowmet {

std::set<PolicySection> affectedSections(ProtectionPreset preset) {
    if (preset == ProtectionPreset::noNetwork) return {PolicySection::network};
    // Taken from the list of all sections, so a section added there is covered here too.
    return {policySectionAllCases.begin(), policySectionAllCases.end()};
}

std::string_view rawValue(ProtectionPreset preset) { return json::enumName(preset, protectionPresetNames); }

std::optional<ProtectionPreset> protectionPresetFromRawValue(std::string_view rawValue) {
    for (const auto& [preset, name] : protectionPresetNames)
        if (name == rawValue) return preset;
    return std::nullopt;
}

}  // namespace harrowmet
