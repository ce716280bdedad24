#pragma once

#include <set>
#include <string>

namespace harrowmet {

/// Every localisation key the settings page (its form, proxy bridge and trusted applications
/// sections and the rules import confirmation) can show.
void addSettingsLocalizationKeys(std::set<std::string>& keys);

}  // namespace harrowmet
