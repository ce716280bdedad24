/*
 * Checks how an application's own policy, the global policy and forced policy merge into one
 * effective policy whose values and rules carry their source. Network lists, file rules and child
 * process settings are taken in turn, then the same merge is run through a catalog that supplies
 * the inputs. The last tests cover list kind names and the queries telling which applications a
 * global change would reach. Rules are recognised by small numeric ids, so comparing lists of id
 * and source also fixes their order.
 */
#include <gtest/gtest.h>

#include <array>

#include "FirewallCore/Policy/EffectivePolicyResolver.h"
#include "FirewallCore/Policy/NetworkListKind.h"
#include "FirewallCore/Policy/PolicyCatalog.h"
#include "FirewallCore/Policy/PolicyImpact.h"
#include "Policy/PolicyTestSupport.h"

namespace harrowmet {
namespace effective_policy_resolver_tests {

using namespace policytest;
using S = PolicySource;
using IdsAndSources = std::vector<std::pair<Uuid, PolicySource>>;

// The two resolvers differ only in how file paths are compared. Running the same policies through
// both shows which results depend on letter case.
const EffectivePolicyResolver resolver(FilePathMatchingOptions::default_);
const EffectivePolicyResolver caseSensitiveResolver(FilePathMatchingOptions::caseSensitive);
const AppIdentity appA("com.example.a");

// Without an application policy each section falls back to the global one, and app() is empty. A
// null pointer and an empty optional must lead to equal results.
TEST(EffectivePolicyResolver, NoApplicationPolicyFollowsGlobal) {
    const GlobalPolicy global = globalPolicy({netRule(1)}, {netRule(2)}, {fileRule(3, "/etc", true)},
                                             ChildProcessPolicy::independent);
    const EffectivePolicy p = resolver.resolve(nullptr, global, ForcedPolicy::none());
    EXPECT_FALSE(p.app());
    EXPECT_EQ(p.network().mode, Sourced(NetworkMode::allowByDefault, S::global));
    EXPECT_FALSE(p.network().isForcedIsolated);
    EXPECT_EQ(idsAndSources(p.network().whitelist), (IdsAndSources{{id(1), S::global}}));
    EXPECT_EQ(idsAndSources(p.network().blacklist), (IdsAndSources{{id(2), S::global}}));
    EXPECT_EQ(p.file().defaultGrant, Sourced(FileAccessGrant::fullAccess, S::global));
    EXPECT_EQ(idsAndSources(p.file().rules), (IdsAndSources{{id(3), S::global}}));
    EXPECT_TRUE(p.file().forcedRestrictions.empty());
    EXPECT_EQ(p.file().matchingOptions, FilePathMatchingOptions::default_);
    EXPECT_EQ(p.childProcess(), Sourced(ChildProcessPolicy::independent, S::global));
    EXPECT_FALSE(p.hasForcedRestrictions());
    EXPECT_EQ(resolver.resolve(std::optional<AppPolicy>(), global, ForcedPolicy::none()), p);
    // The matching options come from the resolver and travel with the file section, so whoever
    // evaluates the rules later compares paths the same way the overrides were decided.
    EXPECT_EQ(caseSensitiveResolver.resolve(nullptr, global, ForcedPolicy::none()).file().matchingOptions,
              FilePathMatchingOptions::caseSensitive);
}

// Every combination of own/follow and the two include flags, under a forced blacklist.
TEST(EffectivePolicyResolver, NetworkListComposition) {
    // The ids show where a rule came from: 1 and 2 are forced, 10, 11 and 20 global, 30, 40 and 41
    // the application's own.
    const NetworkPolicy global(NetworkMode::askOnNewAddress, {netRule(10), netRule(11)}, {netRule(20)});
    const ForcedNetworkPolicy forced(false, {netRule(1), netRule(2)});
    const std::vector<NetworkRule> ownWhite = {netRule(30, std::nullopt, false)};  // disabled: still listed
    const std::vector<NetworkRule> ownBlack = {netRule(40), netRule(41)};

    // Forced rules lead the blacklist whatever the include flags say. The whitelist has no forced
    // part.
    const IdsAndSources forcedPart = {{id(1), S::forced}, {id(2), S::forced}};
    for (bool includesWhite : {false, true}) {
        for (bool includesBlack : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "whitelist " << includesWhite << ", blacklist " << includesBlack);
            const AppNetworkPolicy app =
                AppNetworkPolicy::own(OwnNetworkPolicy(NetworkMode::blockAll, ownWhite, ownBlack, includesWhite, includesBlack));
            const EffectiveNetworkPolicy p = resolver.resolveNetwork(app, global, forced);
            EXPECT_EQ(p.mode, Sourced(NetworkMode::blockAll, S::app));
            // Own entries come before global ones in both lists, and each flag governs only its
            // own list. With both set, the whitelist is 30, 10, 11 and the blacklist 1, 2, 40, 41,
            // 20.
            IdsAndSources white = {{id(30), S::app}};
            if (includesWhite) white.insert(white.end(), {{id(10), S::global}, {id(11), S::global}});
            IdsAndSources black = forcedPart;
            black.insert(black.end(), {{id(40), S::app}, {id(41), S::app}});
            if (includesBlack) black.push_back({id(20), S::global});
            EXPECT_EQ(idsAndSources(p.whitelist), white);
            EXPECT_EQ(idsAndSources(p.blacklist), black);
        }
    }
    // Following global takes the mode and both lists whole, with no include flags involved, but
    // the forced rules still go in front of the global blacklist.
    const EffectiveNetworkPolicy follow = resolver.resolveNetwork(AppNetworkPolicy::followGlobal(), global, forced);
    EXPECT_EQ(follow.mode, Sourced(NetworkMode::askOnNewAddress, S::global));
    EXPECT_EQ(idsAndSources(follow.whitelist), (IdsAndSources{{id(10), S::global}, {id(11), S::global}}));
    EXPECT_EQ(idsAndSources(follow.blacklist),
              (IdsAndSources{{id(1), S::forced}, {id(2), S::forced}, {id(20), S::global}}));

    // Isolation does not touch the mode.
    const EffectiveNetworkPolicy isolated =
        resolver.resolveNetwork(AppNetworkPolicy::followGlobal(),
                                NetworkPolicy(NetworkMode::allowByDefault, {}, {}), ForcedNetworkPolicy(true, {}));
    // Code that reads only the mode would miss the isolation: here it still says allowByDefault,
    // so isForcedIsolated has to be looked at as well.
    EXPECT_TRUE(isolated.isForcedIsolated);
    EXPECT_EQ(isolated.mode, Sourced(NetworkMode::allowByDefault, S::global));
}

// An own default grant replaces the global one only when it is set. A global rule gives way when
// an own rule has the same path, under the resolver's options, and the same subpath flag.
TEST(EffectivePolicyResolver, FileDefaultGrantAndOverrides) {
    // Rules 1 and 2 share a path and differ in the subpath flag, which shows that an override
    // needs both to match.
    const GlobalFilePolicy global{FileAccessGrant::readOnly,
                                  {fileRule(1, "/Users/alice/Work", true), fileRule(2, "/Users/alice/Work", false),
                                   fileRule(3, "/Users/alice/Notes", true)}};
    const ForcedFilePolicy forced({ForcedFileRestriction(id(9), FilePath("/etc"), true, FileOperationSet::all)});

    const OwnFilePolicy noDefault(std::nullopt, {fileRule(10, "/Users/alice/work", true, FileAccessGrant::noAccess)}, true);
    const OwnFilePolicy withDefault(FileAccessGrant::noAccess, noDefault.rules, true);
    const OwnFilePolicy excluding(FileAccessGrant::noAccess, noDefault.rules, false);

    const EffectiveFilePolicy a = resolver.resolveFile(AppFilePolicy::own(noDefault), global, forced);
    EXPECT_EQ(a.defaultGrant, Sourced(FileAccessGrant::readOnly, S::global));
    // "work" differs from "Work" in case only: overridden under the default options, and only
    // the global rule with the same subpath flag goes.
    EXPECT_EQ(idsAndSources(a.rules), (IdsAndSources{{id(2), S::global}, {id(10), S::app}, {id(3), S::global}}));
    // Forced restrictions stay in a list of their own and are not mixed into the rules.
    EXPECT_EQ(a.forcedRestrictions, forced.restrictions);

    // With case respected, "work" overrides nothing, so rule 1 stays. The paths are equally deep,
    // so the exact rule 2 goes first, then own rule 10, then global rules 1 and 3 in stored order.
    const EffectiveFilePolicy b = caseSensitiveResolver.resolveFile(AppFilePolicy::own(withDefault), global, forced);
    EXPECT_EQ(b.defaultGrant, Sourced(FileAccessGrant::noAccess, S::app));
    EXPECT_EQ(idsAndSources(b.rules),
              (IdsAndSources{{id(2), S::global}, {id(10), S::app}, {id(1), S::global}, {id(3), S::global}}));

    // Without the include flag no global rule is taken over, not even those the own rules do not
    // override.
    const EffectiveFilePolicy c = resolver.resolveFile(AppFilePolicy::own(excluding), global, forced);
    EXPECT_EQ(idsAndSources(c.rules), (IdsAndSources{{id(10), S::app}}));
}

// Deeper paths come first, and at equal depth an exact rule precedes one with subpaths. Source is
// no sort key; own rules lead global ones only among ties, which therefore have to keep their
// incoming order.
TEST(EffectivePolicyResolver, DisplayOrder) {
    // Depths 3 with subpaths, 5 exact, 5 with subpaths, 3 exact, in that input order.
    const std::vector<Sourced<FileRule>> input = {
        Sourced(fileRule(1, "/a/b/c", true), S::app), Sourced(fileRule(2, "/a/b/c/d/e", false), S::app),
        Sourced(fileRule(3, "/a/b/c/d/e", true), S::app), Sourced(fileRule(4, "/a/b/c", false), S::app)};
    // Depth 5 puts 2 and 3 ahead of 4 and 1, and within each pair the exact rule leads, giving 2,
    // 3, 4, 1.
    EXPECT_EQ(idsAndSources(sortedForDisplay(input)),
              (IdsAndSources{{id(2), S::app}, {id(3), S::app}, {id(4), S::app}, {id(1), S::app}}));

    // Equal depth and flag: own rules in stored order, then kept global rules.
    const GlobalFilePolicy global{FileAccessGrant::fullAccess, {fileRule(5, "/x/y", true), fileRule(6, "/p/q/r", true)}};
    const OwnFilePolicy own(std::nullopt, {fileRule(7, "/z/w", true), fileRule(8, "/m/n", true)}, true);
    EXPECT_EQ(idsAndSources(resolver.resolveFile(AppFilePolicy::own(own), global, ForcedFilePolicy()).rules),
              (IdsAndSources{{id(6), S::global}, {id(7), S::app}, {id(8), S::app}, {id(5), S::global}}));
    // The order also applies when the application has no rules of its own: 6 is stored after 5 but
    // has depth 3 against 2, so it is listed first.
    EXPECT_EQ(idsAndSources(resolver.resolveFile(AppFilePolicy::followGlobal(), global, ForcedFilePolicy()).rules),
              (IdsAndSources{{id(6), S::global}, {id(5), S::global}}));
}

TEST(EffectivePolicyResolver, ChildProcessRanking) {
    using C = ChildProcessPolicy;
    // Forced wins when it is at least as strict as the base value.
    const std::array<C, 4> byRank = {C::independent, C::ask, C::followParent, C::block};
    // Position in byRank is the strictness, so comparing indices gives the expected winner for all
    // sixteen pairs.
    for (std::size_t own = 0; own < byRank.size(); ++own) {
        for (std::size_t forced = 0; forced < byRank.size(); ++forced) {
            // The global value is fixed at block, the strictest, so it would show up in the weaker
            // pairs if it leaked into an application with its own setting.
            const Sourced<C> result = EffectivePolicyResolver::resolveChildProcess(
                AppChildProcessPolicy::own(byRank[own]), C::block, byRank[forced]);
            // A tie goes to forced. The value would be the same either way, but the source tells
            // that the setting is locked.
            const Sourced<C> expected = forced >= own ? Sourced(byRank[forced], S::forced) : Sourced(byRank[own], S::app);
            EXPECT_EQ(result, expected) << own << " " << forced;
        }
    }
    struct Case {
        AppChildProcessPolicy app;
        C global;
        std::optional<C> forced;
        Sourced<C> expected;
    };
    // When the application follows global, the global value is the base that forced has to reach:
    // followParent outranks a forced ask and keeps its global source. With nothing forced the base
    // passes through, so an own independent stands even against a global block.
    const std::vector<Case> cases = {
        {AppChildProcessPolicy::followGlobal(), C::independent, C::ask, Sourced(C::ask, S::forced)},
        {AppChildProcessPolicy::own(C::block), C::independent, C::ask, Sourced(C::block, S::app)},
        {AppChildProcessPolicy::own(C::followParent), C::independent, C::followParent, Sourced(C::followParent, S::forced)},
        {AppChildProcessPolicy::followGlobal(), C::followParent, C::ask, Sourced(C::followParent, S::global)},
        {AppChildProcessPolicy::followGlobal(), C::ask, std::nullopt, Sourced(C::ask, S::global)},
        {AppChildProcessPolicy::own(C::independent), C::block, std::nullopt, Sourced(C::independent, S::app)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EffectivePolicyResolver::resolveChildProcess(c.app, c.global, c.forced), c.expected);
}

TEST(EffectivePolicyResolver, CatalogOperations) {
    // This application has a forced entry in the catalog but no policy of its own, so locks must
    // reach applications that are not listed.
    const AppIdentity unlisted("com.example.unlisted");
    AppPolicy own(appA, AppNetworkPolicy::own(OwnNetworkPolicy(NetworkMode::blockAll, {}, {}, false, false)),
                  AppFilePolicy::followGlobal(), AppChildProcessPolicy::own(ChildProcessPolicy::independent));
    // The catalog holds one lock for everyone, with rule 1, and further locks for single
    // applications. The lookup has to combine the two before resolving.
    const PolicyCatalog c = catalog(globalPolicy(), {own}, forcedPolicy(false, {netRule(1)}),
                                    {{unlisted, forcedPolicy(true, {netRule(2)}, ChildProcessPolicy::block)},
                                     {appA, forcedPolicy(false, {}, ChildProcessPolicy::ask)}});

    const EffectivePolicy forUnlisted = c.effectivePolicy(unlisted, resolver);
    EXPECT_FALSE(forUnlisted.app());
    EXPECT_TRUE(forUnlisted.network().isForcedIsolated);
    EXPECT_EQ(forUnlisted.network().mode.source, S::global);
    // Both forced parts are kept, the catalog-wide rule ahead of the one for this application.
    EXPECT_EQ(idsAndSources(forUnlisted.network().blacklist), (IdsAndSources{{id(1), S::forced}, {id(2), S::forced}}));
    EXPECT_EQ(forUnlisted.childProcess(), Sourced(ChildProcessPolicy::block, S::forced));
    EXPECT_EQ(forUnlisted, resolver.resolve(nullptr, c.global, c.forcedPolicy(unlisted)));

    // The own mode survives because no lock touches it, while the own independent is weaker than
    // the forced ask and loses.
    const EffectivePolicy forA = c.effectivePolicy(appA, resolver);
    EXPECT_EQ(forA.app(), appA);
    EXPECT_EQ(forA.network().mode, Sourced(NetworkMode::blockAll, S::app));
    EXPECT_EQ(forA.childProcess(), Sourced(ChildProcessPolicy::ask, S::forced));

    // The default policy knows only the catalog-wide lock.
    const EffectivePolicy byDefault = c.defaultEffectivePolicy(resolver);
    EXPECT_FALSE(byDefault.app());
    EXPECT_FALSE(byDefault.network().isForcedIsolated);
    EXPECT_EQ(idsAndSources(byDefault.network().blacklist), (IdsAndSources{{id(1), S::forced}}));
    EXPECT_EQ(byDefault.childProcess(), Sourced(ChildProcessPolicy::followParent, S::global));
    // The plain catalog-wide lock is used here, not forcedPolicy() for some application, so
    // neither isolation nor rule 2 appears.
    EXPECT_EQ(byDefault, resolver.resolve(nullptr, c.global, c.forced));
}

// Raw names are matched with case, so "Blacklist" finds nothing, and decoding an unknown name
// fails as corrupted data instead of falling back to a kind.
TEST(NetworkListKind, Names) {
    EXPECT_EQ(networkListKindFromRawValue("whitelist"), NetworkListKind::whitelist);
    EXPECT_FALSE(networkListKindFromRawValue("Blacklist"));
    for (NetworkListKind k : networkListKindAllCases)
        EXPECT_EQ(decode<NetworkListKind>(encode(k, JsonChannel::database), JsonChannel::database), k);
    EXPECT_EQ(decodeFailure<NetworkListKind>(Json("greylist")), DecodeErrorKind::dataCorrupted);
}

// The queries are first run on a catalog without applications, where each must give an empty set,
// and then on five applications that differ in one section at a time.
TEST(PolicyImpact, Queries) {
    using Set = PolicyImpact::Identities;
    const FilePath docs("/Users/alice/Documents");
    EXPECT_TRUE(PolicyImpact::appsFollowingGlobal(PolicySection::network, catalog()).empty());
    EXPECT_TRUE(PolicyImpact::ownAppsIncludingGlobalList(NetworkListKind::whitelist, catalog()).empty());
    EXPECT_TRUE(PolicyImpact::appsAffectedByGlobalFileRule(docs, true, catalog(), FilePathMatchingOptions::default_).empty());
    EXPECT_TRUE(PolicyImpact::appsOverridingFileRule(docs, true, catalog(), FilePathMatchingOptions::default_).empty());

    const AppIdentity follows("follows"), ownNet("ownNet"), excluding("excluding"), overriding("overriding"),
        including("including");
    // ownNet owns only its network section, and three others own only their file section. Among
    // those, excluding takes no global file rules, overriding has the same path and flag as the
    // rule asked about, and including has the path with the other flag.
    const PolicyCatalog c = catalog(
        globalPolicy(),
        {AppPolicy::followGlobal(follows),
         ownNetworkApp(ownNet, OwnNetworkPolicy(NetworkMode::allowByDefault, {}, {}, true, false)),
         ownFileApp(excluding, OwnFilePolicy(std::nullopt, {fileRule(1, "/users/alice/documents", true)}, false)),
         ownFileApp(overriding, OwnFilePolicy(std::nullopt, {fileRule(2, "/Users/alice/Documents", true)}, true)),
         ownFileApp(including, OwnFilePolicy(std::nullopt, {fileRule(3, "/Users/alice/Documents", false)}, true))});

    EXPECT_EQ(PolicyImpact::appsFollowingGlobal(PolicySection::network, c),
              (Set{follows, excluding, overriding, including}));
    EXPECT_EQ(PolicyImpact::appsFollowingGlobal(PolicySection::file, c), (Set{follows, ownNet}));
    // None of the five sets its own child process policy, so all of them follow global here.
    EXPECT_EQ(PolicyImpact::appsFollowingGlobal(PolicySection::childProcess, c).size(), 5u);
    // Applications that follow the global network policy are not counted, only those with own
    // lists that pull the global one in.
    EXPECT_EQ(PolicyImpact::ownAppsIncludingGlobalList(NetworkListKind::whitelist, c), (Set{ownNet}));
    EXPECT_EQ(PolicyImpact::ownAppsIncludingGlobalList(NetworkListKind::blacklist, c), Set{});

    const auto opts = FilePathMatchingOptions::default_;
    // follows and ownNet use the global file policy directly. including also feels the rule,
    // because its own one has the other flag and overrides nothing; overriding masks it and
    // excluding takes no global rules. Asking with the flag false makes including and overriding
    // swap places.
    EXPECT_EQ(PolicyImpact::appsAffectedByGlobalFileRule(docs, true, c, opts), (Set{follows, ownNet, including}));
    EXPECT_EQ(PolicyImpact::appsAffectedByGlobalFileRule(docs, false, c, opts), (Set{follows, ownNet, overriding}));
    // This query looks only at the application's own rules, so excluding counts although no global
    // rule reaches it. Its path is in lower case, which is why it drops out under case-sensitive
    // matching.
    EXPECT_EQ(PolicyImpact::appsOverridingFileRule(docs, true, c, opts), (Set{excluding, overriding}));
    EXPECT_EQ(PolicyImpact::appsOverridingFileRule(docs, true, c, FilePathMatchingOptions::caseSensitive),
              (Set{overriding}));
    EXPECT_EQ(PolicyImpact::appsOverridingFileRule(docs, false, c, opts), (Set{including}));
}

}  // namespace effective_policy_resolver_tests
}  // namespace harrowmet
