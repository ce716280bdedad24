// The envelope's reader on simdjson's On-Demand parser: what the services use.
#include "FirewallCore/Snapshot/PolicySnapshotOnDemandReader.h"
#include "FirewallCore/Support/OnDemandJson.h"
#include "SharedModels/Snapshot/SnapshotEnvelope.h"

namespace harrowmet {

namespace od = ondemand::od;

SnapshotEnvelope SnapshotEnvelope::decode(std::string_view data) {
    constexpr JsonChannel channel = JsonChannel::xpc;
    // Each service decodes every envelope on one thread: the padded copy and the parser's index stay
    // for the next one instead of being allocated and faulted in afresh for megabytes each time.
    thread_local ondemand::DocumentBuffers buffers;
    // The reader keeps the last envelope's distinct rule texts and their values: a service is sent
    // snapshot after snapshot that differ in a few rules, and decodes only those.
    thread_local PolicySnapshotOnDemandReader snapshotReader(channel, PolicySnapshotOnDemandReader::KeepingTexts{});
    return ondemand::readDocument(buffers, data, [](od::value* root, od::json_type type) {
        if (type != od::json_type::object) {
            if (root) ondemand::skip(*root);
            throw DecodeError::typeMismatch("Expected to decode an envelope object but found another value instead.");
        }
        ondemand::Member<PolicySnapshot> snapshot;
        ondemand::Member<Json> settings;
        ondemand::forEachMember(ondemand::check(root->get_object()), [&](std::string_view name, od::value& v) {
            if (name == "snapshot")
                snapshot.read(name, v, [&](od::value& e) { return snapshotReader.read(e); });
            else if (name == "settings")
                settings.read(name, v, [](od::value& e) { return ondemand::tree(e); });
            else
                return false;
            return true;
        });
        // Both members must be there before either is looked at; then the settings come first.
        snapshot.require("snapshot");
        const Json settingsTree = std::move(settings).take("settings");
        EnforcementSettings decodedSettings =
            json::withPath("settings", [&] { return harrowmet::decode<EnforcementSettings>(settingsTree, channel); });
        return SnapshotEnvelope(std::move(snapshot).take("snapshot"), std::move(decodedSettings));
    });
}

}  // namespace harrowmet
