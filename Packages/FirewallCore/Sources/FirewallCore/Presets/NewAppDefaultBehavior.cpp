/*
 * Turns the setting for newly seen applications into the preset to apply, and converts the setting
 * to and from its name through one table.
 */
#include "FirewallCore/Presets/NewAppDefaultBehavior.h"

namespace harrowmet {

std::optional<ProtectionPreset> automaticPreset(NewAppDefaultBehavior behavior) {
    switch (behavior) {
        case NewAppDefaultBehavior::followGlobal: return ProtectionPreset::followGlobal;
        // The absent value is the signal to ask, not a failure.
        case NewAppDefaultBehavior::askOnFirstSeen: return std::nullopt;
        case NewAppDefaultBehavior::applyStandardProtection: return ProtectionPreset::standard;
        case NewAppDefaultBehavior::applyRelaxedMode: return ProtectionPreset::relaxed;
    }
    // Only a value outside the enumerators gets here, and it leads to asking too.
    return std::nullopt;
}

std::string_view rawValue(NewAppDefaultBehavior behavior) {
    return json::enumName(behavior, newAppDefaultBehaviorNames);
}

std::optional<NewAppDefaultBehavior> newAppDefaultBehaviorFromRawValue(std::string_view rawValue) {
    for (const auto& [behavior, name] : newAppDefaultBehaviorNames)
        if (name == rawValue) return behavior;
    return std::nullopt;
}

}  // namespace harrowmet
