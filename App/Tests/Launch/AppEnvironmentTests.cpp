/*
 * Runs whole launches of AppEnvironment against an in-memory database and checks what they write,
 * publish, log and send. The fixture opens one database per test and wraps four of its
 * repositories: launches run on the wrapped stack, while preparations and checks mostly use the
 * bare one, so they are neither counted nor hit by planned failures. A typical test prepares
 * stored settings or policies, starts fake services on sockets, makes an environment, pumps the
 * loop until an effect arrives and then releases the environment. Making a second environment on
 * the same stack plays the next launch of the same installation, because the database outlives the
 * first one.
 */
#include "Application/Launch/AppEnvironment.h"

#include <gtest/gtest.h>

#include "HarrowmetSupport/Secrets/InMemorySecretsStore.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Launch/LaunchTestSupport.h"
#include "SharedModels/Activity/ActivityBatch.h"
#include "SharedModels/Asks/AskRequest.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/IPC/XPCPayload.h"
#include "Storage/Models/ActivityFilter.h"
#include "Storage/SQLite/StorageError.h"
#include "Support/PolicyFixtures.h"

namespace harrowmet::testing {
namespace {

using Kind = ActivityEvent::Kind;
using Outcome = ActivityEvent::Outcome;

// Both names come from the shared constants, so a fake service listens under the same name the
// application connects to.
const std::string networkService(IPCConstants::legacyFilterMachServiceName);
const std::string endpointService(IPCConstants::endpointMachServiceName);

// Only the subject, the outcome and the target vary. The time is a constant, so no test depends on
// the moment it runs.
ActivityEvent networkEvent(const std::string& subject, Outcome outcome, const std::string& target = "example.com") {
    return ActivityEvent(Date::fromSecondsSince1970(1'700'000'000), Kind::network, subject, std::nullopt, std::nullopt,
                         target, 443, std::nullopt, outcome, PolicySource::global, NetworkDirection::outbound, 1, false,
                         std::nullopt, std::nullopt, {});
}

// Encodes through the xpc channel because the result is handed to the receiver as if a service had
// sent it. The events are taken by value and moved into the batch.
std::string batchText(std::vector<ActivityEvent> events) {
    return JsonCodec<ActivityBatch>::encodeText(ActivityBatch{std::move(events), 0}, JsonChannel::xpc);
}

/// One process, its database (in memory, the repositories wrapped to count and fail) and helpers.
class AppEnvironmentTest : public ::testing::Test {
protected:
    // The order matters: the bare repositories must exist before the wrappers around them, and the
    // stack is filled last from both.
    void SetUp() override {
        base = h.run(StorageStack::inMemory());
        // The policy and settings wrappers share one in-flight counter, so a test can wait for a
        // count of 0 and know that no work of either is under way. The activity and app wrappers
        // are not part of it.
        policies = std::make_shared<ControllablePolicyRepository>(base.policies, inFlight);
        settings = std::make_shared<ControllableSettingsRepository>(base.settings, inFlight);
        activity = std::make_shared<CountingActivityRepository>(base.activity);
        apps = std::make_shared<ControllableAppRepository>(base.apps);
        // Copying first and then replacing four members leaves the rest of the stack, the database
        // included, the same as in base. What a launch writes through a wrapper can therefore be
        // read back through base.
        stack = base;
        stack.policies = policies;
        stack.settings = settings;
        stack.activity = activity;
        stack.apps = apps;
    }

    // Reads past the wrapper, so a check cannot use up a failure planned for the launch. An absent
    // key gives nullopt, which the tests tell apart from a stored false.
    template <class Value>
    std::optional<Value> stored(SettingsKey<Value> key) {
        return h.run(base.settings->value(std::move(key)));
    }
    /// The writes of "bootstrap." keys, in order.
    std::vector<std::string> bootstrapWrites() const {
        std::vector<std::string> out;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Entries have the form "bootstrap.name=value"; writes of other settings are left
        // out, which lets a test demand an empty list while a launch still stores something else.
        for (const auto& w : settings->writes)
            if (w.rfind("bootstrap.", 0) == 0) out.push_back(w);
        return out;
    }
    // Counts the rows in the database itself. The activity store's totalIngested is a separate
    // figure and can be reached before the write to the database has ended.
    std::int64_t storedActivity() { return h.run(base.activity->count(ActivityFilter::all())); }

    // Declared first and so destroyed last: the repositories below are gone before the harness
    // whose loop ran their work.
    LaunchHarness h;
    std::shared_ptr<InFlight> inFlight = std::make_shared<InFlight>();
    // The bare repositories, for preparing and checking. Nothing done through them shows up in the
    // recorded calls.
    StorageStack base;
    // The stack given to the launches, with the wrapped repositories in place.
    StorageStack stack;
    std::shared_ptr<ControllablePolicyRepository> policies;
    std::shared_ptr<ControllableSettingsRepository> settings;
    std::shared_ptr<CountingActivityRepository> activity;
    std::shared_ptr<ControllableAppRepository> apps;
};

// Two flags steer the start: one says the product defaults were seeded, the other that the seeded
// denies of older databases were removed. The launches go from neither flag, to the first, to
// both.
TEST_F(AppEnvironmentTest, TheFirstLaunchSeedsTheSecondMigratesOnceAndTheThirdTouchesNothing) {
    CapturedLog log;
    auto environment = h.make(stack);
    EXPECT_TRUE(log.contains(LogLevel::notice, "Seeded product default global policy"));
    EXPECT_EQ(stored(SettingsKeys::hasSeededProductDefaults()), true);
    // The launch that seeds does not mark the removal as done. That is left to the next launch,
    // which finds the first flag set and the second absent.
    EXPECT_EQ(stored(SettingsKeys::hasRemovedSeededGlobalDenies()), std::nullopt);
    // The policy is checked twice, in the store's catalog here and in the database on the next
    // line, so neither can be right while the other lags behind.
    EXPECT_EQ(environment->policyStore->catalog().global, GlobalPolicy::productDefault(aliceTemplates()));
    EXPECT_EQ(h.run(base.policies->loadCatalog()).global, GlobalPolicy::productDefault(aliceTemplates()));
    EXPECT_EQ(policies->writes(), std::vector<std::string>{"saveGlobalPolicy"});
    h.release(environment);

    // The recorded calls are cleared between launches so that each expectation below covers one
    // launch alone.
    policies->calls.clear();
    settings->writes.clear();
    environment = h.make(stack);
    EXPECT_EQ(stored(SettingsKeys::hasRemovedSeededGlobalDenies()), true);
    EXPECT_EQ(bootstrapWrites(), std::vector<std::string>{"bootstrap.hasRemovedSeededGlobalDenies=true"});
    EXPECT_TRUE(policies->writes().empty());  // nothing to remove from the product defaults
    // The log has been captured since before the first launch, so this rules the line out for both
    // launches so far.
    EXPECT_FALSE(log.contains(LogLevel::notice, "Removed the seeded global sensitive-location denies"));
    h.release(environment);

    policies->calls.clear();
    settings->writes.clear();
    environment = h.make(stack);
    // With both flags set, neither a flag nor a policy is written. Only the bootstrap keys are
    // compared here.
    EXPECT_TRUE(bootstrapWrites().empty());
    EXPECT_TRUE(policies->writes().empty());
    EXPECT_EQ(environment->policyStore->catalog().global, GlobalPolicy::productDefault(aliceTemplates()));
    h.release(environment);
}

// Builds the state an older version left behind: its policy holds the sensitive-location denies
// plus one rule of the user's own. The removal must take out the former and keep the latter.
TEST_F(AppEnvironmentTest, ADatabaseSeededByAnOlderVersionLosesItsSeededDeniesOnce) {
    GlobalPolicy older = GlobalPolicy::productDefault(aliceTemplates());
    // Replaces the rule list rather than adding to it, so the expected remainder is exactly the
    // one rule pushed below.
    older.file.rules = aliceTemplates().sensitiveProtectionRules();
    const FileRule own = pathRule("/home/alice/Documents", true, FileAccessGrant::readOnly);
    older.file.rules.push_back(own);
    h.run(base.policies->saveGlobalPolicy(older));
    // Without this flag the launch would count as a first one and seed the defaults. The removal
    // flag stays absent, which is what makes the migration run.
    h.run(base.settings->set<bool>(true, SettingsKeys::hasSeededProductDefaults()));

    CapturedLog log;
    auto environment = h.make(stack);
    EXPECT_EQ(environment->policyStore->catalog().global.file.rules, std::vector<FileRule>{own});
    EXPECT_EQ(h.run(base.policies->loadCatalog()).global.file.rules, std::vector<FileRule>{own});
    EXPECT_TRUE(log.contains(LogLevel::notice, "Removed the seeded global sensitive-location denies (ADR-043)"));
    EXPECT_EQ(stored(SettingsKeys::hasRemovedSeededGlobalDenies()), true);
    h.release(environment);

    // Entered again by hand, they stay: the migration ran once.
    h.run(base.policies->saveGlobalPolicy(older));
    // Drops the calls of the first launch, whose migration did write the policy, so that the empty
    // list below speaks for the second launch.
    policies->calls.clear();
    environment = h.make(stack);
    // All the rules are still there, the seeded ones as well as the own one. The removal is
    // decided by its flag and not by whether matching rules are present.
    EXPECT_EQ(environment->policyStore->catalog().global.file.rules.size(), older.file.rules.size());
    EXPECT_TRUE(policies->writes().empty());
    h.release(environment);
}

TEST_F(AppEnvironmentTest, AStorageFailureWhileSeedingFailsTheLaunchWithThatErrorAndStartsNothing) {
    // The failure is keyed by operation and setting and strikes the next such read. It hits the
    // question whether to seed, before anything has been written.
    settings->failures.failNext("read:bootstrap.hasSeededProductDefaults",
                                std::make_exception_ptr(StorageError::decodingFailed("settings.bootstrap", nullptr)));
    try {
        h.make(stack);
        FAIL() << "the launch went on";
    } catch (const StorageError& error) {
        // The message key shows that the storage error reached the caller with its kind intact and
        // was not wrapped in a general launch error.
        EXPECT_EQ(UserFacingError::messageKeyFor(error), "storage.error.corruptRecord");
    }
    // The prune loop belongs to the process and would outlive the failed launch, so it must not
    // have been started yet.
    EXPECT_FALSE(h.process.isPruneLoopRunning());

    // A failed save of the seeded policy leaves the flag unset: the next attempt seeds again.
    policies->failures.failNext("saveGlobalPolicy", std::make_exception_ptr(StorageError::query(SQLiteError(10, "disk I/O error"))));
    EXPECT_THROW(h.make(stack), StorageError);
    // The policy has to be saved before its flag. In the other order a failed save would leave a
    // database marked as seeded without the defaults in it, and no later launch would make up for
    // it.
    EXPECT_EQ(stored(SettingsKeys::hasSeededProductDefaults()), std::nullopt);
    // The planned failure was used up by the attempt before, so this launch meets a working
    // repository and seeds.
    auto environment = h.make(stack);
    EXPECT_EQ(stored(SettingsKeys::hasSeededProductDefaults()), true);
    h.release(environment);
}

// The first version is one above the highest known: with 5 stored and 9 held by the network
// service it is 10. Going by the stored value alone would give 6, which is behind what the service
// already holds.
TEST_F(AppEnvironmentTest, TheFirstSnapshotIsNewerThanTheStoredVersionAndEveryVersionAServiceHolds) {
    h.run(base.settings->set<std::uint64_t>(5, SettingsKeys::lastSnapshotVersion()));
    FakeService network(h.sockets.path(), networkService, h.loop);
    network.onVersion = [] { return std::optional<std::uint64_t>(9); };
    // No endpoint service: it answers nothing.

    auto environment = h.make(stack, true);
    // The version is asked for once per launch, and the answer is in before make returns, since
    // the snapshot version checked below already depends on it.
    EXPECT_EQ(network.versionCalls, 1);
    EXPECT_EQ(environment->policyStore->snapshotVersion(), 10u);
    // Delivery over the socket may still be under way when the launch ends, so the loop is pumped
    // until the snapshot has arrived.
    h.pumpUntil([&] { return !network.delivered.empty(); });
    EXPECT_EQ(network.delivered.front(), 10u);
    EXPECT_NE(environment->pauser, nullptr);
    h.release(environment);
}

// A stored version damaged far upwards would have every later snapshot refused by the services: that
// one value is refused with a clear message, and the versions go on from what the services hold.
TEST_F(AppEnvironmentTest, AStoredVersionFarAboveTheServicesIsRefusedAndTheVersionsGoOnFromTheirs) {
    // The service holds 9 in both rows. A stored 2^62 is refused, so the first version is 9 + 1 =
    // 10. A stored 9 + 2^31 is accepted, so the first version is 10 + 2^31. The limit on the
    // distance thus lies somewhere between the two. The constants are widened to 64 bits before
    // the shift, as shifting a plain int that far would overflow.
    struct Case {
        const char* what;
        std::uint64_t stored;
        bool serviceAnswers;
        std::uint64_t firstSent;  // by the application, to the network service
    } cases[] = {
        {"damaged far upwards", std::uint64_t(1) << 62, true, 10},
        {"ahead within a real history", 9 + (std::uint64_t(1) << 31), true, 10 + (std::uint64_t(1) << 31)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Also overwrites whatever version the launch of the previous row left in the database.
        h.run(base.settings->set<std::uint64_t>(c.stored, SettingsKeys::lastSnapshotVersion()));
        // Made anew for each row, so its list of deliveries starts empty and front() is this
        // launch's first snapshot.
        FakeService network(h.sockets.path(), networkService, h.loop);
        network.onVersion = [] { return std::optional<std::uint64_t>(9); };
        CapturedLog log;
        auto environment = h.make(stack, true);
        EXPECT_EQ(environment->policyStore->snapshotVersion(), c.firstSent);
        h.pumpUntil([&] { return !network.delivered.empty(); });
        EXPECT_EQ(network.delivered.front(), c.firstSent);
        const bool refused = log.contains(LogLevel::error, "Ignoring the stored snapshot version " + std::to_string(c.stored));
        // The error line must appear in the row that falls back to the service's version and must
        // be missing in the other, so an accepted version is not reported as ignored.
        EXPECT_EQ(refused, c.firstSent == 10);
        h.release(environment);
    }
}

TEST_F(AppEnvironmentTest, TheStartLineSaysWhatProtectionEachServiceGives) {
    struct Case {
        const char* name;
        // Absent and 0 are different cases: absent means nothing listens, while 0 means a service
        // answers that it has no snapshot. A positive value such as 12 appears in the line as v12.
        std::optional<std::uint64_t> networkHolds;  // none: no network service at all
        bool endpointRuns;
        bool endpointRefuses;
        const char* line;
    } cases[] = {
        {"neither runs", std::nullopt, false, false,
         "Harrowmet started: network filter not reachable, endpoint security not reachable"},
        {"one enforces, one refuses", 12, true, true,
         "Harrowmet started: network filter enforcing snapshot v12, endpoint security refused this application"},
        {"both answer", 0, true, false,
         "Harrowmet started: network filter reachable, holding no snapshot yet, endpoint security reachable, holding "
         "no snapshot yet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held in optionals so that a row starts only the services it names. They are destroyed at
        // the end of the round, so no socket of one row answers in the next.
        std::optional<FakeService> network, endpoint;
        // Tests whether a value is present, not whether it is nonzero. The last row holds 0 and
        // must still get a running service.
        if (c.networkHolds) {
            network.emplace(h.sockets.path(), networkService, h.loop);
            network->onVersion = [v = *c.networkHolds] { return std::optional<std::uint64_t>(v); };
        }
        if (c.endpointRuns) {
            endpoint.emplace(h.sockets.path(), endpointService, h.loop);
            // A refusing service is running but turns the application away, which the start line
            // must tell apart from one that cannot be reached.
            endpoint->refuses = c.endpointRefuses;
        }
        auto environment = h.make(stack, true);
        EXPECT_EQ(environment->startLine(), c.line);
        if (c.endpointRefuses) {
            // A lower bound, because a launch may put more than one question to the service and
            // have each refused.
            EXPECT_GE(endpoint->refusals, 1);
        }
        h.release(environment);
    }

    // In-memory mode asks neither.
    auto environment = h.make(stack, false);
    EXPECT_EQ(environment->startLine(),
              "Harrowmet started: network filter not asked (in-memory mode), endpoint security not asked (in-memory mode)");
    h.release(environment);
}

// One application record with a damaged identifier must cost only that application. The other one
// stays in the catalog and the first snapshot still goes out.
TEST_F(AppEnvironmentTest, AnApplicationWhoseIdentifierIsNotUtf8StopsNoSnapshot) {
    h.run(base.policies->saveAppPolicy(ownChildPolicy(appIdentity("editor"), ChildProcessPolicy::block)));
    h.run(base.policies->saveAppPolicy(ownChildPolicy(appIdentity("damaged"), ChildProcessPolicy::block)));
    // The damage is written straight into the table. A byte E9 opens a three-byte sequence in
    // UTF-8 and needs continuation bytes after it, but a plain "g" follows, so the text cannot be
    // decoded.
    h.run(base.database->run("UPDATE apps SET bundle_id = ? WHERE bundle_id = 'com.example.damaged'",
                             {std::string("com.example.dam") + '\xe9' + "ged"}));
    FakeService network(h.sockets.path(), networkService, h.loop);

    CapturedLog log;
    auto environment = h.make(stack, true);
    h.pumpUntil([&] { return !network.delivered.empty(); });
    EXPECT_EQ(network.delivered.front(), 1u);
    // Two applications were saved and one is left. The next line makes sure it is the intact one.
    EXPECT_EQ(environment->policyStore->catalog().apps.size(), 1u);
    EXPECT_EQ(environment->policyStore->catalog().apps.count(appIdentity("editor")), 1u);
    int named = 0;
    // The log shows the offending byte as the four characters \xe9, so the line itself stays
    // readable text. Exactly one error may name the application.
    for (const auto& entry : log.entries())
        if (entry.level == LogLevel::error && entry.message.find("com.example.dam\\xe9ged") != std::string::npos) ++named;
    EXPECT_EQ(named, 1);
    h.release(environment);
}

TEST_F(AppEnvironmentTest, TheFirstSnapshotReachesBothServicesOverTheirSockets) {
    FakeService network(h.sockets.path(), networkService, h.loop);
    FakeService endpoint(h.sockets.path(), endpointService, h.loop);
    auto environment = h.make(stack, true);
    h.pumpUntil([&] { return !network.delivered.empty() && !endpoint.delivered.empty(); });
    // Comparing the whole list checks the version and also that the snapshot was not sent twice.
    EXPECT_EQ(network.delivered, std::vector<std::uint64_t>{1});
    EXPECT_EQ(endpoint.delivered, std::vector<std::uint64_t>{1});
    EXPECT_GT(h.verifier->checks, 0);  // every connection's peer was checked first
    h.release(environment);
}

// The fakes claim version 40, so a launch that took them into account would publish 41. Version 1
// shows that in this mode the services have no say in the numbering.
TEST_F(AppEnvironmentTest, InMemoryModeProbesNoVersionSendsNothingOverTheSocketsButAsksTheEndpointsHealth) {
    FakeService network(h.sockets.path(), networkService, h.loop);
    FakeService endpoint(h.sockets.path(), endpointService, h.loop);
    // The same answer is given to both services, as the assignment runs from right to left.
    network.onVersion = endpoint.onVersion = [] { return std::optional<std::uint64_t>(40); };

    // The probes are part of the start: whatever was asked has been answered when it ends.
    auto environment = h.make(stack, false);
    EXPECT_EQ(network.versionCalls, 0);
    EXPECT_GE(endpoint.healthCalls, 1);
    EXPECT_EQ(environment->policyStore->snapshotVersion(), 1u);  // from the stored 0 alone
    // In this mode the snapshot is read from the distributor inside the process instead of from a
    // delivery to a service.
    const auto latest = h.run(environment->inProcessDistributor->latest());
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->version(), 1u);
    // Path rules reach both services compiled to compare case-sensitively.
    EXPECT_EQ(latest->defaultPolicy().file().matchingOptions, FilePathMatchingOptions::caseSensitive);
    EXPECT_TRUE(network.delivered.empty());
    EXPECT_TRUE(endpoint.delivered.empty());
    EXPECT_EQ(environment->pauser, nullptr);
    h.release(environment);
}

// The service answers a delivery with the version it holds, here 50 above the one sent. Snapshot 1
// is answered with 51, so the store must go on to 52 and send again; otherwise the service would
// stay ahead of what is published.
TEST_F(AppEnvironmentTest, AServiceAheadOfThePublishedSnapshotLiftsTheVersionAboveIt) {
    FakeService network(h.sockets.path(), networkService, h.loop);
    network.onDeliver = [](std::uint64_t version) { return std::optional<std::uint64_t>(version + 50); };

    auto environment = h.make(stack, true);
    h.pumpUntil([&] { return environment->policyStore->snapshotVersion() > 51; });
    h.pumpUntil([&] { return network.delivered.size() >= 2; });
    // The second delivery carries 52, one above the reported 51, and not 2.
    EXPECT_EQ(network.delivered[1], 52u);
    h.release(environment);
}

// Five records cover the ways a stored path can stand at launch: missing with the program present,
// already right, missing with the program gone, outdated with a new place known, and outdated with
// none known. Only the first and the fourth lead to a write.
TEST_F(AppEnvironmentTest, ProgramsKnownOnlyByPathAreRegisteredAndMovedApplicationsFoundAgain) {
    // A policy's write leaves a record without a path: the program is registered from its path.
    const std::string tool = h.desktop.program("tool");
    const std::string known = h.desktop.program("known");
    h.run(base.policies->saveAppPolicy(ownChildPolicy(AppIdentity(tool), ChildProcessPolicy::block)));
    h.run(base.policies->saveAppPolicy(ownChildPolicy(AppIdentity(known), ChildProcessPolicy::block)));
    // Goes through the bare repository, so the upsert count checked at the end holds only what the
    // launch did. This record now has its path and needs no registration.
    h.run(base.apps->upsert(AppIdentity(known), "known", known));
    // Makes sure the starting point is real: if saving a policy filled in the path, the check on
    // the tool further down would prove nothing.
    ASSERT_FALSE(h.run(base.apps->record(AppIdentity(tool)))->path.has_value());
    // A program removed since is left alone, not an error at every start.
    const std::string removed = h.desktop.root + "/bin/removed";
    h.run(base.policies->saveAppPolicy(ownChildPolicy(AppIdentity(removed), ChildProcessPolicy::block)));
    // An entry that moved: the record's path is gone, the system provides the identifier elsewhere.
    const std::string viewer = h.desktop.entry("org.example.Viewer", "Viewer", "viewer");
    // The stored path points into a folder where no such entry was made, while the desktop entry
    // created above carries the same identifier.
    h.run(base.apps->upsert(AppIdentity("org.example.Viewer"), "Viewer", h.desktop.root + "/old/org.example.Viewer.desktop"));
    // One the system no longer knows keeps its stale record.
    const std::string gone = h.desktop.root + "/old/org.example.Gone.desktop";
    h.run(base.apps->upsert(AppIdentity("org.example.Gone"), "Gone", gone));

    CapturedLog log;
    auto environment = h.make(stack);
    const auto& registry = *environment->registry;
    const auto toolRecord = registry.record(AppIdentity(tool));
    ASSERT_TRUE(toolRecord.has_value());
    EXPECT_EQ(toolRecord->path, tool);
    const auto viewerRecord = registry.recordMatchingBundle("org.example.Viewer", std::nullopt);
    ASSERT_TRUE(viewerRecord.has_value());
    EXPECT_EQ(viewerRecord->path, viewer);
    EXPECT_TRUE(log.contains(LogLevel::notice, "Registered app moved; refreshing its stored path"));
    EXPECT_EQ(registry.record(AppIdentity("org.example.Gone"))->path, gone);
    // Reads the calls recorded by the wrapper, so a needless rewrite of an unchanged record would
    // show here even though the database looked the same.
    EXPECT_EQ(apps->calls["upsert"], 2);  // the path-only program and the moved entry; the known one stays
    EXPECT_FALSE(registry.record(AppIdentity(removed))->path.has_value());
    EXPECT_FALSE(log.contains(LogLevel::error, "Registering application failed"));
    EXPECT_EQ(registry.lastError(), std::nullopt);
    h.release(environment);
}

// The loop belongs to the process and not to an environment. It goes on after the first release,
// and the second launch must find it running instead of starting another.
TEST_F(AppEnvironmentTest, ThePruneLoopStartsOncePerProcessAndPrunesEvery600Seconds) {
    auto first = h.make(stack);
    EXPECT_TRUE(h.process.isPruneLoopRunning());
    h.release(first);
    auto second = h.make(stack);
    // Each launch prunes once at start-up before it loads the activity.
    h.pumpUntil([&] { return activity->perBucketPrunes.load() == 2 && activity->pruning.load() == 0; });

    // Time stands still but for the advances: only the loop's own timer can prune in between.
    h.advance(std::chrono::seconds(599));
    // Still the two prunes made at start-up: 599 seconds are one short of the interval.
    EXPECT_EQ(activity->perBucketPrunes.load(), 2);
    h.advance(std::chrono::seconds(1));
    // At 600 seconds the count goes from 2 to 3. A second loop begun by the second launch would
    // have made it 4.
    EXPECT_EQ(activity->perBucketPrunes.load(), 3);  // one loop, not two
    // The loop sleeps again once its prune has ended.
    h.pumpUntil([&] { return activity->pruning.load() == 0; });
    // Advancing the clock before the loop is asleep again could miss its next timer, which is why
    // the wait above comes first.
    h.advance(AppProcess::activityPruneInterval);
    EXPECT_EQ(activity->perBucketPrunes.load(), 4);
    h.release(second);
    // Releasing the environments does not end the loop, so the test ends it itself.
    h.process.endPruneLoop();
}

// Follows one blocked connection through the parts that receive it, then trusts the application
// and checks that its past activity is deleted and new activity is dropped.
TEST_F(AppEnvironmentTest, ActivityFromTheServicesReachesTheStoreTheDatabaseDiscoveryAndTheNotifier) {
    const std::string viewer = h.desktop.entry("org.example.Viewer", "Viewer", "viewer");
    auto environment = h.make(stack);

    environment->xpcReceiver->deliverActivityEvents(batchText({networkEvent("org.example.Viewer", Outcome::blocked)}));
    h.pumpUntil([&] { return environment->activityStore->totalIngested() == 1; });
    // Discovery registers the application before the notifier looks it up, so the notification names it.
    h.pumpUntil([&] { return !h.notifications->titles.empty(); });
    EXPECT_TRUE(environment->registry->recordMatchingBundle("org.example.Viewer", std::nullopt).has_value());
    EXPECT_NE(h.notifications->titles.front().find("Viewer"), std::string::npos);
    // Waits first for the append to be counted and then for the row to be visible, as the count
    // need not mean that the write has ended.
    h.pumpUntil([&] { return activity->appends.load() == 1; });
    h.pumpUntil([&] { return storedActivity() == 1; });

    // Trusting an application forgets what was recorded of it.
    const auto record = environment->registry->recordMatchingBundle("org.example.Viewer", std::nullopt);
    EXPECT_TRUE(h.run(environment->exclusions->trust(*record)));
    h.pumpUntil([&] { return activity->removes.load() >= 1; });
    EXPECT_EQ(storedActivity(), 0);
    // And its activity is no longer kept: batches are taken in order, so once the one sent after it
    // is in, it would have been too.
    environment->xpcReceiver->deliverActivityEvents(batchText({networkEvent("org.example.Viewer", Outcome::allowed)}));
    environment->xpcReceiver->deliverActivityEvents(batchText({networkEvent("com.example.later", Outcome::allowed)}));
    // Waits for at least 2 so that a wrongly kept event ends the wait too and fails the exact
    // check below. The total is the first event plus the later one; with the trusted application's
    // event it would be 3.
    h.pumpUntil([&] { return environment->activityStore->totalIngested() >= 2; });
    EXPECT_EQ(environment->activityStore->totalIngested(), 2);
    h.release(environment);
}

TEST_F(AppEnvironmentTest, AsksFromTheServicesAreAnsweredByTheAskCentre) {
    auto environment = h.make(stack);
    const AskRequest request("com.example.app", std::nullopt, "example.com", "93.184.216.34", 443, NetworkProtocol::tcp,
                             NetworkDirection::outbound, AskKind::network, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt);
    // Two layers of optional: the outer one says whether the callback has run, the inner one
    // whether it brought an answer. A reply without data is a valid outcome and must not look like
    // no reply at all.
    std::optional<XPCReplyData> reply;
    environment->xpcReceiver->requestVerdict(xpc::encodePayload(request), [&](XPCReplyData data) { reply = data; });
    h.pumpUntil([&] { return reply.has_value(); });
    ASSERT_TRUE(reply->has_value());  // the product defaults allow by default: answered from policy
    EXPECT_EQ(xpc::decodePayload<AskResponse>(**reply).verdict, NetworkVerdict::allow);
    h.release(environment);
}

// The batch is delivered without pumping, so it may still be on its way when the finish begins.
// The finish has to take it in and write it before it reports success.
TEST_F(AppEnvironmentTest, FinishingPendingWorkWritesWhatArrivedAndAnswersNoMoreAsks) {
    auto environment = h.make(stack);
    environment->xpcReceiver->deliverActivityEvents(batchText({networkEvent("com.example.a", Outcome::allowed),
                                                               networkEvent("com.example.b", Outcome::allowed)}));
    // True means that the work ended within the five seconds granted.
    EXPECT_TRUE(h.run(environment->finishPendingWork(h.main, std::chrono::seconds(5))));
    EXPECT_EQ(storedActivity(), 2);

    const AskRequest request("com.example.app", std::nullopt, "example.com", std::nullopt, 443, NetworkProtocol::tcp,
                             NetworkDirection::outbound, AskKind::network, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt);
    std::optional<XPCReplyData> reply;
    environment->xpcReceiver->requestVerdict(xpc::encodePayload(request), [&](XPCReplyData data) { reply = data; });
    h.pumpUntil([&] { return reply.has_value(); });
    // The callback does run, but without data. A service waiting for a verdict thus gets its reply
    // at once instead of being left hanging.
    EXPECT_FALSE(reply->has_value());  // the service falls back
    h.release(environment);
}

TEST_F(AppEnvironmentTest, TheSwitchRepublishesAndThePauseTurnsTheSwitchOffAndOnAgain) {
    auto environment = h.make(stack, true);
    const std::uint64_t version = environment->policyStore->snapshotVersion();
    h.run(environment->endpointSwitch->set(false));
    // Changing the switch publishes a new snapshot even though no policy was edited, so the
    // version grows by exactly one.
    EXPECT_EQ(environment->policyStore->snapshotVersion(), version + 1);  // the services learn it
    EXPECT_EQ(stored(SettingsKeys::endpointEnabled()), false);
    // Switched on again first, so that the state found after the pause was brought about by the
    // pause.
    h.run(environment->endpointSwitch->set(true));

    ASSERT_NE(environment->pauser, nullptr);
    h.run(environment->pauser->pause(std::nullopt));
    EXPECT_FALSE(environment->endpointSwitch->isEnabled());
    // The extension manager's own value has to follow the switch, or the two would disagree about
    // whether enforcement is on.
    EXPECT_FALSE(environment->extensionManager->isEndpointEnforcementEnabled.value());
    h.run(environment->pauser->resume());
    EXPECT_TRUE(environment->endpointSwitch->isEnabled());
    h.release(environment);
}

// ---- removing the protection ------------------------------------------------------------------------

Task<void> keepReport(Task<UninstallReport> task, std::shared_ptr<std::optional<UninstallReport>> into) {
    *into = co_await std::move(task);
}

// A free coroutine and not a capturing lambda: the pointer is copied into the coroutine's frame,
// whereas a lambda's captures would be gone once the lambda object is. The counter itself must
// outlive the task.
Task<bool> countHelperRun(int* runs) {
    ++*runs;
    co_return true;
}

TEST_F(AppEnvironmentTest, RemovingTheProtectionWaitsForTheServicesAndSaysWhatIsLeft) {
    // No network service answers here: its rules are removed through the helper instead.
    int helperRuns = 0;
    // Set before the environment is made, since the platform is handed over there.
    h.platform.removeFilterRules = [&helperRuns] { return countHelperRun(&helperRuns); };
    h.loginItem->current = LoginItemStatus::enabled;
    // The bridge keeps its controller secret in the secrets store, which the removal reads.
    auto environment = h.run(AppEnvironment::make(stack, std::make_shared<InMemorySecretsStore>(), true, h.platform, h.process));
    // Set after the launch so that the removal has a flag to delete, which is checked at the end.
    h.run(base.settings->set<bool>(true, SettingsKeys::hasAutoRegisteredLoginItem()));
    ASSERT_NE(environment->pauser, nullptr);
    h.run(environment->pauser->pause(std::chrono::minutes(15)));
    ASSERT_TRUE(environment->pauser->isPaused());
    EXPECT_EQ(environment->updater, nullptr) << "updates come with the package";

    CapturedLog log;
    // Shared with the spawned coroutine, so the place for the report still exists if a failed
    // assertion leaves the test early.
    auto report = std::make_shared<std::optional<UninstallReport>>();
    // Spawned instead of run to its end: the removal waits for the answers that this test gives
    // only further down, so waiting for it here would never finish.
    spawn(h.main, keepReport(environment->uninstallProtection(), report));
    // Both requests are submitted before either is answered, so the removal of the second service
    // does not depend on the outcome of the first.
    h.pumpUntil([&] { return h.backend->submitted.size() == 2; });
    EXPECT_EQ(h.backend->submitted[0]->identifier(), rawValue(ExtensionKind::networkFilter));
    EXPECT_EQ(h.backend->submitted[1]->identifier(), rawValue(ExtensionKind::endpointSecurity));
    EXPECT_EQ(helperRuns, 1);
    EXPECT_FALSE(report->has_value()) << "reported before the services answered";

    // The network service goes; the endpoint service's removal is dismissed at the password prompt.
    environment->extensionManager->didFinishWithResult(h.backend->submitted[0], 0);
    // The cancellation is delivered as an error, and the report counts it as a failed removal of
    // this service alone.
    environment->extensionManager->didFailWithError(
        h.backend->submitted[1], {SystemExtensionError::requestDomain, SystemExtensionError::requestCanceled, "dismissed"});
    h.pumpUntil([&] { return report->has_value(); });
    const UninstallReport& r = **report;
    EXPECT_TRUE(r.endedPause);
    EXPECT_EQ(r.filter, UninstallReport::Filter::rulesRemovedByHelper);
    EXPECT_EQ(r.networkService, UninstallReport::Service::removed);
    EXPECT_EQ(r.endpointService, UninstallReport::Service::failed);
    EXPECT_EQ(r.loginItem, UninstallReport::LoginItem::removed);
    // One service left behind makes the whole report incomplete, although the filter rules, the
    // network service and the login item are gone.
    EXPECT_FALSE(r.isComplete());
    EXPECT_TRUE(log.contains(LogLevel::warning, "Protection partly removed: "));

    // The pause is over without anything switched back on; the login item and its flag are gone.
    EXPECT_FALSE(environment->pauser->isPaused());
    EXPECT_EQ(h.loginItem->current, LoginItemStatus::notRegistered);
    EXPECT_EQ(stored(SettingsKeys::hasAutoRegisteredLoginItem()), std::nullopt);
    h.release(environment);
}

// ---- readiness of the services and the login item --------------------------------------------------

TEST_F(AppEnvironmentTest, TheEndpointServiceReportingReadyTwiceIsAskedItsHealthTwiceAndRepublishedTwice) {
    FakeService endpoint(h.sockets.path(), endpointService, h.loop);
    auto environment = h.make(stack, false);
    // The start's own probe and the health watch's first one, which may still be on its way when the start
    // ends: counted only once both have arrived.
    h.pumpUntil([&] { return endpoint.healthCalls >= 2; });
    const int healthAtStart = endpoint.healthCalls;
    const std::uint64_t version = environment->policyStore->snapshotVersion();

    environment->extensionManager->onExtensionReady(ExtensionKind::endpointSecurity);
    environment->extensionManager->onExtensionReady(ExtensionKind::endpointSecurity);
    // Checked without pumping the loop: both calls have already raised the version when they
    // return, and two reports in a row are not merged into one.
    EXPECT_EQ(environment->policyStore->snapshotVersion(), version + 2);
    // Asked a second after: with time standing still, not before the clock moves.
    h.pumpUntil([&] { return inFlight->count == 0; });
    // The repeated question is tied to the clock, so pumping alone must not bring it on.
    EXPECT_EQ(endpoint.healthCalls, healthAtStart);
    h.advance(AppEnvironment::endpointReadyDelay);
    // Two reports lead to two questions. The bound is a lower one because the health watch may ask
    // as well.
    h.pumpUntil([&] { return endpoint.healthCalls >= healthAtStart + 2; });
    // The login item is not even looked at when it is the endpoint service that becomes ready.
    EXPECT_EQ(h.loginItem->registrations, 0);
    EXPECT_EQ(h.loginItem->statusReads, 0);
    h.release(environment);
}

// The snapshot is republished as usual, but the login item is neither read nor marked as
// registered. A launch in this mode therefore does not use up the single automatic registration.
TEST_F(AppEnvironmentTest, TheNetworkServiceReadyInMemoryModeRepublishesAndLeavesTheLoginItemAlone) {
    auto environment = h.make(stack, false);
    const std::uint64_t version = environment->policyStore->snapshotVersion();
    environment->extensionManager->onExtensionReady(ExtensionKind::networkFilter);
    EXPECT_EQ(environment->policyStore->snapshotVersion(), version + 1);
    h.pumpUntil([&] { return inFlight->count == 0; });
    EXPECT_EQ(h.loginItem->statusReads, 0);
    EXPECT_EQ(stored(SettingsKeys::hasAutoRegisteredLoginItem()), std::nullopt);
    h.release(environment);
}

TEST_F(AppEnvironmentTest, TheNetworkServiceReadyRegistersTheAutostartEntryOncePerInstallation) {
    // Declared before the login item and the environment, so the folder is still there when they
    // are destroyed.
    TemporaryFolder config;
    auto autostart = std::make_shared<AutostartLoginItem>(
        config.path() + "/autostart", AutostartLoginItem::Entry{"Harrowmet", "", {"/usr/bin/harrowmet", "--headless"}});
    // Replaces the harness's fake with the real implementation, so that an actual file is written
    // and can be looked for below.
    h.platform.loginItem = autostart;
    auto environment = h.make(stack, true);

    CapturedLog log;
    environment->extensionManager->onExtensionReady(ExtensionKind::networkFilter);
    h.pumpUntil([&] { return autostart->status() == LoginItemStatus::enabled; });
    EXPECT_TRUE(std::filesystem::exists(config.path() + "/autostart/harrowmet.desktop"));
    EXPECT_EQ(stored(SettingsKeys::hasAutoRegisteredLoginItem()), true);  // written before the entry
    EXPECT_TRUE(log.contains(LogLevel::notice, "Launch at login enabled alongside the first protection activation"));

    // The user removes it; later readiness does not bring it back.
    ASSERT_FALSE(autostart->unregisterItem().has_value());
    // The stored flag is still set although the entry is gone. It decides that nothing is
    // registered, which keeps the user's choice.
    environment->extensionManager->onExtensionReady(ExtensionKind::networkFilter);
    // Its look at the flag has ended once no database work of it is under way.
    h.pumpUntil([&] { return inFlight->count == 0; });
    EXPECT_EQ(autostart->status(), LoginItemStatus::notRegistered);
    h.release(environment);
}

// One row: the state before the call, then what the call must do.
struct LoginItemCase {
    const char* name;
    // Absent means that the key is deleted before the call. A stored false has to lead to the same
    // result.
    std::optional<bool> storedFlag;
    LoginItemStatus status;
    bool fails;
    // Counts attempts, so a registration that fails is included.
    int registrations;
    bool errorLogged;
    bool noticeLogged;
};

TEST_F(AppEnvironmentTest, RegisteringTheLoginItemOnce) {
    const LoginItemCase cases[] = {
        {"flag set: nothing touched", true, LoginItemStatus::notRegistered, false, 0, false, false},
        {"already a login item: flag written, nothing registered", std::nullopt, LoginItemStatus::enabled, false, 0, false, false},
        {"registered", std::nullopt, LoginItemStatus::notRegistered, false, 1, false, true},
        {"flag false counts as absent", false, LoginItemStatus::notRegistered, false, 1, false, true},
        {"registration fails: one error line", std::nullopt, LoginItemStatus::notRegistered, true, 1, true, false},
    };
    for (const LoginItemCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the row's starting state and clears away the flag that the previous row left set.
        h.run(base.settings->set<bool>(c.storedFlag, SettingsKeys::hasAutoRegisteredLoginItem()));
        auto item = std::make_shared<FakeLoginItem>();
        item->current = c.status;
        if (c.fails) item->failure = LoginItemError(LoginItemError::Case::fileSystem, "read-only file system", 30);
        CapturedLog log;
        h.run(AppEnvironment::registerLoginItemOnce(base.settings, item));
        EXPECT_EQ(item->registrations, c.registrations);
        // An empty optional compares unequal to true, just as false does, so a status read is
        // expected in all rows but the one whose flag is set.
        EXPECT_EQ(item->statusReads, c.storedFlag == true ? 0 : 1);
        // Holds for the failing row as well. The flag records that the attempt was made, not that
        // it succeeded, which is why the second call below does nothing.
        EXPECT_EQ(stored(SettingsKeys::hasAutoRegisteredLoginItem()), true);
        EXPECT_EQ(log.contains(LogLevel::error, "Auto-registering the login item failed"), c.errorLogged);
        EXPECT_EQ(log.contains(LogLevel::notice, "Launch at login enabled"), c.noticeLogged);

        // A later readiness report does not try again, also after a failure.
        h.run(AppEnvironment::registerLoginItemOnce(base.settings, item));
        EXPECT_EQ(item->registrations, c.registrations);
    }

    // The uninstall deletes the flag: the next readiness registers again.
    h.run(base.settings->set<bool>(std::nullopt, SettingsKeys::hasAutoRegisteredLoginItem()));
    auto item = std::make_shared<FakeLoginItem>();
    h.run(AppEnvironment::registerLoginItemOnce(base.settings, item));
    EXPECT_EQ(item->registrations, 1);
}

// When the flag can be neither read nor written, the registration still goes ahead: a failed read
// counts as not yet registered, and a failed write does not stop the rest.
TEST_F(AppEnvironmentTest, AnUnreadableOrUnwritableFlagStillRegisters) {
    settings->failures.failNext("read:bootstrap.hasAutoRegisteredLoginItem", std::make_exception_ptr(std::runtime_error("locked")));
    settings->failures.failNext("write:bootstrap.hasAutoRegisteredLoginItem", std::make_exception_ptr(std::runtime_error("locked")));
    auto item = std::make_shared<FakeLoginItem>();
    // Uses the wrapped settings, unlike the table test above, because the failures planned here
    // strike only there.
    h.run(AppEnvironment::registerLoginItemOnce(settings, item));
    EXPECT_EQ(item->registrations, 1);
}

}  // namespace
}  // namespace harrowmet::testing
