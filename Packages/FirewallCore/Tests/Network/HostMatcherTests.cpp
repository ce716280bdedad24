/*
 * Covers the matchers that decide whether a network request concerns a given host. Typed text is
 * first cut down to its host portion and then becomes an address, a network, a subdomain wildcard
 * or a domain, while keywords have a reader of their own. Matching compares the result with the
 * domain and the address of a request, either of which may be absent. The remaining tests fix the
 * shared table of local networks, equality and hashing, and the JSON form of each kind of matcher.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FirewallCore/Network/HostMatcher.h"
#include "NetworkTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

// Builds the DomainName directly, without parse, so the name passed in must already be in stored
// form: lower case, no trailing dot, "xn--" where needed. Otherwise the expected value would never
// equal a parsed one.
HostMatcher domainWithSubdomains(const char* name) { return HostMatcher::domain(DomainName{name, false}, true); }

TEST(HostMatcherTest, FromUserInput) {
    struct Case {
        const char* input;
        std::optional<HostMatcher> expected;
    };
    const Case cases[] = {
        {"https://user:pa:ss@b.c:8443/path/x?q=1/2#frag", domainWithSubdomains("b.c")},
        {"b.c:443", domainWithSubdomains("b.c")},
        {"b.c:", domainWithSubdomains("b.c")},
        {"  B.C.  ", domainWithSubdomains("b.c")},
        {"b.c?x", domainWithSubdomains("b.c")},
        {"b.c#x", domainWithSubdomains("b.c")},
        {"localhost", domainWithSubdomains("localhost")},
        {"*.b.c", HostMatcher::subdomainsOnly(DomainName{"b.c", false})},
        {"http://*.b.c/", HostMatcher::subdomainsOnly(DomainName{"b.c", false})},
        {"[::1]:443", HostMatcher::address(ip("::1"))},
        {"http://[fe80::1%en0]:80/x", HostMatcher::address(ip("fe80::1"))},
        {"::1", HostMatcher::address(ip("::1"))},
        {"1.2.3.4:80", HostMatcher::address(ip("1.2.3.4"))},
        {"http://1.2.3.4/index.html", HostMatcher::address(ip("1.2.3.4"))},
        {"http://1.2.3.4/24", HostMatcher::range(cidr("1.2.3.0/24"))},
        {"10.1.2.3/8", HostMatcher::range(cidr("10.0.0.0/8"))},
        {"https://10.0.0.0/8", HostMatcher::range(cidr("10.0.0.0/8"))},
        {"fe80::/10", HostMatcher::range(cidr("fe80::/10"))},
        {"b\u00FCcher.de", domainWithSubdomains("xn--bcher-kva.de")},
        {"b.c:abc", std::nullopt},
        {"*.", std::nullopt},
        {"*", std::nullopt},
        {"*.10.0.0.1", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"http://", std::nullopt},
        {"[]", std::nullopt},
        {"user@", std::nullopt},
        {"10.0.0.0/33", std::nullopt},  // looks like a network, is none, and is no domain
        {"a b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HostMatcher::fromUserInput(c.input), c.expected) << c.input;
}

TEST(HostMatcherTest, HostPortion) {
    struct Case {
        const char* text;
        const char* host;
    };
    // The user part ends at the last "@", not the first. A port is removed only after a single
    // colon and only if it is digits or empty, so "a:8x" stays whole, and text with several colons
    // is kept since it may be an IPv6 address. Inside brackets the end is clear, and whatever
    // follows the closing one is dropped.
    const Case cases[] = {
        {"ftp://a@b@c.d:21/x", "c.d"},
        {"1.2.3.4/24", "1.2.3.4/24"},
        {"1.2.3.4/24/x", "1.2.3.4"},
        {"[::1", "[::1"},
        {"[::1]:x", "::1"},
        {"a:b:c", "a:b:c"},
        {"a:8x", "a:8x"},
        {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120"},
    };
    for (const auto& c : cases) EXPECT_EQ(HostMatcher::hostPortion(c.text), c.host) << c.text;
    EXPECT_TRUE(HostMatcher::looksLikeCIDR("10.0.0.0/999"));  // the prefix is not bounded here
    EXPECT_FALSE(HostMatcher::looksLikeCIDR("10.0.0.0/"));
    EXPECT_FALSE(HostMatcher::looksLikeCIDR("b.c/8"));
}

TEST(HostMatcherTest, KeywordFromUserInput) {
    EXPECT_EQ(HostMatcher::keywordFromUserInput("  ADS "), HostMatcher::keyword("ads"));
    // Keywords are lower-cased beyond ASCII but not encoded: the Unicode spelling is what gets
    // stored.
    EXPECT_EQ(HostMatcher::keywordFromUserInput("B\u00DCCHER"), HostMatcher::keyword("b\u00FCcher"));
    EXPECT_FALSE(HostMatcher::keywordFromUserInput("a ds"));
    EXPECT_FALSE(HostMatcher::keywordFromUserInput("a/ds"));
    EXPECT_FALSE(HostMatcher::keywordFromUserInput("   "));
    EXPECT_FALSE(HostMatcher::keywordFromUserInput(""));
    // White space and control characters anywhere inside, and text that is not UTF-8.
    for (const std::string& inner : std::vector<std::string>{"\t", "\u00A0", "\u2028", "\u3000", "\x01", "\x7F", "\u0085", "\u009B",
                                    "\xFF", std::string(1, '\0')}) {
        EXPECT_FALSE(HostMatcher::keywordFromUserInput("ads" + inner + "x")) << ::testing::PrintToString(inner);
        // The same text at both ends as well: trimming may remove the outer copies, but the one in
        // the middle must still cause a refusal.
        EXPECT_FALSE(HostMatcher::keywordFromUserInput(inner + "ads" + inner + "x")) << ::testing::PrintToString(inner);
    }
    EXPECT_EQ(HostMatcher::keywordFromUserInput("\tads\u00A0"), HostMatcher::keyword("ads"));  // only trimmed
}

TEST(HostMatcherTest, Matches) {
    struct Case {
        HostMatcher matcher;
        std::optional<std::string> domain;
        std::optional<std::string_view> address;
        bool matches;
    };
    const HostMatcher keywordAds = HostMatcher::keyword("ads");
    const HostMatcher local = HostMatcher::localNetwork();
    const Case cases[] = {
        {HostMatcher::any(), std::nullopt, std::nullopt, true},
        {domainWithSubdomains("b.c"), std::nullopt, "1.2.3.4", false},
        {domainWithSubdomains("b.c"), "www.B.C.", std::nullopt, true},
        {HostMatcher::address(ip("1.2.3.4")), "1.2.3.4", std::nullopt, false},
        {HostMatcher::address(ip("1.2.3.4")), std::nullopt, "1.2.3.4", true},
        {HostMatcher::address(ip("10.0.0.1")), std::nullopt, "::ffff:10.0.0.1", false},
        {HostMatcher::range(cidr("10.0.0.0/8")), "10.0.0.1", std::nullopt, false},
        {HostMatcher::range(cidr("10.0.0.0/8")), std::nullopt, "10.255.0.1", true},
        {HostMatcher::range(cidr("10.0.0.0/8")), std::nullopt, "::ffff:10.0.0.1", false},
        {keywordAds, "ads.b.c", std::nullopt, true},
        {keywordAds, "b.ads.c", std::nullopt, true},
        {keywordAds, "badsite.c", std::nullopt, true},
        {keywordAds, "ADS.b.c", std::nullopt, true},
        {keywordAds, "a.ds.c", std::nullopt, false},
        {keywordAds, std::nullopt, "1.2.3.4", false},
        {HostMatcher::keyword("s.b"), "ads.b.c", std::nullopt, true},  // across a dot
        {HostMatcher::keyword("ADS"), "x.ads.c", std::nullopt, true},  // stored capitals match as lower case
        {HostMatcher::keyword(""), "ads.c", std::nullopt, false},
        {HostMatcher::keyword("b\u00FCcher"), "www.xn--bcher-kva.de", std::nullopt, true},
        {HostMatcher::keyword("B\u00DCCHER"), "www.b\u00FCcher.de", std::nullopt, true},
        {HostMatcher::domain(DomainName{"B.c", false}, true), "b.c", std::nullopt, false},
        {HostMatcher::domain(DomainName{"b.c", true}, false), "a.b.c", std::nullopt, false},
        {HostMatcher::domain(DomainName{"b.c", true}, false), "b.c", std::nullopt, false},
        {local, "printer.local", std::nullopt, true},
        {local, "localhost", std::nullopt, true},
        {local, "LOCALHOST.", std::nullopt, true},
        {local, "local", std::nullopt, false},
        {local, "a.localhost", std::nullopt, false},
        {local, "a.localhost", "127.0.0.1", true},
        {local, std::nullopt, std::nullopt, false},
        {local, std::nullopt, "10.1.2.3", true},
        {local, std::nullopt, "172.31.255.255", true},
        {local, std::nullopt, "172.32.0.1", false},
        {local, std::nullopt, "192.168.1.1", true},
        {local, std::nullopt, "169.254.1.1", true},
        {local, std::nullopt, "127.255.0.1", true},
        {local, std::nullopt, "::1", true},
        {local, std::nullopt, "fd12::1", true},
        {local, std::nullopt, "fe80::1", true},
        {local, std::nullopt, "fec0::1", false},
        {local, std::nullopt, "::ffff:10.0.0.1", false},
        {local, std::nullopt, "8.8.8.8", false},
    };
    for (const auto& c : cases) {
        NetworkAccessRequest r = request(c.domain, c.address);
        EXPECT_EQ(c.matcher.matches(r), c.matches)
            << static_cast<int>(c.matcher.kind()) << " " << c.domain.value_or("-") << " "
            << std::string(c.address.value_or("-"));
    }
}

TEST(HostMatcherTest, LocalNetworksTableIsBuiltOnceInOrder) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so the elements never move. Each thread writes only its own
    // element and the results are read after the joins, so no lock is needed.
    std::vector<const std::vector<IPNetwork>*> seen(4);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &HostMatcher::localNetworks(); });
    for (auto& t : threads) t.join();
    // Equal addresses prove that the threads were given one table, even when their first calls
    // overlap, and not several equal copies.
    for (const auto* table : seen) EXPECT_EQ(table, seen.front());
    std::vector<std::string> texts;
    for (const auto& n : HostMatcher::localNetworks()) texts.push_back(n.description());
    EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                               "169.254.0.0/16", "::1/128", "fc00::/7", "fe80::/10"}));
}

TEST(HostMatcherTest, EqualityAndHash) {
    const HostMatcher a = domainWithSubdomains("b.c");
    EXPECT_EQ(a, domainWithSubdomains("b.c"));
    // Equal matchers must have equal hashes, or lookups in hash containers would fail.
    EXPECT_EQ(std::hash<HostMatcher>{}(a), std::hash<HostMatcher>{}(domainWithSubdomains("b.c")));
    EXPECT_NE(a, HostMatcher::domain(DomainName{"b.c", false}, false));
    EXPECT_NE(a, HostMatcher::domain(DomainName{"b.c", true}, true));
    // Spelling counts for equality though not for matching, so two keywords that match the same
    // hosts can still be different values.
    EXPECT_NE(HostMatcher::keyword("Ads"), HostMatcher::keyword("ads"));  // compared as written
    EXPECT_NE(HostMatcher::any(), HostMatcher::localNetwork());
}

TEST(HostMatcherJsonTest, Forms) {
    const JsonChannel ch = JsonChannel::database;
    struct Case {
        HostMatcher matcher;
        const char* json;
    };
    const Case cases[] = {
        {HostMatcher::any(), R"({"any":{}})"},
        {HostMatcher::localNetwork(), R"({"localNetwork":{}})"},
        {domainWithSubdomains("localhost"),
         R"({"domain":{"_0":{"name":"localhost","isWildcardParent":false},"includesSubdomains":true}})"},
        {HostMatcher::address(ip("10.0.0.1")), R"({"address":{"_0":{"v4":{"_0":{"rawValue":167772161}}}}})"},
        {HostMatcher::range(cidr("fe80::/10")),
         R"({"range":{"_0":{"address":{"v6":{"_0":{"high":18338657682652659712,"low":0}}},"prefixLength":10}}})"},
        {HostMatcher::keyword("Ads"), R"({"keyword":{"_0":"Ads"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.matcher, ch), Json::parse(c.json)) << c.json;
        EXPECT_EQ(decode<HostMatcher>(Json::parse(c.json), ch), c.matcher) << c.json;
    }
    // Unknown keys are ignored both inside a kind and beside it. Only known kinds are counted, so
    // "other" does not make this object ambiguous.
    EXPECT_EQ(decode<HostMatcher>(Json::parse(R"({"localNetwork":{"note":1}})"), ch), HostMatcher::localNetwork());
    EXPECT_EQ(decode<HostMatcher>(Json::parse(R"({"any":{},"other":3})"), ch), HostMatcher::any());
    // A stored domain is read as a typed one is: "B.C." would otherwise never match.
    EXPECT_EQ(decode<HostMatcher>(
                  Json::parse(R"({"domain":{"_0":{"name":"B.C.","isWildcardParent":true},"includesSubdomains":false}})"),
                  ch),
              HostMatcher::domain(DomainName{"b.c", true}, false));

    // Two known kinds and none at all give the same error, as exactly one is expected.
    for (const char* bad : {R"({"any":{},"keyword":{"_0":"x"}})", R"({})"}) {
        try {
            decode<HostMatcher>(Json::parse(bad), ch);
            ADD_FAILURE() << bad;
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.kind, DecodeErrorKind::typeMismatch);
            EXPECT_EQ(e.description, "Invalid number of keys found, expected one.");
        }
    }
    // In order: a payload that is no object, a value left out, a value of the wrong type, no
    // includesSubdomains, an address given as text, a network without its prefix length, and an
    // array in place of the object.
    for (const char* bad : {R"({"any":true})", R"({"keyword":{}})", R"({"keyword":{"_0":3}})",
                            R"({"domain":{"_0":{"name":"b.c","isWildcardParent":false}}})",
                            R"({"address":{"_0":"10.0.0.1"}})", R"({"range":{"_0":{"address":{"v4":{"_0":{"rawValue":1}}}}}})",
                            R"([])"})
        EXPECT_THROW(decode<HostMatcher>(Json::parse(bad), ch), DecodeError) << bad;
}

}  // namespace
}  // namespace harrowmet
