/*
 * Exercises a bounded in-memory store of activity events that groups them into buckets by subject,
 * kind and whether they were allowed. An insert either folds into a matching held entry or appends
 * a new one under the next sequence number. Two limits then apply: a full bucket drops its
 * first-appended entry, and a window that has grown too far past its capacity is cut back by event
 * time. Tests build events from an EventSpec, insert them and read them back through elements(),
 * events() or entries(). Several finish with expectConsistent, which compares the buckets with the
 * overall count.
 */
#include <gtest/gtest.h>

#include <set>

#include "Activity/ActivityTestSupport.h"
#include "FirewallCore/Activity/ActivityWindow.h"

namespace harrowmet {
namespace {

using testing::EventSpec;
using Kind = ActivityEvent::Kind;
using Outcome = ActivityEvent::Outcome;

// Blocked events never fold, so each one inserted appends an entry of its own. That lets the tests
// predict counts and sequence numbers exactly.
EventSpec blockedAt(double t, std::string subject = "com.example.app", std::string target = "/t") {
    EventSpec s;
    s.time = t;
    s.outcome = Outcome::blocked;
    s.subject = std::move(subject);
    s.target = std::move(target);
    return s;
}

// Checks the invariants that hold between operations.
void expectConsistent(const ActivityWindow& w) {
    std::int64_t total = 0;
    // Shared by the loops over the buckets, so a sequence number repeated in two different buckets
    // is caught as well as one repeated within a bucket.
    std::set<std::uint64_t> sequences;
    for (const auto& bucket : w.bucketKeys()) {
        const auto entries = w.entries(bucket);
        // A bucket whose last entry has been trimmed or removed must also vanish from
        // bucketKeys().
        EXPECT_FALSE(entries.empty());
        EXPECT_LE(static_cast<std::int64_t>(entries.size()), w.perBucket());
        for (const auto& e : entries) {
            EXPECT_TRUE(sequences.insert(e.sequence).second);
            // The key is derived again from the stored event, so folding must not change anything
            // the bucket depends on.
            EXPECT_EQ(ActivityBucket(e.event), bucket);
        }
        total += static_cast<std::int64_t>(entries.size());
    }
    EXPECT_EQ(total, w.count());
    // The tenth is an integer division: capacity 50 tolerates 55 entries, while a capacity below
    // 10 tolerates no excess.
    EXPECT_LE(w.count(), w.capacity() + w.capacity() / 10);
}

// Keeps the order of the events, so comparing the result with a literal list checks the sorting as
// well as the content.
std::vector<double> times(const std::vector<ActivityEvent>& events) {
    std::vector<double> out;
    for (const auto& e : events) out.push_back(e.timestamp().secondsSince1970);
    return out;
}

TEST(ActivityWindow, ArgumentsBelowOneAreRaised) {
    ActivityWindow w(0, -3);
    EXPECT_EQ(w.perBucket(), 1);
    EXPECT_EQ(w.capacity(), 1);
    EXPECT_TRUE(w.isEmpty());
    w.insert(blockedAt(1).make());
    w.insert(blockedAt(2).make());  // same bucket: the first goes
    EXPECT_EQ(w.count(), 1);
    w.insert(blockedAt(3, "com.example.other").make());  // count 2 > 1 + 0: trimmed to 1
    EXPECT_EQ(w.count(), 1);
    EXPECT_EQ(times(w.elements()), std::vector<double>{3});
    expectConsistent(w);
}

// Trimming is done in batches. With capacity 10 the slack is 10 / 10 = 1, so 11 entries are left
// alone; the twelfth insert exceeds 11 and cuts the window to 10, which drops times 0 and 1
// together.
TEST(ActivityWindow, TrimsAtATenthPastCapacityBackToCapacity) {
    ActivityWindow w(100, 10);
    for (int i = 0; i < 11; ++i) w.insert(blockedAt(i).make());
    EXPECT_EQ(w.count(), 11);
    w.insert(blockedAt(11).make());
    EXPECT_EQ(w.count(), 10);
    EXPECT_EQ(times(w.elements()), (std::vector<double>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    expectConsistent(w);

    // Here 5 / 10 is 0, so there is no slack and each insert past the fifth trims at once. After
    // times 0 to 7 the entries 3 to 7 remain.
    ActivityWindow five(100, 5);
    for (int i = 0; i < 5; ++i) five.insert(blockedAt(i).make());
    for (int i = 5; i < 8; ++i) {
        five.insert(blockedAt(i).make());
        EXPECT_EQ(five.count(), 5);
    }
    EXPECT_EQ(times(five.elements()), (std::vector<double>{3, 4, 5, 6, 7}));
}

TEST(ActivityWindow, TrimmingCutsTheOldestByTimeAcrossBuckets) {
    // The fifth insert makes the count 5 > 4 + 0, so exactly one entry has to go. It is b's event
    // at t=10, although a's event at t=50 arrived first.
    ActivityWindow w(100, 4);
    // Arrival order differs from time order; equal times are ordered by arrival.
    const std::pair<double, const char*> arrivals[] = {{50, "a"}, {10, "b"}, {30, "a"}, {10, "c"}, {40, "b"}};
    for (auto [t, subject] : arrivals) w.insert(blockedAt(t, subject).make());
    EXPECT_EQ(w.count(), 4);
    EXPECT_EQ(times(w.elements()), (std::vector<double>{10, 30, 40, 50}));
    EXPECT_EQ(w.events("c").size(), 1u);  // the later arrival of the two at t=10 stays
    EXPECT_TRUE(w.events("b").size() == 1u && w.events("b")[0].timestamp().secondsSince1970 == 40);
    expectConsistent(w);
}

TEST(ActivityWindow, FoldsAllowedReadsOfOneFileWithinAWindow) {
    ActivityWindow w(10, 100);
    EventSpec read;
    read.time = 1'700'006'400;
    read.occurrences = 2;
    w.insert(read.make());
    EventSpec again = read;
    // An offset of 300 seconds, like the 500 in the next test, still folds; the offset of 600
    // further down does not.
    again.time += 300;
    again.occurrences = 3;
    w.insert(again.make());
    EXPECT_EQ(w.count(), 1);
    // Folding uses up no sequence number. The held entry adds up the occurrences, 2 + 3 = 5, and
    // takes over the later timestamp.
    EXPECT_EQ(w.nextSequence(), 1u);
    const auto held = w.elements();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].occurrences(), 5);
    EXPECT_EQ(held[0].timestamp(), again.make().timestamp());

    // The next window, another chain, another file or another program: new entries.
    std::vector<EventSpec> apart(4, read);
    // Each of the four specs differs from the held read in one respect only, so each shows on its
    // own that this respect prevents folding. The count goes from 1 to 5.
    apart[0].time += 600;
    apart[1].chain = {"/bin/sh"};
    apart[2].target = "/Users/me/other.txt";
    apart[3].executable = "/usr/bin/less";
    for (const auto& s : apart) w.insert(s.make());
    EXPECT_EQ(w.count(), 5);

    // Blocked events never fold.
    for (int i = 0; i < 2; ++i) w.insert(blockedAt(read.time).make());
    EXPECT_EQ(w.count(), 7);
    expectConsistent(w);
}

TEST(ActivityWindow, FoldingFindsTheNewestMatchAndKeepsItsPlace) {
    ActivityWindow w(3, 100);
    EventSpec read;
    read.time = 1'700'006'400;
    w.insert(read.make());                                  // sequence 0
    w.insert(blockedAt(read.time).make());                  // another bucket
    EventSpec other = read;
    other.target = "/other";
    w.insert(other.make());                                 // sequence 2
    EventSpec later = read;
    later.time += 500;
    // The bucket already holds a newer entry for another file, so the search for a match has to
    // look past the last entry appended.
    w.insert(later.make());                                 // folds into sequence 0
    const ActivityBucket allowedFiles("com.example.app", Kind::fileAccess, true);
    auto entries = w.entries(allowedFiles);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].sequence, 0u);
    EXPECT_EQ(entries[0].event.occurrences(), 2);

    // With perBucket reached, a non-folding event drops the first-appended entry even though folding
    // gave it the newest timestamp.
    EventSpec third = read;
    third.target = "/third";
    w.insert(third.make());
    EventSpec fourth = read;
    fourth.target = "/fourth";
    // The bucket now holds sequences 0, 2 and 3, which is its limit of 3. Appending this one
    // evicts sequence 0, so /other moves to the front. Eviction within a bucket goes by append
    // order, unlike trimming of the whole window, which goes by time.
    w.insert(fourth.make());
    entries = w.entries(allowedFiles);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].event.target(), "/other");
    expectConsistent(w);
}

// Blocked, asked and partially allowed events share the bucket whose allowed flag is false; only a
// fully allowed event goes to the other one.
TEST(ActivityWindow, BucketsBySubjectKindAndAllowed) {
    ActivityWindow w(2, 100);
    EventSpec asked = blockedAt(2);
    asked.outcome = Outcome::asked;
    EventSpec allowed = blockedAt(3);
    allowed.outcome = Outcome::allowed;
    allowed.operations = FileOperationSet::modify;
    w.insert(blockedAt(1).make());
    w.insert(asked.make());
    w.insert(allowed.make());
    EXPECT_EQ(w.bucketKeys().size(), 2u);
    EXPECT_EQ(w.entries(ActivityBucket("com.example.app", Kind::fileAccess, false)).size(), 2u);
    // A third blocked-side event pushes out the first one appended to that bucket.
    EventSpec partial = blockedAt(0);
    partial.outcome = Outcome::partiallyAllowed;
    // This event has the oldest time of the four and still stays, because the bucket evicts by
    // append order: t=1 goes, leaving 0 and 2 here and 3 in the allowed bucket.
    w.insert(partial.make());
    EXPECT_EQ(times(w.events("com.example.app")), (std::vector<double>{0, 2, 3}));
    expectConsistent(w);
}

TEST(ActivityWindow, EventsOfASubjectAreExactlyThatSubjects) {
    ActivityWindow w(10, 100);
    w.insert(blockedAt(2, "com.example.app").make());
    w.insert(blockedAt(1, "com.example.app.helper").make());
    w.insert(testing::connection("com.example.app", "example.com").make());
    EventSpec launch = blockedAt(0);
    launch.kind = Kind::processLaunch;
    w.insert(launch.make());
    const auto events = w.events("com.example.app");
    EXPECT_EQ(times(events), (std::vector<double>{0, 2, 1'700'000'000}));
    EXPECT_TRUE(w.events("com.example").empty());
}

TEST(ActivityWindow, RemovingKeepsSequencesGoing) {
    ActivityWindow w(10, 100);
    w.insert(blockedAt(1, "a").make());
    w.insert(blockedAt(2, "b").make());
    w.insert(blockedAt(3, "b2").make());
    w.removeSubjects([](const std::string& s) { return s.starts_with("b"); });
    EXPECT_EQ(w.count(), 1);
    EXPECT_EQ(w.bucketKeys().size(), 1u);
    w.removeAll();
    EXPECT_TRUE(w.isEmpty());
    EXPECT_TRUE(w.elements().empty());
    w.insert(blockedAt(4).make());
    // The three earlier inserts used sequences 0 to 2. Neither removal resets the counter, so a
    // number is not given out again for a different entry.
    EXPECT_EQ(w.entries(ActivityBucket(blockedAt(4).make()))[0].sequence, 3u);
    EXPECT_EQ(w.nextSequence(), 4u);
    w.insert(std::vector<ActivityEvent>{blockedAt(5).make(), blockedAt(6).make()});
    EXPECT_EQ(w.count(), 3);
    expectConsistent(w);
}

TEST(ActivityWindow, ManyInsertsStayWithinBounds) {
    // 37 subjects with a blocked and an allowed side could fill 74 buckets of 4, or 296 entries,
    // so the capacity of 50 is what bounds the window here.
    ActivityWindow w(4, 50);
    for (int i = 0; i < 2000; ++i) {
        // Since 7919 and 1000 share no factor, each run of 1000 inserts visits the times 0 to 999
        // once in scrambled order, so arrival order and time order disagree throughout.
        EventSpec s = blockedAt((i * 7919) % 1000, "app" + std::to_string(i % 37), "/t" + std::to_string(i % 5));
        if (i % 3 == 0) s.outcome = Outcome::allowed;  // allowed reads: some fold
        w.insert(s.make());
        EXPECT_LE(w.count(), 55);
    }
    expectConsistent(w);
    const auto all = w.elements();
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].timestamp(), all[i].timestamp());
}

}  // namespace
}  // namespace harrowmet
