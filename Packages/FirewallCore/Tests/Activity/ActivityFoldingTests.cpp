/*
 * Checks which events may be folded together and under which key. Folding needs two things: the
 * event must be an allowed plain read, and its time must fall into a numbered ten-minute window.
 * The key joins that window number with the fields telling who read what, so events with equal
 * keys belong to one group. A missing key means that at least one of the two conditions failed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "Activity/ActivityTestSupport.h"
#include "FirewallCore/Activity/ActivityFolding.h"

namespace harrowmet {
namespace {

using testing::EventSpec;
using Outcome = ActivityEvent::Outcome;

TEST(ActivityFolding, OnlyAllowedPlainReadsFold) {
    EXPECT_TRUE(ActivityFolding::isFoldable(EventSpec{}.make()));

    // Each entry is the foldable default with a single change, so each condition is tested alone.
    // The key must be absent as well, since callers may ask for it without calling isFoldable
    // first.
    std::vector<EventSpec> notFoldable(7);
    notFoldable[0].operations = FileOperationSet::read | FileOperationSet::modify;
    notFoldable[1].operations = std::nullopt;
    notFoldable[2].outcome = Outcome::blocked;
    notFoldable[3].outcome = Outcome::asked;
    notFoldable[4].outcome = Outcome::partiallyAllowed;
    notFoldable[5].isAppleTrusted = true;
    notFoldable[6].kind = ActivityEvent::Kind::network;
    for (std::size_t i = 0; i < notFoldable.size(); ++i) {
        EXPECT_FALSE(ActivityFolding::isFoldable(notFoldable[i].make())) << i;
        EXPECT_FALSE(ActivityFolding::key(notFoldable[i].make()).has_value()) << i;
    }
}

TEST(ActivityFolding, WindowsAreAlignedToTheEpoch) {
    struct Case {
        double seconds;
        std::optional<std::int64_t> index;
        std::optional<double> start;
    };
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Window numbers round down, not toward zero: -1 / 600 gives window -1, starting at -600, and
    // -600.5 gives -2, starting at -1200. Rounding toward zero would merge the windows on both
    // sides of the epoch into one of double length. Index and start are present or absent
    // together.
    const Case cases[] = {
        {0, 0, 0},
        {599.999, 0, 0},
        {600, 1, 600},
        {-1, -1, -600},
        {-600, -1, -600},
        {-600.5, -2, -1200},
        // 12:09:59 and 12:10:00 of one day fall into different windows.
        {1'700'006'999, 2'833'344, 1'700'006'400},
        {1'700'007'000, 2'833'345, 1'700'007'000},
        // Where the window number no longer fits 64 bits, or the date is not a number at all.
        {1e30, std::nullopt, std::nullopt},
        {-1e30, std::nullopt, std::nullopt},
        {std::numeric_limits<double>::max(), std::nullopt, std::nullopt},
        {inf, std::nullopt, std::nullopt},
        {-inf, std::nullopt, std::nullopt},
        {std::nan(""), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const Date d = Date::fromSecondsSince1970(c.seconds);
        EXPECT_EQ(ActivityFolding::windowIndex(d), c.index) << c.seconds;
        const auto start = ActivityFolding::windowStart(d);
        // Has to stop the test on a mismatch, because the expected start is dereferenced below
        // whenever the actual one exists.
        ASSERT_EQ(start.has_value(), c.start.has_value()) << c.seconds;
        if (start) {
            EXPECT_EQ(start->secondsSince1970, *c.start) << c.seconds;
        }
    }
}

TEST(ActivityFolding, WindowIndexAtTheEdgesOfTheIntegerRange) {
    // -2^63 windows before the epoch is the last representable index; 2^63 is the first that is not.
    const double lowest = -9223372036854775808.0 * 600;
    EXPECT_EQ(ActivityFolding::windowIndex(Date::fromSecondsSince1970(lowest)), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(ActivityFolding::windowIndex(Date::fromSecondsSince1970(9223372036854775808.0 * 600)).has_value());
    // At this size neighbouring doubles lie 2^20 seconds apart, about 1748 windows, so the next
    // value below the lowest is already clearly out of range.
    EXPECT_FALSE(ActivityFolding::windowIndex(Date::fromSecondsSince1970(std::nextafter(lowest, -1e300))).has_value());
    // 9.2e18 lies just under 2^63, about 9.223e18. The sign check would catch a conversion that
    // wrapped round.
    const auto high = ActivityFolding::windowIndex(Date::fromSecondsSince1970(9.2e18 * 600));
    ASSERT_TRUE(high.has_value());
    EXPECT_GT(*high, 0);
}

TEST(ActivityFolding, KeysCoverWhoReadWhatAndWhen) {
    EventSpec base;
    base.team = "T";
    base.governing = "com.example.gov";
    base.originBundlePath = "/Applications/X.app";
    base.chain = {"/bin/zsh"};
    base.time = 1'700'006'400;  // the start of a window
    const auto key = ActivityFolding::key(base.make());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->subject, base.subject);
    EXPECT_EQ(key->team, base.team);
    EXPECT_EQ(key->governing, base.governing);
    EXPECT_EQ(key->target, base.target);
    EXPECT_EQ(key->source, base.source);
    EXPECT_EQ(key->executable, base.executable);
    EXPECT_EQ(key->originBundle, base.originBundlePath);
    EXPECT_EQ(key->chain, base.chain);
    EXPECT_EQ(key->windowIndex, 2'833'344);

    // None of these changes may alter the key. The base sits exactly on a window start, so 599
    // seconds later is still the same window; count, port and direction are not part of the key.
    std::vector<EventSpec> same(4, base);
    same[0].time += 599;
    same[1].occurrences = 40;
    same[2].port = 8080;
    same[3].direction = NetworkDirection::inbound;
    for (std::size_t i = 0; i < same.size(); ++i) {
        EXPECT_EQ(ActivityFolding::key(same[i].make()), key) << i;
        EXPECT_EQ(std::hash<ActivityFolding::Key>{}(*ActivityFolding::key(same[i].make())),
                  std::hash<ActivityFolding::Key>{}(*key));
    }

    // Each entry changes one key field and stays foldable, which the dereference in the loop below
    // requires. Adding 600 seconds moves exactly one window on, to 2'833'345.
    std::vector<EventSpec> different(6, base);
    different[0].chain = {};
    different[1].executable = "/usr/bin/less";
    different[2].source = PolicySource::global;
    different[3].time += 600;
    different[4].target = "/Users/me/other.txt";
    different[5].team = std::nullopt;
    std::unordered_set<ActivityFolding::Key> keys{*key};
    for (std::size_t i = 0; i < different.size(); ++i) {
        EXPECT_NE(ActivityFolding::key(different[i].make()), key) << i;
        keys.insert(*ActivityFolding::key(different[i].make()));
    }
    // The base key and six variants give seven, so the variants also differ from one another and
    // not just from the base.
    EXPECT_EQ(keys.size(), 7u);
}

// A time of 1e300 is finite, so the event can be built, but its window number is far beyond 64
// bits. isFoldable does not look at the time, so a true result does not guarantee a key.
TEST(ActivityFolding, AnEventTooFarFromTheEpochHasNoKey) {
    EventSpec far;
    far.time = 1e300;
    EXPECT_TRUE(ActivityFolding::isFoldable(far.make()));
    EXPECT_FALSE(ActivityFolding::key(far.make()).has_value());
}

}  // namespace
}  // namespace harrowmet
