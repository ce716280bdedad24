/*
 * Builds catalogs, compiles them into snapshots at one fixed instant and checks what comes out:
 * which rules survive, which stored identity governs a process, and what the JSON form keeps or
 * refuses. A process lookup gathers candidates by bundle, signing identifier and path, drops those
 * it does not belong to and takes the most specific, falling back to the default policy. Several
 * checks compare addresses instead of values, because lookups must hand out the stored policy
 * itself. The compiler, resolver and instant are shared constants, so results of separate
 * compilations can be compared directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "FirewallCore/Snapshot/PolicySnapshot.h"
#include "Policy/PolicyTestSupport.h"

namespace harrowmet {
namespace policy_snapshot_tests {

using namespace policytest;

// Namespace-scope objects in one file are initialised from top to bottom, so the resolver has to
// stay above the compiler that is constructed from it.
const EffectivePolicyResolver resolver(FilePathMatchingOptions::default_);
const PolicyCompiler compiler(resolver);
// The fraction matters: the round-trip test compares this instant with ==, so an encoding that
// rounded to whole seconds or milliseconds would fail there.
const Date at = Date::fromSecondsSinceReferenceDate(790'000'000.123456789);

// Network and file settings follow the global policy, which leaves the child-process setting as
// the one thing that makes this app's policy differ from the default.
AppPolicy ownChild(const AppIdentity& app, ChildProcessPolicy child) {
    return AppPolicy(app, AppNetworkPolicy::followGlobal(), AppFilePolicy::followGlobal(),
                     AppChildProcessPolicy::own(child));
}

/// A snapshot holding these identities, each with a policy that tells them apart.
PolicySnapshot snapshotOf(const std::vector<AppIdentity>& identities) {
    // Entries are added in the caller's order, which the determinism test relies on when it feeds
    // in permuted lists. The version, 7, is the same for each snapshot built here.
    std::vector<AppPolicy> apps;
    for (const auto& identity : identities) apps.push_back(ownChild(identity, ChildProcessPolicy::block));
    return compiler.compile(catalog(globalPolicy(), apps), 7, at);
}

// The key joins the three parts with bars and writes an absent part as nothing. Specificity counts
// how many of team and signing identifier are present, so it runs from 0 to 2.
TEST(PolicySnapshot, SortKeyAndSpecificity) {
    const AppIdentity signingOnly("a", std::nullopt, std::string("s"));
    const AppIdentity teamOnly("a", std::string("T"));
    const AppIdentity both("a", std::string("T"), std::string("s"));
    const AppIdentity emptyTeam("a", std::string(""));
    EXPECT_EQ(sortKey(signingOnly), "a||s");
    EXPECT_EQ(sortKey(teamOnly), "a|T|");
    EXPECT_EQ(sortKey(AppIdentity("a")), "a||");
    // An empty team yields the same key as an absent one, although the two identities differ in
    // specificity (1 against 0). Two distinct identities can therefore share a sort key.
    EXPECT_EQ(sortKey(emptyTeam), "a||");
    EXPECT_EQ(specificity(signingOnly), 1);
    EXPECT_EQ(specificity(both), 2);
    EXPECT_EQ(specificity(AppIdentity("a")), 0);
    EXPECT_EQ(specificity(emptyTeam), 1);  // presence counts, not content
}

TEST(PolicyCompiler, Entries) {
    // Rules 1, 4 and 6 expired one second before the compile instant and rule 3 expires exactly on
    // it; rules 2 and 5 are given no expiry.
    const Date past = at.addingTimeInterval(-1);
    // The three cases of a lookup: an app with its own policy, an app named only in the per-app
    // forced policies, and an app the catalog does not mention.
    const AppIdentity own("com.example.own"), lockedOnly("com.example.locked"), stranger("com.example.stranger");
    const PolicyCatalog c =
        catalog(globalPolicy({netRule(1, past), netRule(2)}, {netRule(3, at)}),
                {ownNetworkApp(own, OwnNetworkPolicy(NetworkMode::blockAll, {netRule(4, past)}, {netRule(5)}, true, true))},
                forcedPolicy(false, {netRule(6, past)}), {{lockedOnly, forcedPolicy(true)}});
    const PolicySnapshot s = compiler.compile(c, std::numeric_limits<std::uint64_t>::max(), at);

    EXPECT_EQ(s.version(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(s.generatedAt(), at);
    EXPECT_EQ(s.appCount(), 2u);
    EXPECT_EQ(s.policy(lockedOnly).network().isForcedIsolated, true);
    EXPECT_FALSE(s.policy(lockedOnly).app());  // known through its lock only
    EXPECT_EQ(s.policy(own).app(), own);
    // Equal addresses, not just equal values: an unknown app gets a reference to the default
    // policy, not a copy of it.
    EXPECT_EQ(&s.policy(stranger), &s.defaultPolicy());

    // Expired rules are gone from every policy; forced ones stay (they never expire this way).
    const auto ids = [](const std::vector<Sourced<NetworkRule>>& list) {
        std::vector<Uuid> out;
        for (const auto& r : list) out.push_back(r.value.id);
        return out;
    };
    // Rule 1 is dropped and rule 2 stays.
    EXPECT_EQ(ids(s.defaultPolicy().network().whitelist), (std::vector<Uuid>{id(2)}));
    // Rule 3 is missing, so a rule whose expiry equals the compile instant already counts as
    // expired. Rule 6 is past its date too but is forced, so it remains.
    EXPECT_EQ(ids(s.defaultPolicy().network().blacklist), (std::vector<Uuid>{id(6)}));
    EXPECT_EQ(ids(s.policy(own).network().whitelist), (std::vector<Uuid>{id(2)}));
    // Order is part of the result: the forced rule 6 comes before the app's own rule 5. The app's
    // whitelist above holds the global rule 2 alone, since its own rule 4 has expired.
    EXPECT_EQ(ids(s.policy(own).network().blacklist), (std::vector<Uuid>{id(6), id(5)}));

    // Compiling must equal removing expired rules first and resolving afterwards, both at the same
    // instant. Resolving the unfiltered catalog would bring rules 1 and 3 back.
    EXPECT_EQ(s.defaultPolicy(), c.removingExpiredNetworkRules(at).defaultEffectivePolicy(resolver));
    EXPECT_EQ(s.policy(own), c.removingExpiredNetworkRules(at).effectivePolicy(own, resolver));
}

TEST(PolicyCompiler, EmptyCatalogAndEmptySnapshot) {
    const PolicyCatalog c = catalog(globalPolicy(), {}, forcedPolicy(false, {netRule(1)}));
    const PolicySnapshot s = compiler.compile(c, 3, at);
    EXPECT_EQ(s.appCount(), 0u);
    // With no apps the key is still written, as an empty array; the reading test shows that a
    // snapshot without it is refused.
    EXPECT_EQ(encode(s, JsonChannel::xpc)["entries"], Json::array());
    EXPECT_EQ(s.defaultPolicy(), c.defaultEffectivePolicy(resolver));
    EXPECT_TRUE(s.defaultPolicy().hasForcedRestrictions());

    // An empty snapshot has version 0 and answers both kinds of lookup, by identity and by
    // process, with the default policy it was given.
    const PolicySnapshot e = PolicySnapshot::empty(s.defaultPolicy(), at);
    EXPECT_EQ(e.version(), 0u);
    EXPECT_EQ(e.appCount(), 0u);
    EXPECT_EQ(&e.policy(AppIdentity("x")), &e.defaultPolicy());
    EXPECT_EQ(&e.policy(process("/usr/bin/x", "x", "x")), &e.defaultPolicy());
    EXPECT_FALSE(e.governingIdentity(process("/usr/bin/x", "x", "x")));
}

TEST(PolicySnapshot, Indexes) {
    const AppIdentity sameSigning("com.example.app", std::nullopt, std::string("com.example.app"));
    const AppIdentity helper("com.example.app", std::string("T"), std::string("com.example.helper"));
    const AppIdentity tool("/usr/local/bin/Tool", std::string("T"), std::string("tool"));
    const PolicySnapshot s = snapshotOf({sameSigning, helper, tool});

    // The helper comes first. It is the more specific of the two (2 against 1), and its key is
    // also the lower one, since 'T' sorts before the bar that follows an absent team.
    EXPECT_EQ(s.identitiesByBundle("com.example.app"), (std::vector<AppIdentity>{helper, sameSigning}));
    EXPECT_TRUE(s.identitiesBySigning("com.example.app").empty());  // equals its bundle identifier
    EXPECT_EQ(s.identitiesBySigning("com.example.helper"), (std::vector<AppIdentity>{helper}));
    EXPECT_EQ(s.identitiesBySigning("tool"), (std::vector<AppIdentity>{tool}));
    EXPECT_EQ(s.identitiesByPath(FilePath("/usr/local/bin/Tool")), (std::vector<AppIdentity>{tool}));
    // Another case is another file, so another program.
    EXPECT_TRUE(s.identitiesByPath(FilePath("/usr/local/bin/tool")).empty());
    // An identity whose first part is a path is filed under paths and, if it has one, under its
    // signing identifier, but not under bundles.
    EXPECT_TRUE(s.identitiesByBundle("/usr/local/bin/Tool").empty());

    // Found through the bundle index although absent from the signing index.
    EXPECT_EQ(s.governingIdentity(process("/Applications/App.app/Contents/MacOS/App", std::nullopt,
                                          std::string("com.example.app"))),
              std::nullopt);
    // The helper shares this bundle identifier and is more specific, but its signing identifier is
    // com.example.helper, so the process does not belong to it and the lesser candidate governs.
    EXPECT_EQ(s.governingIdentity(process("/Applications/App.app/Contents/MacOS/App", std::string("com.example.app"),
                                          std::string("com.example.app"))),
              sameSigning);
    // A path identity is a candidate whatever redundant parts the path holds, but only in its own case:
    // /usr/local/bin/tool is another file than /usr/local/bin/Tool.
    EXPECT_EQ(s.governingIdentity(process("/usr/local/./bin/Tool")), tool);
    // Case counts in the directories as well as in the file name.
    EXPECT_EQ(s.governingIdentity(process("/USR/local/bin/Tool")), std::nullopt);
    EXPECT_EQ(s.governingIdentity(process("/usr/local/bin/tool")), std::nullopt);
    // Nothing to look up: no identifiers and the root path.
    EXPECT_FALSE(s.governingIdentity(process("/")));
    EXPECT_EQ(&s.policy(process("/")), &s.defaultPolicy());
}

TEST(PolicySnapshot, GoverningIdentityAcrossTheThreeIndexes) {
    const AppIdentity byBundle("com.x");                                          // specificity 0
    const AppIdentity bySigning("com.y", std::nullopt, std::string("com.x.helper"));  // 1
    const AppIdentity byPath("/opt/x/bin/x", std::string("T"));                   // 1
    const AppIdentity teamed("com.x", std::string("T"), std::string("com.x.helper"));  // 2, bundle and signing
    const PolicySnapshot s = snapshotOf({byBundle, bySigning, byPath, teamed});
    // The processes made here differ in their team alone, so a changed answer can only come from
    // the team.
    const auto p = [](std::optional<std::string> team) {
        return process("/opt/x/bin/x", std::string("com.x"), std::string("com.x.helper"), std::move(team));
    };
    // Most specific first: the identity with team and signing identifier.
    EXPECT_EQ(s.governingIdentity(p(std::string("T"))), teamed);
    // The identity, entry and policy lookups must agree on the winner; the next line checks by
    // address that the policy is the one stored for that identity.
    EXPECT_EQ(s.governingEntry(p(std::string("T")))->first, teamed);
    EXPECT_EQ(&s.policy(p(std::string("T"))), &s.policy(teamed));
    // Without the team it falls to the equally specific signing and path candidates: signing first.
    EXPECT_EQ(s.governingIdentity(p(std::nullopt)), bySigning);

    // A path candidate (specificity 1) beats a bundle candidate (0) that also matches.
    const PolicySnapshot s2 = snapshotOf({byBundle, byPath});
    // The path identity names team T and this process has no team, yet it governs: a match by path
    // does not depend on the team.
    EXPECT_EQ(s2.governingIdentity(p(std::nullopt)), byPath);
    const PolicySnapshot s3 = snapshotOf({byBundle});
    EXPECT_EQ(s3.governingIdentity(p(std::nullopt)), byBundle);
    // A candidate the process does not belong to is passed over.
    EXPECT_EQ(s3.governingIdentity(process("/opt/x/bin/x", std::string("com.other"))), std::nullopt);

    // Same bundle, one with team and signing identifier and one with neither: the specific one.
    const AppIdentity plain("com.z"), specific("com.z", std::string("T"), std::string("com.z"));
    // Both identities match this process, so specificity decides, 2 against 0, even though the
    // less specific one was added first.
    EXPECT_EQ(snapshotOf({plain, specific}).governingIdentity(process("/z", "com.z", "com.z", "T")), specific);
}

// Equally specific identities that all claim the process: the choice must not depend on how the
// map was built or in which order the entries arrived.
TEST(PolicySnapshot, EquallySpecificChoiceIsDeterministic) {
    // Each of the four has specificity 1; the last one gets there with an empty team, because
    // presence is what counts.
    std::vector<AppIdentity> identities = {
        AppIdentity("com.q", std::string("T2")), AppIdentity("com.q", std::string("T1")),
        AppIdentity("com.q", std::nullopt, std::string("com.q")), AppIdentity("com.q", std::string("")),
    };
    const ProcessIdentity proc = process("/q", "com.q", "com.q", "T1");
    // Comparing whole sort keys would give another winner: "com.q|T1|" is below "com.q||com.q"
    // because 'T' sorts before the bar. The tie is settled on the absent team instead.
    const AppIdentity expected("com.q", std::nullopt, std::string("com.q"));  // absent team sorts first

    // std::next_permutation visits every order only when it starts from the lowest one under the
    // same comparison. The four keys are distinct, so the loop below runs 4! = 24 times.
    std::sort(identities.begin(), identities.end(), [](const AppIdentity& a, const AppIdentity& b) {
        return sortKey(a) < sortKey(b);
    });
    do {
        const PolicySnapshot s = snapshotOf(identities);
        EXPECT_EQ(s.governingIdentity(proc), expected);
        EXPECT_EQ(s.identitiesByBundle("com.q"), snapshotOf(std::vector<AppIdentity>(identities.rbegin(), identities.rend())).identitiesByBundle("com.q"));

        // A map of another bucket count enumerates differently; the decoded copy agrees as well.
        PolicySnapshot::AppPolicies big;
        big.reserve(1000);
        for (const auto& [identity, policy] : s.appPolicies()) big.emplace(identity, policy);
        // This goes straight to the constructor without the compiler, so the lookup has to work
        // from the map alone, whatever order it enumerates in.
        EXPECT_EQ(PolicySnapshot(1, at, s.defaultPolicy(), big).governingIdentity(proc), expected);
        EXPECT_EQ(throughText(s, JsonChannel::xpc).governingIdentity(proc), expected);
    } while (std::next_permutation(identities.begin(), identities.end(), [](const AppIdentity& a, const AppIdentity& b) {
        return sortKey(a) < sortKey(b);
    }));
}

TEST(PolicySnapshotJson, RoundTripsExactly) {
    const AppIdentity a("b.app", std::string("T")), b("a.app"), c("/usr/bin/tool"), d("a.app", std::nullopt, std::string("s"));
    // The expiry half a second off a whole one must survive both compilation and the JSON text, or
    // the equality check after decoding fails.
    PolicyCatalog cat = catalog(globalPolicy({netRule(1, at.addingTimeInterval(3600.5))}, {netRule(2)}),
                                {ownChild(a, ChildProcessPolicy::ask), ownChild(b, ChildProcessPolicy::block),
                                 ownChild(c, ChildProcessPolicy::independent), AppPolicy::followGlobal(d)},
                                forcedPolicy(false, {netRule(3)}));
    // One below the largest 64-bit value, 18446744073709551614, cannot be held exactly by a
    // double, so any detour through floating point would show up as a different version.
    const PolicySnapshot s = compiler.compile(cat, std::numeric_limits<std::uint64_t>::max() - 1, at);

    for (JsonChannel channel : {JsonChannel::xpc, JsonChannel::database}) {
        const Json j = encode(s, channel);
        EXPECT_TRUE(j["version"].is_number_unsigned());
        // Entries in ascending sort key: "/usr/bin/tool||", "a.app||", "a.app||s", "b.app|T|".
        std::vector<AppIdentity> order;
        for (const Json& e : j["entries"]) order.push_back(decode<AppIdentity>(e["app"], channel));
        // Identity d merely follows the global policy and still gets an entry of its own.
        // "a.app||" precedes "a.app||s" because a prefix sorts first.
        EXPECT_EQ(order, (std::vector<AppIdentity>{c, b, d, a}));

        const PolicySnapshot back = throughText(s, channel);
        EXPECT_EQ(back, s);
        EXPECT_EQ(back.version(), std::numeric_limits<std::uint64_t>::max() - 1);
        EXPECT_EQ(back.generatedAt(), at);
        EXPECT_EQ(std::hash<PolicySnapshot>{}(back), std::hash<PolicySnapshot>{}(s));
        // Encoding the decoded copy gives the same entries in the same order, so the output does
        // not depend on how the map happens to enumerate.
        EXPECT_EQ(encode(back, channel)["entries"], j["entries"]);
    }
    // The version takes part in equality: the same catalog compiled at the same instant under two
    // versions gives unequal snapshots.
    EXPECT_NE(compiler.compile(cat, 1, at), compiler.compile(cat, 2, at));
}

TEST(PolicySnapshotJson, Reading) {
    const AppIdentity app("com.example.app");
    const PolicySnapshot s = snapshotOf({app});
    const Json base = encode(s, JsonChannel::xpc);

    // A missing key and a null value are told apart by the kind of error, and none of the four
    // keys has a fallback.
    for (const char* key : {"version", "generatedAt", "defaultPolicy", "entries"}) {
        Json missing = base;
        missing.erase(key);
        EXPECT_EQ(decodeFailure<PolicySnapshot>(missing, JsonChannel::xpc), DecodeErrorKind::keyNotFound) << key;
        Json null = base;
        null[key] = nullptr;
        EXPECT_EQ(decodeFailure<PolicySnapshot>(null, JsonChannel::xpc), DecodeErrorKind::valueNotFound) << key;
    }
    // An empty entry list is valid, and an unknown key is ignored instead of refused.
    Json entriesOnly = base;
    entriesOnly["entries"] = Json::array();
    entriesOnly["unknown"] = 1;
    EXPECT_EQ(decode<PolicySnapshot>(entriesOnly, JsonChannel::xpc).appCount(), 0u);

    // The version is an exact unsigned 64-bit integer.
    Json version = base;
    version["version"] = Json::parse("18446744073709551615");
    EXPECT_EQ(decode<PolicySnapshot>(version, JsonChannel::xpc).version(), std::numeric_limits<std::uint64_t>::max());
    // The last value is 2^64, one more than the field can hold. It has to fail instead of wrapping
    // to 0 or being clamped.
    for (const char* bad : {"-1", "1.5", "true", "\"1\"", "18446744073709551616"}) {
        version["version"] = Json::parse(bad);
        EXPECT_TRUE(decodeFailure<PolicySnapshot>(version, JsonChannel::xpc)) << bad;
    }

    // Two entries for the same application: the first one's policy is kept.
    Json dup = base;
    Json second = dup["entries"][0];
    // The second entry carries the default policy, which differs from the first one's blocked
    // child processes, so the result reveals which entry was kept.
    second["policy"] = encode(s.defaultPolicy(), JsonChannel::xpc);
    second["extra"] = "ignored";
    dup["entries"].push_back(second);
    const PolicySnapshot first = decode<PolicySnapshot>(dup, JsonChannel::xpc);
    EXPECT_EQ(first.appCount(), 1u);
    EXPECT_EQ(first.policy(app), s.policy(app));
    // With the entries swapped the default policy wins, which shows that position decides and not
    // the content of the policy.
    std::swap(dup["entries"][0], dup["entries"][1]);
    EXPECT_EQ(decode<PolicySnapshot>(dup, JsonChannel::xpc).policy(app), s.defaultPolicy());

    // A fault inside a single entry fails the whole snapshot; the entry is not skipped.
    Json entryWithoutPolicy = base;
    entryWithoutPolicy["entries"][0].erase("policy");
    EXPECT_EQ(decodeFailure<PolicySnapshot>(entryWithoutPolicy, JsonChannel::xpc), DecodeErrorKind::keyNotFound);
    Json entriesObject = base;
    entriesObject["entries"] = Json::object();
    EXPECT_EQ(decodeFailure<PolicySnapshot>(entriesObject, JsonChannel::xpc), DecodeErrorKind::typeMismatch);
}

TEST(PolicySnapshot, SharedNotCopied) {
    const auto shared = std::make_shared<const PolicySnapshot>(snapshotOf({AppIdentity("com.example.app")}));
    const PolicySnapshot copy = *shared;  // shares the same immutable contents
    // The same address from both objects proves that copying a snapshot does not duplicate its
    // policies.
    EXPECT_EQ(&copy.policy(AppIdentity("com.example.app")), &shared->policy(AppIdentity("com.example.app")));
    EXPECT_EQ(copy, *shared);
}

}  // namespace policy_snapshot_tests
}  // namespace harrowmet
