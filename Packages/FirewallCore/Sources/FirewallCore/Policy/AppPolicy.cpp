/*
 * Builds, queries, codes and hashes one application's own choices. Encoder and decoder share four
 * keys and hand the caller's channel on to each part, so a key renamed on one side must be renamed
 * on the other. A new member also needs a place in both, or a round trip loses it.
 */
#include "FirewallCore/Policy/AppPolicy.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

AppPolicy AppPolicy::followGlobal(const AppIdentity& for_) {
    return AppPolicy(for_, AppNetworkPolicy::followGlobal(), AppFilePolicy::followGlobal(),
                     AppChildProcessPolicy::followGlobal());
}

// A single section with its own settings is enough for false. The identity plays no part.
bool AppPolicy::followsGlobalEntirely() const {
    return network.source() == AppPolicySource::followGlobal && file.isFollowGlobal() && childProcess.isFollowGlobal();
}

Json JsonCodec<AppPolicy>::encode(const AppPolicy& v, JsonChannel channel) {
    Json out = Json::object();
    out["app"] = harrowmet::encode(v.app(), channel);
    out["network"] = harrowmet::encode(v.network, channel);
    out["file"] = harrowmet::encode(v.file, channel);
    out["childProcess"] = harrowmet::encode(v.childProcess, channel);
    return out;
}

AppPolicy JsonCodec<AppPolicy>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    // Named locals fix the order in which the fields are read; constructor arguments could be
    // evaluated in any order.
    AppIdentity app = json::codedField<AppIdentity>(j, "app", channel);
    AppNetworkPolicy network = json::codedField<AppNetworkPolicy>(j, "network", channel);
    AppFilePolicy file = json::codedField<AppFilePolicy>(j, "file", channel);
    AppChildProcessPolicy childProcess = json::codedField<AppChildProcessPolicy>(j, "childProcess", channel);
    return AppPolicy(std::move(app), std::move(network), std::move(file), childProcess);
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::AppPolicy>::operator()(const harrowmet::AppPolicy& p) const noexcept {
    return harrowmet::hashValues(p.app(), p.network, p.file, p.childProcess);
}
