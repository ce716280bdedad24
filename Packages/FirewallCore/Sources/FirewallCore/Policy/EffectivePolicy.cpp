/*
 * Answers whether a lock shapes a resolved policy, and codes and hashes that policy. The codec
 * goes through the accessors and rebuilds the object with its constructor, since the members are
 * private and have no setters.
 */
#include "FirewallCore/Policy/EffectivePolicy.h"

#include <algorithm>

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

bool EffectivePolicy::hasForcedRestrictions() const {
    // The four checks match the places where the resolver records a lock. It never tags a
    // whitelist entry, a file rule or the default grant as forced, so these are not examined.
    if (network_.isForcedIsolated) return true;
    if (std::any_of(network_.blacklist.begin(), network_.blacklist.end(),
                    [](const Sourced<NetworkRule>& r) { return r.source == PolicySource::forced; }))
        return true;
    if (!file_.forcedRestrictions.empty()) return true;
    // True also when the forced value equals the application's own, because the resolver tags
    // equal strictness as forced.
    return childProcess_.source == PolicySource::forced;
}

Json JsonCodec<EffectivePolicy>::encode(const EffectivePolicy& v, JsonChannel channel) {
    Json out = Json::object();
    json::putOptional(out, "app", v.app(), channel);
    out["network"] = harrowmet::encode(v.network(), channel);
    out["file"] = harrowmet::encode(v.file(), channel);
    out["childProcess"] = harrowmet::encode(v.childProcess(), channel);
    return out;
}

EffectivePolicy JsonCodec<EffectivePolicy>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    auto app = json::optionalCodedField<AppIdentity>(j, "app", channel);
    EffectiveNetworkPolicy network = json::codedField<EffectiveNetworkPolicy>(j, "network", channel);
    EffectiveFilePolicy file = json::codedField<EffectiveFilePolicy>(j, "file", channel);
    auto childProcess = json::codedField<Sourced<ChildProcessPolicy>>(j, "childProcess", channel);
    return EffectivePolicy(std::move(app), std::move(network), std::move(file), childProcess);
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::EffectivePolicy>::operator()(const harrowmet::EffectivePolicy& p) const noexcept {
    return harrowmet::hashValues(p.app(), p.network(), p.file(), p.childProcess());
}
