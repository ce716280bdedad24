/*
 * Checks the task-based SQLite wrapper: transactions from several threads run one after another,
 * work runs on another thread than the caller's, and errors reach the caller with their own type.
 * Most tests share one setup, an in-memory database with a single NOT NULL column, so constraints
 * and rollbacks show up as plain row counts. Coroutines are driven from ordinary test code through
 * runTask, and its result or exception is what gets checked.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "AsyncTestSupport.h"
#include "Storage/SQLite/SQLiteDatabase.h"

namespace harrowmet {
namespace {

using testing::runTask;

std::shared_ptr<SQLiteDatabase> openCounterDatabase() {
    auto db = runTask(SQLiteDatabase::open(SQLiteLocation::inMemory()));
    runTask(db->execute("CREATE TABLE counter (value INTEGER NOT NULL);"));
    return db;
}

// Reads the newest value and inserts the next one: interleaving two of these would repeat a value or
// nest a transaction.
Task<void> bumpTimes(std::shared_ptr<SQLiteDatabase> db, int times) {
    for (int i = 0; i < times; ++i) {
        co_await db->transaction([](SQLiteConnection& c) {
            // MAX over an empty table gives NULL, so the fallback of -1 makes the first inserted
            // value 0.
            const auto last = c.scalar("SELECT MAX(value) FROM counter", {}).int64().value_or(-1);
            c.run("INSERT INTO counter (value) VALUES (?)", {last + 1});
        });
    }
}

TEST(SQLiteDatabaseTest, callersOnSeveralThreadsNeverInterleave) {
    auto db = openCounterDatabase();
    constexpr int threads = 4;
    constexpr int times = 20;
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) callers.emplace_back([db] { runTask(bumpTimes(db, times)); });
    // The joins come before the query so that it sees every insert.
    for (auto& caller : callers) caller.join();
    const auto values = runTask(db->query("SELECT value FROM counter", {}, [](const SQLiteRow& r) { return *r[std::size_t{0}].int64(); }));
    EXPECT_EQ(values.size(), static_cast<std::size_t>(threads * times));
    // A set drops duplicates, so equal sizes mean that none of the 80 values (4 threads times 20)
    // was read and bumped twice.
    EXPECT_EQ(std::set<std::int64_t>(values.begin(), values.end()).size(), values.size());
}

Task<std::pair<std::thread::id, std::thread::id>> threadsOf(std::shared_ptr<SQLiteDatabase> db) {
    const auto queueThread = co_await db->perform([](SQLiteConnection&) { return std::this_thread::get_id(); });
    // Evaluated after the co_await, so this is the thread on which the coroutine resumed.
    co_return std::pair{queueThread, std::this_thread::get_id()};
}

TEST(SQLiteDatabaseTest, workRunsOnTheQueueAndTheCallerResumesOnItsOwnExecutor) {
    auto db = openCounterDatabase();
    const auto [queue, resumed] = runTask(threadsOf(db));
    EXPECT_NE(queue, std::this_thread::get_id());
    EXPECT_EQ(resumed, std::this_thread::get_id());
}

TEST(SQLiteDatabaseTest, errorsCrossBackUnchangedAndTransactionsRollBack) {
    auto db = openCounterDatabase();
    struct BodyFailure {};
    EXPECT_THROW(runTask(db->transaction([](SQLiteConnection& c) {
        c.run("INSERT INTO counter (value) VALUES (?)", {1});
        throw BodyFailure{};
    })),
                 BodyFailure);
    // The row inserted before the throw is gone, so the transaction was rolled back.
    EXPECT_EQ(runTask(db->scalar("SELECT COUNT(*) FROM counter", {})), SQLiteValue(0));
    try {
        runTask(db->run("INSERT INTO counter (value) VALUES (?)", {nullptr}));
        FAIL() << "constraint ignored";
    } catch (const SQLiteError& e) {
        // 19 is SQLITE_CONSTRAINT, raised by the NULL in a NOT NULL column.
        EXPECT_EQ(e.code(), 19);
    }
    runTask(db->run("INSERT INTO counter (value) VALUES (?)", {5}));
    // The row ID is 1 because neither the rolled back insert nor the refused one left a row.
    EXPECT_EQ(runTask(db->lastInsertRowID()), 1);
    EXPECT_EQ(runTask(db->changes()), 1);
    runTask(db->setUserVersion(3));
    EXPECT_EQ(runTask(db->userVersion()), 3);
    EXPECT_EQ(runTask(db->queryFirst("SELECT value FROM counter", {}, [](const SQLiteRow& r) { return r[std::size_t{0}]; })),
              SQLiteValue(5));
}

TEST(SQLiteDatabaseTest, openingFailureIsTheSQLiteError) {
    try {
        runTask(SQLiteDatabase::open(SQLiteLocation::file("/nonexistent-folder-for-harrowmet/db.sqlite")));
        FAIL() << "opened";
    } catch (const SQLiteError& e) {
        // 14 is SQLITE_CANTOPEN; no SQL had run yet, so the error carries no statement.
        EXPECT_EQ(e.code(), 14);
        EXPECT_FALSE(e.statement().has_value());
    }
}

}  // namespace
}  // namespace harrowmet
