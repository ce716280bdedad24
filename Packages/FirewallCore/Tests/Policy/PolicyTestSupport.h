/*
 * Builds identifiers, rules, policies, catalogs and process identities for the policy tests, with
 * defaults for whatever a test does not care about. The small builders feed the larger ones: a
 * number becomes an identifier, the identifier a rule, and rules fill the policies that make up a
 * catalog. Nothing here is random or read from the clock, so equal arguments give equal values and
 * tests can compare whole objects. Two templates at the end support checks on JSON text and on
 * lists that carry their sources.
 */
#pragma once

// Builders shared by the catalog, resolution and snapshot tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/File/FileRule.h"
#include "FirewallCore/Identity/ProcessIdentity.h"
#include "FirewallCore/Network/HostMatcher.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Policy/PolicyCatalog.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "FirewallCore/Support/Uuid.h"
#include "File/CodingTestSupport.h"

namespace harrowmet::policytest {

/// A fixed identifier: n in the last two bytes.
inline Uuid id(std::uint16_t n) {
    // The braces zero the other bytes. The high byte goes first: 258 gives 1 in byte 14 and 2 in
    // byte 15, so different numbers never share an identifier.
    Uuid::Bytes b{};
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return Uuid(b);
}

// The number sets both the identifier and the host keyword, so rule 3 matches on host3. Two calls
// with the same arguments give the same rule, identifier included.
inline NetworkRule netRule(std::uint16_t n, std::optional<Date> expiresAt = std::nullopt, bool isEnabled = true) {
    return NetworkRule(id(n), HostMatcher::keyword("host" + std::to_string(n)), PortMatcher::any(),
                       NetworkProtocol::any, NetworkDirection::any, std::nullopt, isEnabled, expiresAt);
}

inline FileRule fileRule(std::uint16_t n, std::string_view path, bool includesSubpaths,
                         FileAccessGrant grant = FileAccessGrant::readOnly) {
    return FileRule(id(n), FilePath(path), includesSubpaths, grant);
}

inline GlobalPolicy globalPolicy(std::vector<NetworkRule> whitelist = {}, std::vector<NetworkRule> blacklist = {},
                                 std::vector<FileRule> fileRules = {},
                                 ChildProcessPolicy child = ChildProcessPolicy::followParent) {
    return GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, std::move(whitelist), std::move(blacklist)),
                        GlobalFilePolicy{FileAccessGrant::fullAccess, std::move(fileRules)}, child);
}

// File restrictions cannot be passed in; a test that needs them assigns the file member
// afterwards.
inline ForcedPolicy forcedPolicy(bool isolated = false, std::vector<NetworkRule> blacklist = {},
                                 std::optional<ChildProcessPolicy> child = std::nullopt) {
    return ForcedPolicy(ForcedNetworkPolicy(isolated, std::move(blacklist)), ForcedFilePolicy(), child);
}

// Called without arguments it gives a catalog without rules, applications or locks.
inline PolicyCatalog catalog(GlobalPolicy global = globalPolicy(), std::vector<AppPolicy> apps = {},
                             ForcedPolicy forced = ForcedPolicy::none(),
                             std::vector<std::pair<AppIdentity, ForcedPolicy>> locks = {}) {
    PolicyCatalog::AppPolicies appMap;
    // The key comes from the policy itself, so the two cannot disagree. If an application is
    // listed twice, the later entry replaces the earlier one; the locks below behave alike.
    for (auto& p : apps) appMap.insert_or_assign(p.app(), p);
    PolicyCatalog::ForcedPolicies lockMap;
    for (auto& [identity, lock] : locks) lockMap.insert_or_assign(identity, lock);
    return PolicyCatalog(std::move(global), std::move(appMap), std::move(forced), std::move(lockMap));
}

// Only the network section is the application's own, so differences in a resolved policy come from
// there.
inline AppPolicy ownNetworkApp(const AppIdentity& app, OwnNetworkPolicy network) {
    return AppPolicy(app, AppNetworkPolicy::own(std::move(network)), AppFilePolicy::followGlobal(),
                     AppChildProcessPolicy::followGlobal());
}

inline AppPolicy ownFileApp(const AppIdentity& app, OwnFilePolicy file) {
    return AppPolicy(app, AppNetworkPolicy::followGlobal(), AppFilePolicy::own(std::move(file)),
                     AppChildProcessPolicy::followGlobal());
}

inline ProcessIdentity process(std::string_view path, std::optional<std::string> bundle = std::nullopt,
                               std::optional<std::string> signing = std::nullopt,
                               std::optional<std::string> team = std::nullopt) {
    // The number arguments are fixed, so identities differ only by the path and the three optional
    // strings.
    return ProcessIdentity(100, 1, FilePath(path), std::move(bundle), std::move(signing), std::move(team), false,
                           CodeIdentity::unknown, std::nullopt, std::nullopt, std::nullopt);
}

using harrowmet::testing::decodeFailure;

/// Through JSON text and back, as it travels.
template <class T>
T throughText(const T& value, JsonChannel channel) {
    // Writing to text and parsing again catches values that survive as a JSON object in memory but
    // not in their written form.
    return decode<T>(Json::parse(encode(value, channel).dump()), channel);
}

/// The identifiers of a sourced list, with their sources.
template <class R>
std::vector<std::pair<Uuid, PolicySource>> idsAndSources(const std::vector<Sourced<R>>& list) {
    // List order is kept, so a comparison checks precedence as well as content.
    std::vector<std::pair<Uuid, PolicySource>> out;
    for (const auto& s : list) out.emplace_back(s.value.id, s.source);
    return out;
}

}  // namespace harrowmet::policytest
