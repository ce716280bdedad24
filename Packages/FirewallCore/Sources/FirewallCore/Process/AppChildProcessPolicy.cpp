/*
 * Writes the setting as a tagged JSON case and reads it back; an own policy travels under "_0"
 * through the ChildProcessPolicy codec, while followGlobal carries no value.
 */
#include "FirewallCore/Process/AppChildProcessPolicy.h"

namespace harrowmet {

Json JsonCodec<AppChildProcessPolicy>::encode(const AppChildProcessPolicy& v, JsonChannel channel) {
    if (const auto own = v.ownValue())
        return json::tagged("own", Json{{"_0", JsonCodec<ChildProcessPolicy>::encode(*own, channel)}});
    return json::tagged("followGlobal");
}

AppChildProcessPolicy JsonCodec<AppChildProcessPolicy>::decode(const Json& j, JsonChannel channel) {
    const json::TaggedCase c = json::readTagged(j, {"followGlobal", "own"});
    if (c.name == "followGlobal") return AppChildProcessPolicy::followGlobal();
    // Of the two names given to readTagged, own is the one left here.
    return json::withPath("own", [&] {
        return AppChildProcessPolicy::own(json::codedField<ChildProcessPolicy>(*c.payload, "_0", channel));
    });
}

}  // namespace harrowmet
