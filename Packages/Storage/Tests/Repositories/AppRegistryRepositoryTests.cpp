/*
 * Checks the registry that gives each application identity one row, with an optional name and path
 * and the dates it was first and last seen. The fixture joins an in-memory database to a clock
 * that the tests set, so dates can be compared exactly. Tests write through upsert, or through
 * ensureRow inside a transaction, and read back by identity or as a sorted list; raw SQL counts
 * rows and plants damaged ones. An identity is bundle, team and signing identifier together, and
 * an absent part counts as a value of its own.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "StackTestSupport.h"
#include "Storage/Repositories/SQLiteAppRegistryRepository.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {
namespace {

using testing::runTask;

class AppRegistryRepositoryTest : public ::testing::Test {
protected:
    // Declared before the stack, which takes its time source from it when it is built.
    testing::TestClock clock{1000};
    StorageStack stack = runTask(StorageStack::inMemory(clock.clock()));
    AppRegistryRepository& apps = *stack.apps;

    // An argument left out means that the name or path is not known; it does not clear a stored
    // one.
    AppRecord upsert(const AppIdentity& identity, std::optional<std::string> name = std::nullopt,
                     std::optional<std::string> path = std::nullopt) {
        return runTask(apps.upsert(identity, std::move(name), std::move(path)));
    }
    std::optional<AppRecord> record(const AppIdentity& identity) { return runTask(apps.record(identity)); }
    std::vector<AppRecord> all() { return runTask(apps.allRecords()); }
    // For statements that return one integer; the result is dereferenced without a check.
    std::int64_t count(const std::string& sql) {
        return *runTask(stack.database->scalar(sql, {})).int64();
    }
};

TEST_F(AppRegistryRepositoryTest, newIdentityStoresNullNameAndPathAndEqualDates) {
    const AppRecord r = upsert(AppIdentity("com.example.app", "TEAM1", "com.example.app"));
    EXPECT_EQ(r.displayName, std::nullopt);
    EXPECT_EQ(r.path, std::nullopt);
    EXPECT_EQ(r.firstSeenAt(), Date::fromSecondsSince1970(1000));
    EXPECT_EQ(r.lastSeenAt, r.firstSeenAt());
    EXPECT_EQ(count("SELECT COUNT(*) FROM apps WHERE display_name IS NULL AND path IS NULL"), 1);
}

// The clock moves from 1000 to 2000 between the calls, so a refresh that rewrote the first-seen
// date would show. Name and path merge separately: the second call keeps the name and replaces the
// path, the third does the reverse.
TEST_F(AppRegistryRepositoryTest, refreshKeepsIdAndFirstSeenAndMergesNameAndPath) {
    const AppIdentity id("com.example.app", "TEAM1", std::nullopt);
    const AppRecord first = upsert(id, "Example", "/opt/example");
    clock.set(2000);
    const AppRecord second = upsert(id, std::nullopt, "/opt/moved");
    EXPECT_EQ(second.id(), first.id());
    EXPECT_EQ(second.firstSeenAt(), first.firstSeenAt());
    EXPECT_EQ(second.lastSeenAt, Date::fromSecondsSince1970(2000));
    EXPECT_EQ(second.displayName, "Example");
    EXPECT_EQ(second.path, "/opt/moved");
    const AppRecord third = upsert(id, "", std::nullopt);  // an empty name is a value
    EXPECT_EQ(third.displayName, "");
    EXPECT_EQ(third.path, "/opt/moved");
    EXPECT_EQ(count("SELECT COUNT(*) FROM apps"), 1);
}

// In SQL, NULL = NULL is not true, so a plain comparison would miss the row of an identity with
// absent parts and insert it again on each upsert. Ignoring the absent parts instead would mix up
// these four applications.
TEST_F(AppRegistryRepositoryTest, absentTeamOrSigningIdentifierNamesAnotherApplication) {
    const AppIdentity bare("com.example.app");
    const AppIdentity withTeam("com.example.app", "TEAM1");
    const AppIdentity withSigning("com.example.app", std::nullopt, "com.example.app");
    const AppIdentity withBoth("com.example.app", "TEAM1", "com.example.app");
    const AppIdentity identities[] = {bare, withTeam, withSigning, withBoth};
    std::unordered_set<std::int64_t> ids;
    // The team also serves as the display name, so that a lookup that finds the wrong row can be
    // told by its name.
    for (const auto& identity : identities) ids.insert(upsert(identity, identity.teamIdentifier()).id());
    EXPECT_EQ(ids.size(), 4u);
    for (const auto& identity : identities) {
        const auto found = record(identity);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->identity(), identity);
        EXPECT_EQ(found->displayName, identity.teamIdentifier());
    }
    // Upserting the bare identity again finds its own row, not one with identifiers.
    upsert(bare, "again");
    EXPECT_EQ(count("SELECT COUNT(*) FROM apps"), 4);
    EXPECT_EQ(record(bare)->displayName, "again");
    EXPECT_EQ(record(withTeam)->displayName, "TEAM1");
}

TEST_F(AppRegistryRepositoryTest, lookupOfUnknownIdentityCreatesNothing) {
    EXPECT_EQ(record(AppIdentity("com.unknown")), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM apps"), 0);
}

// The stored names differ in case on purpose: a bytewise sort would put Same before beta. Same and
// same are equal without case, so the bundle decides and c.same comes first, although it was
// inserted last.
TEST_F(AppRegistryRepositoryTest, allRecordsByNameIgnoringCaseUnnamedFirstThenBundle) {
    upsert(AppIdentity("b.beta"), "beta");
    upsert(AppIdentity("a.alpha"), "Alpha");
    upsert(AppIdentity("z.none"));
    upsert(AppIdentity("d.same"), "same");
    upsert(AppIdentity("c.same"), "Same");
    std::vector<std::string> order;
    for (const auto& r : all()) order.push_back(r.identity().bundleIdentifier());
    EXPECT_EQ(order, (std::vector<std::string>{"z.none", "a.alpha", "b.beta", "c.same", "d.same"}));
}

TEST_F(AppRegistryRepositoryTest, deleteRemovesPoliciesAndLockAndIgnoresUnknown) {
    const AppIdentity id("com.example.app", "TEAM1");
    const auto row = upsert(id).id();
    const auto other = upsert(AppIdentity("com.other")).id();
    // Gives both applications a policy and a lock, so that the counts of 1 at the end show that
    // the deletion took the rows of one application and left those of the other.
    runTask(stack.database->perform([&](SQLiteConnection& c) {
        for (const auto appID : {row, other}) {
            c.run("INSERT INTO app_network_policies (app_id, policy_json, updated_at) VALUES (?, '{}', 0)", {appID});
            c.run("INSERT INTO forced_policies (app_id, policy_json, updated_at) VALUES (?, '{}', 0)", {appID});
        }
    }));
    runTask(apps.deleteApp(AppIdentity("com.example.app")));  // no team: another identity, nothing happens
    EXPECT_EQ(count("SELECT COUNT(*) FROM apps"), 2);
    runTask(apps.deleteApp(id));
    EXPECT_EQ(record(id), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_network_policies"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM forced_policies"), 1);
}

// ensureRow works on the caller's connection, so it can be part of a larger transaction, and it
// takes the date as an argument. The clock stays at 1000 here, so a last-seen date of 5000 can
// only come from that argument.
TEST_F(AppRegistryRepositoryTest, ensureRowCreatesOrRefreshesWithoutTouchingNameAndPath) {
    const AppIdentity named("com.named");
    upsert(named, "Named", "/p");
    const auto ids = runTask(stack.database->transaction([&](SQLiteConnection& c) {
        const auto existing = SQLiteAppRegistryRepository::ensureRow(c, named, Date::fromSecondsSince1970(5000));
        const auto created = SQLiteAppRegistryRepository::ensureRow(c, AppIdentity("com.fresh"), Date::fromSecondsSince1970(5000));
        return std::pair{existing, created};
    }));
    const auto kept = record(named);
    // The returned id must be that of the stored row, since callers can use it to refer to the
    // application.
    EXPECT_EQ(kept->id(), ids.first);
    EXPECT_EQ(kept->displayName, "Named");
    EXPECT_EQ(kept->path, "/p");
    EXPECT_EQ(kept->lastSeenAt, Date::fromSecondsSince1970(5000));
    const auto fresh = record(AppIdentity("com.fresh"));
    EXPECT_EQ(fresh->id(), ids.second);
    EXPECT_EQ(fresh->firstSeenAt(), Date::fromSecondsSince1970(5000));
}

TEST_F(AppRegistryRepositoryTest, rowReadingTakesIntegerDatesAndRefusesBadColumns) {
    // Inserts past the repository to get column types it would not write itself: a blob as team,
    // and dates as an integer and a fraction.
    runTask(stack.database->execute(
        "INSERT INTO apps (bundle_id, team_id, first_seen_at, last_seen_at) VALUES ('com.int', X'07', 12, 13.5);"));
    const auto r = record(AppIdentity("com.int", std::nullopt));
    // team_id holds a blob, which matches no identity; the row is still readable through the list.
    EXPECT_EQ(r, std::nullopt);
    const auto listed = all();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].firstSeenAt(), Date::fromSecondsSince1970(12));
    EXPECT_EQ(listed[0].identity().teamIdentifier(), std::nullopt);  // not text: absent

    // The bundle identifier is required, so a blob there is an error, unlike in the optional team
    // column. One such row makes the whole list fail, even though the row before it is readable.
    runTask(stack.database->execute(
        "INSERT INTO apps (bundle_id, first_seen_at, last_seen_at) VALUES (X'01', 0, 0);"));
    try {
        (void)all();
        FAIL() << "read";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.kind(), StorageError::Case::decodingFailed);
        EXPECT_EQ(e.entity(), "apps");
        EXPECT_EQ(e.userMessageKey(), "storage.error.corruptRecord");
    }
}

TEST(AppRecordTest, equalityAndHashCoverEveryField) {
    const AppRecord a(1, AppIdentity("x", "T"), "n", std::nullopt, Date{1}, Date{2});
    AppRecord b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<AppRecord>{}(a), std::hash<AppRecord>{}(b));
    // An empty path is not the same as an absent one, so this change alone must make the records
    // unequal.
    b.path = "";
    EXPECT_NE(a, b);
    b = a;
    b.lastSeenAt = Date{3};
    EXPECT_NE(a, b);
    // Differs only in the missing team, which shows that the identity is compared in full and not
    // just by bundle.
    EXPECT_NE(a, AppRecord(1, AppIdentity("x"), "n", std::nullopt, Date{1}, Date{2}));
}

}  // namespace
}  // namespace harrowmet
