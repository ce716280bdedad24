/*
 * Searches a policy catalog for anything that can raise an ask, and combines the result with the
 * fallback verdict and the login setting to decide on a warning. The global sections are looked at
 * before the applications' own, and the search stops at the first hit.
 */
#include "Application/Services/Activity/AskCoverage.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace harrowmet::AskCoverage {

namespace {

bool asksForFiles(const std::optional<FileAccessGrant>& grant, const std::vector<FileRule>& rules) {
    if (grant && !grant->askOperations().isEmpty()) return true;
    return std::any_of(rules.begin(), rules.end(),
                       [](const FileRule& rule) { return !rule.grant.askOperations().isEmpty(); });
}

bool asks(const AppPolicy& policy) {
    // A null pointer means there is no own section to look at here; usesAsking has already tested
    // the global one.
    if (const OwnNetworkPolicy* network = policy.network.ownPolicy();
        network && network->mode == NetworkMode::askOnNewAddress)
        return true;
    if (policy.childProcess.ownValue() == ChildProcessPolicy::ask) return true;
    if (const OwnFilePolicy* file = policy.file.ownPolicy(); file && asksForFiles(file->defaultGrant, file->rules))
        return true;
    return false;
}

}  // namespace

bool usesAsking(const PolicyCatalog& catalog) {
    if (catalog.global.network.mode == NetworkMode::askOnNewAddress) return true;
    if (catalog.global.childProcess == ChildProcessPolicy::ask) return true;
    if (asksForFiles(catalog.global.file.defaultGrant, catalog.global.file.rules)) return true;
    return std::any_of(catalog.apps.begin(), catalog.apps.end(), [](const auto& entry) { return asks(entry.second); });
}

bool isWarningNeeded(const PolicyCatalog& catalog, const EnforcementSettings& settings, bool launchesAtLogin) {
    // The two cheap tests come first, so the catalog is searched only when its answer still
    // matters.
    return settings.askFallbackVerdict == NetworkVerdict::allow && !launchesAtLogin && usesAsking(catalog);
}

}  // namespace harrowmet::AskCoverage
