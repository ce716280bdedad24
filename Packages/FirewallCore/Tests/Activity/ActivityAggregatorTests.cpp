/*
 * Checks how activity events are folded into groups that share a subject, an outcome and a program
 * name. Each test builds EventSpec values, writes them oldest first, turns them into the
 * newest-first vector that groups() takes, and compares the resulting groups with values worked
 * out by hand. The expectations cover the group's identifier, the split by time window, the cap on
 * listed targets, the order of the result, tie-breaking and saturating counts. The tests share
 * constants and helpers but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "Activity/ActivityTestSupport.h"
#include "FirewallCore/Activity/ActivityAggregator.h"

namespace harrowmet {
namespace {

using testing::EventSpec;
using Kind = ActivityEvent::Kind;
using Outcome = ActivityEvent::Outcome;
using Agg = ActivityAggregator;

constexpr double inf = std::numeric_limits<double>::infinity();
// No time limit and at most 50 targets, so groups made with it are split by key alone. Tests of
// the window or the cap pass their own Options.
const Agg::Options feed{inf, 50};

// The caller passes events newest first; tests write them oldest first and reverse.
std::vector<ActivityEvent> newestFirst(const std::vector<EventSpec>& oldestFirst) {
    std::vector<ActivityEvent> out;
    // Reverses the written order without looking at times: {100, 50, 300} arrives as 300, 50, 100.
    // This lets a test place an event out of time order or settle which of two equal times is
    // taken in last.
    for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it) out.push_back(it->make());
    return out;
}

// Sets just the time, executable and target. The expectations below lean on EventSpec's defaults
// for the rest: subject com.example.app, outcome allowed, kind fileAccess and one occurrence.
// Changing a default there breaks tests here.
EventSpec at(double t, std::optional<std::string> executable = "/usr/bin/curl", std::string target = "/t") {
    EventSpec s;
    s.time = t;
    s.executable = std::move(executable);
    s.target = std::move(target);
    return s;
}

TEST(ActivityAggregator, StableIdentifierIsTheHashOfSubjectOutcomeAndProgram) {
    // SHA-256("com.example.app|blocked|curl") begins f01b993f edc03591 2455508e 853ef076.
    const Agg::Key key{"com.example.app", Outcome::blocked, "curl"};
    // The digest's first 16 bytes are used as they are, without setting version or variant bits:
    // the third block starts with 3 and the fourth with 2, where Uuid::random would force a 4 and
    // one of 8 to B.
    EXPECT_EQ(key.stableID().string(), "F01B993F-EDC0-3591-2455-508E853EF076");
    // An absent program leaves the text after the second bar empty.
    const Agg::Key noProgram{"com.example.app", Outcome::allowed, std::nullopt};
    EXPECT_EQ(noProgram.stableID().string(), "B96231B8-2AC7-469B-BFB9-00632123412C");

    EventSpec s = at(100);
    s.outcome = Outcome::blocked;
    // The executable /usr/bin/curl is reduced to curl, so this event falls under the same key as
    // the one built by hand above.
    const auto groups = Agg::groups({s.make()}, feed);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].id, key.stableID());

    // More events of the key, regrouped, keep the identifier.
    EventSpec earlier = s;
    earlier.time = 50;
    EventSpec later = s;
    later.time = 300;
    // The added events stretch the group to both sides of time 100, which shows that neither the
    // times nor the count enter the identifier.
    const auto more = Agg::groups(newestFirst({s, earlier, later}), feed);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more.front().id, key.stableID());
    EXPECT_EQ(more.front().count, 3);
}

TEST(ActivityAggregator, NoEventsNoGroups) { EXPECT_TRUE(Agg::groups({}, feed).empty()); }

TEST(ActivityAggregator, ProgramNames) {
    struct Case {
        std::optional<std::string> executable;
        std::optional<std::string> name;
    };
    // The name is the last path component, and a trailing slash does not hide it. The root has no
    // component and stands for itself, while a missing executable gives no name rather than an
    // empty one.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"/", "/"},
        {"/usr/bin/curl", "curl"},
        {"/opt/homebrew/bin/curl/", "curl"},
        {"/Applications/X.app/Contents/MacOS/X", "X"},
    };
    for (const auto& c : cases) {
        EventSpec s;
        s.executable = c.executable;
        EXPECT_EQ(Agg::programName(s.make()), c.name) << c.executable.value_or("(none)");
    }
}

TEST(ActivityAggregator, GroupsBySubjectOutcomeAndProgramName) {
    EventSpec blocked = at(5, "/usr/bin/curl");
    blocked.outcome = Outcome::blocked;
    EventSpec otherSubject = at(6);
    otherSubject.subject = "com.example.other";
    const auto groups = Agg::groups(newestFirst({at(1, "/usr/bin/curl"), at(2, "/opt/local/bin/curl"), at(3, "/usr/bin/wget"),
                                                 at(4, std::nullopt), blocked, otherSubject}),
                                    feed);
    // Six events make five keys, because the events at 1 and 2 are both allowed curl runs of one
    // subject. The groups follow their last times: 6, 5, 4, 3 and then 2.
    ASSERT_EQ(groups.size(), 5u);
    // Latest first.
    EXPECT_EQ(groups[0].subjectIdentifier, "com.example.other");
    EXPECT_EQ(groups[1].outcome, Outcome::blocked);
    EXPECT_EQ(groups[2].executables, std::vector<std::string>{});  // no executable: its own group
    EXPECT_EQ(groups[3].executables, std::vector<std::string>{"/usr/bin/wget"});
    // The same program name from two folders shares a group.
    EXPECT_EQ(groups[4].executables, (std::vector<std::string>{"/usr/bin/curl", "/opt/local/bin/curl"}));
    EXPECT_EQ(groups[4].count, 2);
}

TEST(ActivityAggregator, KindsCountsAndLatest) {
    EventSpec net = testing::connection("com.example.app", "example.com");
    net.executable = "/usr/bin/curl";
    net.time = 10;
    net.occurrences = 3;
    EventSpec launch = at(30);
    launch.kind = Kind::processLaunch;
    launch.source = PolicySource::forced;
    EventSpec read = at(20);
    read.occurrences = 2;

    // The three events differ in kind but agree in subject, outcome and program, so they land in
    // one group.
    const auto groups = Agg::groups(newestFirst({net, read, launch}), feed);
    ASSERT_EQ(groups.size(), 1u);
    const auto& g = groups[0];
    EXPECT_EQ(g.kinds(), (std::vector<Kind>{Kind::network, Kind::fileAccess, Kind::processLaunch}));
    // Occurrences are summed, not events: 3 + 2 + 1.
    EXPECT_EQ(g.count, 6);
    EXPECT_FALSE(g.isSingle());
    EXPECT_EQ(g.kind, Kind::network);  // the largest count
    EXPECT_EQ(g.counts.at(Kind::fileAccess), 2);
    EXPECT_EQ(g.firstAt, Date::fromSecondsSince1970(10));
    EXPECT_EQ(g.lastAt, Date::fromSecondsSince1970(30));
    EXPECT_EQ(g.latest, launch.make());
    EXPECT_EQ(g.source, PolicySource::forced);  // the latest event's
    // The file access and the launch both carry /t, which is listed once.
    EXPECT_EQ(g.targets, (std::vector<std::string>{"example.com", "/t"}));
    EXPECT_EQ(g.targetsByKind.at(Kind::network), std::vector<std::string>{"example.com"});
    EXPECT_EQ(g.targetsByKind.at(Kind::fileAccess), std::vector<std::string>{"/t"});

    EXPECT_TRUE(Agg::groups({at(1).make()}, feed)[0].isSingle());
}

TEST(ActivityAggregator, TiedCountsTakeTheLatestEventsKind) {
    EventSpec n1 = testing::connection("com.example.app", "h");
    n1.executable = "/usr/bin/curl";
    n1.time = 1;
    EventSpec n2 = n1;
    n2.time = 3;
    // Taken in at times 2, 3, 1 and 4, the kinds tie at two each. The event at 4 is a file access
    // and decides the tie.
    const auto g = Agg::groups(newestFirst({at(2), n2, n1, at(4)}), feed)[0];
    EXPECT_EQ(g.counts.at(Kind::network), 2);
    EXPECT_EQ(g.counts.at(Kind::fileAccess), 2);
    EXPECT_EQ(g.kind, Kind::fileAccess);
    // Among equal timestamps the last one taken in is the latest.
    EventSpec n3 = n1;
    n3.time = 4;
    // Both at(4) and n3 have time 4. Since n3 is written last, it becomes the latest event and
    // tips the 2 to 2 tie to network.
    const auto h = Agg::groups(newestFirst({at(2), n1, at(4), n3}), feed)[0];
    EXPECT_EQ(h.latest.kind(), Kind::network);
    EXPECT_EQ(h.kind, Kind::network);
}

TEST(ActivityAggregator, FiniteWindowsSplitGroupsThatShareTheirIdentifier) {
    // The event at 30 is within 60 seconds of the one at 0, but 100 is 70 seconds past the group's
    // last event and opens a second group.
    const auto groups = Agg::groups(newestFirst({at(0), at(30), at(100)}), Agg::Options{60, 50});
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].firstAt, Date::fromSecondsSince1970(100));
    EXPECT_EQ(groups[1].firstAt, Date::fromSecondsSince1970(0));
    EXPECT_EQ(groups[1].lastAt, Date::fromSecondsSince1970(30));
    // With a finite window the identifier can occur more than once in a result: it names the key,
    // not one group.
    EXPECT_EQ(groups[0].id, groups[1].id);

    // A window of 0 admits only events not later than the group's last one, and a negative
    // infinity means no limit like a positive one.
    EXPECT_EQ(Agg::groups(newestFirst({at(10), at(10), at(5), at(11)}), Agg::Options{0, 50}).size(), 2u);
    EXPECT_EQ(Agg::groups(newestFirst({at(0), at(1e9)}), Agg::Options{-inf, 50}).size(), 1u);

    // Another key's group in between does not stand in the way.
    EventSpec other = at(50);
    other.subject = "com.example.other";
    const auto interleaved = Agg::groups(newestFirst({at(0), other, at(40)}), Agg::Options{60, 50});
    ASSERT_EQ(interleaved.size(), 2u);
    // The group opened at 0 now ends at 40, so the other subject's group, ending at 50, comes
    // first.
    EXPECT_EQ(interleaved[0].subjectIdentifier, "com.example.other");
    EXPECT_EQ(interleaved[1].count, 2);
}

TEST(ActivityAggregator, TargetLimits) {
    const auto zero = Agg::groups(newestFirst({at(1, "/usr/bin/curl", "/a"), at(2, "/usr/bin/curl", "/b")}),
                                  Agg::Options{inf, 0})[0];
    // A cap of 0 behaves like 1 here: the first target met stays and /b is dropped, both in the
    // overall list and under its kind.
    EXPECT_EQ(zero.targets, std::vector<std::string>{"/a"});
    EXPECT_EQ(zero.targetsByKind.size(), 1u);
    EXPECT_EQ(zero.targetsByKind.at(Kind::fileAccess), std::vector<std::string>{"/a"});

    EventSpec launch = at(3, "/usr/bin/curl", "/c");
    launch.kind = Kind::processLaunch;
    EventSpec launch2 = at(4, "/usr/bin/curl", "/d");
    launch2.kind = Kind::processLaunch;
    const auto one = Agg::groups(newestFirst({at(1, "/usr/bin/curl", "/a"), at(2, "/usr/bin/curl", "/b"), launch, launch2}),
                                 Agg::Options{inf, 1})[0];
    EXPECT_EQ(one.targets, std::vector<std::string>{"/a"});
    EXPECT_EQ(one.targetsByKind.at(Kind::fileAccess), std::vector<std::string>{"/a"});
    // The cap applies to each kind separately, so /c is kept here although /a already fills the
    // overall list.
    EXPECT_EQ(one.targetsByKind.at(Kind::processLaunch), std::vector<std::string>{"/c"});

    // Targets are distinct, in the order first met.
    const auto many = Agg::groups(newestFirst({at(1, "/usr/bin/curl", "/a"), at(2, "/usr/bin/curl", "/b"),
                                               at(3, "/usr/bin/curl", "/a")}),
                                  feed)[0];
    EXPECT_EQ(many.targets, (std::vector<std::string>{"/a", "/b"}));
}

TEST(ActivityAggregator, EqualLastTimesOrderBySubjectDescending) {
    EventSpec a = at(10);
    a.subject = "com.a";
    EventSpec b = at(10);
    b.subject = "com.b";
    EventSpec c = at(10);
    // Differs from b in outcome alone, so time and subject both tie and the order of creation has
    // to decide.
    c.subject = "com.b";
    c.outcome = Outcome::blocked;
    const auto groups = Agg::groups(newestFirst({a, b, c}), feed);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].subjectIdentifier, "com.b");
    EXPECT_EQ(groups[0].outcome, Outcome::allowed);  // stable: made first
    EXPECT_EQ(groups[1].outcome, Outcome::blocked);
    EXPECT_EQ(groups[2].subjectIdentifier, "com.a");
}

TEST(ActivityAggregator, CountsSaturate) {
    EventSpec big = at(1);
    big.occurrences = std::numeric_limits<std::int64_t>::max();
    const auto g = Agg::groups(newestFirst({big, at(2)}), feed)[0];
    // Adding the second event's single occurrence to the maximum would overflow a signed 64-bit
    // integer, so the sum stays at the maximum.
    EXPECT_EQ(g.count, std::numeric_limits<std::int64_t>::max());

    EventSpec net = testing::connection("com.example.app", "h");
    net.executable = "/usr/bin/curl";
    net.occurrences = std::numeric_limits<std::int64_t>::max();
    // The two maxima belong to different kinds, so each kind's own count fits and it is the total
    // across kinds that must saturate.
    const auto h = Agg::groups(newestFirst({big, net}), feed)[0];
    EXPECT_EQ(h.count, std::numeric_limits<std::int64_t>::max());
}

TEST(ActivityAggregator, GroupEqualityAndHash) {
    const auto a = Agg::groups(newestFirst({at(1), at(2)}), feed);
    const auto b = Agg::groups(newestFirst({at(1), at(2)}), feed);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Agg::Group>{}(a[0]), std::hash<Agg::Group>{}(b[0]));
    const auto c = Agg::groups(newestFirst({at(1), at(3)}), feed);
    // The key and identifier match those of a, but the last event is at 3 instead of 2, so
    // equality looks beyond the identifier.
    EXPECT_NE(a, c);
    std::unordered_set<Agg::Key> keys{{"s", Outcome::allowed, std::nullopt}, {"s", Outcome::allowed, std::nullopt},
                                      {"s", Outcome::allowed, ""}};
    // The repeated key collapses, while a missing program and an empty program name remain
    // different keys.
    EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
}  // namespace harrowmet
