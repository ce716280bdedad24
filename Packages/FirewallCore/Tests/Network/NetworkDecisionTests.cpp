/*
 * These tests pin how an effective policy turns a request into a decision, how a remembered answer
 * edits an app's own lists, and how policies merge and travel as JSON. The decision tests build a
 * policy from a mode and two sourced rule lists, call decide() at a fixed instant, and compare
 * verdict, source, reason and deciding rule together. The remember tests apply answers one after
 * another to a single policy object, so later expectations depend on the earlier calls. Rules are
 * told apart by small numeric ids, which lets the list checks prove both membership and order.
 */
#include <gtest/gtest.h>

#include "FirewallCore/Network/EffectiveNetworkPolicy.h"
#include "FirewallCore/Network/NetworkPolicy.h"
#include "NetworkTestSupport.h"

namespace harrowmet {
namespace network_decision_tests {

using namespace harrowmet::testing;
using S = Sourced<NetworkRule>;
using R = NetworkDecisionReason;

// Serves both as the evaluation time and as the expiry of timed rules, so expired cases sit
// exactly on the boundary, where expiresAt equal to the current time already counts as expired.
const Date t0 = Date::fromSecondsSince1970(1'800'000'000);

// The mode carries its own source because a decision that falls through to the mode reports that
// source rather than the source of a list entry.
EffectiveNetworkPolicy policy(NetworkMode mode, PolicySource modeSource, std::vector<S> whitelist,
                              std::vector<S> blacklist, bool isolated = false) {
    return EffectiveNetworkPolicy(Sourced<NetworkMode>(mode, modeSource), isolated, std::move(whitelist),
                                  std::move(blacklist));
}

// The rule stays empty for isolation and mode defaults. Passing one where none decided, or leaving
// it out where one did, makes the comparison fail.
NetworkDecision decision(NetworkVerdict v, PolicySource s, NetworkDecisionReason r, std::optional<S> rule = {}) {
    return NetworkDecision{v, s, r, std::move(rule)};
}

// The rows fix the order of evaluation: forced isolation, then blockAll, then the blacklist, then
// the whitelist, then the default of the mode. Reordering these steps changes a verdict, a source
// or a reason in at least one row.
TEST(NetworkDecisionTest, DecisionTable) {
    // The three rules for b.c differ in id and source, so the source and rule in a decision show
    // which entry won. For example, a blacklist of blockB then forcedB must report global with
    // blockB, since list position decides and a forced source gets no priority.
    const S allowB(rule(1, host("b.c")), PolicySource::app);
    const S blockB(rule(2, host("b.c")), PolicySource::global);
    const S forcedB(rule(3, host("b.c")), PolicySource::forced);
    const S blockOther(rule(4, host("x.y")), PolicySource::app);
    // Limited to TCP port 443, yet it must let the UDP port 53 lookup through, because a whitelist
    // check for name resolution looks at the host alone. Without that, a host allowed only on 443
    // could not be resolved first.
    const S allow443(rule(5, host("b.c"), PortMatcher::single(443), NetworkProtocol::tcp), PolicySource::global);
    // Blacklist entries are matched in full even for lookups: port 443 does not cover port 53, so
    // this rule leaves the lookup to the mode default.
    const S block443(rule(6, host("b.c"), PortMatcher::single(443)), PolicySource::app);
    // UDP on any port does cover the lookup on port 53, so this is the blacklist entry that blocks
    // it.
    const S blockUdpAny(rule(7, host("b.c"), PortMatcher::any(), NetworkProtocol::udp), PolicySource::app);
    NetworkRule expired = rule(8, host("b.c"));
    expired.expiresAt = t0;
    const S allowExpired(expired, PolicySource::app);
    NetworkRule disabled = rule(9, host("b.c"));
    // Host-only matching for lookups still has to skip inactive rules. This rule and the expired
    // one would otherwise let a lookup through under allowListOnly.
    disabled.isEnabled = false;
    const S allowDisabled(disabled, PolicySource::app);

    const auto connect = request("www.b.c", "1.2.3.4", 443, NetworkProtocol::tcp);
    // The final true marks the request as name resolution, which is what selects the host-only
    // whitelist check. It has no remote address, since that is what the lookup is meant to find.
    const auto lookup = request("www.b.c", {}, 53, NetworkProtocol::udp, NetworkDirection::outbound, true);

    using M = NetworkMode;
    using P = PolicySource;
    using V = NetworkVerdict;
    struct Case {
        const char* name;
        EffectiveNetworkPolicy policy;
        NetworkAccessRequest request;
        NetworkDecision expected;
    };
    const Case cases[] = {
        {"isolation beats a matching whitelist rule", policy(M::allowByDefault, P::app, {allowB}, {}, true), connect,
         decision(V::block, P::forced, R::forcedIsolation())},
        {"isolation also for a lookup", policy(M::allowByDefault, P::app, {allowB}, {}, true), lookup,
         decision(V::block, P::forced, R::forcedIsolation())},
        {"blockAll beats whitelist and blacklist", policy(M::blockAll, P::global, {allowB}, {blockB}), connect,
         decision(V::block, P::global, R::modeDefault(M::blockAll))},
        {"blacklist before whitelist", policy(M::allowByDefault, P::app, {allowB}, {blockB}), connect,
         decision(V::block, P::global, R::blacklist(), blockB)},
        {"first blacklist entry, forced", policy(M::allowByDefault, P::app, {}, {blockOther, forcedB, blockB}),
         connect, decision(V::block, P::forced, R::forcedBlacklist(), forcedB)},
        {"first blacklist entry, global", policy(M::allowByDefault, P::app, {}, {blockB, forcedB}), connect,
         decision(V::block, P::global, R::blacklist(), blockB)},
        {"whitelist allows", policy(M::allowListOnly, P::global, {allowB}, {blockOther}), connect,
         decision(V::allow, P::app, R::whitelist(), allowB)},
        {"empty lists: allowByDefault", policy(M::allowByDefault, P::global, {}, {}), connect,
         decision(V::allow, P::global, R::modeDefault(M::allowByDefault))},
        {"empty lists: askOnNewAddress", policy(M::askOnNewAddress, P::app, {}, {}), connect,
         decision(V::ask, P::app, R::modeDefault(M::askOnNewAddress))},
        {"empty lists: allowListOnly", policy(M::allowListOnly, P::forced, {}, {}), connect,
         decision(V::block, P::forced, R::modeDefault(M::allowListOnly))},
        {"no match falls to the mode", policy(M::askOnNewAddress, P::global, {blockOther}, {blockOther}), connect,
         decision(V::ask, P::global, R::modeDefault(M::askOnNewAddress))},
        {"lookup allowed by a host-only whitelist match", policy(M::allowListOnly, P::app, {allow443}, {}), lookup,
         decision(V::allow, P::global, R::whitelist(), allow443)},
        {"connection not allowed by the same rule", policy(M::allowListOnly, P::app, {allow443}, {}),
         request("www.b.c", {}, 80, NetworkProtocol::tcp), decision(V::block, P::app, R::modeDefault(M::allowListOnly))},
        {"lookup not blocked by a port-443 blacklist rule", policy(M::allowByDefault, P::app, {}, {block443}), lookup,
         decision(V::allow, P::app, R::modeDefault(M::allowByDefault))},
        {"lookup blocked by a covering blacklist rule", policy(M::allowByDefault, P::app, {}, {blockUdpAny}), lookup,
         decision(V::block, P::app, R::blacklist(), blockUdpAny)},
        {"expired whitelist rule never allows", policy(M::allowListOnly, P::app, {allowExpired}, {}), connect,
         decision(V::block, P::app, R::modeDefault(M::allowListOnly))},
        {"expired whitelist rule never allows a lookup", policy(M::allowListOnly, P::app, {allowExpired}, {}), lookup,
         decision(V::block, P::app, R::modeDefault(M::allowListOnly))},
        {"disabled whitelist rule never allows a lookup", policy(M::allowListOnly, P::app, {allowDisabled}, {}),
         lookup, decision(V::block, P::app, R::modeDefault(M::allowListOnly))},
    };
    // Decisions are compared whole, so a row with the right verdict but the wrong source, reason
    // or rule still fails. The row name is printed to identify it.
    for (const auto& c : cases) EXPECT_EQ(c.policy.decide(c.request, t0), c.expected) << c.name;
}

// Reports a block that holds whatever the lists contain, so only isolation and blockAll count
// here. allowListOnly with empty lists gives false even though decide() would block each request
// by default, because a whitelist entry could still change that.
TEST(NetworkDecisionTest, IsNetworkBlocked) {
    EXPECT_TRUE(policy(NetworkMode::allowByDefault, PolicySource::app, {}, {}, true).isNetworkBlocked());
    EXPECT_TRUE(policy(NetworkMode::blockAll, PolicySource::app, {}, {}).isNetworkBlocked());
    EXPECT_FALSE(policy(NetworkMode::allowListOnly, PolicySource::app, {}, {}).isNetworkBlocked());
}

TEST(NetworkMatcherTest, ListSearches) {
    const std::vector<NetworkRule> plain = {rule(1, host("x.y")), rule(2, host("b.c")), rule(3, host("b.c"))};
    // Entries 2 and 3 cover the same host, so getting the one with id 2 proves that the earliest
    // match is returned.
    EXPECT_EQ(NetworkMatcher::firstMatch(plain, request("b.c"), t0), plain[1]);
    EXPECT_FALSE(NetworkMatcher::firstMatch(plain, request("q.r"), t0));
    EXPECT_FALSE(NetworkMatcher::firstMatch(std::vector<NetworkRule>{}, request("b.c"), t0));
    const std::vector<S> sourced = {S(rule(1, host("b.c"), PortMatcher::single(1)), PolicySource::app),
                                    S(rule(2, host("b.c")), PolicySource::global)};
    // The first entry needs port 1, which the request does not have, so the full search moves on
    // to the second. The host-only search below ignores the port and stops at the first.
    EXPECT_EQ(NetworkMatcher::firstMatch(sourced, request("b.c"), t0), sourced[1]);
    EXPECT_EQ(NetworkMatcher::firstHostMatch(sourced, request("b.c"), t0), sourced[0]);
}

TEST(NetworkDecisionTest, ReasonEquality) {
    // A mode default reason carries its mode, and equality includes it. Forced and ordinary
    // blacklist reasons are also distinct, so a caller can tell them apart without looking at the
    // source.
    EXPECT_EQ(R::modeDefault(NetworkMode::blockAll), R::modeDefault(NetworkMode::blockAll));
    EXPECT_NE(R::modeDefault(NetworkMode::blockAll), R::modeDefault(NetworkMode::allowListOnly));
    EXPECT_NE(R::blacklist(), R::forcedBlacklist());
}

// ---- remember ------------------------------------------------------------------------------------

OwnNetworkPolicy own(NetworkMode mode, std::vector<NetworkRule> whitelist, std::vector<NetworkRule> blacklist) {
    return OwnNetworkPolicy(mode, std::move(whitelist), std::move(blacklist), true, false);
}

// Reduces each rule to the last byte of its id, which is the number given to rule(). The result
// keeps list order and duplicates, so one comparison checks contents, order and count.
std::vector<std::uint8_t> ids(const std::vector<NetworkRule>& rules) {
    std::vector<std::uint8_t> out;
    for (const auto& r : rules) out.push_back(r.id.bytes()[15]);
    return out;
}

// Under blockAll the whitelist is not consulted, so a remembered allow would have no effect unless
// the mode moved to allowListOnly. The matching permanent entry 3 leaves the blacklist, as it
// would be checked before the new whitelist entry. Entries 2 and 4 keep their order.
TEST(RememberTest, AllowWhileBlockAll) {
    OwnNetworkPolicy p = own(NetworkMode::blockAll, {rule(1, host("x.y"))},
                             {rule(2, host("q.r")), rule(3, host("b.c")), rule(4, host("s.t"))});
    NetworkRule answer = rule(9, host("b.c"));
    answer.note = "remembered";
    p.remember(answer, true);
    EXPECT_EQ(p.mode, NetworkMode::allowListOnly);
    EXPECT_EQ(ids(p.whitelist), (std::vector<std::uint8_t>{1, 9}));
    EXPECT_EQ(p.whitelist.back(), answer);  // appended unchanged
    EXPECT_EQ(ids(p.blacklist), (std::vector<std::uint8_t>{2, 4}));
    // own() sets these two flags to different values, so an accidental reset or swap during
    // remember() would show.
    EXPECT_TRUE(p.includesGlobalWhitelist);
    EXPECT_FALSE(p.includesGlobalBlacklist);
}

// A remembered block works under either mode tested here, so the mode stays as it was. The
// whitelist loses its entry for the same host, while the unrelated entry 2 remains.
TEST(RememberTest, BlockKeepsTheModeAndClearsTheWhitelist) {
    OwnNetworkPolicy p = own(NetworkMode::allowByDefault, {rule(1, host("b.c")), rule(2, host("x.y"))}, {});
    p.remember(rule(9, host("b.c")), false);
    EXPECT_EQ(p.mode, NetworkMode::allowByDefault);
    EXPECT_EQ(ids(p.whitelist), (std::vector<std::uint8_t>{2}));
    EXPECT_EQ(ids(p.blacklist), (std::vector<std::uint8_t>{9}));
    OwnNetworkPolicy b = own(NetworkMode::blockAll, {}, {});
    b.remember(rule(9, host("b.c")), false);
    EXPECT_EQ(b.mode, NetworkMode::blockAll);
}

// Two permanent rules count as the same when both are enabled and agree on host, port, transport
// and direction. Remembering such a rule again keeps the existing entry, so id 1 survives and id 2
// is dropped.
TEST(RememberTest, SamePermanentRule) {
    // The same permanent enabled rule twice leaves one copy.
    OwnNetworkPolicy p = own(NetworkMode::allowListOnly, {}, {});
    p.remember(rule(1, host("b.c")), true);
    p.remember(rule(2, host("b.c")), true);
    EXPECT_EQ(ids(p.whitelist), (std::vector<std::uint8_t>{1}));

    // Only a disabled copy present: a second, enabled copy is added.
    NetworkRule off = rule(1, host("b.c"));
    off.isEnabled = false;
    OwnNetworkPolicy q = own(NetworkMode::allowListOnly, {off}, {});
    q.remember(rule(2, host("b.c")), true);
    EXPECT_EQ(ids(q.whitelist), (std::vector<std::uint8_t>{1, 2}));

    // A disabled opposite entry is not the same permanent rule either.
    OwnNetworkPolicy r = own(NetworkMode::allowListOnly, {}, {off});
    r.remember(rule(2, host("b.c")), true);
    EXPECT_EQ(ids(r.blacklist), (std::vector<std::uint8_t>{1}));

    // Port, transport and direction count; id and note do not.
    OwnNetworkPolicy s = own(NetworkMode::allowListOnly, {rule(1, host("b.c"), PortMatcher::single(443))}, {});
    s.remember(rule(2, host("b.c")), true);
    s.remember(rule(3, host("b.c"), PortMatcher::any(), NetworkProtocol::tcp), true);
    s.remember(rule(4, host("b.c"), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::inbound), true);
    EXPECT_EQ(ids(s.whitelist), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// A rule with an expiry skips both the duplicate check and the removal from the opposite list.
// Removing the permanent block would lose it for good once the temporary allow ran out. Even the
// identical rule with the same id is appended twice, giving 2, 2.
TEST(RememberTest, TemporaryRulesAlwaysAppendAndRemoveNothing) {
    OwnNetworkPolicy p = own(NetworkMode::allowListOnly, {}, {rule(1, host("b.c"))});
    NetworkRule temporary = rule(2, host("b.c"));
    temporary.expiresAt = t0;
    p.remember(temporary, true);
    p.remember(temporary, true);
    EXPECT_EQ(ids(p.whitelist), (std::vector<std::uint8_t>{2, 2}));
    EXPECT_EQ(ids(p.blacklist), (std::vector<std::uint8_t>{1}));
    // A permanent answer does not replace a temporary entry either.
    p.remember(rule(3, host("b.c")), true);
    EXPECT_EQ(ids(p.whitelist), (std::vector<std::uint8_t>{2, 2, 3}));
    EXPECT_TRUE(p.blacklist.empty());
}

// Isolation holds if either side asks for it. The blacklists are joined, the receiver's first and
// then the argument's, without removing duplicates, so 1, 2 merged with 1 gives 1, 2, 1.
TEST(ForcedNetworkPolicyTest, Merging) {
    const ForcedNetworkPolicy isolating(true, {rule(1, host("b.c"))});
    const ForcedNetworkPolicy plain(false, {rule(1, host("b.c")), rule(2, host("x.y"))});
    const ForcedNetworkPolicy m = plain.merging(isolating);
    EXPECT_TRUE(m.isIsolated);
    EXPECT_EQ(ids(m.blacklist), (std::vector<std::uint8_t>{1, 2, 1}));
    EXPECT_FALSE(ForcedNetworkPolicy::none().isIsolated);
    EXPECT_TRUE(ForcedNetworkPolicy::none().blacklist.empty());
    EXPECT_EQ(ForcedNetworkPolicy::none().merging(ForcedNetworkPolicy::none()), ForcedNetworkPolicy::none());
}

// ---- JSON ----------------------------------------------------------------------------------------

TEST(NetworkPolicyJsonTest, RoundTrips) {
    const JsonChannel ch = JsonChannel::rulesDocument;
    // Uses an address block, a port range, a fixed transport and an expiry, so the round trips
    // also exercise the nested encodings rather than just defaults.
    NetworkRule timed = rule(2, host("10.0.0.0/8"), PortMatcher::range(1, 9), NetworkProtocol::udp);
    timed.expiresAt = t0;
    const NetworkPolicy global(NetworkMode::askOnNewAddress, {rule(1, host("b.c"))}, {timed});
    EXPECT_EQ(decode<NetworkPolicy>(encode(global, ch), ch), global);
    const OwnNetworkPolicy o(NetworkMode::allowListOnly, {timed}, {}, false, true);
    EXPECT_EQ(decode<OwnNetworkPolicy>(encode(o, ch), ch), o);
    const AppNetworkPolicy app = AppNetworkPolicy::own(o);
    EXPECT_EQ(app.source(), AppPolicySource::own);
    EXPECT_EQ(decode<AppNetworkPolicy>(encode(app, ch), ch), app);
    EXPECT_EQ(encode(AppNetworkPolicy::followGlobal(), ch), Json::parse(R"({"followGlobal":{}})"));
    EXPECT_EQ(AppNetworkPolicy::followGlobal().source(), AppPolicySource::followGlobal);
    // Unknown keys are ignored both inside the case payload and beside it: x and y do not prevent
    // the followGlobal case from being recognised.
    EXPECT_EQ(decode<AppNetworkPolicy>(Json::parse(R"({"followGlobal":{"x":1},"y":2})"), ch),
              AppNetworkPolicy::followGlobal());
    const ForcedNetworkPolicy forced(true, {timed});
    EXPECT_EQ(decode<ForcedNetworkPolicy>(encode(forced, ch), ch), forced);
    const EffectiveNetworkPolicy eff = policy(NetworkMode::blockAll, PolicySource::forced,
                                              {S(timed, PolicySource::app)}, {S(rule(3, host("x.y")), PolicySource::forced)});
    const Json ej = encode(eff, ch);
    // The sourced mode is written as an object holding value and source, so where the mode came
    // from survives the round trip.
    EXPECT_EQ(ej.at("mode"), Json::parse(R"({"value":"blockAll","source":"forced"})"));
    EXPECT_EQ(decode<EffectiveNetworkPolicy>(ej, ch), eff);
}

TEST(NetworkPolicyJsonTest, Rejections) {
    const JsonChannel ch = JsonChannel::database;
    const OwnNetworkPolicy o(NetworkMode::allowListOnly, {rule(1, host("b.c"))}, {}, false, true);
    const Json good = encode(o, ch);
    // No field of an app's own policy has a default when decoding. Each key is removed from a
    // fresh copy, so one omission cannot hide another.
    for (const char* key : {"mode", "whitelist", "blacklist", "includesGlobalWhitelist", "includesGlobalBlacklist"}) {
        Json j = good;
        j.erase(key);
        EXPECT_THROW(decode<OwnNetworkPolicy>(j, ch), DecodeError) << key;
    }
    Json badRule = good;
    // One malformed rule fails the whole policy. Skipping it instead could silently drop a block.
    badRule["whitelist"][0].erase("transport");
    EXPECT_THROW(decode<OwnNetworkPolicy>(badRule, ch), DecodeError);
    try {
        // Two recognised case keys are ambiguous, so decoding must fail rather than choose one. An
        // unknown extra key is a different matter and is accepted, as the round-trip test shows.
        decode<AppNetworkPolicy>(Json{{"followGlobal", Json::object()}, {"own", Json{{"_0", good}}}}, ch);
        ADD_FAILURE();
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.description, "Invalid number of keys found, expected one.");
    }
    EXPECT_THROW(decode<AppNetworkPolicy>(Json::parse(R"({"own":{}})"), ch), DecodeError);
    EXPECT_THROW(decode<ForcedNetworkPolicy>(Json::parse(R"({"isIsolated":true})"), ch), DecodeError);
    // Mode names are matched exactly, and Block is not one of them. The case below leaves out the
    // source of the mode, which is required too.
    EXPECT_THROW(decode<NetworkPolicy>(Json::parse(R"({"mode":"Block","whitelist":[],"blacklist":[]})"), ch),
                 DecodeError);
    EXPECT_THROW(decode<EffectiveNetworkPolicy>(
                     Json::parse(R"({"mode":{"value":"blockAll"},"isForcedIsolated":false,"whitelist":[],"blacklist":[]})"),
                     ch),
                 DecodeError);
}

}  // namespace network_decision_tests
}  // namespace harrowmet
