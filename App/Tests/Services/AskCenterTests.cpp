/*
 * Checks how AskCenter answers requests for network access, launches and file access. An ask is
 * first held against the policy in force, then offered to the automatic decider, and otherwise
 * queued until the user resolves it or its time runs out. World ties the centre to a policy store,
 * a registry, one main executor and a manual clock; its ask helper runs the main executor until
 * idle, so a caller that is not done afterwards is really waiting. Remembered answers become rules
 * in the store's catalog, which the tests compare with the writes and with what storage holds.
 */
#include "Application/Services/Activity/AskCenter.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Application/Enforcement/AppXPCReceiver.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/Support/Text.h"
#include "Platform/Concurrency/Sleep.h"
#include "SharedModels/IPC/XPCPayload.h"
#include "Support/PolicyFixtures.h"
#include "Support/RegistryTestSupport.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace ask_center_tests {

using namespace harrowmet::testing;
using namespace std::chrono_literals;

// Together these make up plainApp below, the identity under which most tests expect a remembered
// rule.
const std::string appBundle = "com.example.app";
const std::string team = "TEAM1";

// An outbound TCP ask on port 443 unless told otherwise. The default port matters: the rules made
// by hostRule cover 443 but not 80, and one policy case depends on that difference. The trailing
// empty fields belong to launches and files.
AskRequest networkAsk(std::optional<std::string> domain, std::optional<std::string> address = std::nullopt,
                      std::optional<std::string> bundle = appBundle, std::optional<std::string> teamID = team,
                      std::uint16_t port = 443, NetworkProtocol transport = NetworkProtocol::tcp) {
    return AskRequest(std::move(bundle), std::move(teamID), std::move(domain), std::move(address), port, transport,
                      NetworkDirection::outbound, AskKind::network, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt);
}

// The child goes into the request's childDescription. No host, port or protocol applies here, so
// those are empty or set to any.
AskRequest launchAsk(std::string child, std::optional<std::string> bundle = appBundle) {
    return AskRequest(std::move(bundle), team, std::nullopt, std::nullopt, std::nullopt, NetworkProtocol::any,
                      NetworkDirection::any, AskKind::processLaunch, std::move(child), std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt);
}

// The two paths have different uses. Policy is checked against the accessed path, while coalescing
// and remembered rules go by the rule path. The executable shares the field that holds the child
// in a launch ask.
AskRequest fileAsk(std::string rulePath, std::string accessed, FileOperationSet operations,
                   std::optional<bool> subpaths = std::nullopt, std::optional<std::string> executable = std::nullopt,
                   std::optional<std::string> bundle = appBundle) {
    return AskRequest(std::move(bundle), team, std::nullopt, std::nullopt, std::nullopt, NetworkProtocol::any,
                      NetworkDirection::any, AskKind::fileAccess, std::move(executable), std::move(rulePath), subpaths,
                      std::move(accessed), operations);
}

/// A catalog in which everything asks: new addresses, launches and files.
PolicyCatalog askingCatalog() {
    PolicyCatalog catalog = emptyCatalog();
    catalog.global.network.mode = NetworkMode::askOnNewAddress;
    catalog.global.childProcess = ChildProcessPolicy::ask;
    catalog.global.file.defaultGrant = FileAccessGrant::ask;
    return catalog;
}

Task<EnforcementSettings> settingsWith(double timeoutSeconds) {
    co_return EnforcementSettings(timeoutSeconds, NetworkVerdict::block, true, {}, true);
}

// Finishes without waiting, so an ask decided this way is settled within a single run of the main
// executor.
Task<std::optional<NetworkVerdict>> decide(std::optional<NetworkVerdict> verdict) { co_return verdict; }

// Waits on the test clock, so the answer comes when a test advances it. The clock is held by
// reference and must outlive the task.
Task<std::optional<NetworkVerdict>> decideAfter(Clock& clock, Duration delay, std::optional<NetworkVerdict> verdict) {
    co_await sleepFor(clock, delay);
    co_return verdict;
}

// The co_return is never reached, but it makes this a coroutine. Without it the exception would
// leave the call itself instead of being kept in the task until the centre awaits it.
Task<std::optional<NetworkVerdict>> failToDecide() {
    throw std::runtime_error("provider unreachable");
    co_return std::nullopt;
}

/// What one caller of handle() received, and when.
struct Caller {
    // Needed beside the response, because an empty response is also a real outcome: the ask timed
    // out, was refused or lost its centre.
    bool done = false;
    std::optional<AskResponse> response;
    Instant at{};
};

// Sets done last, after the response and the time are in place. The shared pointer keeps the
// Caller alive for as long as either the test or this task holds it.
Task<void> call(Task<std::optional<AskResponse>> asking, std::shared_ptr<Caller> caller, Clock* clock) {
    caller->response = co_await std::move(asking);
    caller->at = clock->now();
    caller->done = true;
}

/// The centre over a policy store and (unless told otherwise) a registry, on one main thread and clock.
struct World {
    // Comes first because h refers into it and the store and the centre are built on h. Members
    // are destroyed in reverse order, so it also goes last.
    RegistryWorld registryWorld;
    ServiceHarness& h = registryWorld.h;
    std::shared_ptr<RecordingDistributor> distributor = std::make_shared<RecordingDistributor>();
    std::unique_ptr<PolicyStore> store;
    std::unique_ptr<AskCenter> center;
    // Read through a lambda whenever the centre asks for its settings, so a test can change it
    // after building the world, as long as it does so before asking.
    double timeoutSeconds = 15;
    int queueChanges = 0;

    // The catalog goes to storage as well as into the store, so both start equal and a later
    // comparison of the two shows just what the test changed. The centre gets a null registry
    // unless withRegistry is set.
    explicit World(const PolicyCatalog& catalog = askingCatalog(), bool withRegistry = false) {
        h.run(h.storage.policies->replaceCatalog(catalog));
        store = std::make_unique<PolicyStore>(catalog, h.policies, ProtectionPresets(aliceTemplates()), defaultCompiler(),
                                              distributor, 0, nullptr, h.main, h.clock);
        center = std::make_unique<AskCenter>(*store, withRegistry ? registryWorld.registry.get() : nullptr,
                                             [this] { return settingsWith(timeoutSeconds); }, h.main, h.clock);
        center->queueDidChange = [this] { ++queueChanges; };
    }
    // The centre refers to the store, so it goes first. Destroying it releases callers that still
    // wait, and the settling after it lets their tasks finish before the store disappears.
    ~World() {
        h.settle();
        center.reset();
        h.settle();
        store.reset();
    }

    // Starts handle() on the main executor and runs that until idle without moving the clock. A
    // caller that comes back not done therefore waits for the user, a time-out or a slow decider.
    std::shared_ptr<Caller> ask(AskRequest request) {
        auto caller = std::make_shared<Caller>();
        spawn(h.main, call(center->handle(std::move(request)), caller, &h.clock));
        h.main.runUntilIdle();
        return caller;
    }
    // The index is the position in the queue at this moment; later entries move up once one is
    // answered. A failed ASSERT here leaves this helper but not the test that called it.
    void resolve(std::size_t index, NetworkVerdict verdict, AskCenter::RememberScope scope) {
        ASSERT_LT(index, center->queue().size());
        h.run(center->resolve(center->queue()[index].id, verdict, scope));
        h.settle();
    }
    // Null when the catalog has no entry for the identity. Otherwise it points into the store's
    // catalog and is not a copy.
    const AppPolicy* ownPolicy(const AppIdentity& app) const {
        const auto found = store->catalog().apps.find(app);
        return found == store->catalog().apps.end() ? nullptr : &found->second;
    }
};

// Without a signing identifier: this is the identity the centre uses for an ask's bundle and team
// when it has no registry to consult.
const AppIdentity plainApp(appBundle, team, std::nullopt);

// ---- answers from the policy in force ------------------------------------------------------------

struct PolicyCase {
    std::string name;
    // May be empty, which leaves the catalog in which everything asks.
    std::function<void(PolicyCatalog&)> setUp;
    AskRequest request;
    std::optional<NetworkVerdict> answer;  // none: the ask waits in the queue
};

TEST(AskCenterPolicy, TheCurrentPolicyAnswersAtOnceAndNothingElseDoes) {
    const AskRequest example = networkAsk("example.com");
    // Every case starts from the asking catalog, so an immediate answer has to come from what its
    // setUp changed. For files, one denied operation blocks the whole ask: read and modify under a
    // read-only rule gives block, read alone gives allow. An ask without an application, or a file
    // ask without an accessed path, waits even where the global policy would allow it.
    const std::vector<PolicyCase> cases = {
        {"network allowed by the global mode", [](PolicyCatalog& c) { c.global.network.mode = NetworkMode::allowByDefault; },
         example, NetworkVerdict::allow},
        {"network blocked by an own block list",
         [](PolicyCatalog& c) {
             // The mode of this policy asks, so the block shows that a matching entry in the block
             // list goes before the mode.
             c.apps.insert_or_assign(plainApp, AppPolicy(plainApp,
                                                         AppNetworkPolicy::own(OwnNetworkPolicy(
                                                             NetworkMode::askOnNewAddress, {}, {hostRule("example.com")},
                                                             true, true)),
                                                         AppFilePolicy::followGlobal(), AppChildProcessPolicy::followGlobal()));
         },
         example, NetworkVerdict::block},
        {"network on the wrong port of an allow rule still asks",
         [](PolicyCatalog& c) { c.apps.insert_or_assign(plainApp, ownNetworkPolicy(plainApp, {hostRule("example.com")}, NetworkMode::askOnNewAddress)); },
         networkAsk("example.com", std::nullopt, appBundle, team, 80), std::nullopt},
        {"network that asks", nullptr, example, std::nullopt},
        {"an unparsable address is no address",
         [](PolicyCatalog& c) { c.global.network.mode = NetworkMode::allowByDefault; },
         networkAsk(std::nullopt, "not-an-address"), NetworkVerdict::allow},
        {"launch blocked", [](PolicyCatalog& c) { c.apps.insert_or_assign(plainApp, ownChildPolicy(plainApp, ChildProcessPolicy::block)); },
         launchAsk("/usr/bin/child"), NetworkVerdict::block},
        {"launch independent", [](PolicyCatalog& c) { c.global.childProcess = ChildProcessPolicy::independent; },
         launchAsk("/usr/bin/child"), NetworkVerdict::allow},
        {"launch that asks", nullptr, launchAsk("/usr/bin/child"), std::nullopt},
        {"file with one denied operation",
         [](PolicyCatalog& c) { c.global.file.rules = {pathRule("/home/alice/Secret", true, FileAccessGrant::readOnly)}; },
         fileAsk("/home/alice/Secret", "/home/alice/Secret/key", FileOperationSet::read | FileOperationSet::modify),
         NetworkVerdict::block},
        {"file fully allowed",
         [](PolicyCatalog& c) { c.global.file.rules = {pathRule("/home/alice/Secret", true, FileAccessGrant::readOnly)}; },
         fileAsk("/home/alice/Secret", "/home/alice/Secret/key", FileOperationSet::read), NetworkVerdict::allow},
        {"file decided by the accessed path, not the rule path",
         [](PolicyCatalog& c) { c.global.file.rules = {pathRule("/home/alice/Secret", true, FileAccessGrant::readOnly)}; },
         fileAsk("/home/alice/Secret", "/home/alice/Other", FileOperationSet::read), std::nullopt},
        {"file without accessed path",
         [](PolicyCatalog& c) { c.global.file.defaultGrant = FileAccessGrant::fullAccess; },
         AskRequest(appBundle, team, std::nullopt, std::nullopt, std::nullopt, NetworkProtocol::any, NetworkDirection::any,
                    AskKind::fileAccess, std::nullopt, "/home/alice", true, std::nullopt, FileOperationSet::read),
         std::nullopt},
        {"no application", [](PolicyCatalog& c) { c.global.network.mode = NetworkMode::allowByDefault; },
         networkAsk("example.com", std::nullopt, std::nullopt), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyCatalog catalog = askingCatalog();
        // Calling an empty std::function throws, so the cases without a setUp have to be skipped
        // here.
        if (c.setUp) c.setUp(catalog);
        World w(catalog);
        int decided = 0;
        // Never decides, it just counts. Zero calls prove that the policy answered before the
        // decider was consulted; one call proves that an undecided ask passes through it on the
        // way to the queue.
        w.center->automaticDecider = [&decided](AskRequest) {
            ++decided;
            return decide(std::nullopt);
        };
        // Created after the world, so that nothing logged while building it counts against the
        // ask.
        CapturedLog log;
        auto caller = w.ask(c.request);
        if (c.answer) {
            ASSERT_TRUE(caller->done);
            EXPECT_EQ(caller->response, AskResponse(*c.answer));
            EXPECT_TRUE(w.center->queue().empty());
            EXPECT_EQ(w.queueChanges, 0);
            EXPECT_EQ(decided, 0);
            EXPECT_TRUE(log.entries().empty());
        } else {
            EXPECT_FALSE(caller->done);
            EXPECT_EQ(w.center->queue().size(), 1u);
            EXPECT_EQ(decided, 1);
        }
        // Holds in both branches: an answer from policy is not an automatic decision, and neither
        // is a decider that returned nothing.
        EXPECT_EQ(w.center->automaticDecisionCount(), 0);
    }
}


TEST(AskCenterPolicy, AnEditCountsFromTheMomentItReachesTheCatalog) {
    PolicyCatalog catalog = askingCatalog();
    catalog.global.network.mode = NetworkMode::allowByDefault;
    World w(catalog);
    auto first = w.ask(networkAsk("example.com"));
    ASSERT_TRUE(first->done);
    EXPECT_EQ(first->response, AskResponse(NetworkVerdict::allow));

    // Each edit reaches the very next ask, before any snapshot of it is published.
    w.h.run(w.store->updateGlobal([](GlobalPolicy& g) { g.network.mode = NetworkMode::blockAll; }));
    auto second = w.ask(networkAsk("example.com"));
    ASSERT_TRUE(second->done);
    EXPECT_EQ(second->response, AskResponse(NetworkVerdict::block));

    // The global mode still blocks everything. The application's own policy takes its place for
    // this application, and its rule for the host allows the ask.
    w.h.run(w.store->updateAppPolicy(ownNetworkPolicy(plainApp, {hostRule("example.com")})));
    auto third = w.ask(networkAsk("example.com"));
    ASSERT_TRUE(third->done);
    EXPECT_EQ(third->response, AskResponse(NetworkVerdict::allow));
}

// ---- the automatic decider -----------------------------------------------------------------------

TEST(AskCenterDecider, AllowAndBlockAreFinalAnythingElseQueues) {
    struct Case {
        std::string name;
        std::function<Task<std::optional<NetworkVerdict>>()> decider;
        std::optional<NetworkVerdict> answer;
    };
    // A verdict of ask, no verdict and an exception lead to the same result: the ask waits for the
    // user as if there were no decider, and the failure does not reach the caller.
    const std::vector<Case> cases = {
        {"allow", [] { return decide(NetworkVerdict::allow); }, NetworkVerdict::allow},
        {"block", [] { return decide(NetworkVerdict::block); }, NetworkVerdict::block},
        {"ask", [] { return decide(NetworkVerdict::ask); }, std::nullopt},
        {"nothing", [] { return decide(std::nullopt); }, std::nullopt},
        {"a failure", [] { return failToDecide(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        std::vector<AskRequest> seen;
        // Keeps each request it is given, to show that the decider is consulted once per ask and
        // sees the request unchanged.
        w.center->automaticDecider = [&](AskRequest request) {
            seen.push_back(request);
            return c.decider();
        };
        CapturedLog log;
        auto caller = w.ask(networkAsk("example.com"));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], networkAsk("example.com"));
        if (c.answer) {
            ASSERT_TRUE(caller->done);
            EXPECT_EQ(caller->response, AskResponse(*c.answer));
            EXPECT_EQ(w.center->automaticDecisionCount(), 1);
            EXPECT_TRUE(w.center->queue().empty());
            const std::string expected =
                "Automatic decision (" + std::string(*c.answer == NetworkVerdict::allow ? "allow" : "block") + ") for " + appBundle;
            // Counted rather than merely searched for, since a search would also pass if the
            // decision were logged twice.
            int notices = 0;
            for (const auto& e : log.entries())
                if (e.level == LogLevel::notice) {
                    ++notices;
                    EXPECT_EQ(e.message, expected);
                    EXPECT_EQ(e.category, LogCategory::activity);
                }
            EXPECT_EQ(notices, 1);
        } else {
            EXPECT_FALSE(caller->done);
            EXPECT_EQ(w.center->queue().size(), 1u);
            EXPECT_EQ(w.center->automaticDecisionCount(), 0);
            EXPECT_FALSE(log.contains(LogLevel::notice, "Automatic decision"));
        }
    }
}

TEST(AskCenterDecider, TheDecidersTimeIsNotPartOfTheTimeOut) {
    World w;
    w.timeoutSeconds = 5;
    // Takes ten seconds, twice the time-out. If the time-out ran from the arrival of the ask, the
    // caller would be released at 5 s, before the decider had answered.
    w.center->automaticDecider = [&](AskRequest) { return decideAfter(w.h.clock, 10s, std::nullopt); };
    const Date start = w.h.clock.currentDate();
    auto caller = w.ask(networkAsk("example.com"));
    w.h.clock.advance(10s, w.h.main);
    ASSERT_EQ(w.center->queue().size(), 1u);
    EXPECT_EQ(w.center->queue()[0].receivedAt, start.addingTimeInterval(10));
    // Queued at 10 s with a time-out of 5 s, so it expires at 15 s. The steps below go to 14 s,
    // where it still waits, and then to 15 s.
    EXPECT_EQ(w.center->queue()[0].expiresAt, start.addingTimeInterval(15));
    w.h.clock.advance(4s, w.h.main);
    EXPECT_FALSE(caller->done);
    w.h.clock.advance(1s, w.h.main);
    EXPECT_TRUE(caller->done);
    EXPECT_EQ(caller->response, std::nullopt);
}

// ---- coalescing ----------------------------------------------------------------------------------

struct CoalescingCase {
    std::string name;
    AskRequest first;
    AskRequest second;
    // True if the second ask should join the first one's queue entry, false if it should get an
    // entry of its own.
    bool coalesce;
};

TEST(AskCenterQueue, AsksWithTheSameKeyWaitForTheFirstOthersQueueApart) {
    // Builds file asks that share identifier, team and rule path and differ in the program alone,
    // to show that the program is part of what tells two file asks apart.
    const auto withoutApp = [](std::string executable) {
        return fileAsk("/home/alice/Documents", "/home/alice/Documents/a", FileOperationSet::read, true, std::move(executable),
                       std::string("signing.shared"));
    };
    // What the cases establish: application and team count, and so does the host, taken from the
    // domain or, without one, from the address. Port, transport, accessed path and subpath flag do
    // not. The separator case guards against gluing texts together: bundle a|b with host c and
    // bundle a with host b|c would both read a|b|c.
    const std::vector<CoalescingCase> cases = {
        {"another port and transport", networkAsk("example.com"),
         networkAsk("example.com", std::nullopt, appBundle, team, 8443, NetworkProtocol::udp), true},
        {"same domain, other address", networkAsk("example.com", "192.0.2.1"), networkAsk("example.com", "192.0.2.2"), true},
        {"same address, other domains", networkAsk("a.example.com", "192.0.2.1"), networkAsk("b.example.com", "192.0.2.1"),
         false},
        {"same address, no domains", networkAsk(std::nullopt, "192.0.2.1"), networkAsk(std::nullopt, "192.0.2.1"), true},
        {"another application", networkAsk("example.com"), networkAsk("example.com", std::nullopt, "com.example.other"),
         false},
        {"another team under the same identifier", networkAsk("example.com"),
         networkAsk("example.com", std::nullopt, appBundle, std::string("TEAM2")), false},
        {"a team and none", networkAsk("example.com"), networkAsk("example.com", std::nullopt, appBundle, std::nullopt),
         false},
        {"separators inside the texts", networkAsk("c", std::nullopt, "a|b"), networkAsk("b|c", std::nullopt, "a"), false},
        {"same launched program", launchAsk("/usr/bin/child"), launchAsk("/usr/bin/child"), true},
        {"other launched programs", launchAsk("/usr/bin/child"), launchAsk("/usr/bin/other"), false},
        {"same file rule, other accessed path and subpath flag",
         fileAsk("/home/alice/Documents", "/home/alice/Documents/a", FileOperationSet::read, true),
         fileAsk("/home/alice/Documents", "/home/alice/Documents/b", FileOperationSet::read, false), true},
        {"same file rule, other operations",
         fileAsk("/home/alice/Documents", "/home/alice/Documents/a", FileOperationSet::read),
         fileAsk("/home/alice/Documents", "/home/alice/Documents/a", FileOperationSet::read | FileOperationSet::modify),
         false},
        {"a shared signing identifier, other programs", withoutApp("/opt/one/bin/tool"), withoutApp("/opt/two/bin/tool"),
         false},
        {"a shared signing identifier, the same program", withoutApp("/opt/one/bin/tool"), withoutApp("/opt/one/bin/tool"),
         true},
        {"no application twice", networkAsk("example.com", std::nullopt, std::nullopt),
         networkAsk("example.com", std::nullopt, std::nullopt), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        auto first = w.ask(c.first);
        auto second = w.ask(c.second);
        // An ASSERT, because the lines below index into the queue.
        ASSERT_EQ(w.center->queue().size(), c.coalesce ? 1u : 2u);
        EXPECT_EQ(w.center->queue()[0].request, c.first);
        // One timer for each queue entry, not for each caller: those who join share the deadline
        // of the first.
        EXPECT_EQ(w.h.clock.pendingTimers(), c.coalesce ? 1u : 2u);

        // Answers the first entry. Where the asks did not coalesce, the second keeps waiting and
        // is released when the world is torn down.
        w.resolve(0, NetworkVerdict::allow, AskCenter::RememberScope::onlyThisTime);
        EXPECT_TRUE(first->done);
        EXPECT_EQ(first->response, AskResponse(NetworkVerdict::allow));
        EXPECT_EQ(second->done, c.coalesce);
        if (c.coalesce) {
            EXPECT_EQ(second->response, AskResponse(NetworkVerdict::allow));
        }
    }
}

TEST(AskCenterQueue, ATimeOutReleasesEveryWaiterAtTheSameInstant) {
    World w;
    w.timeoutSeconds = 2.5;  // a fraction is honoured
    const Instant start = w.h.clock.now();
    const Date startDate = w.h.clock.currentDate();
    auto first = w.ask(networkAsk("example.com"));
    ASSERT_EQ(w.center->queue().size(), 1u);
    EXPECT_EQ(w.center->queue()[0].receivedAt, startDate);
    EXPECT_EQ(w.center->queue()[0].expiresAt, startDate.addingTimeInterval(2.5));
    EXPECT_EQ(w.queueChanges, 1);

    w.h.clock.advance(1s, w.h.main);
    // Joins one second late, on another port. That neither extends the deadline nor counts as a
    // queue change.
    auto second = w.ask(networkAsk("example.com", std::nullopt, appBundle, team, 80));
    w.h.clock.advance(1s, w.h.main);
    auto third = w.ask(networkAsk("example.com", std::nullopt, appBundle, team, 8080));
    auto other = w.ask(networkAsk("other.example"));  // queued after, times out later
    EXPECT_EQ(w.center->queue().size(), 2u);

    // The clock stands at 2 s. These 499 ms bring it to 2.499 s, still before the deadline; the
    // next millisecond reaches 2.5 s.
    w.h.clock.advance(499ms, w.h.main);
    EXPECT_FALSE(first->done || second->done || third->done);
    w.h.clock.advance(1ms, w.h.main);
    for (const auto& caller : {first, second, third}) {
        ASSERT_TRUE(caller->done);
        EXPECT_EQ(caller->response, std::nullopt);
        // The three callers arrived at 0, 1 and 2 s, yet they leave together at the deadline of
        // the entry they share.
        EXPECT_EQ(caller->at, start + 2500ms);
    }
    ASSERT_EQ(w.center->queue().size(), 1u);
    EXPECT_EQ(w.center->queue()[0].request, networkAsk("other.example"));
    // Two entries were queued and one has left, which makes three changes; the two joins added
    // none.
    EXPECT_EQ(w.queueChanges, 3);
    EXPECT_FALSE(other->done);

    // The other ask was queued at 2 s and so expires at 4.5 s, which is where this step ends.
    w.h.clock.advance(2s, w.h.main);
    EXPECT_TRUE(other->done);
    EXPECT_TRUE(w.center->queue().empty());
    // An entry that leaves must take its timer along; a leftover one would show up here.
    EXPECT_EQ(w.h.clock.pendingTimers(), 0u);
}

TEST(AskCenterQueue, BeyondTheBoundAnAskGetsNoAnswerAtOnceAndIsLogged) {
    World w;
    CapturedLog log;
    std::vector<std::shared_ptr<Caller>> waiting;
    // Each host is different, as equal ones would coalesce and the queue would never fill.
    for (std::size_t i = 0; i < AskCenter::maximumQueuedAsks; ++i)
        waiting.push_back(w.ask(networkAsk("host" + std::to_string(i) + ".example")));
    ASSERT_EQ(w.center->queue().size(), AskCenter::maximumQueuedAsks);
    EXPECT_FALSE(log.contains(LogLevel::warning, "Ask queue full"));

    // Refused without waiting: the caller is released at once with no answer instead of being held
    // until a time-out.
    auto refused = w.ask(networkAsk("one-more.example"));
    ASSERT_TRUE(refused->done);
    EXPECT_EQ(refused->response, std::nullopt);
    auto refusedAgain = w.ask(networkAsk("two-more.example"));
    ASSERT_TRUE(refusedAgain->done);
    EXPECT_EQ(refusedAgain->response, std::nullopt);
    int warnings = 0;
    for (const auto& e : log.entries())
        if (e.level == LogLevel::warning) ++warnings;
    EXPECT_EQ(warnings, 1);  // one line per full spell, not one per ask
    // The message spells out the number, so this text has to change along with maximumQueuedAsks.
    EXPECT_TRUE(log.contains(LogLevel::warning, "Ask queue full (256 waiting); an ask for com.example.app gets no answer"));
    EXPECT_EQ(w.center->queue().size(), AskCenter::maximumQueuedAsks);

    // An ask that joins a queued one takes no room and still waits.
    auto joined = w.ask(networkAsk("host7.example", std::nullopt, appBundle, team, 80));
    EXPECT_FALSE(joined->done);

    w.resolve(0, NetworkVerdict::block, AskCenter::RememberScope::onlyThisTime);
    EXPECT_TRUE(waiting[0]->done);
    // The summary appears once an entry has left the queue. It counts the two refused asks; the
    // one that joined host7 is not among them, because it is waiting.
    EXPECT_TRUE(log.contains(LogLevel::warning, "2 asks got no answer while the ask queue was full"));
    // The same host that was refused before now takes the freed place, which fills the queue
    // again.
    auto admitted = w.ask(networkAsk("one-more.example"));
    EXPECT_FALSE(admitted->done);
    EXPECT_EQ(w.center->queue().size(), AskCenter::maximumQueuedAsks);

    // The clock has not moved since the start, so every entry shares one deadline at the default
    // fifteen seconds, and this step empties the queue.
    w.h.clock.advance(15s, w.h.main);
    for (const auto& caller : waiting) EXPECT_TRUE(caller->done);
    EXPECT_TRUE(joined->done && admitted->done);
    EXPECT_TRUE(w.center->queue().empty());
}

// ---- the user's answer ---------------------------------------------------------------------------

TEST(AskCenterResolve, OnlyThisTimeAnswersEveryWaiterAndWritesNothing) {
    World w;
    auto first = w.ask(networkAsk("example.com"));
    auto joined = w.ask(networkAsk("example.com", std::nullopt, appBundle, team, 80));
    auto other = w.ask(networkAsk("other.example"));
    ASSERT_EQ(w.center->queue().size(), 2u);
    // Copied now, since the entry is gone once it has been answered and the stale id is needed
    // further down.
    const Uuid answered = w.center->queue()[0].id;
    const int changesBefore = w.queueChanges;

    w.resolve(0, NetworkVerdict::block, AskCenter::RememberScope::onlyThisTime);
    EXPECT_EQ(first->response, AskResponse(NetworkVerdict::block));
    EXPECT_EQ(joined->response, AskResponse(NetworkVerdict::block));
    EXPECT_TRUE(first->done && joined->done);
    EXPECT_FALSE(other->done);
    ASSERT_EQ(w.center->queue().size(), 1u);
    EXPECT_EQ(w.center->queue()[0].request, networkAsk("other.example"));
    // One change for the entry that left, however many callers were waiting on it.
    EXPECT_EQ(w.queueChanges, changesBefore + 1);
    EXPECT_TRUE(w.h.policies->writes().empty());
    EXPECT_EQ(w.store->catalog(), askingCatalog());
    EXPECT_EQ(w.h.clock.pendingTimers(), 1u);  // the answered ask's timer went with it

    // An ask no longer queued: nothing happens, nothing is remembered.
    w.h.run(w.center->resolve(answered, NetworkVerdict::allow, AskCenter::RememberScope::exactHost));
    // An id that was never queued must behave like one already answered. Both calls use a
    // remembering scope, so a rule written without finding the entry first would show up among the
    // writes.
    w.h.run(w.center->resolve(Uuid::random(), NetworkVerdict::allow, AskCenter::RememberScope::exactHost));
    w.h.settle();
    EXPECT_TRUE(w.h.policies->writes().empty());
    EXPECT_EQ(w.center->queue().size(), 1u);
    EXPECT_EQ(w.queueChanges, changesBefore + 1);
}

TEST(AskCenterResolve, EveryoneHearsTheAnswerBeforeTheWriteThenCoveredAsksAreSettled) {
    World w;
    auto answered = w.ask(networkAsk("example.com"));
    auto joined = w.ask(networkAsk("example.com", std::nullopt, appBundle, team, 80));
    auto subdomain = w.ask(networkAsk("www.example.com"));
    auto otherHost = w.ask(networkAsk("other.example"));
    // The same host as the subdomain ask but from another application. The rule about to be
    // remembered belongs to the first application and must not settle this one.
    auto otherApp = w.ask(networkAsk("www.example.com", std::nullopt, "com.example.other"));
    // Five callers but four entries, because the port 80 ask joined the first.
    ASSERT_EQ(w.center->queue().size(), 4u);

    // Holds the policy write at the gate, so the test can look at the moment between answering the
    // callers and finishing the write.
    w.h.policies->writeGate.close();
    auto resolved = w.h.start(
        w.center->resolve(w.center->queue()[0].id, NetworkVerdict::allow, AskCenter::RememberScope::hostAndSubdomains));
    // One waiter at the gate means the write has started and is being held. Resolving is therefore
    // under way but cannot have finished.
    w.h.pumpUntil([&] { return w.h.policies->writeGate.waitingCount() == 1; });
    EXPECT_TRUE(answered->done && joined->done);
    EXPECT_EQ(joined->response, AskResponse(NetworkVerdict::allow));
    EXPECT_FALSE(subdomain->done);  // not before the rule is in the catalog... and written
    EXPECT_FALSE(*resolved);

    w.h.policies->writeGate.open();
    w.h.pumpUntil([&] { return *resolved; });
    EXPECT_TRUE(subdomain->done);
    EXPECT_EQ(subdomain->response, AskResponse(NetworkVerdict::allow));
    EXPECT_FALSE(otherHost->done);
    EXPECT_FALSE(otherApp->done);
    ASSERT_EQ(w.center->queue().size(), 2u);
    EXPECT_EQ(w.center->queue()[0].request, networkAsk("other.example"));
    // The answer costs a single write; settling the covered ask adds none.
    EXPECT_EQ(w.h.policies->writes(), std::vector<std::string>{"saveAppPolicy"});
}

TEST(AskCenterResolve, ABlockedLaunchSettlesTheOtherLaunchesOfThatApplication) {
    World w;
    auto first = w.ask(launchAsk("/usr/bin/one"));
    auto second = w.ask(launchAsk("/usr/bin/two"));
    auto fileAccess = w.ask(fileAsk("/home/alice/Documents", "/home/alice/Documents/a", FileOperationSet::read));
    ASSERT_EQ(w.center->queue().size(), 3u);
    // The answer is kept as the application's child process policy, not as a rule for one program.
    // It therefore covers the second launch as well, while the file ask falls under a part of the
    // policy that did not change.
    w.resolve(0, NetworkVerdict::block, AskCenter::RememberScope::thisApp);
    EXPECT_EQ(first->response, AskResponse(NetworkVerdict::block));
    EXPECT_EQ(second->response, AskResponse(NetworkVerdict::block));
    EXPECT_FALSE(fileAccess->done);
    EXPECT_EQ(w.center->queue().size(), 1u);
}


// ---- remembered answers --------------------------------------------------------------------------

const std::vector<AskCenter::RememberScope> rememberingScopes = {
    AskCenter::RememberScope::forOneHour, AskCenter::RememberScope::exactHost, AskCenter::RememberScope::hostAndSubdomains,
    AskCenter::RememberScope::thisApp};

// The name must be a valid domain, because the parse result is dereferenced without a check.
HostMatcher domainMatcher(const std::string& name, bool subdomains) {
    return HostMatcher::domain(*DomainName::parse(name), subdomains);
}

/// Answers the one queued ask and returns the time of the answer.
Date answerTheAsk(World& w, NetworkVerdict verdict, AskCenter::RememberScope scope) {
    // Taken before resolving. The clock stands still unless a test advances it, so this is also
    // the time from which the centre counts the one-hour expiry.
    const Date answeredAt = w.h.clock.currentDate();
    w.resolve(0, verdict, scope);
    return answeredAt;
}

TEST(AskCenterRemember, NetworkAnswersByScopeAndHostData) {
    struct HostData {
        std::string name;
        AskRequest request;
        // Gives the matcher that the remembered rule should have for a scope; an empty result
        // means there is nothing to write a rule for.
        std::function<std::optional<HostMatcher>(AskCenter::RememberScope)> expected;
    };
    // The order of preference for the host: a valid domain first, even when an address is present,
    // then a valid address, otherwise nothing. Domains are normalised, so Example.COM. with its
    // capitals and final dot is stored as example.com.
    const std::vector<HostData> hosts = {
        {"a valid domain (its address aside)", networkAsk("Example.COM.", "192.0.2.1"),
         [](AskCenter::RememberScope scope) {
             // Subdomains are included for hostAndSubdomains alone. Even thisApp, wide as it
             // sounds, yields a rule for just the one host.
             return std::optional<HostMatcher>(
                 domainMatcher("example.com", scope == AskCenter::RememberScope::hostAndSubdomains));
         }},
        {"an invalid domain with an address", networkAsk("not a domain!", "192.0.2.7"),
         [](AskCenter::RememberScope) { return std::optional<HostMatcher>(HostMatcher::address(*IPAddress::parse("192.0.2.7"))); }},
        {"an address alone", networkAsk(std::nullopt, "2001:db8::1"),
         [](AskCenter::RememberScope) { return std::optional<HostMatcher>(HostMatcher::address(*IPAddress::parse("2001:db8::1"))); }},
        {"an invalid domain alone", networkAsk("not a domain!"),
         [](AskCenter::RememberScope) { return std::optional<HostMatcher>(); }},
        {"neither", networkAsk(std::nullopt, "not-an-address"),
         [](AskCenter::RememberScope) { return std::optional<HostMatcher>(); }},
    };
    for (const auto& host : hosts) {
        for (const auto scope : rememberingScopes) {
            for (const auto verdict : {NetworkVerdict::allow, NetworkVerdict::block}) {
                SCOPED_TRACE(host.name + ", " + std::string(rawValue(scope)) + ", " +
                             (verdict == NetworkVerdict::allow ? "allow" : "block"));
                // A new world for every combination, since a rule remembered in one round would
                // answer the next ask before it could be queued.
                World w;
                auto caller = w.ask(host.request);
                const Date answeredAt = answerTheAsk(w, verdict, scope);
                EXPECT_EQ(caller->response, AskResponse(verdict));

                const std::optional<HostMatcher> expected = host.expected(scope);
                if (!expected) {
                    // The caller has received the verdict all the same; it is just that no rule
                    // follows from it.
                    EXPECT_TRUE(w.h.policies->writes().empty());
                    EXPECT_EQ(w.store->catalog(), askingCatalog());
                    continue;
                }
                const AppPolicy* policy = w.ownPolicy(plainApp);
                ASSERT_NE(policy, nullptr);
                const OwnNetworkPolicy* own = policy->network.ownPolicy();
                ASSERT_NE(own, nullptr);
                // An allowed host belongs in the whitelist and a blocked one in the blacklist, and
                // the opposite list must stay empty.
                const auto& list = verdict == NetworkVerdict::allow ? own->whitelist : own->blacklist;
                const auto& other = verdict == NetworkVerdict::allow ? own->blacklist : own->whitelist;
                ASSERT_EQ(list.size(), 1u);
                EXPECT_TRUE(other.empty());
                const NetworkRule& rule = list[0];
                EXPECT_EQ(rule.host, *expected);
                // The rule is wider than the ask. The request was outbound TCP on port 443, but
                // the answer is kept for any port, transport and direction.
                EXPECT_EQ(rule.port, PortMatcher::any());
                EXPECT_EQ(rule.transport, NetworkProtocol::any);
                EXPECT_EQ(rule.direction, NetworkDirection::any);
                EXPECT_EQ(rule.note, std::nullopt);
                EXPECT_TRUE(rule.isEnabled);
                if (scope == AskCenter::RememberScope::forOneHour) {
                    EXPECT_EQ(rule.expiresAt, answeredAt.addingTimeInterval(3600));
                } else {
                    EXPECT_EQ(rule.expiresAt, std::nullopt);
                }
                // Reads the catalog back from storage, so a rule that exists only in memory would
                // fail here.
                EXPECT_EQ(w.h.storedCatalog(), w.store->catalog());
            }
        }
    }
}

TEST(AskCenterRemember, LaunchAndFileAnswersIgnoreTheScope) {
    for (const auto scope : rememberingScopes) {
        SCOPED_TRACE(std::string(rawValue(scope)));
        for (const auto verdict : {NetworkVerdict::allow, NetworkVerdict::block}) {
            World w;
            w.ask(launchAsk("/usr/bin/child"));
            answerTheAsk(w, verdict, scope);
            const AppPolicy* policy = w.ownPolicy(plainApp);
            ASSERT_NE(policy, nullptr);
            // Allowing a launch stores followParent, not independent, so the child comes under its
            // parent's policy instead of being released from it.
            EXPECT_EQ(policy->childProcess.ownValue(),
                      verdict == NetworkVerdict::block ? ChildProcessPolicy::block : ChildProcessPolicy::followParent);
        }
        struct FileCase {
            std::optional<bool> subpaths;
            bool expectedSubpaths;
            NetworkVerdict verdict;
        };
        // A missing subpath flag is taken as true, and an explicit one is kept as given. The
        // blocked case checks that the verdict changes the grant but not how the path is handled.
        for (const auto& c : {FileCase{std::nullopt, true, NetworkVerdict::allow}, FileCase{false, false, NetworkVerdict::allow},
                              FileCase{true, true, NetworkVerdict::block}}) {
            World w;
            w.ask(fileAsk("/home/alice/Projects", "/home/alice/Projects/x/notes.txt", FileOperationSet::read, c.subpaths));
            answerTheAsk(w, c.verdict, scope);
            const AppPolicy* policy = w.ownPolicy(plainApp);
            ASSERT_NE(policy, nullptr);
            const OwnFilePolicy* own = policy->file.ownPolicy();
            ASSERT_NE(own, nullptr);
            ASSERT_EQ(own->rules.size(), 1u);
            const FileRule& rule = own->rules[0];
            EXPECT_EQ(rule.path, FilePath("/home/alice/Projects"));  // the rule's path, not the accessed one
            EXPECT_EQ(rule.includesSubpaths, c.expectedSubpaths);
            // Read is granted exactly when the answer was allow.
            EXPECT_EQ(rule.grant.allows(FileOperation::read), c.verdict == NetworkVerdict::allow);
            // A remembered grant that still asked would queue the same access again and make the
            // answer pointless.
            EXPECT_FALSE(rule.grant.asks(FileOperation::read));
        }
    }
}

TEST(AskCenterRemember, NothingIsWrittenWithoutSomethingToRemember) {
    // Each request lacks one thing a rule needs: the path it would cover, the operations to grant
    // or deny, or the application it would belong to.
    const std::vector<std::pair<std::string, AskRequest>> requests = {
        {"file without rule path",
         AskRequest(appBundle, team, std::nullopt, std::nullopt, std::nullopt, NetworkProtocol::any, NetworkDirection::any,
                    AskKind::fileAccess, std::nullopt, std::nullopt, true, "/home/alice/x", FileOperationSet::read)},
        {"file without operations",
         AskRequest(appBundle, team, std::nullopt, std::nullopt, std::nullopt, NetworkProtocol::any, NetworkDirection::any,
                    AskKind::fileAccess, std::nullopt, "/home/alice", true, "/home/alice/x", std::nullopt)},
        {"no application", networkAsk("example.com", std::nullopt, std::nullopt)},
    };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        World w;
        auto caller = w.ask(request);
        // Identical to the first and so joined to it. Both must hear the answer even though no
        // rule can be made from it.
        auto joined = w.ask(request);
        answerTheAsk(w, NetworkVerdict::allow, AskCenter::RememberScope::thisApp);
        EXPECT_EQ(caller->response, AskResponse(NetworkVerdict::allow));
        EXPECT_EQ(joined->response, AskResponse(NetworkVerdict::allow));
        EXPECT_TRUE(w.h.policies->writes().empty());
    }
    // An answer of ask reaches the callers but is never remembered.
    World w;
    auto caller = w.ask(networkAsk("example.com"));
    // The scope is one that would remember an allow or a block, so the missing write is due to the
    // verdict alone.
    answerTheAsk(w, NetworkVerdict::ask, AskCenter::RememberScope::exactHost);
    EXPECT_EQ(caller->response, AskResponse(NetworkVerdict::ask));
    EXPECT_TRUE(w.h.policies->writes().empty());
}

TEST(AskCenterRemember, ThroughTheRegistry) {
    // A program known only by its path is registered first, the rule kept under the identity the
    // registry then gives, and the registry read again afterwards.
    {
        World w(askingCatalog(), true);
        const std::string program = w.registryWorld.apps.program("tool");
        // Makes sure the registry does not know the program yet; otherwise the registration tested
        // here would not take place.
        ASSERT_FALSE(w.registryWorld.registry->recordAuthorizedForBundle(program, std::nullopt));
        w.ask(networkAsk("example.com", std::nullopt, program, std::nullopt));
        // Read after the ask was queued, so that the difference further down belongs to the answer
        // alone.
        const int readsBefore = w.registryWorld.repository->calls["allRecords"];
        answerTheAsk(w, NetworkVerdict::allow, AskCenter::RememberScope::exactHost);
        EXPECT_EQ(w.registryWorld.repository->calls["upsert"], 1);
        EXPECT_EQ(w.registryWorld.repository->calls["allRecords"], readsBefore + 2);  // registering, then the reload
        const auto record = w.registryWorld.registry->recordAuthorizedForBundle(program, std::nullopt);
        ASSERT_TRUE(record);
        EXPECT_NE(w.ownPolicy(record->identity()), nullptr);
        // One entry in total, so the rule was not also stored under a plain identity built from
        // the ask.
        EXPECT_EQ(w.store->catalog().apps.size(), 1u);
    }
    // An application the registry does not know, named by its identifier: the plain identity, then a reload.
    {
        World w(askingCatalog(), true);
        w.ask(networkAsk("example.com", std::nullopt, "com.unknown.app", std::string("TEAM9")));
        const int readsBefore = w.registryWorld.repository->calls["allRecords"];
        answerTheAsk(w, NetworkVerdict::block, AskCenter::RememberScope::exactHost);
        // The identifier is not a path to a program, so there is nothing to register. A single
        // reload remains, without the extra read that registering brings.
        EXPECT_EQ(w.registryWorld.repository->calls["upsert"], 0);
        EXPECT_EQ(w.registryWorld.repository->calls["allRecords"], readsBefore + 1);
        EXPECT_NE(w.ownPolicy(AppIdentity("com.unknown.app", std::string("TEAM9"), std::nullopt)), nullptr);
    }
    // A registered application: its record's identity, and no reload.
    {
        World w(askingCatalog(), true);
        // Signed code: its record carries a signing identifier that a plain identity would lack.
        const std::string program = w.registryWorld.apps.program("signed");
        // Makes the fixture report this file as signed code with its own identifier and team,
        // which is where the record's identity comes from.
        w.registryWorld.apps.code->setFile(program, ExecutableIdentity{ExecutableIdentity::Kind::product, program,
                                                                       "org.example.Signed", std::string("TEAMX")});
        const auto record = w.registryWorld.registerAt(program);
        ASSERT_TRUE(record);
        ASSERT_EQ(record->identity(), AppIdentity("org.example.Signed", std::string("TEAMX"), "org.example.Signed"));
        w.ask(networkAsk("example.com", std::nullopt, "org.example.Signed", std::string("TEAMX")));
        const int readsBefore = w.registryWorld.repository->calls["allRecords"];
        const int upsertsBefore = w.registryWorld.repository->calls["upsert"];
        answerTheAsk(w, NetworkVerdict::allow, AskCenter::RememberScope::exactHost);
        EXPECT_EQ(w.registryWorld.repository->calls["allRecords"], readsBefore);
        EXPECT_EQ(w.registryWorld.repository->calls["upsert"], upsertsBefore);
        // The ask names just the bundle and the team, while the record's identity also holds the
        // signing identifier. Finding the rule under the full identity shows that the registry was
        // consulted; a plain identity would be a different key in the catalog.
        EXPECT_NE(w.ownPolicy(record->identity()), nullptr);
    }
}


// ---- texts from the services ---------------------------------------------------------------------

TEST(AskCenterTexts, BytesThatAreNotUTF8AreRepairedBeforeLogsRulesAndThePrompt) {
    // The byte ff never occurs in valid UTF-8. A hex escape takes in any hex digits that follow
    // it, which is why the domain further down is split into two literals before its letter a.
    const std::string badProgram = "/opt/bad\xff/tool";
    // The UTF-8 form of U+FFFD, the character that stands in for bytes that cannot be decoded.
    const std::string replacement = "\xEF\xBF\xBD";
    World w;
    std::vector<AskRequest> seen;
    w.center->automaticDecider = [&](AskRequest request) {
        seen.push_back(request);
        // Allows the first ask and leaves later ones undecided, so a single world covers both the
        // logged path and the queued one.
        return decide(seen.size() == 1 ? std::optional<NetworkVerdict>(NetworkVerdict::allow) : std::nullopt);
    };
    CapturedLog log;

    // Decided: the decider and the log see valid text.
    auto decided = w.ask(networkAsk("ex\xfe" "ample.com", "192.0.2.\xc0", badProgram, std::string("T\xe2\x82")));
    ASSERT_TRUE(decided->done);
    ASSERT_EQ(seen.size(), 1u);
    // Each of these four fields was given its own kind of damage, such as a stray byte or, in the
    // team, a sequence cut off in the middle. Each must come out valid and contain the
    // replacement, so that repairing is told apart from dropping the text.
    for (const auto* text : {&seen[0].bundleIdentifier, &seen[0].teamIdentifier, &seen[0].remoteDomain, &seen[0].remoteAddress}) {
        ASSERT_TRUE(*text);
        EXPECT_TRUE(text::isValidUtf8(**text)) << **text;
        EXPECT_NE((*text)->find(replacement), std::string::npos);
    }
    EXPECT_TRUE(log.contains(LogLevel::notice, "Automatic decision (allow) for /opt/bad" + replacement + "/tool"));
    for (const auto& entry : log.entries()) EXPECT_TRUE(text::isValidUtf8(entry.message));

    // Queued and remembered: the prompt's request and the stored rule hold valid text.
    auto queued = w.ask(fileAsk("/home/alice/R\xe9sum\xe9", "/home/alice/R\xe9sum\xe9/cv", FileOperationSet::read, true,
                                "/opt/\xc3(tool", badProgram));
    ASSERT_EQ(w.center->queue().size(), 1u);
    // Refers into the queue entry, so it must not be used after the answer below has removed that
    // entry.
    const AskRequest& prompted = w.center->queue()[0].request;
    for (const auto* text : {&prompted.bundleIdentifier, &prompted.childDescription, &prompted.filePath, &prompted.accessedPath}) {
        ASSERT_TRUE(*text);
        EXPECT_TRUE(text::isValidUtf8(**text)) << **text;
    }
    answerTheAsk(w, NetworkVerdict::block, AskCenter::RememberScope::thisApp);
    EXPECT_EQ(queued->response, AskResponse(NetworkVerdict::block));
    // The rule is kept under the repaired path. Looking it up by the original bytes would find
    // nothing.
    const AppPolicy* policy = w.ownPolicy(AppIdentity("/opt/bad" + replacement + "/tool", team, std::nullopt));
    ASSERT_NE(policy, nullptr);
    ASSERT_NE(policy->file.ownPolicy(), nullptr);
    ASSERT_EQ(policy->file.ownPolicy()->rules.size(), 1u);
    // Each invalid byte becomes one replacement, so the two in this name give two, and the letters
    // around them stay as they were.
    EXPECT_EQ(policy->file.ownPolicy()->rules[0].path.string(), "/home/alice/R" + replacement + "sum" + replacement);
    EXPECT_EQ(w.h.storedCatalog(), w.store->catalog());  // written and read back
}

// ---- lifetime and the services' receiver ---------------------------------------------------------

TEST(AskCenterLifetime, CallersWaitingWhenTheCentreGoesGetNoAnswer) {
    World w;
    // A plain function keeps its arguments in its own coroutine frame. A lambda coroutine would
    // reach its captures through the lambda object, which goes away with the centre while this
    // wait is still running.
    Task<std::optional<NetworkVerdict>> (*slow)(Clock&, Duration, std::optional<NetworkVerdict>) = decideAfter;
    w.center->automaticDecider = [&](AskRequest request) {
        if (request.remoteDomain == std::string("slow.example")) return slow(w.h.clock, 5s, NetworkVerdict::allow);
        return decide(std::nullopt);
    };
    auto queued = w.ask(networkAsk("example.com"));
    auto deciding = w.ask(networkAsk("slow.example"));
    // Taken while the centre exists, so that it can be called after the centre has gone.
    const AskCenter::AskHandler handler = w.center->askHandler();
    EXPECT_FALSE(queued->done || deciding->done);

    // A queued caller is released right away. The other one is inside the decider, which still
    // sleeps on the clock, so its end is checked after the clock has moved.
    w.center.reset();
    w.h.main.runUntilIdle();
    EXPECT_TRUE(queued->done);
    EXPECT_EQ(queued->response, std::nullopt);

    // The decider answers after the centre went: nothing of it is touched, the caller gets nothing.
    w.h.clock.advance(20s, w.h.main);
    EXPECT_TRUE(deciding->done);
    // The decider did say allow, at 5 s, but with the centre gone that verdict is dropped.
    EXPECT_EQ(deciding->response, std::nullopt);
    EXPECT_EQ(w.h.clock.pendingTimers(), 0u);

    auto late = std::make_shared<Caller>();
    // The handler outlives its centre and has to notice that: it finishes at once with no answer
    // instead of leaving the caller waiting.
    spawn(w.h.main, call(handler(networkAsk("example.com")), late, &w.h.clock));
    w.h.main.runUntilIdle();
    EXPECT_TRUE(late->done);
    EXPECT_EQ(late->response, std::nullopt);
}

TEST(AskCenterReceiver, AnAskThroughTheReceiverIsDecodedAnsweredAndReplied) {
    PolicyCatalog catalog = askingCatalog();
    // Both asks below come from this application. Its own policy allows one host and asks about
    // the rest, so one is answered by policy and the other has to queue.
    catalog.apps.insert_or_assign(plainApp, ownNetworkPolicy(plainApp, {hostRule("allowed.example")}, NetworkMode::askOnNewAddress));
    World w(catalog);
    auto receiver = std::make_shared<AppXPCReceiver>(w.h.main);
    receiver->setAskHandler(w.center->askHandler());

    std::vector<XPCReplyData> replies;
    // Collects the replies in the order they arrive, which shows which of the two asks was
    // answered first.
    const auto reply = [&](XPCReplyData data) { replies.push_back(std::move(data)); };
    receiver->requestVerdict(xpc::encodePayload(networkAsk("allowed.example")), reply);
    receiver->requestVerdict(xpc::encodePayload(networkAsk("other.example")), reply);
    w.h.main.runUntilIdle();
    // Both asks were handed over before the main executor ran, but just one reply has come: the
    // second waits in the queue and holds nothing up.
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0]);
    EXPECT_EQ(xpc::decodePayload<AskResponse>(*replies[0]), AskResponse(NetworkVerdict::allow));
    ASSERT_EQ(w.center->queue().size(), 1u);

    w.resolve(0, NetworkVerdict::block, AskCenter::RememberScope::onlyThisTime);
    w.h.main.runUntilIdle();
    // The reply callback handed over with the request is called when the user answers, however
    // long the ask has been queued.
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_TRUE(replies[1]);
    EXPECT_EQ(xpc::decodePayload<AskResponse>(*replies[1]), AskResponse(NetworkVerdict::block));
}

}  // namespace ask_center_tests
}  // namespace harrowmet
