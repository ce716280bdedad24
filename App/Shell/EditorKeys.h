#pragma once

#include <set>
#include <string>

namespace harrowmet {

/// Every localisation key the policy editors, their sheets and the global defaults pages show.
void addPolicyEditorKeys(std::set<std::string>& keys);

}  // namespace harrowmet
