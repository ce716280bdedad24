/*
 * Tests the reading, printing, comparing and storing of IP addresses and networks. The readers for
 * a single family come first, then the one that trims text and tries IPv4 before IPv6, then
 * networks, which combine an address with a prefix length and rest on the mask functions. Networks
 * made from text always have their host bits cleared, whereas those built directly or read from
 * JSON keep what they were given, and contains has to cope with both. The last test covers the
 * text helpers for trimming and searching.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>

#include "FirewallCore/Network/IPAddress.h"
#include "FirewallCore/Network/IPNetwork.h"
#include "FirewallCore/Network/NetworkText.h"

namespace harrowmet {
namespace {

const JsonChannel ch = JsonChannel::database;

TEST(IPv4AddressTest, ReaderAcceptsExactlyFourPlainDecimalParts) {
    struct Case {
        const char* text;
        // Empty when the text must be rejected; {} in a row means that.
        std::optional<std::uint32_t> raw;
    };
    const Case cases[] = {
        {"1.2.3.4", 0x01020304u},   {"0.0.0.0", 0u},        {"10.0.0.1", 167772161u},
        {"255.255.255.255", ~0u},   {"01.2.3.4", {}},       {"1.2.3", {}},
        {"1.2.3.4.", {}},           {"1..2.3", {}},         {"256.1.1.1", {}},
        {"+1.2.3.4", {}},           {" 1.2.3.4", {}},       {"1.2.3.4 ", {}},
        {"0x1.2.3.4", {}},          {"1.2.3.1000", {}},     {"", {}},
        {"1.2.3.-4", {}},           {"1.2.3.00", {}},
    };
    for (const auto& c : cases) {
        const auto a = IPv4Address::parse(c.text);
        EXPECT_EQ(a.has_value(), c.raw.has_value()) << c.text;
        if (a && c.raw) {
            EXPECT_EQ(a->rawValue, *c.raw) << c.text;
        }
    }
}

TEST(IPv4AddressTest, PrintsDottedDecimal) {
    EXPECT_EQ(IPv4Address{167772161}.description(), "10.0.0.1");
    EXPECT_EQ(IPv4Address{0}.description(), "0.0.0.0");
    EXPECT_EQ(IPv4Address{~0u}.description(), "255.255.255.255");
}

TEST(IPv6AddressTest, ReaderAndPrinter) {
    struct Case {
        const char* text;
        const char* printed;  // null: rejected
    };
    const Case cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"::ffff:1.2.3.4", "::ffff:102:304"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"ABCD::", "abcd::"},
        {"fe80::1%en0", "fe80::1"},
        {"fe80::1%", "fe80::1"},
        {"0001:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
        {"+f::-0", "f::"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7:8::", nullptr},
        {"1::2::3", nullptr},
        {":::", nullptr},
        {":", nullptr},
        {"1.2.3.4::", nullptr},
        {"1:1.2.3.4:2:3:4:5:6", nullptr},
        {"::1.2.3.4:1", nullptr},
        {"12345::", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"::-1", nullptr},
        {"::+", nullptr},
        {"::g", nullptr},
        {"[::1]", nullptr},
        {"%en0", nullptr},
        {"", nullptr},
        {"1::2:", nullptr},
        {"::ffff:1.2.3", nullptr},
    };
    for (const auto& c : cases) {
        const auto a = IPv6Address::parse(c.text);
        EXPECT_EQ(a.has_value(), c.printed != nullptr) << c.text;
        if (a && c.printed) {
            EXPECT_EQ(a->description(), c.printed) << c.text;
        }
    }
}

// The first four groups fill high and the last four fill low, the earliest group in the top 16
// bits: fe80 becomes 0xfe80 << 48. Comparing words therefore orders and masks addresses as their
// text suggests.
TEST(IPv6AddressTest, WordsHoldGroupsInTextOrder) {
    const auto a = *IPv6Address::parse("fe80::1");
    EXPECT_EQ(a.high, 0xfe80000000000000ull);
    EXPECT_EQ(a.low, 1u);
    const auto all = *IPv6Address::parse("1:2:3:4:5:6:7:8");
    EXPECT_EQ(all.groups(), (std::array<std::uint16_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Splitting into groups and joining them again must be exact; eight different values would
    // reveal swapped groups.
    EXPECT_EQ(IPv6Address::fromGroups(all.groups()), all);
}

TEST(IPAddressTest, TrimsAndTriesIPv4First) {
    EXPECT_EQ(IPAddress::parse(" \t10.0.0.1\n"), IPAddress(IPv4Address{167772161}));
    // Trimming also covers Unicode white space, here a no-break space and an ideographic space.
    EXPECT_EQ(IPAddress::parse("\u00a0::1\u3000")->description(), "::1");
    EXPECT_FALSE(IPAddress::parse("1.2.3"));
    EXPECT_FALSE(IPAddress::parse("   "));
    EXPECT_TRUE(IPAddress::parse("10.0.0.1")->isIPv4());
    EXPECT_TRUE(IPAddress::parse("::1")->isIPv6());
}

TEST(IPAddressTest, FamiliesNeverEqual) {
    const auto v4 = *IPAddress::parse("10.0.0.1");
    const auto mapped = *IPAddress::parse("::ffff:10.0.0.1");
    EXPECT_NE(v4, mapped);
    EXPECT_NE(std::hash<IPAddress>{}(v4), std::hash<IPAddress>{}(mapped));
    EXPECT_FALSE(IPNetwork::parse("10.0.0.0/8")->contains(mapped));
}

// The lengths sit at the edges where shifting goes wrong. Shifting a value by its full width is
// undefined in C++, so 0 for IPv4, and 0 and 64 for the two IPv6 words, cannot come from a plain
// shift. At 65 the first bit moves into the low word, giving 1 << 63 there.
TEST(IPNetworkTest, Masks) {
    EXPECT_EQ(ipv4Mask(0), 0u);
    EXPECT_EQ(ipv4Mask(1), 0x80000000u);
    EXPECT_EQ(ipv4Mask(31), 0xfffffffeu);
    EXPECT_EQ(ipv4Mask(32), 0xffffffffu);
    const auto ones = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(ipv6Mask(0), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    EXPECT_EQ(ipv6Mask(1), std::make_pair(std::uint64_t{1} << 63, std::uint64_t{0}));
    EXPECT_EQ(ipv6Mask(64), std::make_pair(ones, std::uint64_t{0}));
    EXPECT_EQ(ipv6Mask(65), std::make_pair(ones, std::uint64_t{1} << 63));
    EXPECT_EQ(ipv6Mask(127), std::make_pair(ones, ones - 1));
    EXPECT_EQ(ipv6Mask(128), std::make_pair(ones, ones));
}

TEST(IPNetworkTest, CidrReader) {
    struct Case {
        const char* text;
        const char* printed;  // null: rejected
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"10.0.0.0/08", "10.0.0.0/8"},
        {" 10.0.0.0 /8 ", "10.0.0.0/8"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"1.2.3.4/32", "1.2.3.4/32"},
        {"fc00::/7", "fc00::/7"},
        {"fe80::1/10", "fe80::/10"},
        {"::/0", "::/0"},
        {"::1/128", "::1/128"},
        {"10.0.0.0/0000000000000008", "10.0.0.0/8"},
        {"10.0.0.0/33", nullptr},
        {"10.0.0.0/256", nullptr},
        {"::/129", nullptr},
        {"10.0.0.0", nullptr},
        {"10.0.0.0/", nullptr},
        {"10.0.0.0/ 8", nullptr},
        {"10.0.0.0/+8", nullptr},
        {"10.0.0/8", nullptr},
        {"/8", nullptr},
        {"10.0.0.0/8/8", nullptr},
        {"10.0.0.0/99999999999999999999999", nullptr},
    };
    for (const auto& c : cases) {
        const auto n = IPNetwork::parse(c.text);
        EXPECT_EQ(n.has_value(), c.printed != nullptr) << c.text;
        if (n && c.printed) {
            EXPECT_EQ(n->description(), c.printed) << c.text;
        }
    }
    // make applies the same upper limits, 32 and 128, to values that do not come from text.
    EXPECT_FALSE(IPNetwork::make(*IPAddress::parse("1.2.3.4"), 33));
    EXPECT_FALSE(IPNetwork::make(*IPAddress::parse("::1"), 129));
}

TEST(IPNetworkTest, Contains) {
    struct Case {
        const char* network;
        const char* address;
        bool contained;
    };
    // Worked example for fe80::/10: the first ten bits are 1111111010, so first groups from fe80
    // to febf belong to it, and fec0 differs in the tenth bit. The /96 rows make the mask reach
    // into the low word: 2001:db8::1:0:0 differs in the sixth group, which is still part of the
    // prefix. Even a /0 network holds addresses of its own family only.
    const Case cases[] = {
        {"::/0", "::", true},
        {"::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"::/0", "1.2.3.4", false},
        {"0.0.0.0/0", "255.255.255.255", true},
        {"0.0.0.0/0", "::", false},
        {"fe80::/10", "fe80::1", true},
        {"fe80::/10", "febf::1", true},
        {"fe80::/10", "fec0::1", false},
        {"169.254.0.0/16", "169.254.255.255", true},
        {"169.254.0.0/16", "169.255.0.0", false},
        {"1.2.3.4/32", "1.2.3.4", true},
        {"1.2.3.4/32", "1.2.3.5", false},
        {"::1/128", "::1", true},
        {"::1/128", "::2", false},
        {"2001:db8::/96", "2001:db8::ffff:ffff", true},
        {"2001:db8::/96", "2001:db8::1:0:0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IPNetwork::parse(c.network)->contains(*IPAddress::parse(c.address)), c.contained)
            << c.network << " " << c.address;
}

TEST(IPNetworkTest, StoredValuesOutsideTheInvariantsContainNothing) {
    // Only JSON can carry these.
    const IPNetwork hostBits(*IPAddress::parse("10.1.2.3"), 8);
    EXPECT_FALSE(hostBits.contains(*IPAddress::parse("10.1.2.3")));
    // 200 exceeds the 32 bits of an IPv4 address. The answer must be false, without a mask being
    // computed from such a length.
    const IPNetwork tooLong(*IPAddress::parse("10.0.0.0"), 200);
    EXPECT_FALSE(tooLong.contains(*IPAddress::parse("10.0.0.0")));
    const IPNetwork tooLong6(*IPAddress::parse("::"), 255);
    EXPECT_FALSE(tooLong6.contains(*IPAddress::parse("::")));
}

TEST(IPAddressJsonTest, ExactFormsBothWays) {
    const Json v4 = Json::parse(R"({"v4":{"_0":{"rawValue":167772161}}})");
    const Json v6 = Json::parse(R"({"v6":{"_0":{"high":18338657682652659712,"low":1}}})");
    const Json net = Json::parse(R"({"address":{"v4":{"_0":{"rawValue":167772160}}},"prefixLength":8})");
    EXPECT_EQ(decode<IPAddress>(v4, ch), *IPAddress::parse("10.0.0.1"));
    EXPECT_EQ(decode<IPAddress>(v6, ch), *IPAddress::parse("fe80::1"));
    EXPECT_EQ(decode<IPNetwork>(net, ch), *IPNetwork::parse("10.0.0.0/8"));
    EXPECT_EQ(encode(*IPAddress::parse("10.0.0.1"), ch), v4);
    EXPECT_EQ(encode(*IPAddress::parse("fe80::1"), ch), v6);
    EXPECT_EQ(encode(*IPNetwork::parse("10.0.0.0/8"), ch), net);
    // Words above 2^53 survive a text round trip exactly.
    const auto all = *IPAddress::parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe");
    EXPECT_EQ(decode<IPAddress>(Json::parse(encode(all, ch).dump()), ch), all);
}

TEST(IPAddressJsonTest, ReaderRejections) {
    struct Case {
        const char* json;
        DecodeErrorKind kind;
    };
    // The kind of error tells the cases apart: typeMismatch for a value of the wrong JSON type or
    // a wrong number of cases, keyNotFound for an absent field, dataCorrupted for a number that
    // does not fit. 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one past the largest
    // value of its field. Booleans and numeric strings are not converted.
    const Case cases[] = {
        {R"({})", DecodeErrorKind::typeMismatch},
        {R"({"v4":{"_0":{"rawValue":1}},"v6":{"_0":{"high":0,"low":0}}})", DecodeErrorKind::typeMismatch},
        {R"({"v4":{}})", DecodeErrorKind::keyNotFound},
        {R"({"v4":{"_0":{"rawValue":4294967296}}})", DecodeErrorKind::dataCorrupted},
        {R"({"v4":{"_0":{"rawValue":-1}}})", DecodeErrorKind::dataCorrupted},
        {R"({"v4":{"_0":{"rawValue":1.5}}})", DecodeErrorKind::dataCorrupted},
        {R"({"v4":{"_0":{"rawValue":true}}})", DecodeErrorKind::typeMismatch},
        {R"({"v4":{"_0":{"rawValue":"1"}}})", DecodeErrorKind::typeMismatch},
        {R"({"v6":{"_0":{"high":18446744073709551616,"low":0}}})", DecodeErrorKind::dataCorrupted},
        {R"({"v6":{"_0":{"high":1}}})", DecodeErrorKind::keyNotFound},
        {R"({"v6":true})", DecodeErrorKind::typeMismatch},
        {R"("10.0.0.1")", DecodeErrorKind::typeMismatch},
    };
    for (const auto& c : cases) {
        try {
            decode<IPAddress>(Json::parse(c.json), ch);
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.kind, c.kind) << c.json << ": " << e.what();
        }
    }
    try {
        // An object with only an unknown key counts as having no case at all, so it fails like {}.
        decode<IPAddress>(Json::parse(R"({"other":1})"), ch);
        ADD_FAILURE();
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.description, "Invalid number of keys found, expected one.");
    }
    // Unknown keys beside the case are ignored.
    EXPECT_EQ(decode<IPAddress>(Json::parse(R"({"v4":{"_0":{"rawValue":1}},"x":2})"), ch), IPAddress(IPv4Address{1}));
}

TEST(IPNetworkJsonTest, TakesValuesAsStored) {
    const auto n = decode<IPNetwork>(
        Json::parse(R"({"address":{"v4":{"_0":{"rawValue":167838211}}},"prefixLength":200})"), ch);
    EXPECT_EQ(n.prefixLength, 200);
    EXPECT_EQ(n.address.description(), "10.1.2.3");
    EXPECT_THROW(decode<IPNetwork>(Json::parse(R"({"address":{"v4":{"_0":{"rawValue":1}}},"prefixLength":256})"), ch),
                 DecodeError);
    EXPECT_THROW(decode<IPNetwork>(Json::parse(R"({"address":{"v4":{"_0":{"rawValue":1}}}})"), ch), DecodeError);
}

TEST(NetworkTextTest, TrimmingWhitespace) {
    EXPECT_EQ(trimmingWhitespace(" \t\r\n a b \u00a0\u2028\u3000"), "a b");
    EXPECT_EQ(trimmingWhitespace("\u0085x\u200a"), "x");
    EXPECT_EQ(trimmingWhitespace(" \u00a0 "), "");
    EXPECT_EQ(trimmingWhitespace(""), "");
    EXPECT_EQ(trimmingWhitespace("\u200bx"), "\u200bx");  // zero-width space is not white space
    // The result is the offset of the first match: "ca" starts at 2 in "abcabc". An empty search
    // text finds nothing, unlike std::string::find, which would report 0.
    EXPECT_EQ(firstRange("abcabc", "ca"), 2u);
    EXPECT_FALSE(firstRange("abc", ""));
    EXPECT_FALSE(firstRange("abc", "d"));
}

}  // namespace
}  // namespace harrowmet
