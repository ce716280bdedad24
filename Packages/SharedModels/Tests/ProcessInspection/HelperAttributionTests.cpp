/*
 * Checks which signing identity governs a helper: that of the enclosing app when both have the
 * same non-empty team and the app has a signing identifier, otherwise the helper's own. A second
 * test checks that equality and hashing of identities keep an absent field apart from an empty
 * one.
 */
#include "SharedModels/ProcessInspection/HelperAttribution.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace harrowmet {
namespace {

const CodeSigningIdentity helper{"TEAM1", "com.example.helper"};
const CodeSigningIdentity app{"TEAM1", "com.example.app"};

TEST(HelperAttribution, OnlyAnAppOfTheHelpersTeamWithASigningIdentifierGoverns) {
    // After the first row, each one breaks a single condition and expects the helper's identity
    // back unchanged. In the row with empty teams the two are equal, so equality alone must not be
    // enough.
    struct Case {
        const char* name;
        CodeSigningIdentity helper;
        std::optional<CodeSigningIdentity> enclosingApp;
        CodeSigningIdentity expected;
    } cases[] = {
        {"same team, app signed", helper, app, app},
        {"no enclosing app", helper, std::nullopt, helper},
        {"helper without team", {std::nullopt, "h"}, app, {std::nullopt, "h"}},
        {"helper with empty team", {"", "h"}, CodeSigningIdentity{"", "a"}, {"", "h"}},
        {"app without team", helper, CodeSigningIdentity{std::nullopt, "a"}, helper},
        {"other team", helper, CodeSigningIdentity{"TEAM2", "a"}, helper},
        {"app without signing identifier", helper, CodeSigningIdentity{"TEAM1", std::nullopt}, helper},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HelperAttribution::governingIdentity(c.helper, c.enclosingApp), c.expected);
    }
}

TEST(CodeSigningIdentity, AbsentAndEmptyDifferInEqualityAndHash) {
    const CodeSigningIdentity absent{std::nullopt, std::nullopt};
    const CodeSigningIdentity empty{"", ""};
    // Holds the same value as `other` in the opposite field, so a hash that ignored the position
    // of the fields would give both the same result.
    const CodeSigningIdentity swapped{std::nullopt, "x"};
    const CodeSigningIdentity other{"x", std::nullopt};
    EXPECT_NE(absent, empty);
    EXPECT_NE(swapped, other);
    EXPECT_EQ(app, (CodeSigningIdentity{"TEAM1", "com.example.app"}));
    std::hash<CodeSigningIdentity> hash;
    EXPECT_EQ(hash(app), hash(CodeSigningIdentity{"TEAM1", "com.example.app"}));
    // Four distinct hashes are more than std::hash promises; the set shrinks below 4 if two of
    // these identities collide.
    std::unordered_set<std::size_t> hashes{hash(absent), hash(empty), hash(swapped), hash(other)};
    EXPECT_EQ(hashes.size(), 4u);
}

}  // namespace
}  // namespace harrowmet
