/*
 * Carries the default grant and the rule list to and from JSON and hashes the same two members
 * that equality compares.
 */
#include "FirewallCore/File/GlobalFilePolicy.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

Json JsonCodec<GlobalFilePolicy>::encode(const GlobalFilePolicy& v, JsonChannel channel) {
    return Json{{"defaultGrant", JsonCodec<FileAccessGrant>::encode(v.defaultGrant, channel)},
                {"rules", json::encodeArray(v.rules, channel)}};
}

GlobalFilePolicy JsonCodec<GlobalFilePolicy>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    GlobalFilePolicy out;
    // The grant is not optional here, unlike in OwnFilePolicy, where an absent one falls back to
    // this policy's default.
    out.defaultGrant = json::codedField<FileAccessGrant>(j, "defaultGrant", channel);
    out.rules = json::field(j, "rules", [channel](const Json& v) { return json::codedArray<FileRule>(v, channel); });
    return out;
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::GlobalFilePolicy>::operator()(const harrowmet::GlobalFilePolicy& p) const noexcept {
    return harrowmet::hashValues(p.defaultGrant, p.rules);
}
