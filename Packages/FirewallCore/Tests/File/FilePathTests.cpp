/*
 * Checks a file path held as a list of components beside a case-folded copy of that list. Text is
 * normalised into components on construction, and the string form, parent, equality, containment
 * and hash are expected to agree with them. Comparison takes an option: the default folds case,
 * the other keeps case apart, and both treat canonically equivalent Unicode as equal. Components
 * keep their bytes as written, so two equal paths can still differ in their strings. Text read
 * from JSON or appended to a path is normalised in the same way.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "File/CodingTestSupport.h"
#include "FirewallCore/File/FilePath.h"

namespace harrowmet {
namespace {

using Strings = std::vector<std::string>;
constexpr auto folded = FilePathMatchingOptions::default_;
// Exact refers to case alone: composed and decomposed accents still compare equal under it.
constexpr auto exact = FilePathMatchingOptions::caseSensitive;

const std::string eCombining = "e\xCC\x81";  // e + U+0301
const std::string ePrecomposed = "\xC3\xA9";  // U+00E9

struct NormalisationCase {
    std::string input;
    Strings components;
};

TEST(FilePath, NormalisesTextIntoComponents) {
    // Empty and "." components vanish, and ".." removes the component before it or does nothing at
    // the root: "/a/../../b" adds a, drops it, ignores the second "..", then adds b. Relative text
    // is taken from the root, while "..." and "~" are ordinary names.
    const NormalisationCase cases[] = {
        {"", {}},
        {"/", {}},
        {"///", {}},
        {"//Users///alice/", {"Users", "alice"}},
        {"/a/./b", {"a", "b"}},
        {"/a/b/..", {"a"}},
        {"/a/../../b", {"b"}},
        {"/../x", {"x"}},
        {"..", {}},
        {"Users/alice", {"Users", "alice"}},
        {"./a/.../b", {"a", "...", "b"}},
        {"/a b/~/c", {"a b", "~", "c"}},
    };
    for (const auto& c : cases) {
        const FilePath p(c.input);
        EXPECT_EQ(p.components(), c.components) << c.input;
        // The folded list must stay parallel to the written one, with one folded entry for each
        // component.
        EXPECT_EQ(p.foldedComponents().size(), c.components.size()) << c.input;
        EXPECT_EQ(p.depth(), c.components.size()) << c.input;
    }
}

TEST(FilePath, RootHasNoComponentsNoParentAndNoLastComponent) {
    // The default path, empty text and a lone slash are one and the same value, so callers need no
    // separate case for empty input.
    for (const FilePath& root : {FilePath(), FilePath(""), FilePath("/")}) {
        EXPECT_TRUE(root.isRoot());
        EXPECT_EQ(root.depth(), 0u);
        EXPECT_EQ(root.string(), "/");
        EXPECT_EQ(root.description(), "/");
        EXPECT_EQ(root.matchKey(), "/");
        EXPECT_FALSE(root.lastComponent().has_value());
        EXPECT_FALSE(root.parent().has_value());
        EXPECT_EQ(root, FilePath());
    }
}

TEST(FilePath, KeepsCaseAsWrittenAndFoldsBeside) {
    const FilePath p("/Users/Alice/Documents");
    EXPECT_EQ(p.components(), (Strings{"Users", "Alice", "Documents"}));
    EXPECT_EQ(p.foldedComponents(), (Strings{"users", "alice", "documents"}));
    EXPECT_EQ(p.string(), "/Users/Alice/Documents");
    EXPECT_EQ(p.matchKey(), "/users/alice/documents");
    EXPECT_EQ(p.lastComponent(), "Documents");
    EXPECT_EQ(p.parent(), FilePath("/Users/Alice"));
    // A parent has to carry its own shortened folded list, or comparisons that ignore case would
    // go wrong on it.
    EXPECT_EQ(p.parent()->foldedComponents(), (Strings{"users", "alice"}));
    EXPECT_EQ(FilePath("/a").parent(), FilePath());
}

TEST(FilePath, FoldsByCompositionThenFullLowerCase) {
    // Résumé written with combining accents folds to the precomposed lower-case form.
    const FilePath p("/R" + eCombining + "sum" + eCombining);
    EXPECT_EQ(p.components()[0], "R" + eCombining + "sum" + eCombining);  // bytes as written
    // Folding composes e + U+0301 into U+00E9, so both spellings of the name reach the same folded
    // bytes.
    EXPECT_EQ(p.foldedComponents()[0], "r" + ePrecomposed + "sum" + ePrecomposed);
    // Full mapping: one character can lower-case to two (U+0130 gives i + U+0307).
    EXPECT_EQ(FilePath("/\xC4\xB0").foldedComponents()[0], "i\xCC\x87");
    EXPECT_EQ(FilePath("/DOCUMENTS").foldedComponents()[0], "documents");
}

TEST(FilePath, ComparesByComponentsUnderEitherOptions) {
    struct Case {
        const char* a;
        const char* b;
        bool equalFolded;
        bool equalExact;
    };
    // A trailing slash makes no difference, since it adds no component, but "/a/bc" differs from
    // "/a/b" because components are compared whole.
    const Case cases[] = {
        {"/A", "/a", true, false},
        {"/Users/alice", "/users/ALICE", true, false},
        {"/a/b", "/a/b/", true, true},
        {"/a/b", "/a/bc", false, false},
        {"/a/b", "/a", false, false},
        {"/", "", true, true},
    };
    for (const auto& c : cases) {
        const FilePath a(c.a), b(c.b);
        EXPECT_EQ(a.isEqual(b, folded), c.equalFolded) << c.a << " vs " << c.b;
        EXPECT_EQ(a.isEqual(b, exact), c.equalExact) << c.a << " vs " << c.b;
        EXPECT_EQ(a == b, c.equalExact) << c.a << " vs " << c.b;  // == compares as written
    }
}

TEST(FilePath, CanonicallyEquivalentComponentsAreEqualUnderBothOptions) {
    const FilePath combining("/Users/Caf" + eCombining + "/x");
    const FilePath precomposed("/Users/Caf" + ePrecomposed + "/x");
    EXPECT_NE(combining.string(), precomposed.string());  // the bytes are kept
    EXPECT_TRUE(combining.isEqual(precomposed, folded));
    EXPECT_TRUE(combining.isEqual(precomposed, exact));
    EXPECT_TRUE(FilePath("/Users/Caf" + ePrecomposed).contains(combining, exact));
    EXPECT_TRUE(FilePath("/Users/Caf" + eCombining).contains(precomposed, exact));
    EXPECT_EQ(combining, precomposed);
    // Equal values must hash alike, so the hash cannot be taken from the raw bytes, which differ
    // here.
    EXPECT_EQ(std::hash<FilePath>{}(combining), std::hash<FilePath>{}(precomposed));
    // The match key is built from folded components, so it is also the same for both spellings.
    EXPECT_EQ(combining.matchKey(), precomposed.matchKey());
    // Case still matters when comparing as written.
    EXPECT_FALSE(FilePath("/CAF" + eCombining).isEqual(FilePath("/caf" + ePrecomposed), exact));
    EXPECT_TRUE(FilePath("/CAF" + eCombining).isEqual(FilePath("/caf" + ePrecomposed), folded));
}

TEST(FilePath, ContainmentIsByWholeComponents) {
    struct Case {
        const char* parent;
        const char* child;
        bool folded;
        bool exact;
    };
    // A path contains itself, and the root contains every path listed. "/a/b" does not contain
    // "/a/bc", although its text is a prefix of it, because the second components differ.
    const Case cases[] = {
        {"/a/b", "/a/b", true, true},
        {"/a/b", "/a/b/c", true, true},
        {"/a/b", "/a/bc", false, false},
        {"/a/b", "/a", false, false},
        {"/Users/alice", "/users/ALICE/Documents/x.txt", true, false},
        {"/", "/", true, true},
        {"/", "/any/path", true, true},
        {"/a", "/", false, false},
        {"/a/b/c", "/a/x/c/d", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FilePath(c.parent).contains(FilePath(c.child), folded), c.folded) << c.parent << " ⊇ " << c.child;
        EXPECT_EQ(FilePath(c.parent).contains(FilePath(c.child), exact), c.exact) << c.parent << " ⊇ " << c.child;
    }
}

TEST(FilePath, AppendingNormalisesTheAddedText) {
    EXPECT_EQ(FilePath().appending("x"), FilePath("/x"));
    // The added text can climb back into the existing path, so appending does not guarantee a
    // result below the receiver.
    EXPECT_EQ(FilePath("/a/b").appending(".."), FilePath("/a"));
    EXPECT_EQ(FilePath("/a").appending("c/d").components(), (Strings{"a", "c", "d"}));
    EXPECT_EQ(FilePath("/a").appending("."), FilePath("/a"));
    // A leading slash does not restart from the root: the added components go below "/a".
    EXPECT_EQ(FilePath("/a").appending("/usr/local/bin/tool").string(), "/a/usr/local/bin/tool");
}

TEST(FilePath, CopiesShareAndHashAgreesWithEquality) {
    const FilePath a("/Users/alice/Documents");
    const FilePath copy = a;
    EXPECT_EQ(copy, a);
    // The same data pointer shows that a copy refers to the same component storage instead of
    // duplicating it.
    EXPECT_EQ(copy.foldedComponents().data(), a.foldedComponents().data());
    std::unordered_set<FilePath> set{a, FilePath("//Users/alice/./Documents/"), FilePath("/users/alice/documents")};
    // The first two entries normalise to equal paths and collapse into one. The lower-case entry
    // stays separate because == keeps case apart.
    EXPECT_EQ(set.size(), 2u);
}

TEST(FilePath, KeepsBytesThatAreNotUtf8) {
    // The byte E9 on its own, and FF FE, are not valid UTF-8. Such names must neither be rejected
    // nor altered, and folding still has to work on the ASCII components around them.
    const std::string bytes = std::string("/data/caf\xE9") + "/\xFF\xFE";
    const FilePath p(bytes);
    EXPECT_EQ(p.string(), bytes);
    EXPECT_EQ(p.depth(), 3u);
    EXPECT_TRUE(FilePath("/DATA").contains(p, folded));
    EXPECT_TRUE(p.isEqual(FilePath(bytes), exact));
}

TEST(FilePathJson, ReadsAnyStringNormalisedAndWritesTheStringForm) {
    const auto p = decode<FilePath>(Json("/a//b/./c/"), JsonChannel::database);
    // The stored text need not be normalised, so writing a path back can give a different string
    // from the one read.
    EXPECT_EQ(p, FilePath("/a/b/c"));
    EXPECT_EQ(encode(p, JsonChannel::database), Json("/a/b/c"));
    EXPECT_EQ(encode(FilePath(), JsonChannel::xpc), Json("/"));
    EXPECT_EQ(testing::decodeFailure<FilePath>(Json(3)), DecodeErrorKind::typeMismatch);
    EXPECT_EQ(testing::decodeFailure<FilePath>(Json::array()), DecodeErrorKind::typeMismatch);
}

TEST(FilePathMatchingOptionsJson, RequiresTheBooleanKey) {
    EXPECT_EQ(encode(FilePathMatchingOptions::caseSensitive, JsonChannel::database), (Json{{"isCaseSensitive", true}}));
    // Keys that are not known are ignored on reading.
    EXPECT_EQ(decode<FilePathMatchingOptions>(Json{{"isCaseSensitive", false}, {"other", 1}}, JsonChannel::database),
              FilePathMatchingOptions::default_);
    // A missing key, a null and a number are three distinct failures. There is no fallback to the
    // default options, and 1 is not accepted as true.
    EXPECT_EQ(testing::decodeFailure<FilePathMatchingOptions>(Json::object()), DecodeErrorKind::keyNotFound);
    EXPECT_EQ(testing::decodeFailure<FilePathMatchingOptions>(Json{{"isCaseSensitive", nullptr}}),
              DecodeErrorKind::valueNotFound);
    EXPECT_EQ(testing::decodeFailure<FilePathMatchingOptions>(Json{{"isCaseSensitive", 1}}),
              DecodeErrorKind::typeMismatch);
}

}  // namespace
}  // namespace harrowmet
