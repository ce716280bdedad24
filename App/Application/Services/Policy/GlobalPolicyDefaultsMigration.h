#pragma once

#include <optional>

#include "FirewallCore/Policy/GlobalPolicy.h"
#include "FirewallCore/Policy/PolicyCatalog.h"
#include "FirewallCore/Presets/FileAccessTemplates.h"
#include "Platform/Concurrency/Task.h"
#include "Storage/Repositories/PolicyRepository.h"
#include "Storage/Repositories/SettingsRepository.h"

namespace harrowmet {

/// Earlier versions seeded six global file rules that deny all access to the user's sensitive folders.
/// This removes them once per installation from the stored global policy, whoever entered them: a rule
/// goes when its path, its subpath flag and its allowed operations equal those of a seeded rule (asked
/// operations, identifier and note play no part).
namespace GlobalPolicyDefaultsMigration {

/// The global policy without the seeded denies, or none when it holds none. Everything else of the
/// policy, the order of the kept rules included, is unchanged.
std::optional<GlobalPolicy> removingSeededSensitiveDenies(const GlobalPolicy& from, const FileAccessTemplates& templates);

/// The start-up step, after the catalog is loaded and the product defaults seeded: unless
/// "bootstrap.hasRemovedSeededGlobalDenies" is true (an unreadable flag counts as not set), removes the denies from `catalog`'s global
/// policy, saves it and logs so, then sets the flag (also when nothing was removed). A failed save
/// is thrown and leaves the flag unset, so the next start tries again.
Task<void> runOnce(PolicyCatalog& catalog, PolicyRepository& policies, SettingsRepository& settings,
                   FileAccessTemplates templates);

}  // namespace GlobalPolicyDefaultsMigration

}  // namespace harrowmet
