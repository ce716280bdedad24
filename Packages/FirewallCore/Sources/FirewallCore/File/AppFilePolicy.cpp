/*
 * Stores the policy as one of two tagged JSON cases, reads it back and hashes it. The presence of
 * an own policy selects the case in encoding and hashing alike.
 */
#include "FirewallCore/File/AppFilePolicy.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

Json JsonCodec<AppFilePolicy>::encode(const AppFilePolicy& v, JsonChannel channel) {
    if (const OwnFilePolicy* own = v.ownPolicy())
        return json::tagged("own", Json{{"_0", JsonCodec<OwnFilePolicy>::encode(*own, channel)}});
    return json::tagged("followGlobal");
}

AppFilePolicy JsonCodec<AppFilePolicy>::decode(const Json& j, JsonChannel channel) {
    const json::TaggedCase c = json::readTagged(j, {"followGlobal", "own"});
    // Only two names are listed for reading, so what is not followGlobal is taken as own.
    if (c.name == "followGlobal") return AppFilePolicy::followGlobal();
    return json::withPath("own", [&] {
        return AppFilePolicy::own(json::codedField<OwnFilePolicy>(*c.payload, "_0", channel));
    });
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::AppFilePolicy>::operator()(const harrowmet::AppFilePolicy& p) const noexcept {
    // The leading 1 or 0 keeps the two cases apart.
    if (const auto* own = p.ownPolicy()) return harrowmet::hashValues(1, *own);
    return harrowmet::hashValues(0);
}
