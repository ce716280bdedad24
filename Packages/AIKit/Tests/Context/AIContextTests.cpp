/*
 * Checks that an AIContext survives JSON encoding and decoding, that absent optional fields are
 * left out of the JSON, and that a missing or misspelled required value is rejected.
 */
#include <gtest/gtest.h>

#include "AIKit/Context/AIContext.h"

namespace harrowmet {
namespace {

TEST(AIContextTests, JsonRoundTripAndAbsentFields) {
    AIContext context;
    context.scene = AIContext::Scene::explainActivityEvent;
    // Port 0 is a present value and must be written as 0; the copy with its port reset below must
    // omit the key and compare unequal.
    context.request = AIContext::Request{"host", 0, "outbound", {"/bin/a"}};
    context.recentActivity = {{"one"}, {"two"}};
    const Json j = encode(context, JsonChannel::xpc);
    EXPECT_EQ(j["request"]["port"], 0);
    EXPECT_FALSE(j.contains("app"));
    EXPECT_FALSE(j.contains("userNote"));
    EXPECT_EQ(decode<AIContext>(j, JsonChannel::xpc), context);

    AIContext noPort = context;
    noPort.request->port.reset();
    EXPECT_NE(noPort, context);
    EXPECT_FALSE(encode(noPort, JsonChannel::xpc)["request"].contains("port"));

    AIContext reordered = context;
    std::swap(reordered.recentActivity[0], reordered.recentActivity[1]);
    EXPECT_NE(reordered, context);

    Json missing = j;
    missing.erase("globalSummary");
    EXPECT_THROW(decode<AIContext>(missing, JsonChannel::xpc), DecodeError);
    Json badScene = j;
    // Differs from a valid scene name only in its capital E, so it shows that matching is
    // case-sensitive.
    badScene["scene"] = "ExplainAppPolicy";
    EXPECT_THROW(decode<AIContext>(badScene, JsonChannel::xpc), DecodeError);
    EXPECT_EQ(aiContextSceneFromRawValue("explainAppPolicy"), AIContext::Scene::explainAppPolicy);
    EXPECT_FALSE(aiContextSceneFromRawValue("ExplainAppPolicy"));
}

}  // namespace
}  // namespace harrowmet
