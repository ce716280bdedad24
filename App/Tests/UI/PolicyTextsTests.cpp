/*
 * Checks how policy values turn into what the user sees: localization keys, status colours, host,
 * port and time texts, shortened paths, and badge and tile looks. Most tests compare keys or
 * `LocalizedText` values rather than translated sentences, so they don't depend on a language. The
 * helpers `domain` and `rule` build the inputs, and `keysOf` counts distinct keys over a whole
 * enum. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "FirewallCore/Network/DomainName.h"
#include "UI/PolicyPresentation/PolicyRows.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {
namespace {

// Collects the keys of all cases into a set, where duplicates collapse. The size therefore equals
// the number of cases only if no two share a key: six cases with one shared pair give 5. Adding an
// enum case changes the expected sizes below.
template <class T, std::size_t N, class F>
std::set<std::string> keysOf(const std::array<T, N>& cases, F key) {
    std::set<std::string> keys;
    for (T c : cases) keys.insert(std::string(key(c)));
    return keys;
}

TEST(PolicyTexts, EveryCaseHasItsOwnKeyExceptTheDocumentedSharedOnes) {
    // One key per case; the only sharing is writeOnly's default hint and the templates' chip texts.
    EXPECT_EQ(keysOf(protectionModeAllCases, [](auto c) { return title(c); }).size(), 6u);
    EXPECT_EQ(keysOf(protectionPresetAllCases, [](auto c) { return hint(c); }).size(), 5u);
    EXPECT_EQ(keysOf(protectionPresetAllCases, [](auto c) { return confirmationMessage(c); }).size(), 5u);
    EXPECT_EQ(keysOf(filePermissionAllCases, [](auto c) { return title(c); }).size(), 6u);
    // One less than the six titles above, because two permissions share a hint; the next line
    // names the pair.
    EXPECT_EQ(keysOf(filePermissionAllCases, [](auto c) { return defaultHint(c); }).size(), 5u);
    EXPECT_EQ(defaultHint(FilePermission::writeOnly), defaultHint(FilePermission::custom));
    EXPECT_EQ(keysOf(fileOperationAllCases, [](auto c) { return title(c); }).size(), 6u);
    // The enumerator carries an underscore because `delete` is a C++ keyword; the key must not.
    EXPECT_EQ(title(FileOperation::delete_), "fileOperation.delete");
    EXPECT_EQ(keysOf(hostMatcherCaseAllCases, [](auto c) { return kindTitle(c); }).size(), 6u);
    EXPECT_EQ(keysOf(networkModeAllCases, [](auto c) { return title(c); }).size(), 4u);
    EXPECT_EQ(keysOf(networkModeAllCases, [](auto c) { return hint(c); }).size(), 4u);
    EXPECT_EQ(keysOf(networkProtocolAllCases, [](auto c) { return title(c); }).size(), 3u);
    EXPECT_EQ(keysOf(networkDirectionAllCases, [](auto c) { return title(c); }).size(), 3u);
    EXPECT_EQ(keysOf(childProcessPolicyAllCases, [](auto c) { return title(c); }).size(), 4u);
    EXPECT_EQ(keysOf(childProcessPolicyAllCases, [](auto c) { return hint(c); }).size(), 4u);
    EXPECT_EQ(keysOf(fileAccessTemplateAllCases, [](auto c) { return title(c); }).size(), 4u);
    EXPECT_EQ(keysOf(fileAccessTemplateAllCases, [](auto c) { return confirmationMessage(c); }).size(), 4u);
    // The four templates look different in the editor.
    EXPECT_EQ(keysOf(fileAccessTemplateAllCases, [](auto c) { return chipText(c); }),
              (std::set<std::string>{"filePermission.readWrite", "fileTemplate.standard.chip", "fileTemplate.strict.chip",
                                     "filePermission.noAccess"}));
    // Presets reuse the titles of the modes, with the key built from the raw value. Changing a raw
    // value therefore also changes which key is looked up.
    for (ProtectionPreset p : protectionPresetAllCases)
        EXPECT_EQ(title(p), "protectionMode." + std::string(rawValue(p)));
}

TEST(PolicyTexts, StatusesFollowTheirTables) {
    using S = SemanticStatus;
    // Each pair holds the computed status first and the expected one second.
    const std::vector<std::pair<S, S>> cases = {
        {status(ProtectionMode::followGlobal), S::neutral}, {status(ProtectionMode::relaxed), S::allow},
        {status(ProtectionMode::standard), S::ask},         {status(ProtectionMode::custom), S::custom},
        {status(ProtectionMode::noNetwork), S::block},      {status(ProtectionMode::fullIsolation), S::block},
        {status(NetworkMode::allowByDefault), S::allow},    {status(NetworkMode::askOnNewAddress), S::ask},
        {status(NetworkMode::allowListOnly), S::custom},    {status(NetworkMode::blockAll), S::block},
        {status(FilePermission::noAccess), S::block},       {status(FilePermission::readOnly), S::custom},
        {status(FilePermission::writeOnly), S::custom},     {status(FilePermission::readWrite), S::allow},
        {status(FilePermission::custom), S::custom},        {status(FilePermission::ask), S::ask},
        {status(ChildProcessPolicy::followParent), S::allow}, {status(ChildProcessPolicy::ask), S::ask},
        {status(ChildProcessPolicy::independent), S::custom}, {status(ChildProcessPolicy::block), S::block},
        {status(FileAccessTemplate::broad), S::allow},      {status(FileAccessTemplate::standard), S::ask},
        {status(FileAccessTemplate::strict), S::custom},    {status(FileAccessTemplate::isolated), S::block},
    };
    // The row number counts pairs from zero, not source lines: row 8 is `allowListOnly`.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "row " << i;
}

// The text must parse, since the result is dereferenced unchecked. The two flags are independent:
// one changes the name itself, the other is handed to the matcher.
HostMatcher domain(std::string_view text, bool wildcardParent, bool includesSubdomains) {
    DomainName name = *DomainName::parse(text);
    if (wildcardParent) name = DomainName::wildcardParent(name);
    return HostMatcher::domain(name, includesSubdomains);
}

TEST(PolicyTexts, HostDisplayTexts) {
    struct Case {
        HostMatcher host;
        std::string text;
    };
    // Only a wildcard name gets the "*." prefix. The first row includes subdomains and still shows
    // the bare name, while the third shows the star without including them. The long IPv6 address
    // checks that leading zeros go and the run of zero groups shrinks to "::".
    const std::vector<Case> cases = {
        {domain("example.com", false, true), "example.com"},
        {domain("example.com", true, true), "*.example.com"},
        {domain("example.com", true, false), "*.example.com"},
        // Stored in ASCII-compatible form, shown decoded.
        {domain("xn--mnchen-3ya.de", false, false), "m\xC3\xBC" "nchen.de"},
        {domain("m\xC3\xBC" "nchen.de", true, false), "*.m\xC3\xBC" "nchen.de"},
        // A label mixing Latin with Cyrillic stays in its ASCII form.
        {domain("\xD0\xB0pple.com", false, false), DomainName::parse("\xD0\xB0pple.com")->name},
        {HostMatcher::address(*IPAddress::parse("192.0.2.7")), "192.0.2.7"},
        {HostMatcher::address(*IPAddress::parse("2001:0db8:0000:0000:0000:0000:0000:0001")), "2001:db8::1"},
        {HostMatcher::range(*IPNetwork::parse("10.0.0.0/8")), "10.0.0.0/8"},
        {HostMatcher::range(*IPNetwork::parse("fd00::/8")), "fd00::/8"},
        {HostMatcher::keyword("track"), "*track*"},
        {HostMatcher::any(), "*"},
    };
    for (const Case& c : cases) {
        const LocalizedText text = displayText(c.host);
        // Verbatim text is shown as it is, so `key()` holds the finished text and not a name to
        // look up.
        EXPECT_TRUE(text.isVerbatim());
        EXPECT_EQ(text.key(), c.text);
    }
    // The local network is the one host here with a translatable name, so it yields a key instead
    // of verbatim text.
    EXPECT_EQ(displayText(HostMatcher::localNetwork()), LocalizedText("host.kind.localNetwork"));
}

// Protocol and direction are fixed to any, leaving host, port and expiry as the only things that
// vary between rules. All rules built here carry the same default `Uuid{}`, so they can't be told
// apart by id.
NetworkRule rule(HostMatcher host, PortMatcher port, std::optional<Date> expiresAt = std::nullopt) {
    return NetworkRule(Uuid{}, std::move(host), port, NetworkProtocol::any, NetworkDirection::any, std::nullopt, true,
                       expiresAt);
}

TEST(PolicyTexts, PortsAndSummaries) {
    // No text for any port is what lets the summary leave out the colon, as in "example.com"
    // below.
    EXPECT_EQ(displayText(PortMatcher::any()), std::nullopt);
    EXPECT_EQ(displayText(PortMatcher::single(443)), "443");
    // The bytes E2 80 93 are an en dash in UTF-8. The literal is split because a hex escape takes
    // in every hex digit that follows, and the 8 of 8100 would become part of it.
    EXPECT_EQ(displayText(PortMatcher::range(8000, 8100)), "8000\xE2\x80\x93" "8100");
    EXPECT_EQ(summary(rule(domain("example.com", false, true), PortMatcher::single(443))),
              LocalizedText::verbatim("example.com:443"));
    EXPECT_EQ(summary(rule(domain("example.com", false, true), PortMatcher::any())),
              LocalizedText::verbatim("example.com"));
    EXPECT_EQ(summary(rule(HostMatcher::any(), PortMatcher::range(1, 2))), LocalizedText::verbatim("*:1\xE2\x80\x93" "2"));
    // The host part still needs translating, so the summary can't be verbatim: it nests the key in
    // a pattern and passes the port as a string.
    EXPECT_EQ(summary(rule(HostMatcher::localNetwork(), PortMatcher::single(53))),
              LocalizedText::composed("%1:%2", {nested(LocalizedText("host.kind.localNetwork")), std::string("53")}));
}

TEST(PolicyTexts, RemainingTime) {
    // A fixed moment passed in as the current time keeps the results independent of the clock.
    const Date now = Date::fromSecondsSince1970(1'000'000);
    const auto expires = [](LocalizedText duration) {
        return LocalizedText("network.rule.expires %@", {nested(std::move(duration))});
    };
    struct Case {
        double left;
        std::optional<LocalizedText> text;
    };
    // Minutes are rounded down, but never below one while time is left: 3599 s is 59 minutes and
    // 30 s is shown as 1. Exactly 0 already counts as expired. From 3600 s hours appear, and the
    // minutes are dropped when they are zero; 5400 s gives 1 hour 30.
    const std::vector<Case> cases = {
        {30, expires(LocalizedText("duration.minutes %lld", {std::int64_t{1}}))},
        {0, LocalizedText("network.rule.expired")},
        {-5, LocalizedText("network.rule.expired")},
        {3599, expires(LocalizedText("duration.minutes %lld", {std::int64_t{59}}))},
        {3600, expires(LocalizedText("duration.hours %lld", {std::int64_t{1}}))},
        {5400, expires(LocalizedText("duration.hoursMinutes %lld %lld", {std::int64_t{1}, std::int64_t{30}}))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(remainingText(rule(HostMatcher::any(), PortMatcher::any(), now.addingTimeInterval(c.left)), now), c.text)
            << c.left << " s";
    // A rule without an expiry has no remaining text at all, which differs from the expired text.
    EXPECT_EQ(remainingText(rule(HostMatcher::any(), PortMatcher::any()), now), std::nullopt);
}

TEST(PolicyTexts, DisplayPathAbbreviatesTheHomeFolderOnlyAtAComponentBoundary) {
    struct Case {
        const char* path;
        const char* home;
        const char* shown;
    };
    // "/home/alice/x" begins with "/home/al", but the next character is "i" and not a slash, so it
    // stays whole. A trailing slash on the home folder makes no difference. A home of "/" or an
    // empty one shortens nothing; otherwise "/x" would turn into "~/x".
    const Case cases[] = {
        {"/home/al/x", "/home/al", "~/x"},
        {"/home/al", "/home/al", "~"},
        {"/home/alice/x", "/home/al", "/home/alice/x"},
        {"/home/al/x", "/home/al/", "~/x"},
        {"/etc/passwd", "/home/al", "/etc/passwd"},
        {"/", "/home/al", "/"},
        {"/x", "/", "/x"},
        {"/home/al/x", "", "/home/al/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(displayPath(c.path, c.home), c.shown) << c.path << " in " << c.home;
}

TEST(PolicyRows, ScopesAreEqualByTheWholeIdentity) {
    // Both scopes share the first string and differ only in the second, so a comparison that
    // looked at the first alone would fail here.
    const auto a = PolicyEditorScope::app(AppIdentity("org.example", std::string("TEAM1")));
    const auto b = PolicyEditorScope::app(AppIdentity("org.example", std::string("TEAM2")));
    EXPECT_NE(a, b);
    EXPECT_EQ(a, PolicyEditorScope::app(AppIdentity("org.example", std::string("TEAM1"))));
    EXPECT_EQ(PolicyEditorScope::global(), PolicyEditorScope::global());
    // Unequal values may legally share a hash, so this asks for more than `std::hash` promises:
    // the second string has to feed the hash too.
    EXPECT_NE(std::hash<PolicyEditorScope>{}(a), std::hash<PolicyEditorScope>{}(b));
    EXPECT_FALSE(PolicyEditorScope::global().app());
}

TEST(DesignSystem, BadgesAndTiles) {
    EXPECT_EQ(inheritanceBadge(PolicySource::global), InheritanceBadge::fromGlobal);
    EXPECT_EQ(inheritanceBadge(PolicySource::app), InheritanceBadge::own);
    EXPECT_EQ(inheritanceBadge(PolicySource::forced), InheritanceBadge::forced);
    EXPECT_EQ(inheritanceBadge(PolicySource::external), InheritanceBadge::external);
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // argument at the commas inside the braces.
    EXPECT_EQ(badgeLook(InheritanceBadge::forced), (BadgeLook{Palette::orange, Palette::orange, 0.1}));
    EXPECT_EQ(badgeLook(InheritanceBadge::own), (BadgeLook{Palette::blue, Palette::blue, 0.1}));
    for (InheritanceBadge b : {InheritanceBadge::followGlobal, InheritanceBadge::fromGlobal, InheritanceBadge::external})
        EXPECT_EQ(badgeLook(b), (BadgeLook{Palette::secondary, Palette::secondary, 0.1}));
    // A null pointer means no status, which is not the same as neutral: it uses the primary text
    // colour, while neutral gets the secondary one.
    EXPECT_TRUE(tileLook(nullptr).usesPrimaryText);
    const SemanticStatus neutral = SemanticStatus::neutral;
    EXPECT_EQ(tileLook(&neutral), (TileLook{false, Palette::secondary}));
}

}  // namespace
}  // namespace harrowmet
