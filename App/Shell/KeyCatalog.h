#pragma once

#include <set>
#include <string>

namespace harrowmet {

/// Every localisation key the window's models and views can produce, gathered from the models over
/// every case they handle. The translations must hold each one.
std::set<std::string> allLocalizationKeys();

}  // namespace harrowmet
