/*
 * Exercises opening the storage stack on disk and in memory: new, older, newer, damaged,
 * unreadable and unwritable files, and two openings at once. The usual path is to prepare a file
 * in a temporary folder, open it through StorageStack, then check the outcome through the log, the
 * error or a separate plain connection. Because the log is compared line by line in several tests,
 * the point at which a CapturedLog is created matters: openings that belong to the setup come
 * before it. The disk-full and read-only cases need root and a mount namespace, and are skipped
 * without them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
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

// Keeps the migrations whose version is at most the given one, so a file can be stopped at an
// earlier schema: 3 leaves out versions 4 and up.
std::vector<Migration> migrationsUpTo(std::int32_t version) {
    std::vector<Migration> out;
    for (const auto& m : Schema::migrations())
        if (m.version <= version) out.push_back(m);
    return out;
}

/// A file made the way an older build made it: no auto-vacuum, at the given schema version.
void makeOlderFile(const std::filesystem::path& path, std::int32_t version) {
    SQLiteConnection db(SQLiteLocation::file(path));
    // Changing auto_vacuum to or from NONE in a database that already has content takes effect
    // with the next VACUUM, hence the two together.
    db.execute("PRAGMA auto_vacuum = NONE; VACUUM;");
    Migrator::migrate(db, migrationsUpTo(version));
    // The compaction tests prove nothing unless the file really starts at 0. A failed ASSERT here
    // leaves this helper but not the test that called it.
    ASSERT_EQ(db.scalar("PRAGMA auto_vacuum;", {}), SQLiteValue(0));
}

struct FileState {
    std::int32_t version;
    std::string journal;
    std::int64_t autoVacuum;
};

// Reads the file through a bare connection, without StorageStack, so looking at the state neither
// migrates nor compacts it. WAL mode and auto-vacuum are recorded in the file, so a new connection
// sees what the opening left. The fallbacks "" and -1 match no expected value and make a test
// fail.
FileState stateOf(const std::filesystem::path& path) {
    SQLiteConnection db(SQLiteLocation::file(path));
    return {db.userVersion(), db.scalar("PRAGMA journal_mode;", {}).string().value_or(""),
            db.scalar("PRAGMA auto_vacuum;", {}).int64().value_or(-1)};
}

// The text stops before the duration, which differs from run to run.
bool compactionLogged(const CapturedLog& log) { return log.contains("notice: Database compacted for space reclaim in "); }

TEST(StorageStackTest, newFileInAMissingFolderIsCurrentWithoutCompaction) {
    TemporaryFolder folder;
    // Two folder levels are missing here, so the opening has to create both.
    const auto path = folder / "Application Support" / "Harrowmet" / "harrowmet.sqlite";
    CapturedLog log;
    const StorageStack stack = runTask(StorageStack::open(path));
    ASSERT_TRUE(stack.database && stack.apps && stack.settings);

    struct stat info {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the folder must be open to its
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    EXPECT_EQ(runTask(stack.database->userVersion()), 7);
    EXPECT_EQ(runTask(stack.database->scalar("PRAGMA journal_mode;", {})), SQLiteValue("wal"));
    // 2 is incremental auto-vacuum, 0 is none and 1 is full.
    EXPECT_EQ(runTask(stack.database->scalar("PRAGMA auto_vacuum;", {})), SQLiteValue(2));
    EXPECT_FALSE(compactionLogged(log));
    // Comparing the whole list also rules out extra lines, which a contains check would let
    // through.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info: Storage ready at schema version 7"});
}

std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// The copies of `file` made aside.
std::vector<std::filesystem::path> damagedCopies(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 is a prefix test. The copied write-ahead log has the same prefix,
        // so it is filtered out, and one refusal counts as one copy.
        if (name.rfind(file.filename().string() + ".damaged-", 0) == 0 && name.find("-wal") == std::string::npos)
            copies.push_back(entry.path());
    }
    return copies;
}

// A database that was there and is now empty, or was overwritten, is not taken for a new one: seeding
// defaults into it would lift every rule the user had. The file stays as it is, a copy is kept, and the
// refusal names both.
TEST(StorageStackTest, anExistingFileThatIsEmptyOrNotADatabaseIsRefusedLeftAsItIsAndCopied) {
    struct Case {
        const char* what;
        std::string contents;
        const char* problem;
    };
    // The three cases cover no bytes at all, bytes that never were a database, and a file that
    // stops after 10 bytes of the 16-byte string every SQLite file starts with.
    const Case cases[] = {
        {"emptied to 0 bytes", "", "is empty (0 bytes)"},
        {"overwritten with text", "these are not the rules you are looking for\n", "is not an SQLite database"},
        {"cut inside the header", "SQLite for", "is not an SQLite database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder folder;
        const auto path = folder / "harrowmet.sqlite";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the opening looks at it.
        std::ofstream(path, std::ios::binary) << c.contents;
        // A write-ahead log next to the database can hold changes not yet in the main file, so the
        // copy has to include it.
        std::ofstream(path.string() + "-wal", std::ios::binary) << "recent changes";
        CapturedLog log;
        try {
            runTask(StorageStack::open(path));
            // Unlike FAIL, this does not return from the test, so the remaining cases still run.
            ADD_FAILURE() << "opened";
        } catch (const StorageError& error) {
            EXPECT_EQ(error.kind(), StorageError::Case::databaseUnavailable);
            const std::string text = error.what();
            EXPECT_NE(text.find(path.string() + " " + c.problem), std::string::npos) << text;
            // Taken before the second try below, while exactly one copy should exist.
            const auto copies = damagedCopies(path);
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_NE(text.find("a copy at " + copies.front().string()), std::string::npos) << text;
            EXPECT_EQ(bytesOf(copies.front()), c.contents);
            EXPECT_EQ(bytesOf(copies.front().string() + "-wal"), "recent changes");
        }
        // Checked outside the catch block, so it also holds the file to its old contents when the
        // opening wrongly succeeds.
        EXPECT_EQ(bytesOf(path), c.contents);
        EXPECT_TRUE(log.contains("error: Refused to open a damaged database: the database " + path.string()));

        // A second try keeps a second copy beside the first, never over it.
        EXPECT_THROW(runTask(StorageStack::open(path)), StorageError);
        EXPECT_EQ(damagedCopies(path).size(), 2u);
        EXPECT_EQ(bytesOf(path), c.contents);
    }
}

TEST(StorageStackTest, anUnreadableFileIsRefusedAndLeftAsItIs) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TemporaryFolder folder;
    const auto path = folder / "harrowmet.sqlite";
    // Makes a valid database first, so that the missing permission is the one reason left for a
    // refusal.
    runTask(StorageStack::open(path));
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    try {
        runTask(StorageStack::open(path));
        ADD_FAILURE() << "opened";
    } catch (const StorageError& error) {
        EXPECT_NE(std::string(error.what()).find("the database " + path.string() + " cannot be read"), std::string::npos)
            << error.what();
    }
    ::chmod(path.c_str(), 0600);
    // Reading the version needs the permission restored just above; 7 shows that the content
    // survived the refusal.
    EXPECT_EQ(stateOf(path).version, 7);
}

/// Runs `body` on a thread with a mount namespace of its own, where `folder` holds a small tmpfs; what
/// the body returns ("" when it held), or "skip: ..." when the namespace cannot be made. A thread, not a
/// forked child: a child forked while another thread of this process held the allocator's lock (the
/// log's queue starting, say) would wait for it for ever; the threads the body starts share its namespace.
std::string inPrivateTmpfs(const std::filesystem::path& folder, const std::function<std::string()>& body) {
    // Written by the worker and read after the join, so it needs no lock.
    std::string message;
    std::thread worker([&] {
        // New mount namespaces can inherit shared propagation. Making the whole tree private keeps
        // the tmpfs below from appearing in the rest of the system.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            message = std::string("skip: no private mount namespace: ") + std::strerror(errno);
            return;
        }
        // The small size lets the disk-full case fill it with 128 blocks of 4096 bytes at most.
        if (::mount("harrowmet-storage-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0700") != 0) {
            message = std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        // An exception that left the thread function would end the whole process, so it is turned
        // into a message the test can compare.
        try {
            message = body();
        } catch (const std::exception& error) {
            message = std::string("exception: ") + error.what();
        }
        ::umount2(folder.c_str(), MNT_DETACH);
    });
    worker.join();
    return message;
}

/// The refusal's text when opening `path` fails with a StorageError, else what happened instead.
std::string refusalOf(const std::filesystem::path& path) {
    // Exceptions other than StorageError pass through; within inPrivateTmpfs they come back as
    // "exception: ...".
    try {
        runTask(StorageStack::open(path));
        return "opened";
    } catch (const StorageError& error) {
        return error.what();
    }
}

// A full disk or a read-only home: the refusal says what happened, and which file, in the user's words.
TEST(StorageStackTest, aFullDiskOrAReadOnlyFileSystemIsNamedWithTheFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    TemporaryFolder folder;
    const std::filesystem::path mount = folder / "home";
    std::filesystem::create_directories(mount);
    // The body reports by returning text instead of asserting, since ASSERT macros need a function
    // returning void. Failures are collected, so a failing disk-full part does not hide the
    // read-only part.
    const std::string outcome = inPrivateTmpfs(mount, [&]() -> std::string {
        std::string failures;
        // Full: a filler takes every block, then a first start.
        {
            const auto path = mount / "full" / "harrowmet.sqlite";
            // The folder is made while there is still room, so that the opening meets the full
            // disk at the file and not at the folder.
            std::filesystem::create_directories(path.parent_path());
            const int filler = ::open((mount / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(4096, 'x');
            // Writes until the file system takes no more: write then returns -1 and the loop ends.
            while (::write(filler, block.data(), block.size()) > 0) {
            }
            ::close(filler);
            const std::string text = refusalOf(path);
            if (text.find("the database " + path.string() + " cannot be written: the disk holding it is full") ==
                std::string::npos)
                failures += "full disk: " + text + "\n";
            // The failed first start leaves no empty file to be taken for an emptied database.
            if (std::filesystem::exists(path)) failures += "full disk: an empty file was left behind\n";
            // Gives the space back, which the read-only part needs to create its database.
            std::filesystem::remove(mount / "filler");
        }
        // Read-only: a database made before, then the file system mounted read-only.
        {
            const auto path = mount / "harrowmet.sqlite";
            // The returned stack is dropped at the end of the statement. That matters for the next
            // step, as the kernel refuses a read-only remount while a file there is open for
            // writing.
            runTask(StorageStack::open(path));
            // The remount applies to the tmpfs in this thread's namespace; the real file system
            // stays writable.
            if (::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return std::string("skip: cannot remount read-only: ") + std::strerror(errno);
            const std::string text = refusalOf(path);
            if (text.find("the database " + path.string() + " cannot be written: the file system holding " +
                          mount.string() + " is mounted read-only") == std::string::npos)
                failures += "read-only: " + text + "\n";
        }
        return failures;
    });
    // The prefix "skip: " is 6 characters long, so substr(6) leaves the bare reason. A skip
    // returned by the read-only part also discards failures gathered before it.
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    EXPECT_EQ(outcome, "");
}

TEST(StorageStackTest, damagedCopiesAreNamedByTheLocalTimeAndAnAttemptNumber) {
    const std::time_t at = 1'700'000'000;
    std::tm local {};
    // The expected stamp is worked out in the machine's own time zone, so the test does not depend
    // on where it runs.
    ASSERT_TRUE(::localtime_r(&at, &local));
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    // The first attempt has no number; later ones append it, as "-3" below.
    EXPECT_EQ(StorageStack::damagedCopyPath("/d/h.sqlite", at, 1), std::filesystem::path(std::string("/d/h.sqlite.damaged-") + stamp));
    EXPECT_EQ(StorageStack::damagedCopyPath("/d/h.sqlite", at, 3),
              std::filesystem::path(std::string("/d/h.sqlite.damaged-") + stamp + "-3"));
}

TEST(StorageStackTest, twoCopiesOpeningANewStoreTogetherBothSucceed) {
    // Two connections in two threads stand for two copies of the application: SQLite's file locks
    // keep them apart exactly as they do two processes.
    for (int round = 0; round < 20; ++round) {
        TemporaryFolder folder;
        const auto path = folder / "harrowmet.sqlite";
        // Releases both threads at the same moment, so that their openings overlap as far as
        // possible. Repeating this for 20 rounds gives a rare ordering more chances to occur.
        std::latch ready(2);
        // Each thread writes its own slot and the slots are read after both joins, so no lock is
        // needed.
        std::string failures[2];
        auto openCopy = [&](int copy) {
            ready.arrive_and_wait();
            try {
                const StorageStack stack = runTask(StorageStack::open(path));
                // A write under a key of its own shows that each stack is usable, not merely
                // opened, while the other may still be migrating.
                runTask(stack.settings->storeJSON("copy." + std::to_string(copy), std::string("true")));
            } catch (const std::exception& e) {
                failures[copy] = e.what();
            }
        };
        std::thread first(openCopy, 0);
        std::thread second(openCopy, 1);
        first.join();
        second.join();
        // ASSERT ends the test at the first bad round, and the round number tells how long it took
        // to appear.
        ASSERT_EQ(failures[0], "") << "round " << round;
        ASSERT_EQ(failures[1], "") << "round " << round;
        // Both threads have finished, so this is the state they settled on together.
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
    // Created after the first opening, so the single expected line can come from the second one
    // alone.
    CapturedLog log;
    const StorageStack again = runTask(StorageStack::open(path));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info: Storage ready at schema version 7"});
    EXPECT_EQ(runTask(again.database->userVersion()), 7);
}

TEST(StorageStackTest, olderFileIsMigratedAndCompactedOnce) {
    TemporaryFolder folder;
    const auto path = folder / "harrowmet.sqlite";
    // At version 3 without auto-vacuum, the file needs both the migrations up to 7 and a
    // compaction.
    makeOlderFile(path, 3);
    {
        // The inner scope ends this capture before the second one starts.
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
    // The file now has auto_vacuum 2, so a further opening finds nothing to compact.
    runTask(StorageStack::open(path));
    EXPECT_FALSE(compactionLogged(second));
}

TEST(StorageStackTest, currentFileWithoutAutoVacuumIsCompacted) {
    TemporaryFolder folder;
    const auto path = folder / "harrowmet.sqlite";
    // The schema is already current, so this shows that compaction depends on the auto-vacuum mode
    // and not on a migration having run.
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
    // The test keeps its own connection and calls enableSpaceReclaim directly, because the open
    // transaction that makes VACUUM fail must be on the same connection.
    SQLiteConnection db(SQLiteLocation::file(path));
    CapturedLog log;
    // VACUUM cannot run inside a transaction: a quick, certain failure.
    db.execute("BEGIN;");
    // The failure is logged and not thrown: an exception here would end the test before the
    // ROLLBACK.
    enableSpaceReclaim(db);
    db.execute("ROLLBACK;");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("error: Compacting the database failed; will retry at next launch: harrowmet::SQLiteError — "))
        << log.lines()[0];
    // The mode must still differ from 2, since that is what makes the next call try again.
    EXPECT_NE(db.scalar("PRAGMA auto_vacuum;", {}), SQLiteValue(2));

    CapturedLog retry;
    // Same connection, now outside a transaction, so VACUUM can run.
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
        // The column is added by hand while the file still says version 4, so the step to version
        // 5 fails on it.
        db.execute("ALTER TABLE activity_events ADD COLUMN is_system INTEGER;");
    }
    CapturedLog log;
    try {
        runTask(StorageStack::open(path));
        FAIL() << "opened";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.kind(), StorageError::Case::migrationFailed);
        // The error names the version that could not be reached, 5, and not the 4 the file is at.
        EXPECT_EQ(e.version(), 5);
    }
    EXPECT_EQ(stateOf(path).version, 4);
    // The opening reports this failure through the exception alone and logs neither an error nor
    // the ready line.
    EXPECT_TRUE(log.lines().empty());
}

TEST(StorageStackTest, newerFileOpensWithoutMigration) {
    TemporaryFolder folder;
    const auto path = folder / "harrowmet.sqlite";
    {
        SQLiteConnection db(SQLiteLocation::file(path));
        // Storing the version also writes the database header, so the file is not the empty kind
        // that the opening refuses.
        db.setUserVersion(9);
    }
    CapturedLog log;
    runTask(StorageStack::open(path));
    // The line says 7 although the file holds 9, so the number logged is not the one stored in the
    // file.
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
        // The SQLite error stays reachable inside the StorageError, so a caller can still get at
        // the cause.
        EXPECT_NE(e.underlyingAs<SQLiteError>(), nullptr);
    }
    // One line in all: the failure is logged once, and no ready line follows.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("error: Failed to open database: harrowmet::SQLiteError — ")) << log.lines()[0];
}

TEST(StorageStackTest, folderThatCannotBeMadeFailsWithTheFileSystemError) {
    TemporaryFolder folder;
    // A plain file stands where a folder is needed, so creating the parent folder fails. That
    // error arrives as it is, not wrapped in a StorageError.
    std::ofstream(folder / "plain-file") << "x";
    EXPECT_THROW(runTask(StorageStack::open(folder / "plain-file" / "harrowmet.sqlite")),
                 std::filesystem::filesystem_error);
}

TEST(StorageStackTest, inMemoryStacksAreCurrentSeparateAndSkipAutoVacuum) {
    // Made before the capture starts, so that the log holds the line of the other stack alone.
    const StorageStack second = runTask(StorageStack::inMemory());
    CapturedLog log;
    const StorageStack first = runTask(StorageStack::inMemory());
    EXPECT_EQ(runTask(first.database->userVersion()), 7);
    EXPECT_EQ(runTask(first.database->scalar("SELECT COUNT(*) FROM settings", {})), SQLiteValue(0));
    // An in-memory database cannot use WAL; SQLite reports its journal mode as "memory".
    EXPECT_EQ(runTask(first.database->scalar("PRAGMA journal_mode;", {})), SQLiteValue("memory"));
    EXPECT_EQ(runTask(first.database->scalar("PRAGMA auto_vacuum;", {})), SQLiteValue(0));
    runTask(first.settings->set<bool>(true, SettingsKeys::endpointEnabled()));
    // A value set in one stack must not show up in the other, which would happen if both shared
    // one database.
    EXPECT_EQ(runTask(second.settings->value(SettingsKeys::endpointEnabled())), std::nullopt);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info: Storage ready at schema version 7"});
}

TEST(StorageStackTest, defaultLocationFollowsTheDataHome) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied because the pointer from getenv may no longer be valid once setenv changes the
    // variable.
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(StorageStack::defaultLocation(), std::filesystem::path("/data/home/Harrowmet/harrowmet.sqlite"));
    // Tests the pointer and not the text, so a variable that was set but empty is restored as
    // empty and one that was unset is removed again.
    if (saved) ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace harrowmet
