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
