/*
 * Builds the text of an error once, at construction, so that what() can hand out a stored string
 * without allocating. Equality and hash rest on the case, status and detail, from which that text
 * is derived.
 */
#include "AIKit/Providers/AIError.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

AIError::AIError(Case c, int status, std::string detail) : case_(c), status_(status), detail_(std::move(detail)) {
    // A provider error with status 500 and detail "overloaded" reads "ai.error.provider 500:
    // overloaded". The status appears for that case only.
    message_ = std::string(userMessageKey());
    if (case_ == Case::providerMessage) message_ += " " + std::to_string(status_);
    if (!detail_.empty()) message_ += ": " + detail_;
}

std::string_view AIError::userMessageKey() const {
    // Has no default, so a compiler can warn when a new case lacks a key.
    switch (case_) {
        case Case::notConfigured: return "ai.error.notConfigured";
        case Case::missingAPIKey: return "ai.error.missingKey";
        case Case::unauthorized: return "ai.error.unauthorized";
        case Case::rateLimited: return "ai.error.rateLimited";
        case Case::network: return "ai.error.network";
        case Case::invalidResponse: return "ai.error.invalidResponse";
        case Case::truncated: return "ai.error.truncated";
        case Case::providerMessage: return "ai.error.provider";
        case Case::busy: return "ai.error.busy";
        case Case::keyStoreUnavailable: return "ai.error.keyStore";
        case Case::plainHTTPRefused: return "ai.baseURL.refused";
    }
    return "ai.error.provider";
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::AIError>::operator()(const harrowmet::AIError& e) const noexcept {
    // Must use the same fields as operator==, so that equal errors hash alike.
    return harrowmet::hashValues(static_cast<int>(e.errorCase()), e.status(), e.detail());
}
