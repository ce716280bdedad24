/*
 * Follows a file access request from stored policy to verdict. EffectiveFilePolicy.access picks
 * the most specific matching rule, or the default grant when none matches, and gathers the
 * operations denied by matching restrictions. The resulting decision subtracts those denials from
 * the base grant and answers for single operations or whole sets, naming the source responsible.
 * The helpers rule, lock, policy and matchedId keep the cases short by using small numbers as
 * identifiers. The remaining tests cover how an app's own policy remembers and compares rules, how
 * forced policies merge, and the JSON forms of the policies.
 */
#include <gtest/gtest.h>

#include "File/CodingTestSupport.h"
#include "FirewallCore/File/AppFilePolicy.h"
#include "FirewallCore/File/EffectiveFilePolicy.h"
#include "FirewallCore/File/FileMatcher.h"
#include "FirewallCore/File/ForcedFilePolicy.h"
#include "FirewallCore/File/GlobalFilePolicy.h"
#include "FirewallCore/File/OwnFilePolicy.h"

namespace harrowmet {
namespace {

using S = FileOperationSet;
using G = FileAccessGrant;
using testing::decodeFailure;
using testing::uuid;

// The source defaults to app while the default grant built by policy comes from global, so a test
// can tell from the source alone which of the two decided.
Sourced<FileRule> rule(unsigned char id, const char* path, bool subpaths, G grant,
                       PolicySource source = PolicySource::app) {
    return Sourced<FileRule>(FileRule(uuid(id), FilePath(path), subpaths, grant), source);
}

ForcedFileRestriction lock(unsigned char id, const char* path, bool subpaths, S denied) {
    return ForcedFileRestriction(uuid(id), FilePath(path), subpaths, denied);
}

EffectiveFilePolicy policy(std::vector<Sourced<FileRule>> rules, std::vector<ForcedFileRestriction> locks = {},
                           FilePathMatchingOptions options = FilePathMatchingOptions::default_) {
    // Read-only is a useful default here: with no rule, read is allowed and the other operations
    // are denied, so both outcomes can be tested on an empty policy.
    return EffectiveFilePolicy(Sourced<G>(G::readOnly, PolicySource::global), std::move(rules), std::move(locks), options);
}

/// The id of the rule that governs `path`, 0 for the default grant.
unsigned matchedId(const EffectiveFilePolicy& p, const char* path) {
    const auto d = p.access(FilePath(path));
    // Reads back the last byte that uuid(n) sets. Since 0 means that no rule matched, rules in
    // these tests need an id of at least 1.
    return d.matchedRule ? d.matchedRule->value.id.bytes()[15] : 0;
}

// Without rules or restrictions the final grant equals the base grant, and the source is that of
// the default.
TEST(FileDecision, EmptyPolicyDecidesByTheDefaultGrant) {
    const auto d = policy({}).access(FilePath("/anything"));
    EXPECT_EQ(d.baseGrant, Sourced<G>(G::readOnly, PolicySource::global));
    EXPECT_FALSE(d.matchedRule.has_value());
    EXPECT_EQ(d.forcedDenied, S::none);
    EXPECT_EQ(d.grant(), G::readOnly);
    EXPECT_EQ(d.source(), PolicySource::global);
    EXPECT_EQ(d.permission(), FilePermission::readOnly);
    EXPECT_EQ(d.path, FilePath("/anything"));
}

TEST(FileDecision, SubtreeAndExactRulesCoverTheirPlaces) {
    const auto p = policy({rule(1, "/a", true, G::fullAccess), rule(2, "/a/b", false, G::noAccess)});
    EXPECT_EQ(matchedId(p, "/a"), 1u);
    // Rule 2 is deeper but covers only /a/b itself, so a path below it falls back to the subtree
    // rule on /a.
    EXPECT_EQ(matchedId(p, "/a/b/c"), 1u);
    EXPECT_EQ(matchedId(p, "/a/b"), 2u);
    EXPECT_EQ(matchedId(p, "/ab"), 0u);
    EXPECT_EQ(matchedId(p, "/"), 0u);
}

// Rules are ranked by the depth of their path, then exact before subtree, then by position in the
// list. Grant and source play no part in the ranking, so a forced rule gains no precedence here;
// forced denials work through restrictions instead.
TEST(FileDecision, TheMostSpecificRuleWinsWhateverTheOrder) {
    struct Case {
        std::vector<Sourced<FileRule>> rules;
        const char* path;
        unsigned expected;
    };
    const Case cases[] = {
        // deeper wins, in either order
        {{rule(1, "/a", true, G::noAccess), rule(2, "/a/b/c", true, G::fullAccess)}, "/a/b/c/d", 2},
        {{rule(2, "/a/b/c", true, G::fullAccess), rule(1, "/a", true, G::noAccess)}, "/a/b/c/d", 2},
        // exact beats subtree at equal depth, in either order
        {{rule(1, "/a/b", true, G::fullAccess), rule(2, "/a/b", false, G::noAccess)}, "/a/b", 2},
        {{rule(2, "/a/b", false, G::noAccess), rule(1, "/a/b", true, G::fullAccess)}, "/a/b", 2},
        // among equals the first wins, whatever its grant or source
        {{rule(1, "/a/b", true, G::fullAccess, PolicySource::global), rule(2, "/a/b", true, G::noAccess)}, "/a/b", 1},
        {{rule(1, "/a/b", false, G::fullAccess), rule(2, "/a/b", false, G::noAccess, PolicySource::forced)}, "/a/b", 1},
        // the exact rule stays ahead of later subtree rules at the same or a lower depth
        {{rule(1, "/a/b", false, G::noAccess), rule(2, "/a/b", true, G::ask), rule(3, "/a", true, G::ask)}, "/a/b", 1},
        // a non-matching deeper rule plays no part
        {{rule(1, "/a", true, G::noAccess), rule(2, "/a/x/y", true, G::fullAccess)}, "/a/b/c", 1},
    };
    for (const auto& c : cases) {
        // The policy takes its own copy of the rules, so the same list can be given to the matcher
        // below.
        const auto p = policy(c.rules);
        EXPECT_EQ(matchedId(p, c.path), c.expected) << c.path;
        // The policy and the standalone matcher have to pick the same rule; a change to the
        // ranking in only one of them fails here.
        const auto viaMatcher = FileMatcher::mostSpecificRule(FilePath(c.path), c.rules, FilePathMatchingOptions::default_);
        // Has to stop the test on failure, because the next line dereferences the result.
        ASSERT_TRUE(viaMatcher.has_value());
        EXPECT_EQ(viaMatcher->value.id.bytes()[15], c.expected);
    }
}

TEST(FileDecision, TheMatchedRuleBringsItsGrantAndSource) {
    const auto p = policy({rule(1, "/a", true, G::fullAccess, PolicySource::forced)});
    const auto d = p.access(FilePath("/a/x"));
    EXPECT_EQ(d.baseGrant, Sourced<G>(G::fullAccess, PolicySource::forced));
    EXPECT_EQ(d.matchedRule, rule(1, "/a", true, G::fullAccess, PolicySource::forced));
}

TEST(FileDecision, MatchingOptionsDecideWhetherCaseMatters) {
    // The same rule list goes into three policies, so only the options and the spelling of the
    // path differ. The default options ignore letter case.
    const std::vector<Sourced<FileRule>> rules{rule(1, "/Users/alice/Documents", true, G::noAccess)};
    EXPECT_EQ(matchedId(policy(rules), "/users/ALICE/documents/report.txt"), 1u);
    EXPECT_EQ(matchedId(policy(rules, {}, FilePathMatchingOptions::caseSensitive), "/users/ALICE/documents/report.txt"), 0u);
    EXPECT_EQ(matchedId(policy(rules, {}, FilePathMatchingOptions::caseSensitive), "/Users/alice/Documents/r"), 1u);
}

// Unlike rules, restrictions do not compete: the denials of those that match are united, whatever
// their depth.
TEST(FileDecision, EveryMatchingRestrictionAddsItsDenials) {
    const std::vector<ForcedFileRestriction> locks{lock(1, "/a", true, S::delete_), lock(2, "/a/b", false, S::rename),
                                                   lock(3, "/z", true, S::all)};
    const auto opts = FilePathMatchingOptions::default_;
    EXPECT_EQ(FileMatcher::forcedDeniedOperations(FilePath("/a/b"), locks, opts), S::delete_ | S::rename);
    // Lock 2 is exact and does not reach below /a/b, so only the subtree lock on /a applies, found
    // despite the different letter case.
    EXPECT_EQ(FileMatcher::forcedDeniedOperations(FilePath("/A/B/c"), locks, opts), S::delete_);
    EXPECT_EQ(FileMatcher::forcedDeniedOperations(FilePath("/y"), locks, opts), S::none);
    EXPECT_EQ(FileMatcher::forcedDeniedOperations(FilePath("/a"), {}, opts), S::none);
}

TEST(FileDecision, ForcedDenialTakesOperationsAwayAndNamesTheLock) {
    // The rule allows read and modify (5) and asks for create (2). The lock denies create and
    // modify (6), so the allowed set shrinks to read and the asked set becomes empty.
    const G base(S::read | S::modify, S::create);
    const auto p = policy({rule(1, "/a", true, base)}, {lock(2, "/a", true, S::create | S::modify)});
    const auto d = p.access(FilePath("/a/f"));
    EXPECT_EQ(d.grant().operations(), S::read);
    EXPECT_EQ(d.grant().askOperations(), S::none);
    EXPECT_EQ(d.permission(), FilePermission::readOnly);
    // The decision as a whole counts as forced because the lock took something away from the
    // grant.
    EXPECT_EQ(d.source(), PolicySource::forced);
    EXPECT_EQ(d.decision(FileOperation::create), FileOperationDecision(FileOperation::create, FileVerdict::deny, PolicySource::forced));
    // The source is worked out for each operation: read is untouched by the lock and still comes
    // from the app's rule.
    EXPECT_EQ(d.decision(FileOperation::read), FileOperationDecision(FileOperation::read, FileVerdict::allow, PolicySource::app));
    EXPECT_FALSE(d.allows(FileOperation::modify));
    EXPECT_FALSE(d.asks(FileOperation::create));
}

// The overall source turns to forced only when a lock removes an operation that the base grant
// allowed or asked about. readWrite (7) has no execute (32), so nothing is lost and the source
// stays app.
TEST(FileDecision, ALockOnWhatWasDeniedAnywayLeavesTheSource) {
    const auto p = policy({rule(1, "/a", true, G::readWrite)}, {lock(2, "/", true, S::execute)});
    const auto d = p.access(FilePath("/a/tool"));
    EXPECT_EQ(d.forcedDenied, S::execute);
    EXPECT_EQ(d.source(), PolicySource::app);
    EXPECT_EQ(d.decision(FileOperation::execute).verdict, FileVerdict::deny);
    // Seen as a single operation, execute lies in the forced set, so its denial is attributed to
    // the lock even though the overall source is not.
    EXPECT_EQ(d.decision(FileOperation::execute).source, PolicySource::forced);
    // Asked operations count too: a lock on an asked operation makes the source forced.
    const auto asked = policy({rule(1, "/a", true, G::ask)}, {lock(2, "/", true, S::execute)}).access(FilePath("/a/x"));
    EXPECT_EQ(asked.source(), PolicySource::forced);
}

TEST(FileDecision, OperationVerdictsFollowAllowThenAskThenDeny) {
    const auto d = policy({}).access(FilePath("/x"));
    // Delete is in neither set of the default grant. A denial that follows from the grant carries
    // the grant's source, here global.
    EXPECT_EQ(d.decision(FileOperation::delete_), FileOperationDecision(FileOperation::delete_, FileVerdict::deny, PolicySource::global));
    const auto asking = policy({rule(1, "/x", false, G::askExceptExecute)}).access(FilePath("/x"));
    EXPECT_EQ(asking.decision(FileOperation::read).verdict, FileVerdict::ask);
    EXPECT_TRUE(asking.decision(FileOperation::read).isAsked());
    EXPECT_TRUE(asking.decision(FileOperation::execute).isAllowed());
    // A base grant whose sets overlap after a direct write allows the operation.
    G overlapping = G::ask;
    // A direct write does not reduce the asked set, so read is now both allowed and asked. The
    // allowed set is checked first, which makes the verdict allow.
    overlapping.setOperations(S::read);
    const auto o = policy({rule(1, "/x", false, overlapping)}).access(FilePath("/x"));
    EXPECT_EQ(o.decision(FileOperation::read).verdict, FileVerdict::allow);
    // The constructor taking a bool can express only allow and deny; an asking decision needs the
    // form that takes a verdict.
    EXPECT_EQ(FileOperationDecision(FileOperation::read, false, PolicySource::app).verdict, FileVerdict::deny);
    EXPECT_EQ(FileOperationDecision(FileOperation::read, true, PolicySource::app).verdict, FileVerdict::allow);
}

// The three parts of a split are the allowed, the asked and the denied operations. They do not
// overlap and together make up the request again.
TEST(FileDecision, SplitPartitionsTheRequest) {
    const auto readOnly = policy({}).access(FilePath("/x"));
    EXPECT_EQ(readOnly.split(S::read | S::delete_), (FileAccessDecision::Split{S::read, S::none, S::delete_}));
    EXPECT_EQ(readOnly.split(S::none), (FileAccessDecision::Split{S::none, S::none, S::none}));
    // Bit 128 belongs to none of the named operations. It ends up in the denied part instead of
    // being dropped, so an unknown request is not mistaken for a granted one.
    EXPECT_EQ(readOnly.split(S(128 | 1)), (FileAccessDecision::Split{S::read, S::none, S(128)}));
    // The lock moves create from asked to denied. Of the full 63, read (1) is allowed, modify (4)
    // is asked and 2 + 8 + 16 + 32 = 58 is denied.
    const auto mixed = policy({rule(1, "/x", false, G(S::read, S::modify | S::create))}, {lock(2, "/x", false, S::create)})
                           .access(FilePath("/x"));
    EXPECT_EQ(mixed.split(S::all), (FileAccessDecision::Split{S::read, S::modify, S(2 | 8 | 16 | 32)}));
    EXPECT_TRUE(policy({}).allows(FileOperation::read, FilePath("/y")));
    EXPECT_FALSE(policy({}).allows(FileOperation::modify, FilePath("/y")));
}

// A remembered answer updates the rule with the same path and the same subpath flag, and only its
// grant changes: id, note and position stay. Without such a rule a new one is appended.
TEST(OwnFilePolicy, RememberUpdatesTheSameRuleOrAppends) {
    OwnFilePolicy own(std::nullopt,
                      {FileRule(uuid(1), FilePath("/a"), true, G::ask, "mine"), FileRule(uuid(2), FilePath("/a"), false, G::ask)},
                      true);
    // Both rules are on /a, but only the second is exact, so the flag selects it and the subtree
    // rule keeps its grant.
    own.remember(FilePath("/a"), false, G::readOnly);
    ASSERT_EQ(own.rules.size(), 2u);
    EXPECT_EQ(own.rules[0].grant, G::ask);
    EXPECT_EQ(own.rules[1], FileRule(uuid(2), FilePath("/a"), false, G::readOnly));

    own.remember(FilePath("/a"), true, G::noAccess);
    EXPECT_EQ(own.rules[0], FileRule(uuid(1), FilePath("/a"), true, G::noAccess, "mine"));

    // Rules to update are looked up with letter case respected, so /A is a new rule here although
    // default matching would treat the two paths alike. It gets a fresh id and no note.
    own.remember(FilePath("/A"), false, G::fullAccess);
    ASSERT_EQ(own.rules.size(), 3u);
    EXPECT_EQ(own.rules[2].path, FilePath("/A"));
    EXPECT_FALSE(own.rules[2].includesSubpaths);
    EXPECT_EQ(own.rules[2].grant, G::fullAccess);
    EXPECT_FALSE(own.rules[2].note.has_value());
    EXPECT_NE(own.rules[2].id, uuid(1));
    EXPECT_NE(own.rules[2].id, uuid(2));
}

// Two rules count as the same configuration when path, subpath flag and grant agree; id, note,
// order and repetition do not matter.
TEST(OwnFilePolicy, ComparesByRuleConfiguration) {
    const OwnFilePolicy base(G::fullAccess, {FileRule(uuid(1), FilePath("/a"), true, G::ask)}, true);
    OwnFilePolicy more(G::fullAccess,
                       {FileRule(uuid(9), FilePath("/b"), true, G::noAccess), FileRule(uuid(8), FilePath("/a"), true, G::ask, "n"),
                        FileRule(uuid(7), FilePath("/a"), true, G::ask)},
                       false);
    // This is a containment test on rules alone: it holds even though the two policies differ in
    // whether they include the global rules. An empty policy is contained in any other, as there
    // is nothing to look for.
    EXPECT_TRUE(more.includesAllRuleConfigurations(base));
    EXPECT_FALSE(base.includesAllRuleConfigurations(more));
    EXPECT_TRUE(base.includesAllRuleConfigurations(OwnFilePolicy()));
    EXPECT_FALSE(base.hasSameConfiguration(more));

    // The rule of base appears twice here under other ids. As a set of configurations that is the
    // same policy, while operator== still sees a different list.
    const OwnFilePolicy sameElsewhere(G::fullAccess,
                                      {FileRule(uuid(5), FilePath("/a"), true, G::ask), FileRule(uuid(6), FilePath("/a"), true, G::ask)},
                                      true);
    EXPECT_TRUE(base.hasSameConfiguration(sameElsewhere));
    EXPECT_NE(base, sameElsewhere);
    OwnFilePolicy otherDefault = sameElsewhere;
    // Having the same configuration also requires the same default grant, and an absent one
    // differs from fullAccess.
    otherDefault.defaultGrant.reset();
    EXPECT_FALSE(base.hasSameConfiguration(otherDefault));
    OwnFilePolicy otherCase = sameElsewhere;
    otherCase.rules[0].path = FilePath("/A");
    otherCase.rules[1].path = FilePath("/A");
    EXPECT_FALSE(base.hasSameConfiguration(otherCase));
}

// none() is neutral on either side. Merging does not remove duplicates, so a policy merged with
// itself has each restriction twice; since denials are united, the repetition does not change a
// decision.
TEST(ForcedFilePolicy, MergingConcatenates) {
    const ForcedFilePolicy x({lock(1, "/a", true, S::delete_)});
    EXPECT_EQ(ForcedFilePolicy::none().merging(x), x);
    EXPECT_EQ(x.merging(ForcedFilePolicy::none()), x);
    EXPECT_EQ(x.merging(x).restrictions.size(), 2u);
    EXPECT_TRUE(ForcedFilePolicy::none().restrictions.empty());
}

TEST(FilePolicyJson, GlobalOwnAndForcedForms) {
    const GlobalFilePolicy global{G::readWrite, {FileRule(uuid(1), FilePath("/a"), true, G::ask)}};
    const Json gj = encode(global, JsonChannel::database);
    EXPECT_EQ(gj["defaultGrant"], (Json{{"operations", 7}}));
    EXPECT_EQ(gj["rules"].size(), 1u);
    EXPECT_EQ(testing::roundTrip(global), global);
    // Both keys of the global policy are required, whereas an app's own policy may leave out its
    // default grant.
    EXPECT_EQ(decodeFailure<GlobalFilePolicy>(Json{{"defaultGrant", {{"operations", 1}}}}), DecodeErrorKind::keyNotFound);
    EXPECT_EQ(decodeFailure<GlobalFilePolicy>(Json{{"rules", Json::array()}}), DecodeErrorKind::keyNotFound);

    const Json ownJson{{"rules", Json::array()}, {"includesGlobalRules", true}};
    const auto own = decode<OwnFilePolicy>(ownJson, JsonChannel::database);
    EXPECT_FALSE(own.defaultGrant.has_value());
    // An absent default grant is written by omitting the key, and an explicit null reads the same
    // way, so the two inputs decode to equal policies.
    EXPECT_EQ(encode(own, JsonChannel::database), ownJson);
    Json nullDefault = ownJson;
    nullDefault["defaultGrant"] = nullptr;
    EXPECT_EQ(decode<OwnFilePolicy>(nullDefault, JsonChannel::database), own);
    EXPECT_EQ(decodeFailure<OwnFilePolicy>(Json{{"rules", Json::array()}}), DecodeErrorKind::keyNotFound);
    EXPECT_EQ(decodeFailure<OwnFilePolicy>(Json{{"rules", Json::object()}, {"includesGlobalRules", true}}),
              DecodeErrorKind::typeMismatch);
    const OwnFilePolicy full(G::noAccess, {FileRule(uuid(3), FilePath("/x"), false, G::readOnly, "n")}, false);
    EXPECT_EQ(testing::roundTrip(full), full);

    const ForcedFilePolicy forced({lock(1, "/a", true, S::delete_)});
    EXPECT_EQ(testing::roundTrip(forced), forced);
    EXPECT_EQ(decodeFailure<ForcedFilePolicy>(Json::object()), DecodeErrorKind::keyNotFound);
    EXPECT_EQ(decodeFailure<ForcedFilePolicy>(Json{{"restrictions", nullptr}}), DecodeErrorKind::valueNotFound);
}

// The encoded form is an object whose single known key names the case. The payload of own sits one
// level deeper under _0, while followGlobal carries an empty object.
TEST(FilePolicyJson, AppFilePolicyIsATaggedUnion) {
    EXPECT_EQ(encode(AppFilePolicy::followGlobal(), JsonChannel::database), (Json{{"followGlobal", Json::object()}}));
    const OwnFilePolicy own(std::nullopt, {}, true);
    EXPECT_EQ(encode(AppFilePolicy::own(own), JsonChannel::database),
              (Json{{"own", {{"_0", {{"rules", Json::array()}, {"includesGlobalRules", true}}}}}}));
    EXPECT_EQ(testing::roundTrip(AppFilePolicy::own(own)), AppFilePolicy::own(own));
    EXPECT_EQ(AppFilePolicy::own(own).source(), AppPolicySource::own);
    EXPECT_EQ(AppFilePolicy::followGlobal().source(), AppPolicySource::followGlobal);
    EXPECT_NE(AppFilePolicy::own(own), AppFilePolicy::followGlobal());

    // Keys that name no case are ignored when the cases are counted, so an extra key does not make
    // the input ambiguous.
    EXPECT_EQ(decode<AppFilePolicy>(Json{{"followGlobal", Json::object()}, {"meaningless", 1}}, JsonChannel::database),
              AppFilePolicy::followGlobal());
    // The content of the followGlobal object is not looked at, but it must be an object: the value
    // true fails further down.
    EXPECT_EQ(decode<AppFilePolicy>(Json{{"followGlobal", {{"x", 1}}}}, JsonChannel::database), AppFilePolicy::followGlobal());

    const Json ownCase{{"_0", {{"rules", Json::array()}, {"includesGlobalRules", true}}}};
    for (const Json& j : {Json::object(), Json{{"own", ownCase}, {"followGlobal", Json::object()}}}) {
        // Written out by hand because decodeFailure returns only the kind and the description is
        // checked too. Both no known key and two known keys must give this error.
        try {
            (void)decode<AppFilePolicy>(j, JsonChannel::database);
            // Without this line a decode that succeeds would leave the test passing unnoticed.
            ADD_FAILURE() << j.dump();
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.kind, DecodeErrorKind::typeMismatch);
            EXPECT_EQ(e.description, "Invalid number of keys found, expected one.");
        }
    }
    // Here the case is recognised and the failure comes from inside it, from the missing _0, so
    // the kind is keyNotFound and not the mismatch raised for a wrong number of cases.
    EXPECT_EQ(decodeFailure<AppFilePolicy>(Json{{"own", Json::object()}}), DecodeErrorKind::keyNotFound);
    EXPECT_EQ(decodeFailure<AppFilePolicy>(Json{{"followGlobal", true}}), DecodeErrorKind::typeMismatch);
    EXPECT_EQ(decodeFailure<AppFilePolicy>(Json::array()), DecodeErrorKind::typeMismatch);
    EXPECT_EQ(decodeFailure<AppFilePolicy>(Json{{"own", {{"_0", {{"rules", Json::array()}}}}}}), DecodeErrorKind::keyNotFound);
}

TEST(FilePolicyJson, EffectivePolicyNeedsAllFourKeys) {
    const EffectiveFilePolicy p(Sourced<G>(G::ask, PolicySource::global), {rule(1, "/a", true, G::readOnly, PolicySource::app)},
                                {lock(2, "/b", false, S::execute)}, FilePathMatchingOptions::caseSensitive);
    const Json j = encode(p, JsonChannel::xpc);
    // The default grant and the rules travel with their source, so the receiving side can still
    // tell who decided.
    EXPECT_EQ(j["defaultGrant"], (Json{{"value", {{"operations", 0}, {"askOperations", 63}}}, {"source", "global"}}));
    EXPECT_EQ(j["rules"][0]["source"], Json("app"));
    EXPECT_EQ(j["matchingOptions"], (Json{{"isCaseSensitive", true}}));
    EXPECT_EQ(decode<EffectiveFilePolicy>(j, JsonChannel::xpc), p);
    // The decoded policy must hash like the original as well as compare equal, so it can serve as
    // the same key in a hashed container.
    EXPECT_EQ(std::hash<EffectiveFilePolicy>{}(decode<EffectiveFilePolicy>(j, JsonChannel::xpc)),
              std::hash<EffectiveFilePolicy>{}(p));
    // There are no fallbacks for missing keys: a policy that arrives without its restrictions or
    // matching options is rejected instead of being read as a looser one.
    for (const char* key : {"defaultGrant", "rules", "forcedRestrictions", "matchingOptions"}) {
        Json missing = j;
        missing.erase(key);
        EXPECT_EQ(decodeFailure<EffectiveFilePolicy>(missing, JsonChannel::xpc), DecodeErrorKind::keyNotFound) << key;
    }
    Json badSource = j;
    // Source names are compared with letter case, so Global is an unknown value of the right JSON
    // type and counts as corrupted data.
    badSource["rules"][0]["source"] = "Global";
    EXPECT_EQ(decodeFailure<EffectiveFilePolicy>(badSource, JsonChannel::xpc), DecodeErrorKind::dataCorrupted);
}

TEST(FileVerdictJson, UsesTheCaseNames) {
    EXPECT_EQ(encode(FileVerdict::ask, JsonChannel::database), Json("ask"));
    EXPECT_EQ(decode<FileVerdict>(Json("deny"), JsonChannel::database), FileVerdict::deny);
    // Verdict names follow the same exact spelling; a capitalised Allow is refused and not read as
    // allow.
    EXPECT_EQ(decodeFailure<FileVerdict>(Json("Allow")), DecodeErrorKind::dataCorrupted);
}

}  // namespace
}  // namespace harrowmet
