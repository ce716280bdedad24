/*
 * Compares and hashes requests field by field, treating the domain as Unicode text rather than
 * bytes, and caches the normalised domain for a prepared request.
 */
#include "FirewallCore/Network/NetworkAccessRequest.h"

#include "FirewallCore/Network/DomainName.h"

#include "FirewallCore/Support/Text.h"

namespace harrowmet {

bool operator==(const NetworkAccessRequest& a, const NetworkAccessRequest& b) {
    // Checked first so that both domains can be dereferenced below.
    if (a.remoteDomain.has_value() != b.remoteDomain.has_value()) return false;
    if (a.remoteDomain && !text::canonicallyEqual(*a.remoteDomain, *b.remoteDomain)) return false;
    return a.remoteAddress == b.remoteAddress && a.remotePort == b.remotePort && a.transport == b.transport &&
           a.direction == b.direction && a.isNameResolution == b.isNameResolution;
}

std::size_t NetworkAccessRequest::hash() const noexcept {
    std::size_t seed = 0;
    hashCombine(seed, remoteDomain.has_value());
    // Must be the canonical hash: equal requests may hold different bytes.
    if (remoteDomain) hashCombine(seed, text::canonicalHash(*remoteDomain));
    hashCombine(seed, remoteAddress);
    hashCombine(seed, remotePort);
    hashCombine(seed, transport);
    hashCombine(seed, direction);
    hashCombine(seed, isNameResolution);
    return seed;
}

const std::string* PreparedNetworkRequest::normalizedDomain() const {
    if (!request_.remoteDomain) return nullptr;
    // Filled on the first call; the returned pointer refers into this object and must not outlive
    // it.
    if (!normalized_) normalized_ = DomainName::normalize(*request_.remoteDomain);
    return &*normalized_;
}

}  // namespace harrowmet
