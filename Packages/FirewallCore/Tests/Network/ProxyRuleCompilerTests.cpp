/*
 * Pins the exact text that the rule compiler writes for a proxy's classical rule payload. The
 * tests build upwards: which strings may stand in a field, how hosts, ports, transports and
 * processes become tokens, which rules can be exported, how an allow list turns into one deny
 * line, and how whole payloads come out. Expected lines are literal strings, so nesting, clause
 * order and sorting are part of what is fixed. The rule behind most cases is that a value which
 * cannot be written faithfully yields no token or line, not an altered one.
 */
#include <gtest/gtest.h>

#include "FirewallCore/Policy/ProxyRuleCompiler.h"
#include "NetworkTestSupport.h"

namespace harrowmet {
namespace proxy_rule_compiler_tests {

using namespace harrowmet::testing;
namespace prc = harrowmet::ProxyRuleCompiler;
using S = Sourced<NetworkRule>;
using Lines = std::vector<std::string>;

// The instant is never compared with a clock here; it only gives timed() an expiry to set, and
// having an expiry is what counts.
const Date t0 = Date::fromSecondsSince1970(1'800'000'000);
const std::string fooApp = "/opt/Foo.app";
const std::string fooToken = "PROCESS-PATH-WILDCARD,/opt/Foo.app/*";
// The NOT stands outside the OR, so the clause holds only when the inbound type is neither TUN nor
// REDIR. It belongs to allow-list lines; lines for blocked applications and for block-list rules
// are expected without it.
const std::string inbound = "NOT,((OR,((IN-TYPE,TUN),(IN-TYPE,REDIR))))";

// The mode is marked as the application's own in each policy built here, while list entries carry
// whatever source the caller gives them. That lets a case mix app, global and forced entries in
// one list.
EffectiveNetworkPolicy policy(NetworkMode mode, std::vector<S> whitelist = {}, std::vector<S> blacklist = {},
                              bool isolated = false) {
    return EffectiveNetworkPolicy(Sourced<NetworkMode>(mode, PolicySource::app), isolated, std::move(whitelist),
                                  std::move(blacklist));
}

S app(NetworkRule r) { return S(std::move(r), PolicySource::app); }

// The rule is taken by value, so the caller's rule keeps having no expiry and can be used again in
// the same table.
NetworkRule timed(NetworkRule r) {
    r.expiresAt = t0;
    return r;
}
NetworkRule disabled(NetworkRule r) {
    r.isEnabled = false;
    return r;
}

// Keeps the lines and drops skippedBundlePaths. Tests that care about skipped applications call
// classicalPayload directly.
Lines payload(const std::vector<NetworkRule>& global, const std::vector<prc::App>& apps = {},
              const std::vector<std::string>& optedOut = {}) {
    return prc::classicalPayload(global, apps, optedOut).lines;
}

// A token is safe when it can stand in one field of one line. Spaces, no-break spaces, accented
// letters and emoji pass. The empty string passes too, so emptiness has to be refused separately,
// as hostTokens does for keywords and domains.
TEST(ProxyRuleCompilerTest, SafeTokens) {
    struct Case {
        std::string text;
        bool safe;
    };
    // The explicit length of 3 keeps the embedded null byte; from a plain literal the string would
    // end at "a" and the case would test nothing. "a\xFF" "b" is split because a hex escape would
    // otherwise swallow the b. The UTF-8 failures cover a stray byte, a cut-off sequence (\xC3),
    // an encoded surrogate (\xED\xA0\x80) and an overlong form (\xC0\xAF).
    const Case cases[] = {
        {"", true},          {"/opt/Foo Bar.app", true}, {"b\u00FCcher", true}, {"a,b", false}, {"a(b", false},
        {"a)b", false},      {"it's", false},            {"a\nb", false},       {"a\rb", false}, {"a\r\nb", false},
        {"\xC3\xA9,", false},
        // Control characters, the Unicode line breaks and text that is not UTF-8 can end a field or a
        // line, or make the proxy refuse the whole file.
        {std::string("a\0b", 3), false}, {"a\tb", false},           {"ads\x01x", false},   {"a\x1F", false},
        {"a\x7F", false},                 {"a\u0080", false},         {"a\u0085b", false},   {"a\u009F", false},
        {"a\u2028b", false},              {"a\u2029b", false},        {"a\xFF" "b", false},     {"a\xC3", false},
        {"\xED\xA0\x80", false},           {"\xC0\xAF", false},          {"a\u00A0b", true},    {"\u202Fx", true},
        {"a b", true},                    {"\U0001F600", true},
    };
    // PrintToString escapes unprintable characters, so a failing case can be told apart in the
    // log.
    for (const auto& c : cases) EXPECT_EQ(prc::isSafeToken(c.text), c.safe) << ::testing::PrintToString(c.text);
}

// hostTokens returns nullopt both for hosts that need no token and for hosts that cannot be
// written. Callers that must tell these apart need hostExport, checked after the table.
TEST(ProxyRuleCompilerTest, HostTokens) {
    struct Case {
        HostMatcher host;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {host("b.c"), "DOMAIN-SUFFIX,b.c"},
        {domainOnly("b.c"), "DOMAIN,b.c"},
        {host("*.b.c"), "DOMAIN-SUFFIX,b.c"},
        {host("b\u00FCcher.de"), "DOMAIN-SUFFIX,xn--bcher-kva.de"},
        {host("1.2.3.4"), "IP-CIDR,1.2.3.4/32,no-resolve"},
        {host("fe80::1"), "IP-CIDR6,fe80::1/128,no-resolve"},
        {host("10.0.0.0/8"), "IP-CIDR,10.0.0.0/8,no-resolve"},
        {host("fc00::/7"), "IP-CIDR6,fc00::/7,no-resolve"},
        {HostMatcher::keyword("Ads"), "DOMAIN-KEYWORD,Ads"},
        {HostMatcher::any(), std::nullopt},
        {HostMatcher::localNetwork(), std::nullopt},
        // Values that would break the line or widen it are never written.
        {HostMatcher::keyword("a,b"), std::nullopt},
        {HostMatcher::keyword("a)"), std::nullopt},
        {HostMatcher::keyword(""), std::nullopt},
        {HostMatcher::domain(DomainName{"b.c,DOMAIN-SUFFIX,x", false}, true), std::nullopt},
        {HostMatcher::domain(DomainName{"b.c\nMATCH", false}, false), std::nullopt},
        {HostMatcher::domain(DomainName{"", false}, true), std::nullopt},
        {HostMatcher::range(IPNetwork(ip("10.0.0.0"), 40)), std::nullopt},
        {HostMatcher::range(IPNetwork(ip("10.1.2.3"), 8)), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(prc::hostTokens(c.host), c.token) << c.token.value_or("-");
    // anyHost means there is no host restriction to write, so a rule can still live on its port or
    // transport. unsupported means the restriction exists but has no token, so the rule must not
    // be written at all.
    EXPECT_EQ(prc::hostExport(HostMatcher::any()).kind, prc::HostExport::Case::anyHost);
    EXPECT_EQ(prc::hostExport(HostMatcher::localNetwork()).kind, prc::HostExport::Case::unsupported);
    EXPECT_EQ(prc::portTokens(PortMatcher::range(1000, 2000)), "DST-PORT,1000-2000");
    // Port 0 is written like another port and is not mistaken for "no port", which is what any()
    // expresses.
    EXPECT_EQ(prc::portTokens(PortMatcher::single(0)), "DST-PORT,0");
    EXPECT_EQ(prc::portTokens(PortMatcher::any()), std::nullopt);
    EXPECT_EQ(prc::transportTokens(NetworkProtocol::udp), "NETWORK,udp");
    EXPECT_EQ(prc::transportTokens(NetworkProtocol::any), std::nullopt);
    // A single clause is passed through bare. From two clauses on, each gets its own parentheses
    // inside an outer pair after AND.
    EXPECT_EQ(prc::combine({"A,1"}), "A,1");
    EXPECT_EQ(prc::combine({"A,1", "B,2"}), "AND,((A,1),(B,2))");
}

// The .app ending is compared with case: /opt/Foo.APP gets the plain PROCESS-PATH token for that
// one path, not the wildcard.
TEST(ProxyRuleCompilerTest, ProcessTokensAndGovernance) {
    EXPECT_EQ(prc::processToken(fooApp), fooToken);
    EXPECT_EQ(prc::processToken("/usr/bin/curl"), "PROCESS-PATH,/usr/bin/curl");
    EXPECT_EQ(prc::processToken("/opt/Foo.APP"), "PROCESS-PATH,/opt/Foo.APP");
    struct Case {
        const char* path;
        const char* bundle;
        bool governed;
    };
    // processPath follows the same split as the token. For a .app bundle the slash is part of the
    // prefix, so /opt/Foo.app2/bin/foo does not match, and neither does the bundle path itself.
    // For another path only equality counts, so /usr/bin/curl/x is not governed by /usr/bin/curl.
    const Case cases[] = {
        {"/opt/Foo.app/bin/foo", "/opt/Foo.app", true},
        {"/opt/Foo.app", "/opt/Foo.app", false},
        {"/opt/Foo.app2/bin/foo", "/opt/Foo.app", false},
        {"/opt/Foo.apple", "/opt/Foo.app", false},
        {"/usr/bin/curl", "/usr/bin/curl", true},
        {"/usr/bin/curl/x", "/usr/bin/curl", false},
        {"/usr/bin/cur", "/usr/bin/curl", false},
    };
    for (const auto& c : cases) EXPECT_EQ(prc::processPath(c.path, c.bundle), c.governed) << c.path;
}

// The flag passed to isProxyEnforceable says whether the line will also carry a process token. A
// rule without host, port or transport has nothing to write by itself, so it is enforceable only
// in the scoped form, where the process token alone makes the line.
TEST(ProxyRuleCompilerTest, Enforceability) {
    struct Case {
        NetworkRule rule;
        bool global;
        bool scoped;
    };
    // That match-everything rule is the only row where the two scopes differ. Inbound direction,
    // an expiry, a disabled rule and a host without a usable token fail in both, whereas a port or
    // a transport is enough to make an any-host rule work globally.
    const Case cases[] = {
        {rule(1, host("b.c")), true, true},
        {rule(1, HostMatcher::any()), false, true},
        {rule(1, HostMatcher::any(), PortMatcher::single(25)), true, true},
        {rule(1, HostMatcher::any(), PortMatcher::any(), NetworkProtocol::udp), true, true},
        {rule(1, host("b.c"), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::inbound), false, false},
        {rule(1, host("b.c"), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::outbound), true, true},
        {timed(rule(1, host("b.c"))), false, false},
        {disabled(rule(1, host("b.c"))), false, false},
        {rule(1, HostMatcher::localNetwork()), false, false},
        {rule(1, HostMatcher::keyword("a(b")), false, false},
        {rule(1, HostMatcher::keyword("")), false, false},
    };
    for (const auto& c : cases) {
        // The pointer difference prints the row index, since the rows have no names.
        EXPECT_EQ(prc::isProxyEnforceable(c.rule, false), c.global) << &c - cases;
        EXPECT_EQ(prc::isProxyEnforceable(c.rule, true), c.scoped) << &c - cases;
    }
    EXPECT_TRUE(rule(1, host("b.c")).isExportable());
    EXPECT_FALSE(timed(rule(1, host("b.c"))).isExportable());
}

// Exactness asks for more than having a token. host("*.b.c") and keyword "Ads" both produce
// tokens, yet count as inexact, while any() is exact with no token at all. The stricter test
// matters for allow lists, where a token sits under a NOT and a mismatch changes what gets
// blocked.
TEST(ProxyRuleCompilerTest, ExactlyExpressible) {
    EXPECT_TRUE(prc::isExactlyExpressible(host("b.c")));
    EXPECT_FALSE(prc::isExactlyExpressible(host("*.b.c")));
    EXPECT_TRUE(prc::isExactlyExpressible(host("1.2.3.4")));
    EXPECT_TRUE(prc::isExactlyExpressible(host("10.0.0.0/8")));
    EXPECT_TRUE(prc::isExactlyExpressible(HostMatcher::keyword("ads")));
    EXPECT_FALSE(prc::isExactlyExpressible(HostMatcher::keyword("Ads")));
    EXPECT_FALSE(prc::isExactlyExpressible(HostMatcher::keyword("b\u00FCcher")));
    EXPECT_FALSE(prc::isExactlyExpressible(HostMatcher::keyword("a,b")));
    EXPECT_FALSE(prc::isExactlyExpressible(HostMatcher::keyword("")));
    EXPECT_TRUE(prc::isExactlyExpressible(HostMatcher::any()));
    EXPECT_FALSE(prc::isExactlyExpressible(HostMatcher::localNetwork()));
    EXPECT_FALSE(prc::isExactlyExpressible(HostMatcher::domain(DomainName{"b,c", false}, true)));
}

// Only allowListOnly without isolation is exported as a list. A rule admitting everything then
// decides the result, even beside a lossy one; failing that, a single lossy rule makes the whole
// list not exportable. Leaving just that rule out would make the deny line block traffic the list
// admits.
TEST(ProxyRuleCompilerTest, AllowListExport) {
    using A = prc::AllowListExport;
    const NetworkRule b = rule(1, host("b.c"));
    const NetworkRule everything = rule(2, HostMatcher::any());
    // The expiry makes this rule lossy, not its host: x.y can be written, but the line has no
    // place for an end time.
    const NetworkRule lossy = timed(rule(3, host("x.y")));
    struct Case {
        const char* name;
        EffectiveNetworkPolicy policy;
        A expected;
    };
    // Disabled and inbound rules are passed over before lossiness is judged, so the disabled timed
    // rule and the inbound local-network rule do not spoil their lists. An empty list is still
    // exported, as denyUnless with no exceptions. An any-host rule limited to port 53 is an
    // ordinary entry and does not count as admitting everything.
    const Case cases[] = {
        {"not allow-list mode", policy(NetworkMode::askOnNewAddress, {app(b)}), A::notApplicable()},
        {"blockAll", policy(NetworkMode::blockAll, {app(b)}), A::notApplicable()},
        {"isolated", policy(NetworkMode::allowListOnly, {app(b)}, {}, true), A::notApplicable()},
        {"empty", policy(NetworkMode::allowListOnly), A::denyUnless({})},
        {"admits in order",
         policy(NetworkMode::allowListOnly, {app(b), S(rule(4, host("1.2.3.4")), PolicySource::global)}),
         A::denyUnless({b, rule(4, host("1.2.3.4"))})},
        {"everything wins over lossy", policy(NetworkMode::allowListOnly, {app(lossy), app(b), app(everything)}),
         A::allowsEverything()},
        {"timed rule is lossy", policy(NetworkMode::allowListOnly, {app(b), app(lossy)}), A::notExportable()},
        {"local network is lossy", policy(NetworkMode::allowListOnly, {app(rule(5, HostMatcher::localNetwork()))}),
         A::notExportable()},
        {"upper-case keyword is lossy", policy(NetworkMode::allowListOnly, {app(rule(5, HostMatcher::keyword("Ads")))}),
         A::notExportable()},
        {"empty keyword is lossy", policy(NetworkMode::allowListOnly, {app(rule(5, HostMatcher::keyword("")))}),
         A::notExportable()},
        {"disabled timed rule passes over", policy(NetworkMode::allowListOnly, {app(disabled(lossy)), app(b)}),
         A::denyUnless({b})},
        {"inbound rule passes over",
         policy(NetworkMode::allowListOnly,
                {app(rule(6, HostMatcher::localNetwork(), PortMatcher::any(), NetworkProtocol::any,
                          NetworkDirection::inbound))}),
         A::denyUnless({})},
        {"any host with a port is admitted",
         policy(NetworkMode::allowListOnly, {app(rule(7, HostMatcher::any(), PortMatcher::single(53)))}),
         A::denyUnless({rule(7, HostMatcher::any(), PortMatcher::single(53))})},
    };
    for (const auto& c : cases) EXPECT_EQ(prc::allowListExport(c.policy), c.expected) << c.name;
}

TEST(ProxyRuleCompilerTest, AllowListLine) {
    EXPECT_EQ(prc::allowListLine(fooToken, {}), "AND,((" + fooToken + "),(" + inbound + "))");
    // One alternative goes straight into the NOT; an OR is added only from two on. With no rules
    // the NOT is left out altogether, as in the check above.
    EXPECT_EQ(prc::allowListLine(fooToken, {rule(1, host("b.c"))}),
              "AND,((" + fooToken + "),(" + inbound + "),(NOT,((DOMAIN-SUFFIX,b.c))))");
    // Alternatives are de-duplicated and sorted.
    EXPECT_EQ(prc::allowListLine(fooToken, {rule(1, host("10.0.0.0/8")),
                                            rule(2, domainOnly("x.y"), PortMatcher::single(443)),
                                            rule(3, host("10.0.0.0/8"))}),
              "AND,((" + fooToken + "),(" + inbound +
                  "),(NOT,((OR,((AND,((DOMAIN,x.y),(DST-PORT,443))),(IP-CIDR,10.0.0.0/8,no-resolve))))))");
}

// A global line holds host, port and transport in that order, then one NOT for each exempt path.
// An application's line starts with its process token instead. Lines from both kinds end up in one
// sorted list without duplicates.
TEST(ProxyRuleCompilerTest, PayloadLines) {
    // The same rule gives no line as a global rule but the bare process token in an application's
    // blacklist, because only there does something remain to match on.
    const NetworkRule everything = rule(1, HostMatcher::any());
    const std::vector<std::string> curl = {"/usr/bin/curl"};
    struct Case {
        const char* name;
        // Rules that are not enforceable without a process token leave no line, and an exemption
        // does not change that: the everything rule with curl exempted still gives nothing.
        std::vector<NetworkRule> global;
        // blockAll or isolation reduces an application to its process token, whatever its lists
        // hold. Under allowByDefault the app and forced blacklist entries each get a line, while
        // entries with a global source are left out because the global lines already carry them.
        std::vector<prc::App> apps;
        // An exempt path only adds a NOT clause to global lines; the application's own lines stay.
        // An unsafe or empty path adds no clause, so the global rule goes on applying there: with
        // "/opt/a,b.app" and "" the output is still the bare DOMAIN-SUFFIX,b.c.
        std::vector<std::string> optedOut;
        // The whole list is compared, so order counts. It follows the text of the lines, not the
        // input: Foo is given before curl in the blocked case and comes out after it.
        Lines expected;
    };
    // An empty result can have different causes. The allow list admitting everything has nothing
    // to deny, while the one holding "Ads" could not state its exception exactly, so no deny line
    // is written for it. In the keyword case the same "Ads" is written, since a global block rule
    // does not need exactness.
    const Case cases[] = {
        {"empty", {}, {}, {}, {}},
        {"global domain rule with an exemption",
         {rule(1, domainOnly("b.c"), PortMatcher::single(443), NetworkProtocol::tcp)},
         {},
         curl,
         {"AND,((DOMAIN,b.c),(DST-PORT,443),(NETWORK,tcp),(NOT,((PROCESS-PATH,/usr/bin/curl))))"}},
        {"global everything gives nothing", {everything}, {}, curl, {}},
        {"global any host, port 25", {rule(1, HostMatcher::any(), PortMatcher::single(25))}, {}, {}, {"DST-PORT,25"}},
        {"global any host, port 25, exempted",
         {rule(1, HostMatcher::any(), PortMatcher::single(25))},
         {},
         {"/opt/Bar.app", "/usr/bin/curl"},
         {"AND,((DST-PORT,25),(NOT,((PROCESS-PATH-WILDCARD,/opt/Bar.app/*))),(NOT,((PROCESS-PATH,/usr/bin/curl))))"}},
        {"timed, disabled and inbound rules are not written",
         {timed(rule(1, host("a.b"))), disabled(rule(2, host("a.b"))),
          rule(3, host("a.b"), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::inbound),
          rule(4, host("c.d"), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::any)},
         {},
         {},
         {"DOMAIN-SUFFIX,c.d"}},
        {"keywords: capitals and non-ASCII are written, unsafe ones are not",
         {rule(1, HostMatcher::keyword("Ads")), rule(2, HostMatcher::keyword("b\u00FCcher")),
          rule(3, HostMatcher::keyword("x,y")), rule(4, HostMatcher::keyword("(x)")), rule(5, HostMatcher::keyword(""))},
         {},
         {},
         {"DOMAIN-KEYWORD,Ads", "DOMAIN-KEYWORD,b\u00FCcher"}},
        {"duplicates collapse, output sorted",
         {rule(1, host("z.z")), rule(2, host("1.2.3.4")), rule(3, host("z.z"))},
         {},
         {},
         {"DOMAIN-SUFFIX,z.z", "IP-CIDR,1.2.3.4/32,no-resolve"}},
        {"own everything rule is the process token alone",
         {},
         {prc::App(fooApp, policy(NetworkMode::allowByDefault, {}, {app(everything)}))},
         {},
         {fooToken}},
        {"own rules, global-sourced entries left to the global lines",
         {},
         {prc::App(fooApp, policy(NetworkMode::allowByDefault, {},
                                  {app(rule(1, host("b.c"), PortMatcher::single(443))),
                                   S(rule(2, host("g.h")), PolicySource::global),
                                   S(rule(3, host("f.g")), PolicySource::forced)}))},
         {},
         {"AND,((" + fooToken + "),(DOMAIN-SUFFIX,b.c),(DST-PORT,443))", "AND,((" + fooToken + "),(DOMAIN-SUFFIX,f.g))"}},
        {"blocked application: one line whatever its lists",
         {},
         {prc::App(fooApp, policy(NetworkMode::blockAll, {app(rule(1, host("b.c")))}, {app(rule(2, host("x.y")))})),
          prc::App("/usr/bin/curl", policy(NetworkMode::allowListOnly, {}, {app(rule(3, host("x.y")))}, true))},
         {},
         {"PROCESS-PATH,/usr/bin/curl", fooToken}},  // "," sorts before "-"
        {"allow list with an empty whitelist",
         {},
         {prc::App(fooApp, policy(NetworkMode::allowListOnly))},
         {},
         {"AND,((" + fooToken + "),(" + inbound + "))"}},
        {"allow list admitting everything gives no line",
         {},
         {prc::App(fooApp, policy(NetworkMode::allowListOnly, {app(timed(rule(1, host("b.c")))), app(everything)}))},
         {},
         {}},
        {"lossy allow list gives no line",
         {},
         {prc::App(fooApp, policy(NetworkMode::allowListOnly, {app(rule(1, HostMatcher::keyword("Ads")))}))},
         {},
         {}},
        {"an exempt path exempts its application from the global lines only",
         {rule(1, host("b.c"))},
         {prc::App(fooApp, policy(NetworkMode::allowByDefault, {}, {app(rule(2, host("x.y")))}))},
         {fooApp},
         {"AND,((DOMAIN-SUFFIX,b.c),(NOT,((" + fooToken + "))))",
          "AND,((" + fooToken + "),(DOMAIN-SUFFIX,x.y))"}},
        {"an unsafe exempt path gives no exemption", {rule(1, host("b.c"))}, {}, {"/opt/a,b.app", ""}, {"DOMAIN-SUFFIX,b.c"}},
        {"stored names that are not safe tokens are never written",
         {rule(1, HostMatcher::domain(DomainName{"b.c),(MATCH", false}, true)),
          rule(2, HostMatcher::range(IPNetwork(ip("10.0.0.0"), 99)))},
         {prc::App(fooApp, policy(NetworkMode::allowByDefault, {},
                                  {app(rule(3, HostMatcher::domain(DomainName{"x\r\ny", false}, false)))}))},
         {},
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(payload(c.global, c.apps, c.optedOut), c.expected) << c.name;
}

// A blocked application without a usable process token gets no line, so its path is handed back
// for the caller to see. The paths come in input order: sorted, the empty one would be first. One
// bad path does not hold up the others, as Foo still gets its line.
TEST(ProxyRuleCompilerTest, SkippedApplicationsAreReported) {
    const auto blocked = policy(NetworkMode::blockAll);
    const auto result = prc::classicalPayload(
        {}, {prc::App("/opt/A,B.app", blocked), prc::App(fooApp, blocked), prc::App("/opt/it's.app", blocked),
             prc::App("", blocked)},
        {});
    EXPECT_EQ(result.lines, Lines{fooToken});
    // The empty path is reported too, even though isSafeToken accepts an empty string.
    EXPECT_EQ(result.skippedBundlePaths, (Lines{"/opt/A,B.app", "/opt/it's.app", ""}));
    EXPECT_TRUE(prc::classicalPayload({}, {prc::App(fooApp, blocked)}, {}).skippedBundlePaths.empty());
}

// Unsafe values are treated according to their role. The two keyword rules vanish, the exempt path
// adds no clause, and only the application's path shows up in skippedBundlePaths.
TEST(ProxyRuleCompilerTest, ControlCharactersKeepValuesOutOfTheLines) {
    const auto blocked = policy(NetworkMode::blockAll);
    const auto result = prc::classicalPayload(
        {rule(1, HostMatcher::keyword("ads\x01x")), rule(2, HostMatcher::keyword("trk\u2028")), rule(3, host("ok.c"))},
        {prc::App("/opt/Tab\tName.app", blocked), prc::App(fooApp, blocked)}, {"/opt/nul\x7F"});
    // ok.c stands without a NOT clause, which shows that the exempt path containing \x7F was
    // dropped and the rule kept.
    EXPECT_EQ(result.lines, (Lines{"DOMAIN-SUFFIX,ok.c", fooToken}));
    EXPECT_EQ(result.skippedBundlePaths, Lines{"/opt/Tab\tName.app"});
    EXPECT_EQ(prc::hostExport(HostMatcher::keyword("ads\x01x")).kind, prc::HostExport::Case::unsupported);
}

TEST(ProxyRuleCompilerTest, NoLineCarriesAnUnsafeValue) {
    // Whatever the stored values, every line parses back into its fields: no line break, and
    // every parenthesis balanced.
    const std::vector<NetworkRule> global = {
        rule(1, HostMatcher::keyword("a)(b")), rule(2, HostMatcher::domain(DomainName{"a'b", false}, true)),
        rule(3, host("ok.c"))};
    // The first path contains a line break and its application is blocked, so it would need a
    // line. Foo brings an unsafe value in each of its two lists.
    const auto apps = std::vector<prc::App>{
        prc::App("/opt/x\n.app", policy(NetworkMode::blockAll)),
        prc::App(fooApp, policy(NetworkMode::allowListOnly, {app(rule(4, HostMatcher::keyword("q,r")))},
                                {app(rule(5, HostMatcher::keyword("s(t")))}))};
    // The ok.c rule still yields a line, so the loop has something to check.
    for (const auto& line : payload(global, apps, {"/opt/y)z"})) {
        EXPECT_EQ(line.find_first_of("\r\n'"), std::string::npos) << line;
        int depth = 0;
        for (char c : line) {
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
            // The running depth catches a closing parenthesis that comes too early, which the
            // final count misses: "DOMAIN-KEYWORD,a)(b" ends at 0 but drops to -1 on the way.
            EXPECT_GE(depth, 0) << line;
        }
        EXPECT_EQ(depth, 0) << line;
    }
}

}  // namespace proxy_rule_compiler_tests
}  // namespace harrowmet
