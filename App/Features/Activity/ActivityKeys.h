#pragma once

#include <set>
#include <string>

namespace harrowmet {

/// Every localisation key the ask prompt and the activity screens can show.
std::set<std::string> activityLocalizationKeys();

}  // namespace harrowmet
