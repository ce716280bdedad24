/*
 * Converts a health answer and its nested client state to JSON and back. The client state is an
 * object tagged with its case name, and only a failure carries a text as payload; the health
 * record puts it beside the snapshot version. encoded writes leniently, while decode goes through
 * the XPC payload reader.
 */
#include "SharedModels/IPC/ExtensionHealth.h"

#include "FirewallCore/Support/Hashing.h"
#include "SharedModels/IPC/XPCPayload.h"

namespace harrowmet {

namespace {

using Case = ExtensionHealth::Client::Case;

// Gives the names for both directions, but the list passed to readTagged repeats them: a new case
// needs an entry in both, and a branch in the switch.
constexpr std::pair<Case, std::string_view> caseNames[] = {
    {Case::running, "running"},           {Case::starting, "starting"}, {Case::notPermitted, "notPermitted"},
    {Case::notEntitled, "notEntitled"},   {Case::failed, "failed"},
};

}  // namespace

std::string_view caseName(Case c) { return json::enumName(c, caseNames); }

Json JsonCodec<ExtensionHealth::Client>::encode(const ExtensionHealth::Client& v, JsonChannel) {
    // A failure with the text "no access" becomes {"failed": {"_0": "no access"}}.
    if (v.kind() == Case::failed) return json::taggedUnlabelled("failed", v.failureDescription());
    return json::tagged(caseName(v.kind()));
}

ExtensionHealth::Client JsonCodec<ExtensionHealth::Client>::decode(const Json& j, JsonChannel) {
    const auto tag = json::readTagged(j, {"running", "starting", "notPermitted", "notEntitled", "failed"});
    // Only a placeholder: readTagged accepts just the five names listed, and caseNames holds the
    // same five, so the loop replaces it.
    Case c = Case::running;
    for (const auto& [candidate, name] : caseNames)
        if (name == tag.name) c = candidate;
    switch (c) {
        case Case::running: return ExtensionHealth::Client::running();
        case Case::starting: return ExtensionHealth::Client::starting();
        case Case::notPermitted: return ExtensionHealth::Client::notPermitted();
        case Case::notEntitled: return ExtensionHealth::Client::notEntitled();
        case Case::failed:
            // This is the one case whose payload is read here; for the other four the name alone
            // decides the result.
            return ExtensionHealth::Client::failed(
                json::withPath(tag.name, [&] { return json::stringField(*tag.payload, "_0"); }));
    }
    // Each enumerator returns inside the switch, so the loop's result cannot lead here.
    return ExtensionHealth::Client::running();
}

Json JsonCodec<ExtensionHealth>::encode(const ExtensionHealth& v, JsonChannel channel) {
    Json out = Json::object();
    out["snapshotVersion"] = v.snapshotVersion;
    out["client"] = harrowmet::encode(v.client, channel);
    return out;
}

ExtensionHealth JsonCodec<ExtensionHealth>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    const auto version = json::integerField<std::uint64_t>(j, "snapshotVersion");
    auto client = json::codedField<ExtensionHealth::Client>(j, "client", channel);
    return ExtensionHealth(version, std::move(client));
}

std::string ExtensionHealth::encoded() const {
    return json::dumpLenient(harrowmet::encode(*this, JsonChannel::xpc));
}

ExtensionHealth ExtensionHealth::decode(std::string_view data) { return xpc::decodePayload<ExtensionHealth>(data); }

}  // namespace harrowmet

std::size_t std::hash<harrowmet::ExtensionHealth::Client>::operator()(
    const harrowmet::ExtensionHealth::Client& c) const noexcept {
    // Hashes the two values that equality compares. Outside failed the text is empty, so the case
    // alone tells those clients apart.
    return harrowmet::hashValues(c.kind(), c.failureDescription());
}

std::size_t std::hash<harrowmet::ExtensionHealth>::operator()(const harrowmet::ExtensionHealth& h) const noexcept {
    return harrowmet::hashValues(h.snapshotVersion, h.client);
}
