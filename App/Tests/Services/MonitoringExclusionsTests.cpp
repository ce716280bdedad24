/*
 * Checks the list of trusted apps: which subjects and identities it matches, how it is changed and
 * how it is loaded from settings. World joins a policy store, which knows the locks, with the
 * exclusions under test, which combine fixed built-in entries with the list stored under
 * monitoring.excludedApps. Most tests seed storage, call load, change the list through trust or
 * untrust and then compare three things: the list in memory, the stored list, and side effects
 * such as log entries, snapshots and callbacks. Work may stay queued after a call returns, so the
 * harness is settled before such effects are checked.
 */
#include "Application/Services/Policy/MonitoringExclusions.h"

#include <gtest/gtest.h>

#include "Application/Services/Policy/EnforcementSettingsProvider.h"
#include "Storage/SQLite/SQLiteError.h"
#include "Storage/SQLite/StorageError.h"
#include "Support/PolicyFixtures.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace monitoring_exclusions_tests {

using namespace harrowmet::testing;

const std::string team = "7KQ2WX5M3T";
// Uses `team`, which must stay above it: objects at namespace scope in one source file are
// initialized from top to bottom. The result has three entries, for the identifier itself,
// .network and .endpointsecurity, and the purge test relies on that order.
const std::vector<MonitoringExclusion> builtIn =
    MonitoringExclusion::ownCode("com.qemtor.harrowmet", std::string("/usr/bin/harrowmet"), team);
const AppIdentity own("com.qemtor.harrowmet", team, std::nullopt);
const AppIdentity userApp("X", std::string("T"), std::nullopt);
// Can be matched by two names, its bundle identifier and the third argument "S"; the matching test
// uses both.
const AppIdentity signedApp("org.example.Signed", std::string("T"), std::string("S"));

// Only the identity and the path matter to these tests. The path is the one that trust() stores
// with the new entry.
AppRecord recordOf(const AppIdentity& identity, std::optional<std::string> path = std::nullopt) {
    return AppRecord(1, identity, std::nullopt, std::move(path), Date{}, Date{});
}

/// Exclusions over a policy store whose catalog may carry locks.
struct World {
    // Declared first and so destroyed last, after the members that were built from its parts.
    ServiceHarness h;
    std::shared_ptr<RecordingDistributor> distributor = std::make_shared<RecordingDistributor>();
    std::unique_ptr<PolicyStore> store;
    std::unique_ptr<MonitoringExclusions> exclusions;
    int trustedCallbacks = 0;

    explicit World(PolicyCatalog catalog = emptyCatalog()) {
        // The same catalog goes into storage and into the store, so that both agree from the start
        // and later differences come from the test.
        h.run(h.storage.policies->replaceCatalog(catalog));
        store = std::make_unique<PolicyStore>(catalog, h.policies, ProtectionPresets(aliceTemplates()), defaultCompiler(),
                                              distributor, 0, nullptr, h.main, h.clock);
        exclusions = std::make_unique<MonitoringExclusions>(h.settings, *store, builtIn, h.main);
        exclusions->onTrusted = [this](AppIdentity) { return count(&trustedCallbacks); };
    }
    // Queued work is finished while both objects still exist, since it may use them. The
    // exclusions then go before the store they were built over.
    ~World() {
        h.settle();
        exclusions.reset();
        store.reset();
    }
    // A static coroutine with a pointer parameter keeps its own copy of the pointer. A capturing
    // lambda written as a coroutine would depend on the lambda object still existing when it
    // resumes.
    static Task<void> count(int* counter) {
        ++*counter;
        co_return;
    }
    // Goes around the typed setter, which could not store JSON that is no list of exclusions.
    void storeRaw(const std::string& json) { h.run(h.storage.settings->storeJSON("monitoring.excludedApps", json)); }
    // Returns the text undecoded, so a copy that was set aside can be compared character for
    // character.
    std::optional<std::string> raw(const std::string& name = "monitoring.excludedApps") {
        return h.run(h.storage.settings->storedJSON(name));
    }
    // A missing key and an empty list both come back as empty here.
    std::vector<MonitoringExclusion> stored() {
        return h.run(h.storage.settings->value(SettingsKeys::monitoringExcludedApps())).value_or(std::vector<MonitoringExclusion>{});
    }
    // The path is made from the identifier, so userApp is stored with "/opt/X". Settling
    // afterwards lets the callback and the snapshot happen before the caller checks them.
    bool trust(const AppIdentity& identity) {
        bool result = h.run(exclusions->trust(recordOf(identity, "/opt/" + identity.bundleIdentifier())));
        h.settle();
        return result;
    }
};

TEST(MonitoringExclusionsMatching, SubjectsIdentitiesAndBuiltInEntries) {
    World w;
    w.h.run(w.h.storage.settings->set(std::vector<MonitoringExclusion>{{userApp, std::nullopt}, {signedApp, std::nullopt}},
                                      SettingsKeys::monitoringExcludedApps()));
    w.h.run(w.exclusions->load());

    struct Row {
        std::string subject;
        std::optional<std::string> team;
        bool trusted;
    };
    const std::optional<std::string> none;
    // A name matches when it is equal or continues after a dot: "X.sub" belongs to X, "Xy" does
    // not, and case counts. For entries of the user the team plays no part, so X matches with T,
    // with U and with none. Built-in entries match only with their own team.
    const std::vector<Row> rows = {
        {"X", std::string("T"), true},
        {"X", std::string("U"), true},
        {"X", none, true},
        {"X.sub", std::string("T"), true},
        {"X.sub", none, true},
        {"Xy", std::string("T"), false},
        {"x", none, false},
        {"S", none, true},
        {"S.xpc", std::string("Q"), true},
        {"Sx", none, false},
        {"org.example.Signed.helper", none, true},
        {"com.qemtor.harrowmet.network", team, true},
        {"com.qemtor.harrowmet.network", std::string("OTHER"), false},
        {"com.qemtor.harrowmet.network", none, false},
        {"com.qemtor.harrowmet.endpointsecurity.sub", team, true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(w.exclusions->isTrustedSubject(row.subject, row.team), row.trusted) << row.subject << " " << row.team.value_or("-");

    EXPECT_TRUE(w.exclusions->isTrusted(userApp));
    // Identities are compared more strictly than subjects: the identifier and team agree here, but
    // the third part differs, so it is another app.
    EXPECT_FALSE(w.exclusions->isTrusted(AppIdentity("X", std::string("T"), std::string("other"))));
    EXPECT_TRUE(w.exclusions->isTrusted(own));
    EXPECT_TRUE(w.exclusions->isOwnCode(own));
    // The right identifier without the team is not enough to count as own code, whereas
    // isOwnBundleIdentifier looks at the name alone.
    EXPECT_FALSE(w.exclusions->isOwnCode(AppIdentity("com.qemtor.harrowmet")));
    EXPECT_TRUE(w.exclusions->isOwnBundleIdentifier("com.qemtor.harrowmet.endpointsecurity"));
    EXPECT_FALSE(w.exclusions->isOwnBundleIdentifier("X"));

    // Without a team the product has no built-in entries, but its identifiers stay its own.
    MonitoringExclusions unsignedBuild(w.h.settings, *w.store, {}, w.h.main);
    EXPECT_FALSE(unsignedBuild.isOwnCode(own));
    EXPECT_TRUE(unsignedBuild.isOwnBundleIdentifier("com.qemtor.harrowmet"));
}

TEST(MonitoringExclusionsChanges, TrustUntrustAndRefusals) {
    PolicyCatalog catalog = emptyCatalog();
    const AppIdentity locked("org.example.Locked");
    // The lock is in the catalog before World is built, so the store knows it from the start.
    catalog.forcedByApp.insert_or_assign(locked, ForcedPolicy(ForcedNetworkPolicy(true, {}), ForcedFilePolicy()));
    World w(catalog);
    CapturedLog log;
    w.h.run(w.exclusions->load());

    // A locked application is refused and nothing is written.
    EXPECT_EQ(w.exclusions->obstacle(locked), MonitoringExclusions::TrustObstacle::locked);
    EXPECT_FALSE(w.trust(locked));
    EXPECT_TRUE(w.h.settings->writes.empty());

    // Own code and an application already trusted: true without a write, a snapshot or a callback.
    EXPECT_TRUE(w.trust(own));
    EXPECT_TRUE(w.h.settings->writes.empty());

    // Counted as a difference, so that anything published earlier does not matter.
    const auto publishedBefore = w.distributor->published.size();
    EXPECT_TRUE(w.trust(userApp));
    EXPECT_EQ(w.trustedCallbacks, 1);
    EXPECT_EQ(w.distributor->published.size(), publishedBefore + 1);
    EXPECT_EQ(w.stored(), (std::vector<MonitoringExclusion>{{userApp, FilePath("/opt/X")}}));
    EXPECT_TRUE(log.contains(LogLevel::notice, "Trusted apps updated: 1"));
    // Trusting the same app again succeeds, but the write and callback counts below stay at one.
    EXPECT_TRUE(w.trust(userApp));
    EXPECT_EQ(w.h.settings->writes.size(), 1u);
    EXPECT_EQ(w.trustedCallbacks, 1);

    EXPECT_FALSE(w.exclusions->isOverriddenByLock(userApp));
    // Locked after it was trusted: the lock overrides the trust.
    w.h.run(w.store->setForcedPolicy(ForcedPolicy(ForcedNetworkPolicy(true, {}), ForcedFilePolicy()), userApp));
    EXPECT_TRUE(w.exclusions->isOverriddenByLock(userApp));
    // Lifts the lock again; the trust entry itself was never removed, as the untrust further down
    // still has something to write.
    w.h.run(w.store->setForcedPolicy(ForcedPolicy::none(), userApp));
    w.h.settle();
    // Own code cannot be untrusted and reports false, while an app that simply is not on the list
    // reports true.
    EXPECT_FALSE(w.h.run(w.exclusions->untrust(own)));
    EXPECT_TRUE(w.h.run(w.exclusions->untrust(signedApp)));  // not trusted: nothing to write
    EXPECT_EQ(w.h.settings->writes.size(), 1u);
    EXPECT_TRUE(w.h.run(w.exclusions->untrust(userApp)));
    EXPECT_TRUE(w.stored().empty());

    // A failed write reports false, keeps the list and makes no callback.
    w.h.settings->failures.failNext("write:monitoring.excludedApps", std::make_exception_ptr(StorageError::query(SQLiteError(1, "x"))));
    EXPECT_FALSE(w.trust(signedApp));
    EXPECT_TRUE(w.exclusions->exclusions().empty());
    EXPECT_EQ(w.trustedCallbacks, 1);
    EXPECT_TRUE(log.contains(LogLevel::error, "Saving trusted apps failed"));
}

TEST(MonitoringExclusionsChanges, OverlappingTrustsBothLand) {
    World w;
    w.h.run(w.exclusions->load());
    // With the gate closed, neither trust can complete its write, so the second begins while the
    // first is unfinished. If both worked from the list as it was at the start, the later write
    // would drop the other's entry.
    w.h.settings->writeGate.close();
    // The lambda captures nothing and takes the object as a parameter, because the temporary
    // lambda is gone before its coroutine ends.
    auto first = w.h.start([](MonitoringExclusions& e) -> Task<void> { co_await e.trust(recordOf(userApp)); }(*w.exclusions));
    auto second = w.h.start([](MonitoringExclusions& e) -> Task<void> { co_await e.trust(recordOf(signedApp)); }(*w.exclusions));
    // Takes both tasks as far as they can get with the gate closed. Opening it earlier could let
    // the first finish before the second starts, and nothing would overlap.
    w.h.main.runUntilIdle();
    w.h.settings->writeGate.open();
    w.h.pumpUntil([&] { return *first && *second; });
    w.h.settle();
    EXPECT_EQ(w.stored().size(), 2u);
    EXPECT_EQ(w.exclusions->exclusions().size(), 2u);
}

TEST(MonitoringExclusionsLoading, OwnCodeEntriesAreDroppedAndTheCleanListSaved) {
    World w;
    CapturedLog log;
    // The user's entry sits between two built-in ones, so dropping must pick entries by identity
    // and not by position.
    w.h.run(w.h.storage.settings->set(
        std::vector<MonitoringExclusion>{builtIn[0], {userApp, std::nullopt}, builtIn[1]}, SettingsKeys::monitoringExcludedApps()));
    w.h.run(w.exclusions->load());
    // Load may leave the saving of the shortened list queued, and the stored list is compared
    // below.
    w.h.settle();
    EXPECT_TRUE(log.contains(LogLevel::notice, "Dropped 2 stored trust entries for Harrowmet's own code"));
    EXPECT_EQ(w.stored(), (std::vector<MonitoringExclusion>{{userApp, std::nullopt}}));
    EXPECT_EQ(w.exclusions->exclusions(), w.stored());
}

TEST(MonitoringExclusionsLoading, AnUndecodableListIsKeptAsideNotOverwritten) {
    World w;
    CapturedLog log;
    // Valid JSON of the wrong shape: the read itself works and only decoding fails.
    w.storeRaw("{\"not\":\"a list\"}");
    w.h.run(w.exclusions->load());
    EXPECT_TRUE(w.exclusions->exclusions().empty());
    EXPECT_TRUE(log.contains(LogLevel::warning, "Stored monitoring.excludedApps could not be read"));
    EXPECT_EQ(w.raw("monitoring.excludedApps.corrupt"), "{\"not\":\"a list\"}");

    // Writing is allowed again because the old text has been kept under another key; the new list
    // replaces only the original.
    EXPECT_TRUE(w.trust(userApp));
    EXPECT_EQ(w.stored().size(), 1u);
    EXPECT_EQ(w.raw("monitoring.excludedApps.corrupt"), "{\"not\":\"a list\"}");

    // A second, different loss goes beside the first.
    w.storeRaw("[1]");
    w.h.run(w.exclusions->load());
    EXPECT_EQ(w.raw("monitoring.excludedApps.corrupt"), "{\"not\":\"a list\"}");
    // The name with .corrupt is taken by other content, so the second text gets the suffix .1 and
    // both survive.
    EXPECT_EQ(w.raw("monitoring.excludedApps.corrupt.1"), "[1]");
}

TEST(MonitoringExclusionsLoading, AListThatCouldNotBeReadIsReadAgainBeforeAWrite) {
    World w;
    w.h.run(w.h.storage.settings->set(std::vector<MonitoringExclusion>{{signedApp, std::nullopt}}, SettingsKeys::monitoringExcludedApps()));
    const auto failure = std::make_exception_ptr(StorageError::query(SQLiteError(1, "x")));
    // Unlike undecodable text, a failed read says nothing about the content, which may be intact.
    // The empty list in memory must not be taken for the stored one.
    w.h.settings->failures.failNext("read:monitoring.excludedApps", failure);
    w.h.run(w.exclusions->load());
    EXPECT_TRUE(w.exclusions->exclusions().empty());

    // Still unreadable: the trust is refused rather than writing over a list nobody has seen.
    w.h.settings->failures.failNext("read:monitoring.excludedApps", failure);
    // Trust reads the list again first, and that read fails as well, so the one stored entry stays
    // as it was.
    EXPECT_FALSE(w.trust(userApp));
    EXPECT_EQ(w.stored().size(), 1u);

    // Readable again: the stored entry is kept and the new one added.
    EXPECT_TRUE(w.trust(userApp));
    // The entry that load could not see comes first and the new one after it, which shows that the
    // write started from the list read again.
    EXPECT_EQ(w.stored(), (std::vector<MonitoringExclusion>{{signedApp, std::nullopt}, {userApp, FilePath("/opt/X")}}));
}

TEST(MonitoringExclusionsStartUp, OwnCodePoliciesAndLocksAreRemoved) {
    PolicyCatalog catalog = emptyCatalog();
    const AppIdentity other = appIdentity("other");
    // Own code and the other app get the same kind of policy and the same lock, so identity alone
    // decides what is removed.
    catalog.apps.insert_or_assign(own, ownChildPolicy(own, ChildProcessPolicy::block));
    catalog.forcedByApp.insert_or_assign(own, ForcedPolicy(ForcedNetworkPolicy(true, {}), ForcedFilePolicy()));
    catalog.apps.insert_or_assign(other, ownChildPolicy(other, ChildProcessPolicy::block));
    catalog.forcedByApp.insert_or_assign(other, ForcedPolicy(ForcedNetworkPolicy(true, {}), ForcedFilePolicy()));
    World w(catalog);
    CapturedLog log;
    w.h.run(w.exclusions->reconcileOwnCodePolicies());
    w.h.settle();
    EXPECT_FALSE(w.store->catalog().apps.contains(own));
    EXPECT_FALSE(w.store->catalog().forcedByApp.contains(own));
    EXPECT_TRUE(w.store->catalog().apps.contains(other));
    EXPECT_TRUE(w.store->catalog().forcedByApp.contains(other));
    EXPECT_TRUE(log.contains(LogLevel::notice, "Removing settings and locks stored for Harrowmet's own identity"));
    // Removal has to reach storage as well, or the entries would be back after the next start.
    const auto stored = w.h.storedCatalog();
    EXPECT_FALSE(stored.apps.contains(own));
    EXPECT_FALSE(stored.forcedByApp.contains(own));

    // Purging goes through the built-in entries, then the trusted ones, in order.
    w.h.run(w.h.storage.settings->set(std::vector<MonitoringExclusion>{{userApp, std::nullopt}}, SettingsKeys::monitoringExcludedApps()));
    // Without this load the list in memory would lack X, and the purge would cover the built-in
    // entries only.
    w.h.run(w.exclusions->load());
    std::vector<std::string> forgotten;
    // The inner lambda captures nothing: the pointer and the name are passed as parameters and
    // live in the coroutine itself, so it does not matter that both lambda and argument are gone
    // when it runs.
    w.exclusions->onForgetRecorded = [&forgotten](AppIdentity app) {
        return [](std::vector<std::string>* into, std::string name) -> Task<void> {
            into->push_back(std::move(name));
            co_return;
        }(&forgotten, app.bundleIdentifier());
    };
    w.h.run(w.exclusions->purgeRecorded());
    // Three built-in identifiers first, then the single trusted app, each exactly once.
    EXPECT_EQ(forgotten, (std::vector<std::string>{"com.qemtor.harrowmet", "com.qemtor.harrowmet.network",
                                                   "com.qemtor.harrowmet.endpointsecurity", "X"}));
}

}  // namespace monitoring_exclusions_tests
}  // namespace harrowmet
