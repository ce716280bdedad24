/*
 * Converts policy sections to and from their names through one table, so the two directions cannot
 * drift apart.
 */
#include "FirewallCore/Presets/PolicySection.h"

namespace harrowmet {

std::string_view rawValue(PolicySection section) { return json::enumName(section, policySectionNames); }

std::optional<PolicySection> policySectionFromRawValue(std::string_view rawValue) {
    for (const auto& [section, name] : policySectionNames)
        if (name == rawValue) return section;
    return std::nullopt;
}

}  // namespace harrowmet
