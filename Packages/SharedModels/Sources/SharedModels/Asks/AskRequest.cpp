/*
 * Maps an ask between its record and a flat JSON object, infers the kind when the request carries
 * none, and hashes the record. encode and decode name the same thirteen keys, so a new field has
 * to be added to both, to the constructor call in decode and to the hash.
 */
#include "SharedModels/Asks/AskRequest.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

AskKind AskRequest::resolvedKind() const {
    if (kind) return *kind;
    // The whole || expression is the condition. A request with only a filePath and no kind gives
    // processLaunch, so the sender of a file ask has to set kind.
    return remoteDomain || remoteAddress ? AskKind::network : AskKind::processLaunch;
}

namespace {

// An empty text counts as present and is written as ""; only an absent one leaves the key out.
void putText(Json& out, const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
}

}  // namespace

Json JsonCodec<AskRequest>::encode(const AskRequest& v, JsonChannel channel) {
    Json out = Json::object();
    putText(out, "bundleIdentifier", v.bundleIdentifier);
    putText(out, "teamIdentifier", v.teamIdentifier);
    putText(out, "remoteDomain", v.remoteDomain);
    putText(out, "remoteAddress", v.remoteAddress);
    if (v.remotePort) out["remotePort"] = *v.remotePort;
    out["transport"] = harrowmet::encode(v.transport, channel);
    out["direction"] = harrowmet::encode(v.direction, channel);
    json::putOptional(out, "kind", v.kind, channel);
    putText(out, "childDescription", v.childDescription);
    putText(out, "filePath", v.filePath);
    // An explicit false is written too, which keeps it distinct from a flag that was not given.
    if (v.fileIncludesSubpaths) out["fileIncludesSubpaths"] = *v.fileIncludesSubpaths;
    putText(out, "accessedPath", v.accessedPath);
    json::putOptional(out, "fileOperations", v.fileOperations, channel);
    return out;
}

AskRequest JsonCodec<AskRequest>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    auto bundleIdentifier = json::optionalStringField(j, "bundleIdentifier");
    auto teamIdentifier = json::optionalStringField(j, "teamIdentifier");
    auto remoteDomain = json::optionalStringField(j, "remoteDomain");
    auto remoteAddress = json::optionalStringField(j, "remoteAddress");
    const auto remotePort = json::optionalField(j, "remotePort", json::readInteger<std::uint16_t>);
    const auto transport = json::codedField<NetworkProtocol>(j, "transport", channel);
    const auto direction = json::codedField<NetworkDirection>(j, "direction", channel);
    const auto kind = json::optionalCodedField<AskKind>(j, "kind", channel);
    auto childDescription = json::optionalStringField(j, "childDescription");
    auto filePath = json::optionalStringField(j, "filePath");
    const auto fileIncludesSubpaths = json::optionalField(j, "fileIncludesSubpaths", json::readBool);
    auto accessedPath = json::optionalStringField(j, "accessedPath");
    const auto fileOperations = json::optionalCodedField<FileOperationSet>(j, "fileOperations", channel);
    // Seven of these arguments share the optional text type, so swapping two would still compile;
    // the order must follow the constructor.
    return AskRequest(std::move(bundleIdentifier), std::move(teamIdentifier), std::move(remoteDomain),
                      std::move(remoteAddress), remotePort, transport, direction, kind, std::move(childDescription),
                      std::move(filePath), fileIncludesSubpaths, std::move(accessedPath), fileOperations);
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::AskRequest>::operator()(const harrowmet::AskRequest& r) const noexcept {
    // Takes the same fields as the defaulted equality, so equal requests hash equally. kind goes
    // in as stored, not as resolved: an absent kind and an explicit network are different requests
    // even when both resolve to network.
    return harrowmet::hashValues(r.bundleIdentifier, r.teamIdentifier, r.remoteDomain, r.remoteAddress, r.remotePort,
                                 r.transport, r.direction, r.kind, r.childDescription, r.filePath,
                                 r.fileIncludesSubpaths, r.accessedPath, r.fileOperations);
}
