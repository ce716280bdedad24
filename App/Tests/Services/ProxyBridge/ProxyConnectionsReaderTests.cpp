// The feed reads each frame with the On-Demand reader; the tree reader it replaced is the reference:
// for the same text both give the same snapshot, or an error of the same kind at the same place.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Application/Services/ProxyBridge/ProxyBridgeModels.h"

namespace harrowmet {
namespace proxy_connections_reader_tests {

struct Outcome {
    std::optional<ProxyConnectionsSnapshot> snapshot;
    std::optional<DecodeErrorKind> kind;
    std::vector<std::string> codingPath;
    std::string description;
};

template <class Read>
Outcome outcomeOf(Read read) {
    Outcome out;
    try {
        out.snapshot.emplace(read());
    } catch (const DecodeError& e) {
        out.kind = e.kind;
        out.codingPath = e.codingPath;
        out.description = e.description;
    }
    return out;
}

/// Both On-Demand readers end as the tree reader: decode() on a parser of its own, and `feed`, a
/// reader that has read other frames before (larger, smaller, refused) on the same buffers.
void expectSameOutcome(const std::string& text, ProxyConnectionsReader& feed) {
    const Outcome reference = outcomeOf([&] { return ProxyConnectionsSnapshot::decodeByTree(text); });
    const std::string shown = text.size() > 300 ? text.substr(0, 300) + "..." : text;
    for (const Outcome& onDemand : {outcomeOf([&] { return ProxyConnectionsSnapshot::decode(std::string_view(text)); }),
                                    outcomeOf([&] { return feed.read(text); })}) {
        EXPECT_EQ(onDemand.snapshot, reference.snapshot) << shown;
        EXPECT_EQ(onDemand.kind, reference.kind) << shown;
        EXPECT_EQ(onDemand.codingPath, reference.codingPath) << shown;
        // Text that is no JSON is described in each parser's own words; a decode failure in the same.
        if (reference.kind && reference.kind != DecodeErrorKind::dataCorrupted) {
            EXPECT_EQ(onDemand.description, reference.description) << shown;
        }
    }
}

std::string frameOf(const std::string& connections) { return R"({"downloadTotal":1,"connections":[)" + connections + "]}"; }

const std::string fullConnection =
    R"({"id":"3f1c","metadata":{"network":"tcp","type":"HTTP","sourceIP":"127.0.0.1","destinationIP":"93.184.216.34",)"
    R"("sourcePort":"51234","destinationPort":"443","host":"example.com","dnsMode":"normal",)"
    R"("processPath":"/usr/lib/firefox/firefox","process":"firefox","sniffHost":""},)"
    R"("upload":1234,"download":5678,"start":"2024-01-01T00:00:00Z","chains":["Proxy","DIRECT"],"rule":"MATCH","rulePayload":""})";

/// A connection with `metadata` as its metadata's members.
std::string connectionWith(const std::string& metadata, const std::string& rest = "") {
    return R"({"id":"c1","metadata":{)" + metadata + "}" + rest + "}";
}

TEST(ProxyConnectionsReader, ReadsFramesAsTheTreeReader) {
    const std::vector<std::string> texts{
        frameOf(fullConnection),
        frameOf(fullConnection + "," + fullConnection),
        " \n" + frameOf(fullConnection) + "\t\r\n",
        "{}",
        R"({"connections":null})",
        R"({"connections":[]})",
        R"({"connections":[],"connections":null})",
        R"({"connections":null,"connections":[{"id":"a","metadata":{}}]})",
        R"({"connections":{},"connections":[]})",
        R"({"downloadTotal":1,"uploadTotal":2,"memory":[1,2,{"x":null}],"connections":[]})",
        // Keys written with escapes, and repeated (the later counts).
        R"({"conn\u0065ctions":[{"i\u0064":"a","metadata":{"host":"x","host":"y"},"id":"b"}]})",
        R"({"connections":[{"id":"a","metadata":{"host":5},"metadata":{}}]})",
        R"({"connections":[{"id":"a","metadata":{},"metadata":{"host":5}}]})",
        // Ports as numbers and texts, good and bad: never a failure.
        frameOf(connectionWith(R"("destinationPort":443)")),
        frameOf(connectionWith(R"("destinationPort":"443")")),
        frameOf(connectionWith(R"("destinationPort":"+443")")),
        frameOf(connectionWith(R"("destinationPort":"-0")")),
        frameOf(connectionWith(R"("destinationPort":-0)")),
        frameOf(connectionWith(R"("destinationPort":-0.0)")),
        frameOf(connectionWith(R"("destinationPort":443.0)")),
        frameOf(connectionWith(R"("destinationPort":4.43e2)")),
        frameOf(connectionWith(R"("destinationPort":443.5)")),
        frameOf(connectionWith(R"("destinationPort":65536)")),
        frameOf(connectionWith(R"("destinationPort":-1)")),
        frameOf(connectionWith(R"("destinationPort":18446744073709551615)")),
        frameOf(connectionWith(R"("destinationPort":18446744073709551616)")),
        frameOf(connectionWith(R"("destinationPort":-9223372036854775809)")),
        frameOf(connectionWith(R"("destinationPort":1e308)")),
        frameOf(connectionWith(R"("destinationPort":1e400)")),
        frameOf(connectionWith(R"("destinationPort":"99999999999")")),
        frameOf(connectionWith(R"("destinationPort":"4\u00343")")),
        frameOf(connectionWith(R"("destinationPort":"")")),
        frameOf(connectionWith(R"("destinationPort":true)")),
        frameOf(connectionWith(R"("destinationPort":null)")),
        frameOf(connectionWith(R"("destinationPort":[443])")),
        frameOf(connectionWith(R"("destinationPort":{"p":443})")),
        frameOf(connectionWith(R"("destinationPort":[1,)")),
        // Texts: controls stripped, escapes, non-ASCII, caps.
        frameOf(connectionWith(R"("processPath":"/usr/bin/x\u0007y\u001b[0m","host":"a\u2028b\u0085c")")),
        frameOf(connectionWith(R"("host":"\u4e2d\u6587.example","process":"\ud83d\ude00")")),
        frameOf(connectionWith("\"host\":\"\xE4\xB8\xAD\xE6\x96\x87\"")),
        frameOf(connectionWith(R"("host":")" + std::string(5000, 'a') + "\"")),
        frameOf(connectionWith(R"("host":")" + std::string(1023, 'a') + "\xE4\xB8\xAD\"")),
        frameOf(connectionWith(R"("host":")" + std::string(1500, 'a') + R"(\n")")),
        R"({"connections":[{"id":")" + std::string(2000, 'x') + R"(","metadata":{}}]})",
        frameOf(connectionWith("", R"(,"chains":[")" + std::string(3000, 'c') + R"(","\u0000"])")),
        // Missing, null and mistyped members, in either order: the first failure the tree reader
        // meets is the one reported.
        frameOf(R"({"metadata":{}})"),
        frameOf(R"({"id":"a"})"),
        frameOf(R"({"id":null,"metadata":{}})"),
        frameOf(R"({"id":"a","metadata":null})"),
        frameOf(R"({"id":1,"metadata":{}})"),
        frameOf(R"({"id":"a","metadata":[]})"),
        frameOf(R"({"id":"a","metadata":"x"})"),
        frameOf(R"({"metadata":{"host":5},"id":7})"),
        frameOf(R"({"metadata":{"host":5}})"),
        frameOf(R"({"rule":5,"metadata":{"process":[],"host":{}},"id":"a","chains":[1]})"),
        frameOf(connectionWith(R"("host":5)")),
        frameOf(connectionWith(R"("host":true,"network":false)")),
        frameOf(connectionWith(R"("process":{"a":[1,2]},"processPath":[])")),
        frameOf(connectionWith(R"("host":null,"sniffHost":null,"network":null)")),
        frameOf(connectionWith("", R"(,"chains":null,"rule":null,"rulePayload":null)")),
        frameOf(connectionWith("", R"(,"chains":"DIRECT")")),
        frameOf(connectionWith("", R"(,"chains":["a",null,"b"])")),
        frameOf(connectionWith("", R"(,"chains":["a",5,{}])")),
        frameOf(connectionWith("", R"(,"chains":[[],"a"])")),
        frameOf(connectionWith("", R"(,"chains":{})")),
        frameOf(connectionWith("", R"(,"rule":1,"rulePayload":{})")),
        frameOf(fullConnection + ",5," + fullConnection),
        frameOf(fullConnection + ",null"),
        frameOf(fullConnection + ",[]," + R"({"id":"a"})"),
        frameOf(fullConnection + R"(,{"id":"a"},{"metadata":{}})"),
        R"({"connections":{}})",
        R"({"connections":"x"})",
        R"({"connections":5})",
        R"({"connections":true})",
        // Roots that are no object.
        "[]", "[1,2]", "null", "5", "\"x\"", "true",
        // A root scalar with other bytes right after it.
        "nulld", "null d", "nullnull", "truex", "falsey", "5x", "\"x\"y",
        // Text that is no JSON, also after a decode failure.
        "", " ", "not json", "{", "}", "{\"connections\":[}", "{\"connections\":[]", "{\"connections\":[]}}",
        "{\"connections\":[]} x", "{\"connections\":[]}{}", "{\"connections\":[],}", "{'connections':[]}",
        "{\"connections\":[],\"x\":01}", "{\"connections\":[],\"x\":-}", "{\"connections\":[],\"x\":1.}",
        "{\"connections\":[],\"x\":tru}", "{\"connections\":[],\"x\":nul}", "{\"connections\":[],\"x\":NaN}",
        "{\"connections\":[],\"x\":1e400}", "{\"connections\":[],\"x\":[1,2,]}",
        "{\"connections\":[],\"x\":\"\\x\"}", "{\"connections\":[],\"x\":\"\\u12\"}",
        "{\"connections\":[],\"x\":\"a\tb\"}", "{\"connections\":[],\"x\":\"a\nb\"}",
        frameOf(fullConnection) + "]",
        frameOf(R"({"id":"a"})") + " x",
        frameOf(R"({"id":5,"metadata":{}},{"id":"a","metadata":{"host":tru}})"),
        frameOf(R"({"id":5,"metadata":{}},{"id":"a","metadata":{},"upload":1e999})"),
        frameOf(R"({"id":5,"metadata":{}},{"id":"a","metadata":{},"x":[1,2)"),
        "{\"connections\":[{\"id\":\"a\",\"metadata\":{}},]}",
        "{\"connections\":[{\"id\":\"a\",\"metadata\":{}}],}",
        "{\"connections\":[{\"id\":\"a\" \"metadata\":{}}]}",
        "{\"connections\":[{\"id\":\"a\",\"metadata\":{\"host\"}}]}",
        "{\"connections\":[{\"id\":\"a\",\"metadata\":{\"host\":}}]}",
        // Text that is no UTF-8: in a value, in a key, in a skipped member, an escaped lone surrogate.
        frameOf(connectionWith("\"host\":\"a\xFF\"")),
        frameOf(connectionWith("\"h\xC3\x28st\":\"a\"")),
        frameOf(connectionWith("\"x\":\"\xED\xA0\x80\"")),
        frameOf(connectionWith("\"host\":\"\xC0\xAF\"")),
        frameOf(connectionWith("\"host\":\"\xF4\x90\x80\x80\"")),
        frameOf(connectionWith(R"("host":"\ud800")")),
        frameOf(connectionWith(R"("host":"\udc00x")")),
        frameOf(connectionWith(R"("x":"\ud800")")),
        frameOf(connectionWith(R"("process":"\ud83d\u0041")")),
        frameOf(R"({"id":5,"metadata":{}})") + "\xFF",
        // Deep nesting, where nothing is read and where a string is expected.
        frameOf(connectionWith(R"("x":)" + std::string(5000, '[') + std::string(5000, ']'))),
        frameOf(connectionWith(R"("host":)" + std::string(5000, '[') + std::string(5000, ']'))),
        frameOf(connectionWith(R"("x":)" + std::string(5000, '[') + std::string(4999, ']'))),
        std::string(3000, '[') + std::string(3000, ']'),
        R"({"x":)" + std::string(3000, '{') + std::string(3000, '}') + "}",
    };
    ProxyConnectionsReader feed;
    for (const std::string& text : texts) expectSameOutcome(text, feed);
}

TEST(ProxyConnectionsReader, ReadsALargeFrameAsTheTreeReader) {
    std::string connections;
    for (int i = 0; i < 300; ++i) {
        if (i) connections += ',';
        connections += R"({"id":"id-)" + std::to_string(i) + R"(","metadata":{"host":"h)" + std::to_string(i) +
                       R"(.example","destinationPort":)" + (i % 2 ? std::to_string(i) : "\"" + std::to_string(i) + "\"") +
                       R"(,"processPath":"/p/\u00e9)" + std::to_string(i) + R"("},"chains":["A","B"],"rule":"R"})";
    }
    const std::string text = frameOf(connections);
    ProxyConnectionsReader feed;
    expectSameOutcome(text, feed);
    EXPECT_EQ(feed.read(text).connections->size(), 300u);
    // The same frame cut short anywhere is refused by both, and a reader that met it reads on.
    for (std::size_t cut : {1ul, 100ul, text.size() / 2, text.size() - 2, text.size() - 1}) {
        expectSameOutcome(text.substr(0, cut), feed);
        expectSameOutcome(frameOf(R"({"id":"after","metadata":{}})"), feed);
    }
    // Growing and shrinking frames, and one that fails halfway, on the same reader.
    for (std::size_t count : {1ul, 300ul, 2ul, 0ul, 299ul}) {
        std::string some;
        for (std::size_t i = 0; i < count; ++i) some += (i ? ",{" : "{") + std::string(R"("id":"x)") + std::to_string(i) + R"(","metadata":{}})";
        expectSameOutcome(frameOf(some), feed);
        expectSameOutcome(frameOf(some + (count ? "," : "") + R"({"id":5,"metadata":{}})"), feed);
    }
}

TEST(ProxyConnectionsReader, RefusesTextAfterANulByte) {
    // The tree reader's parser takes a NUL byte for the end of the text; the feed's reader takes the
    // frame as it came and refuses anything after the document.
    const std::string text = frameOf(fullConnection) + std::string(1, '\0') + "garbage";
    EXPECT_EQ(ProxyConnectionsSnapshot::decodeByTree(text).connections->size(), 1u);
    try {
        (void)ProxyConnectionsSnapshot::decode(std::string_view(text));
        ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.kind, DecodeErrorKind::dataCorrupted);
    }
}

}  // namespace proxy_connections_reader_tests
}  // namespace harrowmet
