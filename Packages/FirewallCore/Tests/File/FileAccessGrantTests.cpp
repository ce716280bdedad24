/*
 * Pins down the values that file policies are built from: a grant holding a set of allowed and a
 * set of asked operations, a rule tying a grant to a path, and a forced restriction tying denied
 * operations to a path. An operation in neither set of a grant is denied. The first tests cover
 * the arithmetic on those sets, the later ones path matching, equality and hashing. The JSON tests
 * check the encoded form as well as the kind of error each malformed input raises, using
 * decodeFailure. Operation sets are often compared by raw bits: read 1, create 2, modify 4, delete
 * 8, rename 16, execute 32, together 63.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "File/CodingTestSupport.h"
#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/File/FileRule.h"
#include "FirewallCore/File/ForcedFileRestriction.h"

namespace harrowmet {
namespace {

using S = FileOperationSet;
using G = FileAccessGrant;
using testing::decodeFailure;
using testing::uuid;

// The permission is a summary of the two sets and loses detail: fullAccess (63) and readWrite (7)
// both report readWrite, since delete, rename and execute do not count towards it.
TEST(FileAccessGrant, NamedGrants) {
    struct Case {
        G grant;
        std::uint8_t operations;
        std::uint8_t ask;
        FilePermission permission;
    };
    const Case cases[] = {
        {G::noAccess, 0, 0, FilePermission::noAccess},       {G::readOnly, 1, 0, FilePermission::readOnly},
        {G::writeOnly, 6, 0, FilePermission::writeOnly},     {G::readWrite, 7, 0, FilePermission::readWrite},
        {G::fullAccess, 63, 0, FilePermission::readWrite},   {G::ask, 0, 63, FilePermission::ask},
        {G::askExceptExecute, 32, 31, FilePermission::ask},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.grant.operations().rawValue, c.operations);
        EXPECT_EQ(c.grant.askOperations().rawValue, c.ask);
        EXPECT_EQ(c.grant.permission(), c.permission);
    }
    EXPECT_EQ(G(FilePermission::readOnly, false, false, false), G::readOnly);
    EXPECT_EQ(G(FilePermission::noAccess, false, false, false), G::noAccess);
}

TEST(FileAccessGrant, KeepsTheAskedSetFreeOfAllowedOperations) {
    // The constructor removes allowed operations from the asked set: 63 without read (1) leaves
    // 62. setAskOperations applies the same reduction against the current allowed set.
    EXPECT_EQ(G(S::read, S::all).askOperations(), S(62));
    G g(S::read, S::none);
    g.setAskOperations(S::all);
    EXPECT_EQ(g.askOperations(), S(62));
    // A direct write of the allowed set is stored as written and leaves the asked set alone.
    g.setOperations(S::all);
    EXPECT_EQ(g.operations(), S::all);
    EXPECT_EQ(g.askOperations(), S(62));
    // The two sets now overlap, and asksBeforeAccess still reports true because it goes by the
    // asked set. Code that writes the allowed set directly has to expect this state.
    EXPECT_TRUE(g.asksBeforeAccess());
    EXPECT_FALSE(G::fullAccess.asksBeforeAccess());
}

// Among read, create and modify, allowed operations decide first; asked ones matter only when none
// of the three is allowed. So read allowed with create asked is readOnly, while execute allowed
// with modify asked is ask. A combination without a named permission, such as create alone, is
// custom.
TEST(FileAccessGrant, PermissionLooksAtReadCreateModifyOnly) {
    EXPECT_EQ(G(S::delete_, S::none).permission(), FilePermission::noAccess);
    EXPECT_EQ(G(S::create, S::none).permission(), FilePermission::custom);
    EXPECT_EQ(G(S::read, S::create).permission(), FilePermission::readOnly);
    EXPECT_EQ(G(S::none, S::execute).permission(), FilePermission::noAccess);
    EXPECT_EQ(G(S::execute, S::modify).permission(), FilePermission::ask);
}

// The three switches stand for delete, rename and execute, in that order. They add to what the
// permission allows, and under ask an operation switched on leaves the asked set: 63 - 16 = 47.
// The custom permission contributes no operations itself, so only the switches count.
TEST(FileAccessGrant, BuildsFromPermissionAndSwitches) {
    const G ask(FilePermission::ask, false, true, false);
    EXPECT_EQ(ask.operations(), S::rename);
    EXPECT_EQ(ask.askOperations(), S::all - S::rename);
    const G custom(FilePermission::custom, true, false, false);
    EXPECT_EQ(custom.operations(), S::delete_);
    EXPECT_EQ(custom.askOperations(), S::none);
    const G readWrite(FilePermission::readWrite, true, true, true);
    EXPECT_EQ(readWrite, G::fullAccess);
}

TEST(FileAccessGrant, SwitchesChangeTheIndependentOperations) {
    G g = G::ask;
    g.setAllowsExecute(true);
    EXPECT_EQ(g, G::askExceptExecute);
    EXPECT_TRUE(g.allowsExecute());
    // Switching on moved execute out of the asked set; switching off only clears the allowed bit.
    // On followed by off therefore does not restore the starting grant: the asked set stays at 31.
    g.setAllowsExecute(false);
    EXPECT_EQ(g.operations(), S::none);
    EXPECT_EQ(g.askOperations(), S(31));  // execute is now denied, not asked
    EXPECT_FALSE(g.allowsExecute());

    G r = G::readOnly;
    r.setAllowsDelete(true);
    r.setAllowsRename(true);
    EXPECT_EQ(r.operations(), S(1 | 8 | 16));
    r.setAllowsRename(false);
    EXPECT_TRUE(r.allowsDelete());
    EXPECT_FALSE(r.allowsRename());
}

// An answer settles an operation by taking it out of the asked set, and a positive one adds it to
// the allowed set. The original grant is left unchanged and a new one is returned.
TEST(FileAccessGrant, AnsweringAndSubtracting) {
    const G allowed = G::ask.answering(S::read, true);
    EXPECT_EQ(allowed.operations(), S::read);
    EXPECT_EQ(allowed.askOperations(), S(62));
    const G denied = G::ask.answering(S::read, false);
    EXPECT_EQ(denied.operations(), S::none);
    EXPECT_EQ(denied.askOperations(), S(62));
    EXPECT_FALSE(denied.allows(FileOperation::read));
    // A denied operation is in neither set afterwards, so the user would not be asked about it
    // again under this grant.
    EXPECT_FALSE(denied.asks(FileOperation::read));
    // A denial also takes an allowed operation away.
    EXPECT_EQ(G::fullAccess.answering(S::delete_, false).operations(), S(55));

    // Subtracting works on both sets: fullAccess loses 8 and 16 from its allowed bits, and ask
    // loses 1 from its asked bits.
    const G less = G::fullAccess.subtracting(S::delete_ | S::rename);
    EXPECT_EQ(less.operations(), S(1 | 2 | 4 | 32));
    EXPECT_EQ(G::ask.subtracting(S::read).askOperations(), S(62));
}

TEST(FileAccessGrantJson, ReducesAskOperationsAndWritesThemOnlyWhenPresent) {
    // Decoding applies the same reduction as the constructor: 63 without the allowed 7 leaves 56.
    // Encoding then writes the reduced value, so overlapping input does not come back out as it
    // went in.
    const auto g = decode<G>(Json{{"operations", 7}, {"askOperations", 63}}, JsonChannel::database);
    EXPECT_EQ(g.operations(), S(7));
    EXPECT_EQ(g.askOperations(), S(56));
    EXPECT_EQ(encode(g, JsonChannel::database), (Json{{"operations", 7}, {"askOperations", 56}}));

    // A missing askOperations and an explicit null both read as the empty set, and the empty set
    // is written by leaving the key out.
    EXPECT_EQ(decode<G>(Json{{"operations", 0}}, JsonChannel::database), G::noAccess);
    EXPECT_EQ(decode<G>(Json{{"operations", 0}, {"askOperations", nullptr}}, JsonChannel::database), G::noAccess);
    EXPECT_EQ(encode(G::noAccess, JsonChannel::database), (Json{{"operations", 0}}));
    for (const G& named : {G::noAccess, G::readOnly, G::fullAccess, G::ask, G::askExceptExecute})
        EXPECT_EQ(testing::roundTrip(named), named);

    struct Bad {
        Json value;
        DecodeErrorKind kind;
    };
    // The kinds tell the failures apart: an absent key, a null where a value is required, a JSON
    // type that does not fit, and a number of the right type but out of range, such as 300 for an
    // eight-bit set.
    const Bad bad[] = {
        {Json::object(), DecodeErrorKind::keyNotFound},
        {Json{{"operations", nullptr}}, DecodeErrorKind::valueNotFound},
        {Json{{"operations", "7"}}, DecodeErrorKind::typeMismatch},
        {Json{{"operations", 7}, {"askOperations", 300}}, DecodeErrorKind::dataCorrupted},
        {Json::array(), DecodeErrorKind::typeMismatch},
    };
    for (const auto& c : bad) EXPECT_EQ(decodeFailure<G>(c.value), c.kind) << c.value.dump();
}

// A rule with subpaths covers its own path too. The comparison goes by whole path components, so
// Documents2 is not below Documents, and the options passed by the caller decide whether letter
// case counts.
TEST(FileRule, MatchesItsPathAndWithSubpathsEverythingBelow) {
    const FileRule subtree(uuid(1), FilePath("/Users/alice/Documents"), true, G::readOnly);
    const FileRule exactRule(uuid(2), FilePath("/Users/alice/Documents"), false, G::readOnly);
    const auto folded = FilePathMatchingOptions::default_;
    const auto exact = FilePathMatchingOptions::caseSensitive;
    EXPECT_TRUE(subtree.matches(FilePath("/Users/alice/Documents"), folded));
    EXPECT_TRUE(subtree.matches(FilePath("/users/alice/documents/a/b"), folded));
    EXPECT_FALSE(subtree.matches(FilePath("/users/alice/documents/a/b"), exact));
    EXPECT_FALSE(subtree.matches(FilePath("/Users/alice/Documents2"), folded));
    EXPECT_TRUE(exactRule.matches(FilePath("/users/ALICE/documents"), folded));
    EXPECT_FALSE(exactRule.matches(FilePath("/Users/alice/Documents/a"), folded));

    // Restrictions match paths by the same rules as FileRule.
    const ForcedFileRestriction lock(uuid(3), FilePath("/a"), true, S::delete_);
    EXPECT_TRUE(lock.matches(FilePath("/A/b"), folded));
    EXPECT_FALSE(lock.matches(FilePath("/A/b"), exact));
}

TEST(FileRule, EqualityCoversEveryFieldAndHashAgrees) {
    const FileRule base(uuid(1), FilePath("/a"), true, G::readOnly, "note");
    // Paths are normalised when constructed, so the doubled and trailing slashes are gone before
    // the comparison.
    EXPECT_EQ(base, FileRule(uuid(1), FilePath("//a/"), true, G::readOnly, "note"));
    EXPECT_NE(base, FileRule(uuid(2), FilePath("/a"), true, G::readOnly, "note"));
    // Equality of paths respects letter case even though matching may ignore it, so /a and /A are
    // two different rules.
    EXPECT_NE(base, FileRule(uuid(1), FilePath("/A"), true, G::readOnly, "note"));
    EXPECT_NE(base, FileRule(uuid(1), FilePath("/a"), false, G::readOnly, "note"));
    EXPECT_NE(base, FileRule(uuid(1), FilePath("/a"), true, G::ask, "note"));
    EXPECT_NE(base, FileRule(uuid(1), FilePath("/a"), true, G::readOnly));
    // An empty note is a value of its own and differs from having no note.
    EXPECT_NE(FileRule(uuid(1), FilePath("/a"), true, G::readOnly, ""),
              FileRule(uuid(1), FilePath("/a"), true, G::readOnly));
    // Notes are texts: canonically equivalent notes are equal.
    const FileRule combining(uuid(1), FilePath("/a"), true, G::readOnly, "Caf\x65\xCC\x81");
    // The first note spells the last letter as e plus the combining accent U+0301, the second as
    // the single character U+00E9. Equal rules must hash alike, so the hash cannot be taken from
    // the raw bytes.
    const FileRule precomposed(uuid(1), FilePath("/a"), true, G::readOnly, "Caf\xC3\xA9");
    EXPECT_EQ(combining, precomposed);
    EXPECT_EQ(std::hash<FileRule>{}(combining), std::hash<FileRule>{}(precomposed));
    // The configuration leaves out the id and the note, so rules created separately can be
    // compared by their effect.
    EXPECT_EQ(base.configuration(), FileRule(uuid(9), FilePath("/a"), true, G::readOnly).configuration());
}

TEST(FileRuleJson, WritesAndReadsEveryField) {
    const FileRule rule(Uuid::fromBytes({0xab, 0xcd, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x1f}),
                        FilePath("/Users/alice"), true, G::readOnly);
    const Json j = encode(rule, JsonChannel::database);
    // Identifiers are written in upper case, and a rule without a note has no note key at all.
    EXPECT_EQ(j, (Json{{"id", "ABCD0000-0000-4000-8000-00000000001F"},
                       {"path", "/Users/alice"},
                       {"includesSubpaths", true},
                       {"grant", {{"operations", 1}}}}));
    EXPECT_EQ(decode<FileRule>(j, JsonChannel::database), rule);

    // Reading is more lenient than writing: lower-case identifiers are accepted, unknown keys are
    // ignored, and the path is normalised by adding the leading slash, merging the doubled one and
    // dropping the final dot.
    Json lower = j;
    lower["id"] = "abcd0000-0000-4000-8000-00000000001f";
    lower["path"] = "Users//alice/.";
    lower["extra"] = 1;
    EXPECT_EQ(decode<FileRule>(lower, JsonChannel::database), rule);

    // The difference between an empty and an absent note has to survive storage. An explicit null
    // reads as absent.
    FileRule withNote = rule;
    withNote.note = "";
    EXPECT_EQ(encode(withNote, JsonChannel::database)["note"], Json(""));
    EXPECT_EQ(testing::roundTrip(withNote).note, std::optional<std::string>(""));
    Json nullNote = j;
    nullNote["note"] = nullptr;
    EXPECT_FALSE(decode<FileRule>(nullNote, JsonChannel::database).note.has_value());
}

TEST(FileRuleJson, MalformedInputFailsWithTheRightKind) {
    const Json good{{"id", "ABCD0000-0000-4000-8000-00000000001F"},
                    {"path", "/a"},
                    {"includesSubpaths", false},
                    {"grant", {{"operations", 1}}}};
    struct Bad {
        const char* key;
        Json value;  // null value with erase=true removes the key
        bool erase;
        DecodeErrorKind kind;
    };
    const Bad bad[] = {
        {"id", nullptr, true, DecodeErrorKind::keyNotFound},
        {"id", nullptr, false, DecodeErrorKind::valueNotFound},
        {"id", "not-a-uuid", false, DecodeErrorKind::dataCorrupted},
        {"id", 5, false, DecodeErrorKind::typeMismatch},
        {"path", nullptr, true, DecodeErrorKind::keyNotFound},
        {"path", 5, false, DecodeErrorKind::typeMismatch},
        {"includesSubpaths", nullptr, true, DecodeErrorKind::keyNotFound},
        {"includesSubpaths", 1, false, DecodeErrorKind::typeMismatch},
        {"grant", nullptr, true, DecodeErrorKind::keyNotFound},
        {"grant", Json::object(), false, DecodeErrorKind::keyNotFound},
        {"grant", Json{{"operations", 64.5}}, false, DecodeErrorKind::dataCorrupted},
        {"note", 5, false, DecodeErrorKind::typeMismatch},
    };
    for (const auto& c : bad) {
        // Each case starts from a fresh copy of the valid document and changes one key, so the
        // error kind can be put down to that key.
        Json j = good;
        if (c.erase)
            j.erase(c.key);
        else
            j[c.key] = c.value;
        EXPECT_EQ(decodeFailure<FileRule>(j), c.kind) << j.dump();
    }
}

TEST(ForcedFileRestrictionJson, MirrorsTheRuleForm) {
    const ForcedFileRestriction lock(uuid(7), FilePath("/etc"), false, S::modify | S::delete_, "locked");
    const Json j = encode(lock, JsonChannel::rulesDocument);
    // Modify (4) and delete (8) make 12. The set is written as a bare number, not as an object
    // like a rule's grant.
    EXPECT_EQ(j["deniedOperations"], Json(12));
    EXPECT_EQ(j["note"], Json("locked"));
    EXPECT_EQ(j["includesSubpaths"], Json(false));
    EXPECT_EQ(decode<ForcedFileRestriction>(j, JsonChannel::rulesDocument), lock);
    Json missing = j;
    missing.erase("deniedOperations");
    EXPECT_EQ(decodeFailure<ForcedFileRestriction>(missing), DecodeErrorKind::keyNotFound);
    // Inserting the same restriction twice keeps one element, which needs hash and equality to
    // agree.
    std::unordered_set<ForcedFileRestriction> set{lock, lock};
    EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace harrowmet
