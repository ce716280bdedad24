/*
 * Pins down how a deep link's text becomes a protection request, or a refusal with a reason, and
 * how links wait for a handler. A parameterised table feeds URLs to parseDeepLink and compares the
 * whole optional result, so a rejected link is simply an expected std::nullopt. A second table
 * runs broken links through parseDeepLinkExplained to fix which rule is blamed. The remaining
 * tests cover the cleaning of the source name and the queue, which stores delivered links until a
 * handler is installed and passes later ones straight on.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Application/DeepLinks/DeepLink.h"
#include "Application/DeepLinks/DeepLinkQueue.h"

namespace harrowmet {
namespace {

// An empty expected value means the parser must refuse the link; a filled one must match in
// action, identifier and source together.
struct ParseCase {
    std::string url;
    std::optional<ProtectDeepLink> expected;
};

// Shows a case by its link (long ones shortened, other bytes as hex) rather than the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* out) {
    // A URL of up to 60 bytes is printed whole. A longer one is cut to its first 40, so the 4 KB
    // path cases don't flood the test output.
    const std::size_t shown = c.url.size() > 60 ? 40 : c.url.size();
    for (std::size_t i = 0; i < shown; ++i) {
        // The cast matters because char may be signed: 0xff would otherwise be -1, and byte >> 4
        // would give a negative index into the digit string.
        const auto byte = static_cast<unsigned char>(c.url[i]);
        // A space (0x20) falls below the range and prints as \x20, so blanks in a link stay
        // visible in a failure message.
        if (byte >= 0x21 && byte < 0x7f) {
            *out << c.url[i];
        } else {
            *out << "\\x" << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 15];
        }
    }
    // The suffix gives the full length, which tells apart long cases whose first 40 bytes are the
    // same.
    if (shown < c.url.size()) *out << "...(" << c.url.size() << " bytes)";
    if (c.url.empty()) *out << "(empty)";
}

class DeepLinkParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DeepLinkParseTest, ParsesOrRejects) {
    EXPECT_EQ(parseDeepLink(GetParam().url), GetParam().expected) << GetParam().url;
}

// Leaving out the source means the parsed link must carry none, which is also the expectation when
// a link has an x-source that is not acceptable.
ProtectDeepLink link(ProtectAction action, std::string bundle, std::optional<std::string> source = std::nullopt) {
    return ProtectDeepLink{action, std::move(bundle), std::move(source)};
}

// These two sit on either side of the identifier limit: 127 + 1 + 127 = 255 characters is
// accepted, and one more 'a' makes 256, which is refused.
const std::string id255 = std::string(127, 'a') + "." + std::string(127, 'b');
const std::string id256 = std::string(128, 'a') + "." + std::string(127, 'b');

// Limits are tested in pairs. A 32-character x-source is kept, while 33 characters drop only the
// source and the link still parses. A path counts its leading slash after decoding, so "/" plus
// 4095 letters (4096 bytes) passes and "/" plus 4096 letters fails. Of a repeated parameter the
// first wins. Two dots in a row are fine inside an identifier such as a..b, but a ".." path
// component is refused rather than resolved, whereas "//", "/./" and a trailing slash are folded
// away.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepLinkParseTest,
    ::testing::Values(
        ParseCase{"harrowmet://protect?action=isolate&bundle=org.Example.App",
                  link(ProtectAction::isolate, "org.Example.App")},
        // Scheme, host and action ignore case; the identifier keeps its own.
        ParseCase{"HARROWMET://PROTECT?action=DISABLE-NETWORK&bundle=Org.Example",
                  link(ProtectAction::disableNetwork, "Org.Example")},
        ParseCase{"harrowmet://protect/some/path?action=trust&bundle=a.b#frag", link(ProtectAction::trust, "a.b")},
        ParseCase{"harrowmet:protect?action=trust&bundle=a.b", std::nullopt},
        ParseCase{"harrowmet://pr%6Ftect?action=trust&bundle=a.b", std::nullopt},
        ParseCase{"harrowmet://protect?action=file%2Dguard&bundle=a%2Eb", link(ProtectAction::fileGuard, "a.b")},
        ParseCase{"harrowmet://protect?action=trust&action=isolate&bundle=a.b", link(ProtectAction::trust, "a.b")},
        ParseCase{"harrowmet://protect?Action=trust&bundle=a.b", std::nullopt},
        ParseCase{"harrowmet://protect?action=&bundle=a.b", std::nullopt},
        ParseCase{"harrowmet://protect?action=wipe&bundle=a.b", std::nullopt},
        ParseCase{"harrowmet://protect?bundle=a.b", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=a_b", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=.ab", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=ab.", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=a%20b", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=a..b", link(ProtectAction::trust, "a..b")},
        ParseCase{"harrowmet://protect?action=trust&bundle=" + id255, link(ProtectAction::trust, id255)},
        ParseCase{"harrowmet://protect?action=trust&bundle=" + id256, std::nullopt},
        ParseCase{"harrowmet://protect?action=network-guard&bundle=a.b&x-source=%20%20My-App%20",
                  link(ProtectAction::networkGuard, "a.b", "my-app")},
        ParseCase{"harrowmet://protect?action=network-guard&bundle=a.b&x-source=my_app",
                  link(ProtectAction::networkGuard, "a.b")},
        ParseCase{"harrowmet://protect?action=network-guard&bundle=a.b&x-source=" + std::string(33, 'a'),
                  link(ProtectAction::networkGuard, "a.b")},
        ParseCase{"harrowmet://protect?action=network-guard&bundle=a.b&x-source=" + std::string(32, 'a'),
                  link(ProtectAction::networkGuard, "a.b", std::string(32, 'a'))},
        ParseCase{"harrowmet://other?action=trust&bundle=a.b", std::nullopt},
        ParseCase{"https://protect?action=trust&bundle=a.b", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=a.b%", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=a.b\xff", std::nullopt},
        ParseCase{"harrowmet://protect", std::nullopt},
        ParseCase{"", std::nullopt},
        // Programs found on this system are known by their path: a link names them decoded,
        // absolute and normalised, in their own case.
        ParseCase{"harrowmet://protect?action=isolate&bundle=%2Fusr%2Fbin%2Fcurl", link(ProtectAction::isolate, "/usr/bin/curl")},
        ParseCase{"harrowmet://protect?action=isolate&bundle=/usr/bin/curl", link(ProtectAction::isolate, "/usr/bin/curl")},
        ParseCase{"harrowmet://protect?action=trust&bundle=%2Fusr%2F%2Fbin%2F.%2Fcurl%2F", link(ProtectAction::trust, "/usr/bin/curl")},
        ParseCase{"harrowmet://protect?action=trust&bundle=%2Fhome%2Falice%2FBIN%2FTool",
                  link(ProtectAction::trust, "/home/alice/BIN/Tool")},
        ParseCase{"harrowmet://protect?action=trust&bundle=%2Fopt%2Fcaf%C3%A9", link(ProtectAction::trust, "/opt/caf\xC3\xA9")},
        ParseCase{"harrowmet://protect?action=trust&bundle=%2Fusr%2Fbin%2F..%2Fsbin%2Fx", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=%2F..", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=%2Fusr%2Fbin%2Fcu%0Arl", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=%2Fusr%2Fbin%2Fcurl%7F", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=%2Fopt%2F%FF", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=%2F", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=%2F%2F.", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=usr%2Fbin%2Fcurl", std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=%2F" + std::string(4096, 'a'), std::nullopt},
        ParseCase{"harrowmet://protect?action=trust&bundle=%2F" + std::string(4095, 'a'),
                  link(ProtectAction::trust, "/" + std::string(4095, 'a'))}));

// A refused link tells the person which rule it broke.
TEST(DeepLinkRefusalTest, SaysWhichRuleARejectedLinkBroke) {
    struct Case {
        std::string url;
        DeepLinkRefusal refusal;
    };
    // The expected reasons separate three stages: a link that cannot be read as this kind of URL
    // at all, then the action, then the application. An empty bundle value counts as missing, just
    // like an absent one, while a value that is present but breaks the identifier or path rules is
    // invalid.
    const Case cases[] = {
        {"", DeepLinkRefusal::unreadable},
        {"https://protect?action=trust&bundle=a.b", DeepLinkRefusal::unreadable},
        {"harrowmet://other?action=trust&bundle=a.b", DeepLinkRefusal::unreadable},
        {"harrowmet://protect?action=trust&bundle=a.b%", DeepLinkRefusal::unreadable},
        {"harrowmet://protect?bundle=a.b", DeepLinkRefusal::unknownAction},
        {"harrowmet://protect?action=wipe&bundle=a.b", DeepLinkRefusal::unknownAction},
        {"harrowmet://protect?action=trust", DeepLinkRefusal::missingApplication},
        {"harrowmet://protect?action=trust&bundle=", DeepLinkRefusal::missingApplication},
        {"harrowmet://protect?action=trust&bundle=a_b", DeepLinkRefusal::invalidApplication},
        {"harrowmet://protect?action=trust&bundle=%2Fusr%2F..%2Fetc", DeepLinkRefusal::invalidApplication},
        {"harrowmet://protect?action=trust&bundle=%2Fusr%2Fbin%2F%1B", DeepLinkRefusal::invalidApplication},
    };
    for (const Case& c : cases) {
        const DeepLinkParse parsed = parseDeepLinkExplained(c.url);
        // Both halves are checked, because a refusal reason means something only when no link came
        // back.
        EXPECT_FALSE(parsed.link) << c.url;
        EXPECT_EQ(parsed.refusal, c.refusal) << c.url;
    }
    // A counterexample: without it, a parser that refused everything with the right reasons would
    // pass the loop above.
    EXPECT_TRUE(parseDeepLinkExplained("harrowmet://protect?action=trust&bundle=%2Fusr%2Fbin%2Fcurl").link);
}

TEST(DeepLinkSlugTest, TrimsLowersAndBounds) {
    EXPECT_EQ(deepLinkSlug(std::nullopt), std::nullopt);
    // Blanks, newlines and tabs are trimmed at both ends before the characters are judged, so " \n
    // Sender-2 \t" becomes "sender-2".
    EXPECT_EQ(deepLinkSlug(std::string(" \n Sender-2 \t")), "sender-2");
    // Nothing is left after trimming, and that gives no slug rather than an empty string.
    EXPECT_EQ(deepLinkSlug(std::string("   ")), std::nullopt);
    // One character outside the permitted set voids the whole name; it is not stripped to leave
    // "caf".
    EXPECT_EQ(deepLinkSlug(std::string("caf\xc3\xa9")), std::nullopt);
}

TEST(DeepLinkQueueTest, HoldsLinksUntilAHandlerThenForwards) {
    DeepLinkQueue queue;
    std::vector<std::string> handled;
    // Two separate deliveries before any handler exists show that a later batch is added behind
    // the earlier one instead of replacing it.
    queue.deliver({"a", "b"});
    queue.deliver({"c"});
    EXPECT_TRUE(queue.hasPending());
    EXPECT_FALSE(queue.isHandlerInstalled());
    EXPECT_TRUE(handled.empty());

    // Installing is expected to hand over the stored links before it returns, in arrival order
    // across both batches, and to leave the queue empty.
    queue.install([&](const std::string& url) { handled.push_back(url); });
    EXPECT_EQ(handled, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(queue.hasPending());
    EXPECT_TRUE(queue.isHandlerInstalled());

    // With a handler in place, a link goes through during deliver itself and is not stored.
    queue.deliver({"d"});
    EXPECT_EQ(handled.back(), "d");
    EXPECT_FALSE(queue.hasPending());
}

}  // namespace
}  // namespace harrowmet
