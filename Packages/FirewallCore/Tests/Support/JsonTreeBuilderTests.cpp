/*
 * Holds JsonTreeBuilder, driven by nlohmann's SAX parser, to the results of Json::parse on the
 * same text: equal trees for valid input and equal error ids for bad input. A last test checks
 * that one builder can be used again once its tree has been taken.
 */
#include "FirewallCore/Support/JsonTreeBuilder.h"

#include <string>

#include <gtest/gtest.h>

namespace harrowmet {
namespace {

/// Equal values of the same kinds throughout (== alone takes 1 and 1.0 for equal).
bool sameTree(const Json& a, const Json& b) {
    // Types are compared at every level because == on containers also treats 1 and 1.0 inside them
    // as equal. Once a == b holds, sizes and keys agree, so the lookups below cannot miss.
    if (a.type() != b.type() || a != b) return false;
    if (a.is_array())
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameTree(a[i], b[i])) return false;
    if (a.is_object())
        for (const auto& [key, value] : a.items())
            if (!sameTree(value, b.at(key))) return false;
    return true;
}

Json built(const std::string& text) {
    JsonTreeBuilder builder;
    Json::sax_parse(text, &builder);
    EXPECT_EQ(builder.depth(), 0u);
    return builder.take();
}

TEST(JsonTreeBuilder, BuildsWhatParseBuilds) {
    for (const char* text : {
             R"({"b":1,"a":[true,false,null],"c":{"d":[],"e":{}}})",
             R"([1,-2,18446744073709551615,-9223372036854775808,1.5,-0.0,1e300,"x"])",
             R"({"text":"tab\t quote\" slash\\ \u00e9 \ud83d\ude00","empty":""})",
             R"([[[[]]],{"a":{"b":{"c":[{"d":1}]}}}])",
             R"("a lone string")",
             "42",
             "null",
             "{}",
         }) {
        EXPECT_TRUE(sameTree(built(text), Json::parse(text))) << text;
    }
}

TEST(JsonTreeBuilder, RepeatedKeyKeepsLaterValueInPlace) {
    // Both repeats change the kind of value, a number to an array and an object to a number, so
    // leftovers of the first value would show.
    const char* text = R"({"z":0,"a":1,"m":{"x":1},"a":[2],"m":3})";
    const Json j = built(text);
    EXPECT_TRUE(sameTree(j, Json::parse(text)));
    EXPECT_EQ(j["a"], Json::array({2}));
    EXPECT_EQ(j["m"], 3);
    EXPECT_EQ(j.size(), 3u);
}

TEST(JsonTreeBuilder, RefusesWhatParseRefusesWithItsError) {
    for (const char* text : {"{\"a\":1", "[1,]", "{\"a\" 1}", "tru", "[1] 2", "", "\"\xff\"", "1e999"}) {
        int parseId = 0;
        try {
            const Json parsed = Json::parse(text);
        } catch (const Json::exception& e) {
            parseId = e.id;
        }
        int builderId = 0;
        try {
            const Json parsed = built(text);
        } catch (const Json::exception& e) {
            builderId = e.id;
        }
        // An id of 0 means nothing was thrown. Without this check, a text accepted by both sides
        // would pass as 0 equal to 0.
        EXPECT_NE(parseId, 0) << text;
        EXPECT_EQ(builderId, parseId) << text;
    }
}

TEST(JsonTreeBuilder, StartsOverAfterTake) {
    JsonTreeBuilder builder;
    Json::sax_parse(std::string(R"({"a":[1,2]})"), &builder);
    EXPECT_EQ(builder.take(), Json::parse(R"({"a":[1,2]})"));
    // A second take finds only null, so nothing of the first tree can leak into the next parse.
    EXPECT_TRUE(builder.take().is_null());
    Json::sax_parse(std::string("[3]"), &builder);
    EXPECT_EQ(builder.take(), Json::array({3}));
}

}  // namespace
}  // namespace harrowmet
