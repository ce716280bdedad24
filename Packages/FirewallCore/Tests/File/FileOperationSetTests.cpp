/*
 * Pins down a set of file operations held as one byte: which bit each operation has, how set
 * algebra treats the byte, and how sets, single operations and permission presets are written to
 * and read from JSON. The six named operations fill the low bits; the two spare high bits survive
 * algebra and coding but are not listed as operations. Presets are judged on the three lowest bits
 * alone.
 */
#include <gtest/gtest.h>

#include "File/CodingTestSupport.h"
#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/File/FilePermission.h"

namespace harrowmet {
namespace {

using Ops = std::vector<FileOperation>;
using S = FileOperationSet;

TEST(FileOperationSet, BitsFollowTheOperationOrder) {
    // Needs one value per element of fileOperationAllCases, since the loop takes its bound from
    // there.
    const std::uint8_t expected[] = {1, 2, 4, 8, 16, 32};
    for (std::size_t i = 0; i < fileOperationAllCases.size(); ++i)
        EXPECT_EQ(bit(fileOperationAllCases[i]).rawValue, expected[i]);
    EXPECT_EQ(S::presetGoverned, (S{FileOperation::read, FileOperation::create, FileOperation::modify}));
    EXPECT_EQ(S::independent.rawValue, 56);
    EXPECT_EQ(S::all.rawValue, 63);
    EXPECT_EQ(S(Ops{}), S::none);
    // A list of sets is joined by union: 1 | 56 = 57.
    EXPECT_EQ(S(std::vector<S>{S::read, S::independent}).rawValue, 57);
}

TEST(FileOperationSet, ListsMembersInOrderAndIgnoresSpareBits) {
    EXPECT_EQ(S(56).operations(), (Ops{FileOperation::delete_, FileOperation::rename, FileOperation::execute}));
    EXPECT_EQ(S(0).operations(), Ops{});
    EXPECT_EQ(S(255).operations(), Ops(fileOperationAllCases.begin(), fileOperationAllCases.end()));
    EXPECT_EQ(S(192).operations(), Ops{});
    // 192 is 128 + 64, bits that no operation owns, so the list is empty while isEmpty(), which
    // goes by the raw byte, is still false.
    EXPECT_FALSE(S(192).isEmpty());
}

TEST(FileOperationSet, SetAlgebraWorksOnTheWholeByte) {
    // Bit 7 belongs to no operation and must come through the algebra. As b lies inside a, plain
    // and symmetric difference give the same result, 129.
    const S a(0b1000'0111), b(0b0000'0110);
    EXPECT_EQ((a | b).rawValue, 0b1000'0111);
    EXPECT_EQ((a & b).rawValue, 0b0000'0110);
    EXPECT_EQ((a - b).rawValue, 0b1000'0001);
    EXPECT_EQ(a.symmetricDifference(b).rawValue, 0b1000'0001);
    EXPECT_TRUE(b.isSubset(a));
    EXPECT_TRUE(a.isSuperset(b));
    EXPECT_FALSE(a.isSubset(b));
    EXPECT_TRUE(S::read.isDisjoint(S::independent));
    S c = S::none;
    c.insert(S::execute);
    c.insert(S(128));
    EXPECT_EQ(c.rawValue, 160);
    c.remove(S::execute);
    EXPECT_EQ(c.rawValue, 128);
    EXPECT_TRUE(S::none.isEmpty());
}

TEST(FileOperationSetJson, KeepsEveryBitAndRefusesWhatIsNotAByte) {
    EXPECT_EQ(decode<S>(Json(255), JsonChannel::database).rawValue, 255);
    EXPECT_EQ(encode(S(255), JsonChannel::database), Json(255));
    EXPECT_EQ(encode(S::presetGoverned, JsonChannel::rulesDocument), Json(7));
    struct Bad {
        Json value;
        DecodeErrorKind kind;
    };
    // A number that is not a whole value from 0 to 255 is corrupt data, another JSON type is a
    // mismatch, and null counts as a value not found.
    const Bad bad[] = {
        {Json(256), DecodeErrorKind::dataCorrupted},
        {Json(-1), DecodeErrorKind::dataCorrupted},
        {Json(1.5), DecodeErrorKind::dataCorrupted},
        {Json(true), DecodeErrorKind::typeMismatch},
        {Json("7"), DecodeErrorKind::typeMismatch},
        {Json(nullptr), DecodeErrorKind::valueNotFound},
    };
    for (const auto& c : bad) EXPECT_EQ(testing::decodeFailure<S>(c.value), c.kind) << c.value.dump();
}

TEST(FileOperationJson, UsesTheCaseNames) {
    EXPECT_EQ(encode(FileOperation::delete_, JsonChannel::database), Json("delete"));
    for (FileOperation op : fileOperationAllCases)
        EXPECT_EQ(testing::roundTrip(op), op);
    EXPECT_EQ(testing::decodeFailure<FileOperation>(Json("Delete")), DecodeErrorKind::dataCorrupted);
    EXPECT_EQ(testing::decodeFailure<FileOperation>(Json(1)), DecodeErrorKind::typeMismatch);
}

TEST(FilePermission, ClassifiesOnThePresetGovernedOperationsOnly) {
    struct Case {
        std::uint8_t ops;
        FilePermission expected;
    };
    // The value & 7 decides: 63 & 7 = 7 is readWrite and 33 & 7 = 1 is readOnly. writeOnly needs
    // both 2 and 4; one without the other, with or without read, is custom.
    const Case cases[] = {
        {0, FilePermission::noAccess},  {56, FilePermission::noAccess}, {1, FilePermission::readOnly},
        {6, FilePermission::writeOnly}, {7, FilePermission::readWrite}, {63, FilePermission::readWrite},
        {2, FilePermission::custom},    {4, FilePermission::custom},    {3, FilePermission::custom},
        {5, FilePermission::custom},    {1 | 32, FilePermission::readOnly},
    };
    for (const auto& c : cases) EXPECT_EQ(filePermissionClassifying(S(c.ops)), c.expected) << int(c.ops);
}

TEST(FilePermission, PresetOperationsAndJson) {
    EXPECT_EQ(presetOperations(FilePermission::noAccess), S::none);
    EXPECT_EQ(presetOperations(FilePermission::writeOnly), S(6));
    EXPECT_EQ(presetOperations(FilePermission::readWrite), S(7));
    // custom and ask stand for no fixed set, so the result tests false, whereas noAccess does have
    // one, the empty set.
    EXPECT_FALSE(presetOperations(FilePermission::custom));
    EXPECT_FALSE(presetOperations(FilePermission::ask));
    for (FilePermission p : filePermissionAllCases) EXPECT_EQ(testing::roundTrip(p), p);
    EXPECT_EQ(encode(FilePermission::readOnly, JsonChannel::database), Json("readOnly"));
    EXPECT_EQ(testing::decodeFailure<FilePermission>(Json("readonly")), DecodeErrorKind::dataCorrupted);
}

}  // namespace
}  // namespace harrowmet
