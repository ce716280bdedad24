/*
 * These tests pin the matching, equality and JSON form of a single network rule and of the parts
 * it is built from: port matcher, transport, direction, expiry and access request. Most cases sit
 * in tables that are run through one check, with inputs chosen at boundaries such as port 65535 or
 * the exact expiry instant. Rule matching is tested by fixing the host to any and varying the
 * remaining fields, after which the host is checked separately. Equality tests are paired with
 * hash checks, because rules and requests must remain usable as keys in unordered containers.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Network/PortMatcher.h"
#include "NetworkTestSupport.h"

namespace harrowmet {
namespace network_rule_tests {

using namespace harrowmet::testing;

const Date t0 = Date::fromSecondsSince1970(1'800'000'000);

// Outer whitespace is trimmed, including a no-break space, and an empty result or a lone star
// means any port. Numbers may have a plus sign or leading zeros, so 0080 gives 80. A hyphen, en
// dash or em dash separates a range, but spaces around it are rejected.
TEST(PortMatcherTest, FromUserInput) {
    struct Case {
        const char* input;
        // An empty optional means the text is rejected. That differs from PortMatcher::any(),
        // which is what blank input yields, so callers must not treat the two alike.
        std::optional<PortMatcher> expected;
    };
    const Case cases[] = {
        {"", PortMatcher::any()},
        {"  *\t", PortMatcher::any()},
        {" \u00a0", PortMatcher::any()},
        {" 443 ", PortMatcher::single(443)},
        {"0", PortMatcher::single(0)},
        {"65535", PortMatcher::single(65535)},
        {"0080", PortMatcher::single(80)},
        {"+80", PortMatcher::single(80)},
        {"80-80", PortMatcher::single(80)},
        {"1000-2000", PortMatcher::range(1000, 2000)},
        {"1000\u20132000", PortMatcher::range(1000, 2000)},
        {"1000\u20142000", PortMatcher::range(1000, 2000)},
        {" 1000-2000\n", PortMatcher::range(1000, 2000)},
        {"+1-+2", PortMatcher::range(1, 2)},
        {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"2000-1000", std::nullopt},
        {"80 - 90", std::nullopt},
        {"-80", std::nullopt},
        {"80-", std::nullopt},
        {"1-2-3", std::nullopt},
        {"http", std::nullopt},
        {"+", std::nullopt},
        {"**", std::nullopt},
        {"8 0", std::nullopt},
        {"1000-65536", std::nullopt},
    };
    // Equal bounds collapse to a single port here, so 80-80 gives single(80). Reversed bounds are
    // rejected rather than swapped, and 99999999999999999999, which does not fit in 64 bits, must
    // fail instead of wrapping to a valid port.
    for (const auto& c : cases) EXPECT_EQ(PortMatcher::fromUserInput(c.input), c.expected) << c.input;
}

TEST(PortMatcherTest, Matches) {
    // A request without a port is matched by any() alone. A single port or a range needs a known
    // port, so a missing one is a mismatch and not a wildcard.
    EXPECT_TRUE(PortMatcher::any().matches(std::nullopt));
    EXPECT_TRUE(PortMatcher::any().matches(0));
    EXPECT_FALSE(PortMatcher::single(80).matches(std::nullopt));
    EXPECT_TRUE(PortMatcher::single(80).matches(80));
    EXPECT_FALSE(PortMatcher::single(80).matches(81));
    const PortMatcher r = PortMatcher::range(1000, 2000);
    EXPECT_FALSE(r.matches(std::nullopt));
    EXPECT_FALSE(r.matches(999));
    // Both bounds are inclusive: 1000 and 2000 match, while 999 and 2001 do not.
    EXPECT_TRUE(r.matches(1000));
    EXPECT_TRUE(r.matches(2000));
    EXPECT_FALSE(r.matches(2001));
    // Equality compares the form and not the set of ports covered, so these differ although both
    // match just port 80.
    EXPECT_NE(PortMatcher::range(80, 80), PortMatcher::single(80));
}

TEST(PortMatcherJsonTest, Forms) {
    const JsonChannel ch = JsonChannel::database;
    EXPECT_EQ(encode(PortMatcher::any(), ch), Json::parse(R"({"any":{}})"));
    EXPECT_EQ(encode(PortMatcher::single(443), ch), Json::parse(R"({"single":{"_0":443}})"));
    EXPECT_EQ(encode(PortMatcher::range(8000, 8080), ch), Json::parse(R"({"range":{"_0":[8000,8080]}})"));
    EXPECT_EQ(decode<PortMatcher>(Json::parse(R"({"any":{"x":1}})"), ch), PortMatcher::any());
    EXPECT_EQ(decode<PortMatcher>(Json::parse(R"({"single":{"_0":0}})"), ch), PortMatcher::single(0));
    // Elements after the first two are ignored, so the trailing 1 has no effect.
    EXPECT_EQ(decode<PortMatcher>(Json::parse(R"({"range":{"_0":[8000,8080,1]}})"), ch), PortMatcher::range(8000, 8080));
    // Decoding keeps a range with equal bounds as a range, unlike parsing user input, which turns
    // it into a single port. Collapsing it here would break the round trip, since the two forms
    // are unequal.
    const auto same = decode<PortMatcher>(Json::parse(R"({"range":{"_0":[80,80]}})"), ch);
    EXPECT_EQ(same, PortMatcher::range(80, 80));
    EXPECT_TRUE(same.matches(80));
    EXPECT_FALSE(same.matches(81));

    // Covers two case keys at once, no case key, reversed or incomplete ranges, wrong element
    // types, a missing payload and numbers outside 0 to 65535. Fractions and booleans must fail as
    // well, rather than being converted to a port.
    const char* bad[] = {
        R"({"any":{},"single":{"_0":1}})", R"({})",
        R"({"range":{"_0":[90,80]}})",     R"({"range":{"_0":[80]}})",
        R"({"range":{"_0":[80,"90"]}})",   R"({"range":{"_0":{}}})",
        R"({"single":{}})",                R"({"single":{"_0":65536}})",
        R"({"single":{"_0":-1}})",         R"({"single":{"_0":80.5}})",
        R"({"single":{"_0":true}})",       R"({"single":3})",
    };
    for (const char* j : bad) EXPECT_THROW(decode<PortMatcher>(Json::parse(j), ch), DecodeError) << j;
}

// A rule stops applying at the instant in expiresAt, not after it: one second earlier it matches,
// at t0 it no longer does. A rule without an expiry does not run out.
TEST(NetworkRuleTest, ExpiryAtTheExactInstant) {
    NetworkRule r = rule(1, HostMatcher::any());
    EXPECT_FALSE(r.isExpired(t0));
    EXPECT_TRUE(r.matches(request("b.c"), t0));
    r.expiresAt = t0;
    EXPECT_TRUE(r.isExpired(t0));
    EXPECT_FALSE(r.isActive(t0));
    EXPECT_FALSE(r.matches(request("b.c"), t0));
    EXPECT_TRUE(r.matches(request("b.c"), t0.addingTimeInterval(-1)));
    EXPECT_FALSE(r.matches(request("b.c"), t0.addingTimeInterval(1)));
    // The check one second before expiry isolates the enabled flag, since the same rule matched at
    // that time while enabled. Clearing the expiry afterwards does not bring a disabled rule back.
    r.isEnabled = false;
    EXPECT_FALSE(r.matches(request("b.c"), t0.addingTimeInterval(-1)));
    r.expiresAt.reset();
    EXPECT_FALSE(r.isActive(t0));
}

// any acts as a wildcard on the rule side only. A TCP rule does not match a request whose
// transport is any, and an outbound rule does not match a request whose direction is any, because
// the request might be of the other kind.
TEST(NetworkRuleTest, TransportDirectionAndPort) {
    using P = NetworkProtocol;
    using D = NetworkDirection;
    struct Case {
        P ruleTransport;
        D ruleDirection;
        PortMatcher rulePort;
        P requestTransport;
        D requestDirection;
        std::optional<std::uint16_t> requestPort;
        bool matches;
    };
    const Case cases[] = {
        {P::tcp, D::any, PortMatcher::any(), P::tcp, D::outbound, 443, true},
        {P::tcp, D::any, PortMatcher::any(), P::udp, D::outbound, 443, false},
        {P::tcp, D::any, PortMatcher::any(), P::any, D::outbound, 443, false},
        {P::any, D::any, PortMatcher::any(), P::tcp, D::outbound, 443, true},
        {P::any, D::any, PortMatcher::any(), P::udp, D::outbound, 443, true},
        {P::any, D::any, PortMatcher::any(), P::any, D::outbound, 443, true},
        {P::any, D::outbound, PortMatcher::any(), P::tcp, D::outbound, 443, true},
        {P::any, D::outbound, PortMatcher::any(), P::tcp, D::inbound, 443, false},
        {P::any, D::outbound, PortMatcher::any(), P::tcp, D::any, 443, false},
        {P::any, D::any, PortMatcher::any(), P::tcp, D::inbound, 443, true},
        {P::any, D::any, PortMatcher::any(), P::tcp, D::any, 443, true},
        {P::any, D::any, PortMatcher::any(), P::tcp, D::outbound, std::nullopt, true},
        {P::any, D::any, PortMatcher::single(443), P::tcp, D::outbound, std::nullopt, false},
        {P::any, D::any, PortMatcher::single(443), P::tcp, D::outbound, 443, true},
        {P::any, D::any, PortMatcher::range(1000, 2000), P::tcp, D::outbound, 2000, true},
        {P::any, D::any, PortMatcher::range(1000, 2000), P::tcp, D::outbound, 2001, false},
    };
    for (const auto& c : cases) {
        // The rule accepts any host, so transport, direction and port alone decide the result.
        const NetworkRule r = rule(1, HostMatcher::any(), c.rulePort, c.ruleTransport, c.ruleDirection);
        const auto req = request("b.c", {}, c.requestPort, c.requestTransport, c.requestDirection);
        // The rows have no names, so the pointer difference prints the zero-based index of the
        // failing one.
        EXPECT_EQ(r.matches(req, t0), c.matches) << &c - cases;
    }
    // The host is tested too.
    EXPECT_FALSE(rule(1, host("x.y")).matches(request("b.c"), t0));
    EXPECT_TRUE(rule(1, host("b.c")).matches(request("www.b.c"), t0));
}

// The id takes part in equality, so two rules that would match exactly the same requests still
// differ. Code that looks for duplicates by meaning has to compare the matching fields itself.
TEST(NetworkRuleTest, EqualityCoversEveryField) {
    const NetworkRule a = rule(1, host("b.c"));
    NetworkRule b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<NetworkRule>{}(a), std::hash<NetworkRule>{}(b));
    b.note = "x";
    EXPECT_NE(a, b);
    NetworkRule c = a;
    c.id = uuid(2);
    EXPECT_NE(a, c);
    // Canonically equivalent notes are equal and hash alike.
    NetworkRule d = a, e = a;
    d.note = "caf\u00e9";
    e.note = "cafe\u0301";
    EXPECT_EQ(d, e);
    EXPECT_EQ(std::hash<NetworkRule>{}(d), std::hash<NetworkRule>{}(e));
    NetworkRule f = a;
    f.note = "";
    EXPECT_NE(a, f);  // an empty note is not an absent one
}

TEST(NetworkRuleJsonTest, RoundTripAndDefaults) {
    for (JsonChannel ch : {JsonChannel::database, JsonChannel::xpc, JsonChannel::rulesDocument}) {
        // Each field that has a default is given another value, such as isEnabled false, so a
        // field lost in encoding would come back as its default and fail the comparison.
        NetworkRule full(uuid(7), host("*.b.c"), PortMatcher::range(1, 2), NetworkProtocol::udp,
                         NetworkDirection::inbound, "a note", false, t0);
        EXPECT_EQ(decode<NetworkRule>(encode(full, ch), ch), full);
        const NetworkRule plain = rule(8, host("10.0.0.0/8"));
        const Json j = encode(plain, ch);
        // Absent optional fields are left out instead of being written as null, while isEnabled is
        // written even when it holds its default of true.
        EXPECT_FALSE(j.contains("note"));
        EXPECT_FALSE(j.contains("expiresAt"));
        EXPECT_EQ(j.at("isEnabled"), true);
        EXPECT_EQ(j.at("id"), "00000000-0000-0000-0000-000000000008");
        EXPECT_EQ(decode<NetworkRule>(j, ch), plain);
    }
    const JsonChannel ch = JsonChannel::database;
    // A missing isEnabled means enabled, missing note and expiresAt mean none, and the unknown key
    // extra is ignored.
    Json j = Json::parse(R"({"id":"00000000-0000-0000-0000-0000000000ab","host":{"any":{}},"port":{"any":{}},
                             "transport":"tcp","direction":"outbound","extra":1})");
    NetworkRule r = decode<NetworkRule>(j, ch);
    EXPECT_TRUE(r.isEnabled);
    EXPECT_FALSE(r.note);
    EXPECT_FALSE(r.expiresAt);
    EXPECT_EQ(r.id, uuid(0xab));
    // For these three fields an explicit null has the same meaning as a missing key. The required
    // fields reject null, as the next test shows.
    j["isEnabled"] = nullptr;
    j["note"] = nullptr;
    j["expiresAt"] = nullptr;
    r = decode<NetworkRule>(j, ch);
    EXPECT_TRUE(r.isEnabled);
    EXPECT_FALSE(r.note);
    EXPECT_FALSE(r.expiresAt);
    // On the database channel an expiry is a number of seconds since 1970, so 1800000000 decodes
    // to t0.
    j["expiresAt"] = 1'800'000'000.0;
    EXPECT_EQ(decode<NetworkRule>(j, ch).expiresAt, t0);
}

TEST(NetworkRuleJsonTest, Rejections) {
    const JsonChannel ch = JsonChannel::database;
    const Json good = Json::parse(R"({"id":"00000000-0000-0000-0000-000000000001","host":{"any":{}},
                                     "port":{"any":{}},"transport":"tcp","direction":"outbound"})");
    // Missing and null are tried separately for each required key, because a decoder could handle
    // one and let the other slip through as a default.
    for (const char* key : {"id", "host", "port", "transport", "direction"}) {
        Json missing = good;
        missing.erase(key);
        EXPECT_THROW(decode<NetworkRule>(missing, ch), DecodeError) << key;
        Json null = good;
        null[key] = nullptr;
        EXPECT_THROW(decode<NetworkRule>(null, ch), DecodeError) << key;
    }
    // Optional fields may be absent but not of the wrong type: isEnabled given as 1 is not read as
    // true. Names are case-sensitive, so TCP fails, and an empty port object fails because it
    // names no case.
    const std::pair<const char*, Json> wrong[] = {
        {"id", "not-a-uuid"}, {"transport", "TCP"},  {"direction", "out"}, {"isEnabled", 1},
        {"note", 3},          {"expiresAt", "soon"}, {"port", Json::object()},
    };
    for (const auto& [key, value] : wrong) {
        Json j = good;
        j[key] = value;
        EXPECT_THROW(decode<NetworkRule>(j, ch), DecodeError) << key;
    }
}

// The default verdict is what a request gets when no list entry decides, so allowListOnly and
// blockAll both map to block. The first mode and last direction are checked to hold the order of
// those lists.
TEST(NetworkEnumerationsTest, NamesOrderAndDefaultVerdicts) {
    const JsonChannel ch = JsonChannel::xpc;
    EXPECT_EQ(defaultVerdict(NetworkMode::allowByDefault), NetworkVerdict::allow);
    EXPECT_EQ(defaultVerdict(NetworkMode::askOnNewAddress), NetworkVerdict::ask);
    EXPECT_EQ(defaultVerdict(NetworkMode::allowListOnly), NetworkVerdict::block);
    EXPECT_EQ(defaultVerdict(NetworkMode::blockAll), NetworkVerdict::block);
    EXPECT_EQ(allNetworkModes.front(), NetworkMode::allowByDefault);
    EXPECT_EQ(allNetworkDirections.back(), NetworkDirection::inbound);
    EXPECT_EQ(decode<NetworkProtocol>(Json("any"), ch), NetworkProtocol::any);
    EXPECT_EQ(decode<NetworkProtocol>(Json("tcp"), ch), NetworkProtocol::tcp);
    EXPECT_EQ(encode(NetworkMode::askOnNewAddress, ch), Json("askOnNewAddress"));
    EXPECT_EQ(encode(NetworkVerdict::block, ch), Json("block"));
    // A string that names no case is reported as corrupted data, while a value of the wrong JSON
    // type, such as the number 1 below, is a type mismatch. ADD_FAILURE catches the case where
    // decoding throws nothing.
    for (const char* bad : {"Any", "TCP", ""}) {
        try {
            decode<NetworkProtocol>(Json(bad), ch);
            ADD_FAILURE() << bad;
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.kind, DecodeErrorKind::dataCorrupted);
        }
    }
    try {
        decode<NetworkDirection>(Json(1), ch);
        ADD_FAILURE();
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.kind, DecodeErrorKind::typeMismatch);
    }
}

TEST(NetworkAccessRequestTest, EqualityCoversNameResolution) {
    NetworkAccessRequest a = request("b.c", "1.2.3.4");
    NetworkAccessRequest b = a;
    EXPECT_EQ(a, b);
    b.isNameResolution = true;
    EXPECT_NE(a, b);
    // Unequal values are allowed to share a hash in general. This check is stricter and shows that
    // the name resolution flag feeds into the hash.
    EXPECT_NE(std::hash<NetworkAccessRequest>{}(a), std::hash<NetworkAccessRequest>{}(b));
}

// Domains are compared by canonical equivalence but without folding case, so B.c and b.c differ
// here. An absent domain is also distinct from an empty one.
TEST(NetworkAccessRequestTest, CanonicallyEquivalentDomainsAreEqualAndHashAlike) {
    struct Case {
        std::optional<std::string> first, second;
        bool equal;
    };
    const Case cases[] = {
        {"caf\u00E9.example", "cafe\u0301.example", true},
        {"\u1E69.b", "s\u0323\u0307.b", true},  // two marks, reordered by canonical ordering
        {"b.c", "b.c", true},
        {"B.c", "b.c", false},  // compared as given; matching normalises
        {"caf\u00E9.example", "cafe.example", false},
        {std::nullopt, std::nullopt, true},
        {std::nullopt, "", false},
    };
    for (const Case& c : cases) {
        NetworkAccessRequest a = request("x", "1.2.3.4");
        NetworkAccessRequest b = a;
        // The domain is assigned directly so that a row can also leave it absent. Everything else
        // in the two requests is identical, which makes the domain the sole cause of any
        // difference.
        a.remoteDomain = c.first;
        b.remoteDomain = c.second;
        EXPECT_EQ(a == b, c.equal) << c.first.value_or("(none)") << " / " << c.second.value_or("(none)");
        // Hashes are compared only for equal pairs, since unequal requests may legitimately
        // collide.
        if (c.equal) {
            EXPECT_EQ(std::hash<NetworkAccessRequest>{}(a), std::hash<NetworkAccessRequest>{}(b));
        }
    }
    // Looks up the decomposed spelling in a set that holds the precomposed one. This succeeds only
    // if hash and equality agree, as the hash picks the bucket before equality is consulted.
    std::unordered_set<NetworkAccessRequest> set{request("caf\u00E9.example", "1.2.3.4")};
    EXPECT_TRUE(set.count(request("cafe\u0301.example", "1.2.3.4")));
}

}  // namespace network_rule_tests
}  // namespace harrowmet
