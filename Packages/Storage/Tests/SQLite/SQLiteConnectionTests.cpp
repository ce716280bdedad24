/*
 * Exercises the synchronous SQLite wrapper: opening databases, binding and reading values,
 * transactions, waiting for locks, and the error types that carry failures upward. Tests of
 * statements share a fixture with a fresh in-memory table t. Tests of opening build their own
 * connections, on files in a temporary folder where the journal mode or a second connection
 * matters. The two lock tests open a second connection on another thread while the first holds a
 * lock, and read that thread's results after joining it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "Storage/SQLite/SQLiteConnection.h"
#include "Storage/SQLite/StorageError.h"
#include "StorageTestSupport.h"

namespace harrowmet {
namespace {

using testing::TemporaryFolder;

// Gives an empty string for a result that is not text, so a comparison with an expected mode fails
// cleanly and nothing empty is dereferenced.
std::string textOf(SQLiteConnection& db, const std::string& sql) { return db.scalar(sql, {}).string().value_or(""); }

class SQLiteConnectionTest : public ::testing::Test {
protected:
    SQLiteConnection db{SQLiteLocation::inMemory()};
    // Columns a, b and c have no declared type, so SQLite converts nothing and a value keeps the
    // storage class it was bound with. The round-trip tests depend on this.
    void SetUp() override { db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a, b, c);"); }
    std::int64_t rowCount() { return *db.scalar("SELECT COUNT(*) FROM t", {}).int64(); }
};

TEST(SQLiteConnectionOpening, inMemoryDatabasesAreSeparateWithForeignKeysAndDefaultJournal) {
    SQLiteConnection first(SQLiteLocation::inMemory());
    SQLiteConnection second(SQLiteLocation::inMemory());
    first.execute("CREATE TABLE only_here (x);");
    EXPECT_EQ(second.scalar("SELECT COUNT(*) FROM sqlite_master", {}), SQLiteValue(0));
    // SQLite keeps this setting per connection and normally starts with it off, so a 1 means that
    // opening turned it on.
    EXPECT_EQ(first.scalar("PRAGMA foreign_keys;", {}), SQLiteValue(1));
    // An in-memory database cannot use the write-ahead journal, so it stays at its own mode.
    EXPECT_EQ(textOf(first, "PRAGMA journal_mode;"), "memory");
    EXPECT_TRUE(first.location().isInMemory());
}

TEST(SQLiteConnectionOpening, fileUsesWriteAheadJournalAndKeepsIt) {
    TemporaryFolder folder;
    const auto path = folder / "db.sqlite";
    {
        // The enclosing block closes this connection before the file is opened a second time.
        SQLiteConnection db(SQLiteLocation::file(path));
        EXPECT_EQ(textOf(db, "PRAGMA journal_mode;"), "wal");
        db.execute("CREATE TABLE t (x);");
    }
    SQLiteConnection again(SQLiteLocation::file(path));
    EXPECT_EQ(textOf(again, "PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(again.location(), SQLiteLocation::file(path));
}

TEST(SQLiteConnectionOpening, newFileGetsIncrementalAutoVacuumBeforeTheJournalIsSwitched) {
    TemporaryFolder folder;
    SQLiteConnection db(SQLiteLocation::file(folder / "new.sqlite"));
    db.execute("CREATE TABLE t (x);");
    // The value 2 is SQLite's incremental mode. It has to be chosen while the file is still empty,
    // and switching to the write-ahead journal already writes to the file, so the reverse order
    // would leave 0 here.
    EXPECT_EQ(db.scalar("PRAGMA auto_vacuum;", {}), SQLiteValue(2));
}

TEST(SQLiteConnectionOpening, existingFileKeepsItsAutoVacuumMode) {
    TemporaryFolder folder;
    const auto path = folder / "old.sqlite";
    {
        SQLiteConnection db(SQLiteLocation::file(path));
        db.execute("PRAGMA auto_vacuum = NONE; VACUUM; CREATE TABLE t (x);");
        ASSERT_EQ(db.scalar("PRAGMA auto_vacuum;", {}), SQLiteValue(0));
    }
    SQLiteConnection again(SQLiteLocation::file(path));
    EXPECT_EQ(again.scalar("PRAGMA auto_vacuum;", {}), SQLiteValue(0));
}

TEST(SQLiteConnectionOpening, missingFolderFailsWithoutStatement) {
    TemporaryFolder folder;
    try {
        // SQLite creates a missing file but not a missing folder, so the open fails before there
        // is a statement to report.
        SQLiteConnection db(SQLiteLocation::file(folder / "absent" / "db.sqlite"));
        FAIL() << "opened";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code(), 14);  // SQLITE_CANTOPEN
        EXPECT_FALSE(e.message().empty());
        EXPECT_FALSE(e.statement().has_value());
    }
}

TEST_F(SQLiteConnectionTest, parameterCountMismatchNamesBothCountsAndTheStatement) {
    const std::string sql = "INSERT INTO t (a, b, c) VALUES (?, ?, ?)";
    try {
        db.run(sql, {1, 2});
        FAIL() << "ran";
    } catch (const SQLiteError& e) {
        // 21 is SQLITE_MISUSE. SQLite itself would take the unbound third parameter as NULL and
        // insert the row, so the mismatch has to be caught before the statement runs, as the row
        // count of 0 confirms.
        EXPECT_EQ(e.code(), 21);
        EXPECT_EQ(e.message(), "expected 3 parameters, got 2");
        EXPECT_EQ(e.statement(), sql);
    }
    EXPECT_EQ(rowCount(), 0);
}

TEST_F(SQLiteConnectionTest, runAndExecuteOfSeveralStatements) {
    db.run("SELECT 1 UNION SELECT 2", {});  // rows are ignored
    // run handles the first statement of the text and leaves the rest, so one row appears. execute
    // goes through the whole text, which brings the count to 1 + 2 = 3.
    db.run("INSERT INTO t (a) VALUES (1); INSERT INTO t (a) VALUES (2);", {});
    EXPECT_EQ(rowCount(), 1);
    db.execute("INSERT INTO t (a) VALUES (1); INSERT INTO t (a) VALUES (2);");
    EXPECT_EQ(rowCount(), 3);
}

// For execute an empty text is nothing to do. run and query need a statement; SQLite reports no
// error of its own for empty text, hence the code 0 in the exception.
TEST_F(SQLiteConnectionTest, emptyTextExecutesButDoesNotCompile) {
    EXPECT_NO_THROW(db.execute(""));
    for (int which = 0; which < 2; ++which) {
        try {
            if (which == 0) db.run("", {});
            else db.query("", {}, [](const SQLiteRow&) { return 0; });
            FAIL() << "no statement accepted";
        } catch (const SQLiteError& e) {
            EXPECT_EQ(e.code(), 0);
            EXPECT_EQ(e.statement(), "");
        }
    }
}

TEST_F(SQLiteConnectionTest, queryMapsRowsInOrderAndFindsColumnsByAlias) {
    EXPECT_TRUE(db.query("SELECT * FROM t", {}, [](const SQLiteRow&) { return 0; }).empty());
    db.execute("INSERT INTO t (a, b) VALUES ('x', 1), ('y', 2);");
    // The mapper returns the row itself, so rows have to own their values and stay readable after
    // the statement has finished.
    const auto rows = db.query("SELECT a AS label, b FROM t ORDER BY b", {}, [](const SQLiteRow& row) { return row; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["label"], SQLiteValue("x"));
    EXPECT_TRUE(rows[0]["a"].isNull());      // the table's name is not the result's name
    EXPECT_TRUE(rows[0]["Label"].isNull());  // case-sensitive
    EXPECT_EQ(rows[1][std::size_t{1}], SQLiteValue(2));
    EXPECT_EQ(&rows[0].columns(), &rows[1].columns());  // one list per query
    // An unknown name gives NULL, but a position past the end throws. With two columns, 2 is the
    // first such position.
    EXPECT_THROW((void)rows[0][std::size_t{2}], std::out_of_range);
}

TEST_F(SQLiteConnectionTest, queryFirstReadsAllRowsAndGivesTheFirst) {
    db.execute("INSERT INTO t (a) VALUES (1), (2), (3);");
    int mapped = 0;
    auto first = db.queryFirst("SELECT a FROM t ORDER BY a", {}, [&](const SQLiteRow& row) {
        ++mapped;
        return *row[std::size_t{0}].int64();
    });
    EXPECT_EQ(first, 1);
    // The mapper also runs for the rows after the first, so one with side effects, or one that may
    // throw on a later row, has to allow for that.
    EXPECT_EQ(mapped, 3);
    EXPECT_FALSE(db.queryFirst("SELECT a FROM t WHERE a > 9", {}, [](const SQLiteRow&) { return 0; }).has_value());
}

TEST_F(SQLiteConnectionTest, mappingErrorPassesUnchangedAndConnectionStaysUsable) {
    db.execute("INSERT INTO t (a) VALUES (1), (2);");
    struct MappingFailure {};
    // MappingFailure has no base class, so a wrapper that handled just std::exception would treat
    // it differently. The count afterwards needs a new statement on the same connection.
    EXPECT_THROW(db.query("SELECT a FROM t", {}, [](const SQLiteRow&) -> int { throw MappingFailure{}; }),
                 MappingFailure);
    EXPECT_EQ(rowCount(), 2);
}

TEST_F(SQLiteConnectionTest, valuesRoundTripByCase) {
    const SQLiteValue::Blob bytes{0, 1, 255};
    // An empty vector may have a null data pointer, and binding a null pointer stores NULL in
    // SQLite. The first row checks that an empty blob and NULL stay apart.
    db.run("INSERT INTO t (a, b, c) VALUES (?, ?, ?)", {SQLiteValue::Blob{}, SQLiteValue::null(), bytes});
    // The length 3 is given because the string would otherwise end at the NUL and hold just "a".
    // The date is stored as its seconds, since SQLite has no date type, and comes back as the
    // double 12.25.
    db.run("INSERT INTO t (a, b, c) VALUES (?, ?, ?)", {std::string("a\0b", 3), 2.5, Date::fromSecondsSince1970(12.25)});
    // A bool is stored as the integer 1 and an empty optional as NULL.
    db.run("INSERT INTO t (a, b, c) VALUES (?, ?, ?)", {true, std::optional<std::string>{}, std::int64_t{-9}});
    const auto rows = db.query("SELECT a, b, c FROM t ORDER BY id", {}, [](const SQLiteRow& r) { return r.values(); });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], SQLiteValue(SQLiteValue::Blob{}));  // empty blob, not NULL
    EXPECT_TRUE(rows[0][1].isNull());
    EXPECT_EQ(rows[0][2].data(), bytes);
    EXPECT_EQ(rows[1][0], SQLiteValue(std::string("a\0b", 3)));  // every byte, the NUL included
    EXPECT_EQ(rows[1][1], SQLiteValue(2.5));
    EXPECT_EQ(rows[1][2], SQLiteValue(12.25));
    EXPECT_EQ(rows[2][0], SQLiteValue(1));
    EXPECT_TRUE(rows[2][1].isNull());
    EXPECT_EQ(rows[2][2], SQLiteValue(-9));
}

TEST_F(SQLiteConnectionTest, textsWithNulBytesStayDistinctInComparisons) {
    const std::string withNul("a\0b", 3);
    db.run("INSERT INTO t (a) VALUES (?)", {std::string("a")});
    db.run("INSERT INTO t (a) VALUES (?)", {withNul});
    db.run("INSERT INTO t (a) VALUES (?)", {std::string("\0", 1)});
    db.run("INSERT INTO t (a) VALUES (?)", {std::string()});
    struct Case {
        std::string sql;
        SQLiteConnection::Parameters parameters;
        std::int64_t count;
    };
    // SQLite compares text byte by byte, so of the four stored texts just "a\0b" lies between "a"
    // and "b". Had it been cut at its NUL, the first query would count 2. The last query measures
    // a blob because length() of a text stops at the first NUL; "a\0b" has 3 bytes.
    const Case cases[] = {
        {"SELECT COUNT(*) FROM t WHERE a = ?", {std::string("a")}, 1},
        {"SELECT COUNT(*) FROM t WHERE a = ?", {withNul}, 1},
        {"SELECT COUNT(*) FROM t WHERE a = ?", {std::string("\0", 1)}, 1},
        {"SELECT COUNT(*) FROM t WHERE a = ?", {std::string()}, 1},
        {"SELECT COUNT(*) FROM t WHERE a > ? AND a < ?", {std::string("a"), std::string("b")}, 1},
        {"SELECT COUNT(*) FROM t WHERE length(CAST(a AS BLOB)) = 3", {}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(db.scalar(c.sql, c.parameters), SQLiteValue(c.count)) << c.sql;
    EXPECT_EQ(db.scalar("SELECT a FROM t WHERE id = 3", {}), SQLiteValue(std::string("\0", 1)));
    EXPECT_EQ(db.scalar("SELECT a FROM t WHERE id = 4", {}), SQLiteValue(std::string()));
}

TEST(SQLiteConnectionOpening, waitsForALockThatAnotherConnectionHolds) {
    TemporaryFolder folder;
    const auto path = folder / "db.sqlite";
    // The other connection holds the exclusive lock of a rollback-journal file while this one opens;
    // opening reads the file at once, so without a busy timeout installed first it fails at once.
    SQLiteConnection holder(SQLiteLocation::file(path));
    // Opening a file selects the write-ahead journal, so the mode is set back first. In
    // rollback-journal mode BEGIN EXCLUSIVE keeps out readers as well as writers, which it would
    // not do with a write-ahead journal.
    holder.execute("PRAGMA journal_mode = DELETE; CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);");
    // The holder waits on the latch until the thread runs, so slow thread creation does not use up
    // the pause before the commit.
    std::latch started(1);
    std::string failure;
    std::thread opener([&] {
        started.count_down();
        // An exception leaving the thread function would end the program through std::terminate,
        // so it is kept as text. The main thread reads it after join(), which orders the two
        // accesses.
        try {
            SQLiteConnection second(SQLiteLocation::file(path));
            second.execute("INSERT INTO t VALUES (2);");
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    started.wait();
    // Well within the 2 s the opener may wait: only a missing timeout lets it fail before the commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    holder.execute("COMMIT;");
    opener.join();
    EXPECT_EQ(failure, "");
    // One row comes from the holder and one from the opener, whose insert went through after the
    // commit.
    EXPECT_EQ(holder.scalar("SELECT COUNT(*) FROM t", {}), SQLiteValue(2));
}

TEST(SQLiteConnectionOpening, theSwitchToTheWriteAheadJournalWaitsForAnotherCopysWriteLock) {
    // Two copies of the application starting together: one still writes to a file in the rollback
    // journal (creating it, or migrating one an earlier version left, at user_version 3) while the
    // other switches the journal. SQLite reports that switch busy at once, without the busy handler;
    // it must wait as every other statement does.
    struct Start {
        const char* name;
        // Leaves a transaction open at its end, so the write lock stays held until the COMMIT
        // further down.
        const char* holding;
    };
    // BEGIN IMMEDIATE takes the write lock but still lets others read, so the opener can read the
    // file and meets the lock at the journal switch. The exclusive lock in the previous test
    // already stops it at reading.
    const Start starts[] = {
        {"new file", "PRAGMA journal_mode = DELETE; BEGIN IMMEDIATE; CREATE TABLE t (x);"},
        {"version-3 file",
         "PRAGMA journal_mode = DELETE; CREATE TABLE t (x); PRAGMA user_version = 3; BEGIN IMMEDIATE; "
         "INSERT INTO t VALUES (1);"},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        TemporaryFolder folder;
        const auto path = folder / "db.sqlite";
        SQLiteConnection holder(SQLiteLocation::file(path));
        holder.execute(start.holding);
        std::latch started(1);
        std::string failure;
        // Stays empty if opening throws, so the check for "wal" fails along with the one on
        // failure.
        std::string mode;
        std::thread opener([&] {
            started.count_down();
            try {
                SQLiteConnection second(SQLiteLocation::file(path));
                mode = textOf(second, "PRAGMA journal_mode;");
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        started.wait();
        // Long enough for the opener to reach the switch, well within its 2 s busy timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        holder.execute("COMMIT;");
        opener.join();
        EXPECT_EQ(failure, "");
        EXPECT_EQ(mode, "wal");
    }
}

TEST(SQLiteValueTest, accessorsOnlyAnswerForTheirOwnCase) {
    // An integer may be read as a double, but a double is not read as an integer, even when it is
    // whole like 3.0.
    EXPECT_EQ(SQLiteValue(3).doubleValue(), 3.0);
    EXPECT_FALSE(SQLiteValue(3.0).intValue().has_value());
    EXPECT_FALSE(SQLiteValue(3.0).int64().has_value());
    EXPECT_FALSE(SQLiteValue(7).string().has_value());
    EXPECT_FALSE(SQLiteValue("7").int64().has_value());
    EXPECT_FALSE(SQLiteValue("7").data().has_value());
    EXPECT_EQ(SQLiteValue(7).intValue(), 7);
    // 2^40 fits in 64 bits but not in a 32-bit int, so intValue gives nothing where a cast would
    // cut the number.
    EXPECT_FALSE(SQLiteValue(std::int64_t{1} << 40).intValue().has_value());
    EXPECT_TRUE(SQLiteValue(nullptr).isNull());
    EXPECT_FALSE(SQLiteValue(0).isNull());
    EXPECT_EQ(SQLiteValue(false), SQLiteValue(0));
    EXPECT_EQ(SQLiteValue(Date::fromSecondsSince1970(1.5)), SQLiteValue(1.5));
}

TEST(SQLiteValueTest, equalityNeedsTheSameCaseAndHashAgrees) {
    EXPECT_NE(SQLiteValue(1), SQLiteValue(1.0));
    EXPECT_NE(SQLiteValue("1"), SQLiteValue(1));
    EXPECT_NE(SQLiteValue(""), SQLiteValue(SQLiteValue::Blob{}));
    EXPECT_NE(SQLiteValue(""), SQLiteValue::null());
    const std::unordered_set<SQLiteValue> set{SQLiteValue(1), SQLiteValue(1.0), SQLiteValue("1"), SQLiteValue(),
                                              SQLiteValue(SQLiteValue::Blob{1})};
    // The integer 1, the double 1.0, the text "1", NULL and a one-byte blob are five different
    // elements, although some look alike as numbers.
    EXPECT_EQ(set.size(), 5u);
    EXPECT_EQ(set.count(SQLiteValue(std::string("1"))), 1u);
    // The two zeros are equal as doubles but differ in their bits, so a hash over the raw bits
    // would break the rule that equal values hash alike.
    EXPECT_EQ(std::hash<SQLiteValue>{}(SQLiteValue(0.0)), std::hash<SQLiteValue>{}(SQLiteValue(-0.0)));
}

TEST(SQLiteLocationTest, equalityAndHashing) {
    EXPECT_EQ(SQLiteLocation::inMemory(), SQLiteLocation::inMemory());
    EXPECT_EQ(SQLiteLocation::file("/a/b"), SQLiteLocation::file("/a/b"));
    EXPECT_NE(SQLiteLocation::file("/a/b"), SQLiteLocation::file("/a/c"));
    EXPECT_NE(SQLiteLocation::file("/a/b"), SQLiteLocation::inMemory());
    const std::unordered_set<SQLiteLocation> set{SQLiteLocation::inMemory(), SQLiteLocation::file("/a"),
                                                 SQLiteLocation::file("/a")};
    EXPECT_EQ(set.size(), 2u);
}

TEST_F(SQLiteConnectionTest, scalarAndUserVersion) {
    // No row at all gives NULL, so a caller of scalar cannot tell an empty result from a stored
    // NULL.
    EXPECT_TRUE(db.scalar("SELECT a FROM t", {}).isNull());
    EXPECT_EQ(db.scalar("SELECT ? + 1", {41}), SQLiteValue(42));
    EXPECT_EQ(db.userVersion(), 0);
    db.setUserVersion(7);
    EXPECT_EQ(db.userVersion(), 7);
}

TEST_F(SQLiteConnectionTest, stepFailureCarriesCodeAndStatementAndRowCountersWork) {
    db.execute("CREATE TABLE u (x INTEGER NOT NULL);");
    db.run("INSERT INTO u (x) VALUES (?)", {5});
    EXPECT_EQ(db.lastInsertRowID(), 1);
    db.execute("INSERT INTO u (x) VALUES (6), (7);");
    db.run("UPDATE u SET x = x + 1 WHERE x > ?", {5});
    // The update's condition x > 5 matches 6 and 7 but not 5, which makes 2 changed rows.
    EXPECT_EQ(db.changes(), 2);
    try {
        db.run("INSERT INTO u (x) VALUES (?)", {nullptr});
        FAIL() << "constraint ignored";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code(), 19);  // SQLITE_CONSTRAINT
        EXPECT_EQ(e.statement(), "INSERT INTO u (x) VALUES (?)");
    }
    db.run("INSERT INTO u (x) VALUES (?)", {8});  // still usable
}

TEST_F(SQLiteConnectionTest, transactionCommitsTogetherOrLeavesNoTrace) {
    // The body's return value is handed on after the commit. A body that returns nothing works
    // too, as the last transaction of this test shows.
    const int result = db.transaction([](SQLiteConnection& c) {
        c.run("INSERT INTO t (a) VALUES (?)", {1});
        c.run("INSERT INTO t (a) VALUES (?)", {2});
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(rowCount(), 2);

    // The tag shows that the body's own exception arrives after the rollback and is not replaced
    // or wrapped.
    struct BodyFailure {
        int tag;
    };
    try {
        db.transaction([](SQLiteConnection& c) {
            c.run("INSERT INTO t (a) VALUES (?)", {3});
            throw BodyFailure{42};
        });
        FAIL() << "no error";
    } catch (const BodyFailure& e) {
        EXPECT_EQ(e.tag, 42);
    }
    EXPECT_EQ(rowCount(), 2);

    // Nested transactions are refused by SQLite and the outer one rolls back.
    EXPECT_THROW(db.transaction([](SQLiteConnection& c) {
        c.run("INSERT INTO t (a) VALUES (?)", {4});
        c.transaction([](SQLiteConnection&) {});
    }),
                 SQLiteError);
    EXPECT_EQ(rowCount(), 2);
    // Shows that the refused nesting left no transaction open, since a leftover one would make
    // this BEGIN fail too.
    db.transaction([](SQLiteConnection& c) { c.run("INSERT INTO t (a) VALUES (?)", {5}); });
    EXPECT_EQ(rowCount(), 3);
}

TEST(SQLiteErrorTest, descriptionShowsTheStatementOnlyWhenPresent) {
    const SQLiteError withStatement(21, "expected 1 parameters, got 2", "DELETE FROM settings WHERE key = ?");
    EXPECT_STREQ(withStatement.what(),
                 "SQLite error 21: expected 1 parameters, got 2 [DELETE FROM settings WHERE key = ?]");
    EXPECT_EQ(SQLiteError(14, "unable to open database").description(), "SQLite error 14: unable to open database");
    EXPECT_EQ(withStatement, SQLiteError(21, "expected 1 parameters, got 2", "DELETE FROM settings WHERE key = ?"));
    EXPECT_NE(withStatement, SQLiteError(21, "expected 1 parameters, got 2"));
    EXPECT_EQ(std::hash<SQLiteError>{}(withStatement),
              std::hash<SQLiteError>{}(SQLiteError(21, "expected 1 parameters, got 2", "DELETE FROM settings WHERE key = ?")));
}

TEST(StorageErrorTest, messageKeysAndUnderlyingErrors) {
    const SQLiteError sqlite(5, "database is locked");
    // An exception_ptr lets StorageError carry a cause of whatever type.
    const auto some = std::make_exception_ptr(std::runtime_error("bad"));
    struct Case {
        StorageError error;
        std::string_view key;
    };
    const Case cases[] = {
        {StorageError::databaseUnavailable(sqlite), "storage.error.unavailable"},
        {StorageError::migrationFailed(5, some), "storage.error.migration"},
        {StorageError::encodingFailed("settings.x", some), "storage.error.corruptRecord"},
        {StorageError::decodingFailed("apps", some), "storage.error.corruptRecord"},
        {StorageError::query(sqlite), "storage.error.query"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.userMessageKey(), c.key) << c.error.what();
    // underlyingAs gives a pointer to the cause when it has the requested type and null otherwise.
    // The second case carries a runtime_error, so asking it for an SQLiteError gives null.
    EXPECT_EQ(*cases[0].error.underlyingAs<SQLiteError>(), sqlite);
    EXPECT_EQ(cases[1].error.version(), 5);
    EXPECT_EQ(cases[1].error.underlyingAs<SQLiteError>(), nullptr);
    EXPECT_EQ(cases[3].error.entity(), "apps");
}

}  // namespace
}  // namespace harrowmet
