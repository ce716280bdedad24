/*
 * Decides whether a rule applies to a request at a given moment, and defines the rule's equality,
 * JSON form and hash. Matching runs through the overload for a prepared request; the other one
 * prepares its argument and forwards. Equality and hash both treat notes by canonical equivalence,
 * so the two must change together.
 */
#include "FirewallCore/Network/NetworkRule.h"

#include "FirewallCore/Support/Text.h"

namespace harrowmet {

// Prepares the request for this one call; to test many rules against one request, prepare it once
// and use the other overload.
bool NetworkRule::matches(const NetworkAccessRequest& request, Date at) const {
    const PreparedNetworkRequest prepared(request);
    return matches(prepared, at);
}

bool NetworkRule::matches(const PreparedNetworkRequest& prepared, Date at) const {
    const NetworkAccessRequest& request = prepared.request();
    if (!isActive(at)) return false;
    // The wildcard works on the rule's side only: a rule for one transport refuses a request whose
    // transport differs in any way.
    if (transport != NetworkProtocol::any && transport != request.transport) return false;
    if (direction != NetworkDirection::any && direction != request.direction) return false;
    if (!port.matches(request.remotePort)) return false;
    return host.matches(prepared);
}

bool operator==(const NetworkRule& a, const NetworkRule& b) {
    // Checked first, so that on the next line a present note in a means b has one to read too.
    if (a.note.has_value() != b.note.has_value()) return false;
    if (a.note && !text::canonicallyEqual(*a.note, *b.note)) return false;
    return a.id == b.id && a.host == b.host && a.port == b.port && a.transport == b.transport &&
           a.direction == b.direction && a.isEnabled == b.isEnabled && a.expiresAt == b.expiresAt;
}

Json JsonCodec<NetworkRule>::encode(const NetworkRule& v, JsonChannel channel) {
    Json out = Json::object();
    out["id"] = json::encodeUuid(v.id);
    out["host"] = JsonCodec<HostMatcher>::encode(v.host, channel);
    out["port"] = JsonCodec<PortMatcher>::encode(v.port, channel);
    out["transport"] = JsonCodec<NetworkProtocol>::encode(v.transport, channel);
    out["direction"] = JsonCodec<NetworkDirection>::encode(v.direction, channel);
    // An absent note gets no key at all, which keeps it distinct from an empty one after reading
    // back.
    if (v.note) out["note"] = *v.note;
    out["isEnabled"] = v.isEnabled;
    if (v.expiresAt) out["expiresAt"] = json::encodeDate(*v.expiresAt, channel);
    return out;
}

NetworkRule JsonCodec<NetworkRule>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    const Uuid id = json::field(j, "id", json::readUuid);
    HostMatcher host = json::codedField<HostMatcher>(j, "host", channel);
    const PortMatcher port = json::codedField<PortMatcher>(j, "port", channel);
    const auto transport = json::codedField<NetworkProtocol>(j, "transport", channel);
    const auto direction = json::codedField<NetworkDirection>(j, "direction", channel);
    auto note = json::optionalStringField(j, "note");
    const bool isEnabled = json::optionalField(j, "isEnabled", json::readBool).value_or(true);
    const auto expiresAt = json::optionalField(j, "expiresAt", [channel](const Json& v) { return json::readDate(v, channel); });
    return NetworkRule(id, std::move(host), port, transport, direction, std::move(note), isEnabled, expiresAt);
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::NetworkRule>::operator()(const harrowmet::NetworkRule& r) const noexcept {
    std::size_t seed = harrowmet::hashValues(r.id, r.host, r.port, r.transport, r.direction);
    harrowmet::hashCombine(seed, r.note.has_value());
    // Equal notes may differ in bytes, such as é as one scalar or as e plus a combining accent, so
    // hashing the raw string would break the match with equality.
    if (r.note) harrowmet::hashCombine(seed, harrowmet::text::canonicalHash(*r.note));
    harrowmet::hashCombine(seed, r.isEnabled);
    harrowmet::hashCombine(seed, r.expiresAt);
    return seed;
}
