/*
 * Saves policies through the repository, loads them back as one PolicyCatalog, and compares the
 * result both with the values that went in and with the raw table rows. The fixture gives a test
 * its own in-memory StorageStack and a settable clock, so row counts and timestamps start from a
 * known state. The builder functions in front of it are deterministic, so calling one again yields
 * the expected value for a comparison. Tests that need damaged or hand-edited data write it with
 * plain SQL into the same database, then load through the repository and check the StorageError or
 * the log.
 */
#include <gtest/gtest.h>

#include "FirewallCore/Network/HostMatcher.h"
#include "FirewallCore/Support/Uuid.h"
#include "StackTestSupport.h"
#include "Storage/Repositories/SQLiteAppRegistryRepository.h"
#include "Storage/Repositories/SQLitePolicyRepository.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {
namespace {

using testing::CapturedLog;
using testing::runTask;

// Puts n in byte 15 and leaves the others zero, so equal numbers give equal ids and different
// numbers give different ones. A rule built twice from the same number therefore compares equal.
Uuid uuid(std::uint8_t n) {
    Uuid::Bytes b{};
    b[15] = n;
    return Uuid(b);
}

// Derives the whole rule from n: 2 gives host2.example, the name "rule 2" and true for the parity
// flag, while 1 gives false there, so mixing odd and even numbers covers both values. The parse
// result is dereferenced directly, which relies on "host<n>.example" being a valid domain name.
NetworkRule networkRule(std::uint8_t n, std::optional<Date> expiresAt = std::nullopt) {
    return NetworkRule(uuid(n), HostMatcher::domain(*DomainName::parse("host" + std::to_string(n) + ".example"), true),
                       PortMatcher::single(443), NetworkProtocol::tcp, NetworkDirection::outbound,
                       "rule " + std::to_string(n), n % 2 == 0, expiresAt);
}

// The flag follows the parity of n as in networkRule. The note stays absent unless a test passes
// one, which is also the way to bring in text that cannot be encoded.
FileRule fileRule(std::uint8_t n, const char* path, std::optional<std::string> note = std::nullopt) {
    return FileRule(uuid(n), FilePath(path), n % 2 == 0, FileAccessGrant::readOnly, std::move(note));
}

// Gives the three global sections modes that differ from the defaults, rules in both network lists
// and an expiry with half a second (5000.5). A load that fell back to a default or rounded the
// date would not compare equal.
GlobalPolicy richGlobal() {
    return GlobalPolicy(NetworkPolicy(NetworkMode::askOnNewAddress, {networkRule(1, Date::fromSecondsSince1970(5000.5))},
                                      {networkRule(2)}),
                        GlobalFilePolicy{FileAccessGrant::askExceptExecute, {fileRule(3, "/home/me/Documents")}},
                        ChildProcessPolicy::ask);
}

// The two trailing flags differ, so swapping them on the way to or from storage would show in a
// comparison.
OwnNetworkPolicy ownNetwork() {
    return OwnNetworkPolicy(NetworkMode::allowListOnly, {networkRule(4)}, {networkRule(5)}, true, false);
}

// The first argument is left empty, so an absent grant has to survive the round trip as absent and
// not turn into some default.
OwnFilePolicy ownFile() { return OwnFilePolicy(std::nullopt, {fileRule(6, "/tmp/cache", "scratch")}, true); }

// Holds one network rule and one file restriction whatever the arguments are, so even lock(false)
// is not empty. That matters because an empty lock is stored as no row.
ForcedPolicy lock(bool isolated, std::optional<ChildProcessPolicy> child = std::nullopt) {
    return ForcedPolicy(
        ForcedNetworkPolicy(isolated, {networkRule(7)}),
        ForcedFilePolicy({ForcedFileRestriction(uuid(8), FilePath("/etc"), true, FileOperationSet::modify, "system")}),
        child);
}

// Chooses per section between own settings (true) and following the global ones (false). In the
// tables a true stands for one row and a false for none.
struct Sections {
    bool network;
    bool file;
    bool child;
};

// Depends on nothing but its arguments, so the expected policy can be computed again after a load,
// or for another identity as the migration test does.
AppPolicy appPolicy(const AppIdentity& app, Sections s) {
    return AppPolicy(app, s.network ? AppNetworkPolicy::own(ownNetwork()) : AppNetworkPolicy::followGlobal(),
                     s.file ? AppFilePolicy::own(ownFile()) : AppFilePolicy::followGlobal(),
                     s.child ? AppChildProcessPolicy::own(ChildProcessPolicy::block)
                             : AppChildProcessPolicy::followGlobal());
}

// Members are built in declaration order: the stack takes its time source from the clock, and
// policies refers into the stack, so these three must keep their order. Until a test calls
// clock.set, rows are stamped 1000.
class PolicyRepositoryTest : public ::testing::Test {
protected:
    testing::TestClock clock{1000};
    StorageStack stack = runTask(StorageStack::inMemory(clock.clock()));
    PolicyRepository& policies = *stack.policies;

    // One identity is given with three parts, the other as a single path, so both shapes pass
    // through registration and lookup.
    const AppIdentity editor{"com.example.editor", "TEAM1", "com.example.editor"};
    const AppIdentity tool{"/usr/local/bin/tool"};

    PolicyCatalog load() { return runTask(policies.loadCatalog()); }
    // Gives -1 when the result is not an integer, NULL included, so a missing value cannot be
    // mistaken for a count of 0.
    std::int64_t scalar(const std::string& sql, SQLiteConnection::Parameters parameters = {}) {
        return runTask(stack.database->scalar(sql, std::move(parameters))).int64().value_or(-1);
    }
    // The table name is pasted into the SQL because SQLite can bind values but not identifiers;
    // callers pass fixed names.
    std::int64_t rows(const std::string& table) { return scalar("SELECT COUNT(*) FROM " + table); }
    // Needs a table with exactly one row: there is no WHERE clause to pick among several, and an
    // empty table would leave no number to dereference.
    double updatedAt(const std::string& table) {
        return *runTask(stack.database->scalar("SELECT updated_at FROM " + table, {})).doubleValue();
    }
    // Changes rows behind the repository's back, which is how the tests plant damaged or
    // hand-edited values.
    void exec(const std::string& sql, SQLiteConnection::Parameters parameters = {}) {
        runTask(stack.database->run(sql, std::move(parameters)));
    }
    // The lookup runs inside perform, where the raw connection is available. An identity that is
    // not registered gives -1, so a comparison with -1 serves as the check that a registration
    // exists.
    std::int64_t appID(const AppIdentity& identity) {
        return runTask(stack.database->perform(
                           [&](SQLiteConnection& c) { return SQLiteAppRegistryRepository::rowID(c, identity); }))
            .value_or(-1);
    }
};

// Compares with defaultGlobal() first and then with literal values, because the first check alone
// would still pass if the defaults themselves changed.
TEST_F(PolicyRepositoryTest, emptyDatabaseLoadsTheDefaults) {
    const PolicyCatalog catalog = load();
    EXPECT_EQ(catalog.global, SQLitePolicyRepository::defaultGlobal());
    EXPECT_EQ(catalog.global.network, NetworkPolicy(NetworkMode::allowByDefault, {}, {}));
    EXPECT_EQ(catalog.global.file, (GlobalFilePolicy{FileAccessGrant::fullAccess, {}}));
    EXPECT_EQ(catalog.global.childProcess, ChildProcessPolicy::followParent);
    EXPECT_TRUE(catalog.apps.empty());
    EXPECT_TRUE(catalog.forced.isEmpty());
    EXPECT_TRUE(catalog.forcedByApp.empty());
}

// Saves twice with a later clock in between. One row per table stamped 2000 shows that the second
// save left no old row beside the new one, and that the network and file rows are stamped too
// although just the child-process section differs.
TEST_F(PolicyRepositoryTest, globalPolicyRoundTripsAndUpdatesItsSingleRows) {
    runTask(policies.saveGlobalPolicy(richGlobal()));
    EXPECT_EQ(load().global, richGlobal());
    clock.set(2000);
    GlobalPolicy changed = richGlobal();
    changed.childProcess = ChildProcessPolicy::independent;
    runTask(policies.saveGlobalPolicy(changed));
    EXPECT_EQ(load().global, changed);
    for (const char* table : {"global_network_policies", "global_file_policies", "global_process_policies"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(rows(table), 1);
        EXPECT_EQ(updatedAt(table), 2000);
    }
    // A child-process policy is stored as a bare JSON string.
    EXPECT_EQ(runTask(stack.database->scalar("SELECT policy_json FROM global_process_policies", {})),
              SQLiteValue("\"independent\""));
}

TEST_F(PolicyRepositoryTest, appPolicyStoresExactlyItsOwnSections) {
    const Sections cases[] = {{true, false, false}, {false, true, false}, {false, false, true}, {true, true, true}};
    // Each case overwrites the one before, so sections that become followGlobal must lose their rows.
    for (const Sections& s : cases) {
        // Names the combination in a failure message. gtest can print a vector<bool> readably,
        // while a plain struct such as Sections would show as raw bytes.
        SCOPED_TRACE(::testing::PrintToString(std::vector<bool>{s.network, s.file, s.child}));
        const AppPolicy policy = appPolicy(editor, s);
        runTask(policies.saveAppPolicy(policy));
        const PolicyCatalog catalog = load();
        ASSERT_EQ(catalog.apps.size(), 1u);
        EXPECT_EQ(catalog.apps.at(editor), policy);
        EXPECT_EQ(rows("app_network_policies"), s.network ? 1 : 0);
        EXPECT_EQ(rows("app_file_policies"), s.file ? 1 : 0);
        EXPECT_EQ(rows("app_process_policies"), s.child ? 1 : 0);
    }
    // Going from three sections to one must delete two rows just written, while the application
    // still has a single registration after five saves.
    runTask(policies.saveAppPolicy(appPolicy(editor, {true, false, false})));
    EXPECT_EQ(rows("app_file_policies") + rows("app_process_policies"), 0);
    EXPECT_EQ(rows("apps"), 1);
}

// A policy with no section of its own leaves just the registration behind. The catalog has entries
// for applications with stored sections, so one that is merely registered does not appear in it.
TEST_F(PolicyRepositoryTest, followingGlobalEntirelyRegistersTheAppWithoutSections) {
    clock.set(1500);
    runTask(policies.saveAppPolicy(AppPolicy::followGlobal(tool)));
    // For this identity the path is what lands in bundle_id, while the path column stays NULL;
    // first_seen_at takes the clock's 1500.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM apps WHERE bundle_id = ? AND display_name IS NULL AND path IS NULL AND "
                     "first_seen_at = 1500",
                     {"/usr/local/bin/tool"}),
              1);
    EXPECT_EQ(rows("app_network_policies") + rows("app_file_policies") + rows("app_process_policies"), 0);
    EXPECT_TRUE(load().apps.empty());
}

// An identity of std::nullopt means the global lock, stored with app_id NULL. It shares
// forced_policies with the locks of single applications, so the row counts below cover both kinds
// together.
TEST_F(PolicyRepositoryTest, forcedPoliciesRoundTripAndAnEmptyLockHasNoRow) {
    runTask(policies.saveForcedPolicy(lock(true, ChildProcessPolicy::block), std::nullopt));
    runTask(policies.saveForcedPolicy(lock(false), editor));
    PolicyCatalog catalog = load();
    EXPECT_EQ(catalog.forced, lock(true, ChildProcessPolicy::block));
    ASSERT_EQ(catalog.forcedByApp.size(), 1u);
    EXPECT_EQ(catalog.forcedByApp.at(editor), lock(false));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM forced_policies WHERE app_id IS NULL"), 1);

    // Saving again replaces the row instead of adding one.
    runTask(policies.saveForcedPolicy(lock(false), std::nullopt));
    EXPECT_EQ(load().forced, lock(false));
    // Still two rows, one global and one for the editor. A plain UNIQUE constraint on app_id could
    // not ensure this, because SQLite treats NULLs as distinct from one another.
    EXPECT_EQ(rows("forced_policies"), 2);

    // Saving an empty lock acts as removal, for the global lock as well as for that of an
    // application.
    runTask(policies.saveForcedPolicy(ForcedPolicy::none(), std::nullopt));
    runTask(policies.saveForcedPolicy(ForcedPolicy::none(), editor));
    catalog = load();
    EXPECT_TRUE(catalog.forced.isEmpty());
    EXPECT_TRUE(catalog.forcedByApp.empty());
    EXPECT_EQ(rows("forced_policies"), 0);

    // An empty lock of an unknown application still registers it.
    runTask(policies.saveForcedPolicy(ForcedPolicy::none(), tool));
    EXPECT_NE(appID(tool), -1);
}

TEST_F(PolicyRepositoryTest, deleteAppPolicyKeepsTheLockAndTheRegistration) {
    // Deleting the policy of an unregistered application does nothing, and in particular must not
    // register it on the way.
    runTask(policies.deleteAppPolicy(tool));
    EXPECT_EQ(rows("apps"), 0);

    runTask(policies.saveAppPolicy(appPolicy(editor, {true, true, true})));
    runTask(policies.saveForcedPolicy(lock(true), editor));
    // With sections and a lock both present, the call has to take the sections and leave the lock,
    // so the editor ends up in forcedByApp but not in apps.
    runTask(policies.deleteAppPolicy(editor));
    const PolicyCatalog catalog = load();
    EXPECT_TRUE(catalog.apps.empty());
    EXPECT_EQ(catalog.forcedByApp.at(editor), lock(true));
    EXPECT_EQ(rows("apps"), 1);
}

// The tool gets sections and a lock first, so that the replacement, which does not mention it, has
// something to remove.
TEST_F(PolicyRepositoryTest, replaceCatalogRoundTripsAndDropsWhatTheNewCatalogLacks) {
    runTask(policies.saveAppPolicy(appPolicy(tool, {true, true, true})));
    runTask(policies.saveForcedPolicy(lock(true), tool));
    runTask(policies.saveGlobalPolicy(SQLitePolicyRepository::defaultGlobal()));

    const AppIdentity other("com.example.other");
    // The new catalog mixes the cases: the editor has sections but no lock, the other application
    // has a section and a lock, and the tool is absent.
    PolicyCatalog next(richGlobal(), {}, lock(false, ChildProcessPolicy::ask), {});
    next.apps.emplace(editor, appPolicy(editor, {true, false, true}));
    next.apps.emplace(other, appPolicy(other, {false, true, false}));
    next.forcedByApp.emplace(other, lock(true));
    clock.set(3000);
    runTask(policies.replaceCatalog(next));

    EXPECT_EQ(load(), next);
    // The counts below depend on this: with an id of -1 they would be 0 whatever the tables held.
    EXPECT_NE(appID(tool), -1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM forced_policies WHERE app_id = ?", {appID(tool)}), 0);
    for (const char* table : {"app_network_policies", "app_file_policies", "app_process_policies"})
        EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE app_id = ?", {appID(tool)}), 0) << table;
    // The first global save was stamped 1000, so 3000 shows that the replacement wrote these rows
    // again.
    for (const char* table : {"global_network_policies", "global_file_policies", "global_process_policies"})
        EXPECT_EQ(updatedAt(table), 3000) << table;
}

// Both identities hold a file section when the move happens, so that is where they collide: the
// new identity's noAccess section wins, while the network section, the process section and the
// lock come over from the old one.
TEST_F(PolicyRepositoryTest, migrateMovesSectionsAndLockButKeepsWhatTheNewIdentityHas) {
    // Differs from the editor in one part, TEAM2 for TEAM1, which is enough to make it a separate
    // identity with its own registration.
    const AppIdentity moved("com.example.editor", "TEAM2", "com.example.editor");
    runTask(policies.saveAppPolicy(appPolicy(editor, {true, true, true})));
    runTask(policies.saveForcedPolicy(lock(true), editor));
    AppPolicy newOwn = AppPolicy::followGlobal(moved);
    newOwn.file = AppFilePolicy::own(OwnFilePolicy(FileAccessGrant::noAccess, {}, false));
    runTask(policies.saveAppPolicy(newOwn));

    runTask(policies.migrateAppPolicy(editor, moved));
    const PolicyCatalog catalog = load();
    // Built with the file section off and then given the new identity's own one, since the old
    // identity's rule for /tmp/cache must not appear in the result.
    AppPolicy expected = appPolicy(moved, {true, false, true});
    expected.file = newOwn.file;
    ASSERT_EQ(catalog.apps.size(), 1u);
    EXPECT_EQ(catalog.apps.at(moved), expected);
    EXPECT_EQ(catalog.forcedByApp.size(), 1u);
    EXPECT_EQ(catalog.forcedByApp.at(moved), lock(true));
    EXPECT_NE(appID(editor), -1);  // the old registration stays, bare
    // One row and not two: the section that lost the collision is dropped and does not stay behind
    // under the old identity.
    EXPECT_EQ(rows("app_file_policies"), 1);
}

TEST_F(PolicyRepositoryTest, migrateFromUnknownChangesNothingAndToItselfOnlyRefreshes) {
    // An unknown source makes the call a no-op; not even the destination gets registered.
    runTask(policies.migrateAppPolicy(tool, editor));
    EXPECT_EQ(rows("apps"), 0);

    runTask(policies.saveAppPolicy(appPolicy(editor, {true, false, false})));
    clock.set(4000);
    // Source and destination are the same row here, so moving sections and then clearing the
    // source would erase the policy. The registration keeps first_seen_at at 1000, last_seen_at
    // moves to 4000, and the section is still there.
    runTask(policies.migrateAppPolicy(editor, editor));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM apps WHERE last_seen_at = 4000 AND first_seen_at = 1000"), 1);
    EXPECT_EQ(load().apps.at(editor), appPolicy(editor, {true, false, false}));
}

// Fills seven policy tables, then damages one row at a time and repairs it before moving on, so a
// failure can be traced to the table under test. The load must throw and not return a catalog
// without the damaged policy; for a lock that would mean a restriction silently missing.
TEST_F(PolicyRepositoryTest, aCorruptRowFailsTheWholeLoadNamingItsTable) {
    // This call has to come before the app policies are saved, since replaceCatalog drops the
    // sections of applications its catalog does not list.
    runTask(policies.replaceCatalog(PolicyCatalog(richGlobal(), {}, lock(true), {})));
    runTask(policies.saveAppPolicy(appPolicy(editor, {true, true, true})));
    runTask(policies.saveAppPolicy(appPolicy(tool, {true, true, true})));
    runTask(policies.saveForcedPolicy(lock(false), tool));
    const std::string tables[] = {"global_network_policies", "global_file_policies", "global_process_policies",
                                  "app_network_policies",    "app_file_policies",    "app_process_policies",
                                  "forced_policies"};
    for (const std::string& table : tables) {
        SCOPED_TRACE(table);
        // The app tables are keyed by app_id, the global ones and forced_policies by id. Calling
        // rfind with position 0 is a starts-with test.
        const std::string key = table.rfind("global", 0) == 0 ? "id" : table == "forced_policies" ? "id" : "app_id";
        // Picks one row where a table holds two, as the app tables do for the editor and the tool.
        // The other row stays intact, and that must not be enough for the load to succeed.
        const std::int64_t row = scalar("SELECT MAX(" + key + ") FROM " + table);
        const std::string good = *runTask(stack.database->scalar(
                                              "SELECT policy_json FROM " + table + " WHERE " + key + " = ?", {row}))
                                      .string();
        // A JSON text of the wrong shape, then text that is no JSON at all.
        for (const char* bad : {"{\"unexpected\":true}", "not json"}) {
            exec("UPDATE " + table + " SET policy_json = ? WHERE " + key + " = ?", {bad, row});
            try {
                load();
                // ADD_FAILURE records the miss without returning, unlike FAIL, so the row is still
                // repaired and the remaining tables are still checked.
                ADD_FAILURE() << "loaded a catalog with a corrupt row";
            } catch (const StorageError& e) {
                EXPECT_EQ(e.kind(), StorageError::Case::decodingFailed);
                EXPECT_EQ(e.entity(), table);
                EXPECT_EQ(e.userMessageKey(), "storage.error.corruptRecord");
            }
        }
        exec("UPDATE " + table + " SET policy_json = ? WHERE " + key + " = ?", {good, row});
        // Shows that the repair took, so the next table starts from a database that loads.
        EXPECT_NO_THROW(load());
    }
    // An application row that cannot be read fails the load too.
    exec("UPDATE apps SET bundle_id = x'61' WHERE id = ?", {appID(tool)});
    // The identifier is now a BLOB holding the single byte of the letter a. The byte would be
    // valid text, so it is the storage type that makes the row unreadable here.
    try {
        load();
        ADD_FAILURE() << "loaded a catalog with an unreadable application";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.kind(), StorageError::Case::decodingFailed);
        EXPECT_EQ(e.entity(), "apps");
    }
}

// A policy may sit in its column as text or as a BLOB. A BLOB with the same JSON bytes must load
// to the catalog taken beforehand, while one whose bytes are not text makes the load fail.
TEST_F(PolicyRepositoryTest, aPolicyStoredAsBlobIsReadAsItsTextOrRefusedNamingTheRow) {
    runTask(policies.replaceCatalog(PolicyCatalog(richGlobal(), {}, lock(true), {})));
    runTask(policies.saveAppPolicy(appPolicy(editor, {true, true, true})));
    const PolicyCatalog stored = load();
    const std::int64_t editorID = appID(editor);
    // No WHERE clause is needed because forced_policies holds one row at this point, the global
    // lock from replaceCatalog.
    const std::int64_t lockID = scalar("SELECT id FROM forced_policies");
    struct Row {
        std::string table;
        // Used twice: it selects the row in the SQL, and the error message must contain it, as in
        // "global_file_policies row id = 1".
        std::string where;
    };
    const Row tableRows[] = {
        {"global_network_policies", "id = 1"},
        {"global_file_policies", "id = 1"},
        {"global_process_policies", "id = 1"},
        {"app_network_policies", "app_id = " + std::to_string(editorID)},
        {"app_file_policies", "app_id = " + std::to_string(editorID)},
        {"app_process_policies", "app_id = " + std::to_string(editorID)},
        {"forced_policies", "id = " + std::to_string(lockID)},
    };
    for (const Row& row : tableRows) {
        SCOPED_TRACE(row.table);
        // Kept as text so that the row can be put back at the end of the pass with its original
        // storage type.
        const std::string good =
            *runTask(stack.database->scalar("SELECT policy_json FROM " + row.table + " WHERE " + row.where, {})).string();
        // What sqlite3's readfile() leaves: the same JSON, as a BLOB (the column's text affinity keeps it one).
        exec("UPDATE " + row.table + " SET policy_json = CAST(policy_json AS BLOB) WHERE " + row.where);
        // Guards the premise: had the column turned the value back into text, the load below would
        // show nothing about blobs.
        ASSERT_EQ(scalar("SELECT COUNT(*) FROM " + row.table + " WHERE typeof(policy_json) = 'blob'"), 1);
        EXPECT_EQ(load(), stored);

        // Bytes that are not UTF-8 fail the load naming table and row.
        exec("UPDATE " + row.table + " SET policy_json = x'7b22ff227d' WHERE " + row.where);
        try {
            load();
            ADD_FAILURE() << "a policy that is not text was read";
        } catch (const StorageError& e) {
            EXPECT_EQ(e.kind(), StorageError::Case::decodingFailed);
            EXPECT_EQ(e.entity(), row.table);
            const std::string message = e.what();
            EXPECT_NE(message.find(row.table + " row " + row.where), std::string::npos) << message;
        }
        exec("UPDATE " + row.table + " SET policy_json = ? WHERE " + row.where, {good});
    }
}

// Invalid UTF-8 in an identifier is confined to its application, unlike a BLOB in bundle_id, which
// fails the whole load. The application, its section and its lock are left out and one error is
// logged, while the editor and the global lock load as before.
TEST_F(PolicyRepositoryTest, anApplicationWhoseIdentifierIsNotUtf8IsLeftOutWithOneErrorNamingIt) {
    const AppIdentity other{"com.example.other", "TEAM1", "com.example.other"};
    runTask(policies.saveAppPolicy(appPolicy(editor, {true, true, true})));
    runTask(policies.saveAppPolicy(appPolicy(other, {true, false, false})));
    runTask(policies.saveForcedPolicy(lock(true), other));
    runTask(policies.saveForcedPolicy(lock(false), std::nullopt));
    const std::int64_t otherID = appID(other);
    struct Damage {
        const char* column;
        std::string bytes;
    };
    // The odd byte is joined on as a char because a hex escape inside a literal runs on through
    // following hex digits: in "TE\xc3AM" the A would become part of the escape.
    const Damage damages[] = {
        {"bundle_id", std::string("com.ex") + '\xff' + "mple.other"},
        {"team_id", std::string("TE") + '\xc3' + "AM"},  // a lead byte without its continuation
        {"signing_id", "\xed\xa0\x80"},                   // an encoded surrogate
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.column);
        const std::string stored = *runTask(stack.database->scalar(
            std::string("SELECT ") + damage.column + " FROM apps WHERE id = ?", {otherID})).string();
        // Typed in by hand: text that is not UTF-8.
        exec(std::string("UPDATE apps SET ") + damage.column + " = ? WHERE id = ?", {damage.bytes, otherID});

        // Created inside the loop so that a pass counts its own lines; the check for exactly one
        // line depends on it.
        CapturedLog log;
        const PolicyCatalog catalog = load();
        EXPECT_EQ(catalog.apps.size(), 1u);
        EXPECT_EQ(catalog.apps.count(editor), 1u);
        EXPECT_TRUE(catalog.forcedByApp.empty());
        EXPECT_EQ(catalog.forced, lock(false));
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        // A prefix test: the line must begin with the row id and the opening quote of the name.
        // The rest varies with the damage and is not compared.
        EXPECT_EQ(lines[0].rfind("error: Registered application " + std::to_string(otherID) + " (\"", 0), 0u) << lines[0];
        // The registry's own listing has to leave the damaged row out as well.
        for (const AppRecord& record : runTask(stack.apps->allRecords())) EXPECT_EQ(record.id(), appID(editor));

        // Nothing of it was lost: repaired, it loads again with its rules and lock.
        exec(std::string("UPDATE apps SET ") + damage.column + " = ? WHERE id = ?", {stored, otherID});
        const PolicyCatalog repaired = load();
        EXPECT_EQ(repaired.apps.at(other), appPolicy(other, {true, false, false}));
        EXPECT_EQ(repaired.forcedByApp.at(other), lock(true));
    }
}

// Edits the domain inside the stored JSON. Loading must normalise "Host1.EXAMPLE." to
// host1.example, which makes the catalog equal to the one read before the edit, while "host one"
// contains a space and is refused.
TEST_F(PolicyRepositoryTest, aDomainTypedIntoTheDatabaseIsReadAsATypedOneOrRefusedNamingIt) {
    runTask(policies.saveGlobalPolicy(richGlobal()));
    const PolicyCatalog stored = load();
    // Capitals and a trailing dot, as someone editing the database by hand may write them.
    exec("UPDATE global_network_policies SET policy_json = replace(policy_json, 'host1.example', 'Host1.EXAMPLE.')");
    // Makes sure the edit found its target, since an unchanged row would pass the next comparison
    // anyway. LIKE ignores ASCII case, so it is the trailing dot that tells the edited text from
    // the original.
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM global_network_policies WHERE policy_json LIKE '%Host1.EXAMPLE.%'"), 1);
    EXPECT_EQ(load(), stored);

    // SQLite's replace() is case-sensitive, so this edit searches for exactly the text that the
    // first one left and has to come second.
    exec("UPDATE global_network_policies SET policy_json = replace(policy_json, 'Host1.EXAMPLE.', 'host one')");
    try {
        load();
        ADD_FAILURE() << "a name that is no domain was read";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.kind(), StorageError::Case::decodingFailed);
        EXPECT_EQ(e.entity(), "global_network_policies");
        EXPECT_NE(std::string(e.what()).find("\"host one\""), std::string::npos) << e.what();
    }
}

// The bad note sits in the file section, behind a valid network section, so the failure arrives
// when part of the call is already written. Without one transaction around the call, the
// application would keep half of its policy.
TEST_F(PolicyRepositoryTest, anUnencodableSectionStoresNothingOfTheCall) {
    AppPolicy policy = appPolicy(tool, {true, true, false});
    policy.file = AppFilePolicy::own(OwnFilePolicy(std::nullopt, {fileRule(9, "/tmp", std::string("bad \xff note"))}, false));
    try {
        runTask(policies.saveAppPolicy(policy));
        ADD_FAILURE() << "saved text that is not UTF-8";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.kind(), StorageError::Case::encodingFailed);
        EXPECT_EQ(e.entity(), "app_file_policies");
    }
    // The network section written before it and the registration went with the rollback.
    EXPECT_EQ(rows("app_network_policies"), 0);
    EXPECT_EQ(rows("apps"), 0);
}

// Every load leaves out an application whose identifier is not UTF-8: a lock for it is refused when it
// is saved, and nothing of the call is stored.
TEST_F(PolicyRepositoryTest, aLockForAnApplicationWhoseIdentifierIsNotUtf8IsRefusedWhenSaved) {
    const AppIdentity damaged(std::string("com.example.dam") + '\xe9' + "ged");
    try {
        runTask(policies.saveForcedPolicy(lock(true, ChildProcessPolicy::block), damaged));
        ADD_FAILURE() << "saved a lock that no snapshot could carry";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.kind(), StorageError::Case::encodingFailed);
        EXPECT_EQ(e.entity(), "forced_policies");
        // The doubled backslash stands for a single one: the message must show the byte as the
        // four characters \xe9 and not raw.
        EXPECT_NE(std::string(e.what()).find("com.example.dam\\xe9ged"), std::string::npos) << e.what();
    }
    EXPECT_EQ(rows("forced_policies"), 0);
    EXPECT_EQ(rows("apps"), 0);
    // Taking such a lock away (or saving none) still works.
    runTask(policies.saveForcedPolicy(ForcedPolicy::none(), damaged));
    EXPECT_EQ(rows("forced_policies"), 0);
}

// Goes through the app registry and not the policy repository. Unlike deleteAppPolicy, which keeps
// the lock, removing the application must clear its rows from the four tables that refer to it.
TEST_F(PolicyRepositoryTest, deletingTheApplicationTakesItsPoliciesAlong) {
    runTask(policies.saveAppPolicy(appPolicy(editor, {true, true, true})));
    runTask(policies.saveForcedPolicy(lock(true), editor));
    runTask(stack.apps->deleteApp(editor));
    const PolicyCatalog catalog = load();
    EXPECT_TRUE(catalog.apps.empty());
    EXPECT_TRUE(catalog.forcedByApp.empty());
    EXPECT_EQ(rows("app_network_policies") + rows("app_file_policies") + rows("app_process_policies") +
                  rows("forced_policies"),
              0);
}

}  // namespace
}  // namespace harrowmet
