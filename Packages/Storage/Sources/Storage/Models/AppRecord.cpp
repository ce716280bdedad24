#include "Storage/Models/AppRecord.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {
namespace {
// A "none" or "some" marker ahead of the value keeps hashing in step with equality.
void combineOptional(std::size_t& seed, const std::optional<std::string>& value) {
    hashCombine(seed, value.has_value());
    if (value) hashCombine(seed, *value);
}
}  // namespace
}  // namespace harrowmet

std::size_t std::hash<harrowmet::AppRecord>::operator()(const harrowmet::AppRecord& r) const noexcept {
    std::size_t seed = 0;
    harrowmet::hashCombine(seed, r.id());
    harrowmet::hashCombine(seed, r.identity().bundleIdentifier());
    harrowmet::combineOptional(seed, r.identity().teamIdentifier());
    harrowmet::combineOptional(seed, r.identity().signingIdentifier());
    harrowmet::combineOptional(seed, r.displayName);
    harrowmet::combineOptional(seed, r.path);
    harrowmet::hashCombine(seed, r.firstSeenAt());
    harrowmet::hashCombine(seed, r.lastSeenAt);
    return seed;
}
