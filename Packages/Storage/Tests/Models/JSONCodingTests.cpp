/*
 * Pins down the JSON text that JSONCoding writes and reads, and the errors it raises. Values go
 * through encode and decode with an entity name, which must come back in the StorageError when
 * either fails. A small record with its own codec shows that key order and date format hold for
 * user-defined types as well as plain ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Storage/Models/JSONCoding.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {

namespace {
/// A record whose fields are declared out of key order.
struct Sample {
    std::string zulu;
    double alpha = 0;
    Date when;
};
}  // namespace

// The specialization has to sit in the namespace of the JsonCodec template, so the unnamed
// namespace is closed before it and opened again after it.
template <>
struct JsonCodec<Sample> {
    static Json encode(const Sample& s, JsonChannel ch) {
        Json o = Json::object();
        // Keys are set in declaration order, zulu first, so the sorted output checked below can't
        // come from the order of these lines.
        o["zulu"] = s.zulu;
        o["alpha"] = s.alpha;
        o["when"] = json::encodeDate(s.when, ch);
        return o;
    }
    static Sample decode(const Json& j, JsonChannel ch) {
        // Aggregate initialization matches by position, so these values must stay in the order in
        // which Sample declares its fields.
        return {json::stringField(j, "zulu"), json::doubleField(j, "alpha"), json::dateField(j, "when", ch)};
    }
};

namespace {

// Returns the StorageError so that the caller can inspect it. Another exception type isn't caught
// and fails the test by itself.
template <class F>
StorageError storageErrorOf(F&& f) {
    try {
        f();
    } catch (const StorageError& e) {
        return e;
    }
    // FAIL can't be used in a function that returns a value, so the failure is recorded and a
    // placeholder error of another kind lets the caller finish.
    ADD_FAILURE() << "no StorageError";
    return StorageError::query(SQLiteError(0, "none"));
}

TEST(JSONCodingTest, plainValuesAreBareJson) {
    EXPECT_EQ(JSONCoding::encode(true, "e"), "true");
    EXPECT_EQ(JSONCoding::encode(std::uint64_t{42}, "e"), "42");
    EXPECT_EQ(JSONCoding::encode(std::vector<std::string>{"a", "b"}, "e"), "[\"a\",\"b\"]");
    // The slash is written as \/, an optional JSON escape, so stored text is compared with that
    // form; decoding turns it back into a plain slash.
    EXPECT_EQ(JSONCoding::encode(std::string("a/b"), "e"), "\"a\\/b\"");
    EXPECT_EQ(JSONCoding::decode<std::string>("\"a\\/b\"", "e"), "a/b");
    // This is 2^64 - 1, too large for a signed 64-bit integer and not exact as a double, so it
    // survives only if it is parsed as unsigned.
    EXPECT_EQ(JSONCoding::decode<std::uint64_t>("18446744073709551615", "e"), std::numeric_limits<std::uint64_t>::max());
}

TEST(JSONCodingTest, recordsHaveSortedKeysAndDatesSince1970) {
    const Sample s{"z", 1.5, Date::fromSecondsSince1970(1700000000.25)};
    const std::string text = JSONCoding::encode(s, "e");
    EXPECT_LT(text.find("\"alpha\""), text.find("\"when\""));
    EXPECT_LT(text.find("\"when\""), text.find("\"zulu\""));
    // Reads the raw number without the codec, to fix the stored unit as seconds since 1970. The
    // fraction .25 is exact in binary, so plain equality works.
    EXPECT_EQ(Json::parse(text)["when"].get<double>(), 1700000000.25);
    const Sample back = JSONCoding::decode<Sample>(text, "e");
    EXPECT_EQ(back.when, s.when);
    EXPECT_EQ(back.zulu, "z");

    // 1234.5678 has no exact binary form, so getting an equal date back requires enough digits in
    // the text.
    const Date date = Date::fromSecondsSince1970(1234.5678);
    EXPECT_EQ(JSONCoding::decode<Date>(JSONCoding::encode(date, "e"), "e"), date);
    const std::map<std::string, std::string> builds{{"b", "2"}, {"a", "1"}};
    EXPECT_EQ(JSONCoding::encode(builds, "e"), "{\"a\":\"1\",\"b\":\"2\"}");
    EXPECT_EQ((JSONCoding::decode<std::map<std::string, std::string>>("{\"b\":\"2\",\"a\":\"1\"}", "e")), builds);
}

TEST(JSONCodingTest, encodingFailuresNameTheEntity) {
    // The bytes FF and FE never occur in valid UTF-8, so this string can't be written as JSON
    // text.
    const std::string notUtf8 = "\xff\xfe";
    // JSON has no NaN or infinity. The last case hides the infinity inside an array, so checking
    // only the outermost value would miss it.
    for (const auto& e : {storageErrorOf([&] { (void)JSONCoding::encode(notUtf8, "settings.x"); }),
                          storageErrorOf([] { (void)JSONCoding::encode(std::nan(""), "settings.x"); }),
                          storageErrorOf([] {
                              (void)JSONCoding::encode(std::vector<double>{1, std::numeric_limits<double>::infinity()},
                                                       "settings.x");
                          })}) {
        EXPECT_EQ(e.kind(), StorageError::Case::encodingFailed);
        EXPECT_EQ(e.entity(), "settings.x");
        EXPECT_EQ(e.userMessageKey(), "storage.error.corruptRecord");
    }
}

TEST(JSONCodingTest, decodingFailuresNameTheEntity) {
    // Pairs a text with the type it is decoded as; the type is fixed inside the lambda, which lets
    // different targets share one loop.
    struct Case {
        const char* text;
        std::function<void(const char*)> decode;
    };
    // Covers wrong shape, broken syntax and values that must not be converted: 1 is no bool, and
    // 1.5 and -1 are no unsigned integers. The last text is valid JSON but lacks the key "when".
    const Case cases[] = {
        {"true", [](const char* t) { (void)JSONCoding::decode<std::vector<std::string>>(t, "settings.k"); }},
        {"{not json", [](const char* t) { (void)JSONCoding::decode<bool>(t, "settings.k"); }},
        {"1", [](const char* t) { (void)JSONCoding::decode<bool>(t, "settings.k"); }},
        {"1.5", [](const char* t) { (void)JSONCoding::decode<std::uint64_t>(t, "settings.k"); }},
        {"-1", [](const char* t) { (void)JSONCoding::decode<std::uint64_t>(t, "settings.k"); }},
        {"{\"zulu\":\"z\",\"alpha\":1}", [](const char* t) { (void)JSONCoding::decode<Sample>(t, "settings.k"); }},
    };
    for (const auto& c : cases) {
        const auto e = storageErrorOf([&] { c.decode(c.text); });
        EXPECT_EQ(e.kind(), StorageError::Case::decodingFailed) << c.text;
        EXPECT_EQ(e.entity(), "settings.k") << c.text;
        // The original cause must stay attached, whether the parser or the type check rejected the
        // text.
        EXPECT_NE(e.underlying(), nullptr) << c.text;
    }
}

}  // namespace
}  // namespace harrowmet
