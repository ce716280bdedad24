/*
 * Runs the activity repository against a real SQLite database and checks how events are stored,
 * folded into one row, filtered, ranked per bucket, removed, pruned and decoded. A test describes
 * its events as EventSpec values, turns them into ActivityEvent objects and appends them. It then
 * checks the result through the repository's own reads or by SQL on the same database, which can
 * also change rows without the repository being told. Most tests use an in-memory stack of their
 * own; those about reopening and page release use a file in a temporary folder. The filter's SQL
 * and the index of folded rows are also tested without a database.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "StackTestSupport.h"
#include "StorageTestSupport.h"
#include "Storage/Repositories/SQLiteActivityRepository.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {
namespace {

using testing::runTask;
using Kind = ActivityEvent::Kind;
using Outcome = ActivityEvent::Outcome;

// 1'700'000'400 is a multiple of 600: a ten-minute window starts there.
constexpr double windowStart = 1'700'000'400;

/// An allowed plain read by default: the event that folds.
struct EventSpec {
    // Ten seconds into the window, so that a test can add small offsets, or jump to windowStart +
    // 599, and still be in the same window.
    double time = windowStart + 10;
    Kind kind = Kind::fileAccess;
    std::string subject = "com.example.app";
    std::optional<std::string> team = "TEAM1";
    std::optional<std::string> governing;
    std::string target = "/home/me/notes.txt";
    std::optional<std::uint16_t> port;
    // Exactly read and nothing more: adding another operation to the set stops the event from
    // folding.
    std::optional<FileOperationSet> operations = FileOperationSet::read;
    Outcome outcome = Outcome::allowed;
    PolicySource source = PolicySource::app;
    std::optional<NetworkDirection> direction;
    std::int64_t occurrences = 1;
    bool isAppleTrusted = false;
    std::optional<std::string> executable = "/usr/bin/cat";
    std::optional<std::string> originBundle;
    std::vector<std::string> chain;

    // Builds a new event on each call, so the same spec serves both as the input to append and as
    // the expected value of a read.
    ActivityEvent make() const {
        return ActivityEvent(Date::fromSecondsSince1970(time), kind, subject, team, governing, target, port, operations,
                             outcome, source, direction, occurrences, isAppleTrusted, executable, originBundle, chain);
    }
    // Changes nothing but the time, so the copy keeps the rest of the fold key and can differ from
    // the original only by its window.
    EventSpec at(double t) const {
        EventSpec s = *this;
        s.time = t;
        return s;
    }
};

// Network events do not fold, so tests that need one row per event use this even when subject and
// time repeat. Fields not set here, such as team and executable, keep the EventSpec defaults.
EventSpec connection(std::string subject, double time, Outcome outcome = Outcome::allowed) {
    EventSpec s;
    s.kind = Kind::network;
    s.subject = std::move(subject);
    s.time = time;
    s.target = "example.com";
    s.port = 443;
    s.operations = std::nullopt;
    s.outcome = outcome;
    s.direction = NetworkDirection::outbound;
    return s;
}

class ActivityRepositoryTest : public ::testing::Test {
protected:
    // Must be declared before the reference below, which is bound to an object that this stack
    // owns.
    StorageStack stack = runTask(StorageStack::inMemory(Date::now));
    ActivityRepository& activity = *stack.activity;

    // Passes all specs in a single repository call, so one call here is one batch. Tests of
    // atomicity and of folding across batches depend on that.
    void append(const std::vector<EventSpec>& specs) {
        std::vector<ActivityEvent> events;
        for (const auto& s : specs) events.push_back(s.make());
        runTask(activity.append(std::move(events)));
    }
    // Newest first, with no limit, since a negative limit means every row.
    std::vector<ActivityEvent> all() { return runTask(activity.recent(-1, ActivityFilter::all())); }
    std::int64_t count(ActivityFilter filter = ActivityFilter::all()) { return runTask(activity.count(filter)); }
    // Runs SQL directly on the repository's database. The repository does not learn of the change,
    // so its memory of which rows hold folded reads can be out of date afterwards.
    void exec(const std::string& sql, SQLiteConnection::Parameters parameters = {}) {
        runTask(stack.database->run(sql, std::move(parameters)));
    }
    // Lists subjects in id order, which is insertion order here, unlike all(), which sorts by
    // time. The explicit size_t selects the column by index; rows can be read by column name as
    // well.
    std::vector<std::string> subjects() {
        return runTask(stack.database->query("SELECT subject_id FROM activity_events ORDER BY id", {},
                                             [](const SQLiteRow& row) { return *row[std::size_t{0}].string(); }));
    }
};

// One event fills every optional field and the other leaves them empty, so a column that is
// swapped, dropped or given a default shows up as an inequality. The quarter second has an exact
// binary form and must survive storage unchanged.
TEST_F(ActivityRepositoryTest, eventsRoundTripWithEveryFieldPresentOrAbsent) {
    EventSpec full = connection("com.example.browser", windowStart + 0.25, Outcome::partiallyAllowed);
    full.team = "TEAM2";
    full.governing = "com.example.suite";
    full.operations = FileOperationSet::read | FileOperationSet::execute;
    full.source = PolicySource::forced;
    full.direction = NetworkDirection::inbound;
    full.occurrences = 7;
    full.isAppleTrusted = true;
    full.executable = "/opt/browser/helper";
    full.originBundle = "/opt/browser";
    full.chain = {"/opt/browser/helper", "/opt/browser/main"};
    EventSpec bare;
    bare.kind = Kind::processLaunch;
    bare.team = std::nullopt;
    bare.operations = std::nullopt;
    bare.outcome = Outcome::asked;
    bare.source = PolicySource::external;
    bare.executable = std::nullopt;
    append({full, bare});
    // The later event comes first: bare is at windowStart + 10, full at windowStart + 0.25.
    EXPECT_EQ(all(), (std::vector<ActivityEvent>{bare.make(), full.make()}));
    // No chain is stored as NULL; a chain as its JSON text.
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(runTask(stack.database->scalar("SELECT COUNT(*) FROM activity_events WHERE chain_json IS NULL", {})),
              SQLiteValue(1));
}

// With the table gone, any statement on it fails, so an empty append can succeed only by returning
// without one. The second append proves that the drop took effect.
TEST_F(ActivityRepositoryTest, appendOfNothingTouchesNoTable) {
    exec("DROP TABLE activity_events");
    EXPECT_NO_THROW(runTask(activity.append({})));
    EXPECT_THROW(append({EventSpec()}), SQLiteError);
}

// The trigger refuses only the third event, when two good ones have gone before it in the same
// batch. A count of 0 shows that those two were rolled back with it.
TEST_F(ActivityRepositoryTest, aFailingEventStoresNoneOfItsBatch) {
    exec("CREATE TRIGGER refuse BEFORE INSERT ON activity_events WHEN NEW.target = 'boom' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EventSpec boom = connection("com.example.app", windowStart);
    boom.target = "boom";
    EXPECT_THROW(append({EventSpec(), connection("a", windowStart), boom}), SQLiteError);
    EXPECT_EQ(count(), 0);
}

// Within one batch the second read must find a row that is not yet committed; across two batches
// it must find the row of an earlier call. Both ways have to give 3 + 2 = 5 occurrences.
TEST_F(ActivityRepositoryTest, repeatedReadsFoldWithinOneWindowInOneBatchOrSeveral) {
    for (bool oneBatch : {true, false}) {
        SCOPED_TRACE(oneBatch ? "one batch" : "two batches");
        // In the second round this also removes the row that the repository last folded into. The
        // append must notice that the row is gone and insert a new one, or the read would be lost.
        exec("DELETE FROM activity_events");
        EventSpec first;
        first.occurrences = 3;
        // 599 is the last whole second of the window; windowStart + 600 would open the next one.
        EventSpec second = first.at(windowStart + 599);
        second.occurrences = 2;
        if (oneBatch) {
            append({first, second});
        } else {
            append({first});
            append({second});
        }
        const auto events = all();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].occurrences(), 5);
        EXPECT_EQ(events[0].timestamp(), Date::fromSecondsSince1970(windowStart + 599));
    }
}

// The second read is older than the first, so simply overwriting the time would move the row back
// from +300 to +100.
TEST_F(ActivityRepositoryTest, aFoldKeepsTheLaterTimeStampWhateverTheOrder) {
    append({EventSpec().at(windowStart + 300), EventSpec().at(windowStart + 100)});
    const auto events = all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].timestamp(), Date::fromSecondsSince1970(windowStart + 300));
}

// Windows lie at fixed multiples of 600 seconds and are not measured from the first read. Divided
// by 600 the two times fall just below 2833334 and exactly on it, so they get separate rows though
// only a millisecond apart.
TEST_F(ActivityRepositoryTest, readsOnEitherSideOfAWindowBoundaryStayApart) {
    append({EventSpec().at(windowStart - 0.001), EventSpec().at(windowStart)});
    EXPECT_EQ(count(), 2);
}

TEST_F(ActivityRepositoryTest, onlyAllowedPlainReadsOfOneKeyFold) {
    // Starts from the foldable default and applies one change, so that change alone explains why a
    // case does not fold.
    auto variant = [](auto change) {
        EventSpec s;
        change(s);
        return s;
    };
    const std::vector<std::pair<const char*, EventSpec>> cases = {
        {"blocked read", variant([](EventSpec& s) { s.outcome = Outcome::blocked; })},
        {"read and write", variant([](EventSpec& s) { s.operations = FileOperationSet::read | FileOperationSet::modify; })},
        {"network event", connection("com.example.app", windowStart + 10)},
        {"trusted platform read", variant([](EventSpec& s) { s.isAppleTrusted = true; })},
    };
    // Both events of a pair are equal except for one second, well inside the window. Two rows
    // therefore mean that this kind of event does not fold even with its own repetition.
    for (const auto& [name, shape] : cases) {
        SCOPED_TRACE(name);
        exec("DELETE FROM activity_events");
        append({shape, shape.at(shape.time + 1)});
        EXPECT_EQ(count(), 2);
    }
    // Reads that differ in any part of the key get rows of their own.
    const std::vector<std::pair<const char*, EventSpec>> differing = {
        {"target", variant([](EventSpec& s) { s.target = "/home/me/other.txt"; })},
        {"team", variant([](EventSpec& s) { s.team = std::nullopt; })},
        {"governing", variant([](EventSpec& s) { s.governing = "com.example.suite"; })},
        {"source", variant([](EventSpec& s) { s.source = PolicySource::global; })},
        {"executable", variant([](EventSpec& s) { s.executable = "/usr/bin/less"; })},
        {"origin", variant([](EventSpec& s) { s.originBundle = "/opt/app"; })},
        {"chain", variant([](EventSpec& s) { s.chain = {"/usr/bin/cat", "/bin/sh"}; })},
    };
    // Both events would fold if taken alone and have the same time, so the one differing field is
    // all that keeps them apart.
    for (const auto& [name, shape] : differing) {
        SCOPED_TRACE(name);
        exec("DELETE FROM activity_events");
        append({EventSpec(), shape});
        EXPECT_EQ(count(), 2);
    }
}

TEST_F(ActivityRepositoryTest, twoSpellingsOfOneNameFoldIntoARowEach) {
    // NFC and NFD of "café": two different files on Linux, so two rows, each counting its own reads.
    EventSpec composed;
    // Here the last letter is one code point, in UTF-8 the bytes c3 a9. The other spelling is a
    // plain e followed by a combining accent, 65 cc 81. Keys compare as bytes, so any
    // normalisation on the way to the database would merge the two rows.
    composed.target = "/home/me/caf\u00e9.txt";
    EventSpec decomposed;
    decomposed.target = "/home/me/cafe\u0301.txt";
    // Alternates the spellings over six batches, all in one window: composed for i = 0, 2, 4 and
    // decomposed for 1, 3, 5, hence three occurrences each.
    for (int i = 0; i < 6; ++i) append({(i % 2 ? decomposed : composed).at(windowStart + 10 + i)});
    const auto events = all();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) EXPECT_EQ(event.occurrences(), 3) << event.target();
}

// SQLite turns an integer sum that overflows into a floating-point value. The fold must clamp
// instead, so that the column stays an integer and the count stays exact.
TEST_F(ActivityRepositoryTest, foldedOccurrencesSaturateAtTheLargestCount) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::int64_t first, second, expected;
    };
    // The second case would reach largest + 4 and stays at largest; the fourth would reach
    // smallest - 4 and stays at smallest. The first lands exactly on the bound without passing it.
    const Case cases[] = {
        {"up to the bound", largest - 1, 1, largest},
        {"past the bound", largest - 1, 5, largest},
        {"at the bound", largest, largest, largest},
        {"down past the lower bound", smallest + 1, -5, smallest},
        {"ordinary", 2, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM activity_events");
        EventSpec first;
        first.occurrences = c.first;
        EventSpec second = first.at(windowStart + 20);
        second.occurrences = c.second;
        append({first, second});
        const auto events = all();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].occurrences(), c.expected);
        // Folding in the database and absorbing() in memory must give the same count, so a change
        // to the arithmetic of one has to be made in the other.
        EXPECT_EQ(events[0].occurrences(), first.make().absorbing(second.make()).occurrences());
        // The value alone could hide a conversion to floating point, so the storage type is
        // checked too.
        EXPECT_EQ(runTask(stack.database->scalar("SELECT typeof(occurrences) FROM activity_events", {})),
                  SQLiteValue("integer"));
    }
}

// The count is 2 and not 3: the first read left with its row, the second starts a new row and the
// third folds into that one.
TEST_F(ActivityRepositoryTest, afterItsRowWentTheNextReadStartsANewRow) {
    append({EventSpec()});
    EXPECT_EQ(runTask(activity.remove("com.example.app")), 1);
    append({EventSpec().at(windowStart + 20)});
    append({EventSpec().at(windowStart + 30)});
    const auto events = all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].occurrences(), 2);
}

// Folding by remembered row id alone would add the third event to the row for other.txt and leave
// one row with two occurrences. The row has to match the key as well, so two rows with one
// occurrence each are expected.
TEST_F(ActivityRepositoryTest, aRemovedRowsIdGivenToAnotherRowIsNotFoldedInto) {
    append({EventSpec()});
    // Another event takes the same row id (SQLite reuses the highest id once it is free).
    exec("DELETE FROM activity_events");
    EventSpec other = EventSpec();
    other.target = "/home/me/other.txt";
    append({other});
    append({EventSpec().at(windowStart + 20)});
    EXPECT_EQ(count(), 2);
    for (const auto& event : all()) EXPECT_EQ(event.occurrences(), 1);
}

// A second repository on the same database stands for the restart. What it folds into is known
// only from its own appends, so its first read gets a new row although a matching one exists, and
// its second read joins that new row.
TEST_F(ActivityRepositoryTest, aRestartForgetsWhichRowsHoldFoldedReads) {
    append({EventSpec()});
    SQLiteActivityRepository restarted(stack.database);
    runTask(restarted.append({EventSpec().at(windowStart + 20).make()}));
    runTask(restarted.append({EventSpec().at(windowStart + 30).make()}));
    const auto events = all();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].occurrences(), 2);  // the restarted repository's own row
    EXPECT_EQ(events[1].occurrences(), 1);
}

TEST_F(ActivityRepositoryTest, aChainThatCannotBeWrittenIsStoredEmpty) {
    EventSpec shape = connection("com.example.app", windowStart);
    // The byte ff cannot occur in UTF-8 text, so this path has no JSON form. The event is still
    // stored; its chain becomes an empty list, which in the table differs from the NULL of an
    // event without a chain.
    shape.chain = {"/opt/\xff"};
    append({shape});
    EXPECT_EQ(runTask(stack.database->scalar("SELECT chain_json FROM activity_events", {})), SQLiteValue("[]"));
    EXPECT_TRUE(all().at(0).chain().empty());
}

// Conditions come in the fixed order kind, outcome, subject, and an unset one adds neither text
// nor a parameter. Placeholders are matched by position, so text and parameters must be built in
// the same order. The leading space lets the clause follow a statement directly.
TEST(ActivityFilterTest, whereClauseBindsTheConditionsInOrder) {
    EXPECT_EQ(ActivityFilter::all().whereClause().sql, "");
    EXPECT_TRUE(ActivityFilter::all().whereClause().parameters.empty());
    const auto kindAndSubject = ActivityFilter{Kind::fileAccess, std::nullopt, "com.a"}.whereClause();
    EXPECT_EQ(kindAndSubject.sql, " WHERE kind = ? AND subject_id = ?");
    EXPECT_EQ(kindAndSubject.parameters, (std::vector<SQLiteValue>{"fileAccess", "com.a"}));
    const auto every = ActivityFilter{Kind::network, Outcome::blocked, "x"}.whereClause();
    EXPECT_EQ(every.sql, " WHERE kind = ? AND outcome = ? AND subject_id = ?");
    EXPECT_EQ(every.parameters, (std::vector<SQLiteValue>{"network", "blocked", "x"}));
    // Equal filters must hash alike, or a hashed container could not find an entry by an equal
    // key.
    EXPECT_EQ(std::hash<ActivityFilter>{}(ActivityFilter{Kind::network, std::nullopt, "x"}),
              std::hash<ActivityFilter>{}(ActivityFilter{Kind::network, std::nullopt, "x"}));
    EXPECT_NE((ActivityFilter{Kind::network, std::nullopt, std::nullopt}), ActivityFilter::all());
}

TEST_F(ActivityRepositoryTest, recentOrdersByTimeThenIdAndHonoursLimitAndFilter) {
    append({connection("a", 100), connection("b", 300), connection("a", 200, Outcome::blocked), connection("c", 300),
            EventSpec().at(50)});
    // The events at 300 fill the limit of 2, so the blocked one at 200 is cut off although it was
    // inserted between them.
    const auto newest = runTask(activity.recent(2, ActivityFilter::all()));
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].subjectIdentifier(), "c");  // equal times: the higher id first
    EXPECT_EQ(newest[1].subjectIdentifier(), "b");
    EXPECT_EQ(all().size(), 5u);  // a negative limit takes every row
    const auto blockedOfA = runTask(activity.recent(10, ActivityFilter{Kind::network, Outcome::blocked, "a"}));
    ASSERT_EQ(blockedOfA.size(), 1u);
    EXPECT_EQ(blockedOfA[0].timestamp(), Date::fromSecondsSince1970(200));
    EXPECT_EQ(count(ActivityFilter{Kind::network, std::nullopt, std::nullopt}), 4);
    // Subject a has two rows, but the one at 200 is blocked, which leaves the one at 100.
    EXPECT_EQ(count(ActivityFilter{std::nullopt, Outcome::allowed, "a"}), 1);
    // Subjects are compared with regard to case.
    EXPECT_EQ(count(ActivityFilter{std::nullopt, std::nullopt, "A"}), 0);
}

// A bucket is a subject, a kind and whether the outcome is exactly allowed, so blocked and asked
// share one. The events at 1 and 2 form the first bucket, 3 and 4 the second, and 5 the third.
TEST_F(ActivityRepositoryTest, bucketsSplitAllowedFromTheRest) {
    // Oldest first; ids grow in this order.
    append({connection("a", 1), connection("a", 2), connection("a", 3, Outcome::blocked),
            connection("a", 4, Outcome::asked), EventSpec().at(5)});
    auto times = [](const std::vector<ActivityEvent>& events) {
        std::vector<double> out;
        for (const auto& e : events) out.push_back(e.timestamp().secondsSince1970);
        return out;
    };
    // One per bucket (0 counts as 1): allowed network, not-allowed network, allowed file access.
    EXPECT_EQ(times(runTask(activity.recentPerBucket(0, 100))), (std::vector<double>{5, 4, 2}));
    EXPECT_EQ(times(runTask(activity.recentPerBucket(2, 100))), (std::vector<double>{5, 4, 3, 2, 1}));
    // The limit applies after the choice per bucket: one per bucket gives 5, 4 and 2, and the
    // limit then cuts off the 2.
    EXPECT_EQ(times(runTask(activity.recentPerBucket(1, 2))), (std::vector<double>{5, 4}));
    EXPECT_TRUE(runTask(SQLiteActivityRepository(stack.database).recentPerBucket(1, 0)).empty());
}

TEST_F(ActivityRepositoryTest, perBucketReadAgreesWithTheWindowFunctionStatement) {
    // Times that disagree with insertion order, repeated times, many buckets of uneven size; each
    // event has a target of its own to tell them apart.
    std::mt19937 random(7);
    // The generator has a fixed seed, so a failure can be reproduced by running the test again.
    std::vector<EventSpec> specs;
    const Outcome outcomes[] = {Outcome::allowed, Outcome::blocked, Outcome::asked, Outcome::partiallyAllowed};
    for (int i = 0; i < 600; ++i) {
        // The number in the subject is a product of two draws and is 0 in a third of all
        // combinations, which makes some buckets much larger than others. With 500 possible times
        // for 600 events, repeated times are certain, so the tie-break by id is tested as well.
        EventSpec s = connection("com.vendor" + std::to_string(random() % 9 * (random() % 4)),
                                 static_cast<double>(random() % 500), outcomes[random() % 4]);
        if (random() % 3 == 0) s.kind = Kind::processLaunch;
        s.target = std::to_string(i);
        specs.push_back(s);
    }
    append(specs);
    // Ranks rows by id within a bucket but sorts the result by time, two orders that disagree in
    // this data. The comparison with 'allowed' reduces the four outcomes to two groups.
    const char* reference =
        "SELECT * FROM (\n"
        "    SELECT *, ROW_NUMBER() OVER (\n"
        "        PARTITION BY subject_id, kind, (outcome = 'allowed') ORDER BY id DESC\n"
        "    ) AS position FROM activity_events\n"
        ") WHERE position <= ? ORDER BY timestamp DESC, id DESC LIMIT ?";
    // Few dropped rows, few kept rows, none dropped, and limits below and above the kept count.
    for (auto [perBucket, limit] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 1000}, {1, 1000}, {3, 50}, {20, 1000}, {40, -1}, {40, 10}, {1000, 100}, {1000, -1}}) {
        SCOPED_TRACE(std::to_string(perBucket) + " per bucket, limit " + std::to_string(limit));
        // The repository reads 0 per bucket as 1, while this statement would return nothing for 0,
        // so the value is raised here.
        const auto expected = runTask(stack.database->query(reference, {std::max<std::int64_t>(perBucket, 1), limit},
                                                            [](const SQLiteRow& row) { return *row["target"].string(); }));
        std::vector<std::string> actual;
        for (const auto& event : runTask(activity.recentPerBucket(perBucket, limit))) actual.push_back(event.target());
        // Compares whole lists, so order and choice of rows must both agree; the next check rules
        // out two empty lists passing as equal.
        EXPECT_EQ(actual, expected);
        EXPECT_FALSE(actual.empty());
    }
}

// The key is plain text, although it contains characters that are wildcards in a LIKE pattern. As
// a pattern, a_b would also match axb and, because LIKE ignores ASCII case, A_B.
TEST_F(ActivityRepositoryTest, removeTakesExactlyTheSubjectAndItsDottedChildren) {
    const std::vector<std::string> stored = {"a_b",  "a_b.helper", "a_b.x.y", "a_b.", "axb",  "A_B", "A_B.helper",
                                             "a_bc", "a_b_c",      "a_b%",    "a_",   "a%b",  "ab", "a_b/x"};
    for (const auto& subject : stored) append({connection(subject, 1)});
    // The exact name, a_b.helper, a_b.x.y and a_b. with nothing after the dot. Names such as a_bc
    // or a_b/x continue without a dot and stay.
    EXPECT_EQ(runTask(activity.remove("a_b")), 4);
    EXPECT_EQ(subjects(), (std::vector<std::string>{"axb", "A_B", "A_B.helper", "a_bc", "a_b_c", "a_b%", "a_", "a%b",
                                                    "ab", "a_b/x"}));
    EXPECT_EQ(runTask(activity.remove("a%")), 0);
    EXPECT_EQ(runTask(activity.remove("a")), 0);  // "a_" and "ab" merely start with the same letter
    EXPECT_EQ(runTask(activity.remove("a_")), 1);
    // The explicit length of 5 keeps the NUL byte. If the key were cut there, it would become ab
    // and delete that row.
    EXPECT_EQ(runTask(activity.remove(std::string("ab\0.x", 5))), 0);  // "ab" is not that subject
    EXPECT_EQ(count(), 9);
}

TEST_F(ActivityRepositoryTest, aNulByteInAKeyIsPartOfIt) {
    // The length is given because a C string would end at the NUL and leave just a.
    const std::string withNul("a\0b", 3);
    for (const std::string& subject : {std::string("a"), withNul, std::string("a.child"), withNul + ".child"})
        append({connection(subject, 1)});
    EXPECT_EQ(runTask(activity.remove(withNul)), 2);
    EXPECT_EQ(subjects(), (std::vector<std::string>{"a", "a.child"}));
    EXPECT_EQ(count(ActivityFilter{std::nullopt, std::nullopt, withNul}), 0);
    EXPECT_EQ(count(ActivityFilter{std::nullopt, std::nullopt, std::string("a")}), 1);

    // Folding tells the two targets apart too.
    EventSpec plain;
    plain.target = "/tmp/a";
    EventSpec nul = plain;
    nul.target = std::string("/tmp/a\0b", 8);
    exec("DELETE FROM activity_events");
    // All four reads are in one window and the targets alternate. Cutting a target at its NUL
    // would give one row with four occurrences instead of two rows with two. The last read is of
    // the target with the NUL, so that row comes first.
    append({plain, nul, plain.at(windowStart + 20), nul.at(windowStart + 30)});
    const auto events = all();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target(), nul.target);
    EXPECT_EQ(events[0].occurrences(), 2);
    EXPECT_EQ(events[1].target(), plain.target);
    EXPECT_EQ(events[1].occurrences(), 2);
}

TEST_F(ActivityRepositoryTest, pruneByAgeAndByRank) {
    append({connection("a", 10), connection("a", 20), connection("a", 5, Outcome::blocked), connection("b", 30),
            EventSpec().at(1)});
    // The event at exactly 10 stays, because the cutoff itself is not included.
    EXPECT_EQ(runTask(activity.prune(Date::fromSecondsSince1970(10))), 2);  // strictly older: 5 and 1
    EXPECT_EQ(count(), 3);

    exec("DELETE FROM activity_events");
    // Ids grow in list order; "newest" is the highest id even where the time stamp says otherwise.
    append({connection("a", 50), connection("a", 40), connection("a", 30), connection("b", 10),
            connection("a", 1, Outcome::blocked)});
    EXPECT_EQ(runTask(activity.pruneKeepingNewest(10)), 0);
    // The allowed bucket of a was inserted as 50, 40, 30. Keeping the two highest ids drops 50,
    // the row with the latest time.
    EXPECT_EQ(runTask(activity.pruneKeepingNewestPerBucket(2)), 1);  // the oldest insert of a's allowed bucket
    EXPECT_EQ(subjects().size(), 4u);
    EXPECT_EQ(runTask(activity.recent(1, ActivityFilter{std::nullopt, Outcome::allowed, "a"})).at(0).timestamp(),
              Date::fromSecondsSince1970(40));
    // The allowed bucket of a still holds 40 and 30, and 40 has the lower id. The other two
    // buckets have one row each and lose nothing.
    EXPECT_EQ(runTask(activity.pruneKeepingNewestPerBucket(0)), 1);  // 0 keeps one per bucket
    EXPECT_EQ(runTask(activity.pruneKeepingNewest(0)), 2);           // 0 keeps one row: the last inserted
    const auto left = all();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].outcome(), Outcome::blocked);
    // Keeping one row when one is left removes nothing, so pruning with 0 does not empty the
    // table.
    EXPECT_EQ(runTask(activity.pruneKeepingNewest(0)), 0);
}

// The assignment is SQL text that goes straight into the SET part of an UPDATE.
struct CorruptColumn {
    const char* name;
    const char* assignment;
};

// Only one of the two rows is damaged, yet the read must fail instead of returning the good row
// alone. Both ways of reading are tried and must report the same error.
TEST_F(ActivityRepositoryTest, anUnreadableRequiredColumnFailsTheWholeRead) {
    append({connection("a", 1), connection("b", 2)});
    const CorruptColumn cases[] = {
        {"unknown kind", "kind = 'telepathy'"},     {"kind that is no text", "kind = x'6e6574776f726b'"},
        {"unknown outcome", "outcome = 'maybe'"},   {"unknown source", "source = 'rumour'"},
        {"time stamp as text", "timestamp = 'soon'"}, {"subject as blob", "subject_id = x'61'"},
        {"target as blob", "target = x'61'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The savepoint lets every case start from two good rows.
        runTask(stack.database->execute("SAVEPOINT corrupt;"));
        exec(std::string("UPDATE activity_events SET ") + c.assignment + " WHERE subject_id = 'a'");
        for (int read = 0; read < 2; ++read) {
            try {
                if (read == 0)
                    runTask(activity.recent(10, ActivityFilter::all()));
                else
                    runTask(activity.recentPerBucket(5, 10));
                // Does not end the test, so the rollback below still runs and the next case starts
                // clean.
                ADD_FAILURE() << "read a corrupt row";
            } catch (const StorageError& e) {
                EXPECT_EQ(e.kind(), StorageError::Case::decodingFailed);
                EXPECT_EQ(e.entity(), "activity_events");
                ASSERT_NE(e.underlyingAs<DecodeError>(), nullptr);
                EXPECT_EQ(e.underlyingAs<DecodeError>()->kind, DecodeErrorKind::valueNotFound);
            }
        }
        // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE closes it.
        runTask(stack.database->execute("ROLLBACK TO corrupt; RELEASE corrupt;"));
    }
    EXPECT_EQ(all().size(), 2u);
}

TEST_F(ActivityRepositoryTest, unreadableOptionalColumnsReadAsAbsentOrDefault) {
    append({connection("a", 1)});
    // Overwrites columns whose bad values must not make the row unreadable. The operations value
    // 257 is 256 + 1 and must come back as read alone, so the bit beyond the known range is
    // ignored.
    exec("UPDATE activity_events SET port = 70000, operations = 257, direction = 'sideways', occurrences = 'many', "
         "is_system = 5, chain_json = 'not json', executable = x'61', subject_team = 3, governing_id = NULL");
    const ActivityEvent event = all().at(0);
    EXPECT_EQ(event.port(), 4464);  // the low 16 bits
    EXPECT_EQ(event.operations(), FileOperationSet::read);
    EXPECT_EQ(event.direction(), std::nullopt);
    // An unreadable count falls back to 1, since the row stands for at least one event.
    EXPECT_EQ(event.occurrences(), 1);
    EXPECT_TRUE(event.isAppleTrusted());
    EXPECT_TRUE(event.chain().empty());
    EXPECT_EQ(event.executable(), std::nullopt);
    EXPECT_EQ(event.subjectTeamIdentifier(), "3");  // a text column keeps the number as text
    // JSON allows a slash to be escaped, so the chain must decode to a plain path. A port that is
    // no number reads as absent, whereas the number 70000 above was cut to 16 bits.
    exec("UPDATE activity_events SET timestamp = 12, chain_json = '[\"\\/bin\\/sh\"]', port = 'x', is_system = 0");
    const ActivityEvent again = all().at(0);
    EXPECT_EQ(again.timestamp(), Date::fromSecondsSince1970(12));
    EXPECT_EQ(again.chain(), (std::vector<std::string>{"/bin/sh"}));
    EXPECT_EQ(again.port(), std::nullopt);
    EXPECT_FALSE(again.isAppleTrusted());
}

// The index maps a fold key to its row id and is bounded in two ways: a newer window discards the
// entries of earlier ones, and adding to a full index clears it first. Forgetting an entry costs
// only an extra row.
TEST(FoldRowIndexTest, aLaterWindowDropsEarlierOnesAndAFullIndexStartsOver) {
    auto key = [](std::string target, std::int64_t window) {
        return ActivityFolding::Key{"s", std::nullopt, std::nullopt, std::move(target), PolicySource::app,
                                    std::nullopt, std::nullopt, {}, window};
    };
    FoldRowIndex index;
    index.remember(1, key("x", 10));
    index.remember(2, key("y", 9));  // an older window is still taken
    // The same key again replaces its row id, so 3 is found and not 1.
    index.remember(3, key("x", 10));
    EXPECT_EQ(index.row(key("x", 10)), 3);
    EXPECT_EQ(index.row(key("y", 9)), 2);
    index.remember(4, key("z", 11));
    EXPECT_EQ(index.row(key("x", 10)), std::nullopt);
    EXPECT_EQ(index.row(key("y", 9)), std::nullopt);
    EXPECT_EQ(index.count(), 1u);

    // Starts at 1 because the key z already takes one place; the loop fills exactly the rest.
    for (std::size_t i = 1; i < FoldRowIndex::capacity; ++i) index.remember(10 + i, key(std::to_string(i), 11));
    EXPECT_EQ(index.count(), FoldRowIndex::capacity);
    index.remember(99, key("last", 11));
    EXPECT_EQ(index.count(), 1u);
    EXPECT_EQ(index.row(key("last", 11)), 99);
}

/// A database file, as the application opens it, for what only files do: incremental vacuum and
/// a restart.
class ActivityFileTest : public ::testing::Test {
protected:
    // Declared before the path, which is built from it.
    testing::TemporaryFolder folder;
    std::filesystem::path path = folder / "harrowmet.sqlite";

    // Each call opens a new stack on the same file, which is how a test restarts the store.
    StorageStack open() { return runTask(StorageStack::open(path)); }
    static std::int64_t pragma(StorageStack& stack, const char* name) {
        return *runTask(stack.database->scalar(std::string("PRAGMA ") + name + ";", {})).int64();
    }
};

TEST_F(ActivityFileTest, foldingStartsAfreshAfterTheStoreIsOpenedAgain) {
    {
        // The inner scope ends this stack before the file is opened again. Its two reads fold into
        // one row, and the two after reopening fold into another, though all four are in the same
        // window.
        StorageStack stack = open();
        runTask(stack.activity->append({EventSpec().make()}));
        runTask(stack.activity->append({EventSpec().at(windowStart + 1).make()}));
    }
    StorageStack stack = open();
    runTask(stack.activity->append({EventSpec().at(windowStart + 2).make()}));
    runTask(stack.activity->append({EventSpec().at(windowStart + 3).make()}));
    const auto events = runTask(stack.activity->recent(-1, ActivityFilter::all()));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].occurrences(), 2);
    EXPECT_EQ(events[1].occurrences(), 2);
}

TEST_F(ActivityFileTest, everyDeletionGivesItsPagesBack) {
    StorageStack stack = open();
    // Mode 2 is incremental: deleted pages wait on the free list until a vacuum step is requested,
    // so the deletions below have to request it themselves.
    ASSERT_EQ(pragma(stack, "auto_vacuum"), 2);
    const std::pair<const char*, std::function<Task<std::int64_t>(ActivityRepository&)>> deletions[] = {
        {"prune by age", [](ActivityRepository& r) { return r.prune(Date::fromSecondsSince1970(windowStart + 300)); }},
        {"keep newest per bucket", [](ActivityRepository& r) { return r.pruneKeepingNewestPerBucket(50); }},
        {"keep newest", [](ActivityRepository& r) { return r.pruneKeepingNewest(50); }},
        {"remove subject", [](ActivityRepository& r) { return r.remove("com.example.bulky"); }},
    };
    for (const auto& [name, deletion] : deletions) {
        SCOPED_TRACE(name);
        std::vector<ActivityEvent> events;
        for (int i = 0; i < 400; ++i) {
            // Times run from windowStart to windowStart + 399, so pruning by age removes 300 of
            // the 400 rows and the other deletions 350 or 400. All exceed the 250 asked for below.
            EventSpec s = connection("com.example.bulky", windowStart + i);
            // The long target makes the rows fill many pages, so the drop in file size is clear.
            s.target = std::string(2000, 'x') + std::to_string(i);
            events.push_back(s.make());
        }
        runTask(stack.activity->append(std::move(events)));
        const std::int64_t pagesBefore = pragma(stack, "page_count");
        EXPECT_GT(runTask(deletion(*stack.activity)), 250);
        // An empty free list together with a smaller page count shows that the pages left the file
        // and were not just marked as reusable.
        EXPECT_EQ(pragma(stack, "freelist_count"), 0);
        EXPECT_LT(pragma(stack, "page_count"), pagesBefore / 2);
        // A plain DELETE does not shrink the file in this mode, so the vacuum is requested by hand
        // before the next case measures its own page count.
        runTask(stack.database->run("DELETE FROM activity_events", {}));
        runTask(stack.database->execute("PRAGMA incremental_vacuum;"));
    }
}

}  // namespace
}  // namespace harrowmet
