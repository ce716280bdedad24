/*
 * Converts policies to names and back through one table, which the JSON decoder shares.
 */
#include "FirewallCore/Process/ChildProcessPolicy.h"

namespace harrowmet {

std::string_view rawValue(ChildProcessPolicy policy) { return json::enumName(policy, childProcessPolicyNames); }

std::optional<ChildProcessPolicy> childProcessPolicyFromRawValue(std::string_view rawValue) {
    // "ask" finds its case; "Ask" finds none.
    for (const auto& [policy, name] : childProcessPolicyNames)
        if (name == rawValue) return policy;
    return std::nullopt;
}

}  // namespace harrowmet
