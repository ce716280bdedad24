#pragma once

// The benchmarks' policy catalog: 300 applications with 7000 rules in all, as the enforcers'
// snapshot is built from it (compile, encode and decode, envelope and cache).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FirewallCore/Network/DomainName.h"
#include "FirewallCore/Network/HostMatcher.h"
#include "FirewallCore/Policy/PolicyCatalog.h"
#include "FirewallCore/Support/Uuid.h"

namespace harrowmet::bench {

inline const Date generatedAt = Date::fromSecondsSince1970(1'750'000'000);

inline NetworkRule networkRule(int n, bool expires = false) {
    const auto name = DomainName::parse("host" + std::to_string(n) + ".example.com");
    return NetworkRule(Uuid::random(), HostMatcher::domain(*name, true), PortMatcher::single(443), NetworkProtocol::tcp,
                       NetworkDirection::outbound, std::nullopt, true,
                       expires ? std::optional<Date>(generatedAt.addingTimeInterval(3600)) : std::nullopt);
}

inline FileRule fileRule(const std::string& path, bool subpaths) {
    return FileRule(Uuid::random(), FilePath(path), subpaths, FileAccessGrant::readOnly);
}

inline AppIdentity identity(int i) {
    if (i % 10 == 9) return AppIdentity("/opt/vendor" + std::to_string(i) + "/bin/tool");
    const std::string bundle = "com.vendor" + std::to_string(i) + ".app";
    return AppIdentity(bundle, std::string("TEAM") + std::to_string(i % 7), bundle);
}

/// `apps` applications, each with 23 own rules (16 network, 7 file); every fifth carries a lock of
/// one rule; `global` rules in each of the global whitelist, blacklist, file rules and
/// the forced blacklist. Every application includes the global lists, so each of its snapshot
/// entries repeats them. 300 applications with 10 global rules of each kind: 7000 rules.
inline PolicyCatalog makeCatalog(int apps, int global = 10) {
    std::vector<NetworkRule> white, black, forced;
    std::vector<FileRule> globalFiles;
    for (int i = 0; i < global; ++i) white.push_back(networkRule(i, i % 10 == 0));
    for (int i = 0; i < global; ++i) black.push_back(networkRule(1000 + i));
    for (int i = 0; i < global; ++i) globalFiles.push_back(fileRule("/home/alice/Shared/" + std::to_string(i), i % 2 == 0));
    for (int i = 0; i < global; ++i) forced.push_back(networkRule(2000 + i));

    PolicyCatalog::AppPolicies policies;
    PolicyCatalog::ForcedPolicies locks;
    int rule = 10'000;
    for (int a = 0; a < apps; ++a) {
        std::vector<NetworkRule> ownWhite, ownBlack;
        for (int k = 0; k < 11; ++k) ownWhite.push_back(networkRule(rule++, k == 0));
        for (int k = 0; k < 5; ++k) ownBlack.push_back(networkRule(rule++));
        std::vector<FileRule> ownFiles;
        for (int k = 0; k < 7; ++k)
            ownFiles.push_back(fileRule("/home/alice/Shared/" + std::to_string(k * 3) + "/app" + std::to_string(a), k % 2 == 0));
        const AppIdentity id = identity(a);
        policies.emplace(id, AppPolicy(id,
                                       AppNetworkPolicy::own(OwnNetworkPolicy(NetworkMode::askOnNewAddress, ownWhite,
                                                                              ownBlack, true, true)),
                                       AppFilePolicy::own(OwnFilePolicy(FileAccessGrant::fullAccess, ownFiles, true)),
                                       AppChildProcessPolicy::own(ChildProcessPolicy::followParent)));
        if (a % 5 == 0)
            locks.emplace(id, ForcedPolicy(ForcedNetworkPolicy(false, {networkRule(rule++)}), ForcedFilePolicy()));
    }
    return PolicyCatalog(GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, white, black),
                                      GlobalFilePolicy{FileAccessGrant::fullAccess, globalFiles},
                                      ChildProcessPolicy::followParent),
                         std::move(policies), ForcedPolicy(ForcedNetworkPolicy(false, forced), ForcedFilePolicy()),
                         std::move(locks));
}

}  // namespace harrowmet::bench
