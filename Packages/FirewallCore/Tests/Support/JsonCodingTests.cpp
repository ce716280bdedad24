/*
 * Exercises the JSON coding layer through two small record codecs and through direct calls to the
 * readers and writers in the json namespace. The record tests take one valid document, spoil a
 * single spot and check the kind and path of the resulting DecodeError. The integer, tagged-union,
 * pair and date tests are mostly tables that set a JSON input beside the value or error kind it
 * must give. The JsonCodec specialisations stand between unnamed-namespace blocks because a
 * specialisation must be declared in a namespace that encloses its primary template, and before
 * the first use that would instantiate it.
 */
#include "FirewallCore/Support/JsonCoding.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "FirewallCore/Policy/PolicySource.h"

namespace harrowmet {
namespace {

// A small record shaped like the real ones: required fields of several kinds, an optional field, an
// enumeration, a nested array of records and a date.
struct Item {
    std::string name;
    std::uint16_t count = 0;
    friend bool operator==(const Item&, const Item&) = default;
};

struct Sample {
    std::string name;
    // Eight bits wide, so 256 is a well-formed JSON integer that still cannot be stored; the
    // out-of-range case relies on this.
    std::uint8_t level = 0;
    PolicySource source = PolicySource::global;
    std::optional<std::string> note;
    std::vector<Item> items;
    Date created;
    friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace

template <>
struct JsonCodec<Item> {
    static Json encode(const Item& v, JsonChannel) { return {{"name", v.name}, {"count", v.count}}; }
    // An item knows nothing of its own position. In an expected path such as items, [1], count,
    // the first two parts have to come from the readers around this call.
    static Item decode(const Json& j, JsonChannel) {
        return {json::stringField(j, "name"), json::integerField<std::uint16_t>(j, "count")};
    }
};

template <>
struct JsonCodec<Sample> {
    static Json encode(const Sample& v, JsonChannel ch) {
        // The call for source is qualified because the member function named encode would
        // otherwise hide the namespace-level one.
        Json j = {{"name", v.name},
                  {"level", v.level},
                  {"source", harrowmet::encode(v.source, ch)},
                  {"items", json::encodeArray(v.items, ch)},
                  {"created", json::encodeDate(v.created, ch)}};
        // The key is left out rather than written as null, so a record without a note encodes to
        // an object that has no such key.
        if (v.note) j["note"] = *v.note;
        return j;
    }
    // Fields are read one after another and the first failure throws, so a document with several
    // faults reports only the earliest one read. An empty object therefore fails on name.
    static Sample decode(const Json& j, JsonChannel ch) {
        Sample s;
        s.name = json::stringField(j, "name");
        s.level = json::integerField<std::uint8_t>(j, "level");
        s.source = json::codedField<PolicySource>(j, "source", ch);
        s.note = json::optionalStringField(j, "note");
        // The lambda carries the channel into the array reader, so nested items are decoded for
        // the same channel as the record that holds them.
        s.items = json::field(j, "items", [ch](const Json& v) { return json::codedArray<Item>(v, ch); });
        s.created = json::dateField(j, "created", ch);
        return s;
    }
};

namespace {

// Parsed afresh on each call, so a test may damage its copy freely. The second count, 65535, is
// the largest value its 16-bit field can hold.
Json validSample() {
    return Json::parse(R"({"name":"mail","level":3,"source":"app","note":"n",
        "items":[{"name":"a","count":1},{"name":"b","count":65535}],"created":1700000000})");
}

TEST(JsonRecord, DecodesValidRecordAndRoundTrips) {
    const Sample s = decode<Sample>(validSample(), JsonChannel::database);
    EXPECT_EQ(s.name, "mail");
    EXPECT_EQ(s.level, 3);
    EXPECT_EQ(s.source, PolicySource::app);
    EXPECT_EQ(s.note, "n");
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into further macro arguments.
    EXPECT_EQ(s.items, (std::vector<Item>{{"a", 1}, {"b", 65535}}));
    EXPECT_EQ(s.created, Date::fromSecondsSince1970(1700000000));
    // The created date is a whole second, so even the rules document form, which drops fractions,
    // gives back an equal record.
    for (auto ch : {JsonChannel::database, JsonChannel::xpc, JsonChannel::rulesDocument})
        EXPECT_EQ(decode<Sample>(encode(s, ch), ch), s);
}

TEST(JsonRecord, OptionalKeyMissingOrNullIsAbsentAndUnknownKeysAreIgnored) {
    Json missing = validSample();
    missing.erase("note");
    Json null = validSample();
    null["note"] = nullptr;
    Json extra = validSample();
    extra["futureKey"] = {{"anything", 1}};
    // The unknown key also goes into a nested item, so leniency is checked for records inside
    // arrays and not just at the top level.
    extra["items"][0]["futureKey"] = "x";

    EXPECT_EQ(decode<Sample>(missing, JsonChannel::database).note, std::nullopt);
    EXPECT_EQ(decode<Sample>(null, JsonChannel::database).note, std::nullopt);
    EXPECT_EQ(decode<Sample>(extra, JsonChannel::database), decode<Sample>(validSample(), JsonChannel::database));
    // An absent optional is not written at all.
    Sample s = decode<Sample>(missing, JsonChannel::database);
    EXPECT_FALSE(encode(s, JsonChannel::database).contains("note"));
}

struct MalformedCase {
    const char* label;
    // Changes the document in place and may replace it entirely, as the cases for a non-object and
    // a null document do.
    std::function<void(Json&)> damage;
    DecodeErrorKind kind;
    // Outermost part first, with array elements written as "[0]". A missing key is reported at the
    // object that lacks it, so losing the top-level name gives an empty path, while losing it in
    // the first item gives items, [0]. A value that is present but unacceptable has its own key at
    // the end of the path.
    std::vector<std::string> path;
};

TEST(JsonRecord, MalformedInputFailsWithTheRightKindAndPath) {
    using K = DecodeErrorKind;
    // The kinds follow a fixed split: an absent key is keyNotFound, a null in a required place is
    // valueNotFound, another JSON type is typeMismatch, and the right type with an unusable value
    // is dataCorrupted. So "3" for level is a mismatch, while 1.5 and 256 are numbers and count as
    // corrupt.
    const std::vector<MalformedCase> cases = {
        {"required key missing", [](Json& j) { j.erase("name"); }, K::keyNotFound, {}},
        {"required key null", [](Json& j) { j["name"] = nullptr; }, K::valueNotFound, {"name"}},
        {"string given a number", [](Json& j) { j["name"] = 5; }, K::typeMismatch, {"name"}},
        {"integer given a boolean", [](Json& j) { j["level"] = true; }, K::typeMismatch, {"level"}},
        {"integer given a string", [](Json& j) { j["level"] = "3"; }, K::typeMismatch, {"level"}},
        {"integer given a fraction", [](Json& j) { j["level"] = 1.5; }, K::dataCorrupted, {"level"}},
        {"integer out of range", [](Json& j) { j["level"] = 256; }, K::dataCorrupted, {"level"}},
        {"enum names no case", [](Json& j) { j["source"] = "nowhere"; }, K::dataCorrupted, {"source"}},
        {"enum compared case-sensitively", [](Json& j) { j["source"] = "App"; }, K::dataCorrupted, {"source"}},
        {"enum given a number", [](Json& j) { j["source"] = 1; }, K::typeMismatch, {"source"}},
        {"optional of wrong type", [](Json& j) { j["note"] = 7; }, K::typeMismatch, {"note"}},
        {"array given an object", [](Json& j) { j["items"] = Json::object(); }, K::typeMismatch, {"items"}},
        {"nested key missing", [](Json& j) { j["items"][0].erase("name"); }, K::keyNotFound, {"items", "[0]"}},
        {"nested element null", [](Json& j) { j["items"][1] = nullptr; }, K::valueNotFound, {"items", "[1]"}},
        {"nested negative into unsigned", [](Json& j) { j["items"][1]["count"] = -1; }, K::dataCorrupted,
         {"items", "[1]", "count"}},
        {"date of wrong type", [](Json& j) { j["created"] = "2026-01-01T00:00:00Z"; }, K::typeMismatch, {"created"}},
        {"document not an object", [](Json& j) { j = Json::array(); }, K::typeMismatch, {}},
        {"document null", [](Json& j) { j = nullptr; }, K::valueNotFound, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json j = validSample();
        c.damage(j);
        try {
            decode<Sample>(j, JsonChannel::database);
            // ADD_FAILURE records the failure and lets the loop go on; FAIL would return from the
            // test and skip the remaining cases.
            ADD_FAILURE() << "decoded";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.kind, c.kind) << e.what();
            EXPECT_EQ(e.codingPath, c.path) << e.what();
        }
    }
}

TEST(JsonRecord, NestedFailureReportsItsPathInTheMessage) {
    Json j = validSample();
    j["items"][1]["count"] = "many";
    try {
        decode<Sample>(j, JsonChannel::database);
        FAIL() << "decoded";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.codingPathText(), "items[1].count");
        // The description is taken from the error itself, so this fixes the layout of the message
        // (kind, path, description) without fixing the reader's wording.
        EXPECT_EQ(std::string(e.what()), "typeMismatch at items[1].count: " + e.description);
    }
}

TEST(DecodeErrorTest, PathTextJoinsKeysAndIndexes) {
    DecodeError e(DecodeErrorKind::keyNotFound, "missing");
    EXPECT_EQ(e.codingPathText(), "");
    EXPECT_EQ(std::string(e.what()), "keyNotFound: missing");
    // Parts are added from the inside out, the order in which enclosing readers see an error as it
    // travels up. Prepending c, [2], b and [0] gives [0].b[2].c: a dot goes before a key unless it
    // comes first, and an index gets none. The text of what() must follow each change, and it
    // omits " at " while the path is empty.
    e.prependPath("c");
    e.prependPath("[2]");
    e.prependPath("b");
    e.prependPath("[0]");
    EXPECT_EQ(e.codingPathText(), "[0].b[2].c");
    EXPECT_EQ(std::string(e.what()), "keyNotFound at [0].b[2].c: missing");
}

// Its codec uses plain nlohmann access instead of the json readers, so decoding an object without
// "x" throws the library's out_of_range rather than a DecodeError.
struct Lenient {};
}  // namespace

template <>
struct JsonCodec<Lenient> {
    static Json encode(const Lenient&, JsonChannel) { return Json::object(); }
    static Lenient decode(const Json& j, JsonChannel) {
        (void)j.at("x").get<int>();  // nlohmann's own exceptions escape from code like this
        return {};
    }
};

namespace {

TEST(DecodeDocument, TurnsForeignExceptionsIntoDataCorruptedAndKeepsDecodeErrors) {
    try {
        decodeDocument<Lenient>(Json::object(), JsonChannel::xpc);
        FAIL();
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.kind, DecodeErrorKind::dataCorrupted);
    }
    try {
        // This failure is already a DecodeError, and its kind must come through unchanged instead
        // of being flattened into dataCorrupted like the foreign exception above.
        decodeDocument<Sample>(Json::object(), JsonChannel::xpc);
        FAIL();
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.kind, DecodeErrorKind::keyNotFound);
    }
}

// ---- integers ------------------------------------------------------------------------------------

// The value read from JSON text, or the kind of failure.
template <class Int>
std::variant<Int, DecodeErrorKind> readFromText(const std::string& text) {
    // Only DecodeError is turned into a result. Text that is not JSON at all throws nlohmann's
    // parse error, which passes through and fails the test instead of matching an expected kind.
    try {
        return json::readInteger<Int>(Json::parse(text));
    } catch (const DecodeError& e) {
        return e.kind;
    }
}

// The second constructor argument decides which alternative is expected, a value or an error kind.
// Because the tables use braces, a constant that does not fit Int is a narrowing error at compile
// time, so an impossible expectation such as 256 for an 8-bit type cannot be written.
template <class Int>
struct IntegerCase {
    IntegerCase(std::string text, Int value) : text(std::move(text)), expected(value) {}
    IntegerCase(std::string text, DecodeErrorKind kind) : text(std::move(text)), expected(kind) {}
    std::string text;
    std::variant<Int, DecodeErrorKind> expected;
};

template <class Int>
void checkIntegers(const std::vector<IntegerCase<Int>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = readFromText<Int>(c.text);
        // Comparing the index first separates a wrong outcome, a value where a failure was due or
        // the reverse, from a wrong value or kind.
        EXPECT_EQ(got.index(), c.expected.index());
        EXPECT_TRUE(got == c.expected);
    }
}

constexpr auto mismatch = DecodeErrorKind::typeMismatch;
constexpr auto corrupt = DecodeErrorKind::dataCorrupted;

TEST(JsonIntegers, CommonRefusals) {
    // Inputs are JSON text because the spelling decides how nlohmann stores a number: a decimal
    // point or an exponent makes it a double. So 3.0 and 1e3 check that whole doubles are
    // accepted, and 1e-3 that others are refused rather than rounded to 0.
    checkIntegers<std::int32_t>({
        {"true", mismatch},
        {"false", mismatch},
        {"\"1\"", mismatch},
        {"[1]", mismatch},
        {"{}", mismatch},
        {"null", DecodeErrorKind::valueNotFound},
        {"1.5", corrupt},
        {"-0.25", corrupt},
        {"1e-3", corrupt},
        {"3.0", 3},  // a whole number written by a double-based writer
        {"1e3", 1000},
        {"-0", 0},
    });
}

TEST(JsonIntegers, ExactWidthRanges) {
    // Each width is tried at its limits and one step beyond. A bare cast would hide these errors:
    // 256 would become 0 and -1 would become 255, both plausible values.
    checkIntegers<std::uint8_t>({{"0", 0}, {"255", 255}, {"256", corrupt}, {"-1", corrupt}, {"255.0", 255}});
    checkIntegers<std::int8_t>({{"-128", -128}, {"127", 127}, {"-129", corrupt}, {"128", corrupt}});
    checkIntegers<std::uint16_t>({{"65535", 65535}, {"65536", corrupt}, {"-1", corrupt}});
    checkIntegers<std::int32_t>({{"-2147483648", std::numeric_limits<std::int32_t>::min()},
                                 {"2147483647", 2147483647},
                                 {"2147483648", corrupt},
                                 {"-2147483649", corrupt}});
    checkIntegers<std::uint32_t>({{"4294967295", 4294967295U}, {"4294967296", corrupt}, {"-1", corrupt}});
}

TEST(JsonIntegers, SixtyFourBitValuesAreExact) {
    // Integers too large for 64 bits are stored by nlohmann as doubles, so 18446744073709551616
    // reaches the reader as a floating-point 2^64, just like the exponent form below it. Going
    // through a double would turn 9007199254740993 into 9007199254740992.
    checkIntegers<std::uint64_t>({
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18338657682652659712", 18338657682652659712ULL},  // fe80:: as a word
        {"9007199254740993", 9007199254740993ULL},          // 2^53 + 1: lost by a double
        {"18446744073709551616", corrupt},                  // beyond 64 bits
        {"-1", corrupt},
        {"-9223372036854775808", corrupt},
        {"1.8446744073709552e19", corrupt},  // a double this large is not trusted as an integer
    });
    // The minimum comes from numeric_limits because C++ reads the literal as a minus applied to
    // 9223372036854775808, which does not fit a signed 64-bit type. That same number as JSON text
    // is stored unsigned and must be refused, not wrapped round to the minimum.
    checkIntegers<std::int64_t>({
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9007199254740993", -9007199254740993LL},
        {"9223372036854775808", corrupt},
        {"18446744073709551615", corrupt},
    });
}

TEST(JsonIntegers, SixtyFourBitValuesSurviveWritingAndReading) {
    for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{9007199254740993ULL}, std::uint64_t{18338657682652659712ULL},
                            std::numeric_limits<std::uint64_t>::max()}) {
        // Going through dump and parse checks the digits as text; reading the Json value directly
        // would miss a loss of precision in either step.
        const Json reread = Json::parse(Json(v).dump());
        EXPECT_EQ(json::readInteger<std::uint64_t>(reread), v);
    }
    for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-9007199254740993LL},
                           std::numeric_limits<std::int64_t>::max()}) {
        const Json reread = Json::parse(Json(v).dump());
        EXPECT_EQ(json::readInteger<std::int64_t>(reread), v);
    }
}

TEST(JsonValues, ScalarReadersRefuseOtherTypes) {
    EXPECT_EQ(json::readString(Json("x")), "x");
    EXPECT_TRUE(json::readBool(Json(true)));
    // An integer is accepted where a double is wanted, but a boolean or a numeric string is not,
    // as the table below shows.
    EXPECT_DOUBLE_EQ(json::readDouble(Json(2)), 2.0);
    EXPECT_DOUBLE_EQ(json::readDouble(Json(2.5)), 2.5);
    // Each call is wrapped in a function so that it throws inside the try block of the loop and
    // not while the table is being built.
    const std::vector<std::pair<std::function<void()>, DecodeErrorKind>> failures = {
        {[] { json::readString(Json(1)); }, mismatch},
        {[] { json::readString(Json()); }, DecodeErrorKind::valueNotFound},
        {[] { json::readBool(Json(1)); }, mismatch},
        {[] { json::readBool(Json("true")); }, mismatch},
        {[] { json::readDouble(Json(true)); }, mismatch},
        {[] { json::readDouble(Json("1")); }, mismatch},
        {[] { json::expectArray(Json::object()); }, mismatch},
        {[] { json::expectObject(Json::array()); }, mismatch},
    };
    for (std::size_t i = 0; i < failures.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            failures[i].first();
            ADD_FAILURE() << "accepted";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.kind, failures[i].second);
        }
    }
}

// ---- tagged unions -------------------------------------------------------------------------------

DecodeError taggedFailure(const Json& j) {
    try {
        json::readTagged(j, {"followGlobal", "own"});
    } catch (const DecodeError& e) {
        return e;
    }
    // Reached only when readTagged did not throw. FAIL cannot be used here because it returns
    // without a value, so the failure is recorded and a dummy error goes back for the caller's own
    // checks.
    ADD_FAILURE() << "accepted " << j.dump();
    return DecodeError(DecodeErrorKind::dataCorrupted, "");
}

TEST(JsonTagged, ReadsTheOneCaseAndIgnoresOtherKeys) {
    // Only the listed case names are counted, so the extra key does not make this a union with two
    // cases.
    const Json own = Json::parse(R"({"own":{"_0":5},"somethingElse":1})");
    const auto c = json::readTagged(own, {"followGlobal", "own"});
    EXPECT_EQ(c.name, "own");
    EXPECT_EQ(*c.payload, Json::parse(R"({"_0":5})"));
    EXPECT_EQ(json::readTagged(Json::parse(R"({"followGlobal":{}})"), {"followGlobal", "own"}).name, "followGlobal");
    // A case without a payload is still written with an empty object as its value, since the
    // reader demands an object there.
    EXPECT_EQ(json::tagged("followGlobal"), Json::parse(R"({"followGlobal":{}})"));
    EXPECT_EQ(json::tagged("own", {{"_0", 5}}), Json::parse(R"({"own":{"_0":5}})"));
}

TEST(JsonTagged, NoneOrSeveralCaseKeysFailWithTheExactText) {
    // The first two texts contain no known case name and the third contains two. Both situations
    // give the same error, and an unknown key counts as none.
    for (const char* text : {R"({})", R"({"unknown":{}})", R"({"followGlobal":{},"own":{"_0":1}})"}) {
        SCOPED_TRACE(text);
        const DecodeError e = taggedFailure(Json::parse(text));
        EXPECT_EQ(e.kind, DecodeErrorKind::typeMismatch);
        EXPECT_EQ(e.description, "Invalid number of keys found, expected one.");
    }
}

TEST(JsonTagged, CaseValueMustBeAnObject) {
    for (const char* text : {R"({"own":5})", R"({"own":"x"})", R"({"own":[]})"}) {
        SCOPED_TRACE(text);
        const DecodeError e = taggedFailure(Json::parse(text));
        EXPECT_EQ(e.kind, DecodeErrorKind::typeMismatch);
        EXPECT_EQ(e.codingPath, std::vector<std::string>{"own"});
    }
    // Null keeps its own kind here too, as in records. The bare string on the next line names a
    // valid case but is refused because the document itself must be an object.
    EXPECT_EQ(taggedFailure(Json::parse(R"({"own":null})")).kind, DecodeErrorKind::valueNotFound);
    EXPECT_EQ(taggedFailure(Json("own")).kind, DecodeErrorKind::typeMismatch);
}

// ---- record-keyed maps ---------------------------------------------------------------------------

std::map<std::string, int> readMap(const Json& j) {
    std::map<std::string, int> out;
    // The array is flat: key, value, key, value. insert_or_assign lets a later duplicate replace
    // an earlier one, whereas insert would keep the first, so ["a",1,"b",2,"a",3] must end with a
    // as 3.
    for (auto& [k, v] : json::alternatingPairs(j, json::readString, json::readInteger<int>))
        out.insert_or_assign(std::move(k), v);
    return out;
}

TEST(JsonAlternatingPairs, ReadsPairsAndLaterDuplicateWins) {
    EXPECT_TRUE(readMap(Json::array()).empty());
    EXPECT_EQ(readMap(Json::parse(R"(["a",1,"b",2])")), (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(readMap(Json::parse(R"(["a",1,"b",2,"a",3])")), (std::map<std::string, int>{{"a", 3}, {"b", 2}}));
    const auto pairs = json::alternatingPairs(Json::parse(R"(["a",1,"a",3])"), json::readString, json::readInteger<int>);
    ASSERT_EQ(pairs.size(), 2U);  // document order, duplicates kept for the caller
    EXPECT_EQ(pairs[0].second, 1);
    EXPECT_EQ(pairs[1].second, 3);
}

TEST(JsonAlternatingPairs, Refusals) {
    struct Case {
        const char* text;
        DecodeErrorKind kind;
        std::vector<std::string> path;
    };
    // An odd number of elements leaves a key without a value and is corrupt as a whole, hence the
    // empty path. Otherwise the index is the position in the flat array and not the number of the
    // pair: in the last two rows [3] is the second pair's value and [2] is its key.
    for (const Case& c : std::vector<Case>{
             {R"(["a"])", corrupt, {}},
             {R"(["a",1,"b"])", corrupt, {}},
             {R"({"a":1})", mismatch, {}},
             {R"(["a",1,"b","x"])", mismatch, {"[3]"}},
             {R"(["a",1,2,2])", mismatch, {"[2]"}},
         }) {
        SCOPED_TRACE(c.text);
        try {
            readMap(Json::parse(c.text));
            ADD_FAILURE() << "accepted";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.kind, c.kind);
            EXPECT_EQ(e.codingPath, c.path);
        }
    }
}

// ---- dates ---------------------------------------------------------------------------------------

TEST(JsonDates, EachChannelWritesAndReadsItsForm) {
    struct Case {
        JsonChannel channel;
        double seconds1970;
        Json form;
    };
    // The database form is seconds since 1970 and the xpc form is seconds since the reference
    // date, which lies 978307200 seconds later: 978307210.5 becomes 10.5, and 1970 itself becomes
    // -978307200. Rules documents hold UTC text. The fractions used are exact in binary, so plain
    // equality works.
    for (const Case& c : std::vector<Case>{
             {JsonChannel::database, 1700000000.5, 1700000000.5},
             {JsonChannel::database, -1.25, -1.25},
             {JsonChannel::xpc, 978307210.5, 10.5},
             {JsonChannel::xpc, 0, -978307200.0},
             {JsonChannel::rulesDocument, 1797403568, "2026-12-16T06:46:08Z"},
             {JsonChannel::rulesDocument, 1709208000, "2024-02-29T12:00:00Z"},
             {JsonChannel::rulesDocument, 0, "1970-01-01T00:00:00Z"},
             {JsonChannel::rulesDocument, -1, "1969-12-31T23:59:59Z"},
         }) {
        SCOPED_TRACE(c.form.dump());
        const Date d = Date::fromSecondsSince1970(c.seconds1970);
        EXPECT_EQ(json::encodeDate(d, c.channel), c.form);
        EXPECT_EQ(json::readDate(c.form, c.channel), d);
    }
    // Integers are numbers too.
    EXPECT_EQ(json::readDate(Json::parse("1700000000"), JsonChannel::database), Date::fromSecondsSince1970(1700000000));
    EXPECT_EQ(json::readDate(Json::parse("0"), JsonChannel::xpc), Date::fromSecondsSinceReferenceDate(0));
}

TEST(JsonDates, DocumentDatesDropFractionsAndAcceptOffsets) {
    EXPECT_EQ(json::encodeDate(Date::fromSecondsSince1970(1797403568.75), JsonChannel::rulesDocument),
              Json("2026-12-16T06:46:08Z"));
    // Fractions are dropped towards the past, not towards zero. Half a second before 1970 belongs
    // to 23:59:59 of the previous day; truncating -0.5 to 0 would move the date forward.
    EXPECT_EQ(json::encodeDate(Date::fromSecondsSince1970(-0.5), JsonChannel::rulesDocument),
              Json("1969-12-31T23:59:59Z"));
    const Date d = Date::fromSecondsSince1970(1797403568);
    EXPECT_EQ(json::parseIso8601("2026-12-16T08:46:08+02:00"), d);
    EXPECT_EQ(json::parseIso8601("2026-12-16T01:46:08-05:00"), d);
    EXPECT_EQ(json::parseIso8601("0001-01-01T00:00:00Z"), Date::fromSecondsSince1970(-62135596800.0));
    EXPECT_EQ(json::parseIso8601("9999-12-31T23:59:59Z"), Date::fromSecondsSince1970(253402300799.0));
    // The limits apply to the instant after the offset is taken off: 00:59:59 less 59 minutes is
    // 00:00:59 on the first day of year 1, still in range.
    EXPECT_EQ(json::parseIso8601("0001-01-01T00:59:59+00:59"), Date::fromSecondsSince1970(-62135596800.0 + 59));
    // Whatever reads, writes back as the same instant.
    for (const char* text : {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2026-12-16T08:46:08+02:00",
                             "1969-12-31T23:59:59Z", "2024-02-29T12:00:00z"}) {
        const auto d = json::parseIso8601(text);
        ASSERT_TRUE(d) << text;
        // Instants are compared and not texts, so the +02:00 and lowercase z spellings need not
        // come back as they were written.
        EXPECT_EQ(json::parseIso8601(json::iso8601(*d)), d) << text;
    }
}

TEST(JsonDates, UnreadableDatesFail) {
    // JSON text has no spelling for these, so they are placed in Json values directly. They are
    // still numbers, which makes them corrupt and not a type mismatch.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        JsonChannel channel;
        Json form;
        DecodeErrorKind kind;
    };
    // Offsets can push a date out of range: 9999-12-31T23:59:59-00:01 falls in year 10000, and
    // 0001-01-01T00:00:00+00:01 in year 0. A seconds value of 60 is refused even at the end of
    // 2016, when a leap second did occur.
    for (const Case& c : std::vector<Case>{
             {JsonChannel::rulesDocument, "2026-12-16T06:46:08.5Z", corrupt},
             {JsonChannel::rulesDocument, "2026-12-16 06:46:08Z", corrupt},
             {JsonChannel::rulesDocument, "2026-12-16T06:46:08", corrupt},
             {JsonChannel::rulesDocument, "2026-02-30T00:00:00Z", corrupt},
             {JsonChannel::rulesDocument, "2023-02-29T00:00:00Z", corrupt},
             {JsonChannel::rulesDocument, "2026-13-01T00:00:00Z", corrupt},
             {JsonChannel::rulesDocument, "2026-12-16T24:00:00Z", corrupt},
             {JsonChannel::rulesDocument, "", corrupt},
             // Instants the writer cannot write would change on the next export.
             {JsonChannel::rulesDocument, "0000-01-01T00:00:00Z", corrupt},
             {JsonChannel::rulesDocument, "0000-12-31T23:59:59Z", corrupt},
             {JsonChannel::rulesDocument, "2026-12-16T23:59:60Z", corrupt},
             {JsonChannel::rulesDocument, "2016-12-31T23:59:60Z", corrupt},
             {JsonChannel::rulesDocument, "9999-12-31T23:59:59-00:01", corrupt},
             {JsonChannel::rulesDocument, "0001-01-01T00:00:00+00:01", corrupt},
             {JsonChannel::rulesDocument, 1797403568, mismatch},
             {JsonChannel::database, "2026-12-16T06:46:08Z", mismatch},
             {JsonChannel::database, true, mismatch},
             {JsonChannel::database, nan, corrupt},
             {JsonChannel::database, -inf, corrupt},
             {JsonChannel::xpc, inf, corrupt},
             {JsonChannel::xpc, nullptr, DecodeErrorKind::valueNotFound},
         }) {
        // nlohmann dumps non-finite numbers as null, so the traces for the NaN and infinity rows
        // read null as well.
        SCOPED_TRACE(c.form.dump());
        try {
            json::readDate(c.form, c.channel);
            ADD_FAILURE() << "accepted";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.kind, c.kind);
        }
    }
}

TEST(JsonDates, NonFiniteDatesAreNotWritten) {
    // Without the exception a numeric channel would lose the date silently, because nlohmann
    // writes a non-finite number as null and a required date read from null fails with
    // valueNotFound.
    for (double s : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()})
        for (auto ch : {JsonChannel::database, JsonChannel::xpc, JsonChannel::rulesDocument})
            EXPECT_THROW(json::encodeDate(Date::fromSecondsSince1970(s), ch), std::invalid_argument);
}

TEST(JsonDump, LenientDumpReplacesInvalidUtf8) {
    // The literal is split because a hex escape takes in every hex digit that follows, and b is
    // one. The byte 0xFF cannot occur in valid UTF-8; the lenient dump puts U+FFFD, the bytes EF
    // BF BD, in its place and keeps the text around it.
    const Json j = std::string("a\xff" "b");
    EXPECT_THROW((void)j.dump(), Json::type_error);
    EXPECT_EQ(json::dumpLenient(j), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace harrowmet
