#pragma once

// What the proxy bridge enforces, taken from the latest policy snapshot: the applications with a
// known path and their effective network policies, the paths the global block rules leave alone,
// and the global block rules.

#include <optional>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Application/Services/ProxyBridge/ProxyBridgeModels.h"

namespace harrowmet {

/// Three empty lists without a policy store or registry; none before the first snapshot. Trusted
/// applications without forced restrictions are left out of `apps` and opted out of the global
/// rules; `exclusions` may be null (then nothing counts as trusted).
std::optional<ProxyEnforcementInput> proxyEnforcementInput(const PolicyStore* policyStore,
                                                           const ApplicationRegistry* registry,
                                                           const MonitoringExclusions* exclusions);

}  // namespace harrowmet
