/*
 * Builds fixed test data in layers: two application identities go into a policy catalog, the
 * catalog is compiled into a snapshot, and the snapshot is joined with enforcement settings in an
 * envelope. Apart from that chain, a process description with ready defaults turns into a process
 * identity, which a test ties to an application by giving its bundle and team. The time stamp is
 * an argument rather than a clock reading, so repeated calls describe the same moment.
 */
#pragma once

// Small snapshots and settings for the envelope, cache and holder tests: a trusted application, a
// locked one, and processes that belong to them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FirewallCore/Policy/PolicyCatalog.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "SharedModels/Snapshot/SnapshotEnvelope.h"

namespace harrowmet::testing {

inline const AppIdentity trustedApp{"com.example.trusted", std::string("TEAM1"), std::nullopt};
inline const AppIdentity lockedApp{"com.example.locked", std::string("TEAM2"), std::nullopt};

/// Both applications follow the global policy; the locked one carries a forced isolation.
inline PolicySnapshot makeSnapshot(std::uint64_t version, double generatedAt = 1'750'000'000.25) {
    PolicyCatalog::AppPolicies apps;
    apps.emplace(trustedApp, AppPolicy::followGlobal(trustedApp));
    apps.emplace(lockedApp, AppPolicy::followGlobal(lockedApp));
    PolicyCatalog::ForcedPolicies locks;
    locks.emplace(lockedApp, ForcedPolicy(ForcedNetworkPolicy(true, {}), ForcedFilePolicy()));
    // The global rules allow by default, so the forced entry above is what sets the locked
    // application apart from the trusted one.
    const PolicyCatalog catalog(GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {}, {}),
                                             GlobalFilePolicy{FileAccessGrant::fullAccess, {}},
                                             ChildProcessPolicy::followParent),
                                std::move(apps), ForcedPolicy::none(), std::move(locks));
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    return compiler.compile(catalog, version, Date::fromSecondsSince1970(generatedAt));
}

inline EnforcementSettings makeSettings(std::vector<MonitoringExclusion> excluded = {}, bool trustsAndHidesApple = true) {
    return EnforcementSettings(15, NetworkVerdict::block, true, std::move(excluded), trustsAndHidesApple);
}

inline SnapshotEnvelope makeEnvelope(std::uint64_t version) {
    return SnapshotEnvelope(makeSnapshot(version),
                            makeSettings({MonitoringExclusion(trustedApp, FilePath("/opt/trusted"))}));
}

struct ProcessSpec {
    std::string executable = "/usr/bin/tool";
    std::optional<std::string> bundle;
    std::optional<std::string> team;
    bool platform = false;
    std::int32_t parent = 1;

    ProcessIdentity make(std::int32_t pid = 100) const {
        // The `platform` flag picks the code identity here and is also passed on below, so the two
        // agree.
        const CodeIdentity code = platform ? CodeIdentity(SignerType::platform, true) : CodeIdentity::unknown;
        // The one `bundle` value fills two neighbouring arguments, so a spec cannot make them
        // differ.
        return ProcessIdentity(pid, parent, FilePath(executable), bundle, bundle, team, platform, code, std::nullopt,
                               std::nullopt, std::nullopt);
    }
};

}  // namespace harrowmet::testing
