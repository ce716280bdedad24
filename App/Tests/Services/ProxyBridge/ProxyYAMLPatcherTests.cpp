/*
 * Checks the patcher that adds a block rule and its provider to a proxy's YAML configuration as
 * text, and takes them out again. `ensureIntegration` yields either a `Patch` or a `Refusal`;
 * `integrated` unwraps the patch, and its text then goes to `verifiesAsIntegrated`, `providerPath`
 * and `removeIntegration`. The central property is that removal restores the input byte for byte,
 * which works because each added line ends in `marker`. Tables of inputs cover missing sections,
 * line ends, header spellings and declined forms, and in two tests yaml-cpp reads the result
 * independently of the patcher.
 */
#include "Application/Services/ProxyBridge/ProxyYAMLPatcher.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <yaml-cpp/yaml.h>

namespace harrowmet {
namespace proxy_yaml_patcher_tests {

using namespace ProxyYAMLPatcher;
using ProxyYAMLPatcher::Outcome;

// Nothing in this path needs quoting in YAML, yet the patcher still writes it in single quotes, as
// the exact text expected for an empty input shows.
const std::string path = "/home/u/.config/mihomo/harrowmet-block.yaml";

// A refusal is recorded as a non-fatal failure and gives an empty string, so the test goes on
// instead of `std::get` throwing. ASSERT macros can't be used here because they need a function
// that returns void.
std::string integrated(const std::string& yaml, const std::string& p = path) {
    const Outcome outcome = ensureIntegration(yaml, p);
    EXPECT_TRUE(std::holds_alternative<Patch>(outcome)) << yaml;
    return std::holds_alternative<Patch>(outcome) ? std::get<Patch>(outcome).text : std::string();
}

// Matches at column 0 only, so an indented "rules:" is not counted. Lines are split at '\n' alone,
// which makes a text with lone CR line ends count as a single line.
int countLinesStartingWith(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::size_t start = 0;
    // `start` may equal the size after a final line end, and `compare` accepts that position. For
    // "rules:\n" the loop looks at 0 and at 7, where the rest is empty and does not match, so the
    // count is 1.
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        if (text.compare(start, prefix.size(), prefix) == 0) ++n;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return n;
}

// Configurations as people write them: sections present or missing, comments after the headers,
// lists at column 0 or indented, CR LF line ends, with and without a final line end.
const char* const corpus[] = {
    "",
    "mixed-port: 7890\n",
    "mixed-port: 7890",
    "mode: rule\nrules:\n  - MATCH,DIRECT\n",
    "rule-providers:\n  ads:\n    type: http\n    behavior: domain\n    url: https://example.com/a.yaml\n    path: ./ads.yaml\nrules:\n  - RULE-SET,ads,REJECT\n  - MATCH,DIRECT\n",
    "rules:   # mine\n- DOMAIN,example.com,DIRECT\n- MATCH,PROXY\nproxies: []\n",
    "mode: rule\r\nrules:\r\n  - MATCH,DIRECT\r\n",
    "dns:\n  enable: true\n  rules:\n    - x\nrules:\n    - MATCH,DIRECT\n",
    "# comment only\n\n",
};

// Applying the patch twice must be the same as applying it once: the second call still returns a
// `Patch`, not a refusal, but with `changed` false and the text untouched.
TEST(ProxyYAMLPatcherTest, RoundTripsIdempotentAndParsesOverTheCorpus) {
    for (const char* input : corpus) {
        const std::string once = integrated(input);
        EXPECT_NE(once, input);
        const Outcome again = ensureIntegration(once, path);
        ASSERT_TRUE(std::holds_alternative<Patch>(again));
        EXPECT_FALSE(std::get<Patch>(again).changed) << input;
        EXPECT_EQ(std::get<Patch>(again).text, once);
        const Patch removed = removeIntegration(once);
        EXPECT_TRUE(removed.changed);
        // The entry "mixed-port: 7890" has no final line end and must come back without one, so
        // the patcher can't simply complete the last line for good.
        EXPECT_EQ(removed.text, input) << "round trip of: " << input;
        EXPECT_TRUE(verifiesAsIntegrated(once, path)) << once;
        EXPECT_EQ(providerPath(once), path);
    }
}

// Pins the exact output. The empty input is treated as one line without an end, so the added text
// starts with a line end and has none after its last line. Seven marked lines follow, and the
// corpus test requires removal to bring this back to the empty text.
TEST(ProxyYAMLPatcherTest, EmptyTextGetsBothSectionsAfterAnEmptyLine) {
    const std::string m = std::string(marker);
    EXPECT_EQ(integrated(""), "\nrule-providers:  " + m + "\n  harrowmet-block:  " + m + "\n    type: file  " + m +
                                  "\n    behavior: classical  " + m + "\n    path: '" + path + "'  " + m +
                                  "\nrules:  " + m + "\n  - RULE-SET,harrowmet-block,REJECT  " + m);
}

// The rule has to be the first entry because the core reads rules from the top, and a MATCH entry
// above it would take all traffic before the block list is consulted.
TEST(ProxyYAMLPatcherTest, LandsFirstUnderExistingHeadersWithTheirIndentation) {
    // Two layouts in one input: list dashes at column 0 and provider names indented by four
    // spaces. The inserted lines must take over each of them, since entries of one YAML block have
    // to share their indentation.
    const std::string text = integrated("rules:   # mine\n- MATCH,PROXY\nrule-providers:\n    ads:\n        type: http\n");
    EXPECT_NE(text.find("rules:   # mine\n- RULE-SET,harrowmet-block,REJECT  "), std::string::npos) << text;
    EXPECT_NE(text.find("rule-providers:\n    harrowmet-block:  "), std::string::npos) << text;
    EXPECT_EQ(countLinesStartingWith(text, "rules:"), 1);
    // Only the top-level header counts: the nested "rules:" of dns stays alone.
    const std::string nested = integrated("dns:\n  rules:\n    - x\n");
    // The one match is the section the patcher added at top level; the indented header under `dns`
    // is not at column 0.
    EXPECT_EQ(countLinesStartingWith(nested, "rules:"), 1);
    EXPECT_NE(nested.find("  rules:\n    - x\n"), std::string::npos);
}

// Each row has a single cause for refusal: the first five pair a form of YAML with a plain path,
// the last five pair a patchable text with a bad path. The bad paths hold a line feed, the DEL
// character, U+0085 (a line break to YAML 1.1), a byte that is not valid UTF-8, or nothing.
TEST(ProxyYAMLPatcherTest, RefusesFormsItCannotPatchAndUnsafePaths) {
    const struct {
        const char* yaml;
        const char* providerPath;
        Refusal refusal;
    } cases[] = {
        {"rules: []\n", "/p.yaml", Refusal::unsupportedRulesForm},
        {"rules: [MATCH,DIRECT]\n", "/p.yaml", Refusal::unsupportedRulesForm},
        {"\"rules\":\n  - MATCH,DIRECT\n", "/p.yaml", Refusal::unsupportedRulesForm},
        {"rule-providers: {}\n", "/p.yaml", Refusal::unsupportedProvidersForm},
        {"rule-providers: {a: {type: file, path: x}}\n", "/p.yaml", Refusal::unsupportedProvidersForm},
        {"rules:\n  - MATCH\n", "/p\n.yaml", Refusal::unsafeProviderPath},
        {"rules:\n  - MATCH\n", "/p\x7f.yaml", Refusal::unsafeProviderPath},
        {"rules:\n  - MATCH\n", "/p\xC2\x85.yaml", Refusal::unsafeProviderPath},
        {"rules:\n  - MATCH\n", "/p\xFF.yaml", Refusal::unsafeProviderPath},
        {"rules:\n  - MATCH\n", "", Refusal::unsafeProviderPath},
    };
    for (const auto& c : cases) {
        const Outcome outcome = ensureIntegration(c.yaml, c.providerPath);
        ASSERT_TRUE(std::holds_alternative<Refusal>(outcome)) << c.yaml;
        EXPECT_EQ(std::get<Refusal>(outcome), c.refusal) << c.yaml;
    }
}

// In a plain YAML scalar ": " would start a mapping value and " #" a comment, and inside single
// quotes a quote mark has to be doubled. The patcher's own reader and yaml-cpp must both give the
// path back exactly, so an error shared by writer and reader would still show.
TEST(ProxyYAMLPatcherTest, PathsYAMLWouldMisreadAreQuotedAndReadBackUnquoted) {
    for (const std::string p : {"/home/u/my rules/block.yaml", "/home/u/a: b #c/it's.yaml", "/home/u/'q'.yaml"}) {
        const std::string text = integrated("rules:\n  - MATCH,DIRECT\n", p);
        EXPECT_EQ(providerPath(text), p);
        EXPECT_TRUE(verifiesAsIntegrated(text, p)) << text;
        EXPECT_EQ(YAML::Load(text)["rule-providers"]["harrowmet-block"]["path"].as<std::string>(), p);
    }
    // A line written unquoted by an earlier version still reads.
    const std::string m = std::string(marker);
    // The value ends before the blanks in front of the marker, while the blank inside the path is
    // kept.
    EXPECT_EQ(providerPath("    path: /a b/c.yaml  " + m + "\n"), "/a b/c.yaml");
    // A marked path line without a value gives no path at all; the reader does not go on to the
    // second line, although that one holds a usable path.
    EXPECT_EQ(providerPath("    path:  " + m + "\n    path: /x.yaml  " + m), std::nullopt);
}

TEST(ProxyYAMLPatcherTest, CRLFFilesKeepTheirLineEnds) {
    const std::string text = integrated("mode: rule\r\nrules:\r\n  - MATCH,DIRECT\r\n");
    std::size_t at = 0;
    // Each '\n' must directly follow a '\r'. The test for `at > 0` comes first so that the index
    // can't wrap, and stepping past the match keeps the loop from finding the same one forever.
    while ((at = text.find('\n', at)) != std::string::npos) {
        EXPECT_TRUE(at > 0 && text[at - 1] == '\r') << text;
        ++at;
    }
}

// A marked line goes together with its line end: "a: 1", a marked "b: 2" and "c: 3" become "a:
// 1\nc: 3", still without a final line end. `changed` reports whether a line was dropped.
TEST(ProxyYAMLPatcherTest, RemovalDropsEveryMarkedLineAndLeavesUnmarkedTextAlone) {
    const std::string m = std::string(marker);
    EXPECT_EQ(removeIntegration("a: 1\nb: 2 " + m + "\nc: 3"), (Patch{"a: 1\nc: 3", true}));
    EXPECT_EQ(removeIntegration("a: 1\n"), (Patch{"a: 1\n", false}));
}

// Headers as YAML allows them to be written: each is either patched so that the result reads as
// integrated and removal gives the original back byte for byte, or declined.
TEST(ProxyYAMLPatcherTest, HeaderSpellingsArePatchedOrDeclined) {
    // No `refusal` means the text must be patched. Blanks before the colon, a byte order mark, an
    // empty section and lone CR line ends are accepted. Explicit "?" keys, a second `rules`
    // header, tab indentation and a section of the wrong kind, such as a list under
    // `rule-providers`, are declined.
    const struct {
        std::string yaml;
        std::optional<Refusal> refusal;
    } cases[] = {
        {"rules :\n  - MATCH,DIRECT\n", std::nullopt},
        {"rules\t:  # mine\n  - MATCH,DIRECT\n", std::nullopt},
        {"\xEF\xBB\xBFrules:\n  - MATCH,DIRECT\n", std::nullopt},
        {"\xEF\xBB\xBFrule-providers:\n  a:\n    type: file\n    path: ./a.yaml\nrules:\n- MATCH,DIRECT\n", std::nullopt},
        {"rule-providers :\n  a:\n    type: file\n    path: ./a.yaml\n", std::nullopt},
        {"rules:\n", std::nullopt},
        {"rules:\n# nothing yet\nmode: rule\n", std::nullopt},
        {"mode: rule\rrules:\r  - MATCH,DIRECT\r", std::nullopt},
        {"mode: rule\rrules:\r  - MATCH,DIRECT", std::nullopt},
        {"mode: rule\nrules:\n  - MATCH,DIRECT\n\r", std::nullopt},
        {"mode: rule\r\nrules:\n  - MATCH,DIRECT\r", std::nullopt},
        {"? rules\n: - MATCH,DIRECT\n", Refusal::unsupportedRulesForm},
        {"? 'rules'\n: - MATCH,DIRECT\n", Refusal::unsupportedRulesForm},
        {"? rule-providers\n: {}\n", Refusal::unsupportedProvidersForm},
        {"rules:\n  a: b\n", Refusal::unsupportedRulesForm},
        {"rules:\n  just text\n", Refusal::unsupportedRulesForm},
        {"rules:\n\t- MATCH,DIRECT\n", Refusal::unsupportedRulesForm},
        {"rules:\n  - MATCH,DIRECT\nrules:\n  - MATCH,PROXY\n", Refusal::unsupportedRulesForm},
        {"rule-providers:\n  - a\n", Refusal::unsupportedProvidersForm},
        {"rule-providers:\n- a\n", Refusal::unsupportedProvidersForm},
        {"rule-providers:\n  text\n", Refusal::unsupportedProvidersForm},
    };
    for (const auto& c : cases) {
        const Outcome outcome = ensureIntegration(c.yaml, path);
        if (c.refusal) {
            ASSERT_TRUE(std::holds_alternative<Refusal>(outcome)) << c.yaml;
            EXPECT_EQ(std::get<Refusal>(outcome), *c.refusal) << c.yaml;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Patch>(outcome)) << c.yaml;
        // Refers into `outcome`, which lives until the end of this iteration.
        const std::string& once = std::get<Patch>(outcome).text;
        EXPECT_TRUE(verifiesAsIntegrated(once, path)) << once;
        EXPECT_EQ(removeIntegration(once).text, c.yaml) << once;
        EXPECT_EQ(providerPath(once), path);
    }
}

TEST(ProxyYAMLPatcherTest, CarriageReturnOnlyFilesGetOneRulesKeyInTheirOwnLineEnds) {
    const std::string input = "mode: rule\rrules:\r  - MATCH,DIRECT\r";
    const std::string text = integrated(input);
    // One '\n' among lone CR line ends would mix two styles in the file, so the added lines must
    // end in '\r' as well.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    // Read as the core reads it (a lone CR ends a line): one "rules" key with both entries.
    std::string lineFeeds = text;
    std::replace(lineFeeds.begin(), lineFeeds.end(), '\r', '\n');
    const YAML::Node root = YAML::Load(lineFeeds);
    // The three keys are `mode`, `rules` and the added `rule-providers`; the two rules are the
    // added one and the user's MATCH.
    EXPECT_EQ(root.size(), 3u);
    EXPECT_EQ(root["rules"].size(), 2u);
    EXPECT_TRUE(verifiesAsIntegrated(text, path));
}

TEST(ProxyYAMLPatcherTest, APathHoldingTheMarkerTextReadsBackWhole) {
    // The written path line holds the marker twice, once inside the path and once at its end. Only
    // the one at the end is the tag, so a reader that cut at the first occurrence would return
    // just "/home/u/".
    const std::string p = "/home/u/" + std::string(marker) + "/block.yaml";
    const std::string input = "rules:\n  - MATCH,DIRECT\n";
    const std::string text = integrated(input, p);
    EXPECT_EQ(providerPath(text), p);
    EXPECT_TRUE(verifiesAsIntegrated(text, p)) << text;
    EXPECT_EQ(removeIntegration(text).text, input);
    // A line of the user's that only mentions the marker is the user's.
    const std::string mentions = "# see " + std::string(marker) + " below\nmode: rule\n";
    // Here the marker is followed by more text on its line, so the line does not count as added by
    // the patcher.
    EXPECT_EQ(removeIntegration(mentions).text, mentions);
}

TEST(ProxyYAMLPatcherTest, VerificationRejectsDuplicatesAndWrongShapes) {
    const std::string good = integrated("rules:\n  - MATCH,DIRECT\n");
    EXPECT_TRUE(verifiesAsIntegrated(good, path));
    // The appended text repeats a key that `good` already has. yaml-cpp's loader does not reject
    // repeated keys, so verification has to look for them itself.
    EXPECT_FALSE(verifiesAsIntegrated(good + "\nrules:\n  - MATCH,DIRECT\n", path));
    EXPECT_FALSE(verifiesAsIntegrated(good, "/other.yaml"));
    // Text that does not parse must give false and not let an exception out.
    EXPECT_FALSE(verifiesAsIntegrated("rules: [\n", path));
    EXPECT_FALSE(verifiesAsIntegrated("- a\n- b\n", path));
    // Any top-level key twice, not only the two the patcher writes.
    EXPECT_FALSE(verifiesAsIntegrated("mode: rule\n" + good + "\nmode: global\n", path));
}

}  // namespace proxy_yaml_patcher_tests
}  // namespace harrowmet
