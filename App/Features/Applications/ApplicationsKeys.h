#pragma once

#include <set>
#include <string>

namespace harrowmet {

/// Every localisation key the applications screens (list, rows, sheets, triage, the application's
/// page and its child-process page) can show.
void addApplicationsLocalizationKeys(std::set<std::string>& keys);

}  // namespace harrowmet
