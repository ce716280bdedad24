/*
 * Checks how secrets, identifiers, paths and errors are shortened or masked before they reach a
 * log. Lengths are counted in user-visible characters rather than bytes, so a cut does not split a
 * joined emoji or an accented letter. The error tests build on the same rules: errorDetails puts
 * together domain, code, description, reason and underlying error, with line breaks replaced and
 * long texts bounded. Most cases sit in tables of a name, an actual and an expected text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {
namespace {

// One table row. The actual text is computed while the table is being built, so a call that throws
// ends the test before a single row is compared.
struct TextCase {
    const char* name;
    std::string actual;
    std::string expected;
};

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Redacted, Table) {
    // 18 bytes that must count as 1, while the text below takes 3 bytes for its one. Counting
    // bytes or code points would fail the grapheme rows.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one character
    const std::string eAcute = "e\xCC\x81";                                                                     // e + combining acute
    // An identifier shows both ends only if something stays hidden between them: keeping 4 of 9
    // gives 0123***5678, while 8 would be shown whole and becomes ***. A path keeps its last
    // component and adds the hash of its parent without outer or doubled slashes: /a/b/c.txt ends
    // in the hash of "a/b", and c.txt alone in the hash of the empty text. The count after a
    // shortened secret is its full length, so CR LF adds just one to it.
    const TextCase cases[] = {
        {"secret empty", Redacted::secret("", 2), "<empty>"},
        {"secret prefix 2", Redacted::secret("sk-abc", 2), "sk\u2026(6)"},
        {"secret prefix 0", Redacted::secret("sk-abc", 0), "\u2026(6)"},
        {"secret counts graphemes", Redacted::secret(family + eAcute + "xyz", 2), family + eAcute + "\u2026(5)"},
        {"secret CR LF is one character", Redacted::secret("a\r\nb", 1), "a\u2026(3)"},
        {"secret prefix beyond length", Redacted::secret("ab", 5), "ab\u2026(2)"},
        {"identifier 10 keeping 4", Redacted::abbreviatedIdentifier("0123456789", 4), "0123***6789"},
        {"identifier 8 keeping 4", Redacted::abbreviatedIdentifier("01234567", 4), "***"},
        {"identifier 9 keeping 4", Redacted::abbreviatedIdentifier("012345678", 4), "0123***5678"},
        {"identifier empty", Redacted::abbreviatedIdentifier("", 4), ""},
        {"identifier huge keeping", Redacted::abbreviatedIdentifier("abc", static_cast<std::size_t>(-1)), "***"},
        {"identifier graphemes", Redacted::abbreviatedIdentifier(eAcute + "bcd" + family, 1), eAcute + "***" + family},
        {"path empty", Redacted::path(""), "/"},
        {"path root", Redacted::path("/"), "/"},
        {"path slashes", Redacted::path("///"), "/"},
        {"path trailing slash", Redacted::path("/a/b/"), "\u2026/b#e40c292c"},
        {"path nested", Redacted::path("/a/b/c.txt"), "\u2026/c.txt#3a8e75c1"},
        {"path doubled slashes", Redacted::path("//a//b///c.txt"), "\u2026/c.txt#3a8e75c1"},
        {"path relative file", Redacted::path("c.txt"), "\u2026/c.txt#811c9dc5"},
        {"path absolute file", Redacted::path("/c.txt"), "\u2026/c.txt#811c9dc5"},
        {"path invalid UTF-8 name", Redacted::path("/a/b\xFF"), "\u2026/b\uFFFD#e40c292c"},
        {"hash empty", Redacted::stableHash(""), "811c9dc5"},
        {"hash a", Redacted::stableHash("a"), "e40c292c"},
        {"hash a/b", Redacted::stableHash("a/b"), "3a8e75c1"},
        {"newlines", Redacted::replacingNewlines("a\nb\r\nc\rd\ve\ff\u0085g\u2028h\u2029i"), "a b c d e f g h i"},
        {"bounded short", Redacted::bounded("abc", 3), "abc"},
        {"bounded cut", Redacted::bounded("abcd", 3), "abc\u2026"},
        {"bounded graphemes", Redacted::bounded(repeated(family, 3), 2), family + family + "\u2026"},
        {"bounded exactly at the limit", Redacted::bounded(repeated(eAcute, 3), 3), repeated(eAcute, 3)},
        {"bounded one past the limit", Redacted::bounded(repeated(eAcute, 4), 3), repeated(eAcute, 3) + "\u2026"},
        {"bounded ascii at the limit", Redacted::bounded("abc", 3), "abc"},
        {"bounded zero", Redacted::bounded("a", 0), "\u2026"},
        {"bounded empty", Redacted::bounded("", 0), ""},
        {"bounded invalid UTF-8", Redacted::bounded("a\xff", 5), "a\uFFFD"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Pins the digit format of the hash: leading zeros are left out, so code that reads hashes must
// not expect a fixed width of 8.
TEST(Redacted, StableHashNeverPads) {
    // Find a short text whose hash is below 2^28 and check it is written with fewer than 8 digits.
    for (int i = 0; i < 100000; ++i) {
        const std::string text = std::to_string(i);
        const std::string hash = Redacted::stableHash(text);
        // 2^28 is 0x10000000, the smallest number with eight hex digits. About one hash in sixteen
        // should lie below it, so the search normally ends early.
        if (std::stoul(hash, nullptr, 16) < (1u << 28)) {
            EXPECT_LT(hash.size(), 8u) << text;
            EXPECT_NE(hash.front(), '0') << text;
            return;
        }
    }
    // Reached only if no candidate qualified; without it the test would pass having checked
    // nothing.
    FAIL() << "no small hash found";
}

TEST(Redacted, DescribeCutsAt200WithoutLineBreaks) {
    std::string description;
    for (int i = 0; i < 25; ++i) description += "line\n4567";  // 250 characters
    const std::string described = Redacted::describe(std::runtime_error(description));
    EXPECT_EQ(described.find('\n'), std::string::npos);
    // Each line break becomes one space, so the length stays the same and the cut falls where it
    // does in the text with spaces.
    EXPECT_EQ(described, Redacted::bounded(std::string(repeated("line 4567", 25)), 200));
    // size() counts bytes: 200 ASCII characters plus the 3 bytes of the ellipsis in UTF-8.
    EXPECT_EQ(described.size(), 200u + std::string("\u2026").size());
}

// An error that fills in every part errorDetails can print. Reason and underlying error are set
// per object, so one class covers both the full case and the bare one.
class OwnError : public std::runtime_error, public LoggableError {
public:
    OwnError(std::string description, std::optional<std::string> reason, std::exception_ptr underlying)
        : std::runtime_error(std::move(description)), reason_(std::move(reason)), underlying_(std::move(underlying)) {}
    std::string errorDomain() const override { return "harrowmet.test"; }
    std::int64_t errorCode() const override { return -7; }
    std::optional<std::string> failureReason() const override { return reason_; }
    std::exception_ptr underlyingError() const override { return underlying_; }

private:
    std::optional<std::string> reason_;
    std::exception_ptr underlying_;
};

TEST(Redacted, ErrorDetails) {
    const std::string longDescription = repeated("x", 450);
    const auto underlying = std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "open"));
    const OwnError full("broken\nthing", repeated("r", 250), underlying);
    // With nullopt and a null pointer, the reason and underlying parts are left out altogether
    // instead of being printed empty.
    const OwnError bare(longDescription, std::nullopt, nullptr);

    std::string nestedText;
    try {
        try {
            throw std::system_error(EACCES, std::system_category(), "inner");
        } catch (...) {
            // This has to run inside the catch block, since throw_with_nested attaches the
            // exception being handled at that moment.
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (const std::exception& e) {
        nestedText = Redacted::errorDetails(e);
    }

    // The description is cut at 400 and the reason at 200. An underlying error appears only as
    // domain/code, so ENOENT gives generic/2 and EACCES gives system/13, without its text. An
    // exception that carries no code is named by its type with code=0. The nested row spells out a
    // type internal to libstdc++, so it holds with that standard library only.
    const TextCase cases[] = {
        {"five parts in order", Redacted::errorDetails(full),
         "domain=harrowmet.test code=-7 description=broken thing reason=" + repeated("r", 200) +
             "\u2026 underlying=generic/2"},
        {"description cut at 400", Redacted::errorDetails(bare),
         "domain=harrowmet.test code=-7 description=" + repeated("x", 400) + "\u2026"},
        {"system error", Redacted::errorDetails(std::system_error(EPERM, std::system_category(), "chmod")),
         "domain=system code=1 description=chmod: Operation not permitted"},
        {"filesystem error",
         Redacted::errorDetails(std::filesystem::filesystem_error("rename", std::make_error_code(std::errc::file_exists))),
         "domain=generic code=17 description=" +
             std::string(std::filesystem::filesystem_error("rename", std::make_error_code(std::errc::file_exists)).what())},
        {"plain exception", Redacted::errorDetails(std::out_of_range("index")),
         "domain=std::out_of_range code=0 description=index"},
        {"nested exception", nestedText,
         "domain=std::_Nested_exception<std::runtime_error> code=0 description=outer underlying=system/13"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

}  // namespace
}  // namespace harrowmet
