/*
 * Checks that a Uuid survives the trip between its sixteen bytes, its hyphenated text and JSON,
 * and that malformed input is refused. The text, value and JSON tests share one fixed byte array,
 * so the same identifier can be compared in each form. Parsing reports failure as an empty
 * optional, while the JSON reader throws a DecodeError whose kind separates bad text from a wrong
 * or null value.
 */
#include "FirewallCore/Support/Uuid.h"

#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace harrowmet {
namespace {

// Byte 6 is 0x12, so the version nibble is 1 and not the 4 that random() sets. The last byte is
// zero, which lets a test build a higher value by raising it.
constexpr Uuid::Bytes sampleBytes = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                     0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};

TEST(UuidText, WritesUpperCaseAndReadsEitherCase) {
    const Uuid u = Uuid::fromBytes(sampleBytes);
    EXPECT_EQ(u.string(), "123E4567-E89B-12D3-A456-426614174000");
    for (const char* text : {"123E4567-E89B-12D3-A456-426614174000", "123e4567-e89b-12d3-a456-426614174000",
                             "123e4567-E89B-12d3-A456-426614174000"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Uuid::parse(text), u);
    }
    EXPECT_EQ(Uuid().string(), "00000000-0000-0000-0000-000000000000");
    Uuid::Bytes ones;
    ones.fill(0xff);
    EXPECT_EQ(Uuid::parse("ffffffff-FFFF-ffff-FFFF-ffffffffffff"), Uuid::fromBytes(ones));
}

TEST(UuidText, RefusesAnythingButTheExactForm) {
    // Apart from the empty, short, long and unhyphenated entries, each string is 36 bytes long, so
    // a length check alone would accept it. The \xFF literal is split because the hex escape would
    // otherwise swallow the digits after it.
    for (const char* text : {
             "",
             "123E4567-E89B-12D3-A456-42661417400",    // short
             "123E4567-E89B-12D3-A456-4266141740000",  // long
             "123E4567E89B12D3A456426614174000",       // no hyphens
             "123E4567-E89B12D3-A456-4266-14174000",   // hyphens misplaced
             "123E4567-E89B-12D3-A456_426614174000",
             "123G4567-E89B-12D3-A456-426614174000",  // not hex
             "{23E4567-E89B-12D3-A456-42661417400}",
             " 23E4567-E89B-12D3-A456-426614174000",
             "+23E4567-E89B-12D3-A456-426614174000",
             "123E4567-E89B-12D3-A456-42661417400\n",
             // Bytes next to the digit ranges, and in the last place read.
             "123E4567-E89B-12D3-A456-42661417400/",
             "123E4567-E89B-12D3-A456-42661417400:",
             "123E4567-E89B-12D3-A456-42661417400@",
             "123E4567-E89B-12D3-A456-42661417400`",
             "123E4567-E89B-12D3-A456-42661417400g",
             "123E4567-E89B-12D3-A456-4266141740\xC3\xA9",  // two bytes of one letter
             "\xFF" "23E4567-E89B-12D3-A456-426614174000",  // a byte no text has
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Uuid::parse(text), std::nullopt);
    }
}

TEST(UuidRandom, IsVersionFourAndFresh) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid u = Uuid::random();
        EXPECT_EQ(u.bytes()[6] >> 4, 4);
        // The mask keeps the top two bits, which must be 10, so byte 8 lies between 0x80 and 0xBF.
        EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
        EXPECT_EQ(Uuid::parse(u.string()), u);
        seen.insert(u);
    }
    // The set drops duplicates, so a single repeat would leave fewer than 200.
    EXPECT_EQ(seen.size(), 200U);
}

TEST(UuidValue, FromBytesKeepsBitsAndOrdersByBytes) {
    EXPECT_EQ(Uuid::fromBytes(sampleBytes).bytes(), sampleBytes);  // version nibble 1 stays 1
    Uuid::Bytes higher = sampleBytes;
    higher[15] = 1;
    EXPECT_LT(Uuid::fromBytes(sampleBytes), Uuid::fromBytes(higher));
    EXPECT_NE(Uuid::fromBytes(sampleBytes), Uuid::fromBytes(higher));
    // Equal values must hash alike whichever way they were made, here from bytes and from
    // lower-case text.
    EXPECT_EQ(std::hash<Uuid>{}(Uuid::fromBytes(sampleBytes)),
              std::hash<Uuid>{}(*Uuid::parse("123e4567-e89b-12d3-a456-426614174000")));
}

TEST(UuidJson, WritesTextAndReadsChecked) {
    const Uuid u = Uuid::fromBytes(sampleBytes);
    EXPECT_EQ(json::encodeUuid(u), Json("123E4567-E89B-12D3-A456-426614174000"));
    EXPECT_EQ(json::readUuid(Json("123e4567-e89b-12d3-a456-426614174000")), u);
    struct Case {
        Json value;
        DecodeErrorKind kind;
    };
    for (const Case& c : std::vector<Case>{{"not-a-uuid", DecodeErrorKind::dataCorrupted},
                                           {"123E4567E89B12D3A456426614174000", DecodeErrorKind::dataCorrupted},
                                           {42, DecodeErrorKind::typeMismatch},
                                           {nullptr, DecodeErrorKind::valueNotFound}}) {
        SCOPED_TRACE(c.value.dump());
        try {
            json::readUuid(c.value);
            // Reached only when readUuid returns normally; without it a value wrongly accepted
            // would pass the test unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.kind, c.kind);
        }
    }
}

}  // namespace
}  // namespace harrowmet
