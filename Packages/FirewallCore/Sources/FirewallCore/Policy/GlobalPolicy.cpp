/*
 * Supplies the starting global policy and codes and hashes global policies. Each section is coded
 * under its own key, and unlike in the forced policy the child-process value is always written.
 */
#include "FirewallCore/Policy/GlobalPolicy.h"

#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

// The parameter is unnamed because the result does not depend on it.
GlobalPolicy GlobalPolicy::productDefault(const FileAccessTemplates&) {
    // The mode and the grant alone decide here, as there are no rules to match.
    return GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {}, {}),
                        GlobalFilePolicy{FileAccessGrant::fullAccess, {}}, ChildProcessPolicy::followParent);
}

Json JsonCodec<GlobalPolicy>::encode(const GlobalPolicy& v, JsonChannel channel) {
    Json out = Json::object();
    out["network"] = harrowmet::encode(v.network, channel);
    out["file"] = harrowmet::encode(v.file, channel);
    out["childProcess"] = harrowmet::encode(v.childProcess, channel);
    return out;
}

GlobalPolicy JsonCodec<GlobalPolicy>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    NetworkPolicy network = json::codedField<NetworkPolicy>(j, "network", channel);
    GlobalFilePolicy file = json::codedField<GlobalFilePolicy>(j, "file", channel);
    // Read as a plain value: the global level is the last fallback, so it has no follow state.
    ChildProcessPolicy childProcess = json::codedField<ChildProcessPolicy>(j, "childProcess", channel);
    return GlobalPolicy(std::move(network), std::move(file), childProcess);
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::GlobalPolicy>::operator()(const harrowmet::GlobalPolicy& p) const noexcept {
    return harrowmet::hashValues(p.network, p.file, p.childProcess);
}
