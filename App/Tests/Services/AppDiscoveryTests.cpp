/*
 * Exercises the discovery of applications from the subjects of activity events: looking a subject
 * up, registering it, applying the behaviour chosen for new applications and keeping the list of
 * pending decisions. Each test builds a World, which joins a fixture registry, a policy store and
 * counted settings, and then drives discovery through the harness `h`. Most tests add desktop
 * entries, call load(), store a behaviour and send a batch with notice(). Results are checked both
 * in memory and in storage, while counters for reads, lookups and upserts show that repeated work
 * is skipped.
 */
#include "Application/Services/Discovery/AppDiscovery.h"

#include <gtest/gtest.h>

#include "Application/Services/Policy/EnforcementSettingsProvider.h"
#include "Storage/SQLite/SQLiteError.h"
#include "Storage/SQLite/StorageError.h"
#include "Support/PolicyFixtures.h"
#include "Support/RegistryTestSupport.h"

namespace harrowmet {
namespace app_discovery_tests {

using namespace harrowmet::testing;

// Only the subject varies; the host, port, time and outcome are fixed, so differences between
// results come from the subject alone.
ActivityEvent eventOf(const std::string& subject) {
    return ActivityEvent(Date::fromSecondsSince1970(1'700'000'000), ActivityEvent::Kind::network, subject, std::nullopt,
                         std::nullopt, "example.com", 443, std::nullopt, ActivityEvent::Outcome::allowed,
                         PolicySource::global, NetworkDirection::outbound, 1, false, std::nullopt, std::nullopt, {});
}

/// Discovery over a registry of fixture entries, a policy store and counted settings; `locate` looks
/// up the fixture's desktop identifiers.
struct World : RegistryWorld {
    std::shared_ptr<RecordingDistributor> distributor = std::make_shared<RecordingDistributor>();
    std::shared_ptr<CountingSettings> settings = std::make_shared<CountingSettings>(h.settings);
    // Held by pointer because the constructor body must store the catalog before it builds the
    // store, and discovery in turn takes a reference to that store.
    std::unique_ptr<PolicyStore> store;
    std::unique_ptr<AppDiscovery> discovery;
    int locates = 0;

    World() {
        h.run(h.storage.policies->replaceCatalog(emptyCatalog()));
        store = std::make_unique<PolicyStore>(emptyCatalog(), h.policies, ProtectionPresets(aliceTemplates()), defaultCompiler(),
                                              distributor, 0, nullptr, h.main, h.clock);
        // The default lookup is wrapped so that each call raises `locates`. The lambda captures
        // `this`, so discovery must not outlive this World.
        discovery = std::make_unique<AppDiscovery>(*registry, *store, settings, h.main,
                                                   [this, locate = AppDiscovery::defaultLocate(apps.inspector)](const std::string& subject) {
                                                       ++locates;
                                                       return locate(subject);
                                                   });
    }
    // Work still queued may use discovery, and discovery refers to the store. Hence the order:
    // settle, drop discovery, settle what that leaves behind, then drop the store.
    ~World() {
        h.settle();
        discovery.reset();
        h.settle();
        store.reset();
    }
    void behaviour(NewAppDefaultBehavior behavior) { h.run(h.storage.settings->set(behavior, AppDiscovery::newAppDefaultBehaviorKey())); }
    // Sends all subjects as one batch, in the given order and with duplicates kept, then settles
    // so that follow-up work is finished before a test checks anything.
    void notice(std::vector<std::string> subjects) {
        std::vector<ActivityEvent> events;
        for (const auto& s : subjects) events.push_back(eventOf(s));
        h.run(discovery->noticed(std::move(events)));
        h.settle();
    }
    // Reads the list from storage rather than from discovery, so it shows what was persisted and
    // not just what is held in memory.
    std::optional<std::vector<std::string>> storedPending() { return h.run(h.storage.settings->value(AppDiscovery::pendingKey())); }
};

TEST(AppDiscoveryBatches, NewApplicationsAreRegisteredOnceAndGivenTheBehaviour) {
    World w;
    CapturedLog log;
    w.apps.entry("org.example.B", "B", "b");
    w.apps.entry("org.example.A", "A", "a");
    w.h.run(w.discovery->load());
    w.behaviour(NewAppDefaultBehavior::askOnFirstSeen);

    // Four subjects give two records: B appears twice but is registered once, and org.unknown.C
    // has no entry. The stored list comes out sorted, A before B, although B was noticed first.
    w.notice({"org.example.B", "org.example.A", "org.example.B", "org.unknown.C"});
    EXPECT_EQ(w.registry->records().size(), 2u);
    EXPECT_TRUE(log.contains(LogLevel::notice, "Discovered application org.example.A"));
    EXPECT_EQ(w.discovery->pendingDecisions(), (std::set<std::string>{"org.example.A", "org.example.B"}));
    EXPECT_EQ(w.storedPending(), (std::vector<std::string>{"org.example.A", "org.example.B"}));
    EXPECT_TRUE(w.discovery->isPending(AppIdentity("org.example.A")));

    // The same subjects again: nothing read, nothing looked up, nothing written.
    const int reads = w.settings->totalReads();
    // The counts are taken after the first batch. The lookup that failed for org.unknown.C must be
    // remembered too, or `locates` would rise on the second.
    const int locates = w.locates;
    const int upserts = w.repository->calls["upsert"];
    w.notice({"org.example.A", "org.unknown.C"});
    EXPECT_EQ(w.settings->totalReads(), reads);
    EXPECT_EQ(w.locates, locates);
    EXPECT_EQ(w.repository->calls["upsert"], upserts);

    // A program path goes through locate too: an executable there is registered by its path, a
    // path with nothing executable behind it is not.
    const auto program = w.apps.program("tool");
    // Mode 0644 has no execute bit, so this file exists but does not count as a program. Of the
    // three paths below only `tool` is registered, which takes the total from two records to
    // three.
    DesktopFixture::write(w.apps.root + "/bin/notes", "text", 0644);
    w.notice({program, w.apps.root + "/bin/gone", w.apps.root + "/bin/notes"});
    ASSERT_TRUE(w.registry->recordMatchingBundle(program, std::nullopt));
    EXPECT_EQ(w.registry->recordMatchingBundle(program, std::nullopt)->identity(), AppIdentity(program));
    EXPECT_TRUE(w.discovery->isPending(AppIdentity(program)));
    EXPECT_EQ(w.registry->records().size(), 3u);
    EXPECT_TRUE(w.discovery->attempted().contains(w.apps.root + "/bin/gone"));
}

TEST(AppDiscoveryBatches, InterleavedBatchesNeverHandleASubjectTwice) {
    World w;
    CapturedLog log;
    w.apps.entry("org.example.A", "A", "a");
    w.h.run(w.discovery->load());
    w.behaviour(NewAppDefaultBehavior::applyStandardProtection);
    // Both batches are started before either is waited for, so they overlap on org.example.A. One
    // upsert and one log message show that the subject was claimed by a single batch.
    auto first = w.h.start(w.discovery->noticed({eventOf("org.example.A")}));
    auto second = w.h.start(w.discovery->noticed({eventOf("org.example.A"), eventOf("org.unknown.Z")}));
    w.h.pumpUntil([&] { return *first && *second; });
    w.h.settle();
    EXPECT_EQ(w.repository->calls["upsert"], 1);
    int discovered = 0;
    // Each comparison adds 0 or 1, so the sum is the number of matching messages.
    for (const auto& e : log.entries()) discovered += e.message == "Discovered application org.example.A";
    EXPECT_EQ(discovered, 1);
    EXPECT_EQ(w.store->protectionMode(AppIdentity("org.example.A")), ProtectionMode::standard);
}

TEST(AppDiscoveryBatches, KnownAndPlatformApplicationsGetNoBehaviour) {
    World w;
    w.apps.entry("org.example.Known", "Known", "known");
    w.apps.entry("org.example.Sys", "Sys", "sys", true);
    w.apps.entry("org.example.Sys2", "Sys2", "sys2", true);
    // Puts the application in the registry without going through discovery, so the later notice
    // meets a record that already exists.
    w.registerAt(w.apps.inspector->locate("org.example.Known").value());
    w.h.run(w.discovery->load());
    w.behaviour(NewAppDefaultBehavior::askOnFirstSeen);

    w.notice({"org.example.Known", "org.example.Sys"});
    EXPECT_TRUE(w.discovery->attempted().contains("org.example.Known"));
    EXPECT_TRUE(w.registry->recordMatchingBundle("org.example.Sys", std::nullopt));  // registered
    EXPECT_TRUE(w.discovery->pendingDecisions().empty());                           // but hidden

    // With the last argument false, a platform application does become pending. A second entry,
    // Sys2, is needed because Sys was already handled by the first batch.
    auto settings = EnforcementSettings(15, NetworkVerdict::block, true, {}, false);
    w.h.run(w.h.storage.settings->set(settings, SettingsKeys::enforcementSettings()));
    w.notice({"org.example.Sys2"});
    EXPECT_EQ(w.discovery->pendingDecisions(), (std::set<std::string>{"org.example.Sys2"}));
}

TEST(AppDiscoveryDirect, RegisterByIdentifierOrPath) {
    World w;
    w.apps.entry("org.example.A", "A", "a");
    const auto program = w.apps.program("tool");
    EXPECT_FALSE(w.h.run(w.discovery->registerBundle("org.unknown.Q")));
    // A direct request that fails leaves no mark in attempted(), unlike a failed lookup from a
    // noticed event.
    EXPECT_FALSE(w.discovery->attempted().contains("org.unknown.Q"));
    auto byPath = w.h.run(w.discovery->registerBundle(program));
    ASSERT_TRUE(byPath);
    EXPECT_EQ(byPath->identity(), AppIdentity(program));
    auto byIdentifier = w.h.run(w.discovery->registerBundle("org.example.A"));
    ASSERT_TRUE(byIdentifier);
    EXPECT_EQ(byIdentifier->identity(), AppIdentity("org.example.A"));
    // Registering the same identifier again must return the existing record, with the same id and
    // without another upsert.
    const int upserts = w.repository->calls["upsert"];
    EXPECT_EQ(w.h.run(w.discovery->registerBundle("org.example.A"))->id(), byIdentifier->id());
    EXPECT_EQ(w.repository->calls["upsert"], upserts);
    EXPECT_TRUE(w.discovery->pendingDecisions().empty());
}

TEST(AppDiscoveryPending, DecisionsAndTheStoredList) {
    World w;
    w.h.run(w.h.storage.settings->set(std::vector<std::string>{"b", "a"}, AppDiscovery::pendingKey()));
    w.h.run(w.discovery->load());
    EXPECT_EQ(w.discovery->pendingDecisions(), (std::set<std::string>{"a", "b"}));

    // Clears the record of writes so that anything found afterwards comes from decided(). Deciding
    // an application that is not pending must write nothing.
    w.h.settings->writes.clear();
    w.h.run(w.discovery->decided(AppIdentity("zzz")));
    EXPECT_TRUE(w.h.settings->writes.empty());
    w.h.run(w.discovery->decided(AppIdentity("b")));
    EXPECT_EQ(w.storedPending(), (std::vector<std::string>{"a"}));

    // Writes that start together each store the set as it is when they run: the last one wins, whole.
    w.h.settings->writeGate.close();
    auto one = w.h.start(w.discovery->decided(AppIdentity("a")));
    w.h.main.runUntilIdle();
    w.apps.entry("org.example.N", "N", "n");
    w.behaviour(NewAppDefaultBehavior::askOnFirstSeen);
    auto two = w.h.start(w.discovery->noticed({eventOf("org.example.N")}));
    // The gate opens only once a write is waiting and N is already in the set, so both changes are
    // made in memory before any write goes through.
    w.h.pumpUntil([&] { return w.h.settings->writeGate.waitingCount() >= 1 && w.discovery->pendingDecisions().contains("org.example.N"); });
    w.h.settings->writeGate.open();
    w.h.pumpUntil([&] { return *one && *two; });
    w.h.settle();
    EXPECT_EQ(w.storedPending(), (std::vector<std::string>{"org.example.N"}));
}

TEST(AppDiscoveryPending, UndecodableOrUnreadableListsAreNotOverwritten) {
    World w;
    CapturedLog log;
    // Valid JSON, but an object where a list of strings is expected, so decoding fails. The
    // pending set starts empty and the original text is kept under the `.corrupt` key.
    w.h.run(w.h.storage.settings->storeJSON("apps.pendingDecisions", "{\"broken\":true}"));
    w.h.run(w.discovery->load());
    EXPECT_TRUE(w.discovery->pendingDecisions().empty());
    EXPECT_TRUE(log.contains(LogLevel::warning, "Stored apps.pendingDecisions could not be read"));
    EXPECT_EQ(w.h.run(w.h.storage.settings->storedJSON("apps.pendingDecisions.corrupt")), "{\"broken\":true}");

    // A list that could not be read at all is read again, and kept, before the first write.
    World v;
    v.h.run(v.h.storage.settings->set(std::vector<std::string>{"kept"}, AppDiscovery::pendingKey()));
    // Makes the next read of the list fail although the stored value is intact, so load() ends
    // with an empty set that does not reflect storage.
    v.h.settings->failures.failNext("read:apps.pendingDecisions", std::make_exception_ptr(StorageError::query(SQLiteError(1, "x"))));
    v.h.run(v.discovery->load());
    EXPECT_TRUE(v.discovery->pendingDecisions().empty());
    v.apps.entry("org.example.N", "N", "n");
    v.behaviour(NewAppDefaultBehavior::askOnFirstSeen);
    v.notice({"org.example.N"});
    // Writing the in-memory set alone would store just org.example.N and erase `kept`; reading
    // again first merges the two.
    EXPECT_EQ(v.storedPending(), (std::vector<std::string>{"kept", "org.example.N"}));
    EXPECT_EQ(v.discovery->pendingDecisions(), (std::set<std::string>{"kept", "org.example.N"}));
}

}  // namespace app_discovery_tests
}  // namespace harrowmet
