#include "Application/Services/Activity/PendingAsk.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

namespace {

/// `|` separates the fields and `\` escapes; an absent text and an empty one differ.
void appendField(std::string& key, const std::optional<std::string>& text) {
    key += '|';
    if (!text) {
        key += '-';
        return;
    }
    key += '=';
    for (char c : *text) {
        if (c == '|' || c == '\\') key += '\\';
        key += c;
    }
}

}  // namespace

std::string PendingAsk::coalescingKey(const AskRequest& request) {
    std::string key;
    key.reserve(64);
    switch (request.resolvedKind()) {
        case AskKind::processLaunch:
            key += "launch";
            appendField(key, request.bundleIdentifier);
            appendField(key, request.teamIdentifier);
            appendField(key, request.childDescription);
            break;
        case AskKind::fileAccess:
            key += "file";
            appendField(key, request.bundleIdentifier);
            appendField(key, request.teamIdentifier);
            // Without a governing application the identifier is only a signing identifier, which
            // programs may share: the accessing executable tells them apart.
            appendField(key, request.childDescription);
            appendField(key, request.filePath);
            key += '|';
            key += std::to_string(request.fileOperations ? request.fileOperations->rawValue : 0);
            break;
        case AskKind::network:
            key += "network";
            appendField(key, request.bundleIdentifier);
            appendField(key, request.teamIdentifier);
            appendField(key, request.remoteDomain ? request.remoteDomain : request.remoteAddress);
            break;
    }
    return key;
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::PendingAsk>::operator()(const harrowmet::PendingAsk& a) const noexcept {
    return harrowmet::hashValues(a.id, a.request, a.receivedAt, a.expiresAt);
}
