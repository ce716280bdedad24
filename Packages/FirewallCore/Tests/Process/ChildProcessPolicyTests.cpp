/*
 * Pins the stored form of the two child-process policy types: the plain enum, held as a string,
 * and the per-application choice, which either follows the global setting or carries an enum value
 * of its own. Values go out through encode and back through decode, and the results must match
 * exactly, as must the error kind for malformed input. The enum's strings reappear as the payload
 * of the application's own choice, so renaming one breaks both formats.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "File/CodingTestSupport.h"
#include "FirewallCore/Process/AppChildProcessPolicy.h"
#include "FirewallCore/Process/ChildProcessPolicy.h"

namespace harrowmet {
namespace {

using testing::decodeFailure;
using P = ChildProcessPolicy;
using A = AppChildProcessPolicy;

TEST(ChildProcessPolicy, RawValuesAreTheExactCaseNames) {
    // Paired by index with childProcessPolicyAllCases, so a new or reordered case needs the same
    // change here.
    const char* names[] = {"followParent", "ask", "independent", "block"};
    for (std::size_t i = 0; i < childProcessPolicyAllCases.size(); ++i) {
        EXPECT_EQ(rawValue(childProcessPolicyAllCases[i]), names[i]);
        EXPECT_EQ(childProcessPolicyFromRawValue(names[i]), childProcessPolicyAllCases[i]);
        EXPECT_EQ(testing::roundTrip(childProcessPolicyAllCases[i]), childProcessPolicyAllCases[i]);
    }
    // Matching is exact: letter case, separators and a leading space all count, and an empty
    // string names no case.
    for (const char* bad : {"FollowParent", "follow_parent", "follow-parent", "Block", "", " ask"}) {
        EXPECT_FALSE(childProcessPolicyFromRawValue(bad).has_value()) << bad;
        EXPECT_EQ(decodeFailure<P>(Json(bad)), DecodeErrorKind::dataCorrupted) << bad;
    }
    EXPECT_EQ(decodeFailure<P>(Json(1)), DecodeErrorKind::typeMismatch);
}

TEST(AppChildProcessPolicy, EveryShapeSurvivesJson) {
    std::vector<A> shapes{A::followGlobal()};
    for (P p : childProcessPolicyAllCases) shapes.push_back(A::own(p));
    for (const A& a : shapes) EXPECT_EQ(testing::roundTrip(a), a);
    EXPECT_EQ(encode(A::followGlobal(), JsonChannel::database), (Json{{"followGlobal", Json::object()}}));
    EXPECT_EQ(encode(A::own(P::block), JsonChannel::database), (Json{{"own", {{"_0", "block"}}}}));
    std::unordered_set<A> set(shapes.begin(), shapes.end());
    // One followGlobal plus four own values; a smaller set would mean that two shapes compare
    // equal.
    EXPECT_EQ(set.size(), 5u);
}

TEST(AppChildProcessPolicy, EqualityAndSource) {
    EXPECT_NE(A::own(P::ask), A::own(P::block));
    EXPECT_EQ(A::followGlobal(), A::followGlobal());
    EXPECT_NE(A::own(P::followParent), A::followGlobal());
    EXPECT_EQ(A::own(P::ask).source(), AppPolicySource::own);
    EXPECT_EQ(A::followGlobal().source(), AppPolicySource::followGlobal);
    EXPECT_EQ(A::own(P::independent).ownValue(), P::independent);
}

TEST(AppChildProcessPolicy, ReaderAcceptsExtraKeysAndRejectsOtherShapes) {
    EXPECT_EQ(decode<A>(Json{{"own", {{"_0", "ask"}}}, {"note", 1}}, JsonChannel::database), A::own(P::ask));
    EXPECT_EQ(decode<A>(Json{{"own", {{"_0", "ask"}, {"_1", 2}}}}, JsonChannel::database), A::own(P::ask));
    EXPECT_EQ(decode<A>(Json{{"followGlobal", {{"x", 1}}}}, JsonChannel::database), A::followGlobal());
    // Only the known case names count towards the single key: "note" beside "own" passes above,
    // while neither name or both names fail here.
    for (const Json& j : {Json::object(), Json{{"own", {{"_0", "ask"}}}, {"followGlobal", Json::object()}}}) {
        try {
            (void)decode<A>(j, JsonChannel::database);
            ADD_FAILURE() << j.dump();
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.kind, DecodeErrorKind::typeMismatch);
            EXPECT_EQ(e.description, "Invalid number of keys found, expected one.");
        }
    }
    struct Bad {
        Json value;
        DecodeErrorKind kind;
    };
    // A missing "_0" is keyNotFound, a string that names no case is dataCorrupted, and a value of
    // the wrong JSON type is typeMismatch at whatever depth it occurs.
    const Bad bad[] = {
        {Json{{"own", Json::object()}}, DecodeErrorKind::keyNotFound},
        {Json{{"followGlobal", true}}, DecodeErrorKind::typeMismatch},
        {Json{{"own", "block"}}, DecodeErrorKind::typeMismatch},
        {Json{{"own", {{"_0", "Block"}}}}, DecodeErrorKind::dataCorrupted},
        {Json{{"own", {{"_0", 3}}}}, DecodeErrorKind::typeMismatch},
        {Json("followGlobal"), DecodeErrorKind::typeMismatch},
    };
    for (const auto& c : bad) EXPECT_EQ(decodeFailure<A>(c.value), c.kind) << c.value.dump();
}

}  // namespace
}  // namespace harrowmet
