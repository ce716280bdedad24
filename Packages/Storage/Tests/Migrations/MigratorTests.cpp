/*
 * Checks how Migrator brings a SQLite database up to the schema and what the finished schema then
 * enforces. Most tests follow one path: build a database at some stored version from a prefix of
 * the real migrations or from hand-made ones, run the migrator, then read back user_version,
 * sqlite_master or the rows. Fixture tests have a new in-memory connection each, so they share no
 * state; the two-connection test needs a real file instead. The constraint tests at the end start
 * from a fully migrated database and look at SQLite's result codes and cascades.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include "Storage/Migrations/Migrator.h"
#include "Storage/Migrations/Schema.h"
#include "AsyncTestSupport.h"
#include "Storage/SQLite/SQLiteDatabase.h"
#include "Storage/SQLite/StorageError.h"
#include "StorageTestSupport.h"

namespace harrowmet {
namespace {

// Builds the state of an older database: with 3 it returns versions 1, 2 and 3, so migrating with
// the result stops there and a later run with the full list has to carry on from 3.
std::vector<Migration> migrationsUpTo(std::int32_t version) {
    std::vector<Migration> out;
    for (const auto& m : Schema::migrations())
        if (m.version <= version) out.push_back(m);
    return out;
}

// Names come back as a set, so comparisons don't depend on creation order. The filter drops
// SQLite's own entries, such as the automatic indexes behind UNIQUE constraints, which no
// migration names.
std::set<std::string> schemaNames(SQLiteConnection& db, const std::string& type) {
    auto names = db.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", {type},
                          [](const SQLiteRow& r) { return *r[std::size_t{0}].string(); });
    return {names.begin(), names.end()};
}

std::set<std::string> columnsOf(SQLiteConnection& db, const std::string& table) {
    auto names = db.query("SELECT name FROM pragma_table_info(?)", {table},
                          [](const SQLiteRow& r) { return *r[std::size_t{0}].string(); });
    return {names.begin(), names.end()};
}

// The statement must give an integer, since the result is dereferenced unchecked. COUNT(*) does so
// even on an empty table, while MIN and MAX give NULL when there are no rows.
std::int64_t count(SQLiteConnection& db, const std::string& sql) { return *db.scalar(sql, {}).int64(); }

class MigratorTest : public ::testing::Test {
protected:
    SQLiteConnection db{SQLiteLocation::inMemory()};
};

TEST(SchemaTest, sevenMigrationsInOrder) {
    const auto& all = Schema::migrations();
    ASSERT_EQ(all.size(), 7u);
    // Versions must run from 1 without gaps, so index i holds version i + 1. Other tests here rely
    // on that when they reach a migration by its index.
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].version, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(all[0].name, "initial");
    EXPECT_EQ(all[6].name, "activity_keep_recent");
    EXPECT_EQ(Schema::currentVersion(), 7);
    // An empty list counts as version 0, which is also the user_version of a new SQLite database.
    EXPECT_EQ(Schema::currentVersion({}), 0);
}

TEST_F(MigratorTest, newDatabaseEndsAtVersionSevenWithEveryTableAndIndex) {
    Migrator::migrate(db, Schema::migrations());
    EXPECT_EQ(db.userVersion(), 7);
    EXPECT_EQ(schemaNames(db, "table"),
              (std::set<std::string>{"apps", "global_network_policies", "global_file_policies",
                                     "global_process_policies", "app_network_policies", "app_file_policies",
                                     "app_process_policies", "forced_policies", "settings", "activity_events"}));
    EXPECT_EQ(schemaNames(db, "index"),
              (std::set<std::string>{"apps_bundle_id", "forced_policies_global", "activity_events_timestamp",
                                     "activity_events_subject"}));
    EXPECT_EQ(columnsOf(db, "activity_events"),
              (std::set<std::string>{"id", "timestamp", "kind", "subject_id", "subject_team", "governing_id",
                                     "target", "port", "operations", "outcome", "source", "direction",
                                     "occurrences", "is_system", "executable", "origin_bundle", "chain_json"}));
    // SQLite keeps the CREATE text as written; it must be the migration's text exactly.
    const auto& initial = Schema::migrations()[0].sql;
    const auto appsSql = db.scalar("SELECT sql FROM sqlite_master WHERE name = 'apps'", {}).string();
    ASSERT_TRUE(appsSql);
    // Comparing only the first appsSql->size() characters works because the apps table is the
    // first statement of the initial migration; whatever follows it is ignored.
    EXPECT_EQ(initial.substr(0, appsSql->size()), *appsSql);
}

TEST(MigratorAsyncTest, migratesOnTheDatabaseQueue) {
    // Each runTask call uses its own loop, so the database has to outlive them; the local handle
    // keeps it open across the three calls.
    auto database = testing::runTask(SQLiteDatabase::open(SQLiteLocation::inMemory()));
    testing::runTask(Migrator::migrate(*database, Schema::migrations()));
    EXPECT_EQ(testing::runTask(database->userVersion()), 7);
}

TEST_F(MigratorTest, appliesOnlyTheMigrationsAboveTheStoredVersion) {
    Migrator::migrate(db, migrationsUpTo(3));
    EXPECT_EQ(db.userVersion(), 3);
    // A migration at or below the stored version would fail if it ran.
    auto migrations = Schema::migrations();
    // Indexes 0 and 2 are versions 1 and 3, the lowest one already applied and the one equal to
    // the stored version. The list is a copy, so spoiling its SQL doesn't reach the schema used by
    // other tests.
    migrations[0].sql = "THIS IS NOT SQL";
    migrations[2].sql = "THIS IS NOT SQL";
    Migrator::migrate(db, migrations);
    EXPECT_EQ(db.userVersion(), 7);
    EXPECT_TRUE(columnsOf(db, "activity_events").count("chain_json"));

    Migrator::migrate(db, migrations);  // at 7: nothing runs
    EXPECT_EQ(db.userVersion(), 7);
}

TEST_F(MigratorTest, newerDatabaseIsLeftUntouched) {
    // 9 is above the newest known version, 7. Migrating must neither throw nor lower the number,
    // and the empty table list shows that no migration ran.
    db.setUserVersion(9);
    Migrator::migrate(db, Schema::migrations());
    EXPECT_EQ(db.userVersion(), 9);
    EXPECT_TRUE(schemaNames(db, "table").empty());
}

TEST_F(MigratorTest, sortsByVersionKeepingTheGivenOrderOfEqualVersions) {
    // Given as 3, 1, 2, 2, the list works only after sorting, because the ALTER statements need
    // the table that version 1 creates. Both entries numbered 2 must run, as columns b1 and b2 are
    // expected at the end.
    Migrator::migrate(db, {{3, "c", "ALTER TABLE t ADD COLUMN c;"},
                           {1, "a", "CREATE TABLE t (a);"},
                           {2, "b1", "ALTER TABLE t ADD COLUMN b1;"},
                           {2, "b2", "ALTER TABLE t ADD COLUMN b2 DEFAULT 0; UPDATE t SET b2 = 1;"}});
    EXPECT_EQ(db.userVersion(), 3);
    EXPECT_EQ(columnsOf(db, "t"), (std::set<std::string>{"a", "b1", "b2", "c"}));
}

TEST_F(MigratorTest, failingMigrationLeavesThePreviousVersionAndStops) {
    Migrator::migrate(db, migrationsUpTo(4));
    db.execute("ALTER TABLE activity_events ADD COLUMN is_system INTEGER;");  // migration 5 will collide
    // Taken after the clashing column was added, so the later comparison expects is_system to be
    // there and nothing else to have changed.
    const auto before = columnsOf(db, "activity_events");
    try {
        Migrator::migrate(db, Schema::migrations());
        FAIL() << "migrated";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.kind(), StorageError::Case::migrationFailed);
        EXPECT_EQ(e.version(), 5);
        EXPECT_EQ(e.userMessageKey(), "storage.error.migration");
        // An ASSERT, because the next line dereferences the pointer. The expected code 1 is
        // SQLite's general SQL error, which a duplicate column name gives.
        ASSERT_NE(e.underlyingAs<SQLiteError>(), nullptr);
        EXPECT_EQ(e.underlyingAs<SQLiteError>()->code(), 1);
    }
    EXPECT_EQ(db.userVersion(), 4);
    EXPECT_EQ(columnsOf(db, "activity_events"), before);  // neither 5 nor 6 applied
}

TEST_F(MigratorTest, failureLateInAMigrationRollsBackItsEarlierStatements) {
    Migrator::migrate(db, migrationsUpTo(1));
    // The CREATE succeeds and the INSERT then fails on a table that doesn't exist. SQLite's schema
    // changes are transactional, so the new table has to vanish along with the version change.
    EXPECT_THROW(Migrator::migrate(db, {{2, "half", "CREATE TABLE half (x); INSERT INTO missing VALUES (1);"}}),
                 StorageError);
    EXPECT_EQ(db.userVersion(), 1);
    EXPECT_FALSE(schemaNames(db, "table").count("half"));
}

TEST(MigratorSharedFileTest, skipsAMigrationAnotherConnectionCommittedWhileItWaited) {
    testing::TemporaryFolder folder;
    const auto path = folder / "db.sqlite";
    // The other copy has applied migration 1 but not yet committed when this one reads version 0;
    // this one then waits for the write lock and must find the migration done.
    SQLiteConnection other(SQLiteLocation::file(path));
    // IMMEDIATE takes the write lock at once, yet other connections can still read the committed
    // state, which is version 0. The version set below belongs to the same transaction and becomes
    // visible only with the COMMIT.
    other.execute("BEGIN IMMEDIATE;");
    other.execute(Schema::migrations()[0].sql);
    other.setUserVersion(1);
    std::latch started(1);
    std::string failure;
    std::thread migrating([&] {
        try {
            SQLiteConnection db(SQLiteLocation::file(path));
            started.count_down();
            Migrator::migrate(db, migrationsUpTo(2));
        } catch (const std::exception& e) {
            // An exception leaving the thread's function would end the process, so its text is
            // carried out in this string. The main thread reads it only after join, which makes a
            // lock unnecessary.
            failure = e.what();
        }
    });
    started.wait();
    // Well within the 2 s busy timeout: the commit only has to come after the first version read.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    other.execute("COMMIT;");
    migrating.join();
    EXPECT_EQ(failure, "");
    // Reaching 2 without a failure shows that version 1 was skipped, not run again over existing
    // tables, and that version 2 was still applied afterwards.
    EXPECT_EQ(other.userVersion(), 2);
    EXPECT_EQ(count(other, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'activity_events'"), 1);
}

TEST_F(MigratorTest, keepRecentKeepsTheFiftyThousandHighestIdsWithTheirIds) {
    // Stops just before version 7, the migration under test, so the table can be filled past its
    // limit first.
    Migrator::migrate(db, migrationsUpTo(6));
    // Time stamps run against the ids, so "highest id" and "newest" differ.
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
        "INSERT INTO activity_events (id, timestamp, kind, subject_id, target, outcome, source) "
        "SELECT i, 100000 - i, 'network', 's', 't', 'allowed', 'global' FROM n;");
    Migrator::migrate(db, Schema::migrations());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM activity_events"), 50000);
    // Of ids 1 to 60000 the highest 50000 remain, so the lowest is 60000 - 50000 + 1 = 10001.
    // Trimming by time stamp would have kept ids 1 to 50000 instead.
    EXPECT_EQ(count(db, "SELECT MIN(id) FROM activity_events"), 10001);
    EXPECT_EQ(count(db, "SELECT MAX(id) FROM activity_events"), 60000);
    // Row 10001 was inserted with 100000 - 10001 = 89999, so finding that value shows the row kept
    // its own id and was not renumbered.
    EXPECT_EQ(db.scalar("SELECT timestamp FROM activity_events WHERE id = 10001", {}), SQLiteValue(89999.0));
    // Dropping a table in SQLite drops its indexes too, so a migration that rebuilds the table
    // must create this one again.
    EXPECT_EQ(schemaNames(db, "index").count("activity_events_subject"), 1u);
}

TEST_F(MigratorTest, keepRecentKeepsEverythingOfASmallTable) {
    Migrator::migrate(db, migrationsUpTo(6));
    db.execute(
        "INSERT INTO activity_events (timestamp, kind, subject_id, target, outcome, source, occurrences, chain_json) "
        "VALUES (1, 'network', 's', 't', 'allowed', 'global', 4, '[\"a\"]'), (2, 'network', 's', 't', 'blocked', 'app', 1, NULL);");
    Migrator::migrate(db, Schema::migrations());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM activity_events"), 2);
    // The rows were inserted without ids, so occurrences = 4 picks out the first one. Its JSON
    // text must come through unchanged.
    EXPECT_EQ(db.scalar("SELECT chain_json FROM activity_events WHERE occurrences = 4", {}), SQLiteValue("[\"a\"]"));
}

class SchemaConstraintsTest : public ::testing::Test {
protected:
    SQLiteConnection db{SQLiteLocation::inMemory()};
    void SetUp() override { Migrator::migrate(db, Schema::migrations()); }
    // Leaves the team and signing identifiers unset, so they are NULL. The row id is read straight
    // after the insert, before another insert on this connection can replace it.
    std::int64_t addApp(const std::string& bundle) {
        db.run("INSERT INTO apps (bundle_id, first_seen_at, last_seen_at) VALUES (?, 0, 0)", {bundle});
        return db.lastInsertRowID();
    }
    // Turns the outcome into a number: 0 when the statement succeeds, otherwise the SQLite code,
    // with 19 meaning a constraint violation. Other exception types pass through and fail the
    // test.
    int codeOf(const std::string& sql, const SQLiteConnection::Parameters& parameters = {}) {
        try {
            db.run(sql, parameters);
        } catch (const SQLiteError& e) {
            return e.code();
        }
        return 0;
    }
};

TEST_F(SchemaConstraintsTest, singleRowTablesAndTheOneGlobalLock) {
    EXPECT_EQ(codeOf("INSERT INTO forced_policies (app_id, policy_json, updated_at) VALUES (NULL, '{}', 0)"), 0);
    // A plain UNIQUE column would accept a second NULL, since SQLite treats NULLs as distinct.
    // Code 19 here shows that the global row, the one without an application, is limited to one by
    // a rule of its own.
    EXPECT_EQ(codeOf("INSERT INTO forced_policies (app_id, policy_json, updated_at) VALUES (NULL, '{}', 0)"), 19);
    for (const std::string table : {"global_network_policies", "global_file_policies", "global_process_policies"}) {
        EXPECT_EQ(codeOf("INSERT INTO " + table + " (id, policy_json, updated_at) VALUES (1, '{}', 0)"), 0) << table;
        // The id 2 isn't taken, so a primary key alone would accept it; the refusal shows that a
        // row may only have id 1.
        EXPECT_EQ(codeOf("INSERT INTO " + table + " (id, policy_json, updated_at) VALUES (2, '{}', 0)"), 19) << table;
    }
    // NULL team and signing identifiers are distinct to the UNIQUE constraint.
    addApp("com.example");
    EXPECT_NO_THROW(addApp("com.example"));
    // A section row needs its application.
    EXPECT_EQ(codeOf("INSERT INTO app_file_policies (app_id, policy_json, updated_at) VALUES (999, '{}', 0)"), 19);
}

TEST_F(SchemaConstraintsTest, deletingAnApplicationCascadesToItsPoliciesAndLock) {
    const auto app = addApp("com.example");
    // Serves as the control: its rows must survive, which tells a cascade from a delete that
    // clears whole tables.
    const auto other = addApp("com.other");
    for (const auto id : {app, other}) {
        for (const std::string table : {"app_network_policies", "app_file_policies", "app_process_policies"})
            db.run("INSERT INTO " + table + " (app_id, policy_json, updated_at) VALUES (?, '{}', 0)", {id});
        db.run("INSERT INTO forced_policies (app_id, policy_json, updated_at) VALUES (?, '{}', 0)", {id});
    }
    // SQLite cascades only while foreign key enforcement is on, a per-connection setting that is
    // normally off by default. Nothing here turns it on, so the test also depends on
    // SQLiteConnection doing so.
    db.run("DELETE FROM apps WHERE id = ?", {app});
    for (const std::string table : {"app_network_policies", "app_file_policies", "app_process_policies", "forced_policies"}) {
        EXPECT_EQ(*db.scalar("SELECT COUNT(*) FROM " + table + " WHERE app_id = ?", {app}).int64(), 0) << table;
        EXPECT_EQ(*db.scalar("SELECT COUNT(*) FROM " + table + " WHERE app_id = ?", {other}).int64(), 1) << table;
    }
}

}  // namespace
}  // namespace harrowmet
