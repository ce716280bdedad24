/*
 * Translates service kinds, statuses and message keys into text, and kinds and messages back
 * again. Each reverse lookup searches the same data as its forward one, so the two directions
 * cannot drift apart. The message functions share one table, built on first use and constant
 * afterwards.
 */
#include "Application/Enforcement/ExtensionStatus.h"

#include <map>

namespace harrowmet {

std::string_view rawValue(ExtensionKind kind) {
    switch (kind) {
        case ExtensionKind::networkFilter: return "com.qemtor.harrowmet.network";
        case ExtensionKind::endpointSecurity: return "com.qemtor.harrowmet.endpointsecurity";
    }
    // Reached only by a value outside the enumerators. With no default label, the compiler can
    // warn when a new kind lacks a case.
    return "";
}

std::optional<ExtensionKind> extensionKind(std::string_view identifier) {
    // The match is exact and case-sensitive, and a new kind is found only once it is listed in
    // allExtensionKinds too.
    for (ExtensionKind kind : allExtensionKinds)
        if (rawValue(kind) == identifier) return kind;
    return std::nullopt;
}

std::string_view ExtensionStatus::caseName() const {
    switch (case_) {
        case Case::unknown: return "unknown";
        case Case::notInstalled: return "notInstalled";
        case Case::installing: return "installing";
        case Case::needsUserApproval: return "needsUserApproval";
        case Case::installed: return "installed";
        case Case::requiresReboot: return "requiresReboot";
        case Case::pendingCapability: return "pendingCapability";
        case Case::active: return "active";
        case Case::versionMismatch: return "versionMismatch";
        case Case::failed: return "failed";
    }
    return "unknown";
}

namespace {

const std::map<std::string, std::string, std::less<>>& enforcementMessages() {
    // std::less<> lets find take a string_view without building a temporary string.
    static const std::map<std::string, std::string, std::less<>> texts = {
        {"enforcement.error.install", "The protection service could not be installed."},
        {"enforcement.error.missingEntitlement", "This build of Harrowmet may not install its protection services."},
        {"enforcement.error.notInApplications", "Harrowmet must be installed from its package to install its services."},
        {"enforcement.error.signature", "The protection service's files failed their integrity check."},
        {"enforcement.error.invalidConfiguration", "The protection service failed validation."},
        {"enforcement.error.systemPolicy", "System policy does not allow installing the protection service."},
        {"enforcement.error.filter", "The network filter could not be configured."},
        {"enforcement.error.filterInvalid", "The network filter configuration is invalid."},
        {"enforcement.error.filterDenied", "Permission to change the network filter was denied."},
    };
    return texts;
}

}  // namespace

std::string enforcementMessage(std::string_view key) {
    const auto found = enforcementMessages().find(key);
    // A key without an entry comes back as its own text, so a missing message shows up as the bare
    // key and not as an empty string.
    return found == enforcementMessages().end() ? std::string(key) : found->second;
}

std::optional<std::string> enforcementMessageKey(std::string_view message) {
    // A linear search for the exact sentence: "The network filter could not be configured." gives
    // enforcement.error.filter. Texts must stay distinct, or the first key in order wins.
    for (const auto& [key, text] : enforcementMessages())
        if (text == message) return key;
    return std::nullopt;
}

std::vector<std::string> enforcementMessageKeys() {
    std::vector<std::string> keys;
    // Keys come out in the map's sorted order, not as written above: enforcement.error.filter is
    // first, then filterDenied.
    for (const auto& [key, text] : enforcementMessages()) keys.push_back(key);
    return keys;
}

}  // namespace harrowmet
