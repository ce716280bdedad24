/*
 * Holds the decisions on build numbers and request answers as functions without state of their
 * own. Build texts are cut into numbers and compared position by position, and that order decides
 * whether an existing service is replaced, kept or reported as a mismatch. Result and error codes
 * map to statuses, with failure texts looked up by message key.
 */
#include "Application/Enforcement/SystemExtensionOutcome.h"

#include <vector>

#include "Application/Support/LenientNumber.h"

namespace harrowmet::SystemExtensionOutcome {

namespace {

// "1..2" gives {1, 2}. For "1.2" start goes 0, 2, 4 and the loop ends as 4 is past the length 3;
// an empty text gives no pieces.
std::vector<std::int64_t> pieces(std::string_view text) {
    std::vector<std::int64_t> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) dot = text.size();
        if (dot > start) out.push_back(signedDecimalOrZero(text.substr(start, dot - start)));
        start = dot + 1;
    }
    return out;
}

ExtensionStatus failedWith(std::string_view key) { return ExtensionStatus::failed(enforcementMessage(key)); }

}  // namespace

// "1.10" is above "1.9" because 10 > 9 as numbers, and "1.2" equals "1.2.0" because the missing
// position reads 0.
Order compare(std::string_view a, std::string_view b) {
    const std::vector<std::int64_t> left = pieces(a);
    const std::vector<std::int64_t> right = pieces(b);
    const std::size_t length = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < length; ++i) {
        const std::int64_t l = i < left.size() ? left[i] : 0;
        const std::int64_t r = i < right.size() ? right[i] : 0;
        if (l != r) return l < r ? Order::ascending : Order::descending;
    }
    return Order::same;
}

// An existing build above the bundled one is not downgraded. An equal build is kept just for a
// running network filter; in the other cases it is replaced.
Replacement replacement(std::string_view existingVersion, std::string_view bundledVersion, ExtensionKind kind,
                        bool existingIsRunning) {
    const Order order = compare(existingVersion, bundledVersion);
    if (order == Order::descending) return Replacement::versionMismatch;
    if (order == Order::same && kind == ExtensionKind::networkFilter && existingIsRunning) return Replacement::keep;
    return Replacement::replace;
}

ExtensionStatus statusForResult(std::int64_t result) {
    return result == 1 ? ExtensionStatus::requiresReboot() : ExtensionStatus::installed();
}

ExtensionStatus statusForError(const SystemExtensionError& error) {
    if (error.domain != SystemExtensionError::requestDomain) return failedWith("enforcement.error.install");
    switch (error.code) {
        case 2: return failedWith("enforcement.error.missingEntitlement");
        case 3: return failedWith("enforcement.error.notInApplications");
        case 8: return failedWith("enforcement.error.signature");
        case 9: return failedWith("enforcement.error.invalidConfiguration");
        case 10: return failedWith("enforcement.error.systemPolicy");
        // Both codes end as a plain "not installed", not as a failure with a message.
        case 11:
        case 12: return ExtensionStatus::notInstalled();
        case 13: return ExtensionStatus::needsUserApproval();
        default: return failedWith("enforcement.error.install");
    }
}

ExtensionStatus statusForError(const SystemExtensionError& error, const ExtensionStatus& current) {
    if (error.domain == SystemExtensionError::requestDomain && error.code == SystemExtensionError::requestCanceled &&
        current.is(ExtensionStatus::Case::versionMismatch))
        return current;
    return statusForError(error);
}

// Compares text, not order: "1.2" against "1.2.0" asks for activation although compare calls them
// the same. An unknown activated build counts as different.
bool needsActivationForBundledBuild(const std::optional<std::string>& activatedBuild, std::string_view bundledBuild,
                                    bool isEnforcing) {
    return isEnforcing && !bundledBuild.empty() && (!activatedBuild || *activatedBuild != bundledBuild);
}

}  // namespace harrowmet::SystemExtensionOutcome
