#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <thread>

#include "StackTestSupport.h"
#include "StorageTestSupport.h"
#include "Storage/Migrations/Migrator.h"
#include "Storage/Migrations/Schema.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {
namespace {

using testing::CapturedLog;
using testing::runTask;
using testing::TemporaryFolder;

std::vector<Migration> migrationsUpTo(std::int32_t version) {
    std::vector<Migration> out;
    for (const auto& m : Schema::migrations())
        if (m.version <= version) out.push_back(m);
    return out;
}

/// A file made the way an older build made it: no auto-vacuum, at the given schema version.
void makeOlderFile(const std::filesystem::path& path, std::int32_t version) {
    SQLiteConnection db(SQLiteLocation::file(path));
    db.execute("PRAGMA auto_vacuum = NONE; VACUUM;");
    Migrator::migrate(db, migrationsUpTo(version));
    ASSERT_EQ(db.scalar("PRAGMA auto_vacuum;", {}), SQLiteValue(0));
}

struct FileState {
    std::int32_t version;
    std::string journal;
    std::int64_t autoVacuum;
};

FileState stateOf(const std::filesystem::path& path) {
    SQLiteConnection db(SQLiteLocation::file(path));
    return {db.userVersion(), db.scalar("PRAGMA journal_mode;", {}).string().value_or(""),
            db.scalar("PRAGMA auto_vacuum;", {}).int64().value_or(-1)};
}

bool compactionLogged(const CapturedLog& log) { return log.contains("notice: Database compacted for space reclaim in "); }

TEST(StorageStackTest, newFileInAMissingFolderIsCurrentWithoutCompaction) {
    TemporaryFolder folder;
    const auto path = folder / "Application Support" / "Harrowmet" / "harrowmet.sqlite";
    CapturedLog log;
    const StorageStack stack = runTask(StorageStack::open(path));
    ASSERT_TRUE(stack.database && stack.apps && stack.settings);

    struct stat info {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    EXPECT_EQ(runTask(stack.database->userVersion()), 7);
    EXPECT_EQ(runTask(stack.database->scalar("PRAGMA journal_mode;", {})), SQLiteValue("wal"));
    EXPECT_EQ(runTask(stack.database->scalar("PRAGMA auto_vacuum;", {})), SQLiteValue(2));
    EXPECT_FALSE(compactionLogged(log));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info: Storage ready at schema version 7"});
}

TEST(StorageStackTest, twoCopiesOpeningANewStoreTogetherBothSucceed) {
    // Two connections in two threads stand for two copies of the application: SQLite's file locks
    // keep them apart exactly as they do two processes.
    for (int round = 0; round < 20; ++round) {
        TemporaryFolder folder;
        const auto path = folder / "harrowmet.sqlite";
        std::latch ready(2);
        std::string failures[2];
        auto openCopy = [&](int copy) {
            ready.arrive_and_wait();
            try {
                const StorageStack stack = runTask(StorageStack::open(path));
                runTask(stack.settings->storeJSON("copy." + std::to_string(copy), std::string("true")));
            } catch (const std::exception& e) {
                failures[copy] = e.what();
            }
        };
        std::thread first(openCopy, 0);
        std::thread second(openCopy, 1);
        first.join();
        second.join();
        ASSERT_EQ(failures[0], "") << "round " << round;
        ASSERT_EQ(failures[1], "") << "round " << round;
        const FileState state = stateOf(path);
        EXPECT_EQ(state.version, 7);
        EXPECT_EQ(state.journal, "wal");
        EXPECT_EQ(state.autoVacuum, 2);
    }
}

TEST(StorageStackTest, secondOpeningMigratesAndCompactsNothing) {
    TemporaryFolder folder;
    const auto path = folder / "harrowmet.sqlite";
    runTask(StorageStack::open(path));
    CapturedLog log;
    const StorageStack again = runTask(StorageStack::open(path));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info: Storage ready at schema version 7"});
    EXPECT_EQ(runTask(again.database->userVersion()), 7);
}

TEST(StorageStackTest, olderFileIsMigratedAndCompactedOnce) {
    TemporaryFolder folder;
    const auto path = folder / "harrowmet.sqlite";
    makeOlderFile(path, 3);
    {
        CapturedLog log;
        runTask(StorageStack::open(path));
        EXPECT_TRUE(compactionLogged(log));
        EXPECT_TRUE(log.contains("info: Storage ready at schema version 7"));
    }
    const FileState state = stateOf(path);
    EXPECT_EQ(state.version, 7);
    EXPECT_EQ(state.journal, "wal");
    EXPECT_EQ(state.autoVacuum, 2);

    CapturedLog second;
    runTask(StorageStack::open(path));
    EXPECT_FALSE(compactionLogged(second));
}

TEST(StorageStackTest, currentFileWithoutAutoVacuumIsCompacted) {
    TemporaryFolder folder;
    const auto path = folder / "harrowmet.sqlite";
    makeOlderFile(path, 7);
    CapturedLog log;
    runTask(StorageStack::open(path));
    EXPECT_TRUE(compactionLogged(log));
    EXPECT_EQ(stateOf(path).autoVacuum, 2);
}

TEST(StorageStackTest, failedCompactionIsLoggedAndTriedAgain) {
    TemporaryFolder folder;
    const auto path = folder / "harrowmet.sqlite";
    makeOlderFile(path, 7);
    SQLiteConnection db(SQLiteLocation::file(path));
    CapturedLog log;
    // VACUUM cannot run inside a transaction: a quick, certain failure.
    db.execute("BEGIN;");
    enableSpaceReclaim(db);
    db.execute("ROLLBACK;");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("error: Compacting the database failed; will retry at next launch: harrowmet::SQLiteError — "))
        << log.lines()[0];
    EXPECT_NE(db.scalar("PRAGMA auto_vacuum;", {}), SQLiteValue(2));

    CapturedLog retry;
    enableSpaceReclaim(db);
    EXPECT_TRUE(compactionLogged(retry));
    EXPECT_EQ(db.scalar("PRAGMA auto_vacuum;", {}), SQLiteValue(2));
}

TEST(StorageStackTest, failingMigrationFailsTheOpeningAndKeepsThePreviousVersion) {
    TemporaryFolder folder;
    const auto path = folder / "harrowmet.sqlite";
    {
        SQLiteConnection db(SQLiteLocation::file(path));
        Migrator::migrate(db, migrationsUpTo(4));
        db.execute("ALTER TABLE activity_events ADD COLUMN is_system INTEGER;");
    }
    CapturedLog log;
    try {
        runTask(StorageStack::open(path));
        FAIL() << "opened";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.kind(), StorageError::Case::migrationFailed);
        EXPECT_EQ(e.version(), 5);
    }
    EXPECT_EQ(stateOf(path).version, 4);
    EXPECT_TRUE(log.lines().empty());
}

TEST(StorageStackTest, newerFileOpensWithoutMigration) {
    TemporaryFolder folder;
    const auto path = folder / "harrowmet.sqlite";
    {
        SQLiteConnection db(SQLiteLocation::file(path));
        db.setUserVersion(9);
    }
    CapturedLog log;
    runTask(StorageStack::open(path));
    EXPECT_TRUE(log.contains("info: Storage ready at schema version 7"));
    EXPECT_EQ(stateOf(path).version, 9);
}

TEST(StorageStackTest, unopenableDatabaseIsUnavailableAndLogged) {
    TemporaryFolder folder;
    const auto path = folder / "harrowmet.sqlite";
    std::filesystem::create_directory(path);  // a folder where the file should be
    CapturedLog log;
    try {
        runTask(StorageStack::open(path));
        FAIL() << "opened";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.kind(), StorageError::Case::databaseUnavailable);
        EXPECT_EQ(e.userMessageKey(), "storage.error.unavailable");
        EXPECT_NE(e.underlyingAs<SQLiteError>(), nullptr);
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("error: Failed to open database: harrowmet::SQLiteError — ")) << log.lines()[0];
}

TEST(StorageStackTest, folderThatCannotBeMadeFailsWithTheFileSystemError) {
    TemporaryFolder folder;
    std::ofstream(folder / "plain-file") << "x";
    EXPECT_THROW(runTask(StorageStack::open(folder / "plain-file" / "harrowmet.sqlite")),
                 std::filesystem::filesystem_error);
}

TEST(StorageStackTest, inMemoryStacksAreCurrentSeparateAndSkipAutoVacuum) {
    const StorageStack second = runTask(StorageStack::inMemory());
    CapturedLog log;
    const StorageStack first = runTask(StorageStack::inMemory());
    EXPECT_EQ(runTask(first.database->userVersion()), 7);
    EXPECT_EQ(runTask(first.database->scalar("SELECT COUNT(*) FROM settings", {})), SQLiteValue(0));
    EXPECT_EQ(runTask(first.database->scalar("PRAGMA journal_mode;", {})), SQLiteValue("memory"));
    EXPECT_EQ(runTask(first.database->scalar("PRAGMA auto_vacuum;", {})), SQLiteValue(0));
    runTask(first.settings->set<bool>(true, SettingsKeys::endpointEnabled()));
    EXPECT_EQ(runTask(second.settings->value(SettingsKeys::endpointEnabled())), std::nullopt);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info: Storage ready at schema version 7"});
}

TEST(StorageStackTest, defaultLocationFollowsTheDataHome) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(StorageStack::defaultLocation(), std::filesystem::path("/data/home/Harrowmet/harrowmet.sqlite"));
    if (saved) ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace harrowmet
