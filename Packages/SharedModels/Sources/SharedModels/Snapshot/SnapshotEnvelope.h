#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "FirewallCore/Identity/ProcessIdentity.h"
#include "FirewallCore/Process/ProcessPolicyResolver.h"
#include "FirewallCore/Snapshot/PolicySnapshot.h"
#include "SharedModels/Settings/EnforcementSettings.h"

namespace harrowmet {

/// A compiled policy together with the options both services enforce it with: what the application
/// delivers over the socket and what the services keep in their disk cache.
struct SnapshotEnvelope {
    PolicySnapshot snapshot;
    EnforcementSettings settings;

    SnapshotEnvelope(PolicySnapshot snapshot, EnforcementSettings settings)
        : snapshot(std::move(snapshot)), settings(std::move(settings)) {}

    std::uint64_t version() const { return snapshot.version(); }

    /// Compact JSON {"settings": ..., "snapshot": ...} with every object's keys sorted and dates as
    /// seconds since 2001: the same envelope always gives the same bytes. The snapshot is written
    /// as text directly, never as a tree of the whole document. Throws what the JSON writer throws
    /// (text that is not UTF-8).
    std::string encoded() const;

    /// Reads encoded() text; both members are required. Every failure, text that is not JSON
    /// included, throws DecodeError; nothing partial comes back. Reads with simdjson's On-Demand
    /// parser (PolicySnapshotOnDemandReader for the snapshot) and ends as decodeBySaxEvents ends:
    /// the same envelope, or an error of the same kind.
    static SnapshotEnvelope decode(std::string_view data);
    /// The earlier reader, on the events of nlohmann's SAX parser with the snapshot read one entry at
    /// a time: the reference that decode() is tested and measured against. It takes a NUL byte for
    /// the end of the text and ignores what follows; decode() refuses anything after the document.
    static SnapshotEnvelope decodeBySaxEvents(std::string_view data);

    /// Whether the process belongs to a trusted (unmonitored) application whose trust no lock
    /// overrides: a lock on the trusted application or on the process's own application wins.
    bool isTrusted(const ProcessIdentity& process) const;

    /// Whether the event is trusted Apple platform activity, allowed without a policy decision and
    /// only counted: the setting is on, no application governs, the code (and the origin's, when
    /// there is one) is valid platform code, and no lock applies.
    bool isTrustedApple(const ProcessIdentity& process, const ProcessPolicyResolver::Attribution& attribution) const;

    friend bool operator==(const SnapshotEnvelope&, const SnapshotEnvelope&) = default;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::SnapshotEnvelope> {
    std::size_t operator()(const harrowmet::SnapshotEnvelope& e) const noexcept;
};
