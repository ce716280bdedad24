/*
 * Checks how ApplicationRegistry stores, finds, relocates, removes and classifies application
 * records. Tests either write rows through the storage and then load the registry, or register an
 * entry the fixture has put on disk, and afterwards read back records, lookups, icons and the last
 * error. Classification runs as jobs on a separate executor whose results return on the main one,
 * so a test has to settle the harness, or step both executors by hand, before it looks at a
 * result. Time comes from the harness clock and moves when a test advances it.
 */
#include "Application/Services/Discovery/ApplicationRegistry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "Storage/SQLite/SQLiteError.h"
#include "Storage/SQLite/StorageError.h"
#include "Support/RegistryTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;
using namespace std::chrono_literals;

const std::optional<std::string> none;
const std::optional<std::string> teamT = std::string("T");
const std::optional<std::string> teamU = std::string("U");

TEST(ApplicationRegistryLookups, TeamRules) {
    RegistryWorld w;
    w.h.run(w.storage.apps->upsert(AppIdentity("com.open"), std::string("Open"), std::nullopt));
    w.h.run(w.storage.apps->upsert(AppIdentity("com.team", teamT, std::nullopt), std::string("Team"), std::nullopt));
    w.h.run(w.registry->load());

    // strict is whether recordAuthorizedForBundle finds a record, lenient whether
    // recordMatchingBundle does.
    struct Row {
        std::string bundle;
        std::optional<std::string> requested;
        bool strict;
        bool lenient;
    };
    // A record without a team fits whatever team is requested. A record with team T fits both
    // lookups when T is requested, only the lenient one when no team is named, and neither when U
    // is requested. Bundle identifiers are compared with their case, so COM.OPEN does not find
    // com.open.
    const std::vector<Row> rows = {
        {"com.open", none, true, true},  {"com.open", teamT, true, true},  {"com.team", none, false, true},
        {"com.team", teamT, true, true}, {"com.team", teamU, false, false}, {"com.other", none, false, false},
        {"COM.OPEN", none, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(w.registry->recordAuthorizedForBundle(row.bundle, row.requested).has_value(), row.strict)
            << row.bundle << " " << row.requested.value_or("-");
        EXPECT_EQ(w.registry->recordMatchingBundle(row.bundle, row.requested).has_value(), row.lenient)
            << row.bundle << " " << row.requested.value_or("-");
    }
    // The identity carries the team that was asked for, not the one on record: asking for U gives
    // U although the stored row says T.
    EXPECT_EQ(w.registry->identityForBundle("com.team", none), AppIdentity("com.team"));
    EXPECT_EQ(w.registry->identityForBundle("com.team", teamT), AppIdentity("com.team", teamT, std::nullopt));
    EXPECT_EQ(w.registry->identityForBundle("com.team", teamU), AppIdentity("com.team", teamU, std::nullopt));

    // Two records of one bundle: the first in list order that fits the rule.
    w.h.run(w.storage.apps->upsert(AppIdentity("com.twin", teamU, std::nullopt), std::string("A twin"), std::nullopt));
    // The A and B in the names fix the list order, so a lookup without a team stops at the U
    // record, while one for T has to pass over it.
    w.h.run(w.storage.apps->upsert(AppIdentity("com.twin", teamT, std::nullopt), std::string("B twin"), std::nullopt));
    w.h.run(w.registry->load());
    EXPECT_EQ(w.registry->recordMatchingBundle("com.twin", none)->displayName, "A twin");
    EXPECT_EQ(w.registry->recordAuthorizedForBundle("com.twin", teamT)->displayName, "B twin");
    EXPECT_EQ(w.registry->record(AppIdentity("com.twin", teamT, std::nullopt))->displayName, "B twin");
}

TEST(ApplicationRegistryChanges, RegisteringTwiceKeepsTheRowAndTakesTheNewName) {
    RegistryWorld w;
    const auto entry = w.apps.entry("org.example.Editor", "Editor", "editor");
    auto first = w.registerAt(entry);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->identity(), AppIdentity("org.example.Editor"));
    EXPECT_EQ(w.registry->records().size(), 1u);

    // Without this step both registrations would carry the same time and the lastSeenAt comparison
    // would fail.
    w.h.clock.advance(10s);
    w.apps.entry("org.example.Editor", "Editor Pro", "editor");
    auto second = w.registerAt(entry);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id(), first->id());
    EXPECT_EQ(second->firstSeenAt(), first->firstSeenAt());
    EXPECT_GT(second->lastSeenAt, first->lastSeenAt);
    EXPECT_EQ(second->displayName, "Editor Pro");
    EXPECT_EQ(w.registry->records(), std::vector<AppRecord>{*second});
}

TEST(ApplicationRegistryChanges, FailuresLeaveRecordsAndSetLastError) {
    RegistryWorld w;
    CapturedLog log;
    // The script is executable but does not pass as an application. This failure has no storage
    // error behind it, hence the generic message key, unlike the next one.
    DesktopFixture::write(w.apps.root + "/bin/script", "#!/bin/sh\n", 0755);
    EXPECT_FALSE(w.registerAt(w.apps.root + "/bin/script"));
    ASSERT_TRUE(w.registry->lastError());
    EXPECT_EQ(w.registry->lastError()->messageKey, "error.generic");
    EXPECT_TRUE(log.contains(LogLevel::error, "Registering application failed"));
    EXPECT_TRUE(w.registry->records().empty());

    // An armed failure hits one call of the named repository method and is then spent, which is
    // why registering B below succeeds without any reset.
    w.repository->failures.failNext("upsert", std::make_exception_ptr(StorageError::query(SQLiteError(1, "x"))));
    EXPECT_FALSE(w.registerAt(w.apps.entry("org.example.A", "A", "a")));
    EXPECT_EQ(w.registry->lastError()->messageKey, "storage.error.query");

    auto kept = w.registerAt(w.apps.entry("org.example.B", "B", "b"));
    ASSERT_TRUE(kept);
    w.repository->failures.failNext("allRecords", std::make_exception_ptr(StorageError::query(SQLiteError(1, "x"))));
    // A failed load must keep the list already held; replacing it with an empty one would make B
    // vanish although its row is still stored.
    w.h.run(w.registry->load());
    EXPECT_TRUE(log.contains(LogLevel::error, "Loading applications failed"));
    EXPECT_EQ(w.registry->records().size(), 1u);

    w.repository->failures.failNext("deleteApp", std::make_exception_ptr(StorageError::query(SQLiteError(1, "x"))));
    // The row could not be deleted, so the record stays in memory too and the two keep agreeing.
    w.h.run(w.registry->remove(kept->identity()));
    EXPECT_TRUE(log.contains(LogLevel::error, "Removing application failed"));
    EXPECT_EQ(w.registry->records().size(), 1u);
}

TEST(ApplicationRegistryChanges, RelocationRemovalAndIcons) {
    RegistryWorld w;
    auto old = w.registerAt(w.apps.entry("org.example.Old", "Old", "old", false, "Icon=old-icon\n"));
    ASSERT_TRUE(old);
    EXPECT_EQ(w.registry->icon(*old), "old-icon");

    // Relocating adds a record for the new entry and leaves the old one alone, so two exist until
    // the caller removes the first.
    auto moved = w.h.run(w.registry->relocate(*old, w.apps.entry("org.example.New", "New", "new")));
    w.h.settle();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->identity(), AppIdentity("org.example.New"));
    EXPECT_TRUE(w.registry->record(old->identity()));  // until the caller removes it
    EXPECT_EQ(w.registry->records().size(), 2u);
    EXPECT_FALSE(w.h.run(w.registry->relocate(*old, w.apps.root + "/nothing-here")));

    // The icon of a missing file is the generic one, and stays until the application is removed.
    std::filesystem::remove(*moved->path);
    EXPECT_EQ(w.registry->icon(*moved), std::string(AppBundleInspector::genericIconName));
    w.apps.entry("org.example.New", "New", "new", false, "Icon=new-icon\n");
    // The file is back with a proper icon, yet the earlier answer is kept; removing the
    // application below is what clears it.
    EXPECT_EQ(w.registry->icon(*moved), std::string(AppBundleInspector::genericIconName));

    const int testsBefore = w.background.posted;
    w.h.run(w.registry->remove(moved->identity()));
    w.h.settle();
    EXPECT_FALSE(w.registry->record(moved->identity()));
    // The id may repeat, so a later firstSeenAt is the evidence that the row is new.
    w.h.clock.advance(5s);
    auto again = w.registerAt(*moved->path);
    ASSERT_TRUE(again);
    EXPECT_GT(again->firstSeenAt(), moved->firstSeenAt());  // a new row (SQLite may hand out the freed id again)
    EXPECT_EQ(w.registry->icon(*again), "new-icon");
    EXPECT_EQ(w.background.posted, testsBefore);  // its classification is reused
}

TEST(ApplicationRegistryClassification, BoundedWidthAndRecordsWithoutPath) {
    // The values fit half the argument with a floor of two: 12 gives 6, and 2 would give 1 but is
    // raised to 2.
    EXPECT_EQ(ApplicationRegistry::classificationWidth(12), 6u);
    EXPECT_EQ(ApplicationRegistry::classificationWidth(4), 2u);
    EXPECT_EQ(ApplicationRegistry::classificationWidth(3), 2u);
    EXPECT_EQ(ApplicationRegistry::classificationWidth(2), 2u);

    // Classification width three. The seven entries alternate, with the even-numbered ones set up
    // as platform programs.
    RegistryWorld w(3);
    for (int i = 0; i < 7; ++i)
        w.h.run(w.storage.apps->upsert(AppIdentity("org.example.App" + std::to_string(i)), std::nullopt,
                                       w.apps.entry("org.example.App" + std::to_string(i), "App", "app" + std::to_string(i), i % 2 == 0)));
    // An eighth record with nothing to inspect: it counts as not a platform program without a job,
    // so seven jobs are posted for eight records.
    w.h.run(w.storage.apps->upsert(AppIdentity("/no/path"), std::nullopt, std::nullopt));
    EXPECT_FALSE(w.registry->isAppleClassificationReady());
    w.h.run(w.registry->load());
    w.h.settle();

    EXPECT_TRUE(w.registry->isAppleClassificationReady());
    EXPECT_EQ(w.background.posted, 7);
    // Seven jobs in all, but no more than three waiting on the executor at one time.
    EXPECT_EQ(w.background.maximumQueued, 3);
    for (const auto& record : w.registry->records()) {
        if (!record.path) {
            EXPECT_EQ(w.registry->isApplePlatform(record), false);
            continue;
        }
        const bool even = (record.identity().bundleIdentifier().back() - '0') % 2 == 0;
        EXPECT_EQ(w.registry->isApplePlatform(record), even) << record.identity().bundleIdentifier();
    }
    // A later load with nothing new classifies nothing.
    w.h.run(w.registry->load());
    w.h.settle();
    EXPECT_EQ(w.background.posted, 7);
}

TEST(ApplicationRegistryClassification, ReadyAfterFiveSecondsThenResultsInBatches) {
    ServiceHarness h;
    DesktopFixture apps;
    ManualExecutor workers;  // tests wait here until the test lets them run
    auto storage = h.run(StorageStack::inMemory([&h] { return h.clock.currentDate(); }));
    auto registry = std::make_unique<ApplicationRegistry>(storage.apps, apps.inspector, h.main, h.clock, workers, 2);
    for (int i = 0; i < 4; ++i)
        h.run(storage.apps->upsert(AppIdentity("org.example.S" + std::to_string(i)), std::nullopt,
                                   apps.entry("org.example.S" + std::to_string(i), "S", "s" + std::to_string(i), true)));
    h.run(registry->load());
    h.settle();
    // Counts records with a known result, whether that result is true or false.
    auto classified = [&] {
        int count = 0;
        for (const auto& record : registry->records()) count += registry->isApplePlatform(record).has_value();
        return count;
    };

    // One result before the deadline goes straight in.
    workers.runOne();
    // The worker's result takes effect on the main executor, so it is not visible until that has
    // run too.
    h.main.runUntilIdle();
    EXPECT_EQ(classified(), 1);
    // Stops one millisecond short of the five seconds. The next step reaches them, and the
    // registry reports ready with three of four records still unclassified.
    h.clock.advance(4999ms, h.main);
    EXPECT_FALSE(registry->isAppleClassificationReady());
    h.clock.advance(1ms, h.main);
    EXPECT_TRUE(registry->isAppleClassificationReady());

    // Once ready, results wait until half a second has passed since the last publication.
    workers.runOne();
    h.main.runUntilIdle();
    EXPECT_EQ(classified(), 2);  // 5 s since the pass began: published at once
    workers.runOne();
    h.main.runUntilIdle();
    EXPECT_EQ(classified(), 2);  // held
    h.clock.advance(500ms, h.main);
    // The second result was published at 5 s, so the fourth, arriving at 5.5 s, meets the
    // half-second spacing and takes the held third one with it: 2 becomes 4.
    workers.runOne();
    h.main.runUntilIdle();
    EXPECT_EQ(classified(), 4);  // the held one and this one together, which also ends the pass

    // The registry goes first, while the executors and the clock it was given still exist;
    // settling then runs what its tasks left behind.
    registry.reset();
    h.settle();
}

TEST(ApplicationRegistryClassification, OneRecordOnDemand) {
    RegistryWorld w;
    auto record = w.registerAt(w.apps.entry("org.example.Sys", "Sys", "sys", true));
    ASSERT_TRUE(record);
    const int before = w.background.posted;
    EXPECT_TRUE(w.h.run(w.registry->classifiedApplePlatform(*record)));  // known from the pass after loading
    EXPECT_EQ(w.background.posted, before);
    const AppRecord pathless(99, AppIdentity("/bin/x"), std::nullopt, std::nullopt, Date{}, Date{});
    EXPECT_FALSE(w.h.run(w.registry->classifiedApplePlatform(pathless)));
    // Built by hand and not in the registry's list, so no pass has seen it. The first request
    // posts a job and the result is remembered; the final count of one extra job also shows that
    // the pathless record needed none.
    const AppRecord fresh(98, AppIdentity("/bin/y"), std::nullopt, w.apps.program("y", true), Date{}, Date{});
    EXPECT_EQ(w.registry->isApplePlatform(fresh), std::nullopt);
    EXPECT_TRUE(w.h.run(w.registry->classifiedApplePlatform(fresh)));
    EXPECT_EQ(w.registry->isApplePlatform(fresh), true);
    EXPECT_EQ(w.background.posted, before + 1);
}

}  // namespace
}  // namespace harrowmet
