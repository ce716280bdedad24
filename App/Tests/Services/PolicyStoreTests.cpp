/*
 * Exercises PolicyStore through its public edits against an in-memory database, a virtual clock
 * and a distributor that records published versions. An edit changes the catalog in memory, writes
 * it through the policy repository and then compiles and publishes a snapshot under the next
 * version; tests follow that path and break it at chosen points. Write gates hold a write open to
 * expose ordering, and injected failures exercise the reload that follows. Time moves only when a
 * test advances the clock, so expiry timers fire at known moments. Tests settle the harness before
 * checking results, because publishing and version writes can outlast the call that caused them.
 */
#include "Application/Services/Policy/PolicyStore.h"

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Storage/Models/SettingsKey.h"
#include "Storage/SQLite/SQLiteError.h"
#include "Storage/SQLite/StorageError.h"
#include "Support/PolicyFixtures.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Versions = std::vector<std::uint64_t>;

const AppIdentity appA = appIdentity("a");
const AppIdentity appB = appIdentity("b");

/// One store over an in-memory database that holds the same catalog.
struct World {
    // Declared first and so destroyed last, because the store is built from this harness's
    // repositories, main queue and clock.
    ServiceHarness h;
    std::shared_ptr<RecordingDistributor> distributor = std::make_shared<RecordingDistributor>();
    std::unique_ptr<PolicyStore> store;

    explicit World(const PolicyCatalog& catalog, std::uint64_t version = 0, bool persistsVersion = true) {
        // Seeds through h.storage, beneath the recording h.policies, so the setup does not show up
        // in the calls and writes that tests compare.
        h.run(h.storage.policies->replaceCatalog(catalog));
        // Stays null when persistsVersion is false; the store takes that to mean versions are
        // published but not saved.
        std::shared_ptr<SettingsRepository> versionStore;
        if (persistsVersion) versionStore = h.settings;
        store = std::make_unique<PolicyStore>(catalog, h.policies, ProtectionPresets(aliceTemplates()),
                                              defaultCompiler(), distributor, version, versionStore, h.main, h.clock);
    }
    // Settles while the store still exists, so queued work can finish against it. A destructor
    // must not let an exception out, since that would end the whole test process, so an error from
    // settling becomes an ordinary test failure. Resetting the store is harmless if a test has
    // already done it.
    ~World() {
        try {
            h.settle();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        store.reset();
    }

    // Running the task covers the edit itself; settling afterwards lets what the edit set off,
    // such as publishing and saving the version, finish before the checks.
    void edit(Task<void> task) {
        h.run(std::move(task));
        h.settle();
    }
    PolicyCatalog stored() { return h.storedCatalog(); }
    // Empty when no version was ever saved, which is how a test tells a failed first write from a
    // saved one.
    std::optional<std::uint64_t> storedVersion() {
        return h.run(h.storage.settings->value(SettingsKeys::lastSnapshotVersion()));
    }
    // The wall clock that rule expiries are compared with, not the continuous clock that timers
    // count on.
    Date now() const { return h.clock.currentDate(); }
};

// ---- the edits -----------------------------------------------------------------------------------

struct EditCase {
    std::string name;
    // May be null. It runs before the World is built, so the store and the database both start
    // with its changes.
    std::function<void(PolicyCatalog&, Date now)> setUp;
    std::function<Task<void>(PolicyStore&, Date now)> edit;
    // The single repository write the edit must cause; a second write or a different one fails the
    // comparison.
    std::string expectedWrite;
    std::function<void(const PolicyStore&)> check;
};

TEST(PolicyStoreEdits, EachEditChangesTheCatalogWritesItOnceAndPublishesOneSnapshot) {
    const AppPolicy childBlock = ownChildPolicy(appA, ChildProcessPolicy::block);
    const ForcedPolicy isolation(ForcedNetworkPolicy(true, {}), ForcedFilePolicy());
    const NetworkRule remembered = hostRule("example.com");

    const std::vector<EditCase> cases = {
        {"updateGlobal", nullptr,
         [](PolicyStore& s, Date) {
             return s.updateGlobal([](GlobalPolicy& g) { g.network.mode = NetworkMode::blockAll; });
         },
         "saveGlobalPolicy",
         [](const PolicyStore& s) { EXPECT_EQ(s.catalog().global.network.mode, NetworkMode::blockAll); }},
        {"updateAppPolicy", nullptr, [&](PolicyStore& s, Date) { return s.updateAppPolicy(childBlock); },
         "saveAppPolicy", [&](const PolicyStore& s) { EXPECT_EQ(s.catalog().apps.at(appA), childBlock); }},
        {"updateAppPolicy back to following the global policy",
         [&](PolicyCatalog& c, Date) { c.apps.insert_or_assign(appA, childBlock); },
         [](PolicyStore& s, Date) { return s.updateAppPolicy(AppPolicy::followGlobal(appA)); }, "saveAppPolicy",
         [](const PolicyStore& s) { EXPECT_FALSE(s.catalog().apps.contains(appA)); }},
        {"updateAppPolicy(for:)", nullptr,
         [](PolicyStore& s, Date) {
             // appA has no entry here, so the function is given a policy that follows the global
             // one, and the changed result is stored as a new entry.
             return s.updateAppPolicy(appA, [](AppPolicy& p) {
                 p.childProcess = AppChildProcessPolicy::own(ChildProcessPolicy::independent);
             });
         },
         "saveAppPolicy",
         [](const PolicyStore& s) {
             EXPECT_EQ(s.catalog().apps.at(appA).childProcess.ownValue(), ChildProcessPolicy::independent);
         }},
        {"applyPreset", nullptr, [](PolicyStore& s, Date) { return s.applyPreset(ProtectionPreset::noNetwork, appA); },
         "saveAppPolicy", [](const PolicyStore& s) { EXPECT_EQ(s.protectionMode(appA), ProtectionMode::noNetwork); }},
        {"rememberNetworkRule",
         [](PolicyCatalog& c, Date) { c.global.network.mode = NetworkMode::blockAll; },
         [&](PolicyStore& s, Date) { return s.rememberNetworkRule(remembered, true, appA); }, "saveAppPolicy",
         [&](const PolicyStore& s) {
             const OwnNetworkPolicy* own = s.catalog().apps.at(appA).network.ownPolicy();
             // Stops before a null pointer is used if the application still follows the global
             // policy. Inside a lambda an ASSERT returns from the lambda only, so the remaining
             // checks of the loop still run.
             ASSERT_NE(own, nullptr);
             // The global mode, lifted from blockAll because the rule allows.
             EXPECT_EQ(own->mode, NetworkMode::allowListOnly);
             EXPECT_EQ(own->whitelist, std::vector<NetworkRule>{remembered});
             EXPECT_TRUE(own->blacklist.empty());
             EXPECT_TRUE(own->includesGlobalWhitelist);
             EXPECT_TRUE(own->includesGlobalBlacklist);
         }},
        {"rememberFileAnswer",
         [](PolicyCatalog& c, Date) { c.global.file.defaultGrant = FileAccessGrant::ask; },
         [](PolicyStore& s, Date) {
             return s.rememberFileAnswer(FilePath("/home/alice/Documents"), true, FileOperationSet::read, true, appA);
         },
         "saveAppPolicy",
         [](const PolicyStore& s) {
             const OwnFilePolicy* own = s.catalog().apps.at(appA).file.ownPolicy();
             ASSERT_NE(own, nullptr);
             // The answer covers one path: the new policy sets no default grant of its own and
             // keeps the global rules in force.
             EXPECT_FALSE(own->defaultGrant.has_value());
             EXPECT_TRUE(own->includesGlobalRules);
             ASSERT_EQ(own->rules.size(), 1u);
             // From the global "ask" grant: reading allowed, the rest still asked.
             EXPECT_EQ(own->rules[0].grant.operations(), FileOperationSet::read);
             EXPECT_EQ(own->rules[0].grant.askOperations(), FileOperationSet::all - FileOperationSet::read);
         }},
        {"setForcedPolicy", nullptr, [&](PolicyStore& s, Date) { return s.setForcedPolicy(isolation, appA); },
         "saveForcedPolicy", [&](const PolicyStore& s) { EXPECT_EQ(s.scopedForcedPolicy(appA), isolation); }},
        {"updateForcedPolicy", nullptr,
         [](PolicyStore& s, Date) {
             // Starts from an empty lock and sets one flag, so the result must equal `isolation`,
             // the same lock that the setForcedPolicy case stores whole.
             return s.updateForcedPolicy(appA, [](ForcedPolicy& lock) { lock.network.isIsolated = true; });
         },
         "saveForcedPolicy", [&](const PolicyStore& s) { EXPECT_EQ(s.scopedForcedPolicy(appA), isolation); }},
        {"setForcedPolicy (global)", nullptr,
         [&](PolicyStore& s, Date) { return s.setForcedPolicy(isolation, std::nullopt); }, "saveForcedPolicy",
         [&](const PolicyStore& s) { EXPECT_EQ(s.catalog().forced, isolation); }},
        {"replaceCatalog", nullptr,
         [&](PolicyStore& s, Date) {
             PolicyCatalog replacement = emptyCatalog();
             replacement.apps.insert_or_assign(appB, ownChildPolicy(appB, ChildProcessPolicy::ask));
             return s.replaceCatalog(replacement);
         },
         "replaceCatalog", [](const PolicyStore& s) { EXPECT_TRUE(s.catalog().apps.contains(appB)); }},
        {"purgeExpiredRules",
         [](PolicyCatalog& c, Date now) {
             // Five seconds past its expiry, this rule must go. The second rule has no expiry and
             // must stay, which leaves a list of one.
             c.apps.insert_or_assign(appA, ownNetworkPolicy(appA, {hostRule("old.example", now.addingTimeInterval(-5)),
                                                                   hostRule("kept.example")}));
         },
         [](PolicyStore& s, Date now) { return s.purgeExpiredRules(now); }, "saveAppPolicy",
         [](const PolicyStore& s) {
             EXPECT_EQ(s.catalog().apps.at(appA).network.ownPolicy()->whitelist.size(), 1u);
         }},
        {"migrateIdentity", [&](PolicyCatalog& c, Date) { c.apps.insert_or_assign(appA, childBlock); },
         [](PolicyStore& s, Date) { return s.migrateIdentity(appA, appB); }, "migrateAppPolicy",
         [](const PolicyStore& s) {
             EXPECT_FALSE(s.catalog().apps.contains(appA));
             ASSERT_TRUE(s.catalog().apps.contains(appB));
             // The identity is held twice, as the map key and inside the policy. Moving the entry
             // has to change both, or the policy would still name the old application.
             EXPECT_EQ(s.catalog().apps.at(appB).app(), appB);
             EXPECT_EQ(s.catalog().apps.at(appB).childProcess.ownValue(), ChildProcessPolicy::block);
         }},
    };

    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyCatalog initial = emptyCatalog();
        // Expiries are needed before the World and its clock exist. A fresh VirtualClock starts at
        // the same date as the harness's clock, and the ASSERT below confirms this for each case.
        const Date start = VirtualClock().currentDate();
        if (c.setUp) c.setUp(initial, start);
        World w(initial);
        ASSERT_EQ(w.now(), start);
        w.edit(c.edit(*w.store, w.now()));

        EXPECT_EQ(w.h.policies->writes(), Strings{c.expectedWrite});
        c.check(*w.store);
        // Memory and database must agree after the edit, whichever repository method carried it.
        EXPECT_EQ(w.stored(), w.store->catalog());
        // The World starts at version 0, so one compilation gives 1. A second compilation for the
        // same edit would show here and in the published list.
        EXPECT_EQ(w.store->snapshotVersion(), 1u);
        ASSERT_TRUE(w.store->latestSnapshot().has_value());
        EXPECT_EQ(w.store->latestSnapshot()->version(), 1u);
        EXPECT_EQ(w.distributor->published, Versions{1});
        EXPECT_FALSE(w.store->lastError().has_value());
    }
}

TEST(PolicyStoreEdits, QuickForcedPolicyChangesEachSeeTheOneBefore) {
    World w(emptyCatalog());
    // Holds the first write open, so the later edits are submitted while the first is unfinished.
    w.h.policies->writeGate.close();
    const NetworkRule first = hostRule("one.example");
    const NetworkRule second = hostRule("two.example");
    auto a = w.h.start(w.store->updateForcedPolicy(appA, [&](ForcedPolicy& l) { l.network.blacklist.push_back(first); }));
    auto b = w.h.start(w.store->updateForcedPolicy(appA, [&](ForcedPolicy& l) { l.network.blacklist.push_back(second); }));
    auto c = w.h.start(w.store->updateForcedPolicy(appA, [](ForcedPolicy& l) { l.childProcess = ChildProcessPolicy::block; }));
    // Lets the first edit run up to the closed gate before it is opened.
    w.h.main.runUntilIdle();
    w.h.policies->writeGate.open();
    w.h.pumpUntil([&] { return *a && *b && *c; });
    w.h.settle();
    const ForcedPolicy lock = w.store->scopedForcedPolicy(appA);
    // Both hosts and the child process setting survive because each function is given the lock as
    // the previous edit left it. Had each edit copied the lock when it was submitted, the last one
    // to run would have dropped the two hosts.
    EXPECT_EQ(lock.network.blacklist, (std::vector<NetworkRule>{first, second}));
    EXPECT_EQ(lock.childProcess, ChildProcessPolicy::block);
    EXPECT_EQ(w.stored(), w.store->catalog());
    // Emptying it removes the entry.
    w.edit(w.store->updateForcedPolicy(appA, [](ForcedPolicy& l) { l = ForcedPolicy::none(); }));
    EXPECT_FALSE(w.store->catalog().forcedByApp.contains(appA));
}

TEST(PolicyStoreEdits, EditsThatChangeNothingWriteAndPublishNothing) {
    PolicyCatalog initial = emptyCatalog();
    // appA gets both a policy and a lock while appB gets neither, so the cases cover storing an
    // equal value again as well as storing an empty value where no entry exists.
    const AppPolicy policyA = ownChildPolicy(appA, ChildProcessPolicy::block);
    const ForcedPolicy lockA(ForcedNetworkPolicy(true, {}), ForcedFilePolicy());
    initial.apps.insert_or_assign(appA, policyA);
    initial.forcedByApp.insert_or_assign(appA, lockA);

    const std::vector<std::pair<std::string, std::function<Task<void>(PolicyStore&, Date)>>> edits = {
        {"updateGlobal without a change", [](PolicyStore& s, Date) { return s.updateGlobal([](GlobalPolicy&) {}); }},
        {"updateAppPolicy following the global policy, no entry",
         [](PolicyStore& s, Date) { return s.updateAppPolicy(AppPolicy::followGlobal(appB)); }},
        {"updateAppPolicy with the stored policy", [&](PolicyStore& s, Date) { return s.updateAppPolicy(policyA); }},
        {"updateAppPolicy(for:) without a change",
         [](PolicyStore& s, Date) { return s.updateAppPolicy(appB, [](AppPolicy&) {}); }},
        {"applyPreset followGlobal to an application that follows it",
         [](PolicyStore& s, Date) { return s.applyPreset(ProtectionPreset::followGlobal, appB); }},
        {"setForcedPolicy none without a lock",
         [](PolicyStore& s, Date) { return s.setForcedPolicy(ForcedPolicy::none(), appB); }},
        {"setForcedPolicy with the stored lock", [&](PolicyStore& s, Date) { return s.setForcedPolicy(lockA, appA); }},
        {"setForcedPolicy with the stored global lock",
         [](PolicyStore& s, Date) { return s.setForcedPolicy(ForcedPolicy::none(), std::nullopt); }},
        {"updateForcedPolicy without a change",
         [](PolicyStore& s, Date) { return s.updateForcedPolicy(appA, [](ForcedPolicy&) {}); }},
        {"updateForcedPolicy leaving an absent lock empty",
         [](PolicyStore& s, Date) { return s.updateForcedPolicy(appB, [](ForcedPolicy&) {}); }},
        {"migrateIdentity of an unknown application",
         [](PolicyStore& s, Date) { return s.migrateIdentity(appIdentity("c"), appIdentity("d")); }},
        {"purgeExpiredRules with nothing expired", [](PolicyStore& s, Date now) { return s.purgeExpiredRules(now); }},
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        World w(initial);
        int notifications = 0;
        // Counted on its own, because observers could be told of a change even when nothing is
        // written or published.
        Subscription observed = w.store->observeCatalog([&](const PolicyCatalog&) { ++notifications; });
        w.edit(edit(*w.store, w.now()));
        // Checks `calls` and not just `writes()`, so an edit without effect must not load the
        // catalog either.
        EXPECT_TRUE(w.h.policies->calls.empty());
        EXPECT_EQ(notifications, 0);
        EXPECT_EQ(w.store->snapshotVersion(), 0u);
        EXPECT_FALSE(w.store->latestSnapshot().has_value());
        EXPECT_TRUE(w.distributor->published.empty());
        EXPECT_FALSE(w.store->lastError().has_value());
    }
}

TEST(PolicyStoreEdits, AnEditWhoseFunctionThrowsEndsWithoutAChangeAndTheNextOneRuns) {
    // Declared before the World and so destroyed after it, which keeps the log captured while the
    // World's destructor settles.
    CapturedLog log;
    World w(emptyCatalog());
    // Started without waiting, so the next edit queues behind it. That edit can finish only if the
    // exception releases its place in the queue.
    auto failing = w.h.start(w.store->updateGlobal([](GlobalPolicy&) { throw std::runtime_error("caller bug"); }));
    w.edit(w.store->updateGlobal([](GlobalPolicy& g) { g.childProcess = ChildProcessPolicy::block; }));
    // The failed edit's task still ends, and the exception goes to the log instead of to the
    // caller.
    EXPECT_TRUE(*failing);
    EXPECT_TRUE(log.contains(LogLevel::error, "Policy edit failed"));
    EXPECT_EQ(w.h.policies->writes(), Strings{"saveGlobalPolicy"});
    EXPECT_EQ(w.store->catalog().global.childProcess, ChildProcessPolicy::block);
}

TEST(PolicyStoreEdits, ReplacingTheCatalogWithItselfStillWritesAndRecompiles) {
    World w(emptyCatalog());
    // Unlike the other edits, replacing the catalog does not compare old and new first, so an
    // equal catalog is still written and published as version 1.
    w.edit(w.store->replaceCatalog(emptyCatalog()));
    EXPECT_EQ(w.h.policies->writes(), Strings{"replaceCatalog"});
    EXPECT_EQ(w.distributor->published, Versions{1});
}

TEST(PolicyStoreEdits, EditsRunInSubmissionOrderAndTheSecondSeesTheFirstWhileItsWriteIsSlow) {
    World w(emptyCatalog());
    w.h.policies->writeGate.close();
    auto first = w.h.start(w.store->updateGlobal([](GlobalPolicy& g) { g.network.mode = NetworkMode::blockAll; }));
    auto second = w.h.start(w.store->rememberNetworkRule(hostRule("example.com"), true, appA));
    // Settling returns even though the gate is closed: it runs what can run and leaves the held
    // write waiting.
    w.h.settle();

    // The first edit is held in its write; the second has not started.
    EXPECT_EQ(w.h.policies->calls, Strings{"saveGlobalPolicy"});
    EXPECT_FALSE(*first);
    EXPECT_FALSE(*second);
    EXPECT_EQ(w.store->catalog().global.network.mode, NetworkMode::blockAll);  // in memory at once
    EXPECT_FALSE(w.store->catalog().apps.contains(appA));
    // Publishing comes after the write, so no snapshot goes out while the database has yet to take
    // the change.
    EXPECT_TRUE(w.distributor->published.empty());

    w.h.policies->writeGate.open();
    w.h.pumpUntil([&] { return *first && *second; });
    w.h.settle();
    EXPECT_EQ(w.h.policies->started, (Strings{"saveGlobalPolicy", "saveAppPolicy"}));
    // The remembered rule took the global mode the first edit had set.
    EXPECT_EQ(w.store->catalog().apps.at(appA).network.ownPolicy()->mode, NetworkMode::allowListOnly);
    // Each edit gets its own snapshot; the two are not merged although they were queued together.
    EXPECT_EQ(w.distributor->published, (Versions{1, 2}));
    EXPECT_EQ(w.stored(), w.store->catalog());
}

TEST(PolicyStoreEdits, RememberedFileAnswersUpdateTheRuleOfTheSamePathAndSubpathFlag) {
    World w(emptyCatalog());
    const FilePath documents("/home/alice/Documents");
    w.edit(w.store->rememberFileAnswer(documents, true, FileOperationSet::read, false, appA));
    w.edit(w.store->rememberFileAnswer(documents, true, FileOperationSet::modify, false, appA));
    // Path and subpath flag are the same in both answers, so the second changes the existing rule.
    // Both refuse: the grant begins as all operations, loses read with the first answer and modify
    // with the second.
    ASSERT_EQ(w.store->catalog().apps.at(appA).file.ownPolicy()->rules.size(), 1u);
    EXPECT_EQ(w.store->catalog().apps.at(appA).file.ownPolicy()->rules[0].grant.operations(),
              FileOperationSet::all - FileOperationSet::read - FileOperationSet::modify);

    // The same path with the subpath flag off counts as a different rule, so the list grows to
    // two.
    w.edit(w.store->rememberFileAnswer(documents, false, FileOperationSet::read, false, appA));
    EXPECT_EQ(w.store->catalog().apps.at(appA).file.ownPolicy()->rules.size(), 2u);
    EXPECT_EQ(w.stored(), w.store->catalog());
}

TEST(PolicyStoreEdits, MigratingOntoAnIdentityWithItsOwnPolicyKeepsThatPolicy) {
    PolicyCatalog initial = emptyCatalog();
    initial.apps.insert_or_assign(appA, ownChildPolicy(appA, ChildProcessPolicy::block));
    initial.apps.insert_or_assign(appB, ownChildPolicy(appB, ChildProcessPolicy::ask));
    World w(initial);
    w.edit(w.store->migrateIdentity(appA, appB));
    EXPECT_FALSE(w.store->catalog().apps.contains(appA));
    // appB's own "ask" wins. appA's "block" is dropped with its entry instead of being merged or
    // copied over.
    EXPECT_EQ(w.store->catalog().apps.at(appB).childProcess.ownValue(), ChildProcessPolicy::ask);
    EXPECT_EQ(w.stored(), w.store->catalog());
}

TEST(PolicyStoreEdits, ReadsAnswerForApplicationsWithoutAnEntry) {
    World w(emptyCatalog());
    // An application without an entry gets default values from these reads, where a plain at() on
    // the catalog's map would throw.
    EXPECT_EQ(w.store->appPolicy(appA), AppPolicy::followGlobal(appA));
    EXPECT_EQ(w.store->scopedForcedPolicy(appA), ForcedPolicy::none());
    EXPECT_EQ(w.store->protectionMode(appA), ProtectionMode::followGlobal);
    EXPECT_EQ(w.store->effectivePolicy(appA).file(), w.store->defaultEffectivePolicy().file());
}

// ---- failed writes -------------------------------------------------------------------------------

TEST(PolicyStoreFailures, AFailedWriteReportsItsKeyAndRestoresTheDatabaseCatalog) {
    struct Case {
        std::string name;
        // A type-erased exception lets one table hold unrelated types. The expected keys show the
        // mapping: a bare SQLiteError is reported like a failed storage query, and a type the
        // store does not recognise falls back to the generic key.
        std::exception_ptr error;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"storage query", std::make_exception_ptr(StorageError::query(SQLiteError(1, "injected"))),
         "storage.error.query"},
        {"corrupt record",
         std::make_exception_ptr(StorageError::encodingFailed("app", std::make_exception_ptr(std::runtime_error("x")))),
         "storage.error.corruptRecord"},
        {"connection error", std::make_exception_ptr(SQLiteError(5, "database is locked")), "storage.error.query"},
        {"other error", std::make_exception_ptr(std::runtime_error("injected")), "error.generic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        World w(emptyCatalog());
        // The database differs from memory: the restored catalog must be the database's.
        w.h.run(w.h.storage.policies->saveAppPolicy(ownChildPolicy(appB, ChildProcessPolicy::ask)));
        // One element per notification, telling whether appA was present in the catalog the
        // observer saw.
        std::vector<bool> seenA;
        Subscription observed =
            w.store->observeCatalog([&](const PolicyCatalog& catalog) { seenA.push_back(catalog.apps.contains(appA)); });
        // Fails the next saveAppPolicy only, so the loadCatalog that follows it goes through.
        w.h.policies->failures.failNext("saveAppPolicy", c.error);

        w.edit(w.store->updateAppPolicy(ownChildPolicy(appA, ChildProcessPolicy::block)));

        ASSERT_TRUE(w.store->lastError().has_value());
        EXPECT_EQ(w.store->lastError()->messageKey, c.key);
        EXPECT_EQ(seenA, (std::vector<bool>{true, false}));  // the change, then its withdrawal
        EXPECT_EQ(w.store->catalog(), w.stored());
        EXPECT_TRUE(w.store->catalog().apps.contains(appB));
        // The order matters: the save fails first and the reload then fetches what the database
        // holds. That is also how appB, which memory had never seen, enters the catalog.
        EXPECT_EQ(w.h.policies->calls, (Strings{"saveAppPolicy", "loadCatalog"}));
        EXPECT_EQ(w.distributor->published, Versions{1});  // recompiled after the reload
        EXPECT_TRUE(log.contains(LogLevel::error, "Persisting policy change failed"));
    }
}

TEST(PolicyStoreFailures, WhenTheReloadFailsTooTheCatalogReturnsToWhatItWasBeforeTheEdit) {
    CapturedLog log;
    World w(emptyCatalog());
    w.h.run(w.h.storage.policies->saveAppPolicy(ownChildPolicy(appB, ChildProcessPolicy::ask)));
    // Both steps fail here, the save and then the reload, so the store cannot learn what the
    // database holds.
    w.h.policies->failures.failNext("saveGlobalPolicy", std::make_exception_ptr(StorageError::query(SQLiteError(1, "x"))));
    w.h.policies->failures.failNext("loadCatalog", std::make_exception_ptr(StorageError::query(SQLiteError(1, "y"))));

    w.edit(w.store->updateGlobal([](GlobalPolicy& g) { g.childProcess = ChildProcessPolicy::block; }));

    // The database does contain appB, so an empty catalog shows that the store fell back to its
    // own copy from before the edit.
    EXPECT_EQ(w.store->catalog(), emptyCatalog());
    EXPECT_EQ(w.store->lastError()->messageKey, "storage.error.query");
    EXPECT_TRUE(log.contains(LogLevel::error, "Reloading catalog after a failed save failed; keeping last known state"));
    EXPECT_EQ(w.distributor->published, Versions{1});

    // A later failure is a new error for the screens, even with the same key.
    const UserFacingError first = *w.store->lastError();
    // This time only the save fails and the reload succeeds.
    w.h.policies->failures.failNext("saveGlobalPolicy", std::make_exception_ptr(StorageError::query(SQLiteError(1, "z"))));
    w.edit(w.store->updateGlobal([](GlobalPolicy& g) { g.childProcess = ChildProcessPolicy::block; }));
    EXPECT_NE(*w.store->lastError(), first);
    w.store->clearLastError();
    EXPECT_FALSE(w.store->lastError().has_value());
}

TEST(PolicyStoreFailures, APurgeWritesEveryApplicationEvenWhenAWriteFailsAndPublishesOnce) {
    // The same purge runs twice, once with every write succeeding and once with the first of the
    // three writes failing.
    for (const bool globalFails : {false, true}) {
        SCOPED_TRACE(globalFails ? "global write fails" : "all writes succeed");
        const Date start = VirtualClock().currentDate();
        const Date past = start.addingTimeInterval(-1);
        PolicyCatalog initial = emptyCatalog();
        initial.global.network.whitelist = {hostRule("global-old.example", past), hostRule("global.example")};
        initial.apps.insert_or_assign(appA, ownNetworkPolicy(appA, {hostRule("a-old.example", past)}));
        initial.apps.insert_or_assign(appB, ownNetworkPolicy(appB, {hostRule("b-old.example", past)}));
        World w(initial);
        if (globalFails)
            w.h.policies->failures.failNext("saveGlobalPolicy",
                                            std::make_exception_ptr(StorageError::query(SQLiteError(1, "x"))));

        w.edit(w.store->purgeExpiredRules(w.now()));

        // The list is the same in both runs: a failed global write does not stop the two
        // application writes after it.
        EXPECT_EQ(w.h.policies->writes(), (Strings{"saveGlobalPolicy", "saveAppPolicy", "saveAppPolicy"}));
        // One snapshot for the whole purge (the reload after a failure publishes what the database holds).
        EXPECT_EQ(w.distributor->published, (Versions{1}));
        // Holds in the failing run too, because both applications were already saved without their
        // expired rules when the catalog was reloaded.
        EXPECT_TRUE(w.store->catalog().apps.at(appA).network.ownPolicy()->whitelist.empty());
        EXPECT_TRUE(w.store->catalog().apps.at(appB).network.ownPolicy()->whitelist.empty());
        // A failed global write leaves the database's global lists, expired rule included.
        EXPECT_EQ(w.store->catalog().global.network.whitelist.size(), globalFails ? 2u : 1u);
        EXPECT_EQ(w.store->lastError().has_value(), globalFails);
        EXPECT_EQ(w.store->catalog(), w.stored());
    }
}

// ---- versions ------------------------------------------------------------------------------------

TEST(PolicyStoreVersions, TheFirstRecompilationPublishesAndPersistsTheNextVersion) {
    // 41 is the last version already used, so the first compilation must take 42.
    World w(emptyCatalog(), 41);
    int recompiles = 0;
    w.store->onRecompile = [&] { ++recompiles; };
    w.store->publishCurrentSnapshot();
    w.h.settle();
    EXPECT_EQ(recompiles, 1);
    EXPECT_EQ(w.distributor->published, Versions{42});
    EXPECT_EQ(w.store->latestSnapshot()->version(), 42u);
    EXPECT_EQ(w.storedVersion(), 42u);
}

TEST(PolicyStoreVersions, WithoutAVersionStoreNothingIsPersisted) {
    World w(emptyCatalog(), 41, false);
    // Publishes again although the catalog has not changed, and this also uses up a version: 41
    // becomes 42.
    w.store->republishEnforcementSettings();
    w.h.settle();
    EXPECT_EQ(w.distributor->published, Versions{42});
    EXPECT_TRUE(w.h.settings->writes.empty());
}

TEST(PolicyStoreVersions, AFloorAboveTheCounterIsRaisedAndAnAbsurdOneIgnored) {
    CapturedLog log;
    World w(emptyCatalog(), 42);
    // A floor equal to the counter or below it changes nothing and causes no compilation.
    w.store->raiseVersionFloor(42);
    w.store->raiseVersionFloor(7);
    w.h.settle();
    EXPECT_TRUE(w.distributor->published.empty());

    // The counter goes up to 100 and the store compiles at once, so the new snapshot is numbered
    // 101, above the floor.
    w.store->raiseVersionFloor(100);
    w.h.settle();
    EXPECT_EQ(w.distributor->published, Versions{101});
    EXPECT_EQ(w.storedVersion(), 101u);

    // More than 2^32 ahead: a broken reply, not a version any service can hold.
    w.store->raiseVersionFloor(101 + PolicyStore::maximumVersionFloorStep + 1);
    w.h.settle();
    EXPECT_EQ(w.store->snapshotVersion(), 101u);
    EXPECT_TRUE(log.contains(LogLevel::fault, "Ignoring snapshot version"));
    EXPECT_EQ(w.distributor->published, Versions{101});

    w.store->raiseVersionFloor(101 + PolicyStore::maximumVersionFloorStep);  // exactly 2^32 ahead: taken
    w.h.settle();
    // The counter becomes 101 plus the step, and the compilation that follows adds one more.
    EXPECT_EQ(w.store->snapshotVersion(), 102 + PolicyStore::maximumVersionFloorStep);
}

TEST(PolicyStoreVersions, VersionsSaturateAtTheLargestValueInsteadOfWrapping) {
    CapturedLog log;
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    // One below the maximum, so the first publish reaches the largest value and the second has no
    // higher number to take.
    World w(emptyCatalog(), largest - 1);
    w.store->publishCurrentSnapshot();
    w.store->publishCurrentSnapshot();
    w.h.settle();
    // The second snapshot is still published, under the same number. Wrapping would have given it
    // version 0, below every version before it.
    EXPECT_EQ(w.distributor->published, (Versions{largest, largest}));
    EXPECT_EQ(w.store->snapshotVersion(), largest);
    EXPECT_TRUE(log.contains(LogLevel::fault, "Snapshot version is at its maximum"));
    EXPECT_EQ(w.storedVersion(), largest);
}

TEST(PolicyStoreVersions, VersionWritesReachTheDatabaseInOrderOfCompilation) {
    World w(emptyCatalog());
    w.h.settings->writeGate.close();
    w.store->publishCurrentSnapshot();
    w.store->publishCurrentSnapshot();
    w.store->publishCurrentSnapshot();
    w.h.settle();
    // Version writes are chained one behind another. If they ran side by side, a slow write of 1
    // could land after 3 and leave an old version in the database.
    EXPECT_EQ(w.h.settings->writeGate.waitingCount(), 1u);  // the others wait for it
    w.h.settings->writeGate.open();
    w.h.settle();
    EXPECT_EQ(w.h.settings->writes, (Strings{"policy.lastSnapshotVersion=1", "policy.lastSnapshotVersion=2",
                                             "policy.lastSnapshotVersion=3"}));
    EXPECT_EQ(w.storedVersion(), 3u);
}

TEST(PolicyStoreVersions, AFailedVersionWriteIsLoggedAndTheNextOneWritesTheNextVersion) {
    CapturedLog log;
    World w(emptyCatalog(), 6);
    // Failures for settings are named by operation and key, so only a write of the version setting
    // is hit.
    w.h.settings->failures.failNext("write:policy.lastSnapshotVersion",
                                    std::make_exception_ptr(StorageError::query(SQLiteError(1, "x"))));
    w.store->publishCurrentSnapshot();
    w.h.settle();
    EXPECT_TRUE(log.contains(LogLevel::warning, "Could not persist snapshot version 7"));
    // Version 7 was lost and is not tried again, and the starting version 6 was only handed to the
    // store, never saved. The next publish saves 8, which makes up for the gap.
    EXPECT_EQ(w.storedVersion(), std::nullopt);
    w.store->publishCurrentSnapshot();
    w.h.settle();
    EXPECT_EQ(w.storedVersion(), 8u);
}

// ---- timed rules ---------------------------------------------------------------------------------

TEST(PolicyStoreExpiry, TheTimerWaitsForTheNextExpiryButAtLeastOneSecond) {
    struct Case {
        std::string name;
        std::optional<double> expiresIn;
        // Empty means that no timer may be armed at all.
        std::optional<Duration> expectedDelay;
    };
    const std::vector<Case> cases = {
        {"in 0.2 s", 0.2, Duration(1s)},
        {"in 90 s", 90.0, Duration(90s)},
        {"at the generation time itself", 0.0, std::nullopt},
        {"no timed rule", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyCatalog initial = emptyCatalog();
        const Date start = VirtualClock().currentDate();
        if (c.expiresIn) initial.global.network.whitelist = {hostRule("timed.example", start.addingTimeInterval(*c.expiresIn))};
        World w(initial);
        w.store->publishCurrentSnapshot();
        w.h.settle();
        if (c.expectedDelay) {
            ASSERT_EQ(w.h.clock.pendingTimers(), 1u);
            // Measured on the continuous clock. An expiry 0.2 s away is stretched to the
            // one-second minimum, while 90 s is used as it is.
            EXPECT_EQ(*w.h.clock.nextDeadline() - w.h.clock.now(), *c.expectedDelay);
        } else {
            EXPECT_EQ(w.h.clock.pendingTimers(), 0u);
        }
    }
}

TEST(PolicyStoreExpiry, TheTimerPurgesTheRuleAndTheNextRecompilationReplacesOrCancelsIt) {
    const Date start = VirtualClock().currentDate();
    PolicyCatalog initial = emptyCatalog();
    initial.global.network.whitelist = {hostRule("timed.example", start.addingTimeInterval(90))};
    initial.apps.insert_or_assign(appA, ownNetworkPolicy(appA, {hostRule("a.example", start.addingTimeInterval(30))}));

    {
        // Each block builds its own World, so both begin at the same clock time with both timed
        // rules in place.
        World w(initial);
        w.store->publishCurrentSnapshot();
        w.h.settle();
        // The timer follows the earliest expiry in the whole catalog: appA's rule at 30 s comes
        // before the global one at 90 s.
        EXPECT_EQ(*w.h.clock.nextDeadline() - w.h.clock.now(), Duration(30s));
        // Removing the 30 s rule re-arms for the 90 s one; removing that too leaves no timer.
        w.edit(w.store->updateAppPolicy(AppPolicy::followGlobal(appA)));
        ASSERT_EQ(w.h.clock.pendingTimers(), 1u);
        EXPECT_EQ(*w.h.clock.nextDeadline() - w.h.clock.now(), Duration(90s));
        w.edit(w.store->updateGlobal([](GlobalPolicy& g) { g.network.whitelist.clear(); }));
        EXPECT_EQ(w.h.clock.pendingTimers(), 0u);
    }
    {
        World w(initial);
        w.store->publishCurrentSnapshot();
        w.h.settle();
        // Moves the wall clock along with the continuous one, so the purge runs exactly at the
        // rule's expiry. The rule is removed, which means an expiry equal to the current time
        // counts as expired.
        w.h.clock.advance(30s, w.h.main);
        w.h.settle();
        EXPECT_TRUE(w.store->catalog().apps.at(appA).network.ownPolicy()->whitelist.empty());
        // Only appA lost a rule, so the global policy is not written.
        EXPECT_EQ(w.h.policies->writes(), Strings{"saveAppPolicy"});
        ASSERT_EQ(w.h.clock.pendingTimers(), 1u);  // armed by the purge's recompilation
        // 30 s plus 60 s reaches the global rule's expiry at 90 s and fires the second timer.
        w.h.clock.advance(60s, w.h.main);
        w.h.settle();
        EXPECT_TRUE(w.store->catalog().global.network.whitelist.empty());
        // Version 1 is the first publish; 2 and 3 come from the two purges.
        EXPECT_EQ(w.distributor->published, (Versions{1, 2, 3}));
        EXPECT_EQ(w.h.clock.pendingTimers(), 0u);
        EXPECT_EQ(w.stored(), w.store->catalog());
    }
}

TEST(PolicyStoreExpiry, APurgeThatFindsNothingArmsTheTimerAgainWhenTheWallClockLags) {
    const Date start = VirtualClock().currentDate();
    PolicyCatalog initial = emptyCatalog();
    initial.global.network.whitelist = {hostRule("timed.example", start.addingTimeInterval(90))};
    World w(initial);
    w.store->publishCurrentSnapshot();
    w.h.settle();

    // The wall clock falls 30 s behind the continuous clock the timer counts.
    w.h.clock.setCurrentDate(start.addingTimeInterval(-30));
    w.h.clock.advance(90s, w.h.main);
    w.h.settle();
    EXPECT_EQ(w.store->catalog().global.network.whitelist.size(), 1u);  // not yet expired by the wall clock
    ASSERT_EQ(w.h.clock.pendingTimers(), 1u);
    // The wall clock now reads start - 30 s + 90 s, which is start + 60 s, so 30 s are left until
    // the expiry at start + 90 s. Without this new timer the rule would outlive its expiry until
    // some other compilation happened.
    EXPECT_EQ(*w.h.clock.nextDeadline() - w.h.clock.now(), Duration(30s));

    w.h.clock.advance(30s, w.h.main);
    w.h.settle();
    EXPECT_TRUE(w.store->catalog().global.network.whitelist.empty());
    EXPECT_EQ(w.stored(), w.store->catalog());
}

TEST(PolicyStoreExpiry, ATimerDoesNothingOnceTheStoreIsGone) {
    const Date start = VirtualClock().currentDate();
    PolicyCatalog initial = emptyCatalog();
    initial.global.network.whitelist = {hostRule("timed.example", start.addingTimeInterval(5))};
    World w(initial);
    w.store->publishCurrentSnapshot();
    w.h.settle();
    // Destroys the store while its 5 s timer is still armed, then time moves past that deadline.
    // Whatever is left of the timer must not reach the destroyed store.
    w.store.reset();
    w.h.clock.advance(10s, w.h.main);
    w.h.settle();
    // No call was recorded, so no purge ran; the World's destructor copes with the store already
    // being gone.
    EXPECT_TRUE(w.h.policies->calls.empty());
}

}  // namespace
}  // namespace harrowmet
