/*
 * Checks the JSON form of ExtensionHealth and the bare-number reply and payload text of the xpc
 * functions. Values are encoded and decoded back, while hand-written texts are fed to the decoder
 * to fix what it accepts and with which DecodeErrorKind it refuses. The failure() helper turns the
 * thrown error into a value, so one table can hold the broken inputs together with their expected
 * errors.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "IPC/CodingTestSupport.h"
#include "SharedModels/IPC/ExtensionHealth.h"
#include "SharedModels/IPC/XPCPayload.h"

namespace harrowmet {
namespace {

using Client = ExtensionHealth::Client;

// Catches DecodeError and nothing else: another exception type escapes and fails the calling test,
// so a refusal counts only when it has the agreed type.
std::optional<DecodeError> failure(std::string_view data) {
    try {
        (void)ExtensionHealth::decode(data);
        return std::nullopt;
    } catch (const DecodeError& e) {
        return e;
    }
}

// A case without data is written as its name over an empty object, and failed keeps its text under
// "_0". An empty failure text is still written out, so it stays distinct from a missing one, which
// the decoder refuses.
TEST(ExtensionHealth, EncodesEachClientCase) {
    const struct {
        Client client;
        Json json;
    } cases[] = {
        {Client::running(), {{"running", Json::object()}}},
        {Client::starting(), {{"starting", Json::object()}}},
        {Client::notPermitted(), {{"notPermitted", Json::object()}}},
        {Client::notEntitled(), {{"notEntitled", Json::object()}}},
        {Client::failed("ES client: error 3"), {{"failed", {{"_0", "ES client: error 3"}}}}},
        {Client::failed(""), {{"failed", {{"_0", ""}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.dump());
        const ExtensionHealth health(12, c.client);
        const std::string data = health.encoded();
        // Comparing parsed JSON keeps spacing in the encoded text from mattering.
        EXPECT_EQ(Json::parse(data), (Json{{"snapshotVersion", 12}, {"client", c.json}}));
        EXPECT_EQ(ExtensionHealth::decode(data), health);
    }
    // The input here is a literal, so decode is checked without relying on encoded().
    EXPECT_EQ(ExtensionHealth::decode(R"({"snapshotVersion":12,"client":{"running":{}}})"),
              ExtensionHealth(12, Client::running()));
}

TEST(ExtensionHealth, EqualityAndHashCoverVersionCaseAndFailureText) {
    const ExtensionHealth a(1, Client::failed("x"));
    EXPECT_EQ(a, ExtensionHealth(1, Client::failed("x")));
    EXPECT_NE(a, ExtensionHealth(1, Client::failed("y")));
    EXPECT_NE(a, ExtensionHealth(2, Client::failed("x")));
    EXPECT_NE(ExtensionHealth(1, Client::running()), ExtensionHealth(1, Client::starting()));
    // Three values go in but the first two are equal, so two remain. This needs equal values to
    // hash equally as well as compare equal.
    std::unordered_set<ExtensionHealth> set{a, ExtensionHealth(1, Client::failed("x")), ExtensionHealth(1, Client::running())};
    EXPECT_EQ(set.size(), 2u);
}

TEST(ExtensionHealth, VersionsUseAllSixtyFourBits) {
    // 9007199254740993 is 2^53 + 1, the smallest positive integer a double cannot hold: a detour
    // through double would give back ...992. UINT64_MAX also rules out a signed 64-bit step.
    for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{9007199254740993ULL}, UINT64_MAX}) {
        const ExtensionHealth health(v, Client::running());
        EXPECT_EQ(ExtensionHealth::decode(health.encoded()).snapshotVersion, v);
    }
}

TEST(ExtensionHealth, FailureTextThatIsNotUtf8StillGivesAnAnswer) {
    // 0xFF and 0xFE cannot occur in UTF-8. Each becomes one U+FFFD (EF BF BD), hence two
    // replacements at the end, and encoding must not throw, or the failure report itself would be
    // lost.
    const ExtensionHealth health(3, Client::failed("cannot open /tmp/\xFF\xFE"));
    const auto back = ExtensionHealth::decode(health.encoded());
    EXPECT_EQ(back.client.kind(), Client::Case::failed);
    EXPECT_EQ(back.client.failureDescription(), "cannot open /tmp/\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ExtensionHealth, DecodingRefusesBrokenAnswers) {
    // Expected for two case keys, for none and for unknown ones alone: unknown names are not
    // counted, so {"stopped":{}} has zero keys, not one.
    const std::string invalidKeys = "Invalid number of keys found, expected one.";
    // The kinds follow a pattern: an absent key is keyNotFound, a null is valueNotFound, a wrong
    // JSON type is typeMismatch. A number that does not fit, such as -1, 1.5 or
    // 18446744073709551616 (UINT64_MAX + 1), is dataCorrupted, as is text that does not parse.
    const struct {
        const char* name;
        std::string data;
        DecodeErrorKind kind;
        std::string description;  // empty: not checked
    } cases[] = {
        {"two case keys", R"({"snapshotVersion":1,"client":{"running":{},"starting":{}}})", DecodeErrorKind::typeMismatch, invalidKeys},
        {"no case key", R"({"snapshotVersion":1,"client":{}})", DecodeErrorKind::typeMismatch, invalidKeys},
        {"only unknown keys", R"({"snapshotVersion":1,"client":{"stopped":{}}})", DecodeErrorKind::typeMismatch, invalidKeys},
        {"failed without text", R"({"snapshotVersion":1,"client":{"failed":{}}})", DecodeErrorKind::keyNotFound, ""},
        {"failed text as number", R"({"snapshotVersion":1,"client":{"failed":{"_0":5}}})", DecodeErrorKind::typeMismatch, ""},
        {"case value not an object", R"({"snapshotVersion":1,"client":{"running":true}})", DecodeErrorKind::typeMismatch, ""},
        {"client as text", R"({"snapshotVersion":1,"client":"running"})", DecodeErrorKind::typeMismatch, ""},
        {"no client", R"({"snapshotVersion":1})", DecodeErrorKind::keyNotFound, ""},
        {"null client", R"({"snapshotVersion":1,"client":null})", DecodeErrorKind::valueNotFound, ""},
        {"no version", R"({"client":{"running":{}}})", DecodeErrorKind::keyNotFound, ""},
        {"negative version", R"({"snapshotVersion":-1,"client":{"running":{}}})", DecodeErrorKind::dataCorrupted, ""},
        {"version beyond 64 bits", R"({"snapshotVersion":18446744073709551616,"client":{"running":{}}})", DecodeErrorKind::dataCorrupted, ""},
        {"fractional version", R"({"snapshotVersion":1.5,"client":{"running":{}}})", DecodeErrorKind::dataCorrupted, ""},
        {"version as text", R"({"snapshotVersion":"1","client":{"running":{}}})", DecodeErrorKind::typeMismatch, ""},
        {"version as boolean", R"({"snapshotVersion":true,"client":{"running":{}}})", DecodeErrorKind::typeMismatch, ""},
        {"not JSON", "{\"snapshotVersion\":", DecodeErrorKind::dataCorrupted, ""},
        {"no data", "", DecodeErrorKind::dataCorrupted, ""},
        {"an array", "[]", DecodeErrorKind::typeMismatch, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = failure(c.data);
        // Must be an ASSERT, because e is dereferenced below; it ends the whole test, so later
        // rows do not run.
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->kind, c.kind);
        // Rows with a description also fix the coding path: the error is reported at "client", not
        // at a key inside it.
        if (!c.description.empty()) {
            EXPECT_EQ(e->description, c.description);
            EXPECT_EQ(e->codingPathText(), "client");
        }
    }
}

TEST(ExtensionHealth, ExtraKeysBesideOneCaseAreIgnored) {
    EXPECT_EQ(ExtensionHealth::decode(R"({"client":{"notEntitled":{"x":1},"extra":{},"other":2},"snapshotVersion":4,"z":0})"),
              ExtensionHealth(4, Client::notEntitled()));
    // 4.0 is accepted because its value is whole, whereas 1.5 is refused above. The surplus "_1"
    // is ignored like other unknown keys.
    EXPECT_EQ(ExtensionHealth::decode(R"({"snapshotVersion":4.0,"client":{"failed":{"_0":"e","_1":2}}})"),
              ExtensionHealth(4, Client::failed("e")));
}

TEST(XPCPayload, SnapshotVersionReplyIsExact) {
    // UINT64_MAX - 1 would be rounded to 2^64 by a double, so it reveals a lossy conversion.
    for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{12}, UINT64_MAX - 1, UINT64_MAX})
        EXPECT_EQ(xpc::decodeSnapshotVersion(xpc::encodeSnapshotVersion(v)), v);
    for (const char* bad : {"-1", "18446744073709551616", "1.5", "\"3\"", "", "null", "true"})
        EXPECT_THROW((void)xpc::decodeSnapshotVersion(bad), DecodeError) << bad;
}

TEST(XPCPayload, TextThatIsNotUtf8CannotBeSentSilently) {
    // Unlike the failure text of ExtensionHealth, a payload with invalid bytes throws instead of
    // being repaired, since a path with replaced characters would name a different file.
    EXPECT_THROW((void)xpc::payloadText(Json{{"path", "/tmp/\xFF"}}), xpc::PayloadEncodingError);
    EXPECT_EQ(xpc::payloadText(Json{{"a", 1}}), R"({"a":1})");
}

}  // namespace
}  // namespace harrowmet
