/*
 * Pins the wire form of the ask messages: which members a request or response needs, how absent
 * differs from empty, and which DecodeErrorKind each bad document gives. The request tests start
 * from two extremes, empty() with every optional field absent and full() with every field set, and
 * from the JSON document minimal, which with() alters one member at a time. Some tests work on
 * JSON trees through encode and decode, others on payload text through the xpc functions.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "IPC/CodingTestSupport.h"
#include "SharedModels/Asks/AskRequest.h"
#include "SharedModels/Asks/AskResponse.h"
#include "SharedModels/IPC/XPCPayload.h"

namespace harrowmet {
namespace {

using testing::xpcDecodeFailure;
using testing::xpcRoundTrip;

// The value that decoding minimal must give: "any" for transport and direction, and no value
// elsewhere.
AskRequest empty() {
    return AskRequest(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, NetworkProtocol::any,
                      NetworkDirection::any, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt);
}

// Sets every field to something other than its empty() counterpart, so a field lost in coding
// shows up as an inequality.
AskRequest full() {
    return AskRequest("com.example.app", "TEAM", "example.com", "2001:db8::1", 443, NetworkProtocol::tcp,
                      NetworkDirection::outbound, AskKind::fileAccess, "/usr/bin/child", "/home/u/Documents", true,
                      "/home/u/Documents/a.txt", FileOperationSet{FileOperation::read, FileOperation::modify});
}

// The smallest document that decodes; the tables below build their cases on it.
const Json minimal{{"transport", "any"}, {"direction", "any"}};

// Takes the document by value, so minimal itself stays unchanged and calls can be nested to set
// several members.
Json with(Json j, const char* key, Json value) {
    j[key] = std::move(value);
    return j;
}

TEST(AskKind, RawValuesAreTheCaseNames) {
    EXPECT_EQ(askKind("network"), AskKind::network);
    EXPECT_EQ(askKind("processLaunch"), AskKind::processLaunch);
    EXPECT_EQ(askKind("fileAccess"), AskKind::fileAccess);
    // Names match exactly and by case; anything else gives nullopt instead of a fallback kind.
    for (const char* other : {"", "Network", "file", "processlaunch"}) EXPECT_EQ(askKind(other), std::nullopt) << other;
    EXPECT_EQ(rawValue(AskKind::processLaunch), "processLaunch");
}

TEST(AskRequest, KindResolution) {
    // A kind that is given decides. Without one, a domain or address that is present, even as an
    // empty string, means network, and everything else resolves to processLaunch. A port or a file
    // path alone does not change that.
    const struct {
        const char* name;
        Json document;
        std::optional<AskKind> kind;
        AskKind resolved;
    } cases[] = {
        {"nothing", minimal, std::nullopt, AskKind::processLaunch},
        {"domain", with(minimal, "remoteDomain", "example.com"), std::nullopt, AskKind::network},
        {"address", with(minimal, "remoteAddress", "192.0.2.1"), std::nullopt, AskKind::network},
        {"empty address", with(minimal, "remoteAddress", ""), std::nullopt, AskKind::network},
        {"empty domain", with(minimal, "remoteDomain", ""), std::nullopt, AskKind::network},
        {"null domain is absent", with(minimal, "remoteDomain", nullptr), std::nullopt, AskKind::processLaunch},
        {"file path alone is never a file ask", with(with(minimal, "filePath", "/etc"), "fileOperations", 1),
         std::nullopt, AskKind::processLaunch},
        {"port alone", with(minimal, "remotePort", 443), std::nullopt, AskKind::processLaunch},
        {"given kind wins", with(with(minimal, "remoteDomain", "x"), "kind", "fileAccess"), AskKind::fileAccess,
         AskKind::fileAccess},
        {"null kind is absent", with(minimal, "kind", nullptr), std::nullopt, AskKind::processLaunch},
        {"launch kind", with(minimal, "kind", "processLaunch"), AskKind::processLaunch, AskKind::processLaunch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = decode<AskRequest>(c.document, JsonChannel::xpc);
        // The resolved kind is worked out on request and not stored: after decoding a document
        // without a kind, the field itself stays absent.
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.resolvedKind(), c.resolved);
    }
}

TEST(AskRequest, OnlyTransportAndDirectionAreRequired) {
    const auto r = decode<AskRequest>(minimal, JsonChannel::xpc);
    EXPECT_EQ(r, empty());
    // Absent fields are left out of the JSON, not written as null, although null is accepted when
    // reading.
    EXPECT_EQ(encode(empty(), JsonChannel::xpc), minimal);

    Json nulls = minimal;
    for (const char* key : {"bundleIdentifier", "teamIdentifier", "remoteDomain", "remoteAddress", "remotePort", "kind",
                            "childDescription", "filePath", "fileIncludesSubpaths", "accessedPath", "fileOperations"})
        nulls[key] = nullptr;
    // A member the decoder does not know is ignored, so a document with extra members still
    // decodes.
    nulls["somethingNew"] = {1, 2};
    EXPECT_EQ(decode<AskRequest>(nulls, JsonChannel::xpc), empty());

    // The kind of error tells the cases apart: a missing required member is keyNotFound, a null
    // one valueNotFound, a wrong JSON type typeMismatch, and the right type with an unacceptable
    // value dataCorrupted. So port "443" is a mismatch, while 65536, one above the 16-bit limit,
    // is corrupted data.
    const struct {
        const char* name;
        Json document;
        DecodeErrorKind kind;
    } bad[] = {
        {"no transport", Json{{"direction", "any"}}, DecodeErrorKind::keyNotFound},
        {"no direction", Json{{"transport", "any"}}, DecodeErrorKind::keyNotFound},
        {"null transport", with(minimal, "transport", nullptr), DecodeErrorKind::valueNotFound},
        {"unknown transport", with(minimal, "transport", "icmp"), DecodeErrorKind::dataCorrupted},
        {"unknown direction", with(minimal, "direction", "both"), DecodeErrorKind::dataCorrupted},
        {"unknown kind", with(minimal, "kind", "dns"), DecodeErrorKind::dataCorrupted},
        {"kind in other case", with(minimal, "kind", "Network"), DecodeErrorKind::dataCorrupted},
        {"port above 65535", with(minimal, "remotePort", 65536), DecodeErrorKind::dataCorrupted},
        {"negative port", with(minimal, "remotePort", -1), DecodeErrorKind::dataCorrupted},
        {"port as text", with(minimal, "remotePort", "443"), DecodeErrorKind::typeMismatch},
        {"operations above a byte", with(minimal, "fileOperations", 256), DecodeErrorKind::dataCorrupted},
        {"subpaths as number", with(minimal, "fileIncludesSubpaths", 1), DecodeErrorKind::typeMismatch},
        {"domain as number", with(minimal, "remoteDomain", 5), DecodeErrorKind::typeMismatch},
        {"not an object", Json::array({minimal}), DecodeErrorKind::typeMismatch},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        const auto e = xpcDecodeFailure<AskRequest>(c.document);
        // Must be an ASSERT, since the next check dereferences the optional. A failure here ends
        // the test, and later cases don't run.
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->kind, c.kind);
    }
}

TEST(AskRequest, FullRequestKeepsEveryFieldThroughText) {
    const auto r = full();
    const Json j = encode(r, JsonChannel::xpc);
    // Enumerations travel as their names, but the set of file operations as one number: read and
    // modify together give 5.
    EXPECT_EQ(j, (Json{{"bundleIdentifier", "com.example.app"},
                       {"teamIdentifier", "TEAM"},
                       {"remoteDomain", "example.com"},
                       {"remoteAddress", "2001:db8::1"},
                       {"remotePort", 443},
                       {"transport", "tcp"},
                       {"direction", "outbound"},
                       {"kind", "fileAccess"},
                       {"childDescription", "/usr/bin/child"},
                       {"filePath", "/home/u/Documents"},
                       {"fileIncludesSubpaths", true},
                       {"accessedPath", "/home/u/Documents/a.txt"},
                       {"fileOperations", 5}}));
    EXPECT_EQ(xpc::decodePayload<AskRequest>(xpc::encodePayload(r)), r);
    // Port 0, false, an empty operation set and an empty address are values in their own right and
    // must not turn into absent ones on the way.
    auto edge = empty();
    edge.remotePort = 0;
    edge.fileIncludesSubpaths = false;
    edge.fileOperations = FileOperationSet::none;
    edge.remoteAddress = "";
    EXPECT_EQ(xpcRoundTrip(edge), edge);
    // Transport and direction plus the four fields set above make 6 members.
    EXPECT_EQ(encode(edge, JsonChannel::xpc).size(), 6u);
}

TEST(AskRequest, EqualityCoversEveryFieldAbsentEqualOnlyToAbsent) {
    auto a = full();
    auto b = full();
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<AskRequest>{}(a), std::hash<AskRequest>{}(b));
    b.remotePort = std::nullopt;
    EXPECT_NE(a, b);
    auto c = empty();
    auto d = empty();
    d.remotePort = 443;
    EXPECT_NE(c, d);
    // Starting again from empty() before each change keeps the two sides different in a single
    // field, so each check covers that field alone.
    d = empty();
    d.teamIdentifier = "";
    EXPECT_NE(c, d);
    d = empty();
    d.fileIncludesSubpaths = false;
    EXPECT_NE(c, d);
    d = empty();
    d.transport = NetworkProtocol::udp;
    EXPECT_NE(c, d);
    // Two equal requests collapse into one entry, which needs the hash and the equality to agree.
    const std::unordered_set<AskRequest> set{full(), full(), empty()};
    EXPECT_EQ(set.size(), 2u);
}

TEST(AskRequest, TextThatIsNotUtf8CannotBeSent) {
    auto r = full();
    // 0xC3 opens a two-byte UTF-8 sequence, and the string ends before its second byte.
    r.accessedPath = "/tmp/\xC3";
    // Unlike an activity batch, which replaces such bytes, a request is refused, so a path is not
    // sent in altered form.
    EXPECT_THROW((void)xpc::encodePayload(r), xpc::PayloadEncodingError);
}

TEST(AskResponse, VerdictIsRequiredAndOneOfThree) {
    // Walks the table of names, so a verdict added there is covered here as well.
    for (const auto& [verdict, name] : networkVerdictNames) {
        const AskResponse response(verdict);
        EXPECT_EQ(encode(response, JsonChannel::xpc), (Json{{"verdict", name}}));
        EXPECT_EQ(xpc::decodePayload<AskResponse>(xpc::encodePayload(response)), response);
    }
    // Spells the names out as literals: the loop above takes both sides from the table and would
    // not notice a renamed verdict.
    EXPECT_EQ(xpc::decodePayload<AskResponse>(R"({"verdict":"block"})"), AskResponse(NetworkVerdict::block));
    EXPECT_EQ(xpc::decodePayload<AskResponse>(R"({"verdict":"allow","reason":"x"})"), AskResponse(NetworkVerdict::allow));
    // Covers unknown names, wrong case, null, a number, a missing member, a root that is no
    // object, and empty or cut-off text. They all end in DecodeError, and no verdict is assumed by
    // default.
    for (const char* bad : {R"({"verdict":"deny"})", R"({"verdict":"Allow"})", R"({"verdict":null})", R"({"verdict":1})",
                            "{}", "[]", "", "null", "{\"verdict\":"})
        EXPECT_THROW((void)xpc::decodePayload<AskResponse>(bad), DecodeError) << bad;
    EXPECT_NE(AskResponse(NetworkVerdict::allow), AskResponse(NetworkVerdict::ask));
}

}  // namespace
}  // namespace harrowmet
