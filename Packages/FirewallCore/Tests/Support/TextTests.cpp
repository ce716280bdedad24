#include "FirewallCore/Support/Text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace harrowmet::text {
namespace {

struct Pair {
    std::string input;
    std::string expected;
};

const std::string ePrecomposed = "\u00E9";  // é
const std::string eDecomposed = "e\u0301";  // e + combining acute

// Byte sequences that are not UTF-8.
const std::vector<std::string> invalidUtf8 = {
    "\xFF",
    "abc\xFE" "def",
    "\xC3",              // truncated two-byte sequence
    "\xE2\x82",          // truncated three-byte sequence
    "\xC0\xAF",          // overlong "/"
    "\xE0\x80\xAF",      // overlong "/"
    "\xED\xA0\x80",      // UTF-16 surrogate
    "\xF4\x90\x80\x80",  // above U+10FFFF
    "\x80",              // lone continuation byte
    "Caf\xE9",           // Latin-1 é
};

TEST(TextValidity, RecognisesAsciiAndUtf8) {
    EXPECT_TRUE(isAscii(""));
    EXPECT_TRUE(isAscii(std::string("a\0b", 3)));
    EXPECT_FALSE(isAscii(ePrecomposed));
    for (const std::string& s : {std::string("plain"), ePrecomposed, std::string("\u20AC"), std::string("\U0001F600"),
                                 std::string("\U0010FFFF"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(isValidUtf8(s));
    }
    for (const std::string& s : invalidUtf8) {
        SCOPED_TRACE(::testing::PrintToString(s));
        EXPECT_FALSE(isValidUtf8(s));
    }
}

// Long texts are scanned several bytes at a time: a non-ASCII or bad sequence must be found at any
// offset, also split across such a step, and an ASCII tail after it must still be read.
TEST(TextValidity, FindsSequencesAtEveryOffsetOfLongText) {
    const std::vector<std::string> valid = {ePrecomposed, "\u20AC", "\U0001F600", "\U0010FFFF"};
    for (std::size_t prefix = 0; prefix <= 17; ++prefix) {
        const std::string head(prefix, 'a');
        for (std::size_t suffix : {std::size_t{0}, std::size_t{3}, std::size_t{11}}) {
            const std::string tail(suffix, 'z');
            SCOPED_TRACE(::testing::Message() << "prefix " << prefix << ", suffix " << suffix);
            EXPECT_TRUE(isAscii(head + tail));
            EXPECT_TRUE(isValidUtf8(head + tail));
            for (const std::string& v : valid) {
                EXPECT_FALSE(isAscii(head + v + tail));
                EXPECT_TRUE(isValidUtf8(head + v + tail));
            }
            for (const std::string& bad : invalidUtf8) {
                // A truncated sequence followed by ASCII is just as invalid.
                EXPECT_FALSE(isValidUtf8(head + bad + tail)) << ::testing::PrintToString(bad);
            }
        }
    }
}

TEST(TextNfc, ComposesCanonically) {
    for (const Pair& p : std::vector<Pair>{
             {eDecomposed, ePrecomposed},
             {"Re\u0301sume\u0301", "R\u00E9sum\u00E9"},
             {"\u212A", "K"},                           // KELVIN SIGN is a singleton
             {"\u212B", "\u00C5"},                      // ANGSTROM SIGN
             {"q\u0307\u0323", "q\u0323\u0307"},        // marks put in canonical order
             {"\u1100\u1161\u11A8", "\uAC01"},          // Hangul jamo compose
             {"\uFF21", "\uFF21"},                      // fullwidth A is not a canonical form
             {"\uFB01", "\uFB01"},                      // ligature stays (compatibility only)
             {"", ""},
         }) {
        SCOPED_TRACE(p.input);
        EXPECT_EQ(nfc(p.input), p.expected);
        EXPECT_EQ(nfc(p.expected), p.expected);
    }
}

TEST(TextLowercased, FullDefaultMappingWithoutLocaleOrContext) {
    for (const Pair& p : std::vector<Pair>{
             {"DOCUMENTS", "documents"},
             {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},        // ΣΑΣ: no final sigma
             {"\u039F\u0394\u039F\u03A3 \u03A3", "\u03BF\u03B4\u03BF\u03C3 \u03C3"},
             {"\u03C2", "\u03C2"},                                // a final sigma already written stays
             {"\u1E9E", "\u00DF"},                                // capital sharp s gives ß
             {"\u00DF", "\u00DF"},                                // lower-casing never expands ß
             {"\u0130", "i\u0307"},                               // İ: the default mapping, not Turkish
             {"I", "i"},                                          // and I gives i, not ı
             {"\u0130STANBUL", "i\u0307stanbul"},
             {"E\u0301", ePrecomposed},                           // NFC first, result in NFC
             {"R\u00C9SUM\u00C9", "r\u00E9sum\u00E9"},
             {"\u212A", "k"},                                     // KELVIN SIGN
             {"\u01C5", "\u01C6"},                                // title-case digraph ǅ
             {"\uFF21\uFF22", "\uFF41\uFF42"},                    // width is kept
             {"\U00010400", "\U00010428"},                        // Deseret, beyond the BMP
             {"\u4E2D\u6587", "\u4E2D\u6587"},
         }) {
        SCOPED_TRACE(p.input);
        EXPECT_EQ(lowercased(p.input), p.expected);
    }
}

TEST(TextSearchFolded, IgnoresCaseDiacriticsAndWidth) {
    for (const Pair& p : std::vector<Pair>{
             {"Hello World", "hello world"},
             {"\uFF28\uFF45\uFF4C\uFF4C\uFF4F", "hello"},   // fullwidth Ｈｅｌｌｏ
             {"\uFF11\uFF12\uFF13\uFF01", "123!"},          // fullwidth digits and punctuation
             {"R\u00E9sum\u00E9", "resume"},
             {"Re\u0301sume\u0301", "resume"},
             {"\u00C5NGSTR\u00D6M", "angstrom"},
             {"Cr\u00E8me Br\u00FBl\u00E9e", "creme brulee"},
             {"Stra\u00DFe", "strasse"},                   // full case folding: ß matches ss
             {"\u1E9E", "ss"},
             {"\u0130stanbul", "istanbul"},                // the dot of İ is a mark
             {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},
             {"\u03C2", "\u03C3"},
             {"\u1F08", "\u03B1"},                         // Ἀ: breathing mark removed
             {"\uFF76\uFF9E", "\u30AB"},                   // halfwidth ｶﾞ: width, then the voicing mark
             {"\u30AC", "\u30AB"},                         // ガ
             {"\u00B2", "\u00B2"},                         // superscript two is not a width form
             {"\u212A", "k"},
             {"\u00F8", "\u00F8"},                         // ø has no decomposition: a letter, kept
         }) {
        SCOPED_TRACE(p.input);
        EXPECT_EQ(searchFolded(p.input), p.expected);
    }
}

TEST(TextAscii, FastPathAgreesWithUnicodePath) {
    std::string all;
    for (int c = 0; c < 128; ++c) all += static_cast<char>(c);
    for (const std::string& s : {all, std::string("Users/Alice/DOCUMENTS"), std::string("com.Example.App"),
                                 std::string(""), std::string("MiXeD 123 !@#")}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(nfc(s), detail::nfcUnicode(s));
        EXPECT_EQ(lowercased(s), detail::lowercasedUnicode(s));
        EXPECT_EQ(searchFolded(s), detail::searchFoldedUnicode(s));
        EXPECT_EQ(nfc(s), s);
    }
    for (int c = 0; c < 128; ++c) {
        const std::string one(1, static_cast<char>(c));
        SCOPED_TRACE(c);
        EXPECT_EQ(lowercased(one), detail::lowercasedUnicode(one));
        EXPECT_EQ(searchFolded(one), detail::searchFoldedUnicode(one));
    }
}

TEST(TextInvalid, ReturnedUnchangedAndComparedAsBytes) {
    for (const std::string& s : invalidUtf8) {
        SCOPED_TRACE(::testing::PrintToString(s));
        EXPECT_EQ(nfc(s), s);
        EXPECT_EQ(lowercased(s), s);
        EXPECT_EQ(searchFolded(s), s);
        EXPECT_TRUE(canonicallyEqual(s, s));
        EXPECT_EQ(compareCanonical(s, s), 0);
        EXPECT_EQ(canonicalHash(s), canonicalHash(std::string(s)));
        EXPECT_FALSE(canonicallyEqual(s, s + "x"));
    }
}

TEST(TextCanonical, EqualityAndHashAgree) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    for (const Case& c : std::vector<Case>{
             {ePrecomposed, eDecomposed, true},
             {"\u212A", "K", true},
             {"\u212B", "\u00C5", true},
             {"q\u0307\u0323", "q\u0323\u0307", true},
             {"caf" + ePrecomposed, "caf" + eDecomposed, true},
             {"same", "same", true},
             {"e", ePrecomposed, false},
             {"Case", "case", false},  // case-sensitive
             {"\uFF21", "A", false},   // width forms are not canonically equivalent
             {"abc", "abcd", false},
         }) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal);
        EXPECT_EQ(canonicallyEqual(c.b, c.a), c.equal);
        EXPECT_EQ(compareCanonical(c.a, c.b) == 0, c.equal);
        if (c.equal) {
            EXPECT_EQ(canonicalHash(c.a), canonicalHash(c.b));
        }
    }
}

TEST(TextCanonical, OrdersByScalarValuesOfNfc) {
    struct Case {
        std::string a, b;
        int expected;
    };
    for (const Case& c : std::vector<Case>{
             {"B", "a", -1},  // ASCII: byte order, upper case first
             {"a", "b", -1},
             {"ab", "a", 1},
             {"", "a", -1},
             {"x", "x", 0},
             {eDecomposed, "f", 1},               // NFC é (U+00E9) sorts after f although "e\u0301" starts with e
             {eDecomposed, ePrecomposed, 0},
             {"\uFFFD", "\U0001F600", -1},         // scalar order, not UTF-16 order
             {"z", "\u00E0", -1},
             {"\u212A", "J", 1},                   // compared as K
         }) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(compareCanonical(c.a, c.b), c.expected);
        EXPECT_EQ(compareCanonical(c.b, c.a), -c.expected);
    }
}

}  // namespace
}  // namespace harrowmet::text
