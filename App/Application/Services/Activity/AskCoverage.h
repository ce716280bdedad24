#pragma once

#include "FirewallCore/Policy/PolicyCatalog.h"
#include "SharedModels/Settings/EnforcementSettings.h"

namespace harrowmet {

/// Whether the user's rules can lead to asks at all, and whether to warn that asks are let through
/// unanswered while the application is not running (the services then apply the fallback verdict).
namespace AskCoverage {

/// Some part of the catalog can ask: a network mode that asks on new addresses, a child-process
/// policy of ask, or a file grant or rule with operations to ask about; in the global policy or in
/// an application's own sections. Locks are not looked at: they never ask.
bool usesAsking(const PolicyCatalog& catalog);

/// The catalog asks, unanswered asks are allowed, and the application does not start at login.
bool isWarningNeeded(const PolicyCatalog& catalog, const EnforcementSettings& settings, bool launchesAtLogin);

}  // namespace AskCoverage

}  // namespace harrowmet
