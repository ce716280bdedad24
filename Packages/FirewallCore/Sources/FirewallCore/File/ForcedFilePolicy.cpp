/*
 * Joins lists of restrictions and carries them to and from JSON, with list order and repetitions
 * counting in equality.
 */
#include "FirewallCore/File/ForcedFilePolicy.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

const ForcedFilePolicy& ForcedFilePolicy::none() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const ForcedFilePolicy value;
    return value;
}

ForcedFilePolicy ForcedFilePolicy::merging(const ForcedFilePolicy& other) const {
    ForcedFilePolicy out(restrictions);
    // Appends to a copy, so a policy can be merged with itself. Merging [A, B] with [B, C] gives
    // [A, B, B, C].
    out.restrictions.insert(out.restrictions.end(), other.restrictions.begin(), other.restrictions.end());
    return out;
}

Json JsonCodec<ForcedFilePolicy>::encode(const ForcedFilePolicy& v, JsonChannel channel) {
    return Json{{"restrictions", json::encodeArray(v.restrictions, channel)}};
}

ForcedFilePolicy JsonCodec<ForcedFilePolicy>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    return ForcedFilePolicy(json::field(
        j, "restrictions", [channel](const Json& v) { return json::codedArray<ForcedFileRestriction>(v, channel); }));
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::ForcedFilePolicy>::operator()(const harrowmet::ForcedFilePolicy& p) const noexcept {
    return harrowmet::hashValues(p.restrictions);
}
