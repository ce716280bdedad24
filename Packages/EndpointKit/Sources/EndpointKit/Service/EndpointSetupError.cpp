/*
 * Maps a failure to open the kernel event client to what the service needs from it: a text for the
 * log, a state for health and the choice between retrying and giving up. All three are decided by
 * `kind`, except that a non-empty `detail` replaces the text.
 */
#include "EndpointKit/Service/EndpointSetupError.h"

namespace harrowmet {

std::string EndpointSetupError::description() const {
    if (!detail.empty()) return detail;
    switch (kind) {
        case Kind::missingEntitlement: return "missing privilege for the kernel event client";
        case Kind::notPermitted: return "kernel event client not permitted (needs root)";
        case Kind::invalidArgument: return "invalid argument";
        case Kind::tooManyClients: return "too many kernel event clients";
        case Kind::internal: return "internal kernel event client error";
        case Kind::subscribeFailed: return "subscribing to kernel events failed";
        case Kind::unknown: break;
    }
    // Only this text carries the number: code 0 gives "unknown kernel event client error 0".
    return "unknown kernel event client error " + std::to_string(code);
}

ExtensionHealth::Client EndpointSetupError::healthState() const {
    switch (kind) {
        case Kind::missingEntitlement: return ExtensionHealth::Client::notEntitled();
        case Kind::notPermitted: return ExtensionHealth::Client::notPermitted();
        // Every other kind shares one state and is told apart by its text, including any `detail`.
        default: return ExtensionHealth::Client::failed(description());
    }
}

bool EndpointSetupError::isRetryable() const {
    switch (kind) {
        case Kind::notPermitted:
        case Kind::tooManyClients:
        case Kind::internal:
        case Kind::unknown: return true;
        case Kind::missingEntitlement:
        case Kind::invalidArgument:
        case Kind::subscribeFailed: return false;
    }
    // Reached only by a value outside the enumeration, which counts as final.
    return false;
}

EndpointSourceFactory unavailableEndpointSource() {
    return [] {
        return EndpointSourceResult(
            EndpointSetupError::of(EndpointSetupError::Kind::internal, "no kernel event source in this build"));
    };
}

}  // namespace harrowmet
