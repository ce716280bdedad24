/*
 * Builds small policy values from a few plain arguments, with one home folder and one team name
 * throughout so that the parts fit together. Rules go into application policies, and
 * `defaultCompiler` turns a catalog into a snapshot.
 */
#pragma once

#include <optional>
#include <string>

#include "FirewallCore/File/FileRule.h"
#include "FirewallCore/Network/DomainName.h"
#include "FirewallCore/Network/HostMatcher.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Policy/PolicyCatalog.h"
#include "FirewallCore/Presets/FileAccessTemplates.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "FirewallCore/Support/Uuid.h"

namespace harrowmet::testing {

inline FileAccessTemplates aliceTemplates() { return FileAccessTemplates(FilePath("/home/alice")); }

inline PolicyCompiler defaultCompiler() {
    return PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_));
}

// Equal names give equal identities: "app" becomes "com.example.app" of team "TEAM1".
inline AppIdentity appIdentity(const std::string& name) {
    return AppIdentity("com.example." + name, std::string("TEAM1"), "com.example." + name);
}

// `host` must be a valid domain name, because the parse result is dereferenced directly. Each call
// draws a new id, so two rules for one host are still distinct.
inline NetworkRule hostRule(const std::string& host, std::optional<Date> expiresAt = std::nullopt) {
    return NetworkRule(Uuid::random(), HostMatcher::domain(*DomainName::parse(host), false), PortMatcher::single(443),
                       NetworkProtocol::tcp, NetworkDirection::outbound, std::nullopt, true, expiresAt);
}

inline FileRule pathRule(const std::string& path, bool subpaths, FileAccessGrant grant) {
    return FileRule(Uuid::random(), FilePath(path), subpaths, grant);
}

/// The product's default global policy, no applications, no locks.
inline PolicyCatalog emptyCatalog() {
    return PolicyCatalog(GlobalPolicy::productDefault(aliceTemplates()), {}, ForcedPolicy::none(), {});
}

/// An application with an own network policy holding `whitelist`.
inline AppPolicy ownNetworkPolicy(const AppIdentity& app, std::vector<NetworkRule> whitelist,
                                  NetworkMode mode = NetworkMode::allowListOnly) {
    // File and child process policies follow the global ones, so a test sees the effect of the
    // network part alone.
    return AppPolicy(app, AppNetworkPolicy::own(OwnNetworkPolicy(mode, std::move(whitelist), {}, true, true)),
                     AppFilePolicy::followGlobal(), AppChildProcessPolicy::followGlobal());
}

// The counterpart for child processes: network and files stay with the global policy.
inline AppPolicy ownChildPolicy(const AppIdentity& app, ChildProcessPolicy child) {
    return AppPolicy(app, AppNetworkPolicy::followGlobal(), AppFilePolicy::followGlobal(),
                     AppChildProcessPolicy::own(child));
}

}  // namespace harrowmet::testing
