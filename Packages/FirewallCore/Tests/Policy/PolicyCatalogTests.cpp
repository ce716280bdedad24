/*
 * Checks how a policy catalog merges catalog-wide and per-application locks, drops expired network
 * rules, reports forced restrictions and survives JSON encoding. The tests build small catalogs
 * through the shared builders, call one catalog operation and compare whole values, so a builder
 * must give equal results for equal arguments. Merging and pruning return new values, which lets a
 * test compare the result with its input. The JSON half starts from a valid encoding, damages one
 * part of it and checks which kind of decoding error comes back.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "FirewallCore/Policy/PolicyCatalog.h"
#include "FirewallCore/Presets/FileAccessTemplates.h"
#include "Policy/PolicyTestSupport.h"

namespace harrowmet {
namespace policy_catalog_tests {

using namespace policytest;

// The two applications differ in shape: appA is built with two further strings beside its
// identifier, appB with the identifier alone. Both serve as map keys below, so lookups and the
// JSON pairs meet both forms.
const AppIdentity appA("com.example.a", std::string("TEAM"), std::string("com.example.a"));
const AppIdentity appB("com.example.b");
// A fixed instant, passed to the expiry methods as an argument. Results therefore do not depend on
// the clock, and offsets such as half a second stay exact.
const Date now = Date::fromSecondsSince1970(1'700'000'000);

OwnNetworkPolicy ownNetwork(std::vector<NetworkRule> whitelist, std::vector<NetworkRule> blacklist) {
    return OwnNetworkPolicy(NetworkMode::askOnNewAddress, std::move(whitelist), std::move(blacklist), true, true);
}

// List order and repeated identifiers are kept, so a comparison with this result also checks the
// order of the rules and finds duplicates.
std::vector<Uuid> ids(const std::vector<NetworkRule>& rules) {
    std::vector<Uuid> out;
    for (const auto& r : rules) out.push_back(r.id);
    return out;
}

// With no locks in the catalog, the forced policy of an application equals the empty one, and with
// no rules there is neither an expiry to wait for nor anything to prune.
TEST(PolicyCatalog, ProductDefaultCatalogIsUnlocked) {
    const FileAccessTemplates templates(FilePath("/home/alice"));
    const GlobalPolicy global = GlobalPolicy::productDefault(templates);
    EXPECT_EQ(global.network.mode, NetworkMode::allowByDefault);
    EXPECT_TRUE(global.network.whitelist.empty() && global.network.blacklist.empty());
    EXPECT_EQ(global.file.defaultGrant, FileAccessGrant::fullAccess);
    EXPECT_TRUE(global.file.rules.empty());
    EXPECT_EQ(global.childProcess, ChildProcessPolicy::followParent);
    // A different home folder gives an equal value, so the default policy must hold no path from
    // the templates and no freshly made identifier.
    EXPECT_EQ(GlobalPolicy::productDefault(FileAccessTemplates(FilePath("/other"))), global);

    const PolicyCatalog c = catalog(global);
    EXPECT_EQ(c.forcedPolicy(appA), ForcedPolicy::none());
    EXPECT_TRUE(c.forcedPolicy(appB).isEmpty());
    EXPECT_FALSE(c.nextNetworkRuleExpiry(now));
    EXPECT_EQ(c.removingExpiredNetworkRules(now), c);
}

// The two copies start from the same following policy and change one section, which shows that a
// single own section is enough to end following the global policy entirely.
TEST(PolicyCatalog, FollowGlobalPolicy) {
    const AppPolicy p = AppPolicy::followGlobal(appA);
    EXPECT_EQ(p.app(), appA);
    EXPECT_TRUE(p.followsGlobalEntirely());
    AppPolicy child = p;
    child.childProcess = AppChildProcessPolicy::own(ChildProcessPolicy::block);
    EXPECT_FALSE(child.followsGlobalEntirely());
    AppPolicy file = p;
    // A default-built own policy still counts as own. What matters is that the section no longer
    // follows, not whether its content differs from the global policy.
    file.file = AppFilePolicy::own(OwnFilePolicy());
    EXPECT_FALSE(file.followsGlobalEntirely());
}

// Locks from both levels are combined, never replaced: the stricter child-process value wins,
// isolation at either level is enough, and the lists are joined. An application with no lock of
// its own gets the catalog-wide one.
TEST(PolicyCatalog, LockMerging) {
    using C = ChildProcessPolicy;
    struct Case {
        std::optional<C> catalogWide, perApp, expected;
    };
    // The rows order independent below ask and ask below followParent, and put block above
    // independent. Strictness decides, not the level: ask with followParent gives followParent
    // whichever side holds it. A missing value yields to the other side, and two missing values
    // stay missing rather than turning into a default.
    const std::vector<Case> cases = {
        {C::ask, C::followParent, C::followParent},
        {C::independent, C::ask, C::ask},
        {std::nullopt, C::block, C::block},
        {C::block, std::nullopt, C::block},
        {std::nullopt, std::nullopt, std::nullopt},
        {C::followParent, C::ask, C::followParent},
        {C::block, C::independent, C::block},
    };
    for (const Case& c : cases) {
        const PolicyCatalog cat = catalog(globalPolicy(), {}, forcedPolicy(false, {}, c.catalogWide),
                                          {{appA, forcedPolicy(false, {}, c.perApp)}});
        EXPECT_EQ(cat.forcedPolicy(appA).childProcess, c.expected);
        EXPECT_EQ(cat.forcedPolicy(appB).childProcess, c.catalogWide);  // no lock of its own
    }
    EXPECT_EQ(stricter(C::ask, C::ask), C::ask);

    const NetworkRule r1 = netRule(1), r2 = netRule(2);
    ForcedPolicy wide = forcedPolicy(true, {r1});
    wide.file = ForcedFilePolicy({ForcedFileRestriction(id(9), FilePath("/etc"), true, FileOperationSet::all)});
    // Isolation and the file restriction are set only catalog-wide, while the application's lock
    // lists r2 and then r1. The merge must take something from both sides to pass the checks
    // below.
    const PolicyCatalog cat = catalog(globalPolicy(), {}, wide, {{appA, forcedPolicy(false, {r2, r1})}});
    const ForcedPolicy merged = cat.forcedPolicy(appA);
    EXPECT_TRUE(merged.network.isIsolated);
    // Catalog-wide entries come first, then the application's, each in its own order. r1 is in
    // both lists and appears twice, so merging does not remove duplicates.
    EXPECT_EQ(ids(merged.network.blacklist), (std::vector<Uuid>{r1.id, r2.id, r1.id}));
    EXPECT_EQ(merged.file.restrictions.size(), 1u);
    EXPECT_FALSE(merged.isEmpty());
}

// Pruning covers the global lists and the own lists of applications. A rule is expired once its
// expiry is at or before the given time, whether it is enabled or not: atNow goes at exactly now,
// disabledPast goes too, and later stays with one second left.
TEST(PolicyCatalog, ExpiredNetworkRules) {
    const NetworkRule atNow = netRule(1, now);
    const NetworkRule later = netRule(2, now.addingTimeInterval(1));
    const NetworkRule permanent = netRule(3);
    const NetworkRule disabledPast = netRule(4, now.addingTimeInterval(-60), false);
    const NetworkRule forcedPast = netRule(5, now.addingTimeInterval(-3600));
    const NetworkRule disabledSoon = netRule(6, now.addingTimeInterval(0.5), false);
    const NetworkRule ownPast = netRule(7, now.addingTimeInterval(-1));

    // Expired rules sit in the global whitelist and blacklist, in the own whitelist of appA and in
    // both kinds of lock. The locks hold forcedPast, an hour old, to show that pruning passes them
    // by.
    const PolicyCatalog c = catalog(
        globalPolicy({atNow, permanent}, {later, disabledPast}),
        {ownNetworkApp(appA, ownNetwork({ownPast, permanent}, {disabledSoon})), AppPolicy::followGlobal(appB)},
        forcedPolicy(false, {forcedPast}), {{appB, forcedPolicy(false, {forcedPast})}});

    EXPECT_TRUE(c.hasExpiredNetworkRules(now));
    const PolicyCatalog pruned = c.removingExpiredNetworkRules(now);
    EXPECT_EQ(ids(pruned.global.network.whitelist), (std::vector<Uuid>{permanent.id}));
    EXPECT_EQ(ids(pruned.global.network.blacklist), (std::vector<Uuid>{later.id}));
    const OwnNetworkPolicy* own = pruned.apps.at(appA).network.ownPolicy();
    // This must stop the test on null, because the next lines read through the pointer.
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(ids(own->whitelist), (std::vector<Uuid>{permanent.id}));
    EXPECT_EQ(ids(own->blacklist), (std::vector<Uuid>{disabledSoon.id}));
    EXPECT_EQ(pruned.apps.at(appB), AppPolicy::followGlobal(appB));  // follows global: untouched
    EXPECT_EQ(pruned.forced, c.forced);                              // locks never expire here
    EXPECT_EQ(pruned.forcedByApp, c.forcedByApp);
    // Two locks still hold a rule that ran out an hour ago, so this check, like pruning, looks
    // only at the global and own rules.
    EXPECT_FALSE(pruned.hasExpiredNetworkRules(now));
    EXPECT_EQ(c.apps.at(appA).network.ownPolicy()->whitelist.size(), 2u);  // the input is unchanged

    // The earliest strictly later expiry; the disabled rule counts; forced rules are not consulted.
    EXPECT_EQ(c.nextNetworkRuleExpiry(now), now.addingTimeInterval(0.5));
    // Strictly later means a rule expiring at the very time asked about is skipped. At now plus
    // 0.5 the disabled rule no longer counts and the answer is now plus 1; asked at now plus 1,
    // only permanent rules remain and there is no answer. A caller can thus pass the last expiry
    // back in and still move forward.
    EXPECT_EQ(pruned.nextNetworkRuleExpiry(now.addingTimeInterval(0.5)), now.addingTimeInterval(1));
    EXPECT_FALSE(pruned.nextNetworkRuleExpiry(now.addingTimeInterval(1)));
}

// A policy counts as restricted by force when it is isolated, has a blacklist entry from a lock,
// has a file restriction, or takes its child-process value from a lock. The rows that expect true
// set exactly one of these, so a failing name points to one condition.
TEST(PolicyCatalog, HasForcedRestrictions) {
    const auto network = [](bool isolated, std::vector<Sourced<NetworkRule>> blacklist) {
        return EffectiveNetworkPolicy(Sourced(NetworkMode::allowByDefault, PolicySource::global), isolated, {},
                                      std::move(blacklist));
    };
    const auto file = [](std::vector<ForcedFileRestriction> restrictions) {
        return EffectiveFilePolicy(Sourced(FileAccessGrant::fullAccess, PolicySource::global), {},
                                   std::move(restrictions), FilePathMatchingOptions::default_);
    };
    // The value is the same in all rows and only the source varies. The last row is therefore true
    // because of where the value came from, not because of what it says.
    const auto child = [](PolicySource s) { return Sourced(ChildProcessPolicy::followParent, s); };
    const ForcedFileRestriction restriction(id(1), FilePath("/etc"), true, FileOperationSet::all);
    struct Case {
        const char* name;
        EffectivePolicy policy;
        bool expected;
    };
    // The first row has blacklist entries from the application and from the global policy. A
    // filled blacklist alone is no forced restriction; the source of its entries decides.
    const std::vector<Case> cases = {
        {"nothing forced",
         EffectivePolicy(std::nullopt,
                         network(false, {Sourced(netRule(1), PolicySource::app), Sourced(netRule(2), PolicySource::global)}),
                         file({}), child(PolicySource::app)),
         false},
        {"isolated", EffectivePolicy(std::nullopt, network(true, {}), file({}), child(PolicySource::global)), true},
        {"one forced blacklist entry",
         EffectivePolicy(std::nullopt, network(false, {Sourced(netRule(1), PolicySource::forced)}), file({}),
                         child(PolicySource::global)),
         true},
        {"file restriction", EffectivePolicy(std::nullopt, network(false, {}), file({restriction}), child(PolicySource::global)),
         true},
        {"forced child policy", EffectivePolicy(std::nullopt, network(false, {}), file({}), child(PolicySource::forced)),
         true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.policy.hasForcedRestrictions(), c.expected) << c.name;
}

// Fills each part of the catalog for the round trips: own sections for appA, followers with and
// without a lock, and rules with and without an expiry.
PolicyCatalog richCatalog() {
    // The default grant is left unset here, so the round trip also has to bring back an own file
    // policy without one.
    OwnFilePolicy ownFile(std::nullopt, {fileRule(20, "/home/a/x", true)}, true);
    AppPolicy full(appA, AppNetworkPolicy::own(ownNetwork({netRule(10, now)}, {netRule(11)})),
                   AppFilePolicy::own(ownFile), AppChildProcessPolicy::own(ChildProcessPolicy::ask));
    // The third application is identified by a path instead of a bundle-style name. The lock for
    // appA is empty, yet its entry must survive decoding, since an empty lock and a missing entry
    // make different maps.
    return catalog(globalPolicy({netRule(1)}, {netRule(2, now.addingTimeInterval(30))}, {fileRule(3, "/etc", false)}),
                   {full, AppPolicy::followGlobal(appB), AppPolicy::followGlobal(AppIdentity("/usr/bin/tool"))},
                   forcedPolicy(true, {netRule(4)}, ChildProcessPolicy::ask),
                   {{appB, forcedPolicy(false, {}, ChildProcessPolicy::block)}, {appA, ForcedPolicy::none()}});
}

// Maps are written as a flat array in which keys and values alternate, so the order of pairs is
// not part of the meaning. Decoding the pairs in reverse must give an equal catalog with the same
// hash.
TEST(PolicyCatalogJson, RoundTripWhateverThePairOrder) {
    const PolicyCatalog c = richCatalog();
    for (JsonChannel channel : {JsonChannel::database, JsonChannel::xpc, JsonChannel::rulesDocument}) {
        Json j = encode(c, channel);
        // Three applications, each giving one key and one value, make six elements.
        EXPECT_EQ(j["apps"].size(), 6u);
        EXPECT_EQ(decode<PolicyCatalog>(j, channel), c);
        EXPECT_EQ(throughText(c, channel), c);
        // The same pairs in the reverse order.
        for (const char* key : {"apps", "forcedByApp"}) {
            Json reversed = Json::array();
            // Walks back two elements at a time but keeps the key before its value: with six
            // elements the order becomes 4, 5, 2, 3, 0, 1. The index is unsigned, so the bound of
            // 2 ends the loop before the subtraction could wrap.
            for (std::size_t i = j[key].size(); i >= 2; i -= 2) {
                reversed.push_back(j[key][i - 2]);
                reversed.push_back(j[key][i - 1]);
            }
            j[key] = reversed;
        }
        const PolicyCatalog back = decode<PolicyCatalog>(j, channel);
        EXPECT_EQ(back, c);
        EXPECT_EQ(std::hash<PolicyCatalog>{}(back), std::hash<PolicyCatalog>{}(c));
    }
    const PolicyCatalog empty = catalog();
    // Empty maps are written as empty arrays instead of being left out. Decoding requires both
    // keys, as the MapArrays test shows.
    const Json j = encode(empty, JsonChannel::database);
    EXPECT_EQ(j["apps"], Json::array());
    EXPECT_EQ(j["forcedByApp"], Json::array());
    EXPECT_EQ(decode<PolicyCatalog>(j, JsonChannel::database), empty);
}

// Each damaged document is a fresh copy of the encoding of an empty catalog, so one change
// accounts for one error.
TEST(PolicyCatalogJson, MapArrays) {
    const Json base = encode(catalog(), JsonChannel::database);
    const Json a = encode(appA, JsonChannel::database);

    Json odd = base;
    // Key, value, key: the last key has no value. An odd count is reported as corrupted data
    // rather than the stray element being dropped.
    odd["apps"] = Json::array({a, encode(AppPolicy::followGlobal(appA), JsonChannel::database), a});
    EXPECT_EQ(decodeFailure<PolicyCatalog>(odd), DecodeErrorKind::dataCorrupted);

    // A later duplicate replaces the earlier one.
    Json dup = base;
    dup["forcedByApp"] = Json::array({a, encode(forcedPolicy(false, {}, ChildProcessPolicy::ask), JsonChannel::database), a,
                                      encode(forcedPolicy(true), JsonChannel::database)});
    const PolicyCatalog c = decode<PolicyCatalog>(dup, JsonChannel::database);
    ASSERT_EQ(c.forcedByApp.size(), 1u);
    EXPECT_EQ(c.forcedByApp.at(appA), forcedPolicy(true));

    Json notArray = base;
    notArray["apps"] = Json::object();
    EXPECT_EQ(decodeFailure<PolicyCatalog>(notArray), DecodeErrorKind::typeMismatch);

    // All four sections are required, and the two ways of lacking one are told apart: a missing
    // key gives keyNotFound, an explicit null gives valueNotFound.
    for (const char* key : {"global", "apps", "forced", "forcedByApp"}) {
        Json missing = base;
        missing.erase(key);
        EXPECT_EQ(decodeFailure<PolicyCatalog>(missing), DecodeErrorKind::keyNotFound) << key;
        Json null = base;
        null[key] = nullptr;
        EXPECT_EQ(decodeFailure<PolicyCatalog>(null), DecodeErrorKind::valueNotFound) << key;
    }
    Json badPolicy = base;
    // The pair itself is complete, but its policy holds only the application. The error from
    // inside the element reaches the caller with its kind unchanged.
    badPolicy["apps"] = Json::array({a, Json{{"app", a}}});
    EXPECT_EQ(decodeFailure<PolicyCatalog>(badPolicy), DecodeErrorKind::keyNotFound);
}

TEST(PolicyCatalogJson, Parts) {
    // An absent forced child-process policy is left out and read back absent, also from null.
    Json forced = encode(ForcedPolicy::none(), JsonChannel::database);
    EXPECT_FALSE(forced.contains("childProcess"));
    EXPECT_TRUE(decode<ForcedPolicy>(forced, JsonChannel::database).isEmpty());
    forced["childProcess"] = nullptr;
    EXPECT_FALSE(decode<ForcedPolicy>(forced, JsonChannel::database).childProcess);
    // Names of cases are matched exactly. The capital letter makes the value corrupted data; it is
    // not read as block, nor as absent like null.
    forced["childProcess"] = "Block";
    EXPECT_EQ(decodeFailure<ForcedPolicy>(forced), DecodeErrorKind::dataCorrupted);
    forced["childProcess"] = "block";
    EXPECT_EQ(decode<ForcedPolicy>(forced, JsonChannel::database).childProcess, ChildProcessPolicy::block);

    const PolicyCatalog c = richCatalog();
    // One resolved policy carries its application and the other has none, so both states of the
    // optional field go through the encoding.
    const EffectivePolicy withApp = c.effectivePolicy(appA, EffectivePolicyResolver(FilePathMatchingOptions::default_));
    const EffectivePolicy withoutApp = c.defaultEffectivePolicy(EffectivePolicyResolver(FilePathMatchingOptions::default_));
    EXPECT_FALSE(encode(withoutApp, JsonChannel::xpc).contains("app"));
    EXPECT_EQ(throughText(withApp, JsonChannel::xpc), withApp);
    EXPECT_EQ(throughText(withoutApp, JsonChannel::xpc), withoutApp);

    Json sourced = encode(withApp, JsonChannel::xpc);
    sourced["app"] = nullptr;
    EXPECT_FALSE(decode<EffectivePolicy>(sourced, JsonChannel::xpc).app());
    // The source of a value is matched by exact name as well, even nested inside another object.
    sourced["childProcess"]["source"] = "Forced";
    EXPECT_EQ(decodeFailure<EffectivePolicy>(sourced, JsonChannel::xpc), DecodeErrorKind::dataCorrupted);
    EXPECT_EQ(encode(Sourced(ChildProcessPolicy::followParent, PolicySource::global), JsonChannel::xpc),
              Json::parse(R"({"value":"followParent","source":"global"})"));

    EXPECT_EQ(throughText(c.global, JsonChannel::rulesDocument), c.global);
    EXPECT_EQ(throughText(c.apps.at(appA), JsonChannel::rulesDocument), c.apps.at(appA));
    Json global = encode(c.global, JsonChannel::database);
    // Optional in a forced policy, the same key is required in the global one, which has no other
    // level to take the value from.
    global.erase("childProcess");
    EXPECT_EQ(decodeFailure<GlobalPolicy>(global), DecodeErrorKind::keyNotFound);
}

}  // namespace policy_catalog_tests
}  // namespace harrowmet
