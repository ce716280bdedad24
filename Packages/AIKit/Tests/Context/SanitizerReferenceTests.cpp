#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <random>

#include "AIKit/Context/AIContextSanitizer.h"

namespace harrowmet {
namespace {

// The nine secret patterns as plain regular expressions, applied one after the other: what `scrub` must
// give, also where it matches a pattern by other means.
std::string referenceScrub(const std::string& text) {
    static const char* const patterns[] = {
        R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z ]*PRIVATE KEY-----)",
        R"((?i)\b(?:sk|pk|rk|ak)[-_](?:live|test|proj|ant|or)?[-_]?[A-Za-z0-9_-]{16,})",
        R"((?i)\bAKIA[A-Z0-9]{16}\b)",
        R"((?i)\bgh[pousr]_[A-Za-z0-9]{20,}\b)",
        R"((?i)\bxox[baprs]-[A-Za-z0-9-]{10,}\b)",
        R"((?i)bearer\s+[A-Za-z0-9._~+/=-]{16,})",
        R"((?i)\b(?:api[_-]?key|token|secret|password|passwd|pwd|authorization)[^\S\n\x{0B}\f\r\x{85}\x{2028}\x{2029}]*[:=][^\S\n\x{0B}\f\r\x{85}\x{2028}\x{2029}]*\S+)",
        R"((?i)\b[A-Za-z][A-Za-z0-9_]{2,}=(?!\s)\S{6,})",
        R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)",
    };
    icu::UnicodeString working = icu::UnicodeString::fromUTF8(text);
    for (const char* pattern : patterns) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
        std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(working, status));
        working = matcher->replaceAll(icu::UnicodeString::fromUTF8("[redacted]"), status);
    }
    std::string out;
    working.toUTF8String(out);
    return out;
}

TEST(SanitizerReferenceTests, ScrubAgreesWithThePlainPatterns) {
    const std::string cases[] = {
        "abc=123456", "ab=1234567", "abc=12345", "abc= 123456", "1abc=123456", "_abc=123456", "x.abc=123456",
        "\u00e9abc=123456", "\u00e9 abc=123456", "a\u0301bc=123456", "abc=def=ghijkl", "abc=de fghijk=123456",
        "abc=d=efghij", "PATH=/usr/bin:/bin and HOME=/home/ann", "a=b c=d eee=ffffff", "abc=\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
        "abc=12345\u2028x", "abc=123456\t", "==abc==123456", "token=abc other=123456", "x\u200dabc=123456",
        "caf\u00e9=123456", "abc=1234\u00a056", "-----BEGIN PRIVATE KEY-----a=bbbbbbb-----END PRIVATE KEY----- k=vvvvvv",
        // Next line, vertical tab, zero-width non-joiner and joiner: the engine's \s and \b decide here.
        "abc=123\u0085456", "abc=123456\u0085x", "abc=\u0085123456", "abc=123\v456", "abc=\v1234567",
        "x\u200cabc=123456", "\u200cabc=123456", "\u200dabc=123456", "\u00e9\u200dabc=123456", " \u200cabc=123456",
        "abc=1\u200c2\u200d3456", "password=\ntoken: sk-visible", "password=\u0085token: 12345678", "pwd:\vsecret1",
    };
    for (const std::string& text : cases) EXPECT_EQ(AIContextSanitizer::scrub(text), referenceScrub(text)) << text;

    // Random texts from pieces that sit near the edges of every pattern.
    const char* const pieces[] = {"abc", "=", " ", "123456", "x", "_", "\u00e9", "\u0301", "sk-", "token", ":", "\t",
                                  "bearer ", "AKIA", "ABCDEFGHIJKLMNOP", "eyJ", ".", "-----BEGIN PRIVATE KEY-----",
                                  "-----END RSA PRIVATE KEY-----", "\n", "pwd", "ghp_", "\u0085", "\v", "\u200c",
                                  "\u200d", "password="};
    std::mt19937 random(20261216);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int count = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
        ASSERT_EQ(AIContextSanitizer::scrub(text), referenceScrub(text)) << text;
    }
}

}  // namespace
}  // namespace harrowmet
