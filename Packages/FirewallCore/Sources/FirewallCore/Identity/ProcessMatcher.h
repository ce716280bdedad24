#pragma once

#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Identity/ProcessIdentity.h"

namespace harrowmet {

/// Whether a process belongs to an application identity.
struct ProcessMatcher {
    /// An executable-path identity matches by its exact path only (case counts); otherwise the signing identifier
    /// (or, without one, the bundle identifier) must match, and the team when the identity names one.
    static bool process(const ProcessIdentity& process, const AppIdentity& belongsTo);
};

}  // namespace harrowmet
