// The services read envelopes with the On-Demand reader; the SAX-event reader it replaced is the
// reference: for the same text both give the same envelope or an error of the same kind.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SnapshotTestSupport.h"

namespace harrowmet {
namespace {

using testing::makeEnvelope;

struct Outcome {
    std::optional<SnapshotEnvelope> envelope;
    std::optional<DecodeErrorKind> kind;
    std::string firstPathComponent;
};

template <class Read>
Outcome outcomeOf(Read read) {
    Outcome out;
    try {
        out.envelope.emplace(read());
    } catch (const DecodeError& e) {
        out.kind = e.kind;
        out.firstPathComponent = e.codingPath.empty() ? "" : e.codingPath.front();
    }
    return out;
}

void expectSameOutcome(const std::string& text) {
    const Outcome reference = outcomeOf([&] { return SnapshotEnvelope::decodeBySaxEvents(text); });
    const Outcome onDemand = outcomeOf([&] { return SnapshotEnvelope::decode(text); });
    const std::string shown = text.size() > 300 ? text.substr(0, 300) + "…" : text;
    EXPECT_EQ(onDemand.envelope, reference.envelope) << shown;
    EXPECT_EQ(onDemand.kind, reference.kind) << shown;
    EXPECT_EQ(onDemand.firstPathComponent, reference.firstPathComponent) << shown;
}

TEST(SnapshotEnvelopeReader, EndsAsTheReferenceReader) {
    const SnapshotEnvelope envelope = makeEnvelope(9);
    const std::string good = envelope.encoded();
    const Json base = Json::parse(good);
    const std::string snapshotText = base["snapshot"].dump();
    const std::string settingsText = base["settings"].dump();
    const auto envelopeOf = [](const std::string& members) { return "{" + members + "}"; };

    std::vector<std::string> texts{
        good,
        " " + good + "\n",
        // Members in either order, repeated (the later counts), unknown ones of every kind.
        envelopeOf("\"snapshot\":" + snapshotText + ",\"settings\":" + settingsText),
        envelopeOf("\"snapshot\":1,\"settings\":" + settingsText + ",\"snapshot\":" + snapshotText),
        envelopeOf("\"snapshot\":" + snapshotText + ",\"settings\":" + settingsText + ",\"snapshot\":{}"),
        envelopeOf("\"snapshot\":null,\"settings\":" + settingsText + ",\"snapshot\":" + snapshotText),
        envelopeOf("\"snapshot\":" + snapshotText + ",\"settings\":" + settingsText + ",\"snapshot\":null"),
        envelopeOf("\"settings\":null,\"settings\":" + settingsText + ",\"snapshot\":" + snapshotText),
        envelopeOf("\"x\":[1,{\"snapshot\":null}],\"settings\":" + settingsText + ",\"snapshot\":" + snapshotText),
        envelopeOf("\"s\\u0065ttings\":" + settingsText + ",\"snapshot\":" + snapshotText),
        // Missing, null and mistyped members, and both at once (the snapshot's absence counts first).
        envelopeOf("\"settings\":" + settingsText),
        envelopeOf("\"snapshot\":" + snapshotText),
        envelopeOf("\"settings\":null,\"snapshot\":" + snapshotText),
        envelopeOf("\"settings\":1,\"snapshot\":" + snapshotText),
        envelopeOf("\"settings\":" + settingsText + ",\"snapshot\":[]"),
        envelopeOf("\"settings\":1,\"snapshot\":[]"),
        envelopeOf("\"settings\":null"),
        envelopeOf(""),
        // Documents that are no object.
        "[]", "null", "1", "\"envelope\"", "true",
        // Not JSON, not UTF-8, or more after the document.
        "", " ", "{", good.substr(0, good.size() / 2), good.substr(0, good.size() - 1), good + "x", good + "{}",
        good + "]", "{\"settings\":" + settingsText + ",\"snapshot\":" + snapshotText + ",}",
        envelopeOf("\"x\":\"\xff\",\"settings\":" + settingsText + ",\"snapshot\":" + snapshotText),
        envelopeOf("\"x\":[1 2],\"settings\":" + settingsText + ",\"snapshot\":" + snapshotText),
        envelopeOf("\"x\":fals,\"settings\":" + settingsText + ",\"snapshot\":" + snapshotText),
        envelopeOf("\"x\":\"\\ud800\",\"settings\":" + settingsText + ",\"snapshot\":" + snapshotText),
        // Deep nesting beside the members, and in place of one.
        envelopeOf("\"x\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"settings\":" + settingsText +
                   ",\"snapshot\":" + snapshotText),
        envelopeOf("\"settings\":" + settingsText + ",\"snapshot\":" + std::string(5000, '[') +
                   std::string(5000, ']')),
    };
    // The settings' integer and boolean members given as other kinds of values.
    for (const auto& [key, value] : base["settings"].items()) {
        if (!value.is_number() && !value.is_boolean()) continue;
        for (const char* replacement : {"true", "1.5", "2.0", "-1", "4294967296", "18446744073709551616", "1e400", "\"1\"",
                                        "null", "[]"}) {
            Json settings = base["settings"];
            settings[key] = nullptr;
            std::string text = settings.dump();
            const std::string marker = "\"" + key + "\":null";
            text.replace(text.find(marker), marker.size(), "\"" + key + "\":" + replacement);
            texts.push_back(envelopeOf("\"settings\":" + text + ",\"snapshot\":" + snapshotText));
        }
    }
    for (const std::string& text : texts) expectSameOutcome(text);
}

// Every application that follows the global policy repeats the global rules' text, and the reader
// decodes each distinct text once, most of them directly from the writer's form. A copy changed in
// one entry only (written otherwise for the same value, given another value, or made bad) is read
// for what it is, before and after its siblings filled the cache.
TEST(SnapshotEnvelopeReader, SharedRuleCopiesAreReadEachForItself) {
    const NetworkRule network(*Uuid::parse("6F1C1B2E-3C9A-4C55-8A0E-2B7E5E0D9A11"),
                              HostMatcher::domain(*DomainName::parse("example.com"), true), PortMatcher::single(443),
                              NetworkProtocol::tcp, NetworkDirection::outbound, std::nullopt, true,
                              Date::fromSecondsSince1970(1'750'003'600.5));
    const FileRule file(*Uuid::parse("0B8F2D44-7A61-4E0C-9D3B-5C2A1E6F7D88"), FilePath("/srv/shared"), true,
                        FileAccessGrant::readOnly);
    PolicyCatalog::AppPolicies apps;
    for (const char* name : {"com.example.a", "com.example.b", "com.example.c"}) {
        const AppIdentity app(name);
        apps.emplace(app, AppPolicy::followGlobal(app));
    }
    NetworkRule second = network;
    second.id = *Uuid::parse("6F1C1B2E-3C9A-4C55-8A0E-2B7E5E0D9A12");
    second.expiresAt.reset();
    const PolicyCatalog catalog(GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {network, second}, {network}),
                                             GlobalFilePolicy{FileAccessGrant::fullAccess, {file}},
                                             ChildProcessPolicy::followParent),
                                std::move(apps), ForcedPolicy::none(), {});
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    const SnapshotEnvelope envelope(compiler.compile(catalog, 4, Date::fromSecondsSince1970(1'750'000'000)),
                                    testing::makeSettings());
    const std::string good = envelope.encoded();
    ASSERT_EQ(SnapshotEnvelope::decode(good), envelope);

    struct Edit {
        std::string from;
        std::string to;
        bool sameValue;
    };
    const std::vector<Edit> edits = {
        {R"("name":"example.com")", R"("name":"examp\u006ce.com")", true},
        {R"("name":"example.com")", R"("name": "example.com")", true},
        {R"("port":{"single":{"_0":443}})", R"("port":{ "single":{"_0":443}})", true},
        {R"("path":"/srv/shared")", R"("path":"\/srv\/shared")", true},
        {R"("name":"example.com")", R"("name":"example.org")", false},
        // The second rule of a list, where the text that followed the first one last time is tried
        // first: a text of the same length that differs.
        {R"("id":"6F1C1B2E-3C9A-4C55-8A0E-2B7E5E0D9A12")", R"("id":"6F1C1B2E-3C9A-4C55-8A0E-2B7E5E0D9A13")", false},
        {R"("isEnabled":true)", R"("isEnabled":false)", false},
        {R"("path":"/srv/shared")", R"("path":"/srv/other")", false},
        {R"("grant":{"operations":1})", R"("grant":{"operations":3})", false},
        {R"("name":"example.com")", R"("name":5)", false},
        {R"("id":")", R"("id":"z)", false},
        {R"("port":{"single":{"_0":443}})", R"("port":{"single":{"_0":"443"}})", false},
        {R"("port":{"single":{"_0":443}})", R"("port":{"single":{"_0":4x3}})", false},
        {R"("grant":{"operations":1})", R"("grant":{"operations":1,})", false},
        {R"("transport":"tcp")", R"("transport":"tcp","transport":"udp")", false},
        // Bytes that are no UTF-8 in texts read straight from the writer's form.
        {R"("name":"example.com")", "\"name\":\"exam\xffple.com\"", false},
        {R"("name":"example.com")", "\"name\":\"example.co\xc3\"", false},
        {R"("path":"/srv/shared")", "\"path\":\"/srv/sh\xed\xa0\x80red\"", false},
    };
    // The same rules in another order, repeated, or fewer of them in one list: each list is read
    // as it stands, whatever order the lists before it had.
    const Json tree = Json::parse(good);
    const auto listChanged = [&](const char* entry, auto&& change) {
        Json j = tree;
        Json& list = entry ? j["snapshot"]["entries"][std::stoul(entry)]["policy"]["network"]["whitelist"]
                           : j["snapshot"]["defaultPolicy"]["network"]["whitelist"];
        EXPECT_EQ(list.size(), 2u);
        change(list);
        return j.dump();
    };
    for (const char* entry : {static_cast<const char*>(nullptr), "0", "1", "2"}) {
        for (const std::string& text : {
                 listChanged(entry, [](Json& list) { std::swap(list[0], list[1]); }),
                 listChanged(entry, [](Json& list) { list.push_back(list[0]); }),
                 listChanged(entry, [](Json& list) { list.insert(list.begin(), list[1]); }),
                 listChanged(entry, [](Json& list) { list.erase(list.begin()); }),
                 listChanged(entry, [](Json& list) { list.erase(list.begin() + 1); }),
             }) {
            expectSameOutcome(text);
            EXPECT_NE(SnapshotEnvelope::decode(text), envelope);
        }
    }
    for (const Edit& edit : edits) {
        std::vector<std::size_t> found;
        for (std::size_t at = good.find(edit.from); at != std::string::npos; at = good.find(edit.from, at + 1))
            found.push_back(at);
        // The default policy's copy (read first) and one application's (read after others).
        ASSERT_GE(found.size(), 3u) << edit.from;
        for (const std::size_t at : {found.front(), found[found.size() - 2]}) {
            const std::string text = std::string(good).replace(at, edit.from.size(), edit.to);
            expectSameOutcome(text);
            if (edit.sameValue) {
                EXPECT_EQ(SnapshotEnvelope::decode(text), envelope) << edit.to;
            } else {
                const Outcome outcome = outcomeOf([&] { return SnapshotEnvelope::decode(text); });
                EXPECT_NE(outcome.envelope, std::optional<SnapshotEnvelope>(envelope)) << edit.to;
            }
        }
    }
}

// Bytes that are no UTF-8 anywhere in the text are what the error names, even where the text has
// other faults after them or the bytes lie in a value that is only read through.
TEST(SnapshotEnvelopeReader, NamesBytesThatAreNoUtf8) {
    const std::string good = makeEnvelope(3).encoded();
    const std::string body = good.substr(1);
    const std::vector<std::string> texts = {
        "{\"x\":\"\xff\"," + body,
        "{\"x\":[\"a\xc3(\"]," + body,
        "{\"x\":\"\xf0\x28\x8c\x28\"," + body.substr(0, body.size() / 2),
        good.substr(0, good.size() - 1) + ",\"x\":\"\xe2\x82\"}",
        good + " \"\xff",
    };
    for (const std::string& text : texts) {
        try {
            (void)SnapshotEnvelope::decode(text);
            ADD_FAILURE() << "decoded: " << text.substr(0, 40);
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.kind, DecodeErrorKind::dataCorrupted) << text.substr(0, 40);
            EXPECT_NE(std::string(e.what()).find("UTF-8"), std::string::npos) << e.what();
        }
    }
}

TEST(SnapshotEnvelopeReader, RefusesTextAfterANulByte) {
    // The SAX parser takes a NUL byte for the end of the text and accepts what precedes it; the
    // services' reader takes the text as it is sent and refuses anything after the document.
    const std::string good = makeEnvelope(2).encoded();
    const std::string text = good + std::string(1, '\0') + "garbage";
    EXPECT_EQ(SnapshotEnvelope::decodeBySaxEvents(text), makeEnvelope(2));
    try {
        (void)SnapshotEnvelope::decode(text);
        ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.kind, DecodeErrorKind::dataCorrupted);
    }
}

}  // namespace
}  // namespace harrowmet
