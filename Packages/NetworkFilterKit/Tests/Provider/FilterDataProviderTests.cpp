/*
 * Drives FilterDataProvider with scripted flows, a virtual clock and a fake application, and
 * checks the verdicts it returns and the activity it records. A flow enters through the source's
 * handler into handleNewFlow, which allows, drops or pauses it; a paused flow becomes a request on
 * the application link and is resumed by the reply or by its time-out. Replies and time-outs take
 * effect when a test advances the clock or drains the loop. Records wait in a buffer that leaves
 * half a second after its first event, so tests advance 500 ms before they look at events. Flows
 * are judged only while the filter is started and holds a snapshot, which is what startWith sets
 * up.
 */
#include "NetworkFilterKit/Provider/FilterDataProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "NetworkFilterKit/Flow/ScriptedFlowSource.h"
#include "NetworkFilterTestSupport.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "SharedModels/Snapshot/SnapshotCache.h"

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Outcome = ActivityEvent::Outcome;

// Builds the JSON an application would send, for example {"verdict":"allow"}. The word is inserted
// without escaping, so it must hold no quotes or backslashes.
std::string verdictReply(const char* verdict) { return std::string("{\"verdict\":\"") + verdict + "\"}"; }

class FilterDataProviderTest : public ::testing::Test {
protected:
    // The table is filled before the first provider takes its classifier. Tests may still add
    // processes later, as the one on kept attributions does. A test that needs another limit or
    // classifier calls makeProvider again, which replaces this provider.
    void SetUp() override {
        ASSERT_FALSE(state.path().empty());
        addAll(table);
        makeProvider(FilterDataProvider::defaultMaximumPausedFlows);
    }

    // 601 seconds is one more than the 600 second ceiling on ask time-outs, so even the longest
    // ask has expired by the end.
    void TearDown() override {
        // Asks still open hold the provider through their completions until their time-outs.
        clock.advance(std::chrono::seconds(601), loop);
    }

    // Builds a provider that is not started yet and points the source's handler at it. Without a
    // classifier argument the process table's own is used. Call it before startWith, because the
    // new provider holds neither a snapshot nor a connection.
    void makeProvider(std::size_t maximumPaused, std::optional<FlowClassifier> classifier = std::nullopt) {
        provider = FilterDataProvider::make(source, classifier ? *classifier : table.classifier(), holder,
                                            ProviderIPC::Environment{clock, loop, loop, loop, state.path(), "", nullptr,
                                                                     std::nullopt},
                                            maximumPaused);
        // The source keeps this handler, so a strong pointer in it would keep the provider alive
        // for as long as the source. A flow that arrives after the provider is gone is allowed.
        std::weak_ptr<FilterDataProvider> weak = provider;
        source->start([weak](const FilterFlow& flow) {
            auto p = weak.lock();
            return p ? p->handleNewFlow(flow) : NewFlowVerdict::allow;
        });
    }

    /// Started, holding `envelope`, with the application connected.
    void startWith(const SnapshotEnvelope& envelope, bool connected = true) {
        provider->startFilter();
        provider->ipc()->mirror(envelope);
        if (connected) provider->ipc()->acceptAppConnection(app);
    }

    // Sends an outbound TCP flow under the next free number. Tests that need the number afterwards
    // read nextFlow before the call.
    NewFlowVerdict flow(const ProcessTable::Process& p) { return source->deliver(tcpFlow(nextFlow++, tokenOf(p))); }

    /// What reached the application once the pending flush ran.
    std::vector<ActivityEvent> flushed() {
        // Half a second is the delay between the first buffered event and its flush. The result is
        // what the link in app has received so far, so a test that wants the events of one round
        // puts a new link there first.
        clock.advance(500ms, loop);
        return app->events();
    }

    // The providers are built on the clock, the loop and the folder, so these are declared before
    // the provider member: members are destroyed in reverse order, and the provider goes first.
    VirtualClock clock;
    ManualExecutor loop;
    TemporaryFolder state;
    ProcessTable table;
    // Captures the log for the tests that compare exact messages. It must be declared before
    // scopedLog, which is constructed from it.
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    ScopedLogSink scopedLog{log};
    std::shared_ptr<SnapshotHolder> holder = std::make_shared<SnapshotHolder>(loop);
    std::shared_ptr<ScriptedFlowSource> source = std::make_shared<ScriptedFlowSource>();
    std::shared_ptr<FakeAppLink> app = std::make_shared<FakeAppLink>();
    std::shared_ptr<FilterDataProvider> provider;
    // Each test gets a new fixture, so numbering starts at 1 again. That is why some tests can ask
    // for finalVerdict(1) directly.
    std::uint64_t nextFlow = 1;
};

TEST_F(FilterDataProviderTest, VerdictsAndRecordsInTheOrderOfTheTests) {
    startWith(makeEnvelope(7));
    struct Row {
        const char* what;
        FilterFlow flow;
        NewFlowVerdict verdict;
        // Empty when the flow must leave no record at all; source and subject are then not looked
        // at.
        std::optional<Outcome> outcome;
        PolicySource source = PolicySource::global;
        std::string subject = "";
    };
    // The owner is the allowed application, whose ordinary flow is recorded further down, so a
    // missing record here can only come from the socket flag.
    FilterFlow notSocket = tcpFlow(100, tokenOf(allowedApp));
    notSocket.isSocketFlow = false;
    const Row rows[] = {
        {"not a socket flow", notSocket, NewFlowVerdict::allow, std::nullopt},
        {"trusted application", tcpFlow(101, tokenOf(trustedApp)), NewFlowVerdict::allow, std::nullopt},
        {"trusted but locked", tcpFlow(102, tokenOf(lockedTrustedApp)), NewFlowVerdict::drop, Outcome::blocked,
         PolicySource::forced, "com.example.locked"},
        {"trusted platform code", tcpFlow(103, tokenOf(platformTool)), NewFlowVerdict::allow, std::nullopt},
        {"decision allow", tcpFlow(104, tokenOf(allowedApp)), NewFlowVerdict::allow, Outcome::allowed,
         PolicySource::global, "com.example.allowed"},
        {"decision block", tcpFlow(105, tokenOf(blockedApp)), NewFlowVerdict::drop, Outcome::blocked, PolicySource::app,
         "com.example.blocked"},
        {"decision ask, reachable", tcpFlow(106, tokenOf(askingApp)), NewFlowVerdict::pause, Outcome::asked,
         PolicySource::app, "com.example.asking"},
        {"unsigned program, default policy", tcpFlow(107, tokenOf(unknownTool)), NewFlowVerdict::allow,
         Outcome::allowed, PolicySource::global, "/home/u/bin/tool"},
        // No owner to judge by: the strictest policy of the snapshot (the blocked application's), never
        // the default allow.
        {"no process", tcpFlow(108, std::nullopt), NewFlowVerdict::drop, Outcome::blocked, PolicySource::app, "unknown"},
    };
    // Events carry no row number, so they are matched by order: the n-th event belongs to the n-th
    // row that has an outcome.
    std::vector<const Row*> recorded;
    for (const Row& row : rows) {
        EXPECT_EQ(source->deliver(row.flow), row.verdict) << row.what;
        if (row.outcome) recorded.push_back(&row);
    }
    const auto events = flushed();
    // The loop below indexes recorded with the event's position, so the test has to stop here if
    // the sizes differ.
    ASSERT_EQ(events.size(), recorded.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(recorded[i]->what);
        EXPECT_EQ(events[i].outcome(), *recorded[i]->outcome);
        EXPECT_EQ(events[i].source(), recorded[i]->source);
        EXPECT_EQ(events[i].subjectIdentifier(), recorded[i]->subject);
        EXPECT_EQ(events[i].kind(), ActivityEvent::Kind::network);
        EXPECT_EQ(events[i].target(), "203.0.113.5");
        EXPECT_EQ(events[i].port(), 443);
        EXPECT_EQ(events[i].direction(), NetworkDirection::outbound);
        EXPECT_FALSE(events[i].isAppleTrusted());
    }
    // Six rows leave a record, so the fixed positions are: 0 locked, 1 allowed, 2 blocked, 3
    // asking, 4 unsigned program, 5 no process. A recorded row inserted among them shifts these
    // numbers.
    EXPECT_EQ(events[2].governingBundleIdentifier(), "com.example.blocked");
    EXPECT_EQ(events[2].subjectTeamIdentifier(), "TEAMB");
    EXPECT_EQ(events[1].chain(), std::vector<std::string>{"/opt/allowed/bin/allowed"});
    EXPECT_FALSE(events[1].executable());  // no application bundle around it: no origin
    EXPECT_EQ(events[5].chain(), std::vector<std::string>{});
    EXPECT_FALSE(events[5].governingBundleIdentifier());
}

// A process whose making went unseen (its news were lost) may have been made by the blocked
// application: the default's allow does not decide for it, the strictest policy of the snapshot does.
TEST_F(FilterDataProviderTest, AProcessWhoseMakingWentUnseenIsJudgedByTheStrictestPolicy) {
    auto lineages = std::make_shared<ProcessLineages>();
    // Only the allowed application is known at the start. The resynchronisation then finds the
    // unknown tool running although nothing announced it, and that is what marks its making as
    // unseen.
    lineages->seed({ProcessTable::identity(allowedApp)}, 0);
    lineages->resynchronise({ProcessTable::identity(allowedApp), ProcessTable::identity(unknownTool)});
    auto ancestry = table.ancestry();
    ancestry->useLineages(lineages);
    // The classifier has to use the ancestry that was given the lineages; the default one from the
    // table would know nothing of the lost news.
    makeProvider(FilterDataProvider::defaultMaximumPausedFlows, FlowClassifier(table.inspector(), ancestry));
    startWith(makeEnvelope(7));
    // With its making known, the same tool is allowed by the global default, as the table in the
    // first test shows. The drop is therefore the work of the strictest policy alone.
    EXPECT_EQ(flow(unknownTool), NewFlowVerdict::drop);
    EXPECT_EQ(flow(allowedApp), NewFlowVerdict::allow) << "its own application's policy";
    const auto events = flushed();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].outcome(), Outcome::blocked);
    EXPECT_EQ(events[0].source(), PolicySource::app);
    // The source is an application's policy, yet no application is named, because none was found
    // to govern the process.
    EXPECT_FALSE(events[0].governingBundleIdentifier());
    EXPECT_EQ(events[1].outcome(), Outcome::allowed);
}

// The attribution kept for a process's flows is its walk under the envelope and tree of the flow at
// hand: a helper inherits its parent's block until a new snapshot trusts the parent, and a pid reused
// by another program is judged as that program.
TEST_F(FilterDataProviderTest, KeptAttributionsFollowNewSnapshotsAndReusedPids) {
    // A program without a bundle whose parent is the blocked application, so the block can reach
    // it only through the walk up its ancestors.
    const ProcessTable::Process helper{201, blockedApp.pid, "/home/u/bin/helper", std::nullopt, std::nullopt};
    table.add(helper);
    startWith(makeEnvelope(7));
    EXPECT_EQ(flow(helper), NewFlowVerdict::drop);
    EXPECT_EQ(flow(helper), NewFlowVerdict::drop);
    // The first flow does the walk and keeps the result; the second finds it, which makes one hit.
    EXPECT_EQ(provider->attributions().hitCount(), 1u);

    // Version 8 excludes the parent from monitoring. A kept attribution used across snapshots
    // would still say drop here.
    std::vector<MonitoringExclusion> excluded{MonitoringExclusion(identityOf(blockedApp), std::nullopt)};
    provider->ipc()->mirror(SnapshotEnvelope(makeSnapshot(8), EnforcementSettings(15, NetworkVerdict::block, true,
                                                                                  std::move(excluded), true)));
    EXPECT_EQ(flow(helper), NewFlowVerdict::allow);  // its trusted parent no longer governs it

    provider->ipc()->mirror(makeEnvelope(9));
    EXPECT_EQ(flow(helper), NewFlowVerdict::drop);
    ProcessTable::Process reused = helper;
    // Keeps the pid but changes the parent and the start time. The later start tells the two
    // processes apart, so the helper's attribution must not be found for this one.
    reused.parent = 1;
    reused.startTicks = helper.startTicks + 1;
    table.add(reused);
    EXPECT_EQ(flow(reused), NewFlowVerdict::allow);  // another program under the helper's pid
    // Still the single hit from the beginning: each of the three flows since then came with a new
    // snapshot or a new process and had to be walked afresh.
    EXPECT_EQ(provider->attributions().hitCount(), 1u);
}

/// A source that keeps the work left for after each verdict until the test runs it.
class DeferringFlowSource final : public FlowSource {
public:
    void start(FlowHandler onFlow) override { handler_ = std::move(onFlow); }
    void stop() override {}
    void resumeFlow(std::uint64_t, NewFlowVerdict) override {}
    void afterVerdict(std::function<void()> work) override { work_.push_back(std::move(work)); }
    // Tells the provider that work handed to afterVerdict really runs after the verdict, so it may
    // leave the record for then.
    bool defersUntilVerdict() const override { return true; }

    // Calls the handler as a source would, so start must have been called first. The verdict
    // returned here is out before runWaiting makes any record.
    NewFlowVerdict deliver(const FilterFlow& flow) { return handler_(flow); }
    std::size_t waiting() const { return work_.size(); }
    void runWaiting() {
        // The list is swapped for an empty one before the jobs run, so a job that hands in more
        // work adds to the new list and does not disturb the loop.
        for (auto& work : std::exchange(work_, {})) work();
    }

private:
    FlowHandler handler_;
    std::vector<std::function<void()>> work_;
};

// Where the source sends verdicts apart from the handler's return, an allowed or blocked flow's record
// is made after the verdict, and it is the record made at once elsewhere; an ask is recorded at once.
TEST_F(FilterDataProviderTest, RecordsLeftForAfterTheVerdictAreTheOnesMadeAtOnce) {
    // Owners whose flows end in an allowed or blocked record. The plainly trusted ones would leave
    // none, and the asking one is tried separately at the end.
    const ProcessTable::Process* owners[] = {&allowedApp, &blockedApp, &unknownTool, &lockedTrustedApp};
    startWith(makeEnvelope(7));
    std::vector<NewFlowVerdict> verdicts;
    // The first pass goes through the fixture's provider, whose verdicts and records become the
    // expected values for the deferring one.
    for (const auto* owner : owners) verdicts.push_back(flow(*owner));
    const auto atOnce = flushed();
    ASSERT_EQ(atOnce.size(), std::size(owners));

    auto deferring = std::make_shared<DeferringFlowSource>();
    auto later = std::make_shared<FakeAppLink>();
    // This provider has a snapshot holder and an application link of its own, so its events cannot
    // mix with those of the first pass.
    auto other = FilterDataProvider::make(deferring, table.classifier(), std::make_shared<SnapshotHolder>(loop),
                                          ProviderIPC::Environment{clock, loop, loop, loop, state.path(), "", nullptr, std::nullopt});
    std::weak_ptr<FilterDataProvider> weak = other;
    deferring->start([weak](const FilterFlow& flow) {
        auto p = weak.lock();
        return p ? p->handleNewFlow(flow) : NewFlowVerdict::allow;
    });
    other->startFilter();
    other->ipc()->mirror(makeEnvelope(7));
    other->ipc()->acceptAppConnection(later);
    std::uint64_t identifier = 1;
    for (std::size_t i = 0; i < std::size(owners); ++i)
        EXPECT_EQ(deferring->deliver(tcpFlow(identifier++, tokenOf(*owners[i]))), verdicts[i]) << owners[i]->path;
    // One job for each of the four flows.
    EXPECT_EQ(deferring->waiting(), std::size(owners));
    // Long enough for a flush, so a record made too early would show up in the check that follows.
    clock.advance(500ms, loop);
    EXPECT_TRUE(later->events().empty()) << "recorded before the verdicts went out";
    deferring->runWaiting();
    // The flush delay starts only when the jobs make their records, so the clock has to move a
    // second time.
    clock.advance(500ms, loop);
    const auto events = later->events();
    ASSERT_EQ(events.size(), atOnce.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(owners[i]->path);
        EXPECT_EQ(events[i].outcome(), atOnce[i].outcome());
        EXPECT_EQ(events[i].source(), atOnce[i].source());
        EXPECT_EQ(events[i].subjectIdentifier(), atOnce[i].subjectIdentifier());
        EXPECT_EQ(events[i].subjectTeamIdentifier(), atOnce[i].subjectTeamIdentifier());
        EXPECT_EQ(events[i].governingBundleIdentifier(), atOnce[i].governingBundleIdentifier());
        EXPECT_EQ(events[i].target(), atOnce[i].target());
        EXPECT_EQ(events[i].chain(), atOnce[i].chain());
        EXPECT_EQ(events[i].executable(), atOnce[i].executable());
    }

    // An ask waits for no verdict: its record is made at once.
    EXPECT_EQ(deferring->deliver(tcpFlow(identifier++, tokenOf(askingApp))), NewFlowVerdict::pause);
    // runWaiting emptied the list, so zero means that the ask handed in no work of its own.
    EXPECT_EQ(deferring->waiting(), 0u);
    clock.advance(500ms, loop);
    const auto asked = later->events();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().outcome(), Outcome::asked);
    other->stopFilter(0);
}

/// The virtual clock, whose wall time fails `failures` readings after the next `goodReadings`: a
/// decision (or its record) that reads it fails part way.
class FailingClock final : public Clock {
public:
    explicit FailingClock(VirtualClock& inner) : inner_(inner) {}
    Date currentDate() const override {
        // Good readings are used up first, then the failures, and after that the clock works
        // again. With one of each, the first reading succeeds, the second throws and the third
        // succeeds.
        if (goodReadings > 0) --goodReadings;
        else if (failures > 0) {
            --failures;
            throw std::runtime_error("clock unreadable");
        }
        return inner_.currentDate();
    }
    // Only the wall time can fail. Monotonic time and timers pass through, so flushes still run on
    // the fixture's clock.
    Instant now() const override { return inner_.now(); }
    Timer schedule(Instant deadline, Executor& executor, Job job) override {
        return inner_.schedule(deadline, executor, std::move(job));
    }

    // Mutable because currentDate is const and still has to count down.
    mutable std::atomic<int> goodReadings{0};
    mutable std::atomic<int> failures{0};

private:
    VirtualClock& inner_;
};

// A flow whose decision failed part way is decided as one whose owner cannot be established: by the
// strictest policy of the snapshot, never let through; when that fails too it is dropped. A flow
// settled already keeps its verdict, and nothing more is recorded for it.
TEST_F(FilterDataProviderTest, AFlowWhoseDecisionFailedGetsTheStrictestPolicyOrIsDropped) {
    // Has no block rule, no application policy and no forced policy, so even the strictest policy
    // in it allows. That separates a flow judged by the strictest policy from one that is simply
    // dropped.
    const PolicyCatalog allowing(GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {}, {}),
                                              GlobalFilePolicy{FileAccessGrant::fullAccess, {}},
                                              ChildProcessPolicy::followParent),
                                 {}, ForcedPolicy::none(), {});
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    const SnapshotEnvelope everyPolicyAllows(compiler.compile(allowing, 9, Date::fromSecondsSince1970(1'750'000'000)),
                                             EnforcementSettings(15, NetworkVerdict::block, true, {}, true));
    struct Case {
        const char* what;
        SnapshotEnvelope envelope;
        const ProcessTable::Process* owner;
        int goodReadings;  // the decision reads the clock first, then its record
        int failures;
        NewFlowVerdict verdict;
        std::optional<Outcome> recorded;
    };
    // In the first three cases one failure spoils the decision and the strictest policy then
    // answers and is recorded: drop under makeEnvelope, allow where everything allows. Two
    // failures spoil both attempts, leaving a drop without a record. In the last case the decision
    // has its good reading and the record throws, so the flow is dropped with no event.
    const Case cases[] = {
        {"an allowed application while another's policy blocks the address", makeEnvelope(7), &allowedApp, 0, 1,
         NewFlowVerdict::drop, Outcome::blocked},
        {"an asking application while another's policy blocks the address", makeEnvelope(7), &askingApp, 0, 1,
         NewFlowVerdict::drop, Outcome::blocked},
        {"every policy allows", everyPolicyAllows, &blockedApp, 0, 1, NewFlowVerdict::allow, Outcome::allowed},
        {"the strictest decision fails too", everyPolicyAllows, &allowedApp, 0, 2, NewFlowVerdict::drop, std::nullopt},
        {"the record fails, and is not tried again", makeEnvelope(7), &allowedApp, 1, 1, NewFlowVerdict::drop,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailingClock failing(clock);
        // Each case has its own provider on the failing clock. The source's handler still leads to
        // the fixture's provider, so the flow is passed to handleNewFlow directly.
        auto judged = FilterDataProvider::make(source, table.classifier(), holder,
                                               ProviderIPC::Environment{failing, loop, loop, loop, state.path(), "",
                                                                        nullptr, std::nullopt});
        judged->startFilter();
        judged->ipc()->mirror(c.envelope);
        auto link = std::make_shared<FakeAppLink>();
        judged->ipc()->acceptAppConnection(link);
        // Set only after the start, the snapshot and the connection, so that any reading made
        // during set-up does not use up the planned ones.
        failing.goodReadings = c.goodReadings;
        failing.failures = c.failures;
        EXPECT_EQ(judged->handleNewFlow(tcpFlow(nextFlow++, tokenOf(*c.owner))), c.verdict);
        // Shows that each planned failure was really reached; otherwise a case could pass without
        // testing its path.
        EXPECT_EQ(failing.failures, 0);
        // Counts the lines that have both the prefix and the exception's text, so other log
        // messages do not matter.
        const auto failures = [this] {
            const auto messages = log->messages();
            return std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
                return message.starts_with("Flow decision failed") && message.find("clock unreadable") != std::string::npos;
            });
        };
        // Holds for the case with two failures as well: the second one adds no line.
        EXPECT_EQ(failures(), 1) << "one line for the flow";
        clock.advance(500ms, loop);
        const auto events = link->events();
        ASSERT_EQ(events.size(), c.recorded ? 1u : 0u);
        if (c.recorded) {
            EXPECT_EQ(events[0].outcome(), *c.recorded);
            EXPECT_EQ(events[0].subjectIdentifier(), *c.owner->signing);
            EXPECT_FALSE(events[0].governingBundleIdentifier()) << "no single policy decided it";
        }

        // The record of a flow settled by its addresses keeps the verdict given and adds nothing.
        failing.failures = 1;
        judged->recordDecidedByAddress(tcpFlow(nextFlow++, tokenOf(*c.owner)), NewFlowVerdict::allow);
        EXPECT_EQ(failing.failures, 0);
        clock.advance(500ms, loop);
        EXPECT_EQ(link->events().size(), events.size());
        // One line from the decision above and one from this record.
        EXPECT_EQ(failures(), 2);
        judged->stopFilter(0);
        // The log is shared by all cases, and the count of one expected above holds only if each
        // case starts with it empty.
        log->clear();
    }
}

// The blocked application is the telling one here: an allow for it can only mean that the filter
// was not judging. Between start and stop the same flow is dropped.
TEST_F(FilterDataProviderTest, BeforeStartAndAfterStopEveryFlowIsAllowedUnrecorded) {
    EXPECT_EQ(flow(blockedApp), NewFlowVerdict::allow);

    startWith(makeEnvelope(7));
    EXPECT_EQ(flow(blockedApp), NewFlowVerdict::drop);
    provider->stopFilter(2);
    // Stopping also ends the connection to the application.
    EXPECT_TRUE(app->invalidated());
    EXPECT_EQ(flow(blockedApp), NewFlowVerdict::allow);
    EXPECT_EQ(flow(askingApp), NewFlowVerdict::allow);
    EXPECT_EQ(log->messages().back(), "Filter stopped (reason 2)");

    // The flush of the one decided flow finds the service gone: nothing leaves.
    clock.advance(1s, loop);
    EXPECT_TRUE(app->batches().empty());
}

TEST_F(FilterDataProviderTest, StartedWithoutSnapshotAllowsUntilOneArrives) {
    provider->startFilter();
    EXPECT_EQ(flow(blockedApp), NewFlowVerdict::allow);
    provider->ipc()->mirror(makeEnvelope(3));
    // The same flow as before the snapshot, now judged by its rules; no restart is needed in
    // between.
    EXPECT_EQ(flow(blockedApp), NewFlowVerdict::drop);
    EXPECT_EQ(log->messages(), std::vector<std::string>{"Filter started; awaiting snapshot"});
}

TEST_F(FilterDataProviderTest, TheCachedSnapshotDecidesFromTheFirstFlow) {
    // Written where the provider looks for it, in the state folder given to its environment, and
    // before startFilter, which loads it.
    ASSERT_TRUE(SnapshotCache(state.path() / SnapshotCache::fileName).store(makeEnvelope(7)));
    provider->startFilter();
    EXPECT_EQ(flow(blockedApp), NewFlowVerdict::drop);
    // No snapshot was mirrored in this test, so version 7 can only come from the cache.
    EXPECT_EQ(provider->ipc()->mirroredVersion(), 7u);
    EXPECT_EQ(log->messages(),
              (std::vector<std::string>{"Loaded cached snapshot v7", "Filter started; awaiting snapshot"}));
}

TEST_F(FilterDataProviderTest, PauseAskAndResumeWithTheAnswer) {
    struct Row {
        const char* answer;
        NewFlowVerdict resumed;
        Outcome second;
    };
    startWith(makeEnvelope(7));
    // Answering ask again cannot pause the flow a second time: it is let through, and the event
    // stays an ask.
    const Row rows[] = {{"allow", NewFlowVerdict::allow, Outcome::allowed},
                        {"block", NewFlowVerdict::drop, Outcome::blocked},
                        {"ask", NewFlowVerdict::allow, Outcome::asked}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        // A new link for each row makes its request number 0 and keeps the events of earlier rows
        // out of flushed.
        app = std::make_shared<FakeAppLink>();
        provider->ipc()->acceptAppConnection(app);
        const std::uint64_t id = nextFlow;
        ASSERT_EQ(flow(askingApp), NewFlowVerdict::pause);
        EXPECT_EQ(provider->pausedFlowCount(), 1u);
        app->answer(0, verdictReply(row.answer));
        // The answer reaches the flow through a job of its own, never inside the reply.
        EXPECT_FALSE(source->finalVerdict(id));
        loop.runUntilIdle();
        EXPECT_EQ(source->finalVerdict(id), row.resumed);
        EXPECT_EQ(provider->pausedFlowCount(), 0u);
        // Two events, asked then the final one; an answer of ask repeats the first and folds into it.
        const auto events = flushed();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().outcome(), Outcome::asked);
        EXPECT_EQ(events.back().outcome(), row.second);
        EXPECT_EQ(events.back().source(), PolicySource::app);
        std::int64_t occurrences = 0;
        for (const auto& event : events) occurrences += event.occurrences();
        // Allow and block give two events of one occurrence each, ask gives one event of two. The
        // sum is 2 either way, which is why occurrences are counted and not events.
        EXPECT_EQ(occurrences, 2);
    }
    EXPECT_EQ(source->strayResumes(), 0u);
}

TEST_F(FilterDataProviderTest, TheAskRequestDescribesTheFlow) {
    startWith(makeEnvelope(7));
    ASSERT_EQ(source->deliver(tcpFlow(1, tokenOf(askingApp), "www.example.com")), NewFlowVerdict::pause);
    ASSERT_EQ(app->requests().size(), 1u);
    const AskRequest request = app->requests()[0];
    // The whole request is compared, so both the host name and the address must arrive, and the
    // fields that do not apply to this flow must stay empty.
    EXPECT_EQ(request, AskRequest(std::string("com.example.asking"), std::string("TEAMC"), std::string("www.example.com"),
                                  std::string("203.0.113.5"), 443, NetworkProtocol::tcp, NetworkDirection::outbound,
                                  AskKind::network, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt));
    EXPECT_EQ(app->timeouts()[0], 15s);
}

TEST_F(FilterDataProviderTest, NoAnswerInTimeAppliesTheFallbackAndALateReplyIsIgnored) {
    startWith(makeEnvelope(7, NetworkVerdict::block));
    ASSERT_EQ(flow(askingApp), NewFlowVerdict::pause);
    // One second short of the 15 second time-out the flow must still be waiting; the next second
    // settles it.
    clock.advance(14s, loop);
    EXPECT_FALSE(source->finalVerdict(1));
    clock.advance(1s, loop);
    EXPECT_EQ(source->finalVerdict(1), NewFlowVerdict::drop);

    // Allow differs from the block already applied, so a late reply that took effect would be
    // visible.
    app->answer(0, verdictReply("allow"));
    loop.runUntilIdle();
    EXPECT_EQ(source->finalVerdict(1), NewFlowVerdict::drop);
    EXPECT_EQ(source->strayResumes(), 0u);

    const auto events = flushed();
    // The ask and the fallback. A third event would mean that the late reply had been recorded
    // too.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].outcome(), Outcome::blocked);
    EXPECT_EQ(events[1].source(), events[0].source());
}

TEST_F(FilterDataProviderTest, AReplyBeforeTheTimeOutLeavesTheTimerNothingToDo) {
    startWith(makeEnvelope(7, NetworkVerdict::block));
    ASSERT_EQ(flow(askingApp), NewFlowVerdict::pause);
    // The reply's job is still waiting in the loop when the clock moves. Thirty seconds then cover
    // that job, the flush and the moment of the time-out, so both ways of ending the ask get their
    // turn.
    app->answer(0, verdictReply("allow"));
    clock.advance(30s, loop);
    EXPECT_EQ(source->finalVerdict(1), NewFlowVerdict::allow);
    EXPECT_EQ(source->strayResumes(), 0u);
    EXPECT_EQ(app->events().size(), 2u);
}

TEST_F(FilterDataProviderTest, UnusableRepliesGiveTheFallback) {
    startWith(makeEnvelope(7, NetworkVerdict::allow));
    // No reply at all, text that is not JSON, and JSON with a word that is no verdict. The
    // fallback is allow here, so each of them must let the flow through.
    const std::optional<std::string> replies[] = {std::nullopt, std::string(""), std::string("nonsense"),
                                                  std::string("{\"verdict\":\"maybe\"}")};
    // The link stays the same throughout, so each ask adds a request and the index moves with it.
    std::size_t index = 0;
    for (const auto& reply : replies) {
        const std::uint64_t id = nextFlow;
        ASSERT_EQ(flow(askingApp), NewFlowVerdict::pause);
        app->answer(index++, reply);
        loop.runUntilIdle();
        EXPECT_EQ(source->finalVerdict(id), NewFlowVerdict::allow) << reply.value_or("(none)");
    }
}

TEST_F(FilterDataProviderTest, TheAskTimeOutIsHeldToItsRange) {
    // A zero time-out would answer every ask at once; an endless one would hold the flow for ever.
    struct Row {
        double seconds;
        Duration expected;
    };
    // Values under one second are raised to 1 s and very large ones lowered to 600 s. NaN is
    // neither too small nor too large in any comparison, so it needs a case of its own and gives
    // 15 s.
    for (const Row& row : {Row{0, 1s}, Row{-5, 1s}, Row{1e12, 600s}, Row{std::nan(""), 15s}}) {
        app = std::make_shared<FakeAppLink>();
        provider->startFilter();
        // The version stays at 7 in each row, yet the new time-out has to apply to the next ask.
        provider->ipc()->mirror(makeEnvelope(7, NetworkVerdict::block, row.seconds));
        provider->ipc()->acceptAppConnection(app);
        const std::uint64_t id = nextFlow;
        ASSERT_EQ(flow(askingApp), NewFlowVerdict::pause);
        EXPECT_EQ(app->timeouts().at(0), row.expected) << row.seconds;
        // One millisecond before the limit the flow still waits and at the limit it is dropped, so
        // the value handed to the application is also the one the timer uses.
        clock.advance(row.expected - 1ms, loop);
        EXPECT_FALSE(source->finalVerdict(id)) << row.seconds;
        clock.advance(1ms, loop);
        EXPECT_EQ(source->finalVerdict(id), NewFlowVerdict::drop) << row.seconds;
    }
}

TEST_F(FilterDataProviderTest, AnUnreachableApplicationGetsTheFallbackAtOnceWithOneAskedEvent) {
    struct Row {
        NetworkVerdict fallback;
        NewFlowVerdict verdict;
    };
    std::uint64_t version = 7;
    provider->startFilter();
    // A fallback of ask cannot be carried out with nobody to ask, so it allows. The clock does not
    // move in this loop, so the three events are still in the buffer afterwards.
    for (const Row& row : {Row{NetworkVerdict::block, NewFlowVerdict::drop}, Row{NetworkVerdict::allow, NewFlowVerdict::allow},
                           Row{NetworkVerdict::ask, NewFlowVerdict::allow}}) {
        provider->ipc()->mirror(makeEnvelope(version++, row.fallback));
        EXPECT_EQ(flow(askingApp), row.verdict);
    }
    EXPECT_EQ(provider->pausedFlowCount(), 0u);
    // The events wait in the buffer; an application connecting before the flush receives them.
    provider->ipc()->acceptAppConnection(app);
    const auto events = flushed();
    ASSERT_EQ(events.size(), 1u);  // three equal observations folded into one
    EXPECT_EQ(events[0].outcome(), Outcome::asked);
    EXPECT_EQ(events[0].occurrences(), 3);
    EXPECT_TRUE(app->requests().empty());
}

TEST_F(FilterDataProviderTest, PausedFlowsAreBoundedAndTheOverflowGetsTheFallbackCounted) {
    // Replaces the fixture's provider by one that may hold two paused flows, and has to come
    // before startWith.
    makeProvider(2);
    startWith(makeEnvelope(7, NetworkVerdict::block));
    EXPECT_EQ(flow(askingApp), NewFlowVerdict::pause);
    EXPECT_EQ(flow(askingApp), NewFlowVerdict::pause);
    // The third ask finds both places taken and gets the fallback at once. It is counted, and no
    // request is sent for it.
    EXPECT_EQ(flow(askingApp), NewFlowVerdict::drop);
    EXPECT_EQ(provider->pausedFlowCount(), 2u);
    EXPECT_EQ(provider->overflowedFlowCount(), 1u);
    EXPECT_EQ(app->requests().size(), 2u);

    app->answer(0, verdictReply("allow"));
    loop.runUntilIdle();
    // The answer freed a place, so asking works again. The overflow count is a running total and
    // does not go back.
    EXPECT_EQ(flow(askingApp), NewFlowVerdict::pause);
    EXPECT_EQ(provider->overflowedFlowCount(), 1u);
}

TEST_F(FilterDataProviderTest, APausedFlowIsStillResumedAfterStop) {
    startWith(makeEnvelope(7, NetworkVerdict::block));
    ASSERT_EQ(flow(askingApp), NewFlowVerdict::pause);
    // Stopping leaves the timer of the ask in place. Without it the connection would hang, as the
    // application can no longer answer.
    provider->stopFilter(0);
    clock.advance(15s, loop);
    EXPECT_EQ(source->finalVerdict(1), NewFlowVerdict::drop);
    EXPECT_EQ(provider->pausedFlowCount(), 0u);
}

TEST_F(FilterDataProviderTest, ActivityLeavesHalfASecondAfterTheFirstEventAndIsLostWithoutAConnection) {
    // Starts without a connection, so the first flush finds nobody to receive it.
    startWith(makeEnvelope(7), false);
    flow(allowedApp);
    clock.advance(500ms, loop);
    provider->ipc()->acceptAppConnection(app);
    clock.advance(1s, loop);
    // The event was given up when its flush ran and is not kept for a later connection. One that
    // connects before the flush does receive the events, as the test of the unreachable
    // application shows.
    EXPECT_TRUE(app->batches().empty());

    flow(allowedApp);
    flow(blockedApp);
    // The delay counts from the first of the two events. At 499 ms nothing has left, and at 500 ms
    // both leave in a single batch.
    clock.advance(499ms, loop);
    EXPECT_TRUE(app->batches().empty());
    clock.advance(1ms, loop);
    ASSERT_EQ(app->batches().size(), 1u);
    EXPECT_EQ(app->batches()[0].events.size(), 2u);
    EXPECT_EQ(app->batches()[0].droppedCount, 0);
}

TEST_F(FilterDataProviderTest, TrustedPlatformFlowsAreCountedPerMinute) {
    const double minute = 28'333'334;  // 1 700 000 040 s
    // Ten seconds into the minute, so that the event's date can be told apart from the time of the
    // flows.
    clock.setCurrentDate(Date::fromSecondsSince1970(minute * 60 + 10));
    startWith(makeEnvelope(7));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(flow(platformTool), NewFlowVerdict::allow);
    clock.advance(5s, loop);
    EXPECT_TRUE(app->batches().empty());  // the first flows of a minute produce nothing yet

    // A flow in the next minute closes the one before. This fourth flow belongs to the new minute,
    // so the event reports 3.
    clock.setCurrentDate(Date::fromSecondsSince1970((minute + 1) * 60 + 2));
    EXPECT_EQ(flow(platformTool), NewFlowVerdict::allow);
    const auto events = flushed();
    ASSERT_EQ(events.size(), 1u);
    // One event stands for the whole minute. It is dated at the minute's beginning and marked as
    // trusted platform code, and it has no port or direction, since it sums up several flows.
    const ActivityEvent expected(Date::fromSecondsSince1970(minute * 60), ActivityEvent::Kind::network, "/usr/bin/curl",
                                 std::nullopt, std::nullopt, "/usr/bin/curl", std::nullopt, std::nullopt,
                                 Outcome::allowed, PolicySource::global, std::nullopt, 3, true,
                                 std::string("/usr/bin/curl"), std::nullopt, {});
    EXPECT_EQ(events[0], expected);
}

TEST_F(FilterDataProviderTest, RepliesRacingTimeOutsOnAnotherThreadResumeEachFlowOnce) {
    startWith(makeEnvelope(7, NetworkVerdict::block));
    constexpr int flows = 200;
    // All 200 have to be paused for the race to mean anything, so the test stops if one is not.
    for (int i = 0; i < flows; ++i) ASSERT_EQ(flow(askingApp), NewFlowVerdict::pause);
    ASSERT_EQ(app->requests().size(), static_cast<std::size_t>(flows));

    // The application answers from its own thread while the time-outs fire here.
    std::thread replies([this] {
        for (int i = 0; i < flows; ++i) app->answer(static_cast<std::size_t>(i), verdictReply("allow"));
    });
    // The time-outs all fall due in this call while the other thread is answering, so for each
    // flow either side may come first.
    clock.advance(15s, loop);
    replies.join();
    // An answer may have queued its job after the clock stopped moving. Joining first makes sure
    // that the last of them is in the loop before it is drained.
    loop.runUntilIdle();

    EXPECT_EQ(source->pausedCount(), 0u);
    EXPECT_EQ(source->strayResumes(), 0u);
    EXPECT_EQ(provider->pausedFlowCount(), 0u);
    // Which verdict a flow got depends on the race, so only its presence is checked.
    for (std::uint64_t id = 1; id <= flows; ++id) EXPECT_TRUE(source->finalVerdict(id)) << id;
}

// The names an address had: a block rule matching any of them blocks the flow, whichever name is the
// newest (an alias answered for a blocked domain's address lifts nothing); an allow rule counts for the
// program's own name only; an address that may have lost its name gets the fallback when it has none.
TEST_F(FilterDataProviderTest, AnyBlockedNameOfTheAddressBlocksAndAnUncertainUnnamedAddressGetsTheFallback) {
    NetworkRule blocked(Uuid::random(), HostMatcher::domain(*DomainName::parse("blocked.test"), false), PortMatcher::any(),
                        NetworkProtocol::any, NetworkDirection::any);
    const PolicyCatalog catalog(GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {}, {std::move(blocked)}),
                                             GlobalFilePolicy{FileAccessGrant::fullAccess, {}}, ChildProcessPolicy::followParent),
                                {}, ForcedPolicy::none(), {});
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    startWith(SnapshotEnvelope(compiler.compile(catalog, 9, Date::fromSecondsSince1970(1'750'000'000)),
                               EnforcementSettings(15, NetworkVerdict::block, true, {}, true)));
    struct Case {
        const char* what;
        std::optional<std::string> name;
        std::vector<std::string> others;
        bool uncertain;
        NewFlowVerdict verdict;
    };
    // In the second case the newest name matches nothing and an older one matches the block, which
    // is enough for a drop. The uncertain flag matters only without a name: the unnamed address
    // gets the fallback block, while the named one is allowed by its name.
    const Case cases[] = {
        {"the blocked name itself", "blocked.test", {}, false, NewFlowVerdict::drop},
        {"an alias answered last for the blocked name's address", "alias.test", {"blocked.test"}, false, NewFlowVerdict::drop},
        {"names that match no rule", "alias.test", {"other.test"}, false, NewFlowVerdict::allow},
        {"an unnamed address that may have lost its name", std::nullopt, {}, true, NewFlowVerdict::drop},
        {"an unnamed address nothing was lost for", std::nullopt, {}, false, NewFlowVerdict::allow},
        {"a named address stays decided by its names", "other.test", {}, true, NewFlowVerdict::allow},
    };
    for (const auto& c : cases) {
        // The unknown tool has no policy of its own, so the global rule and the fallback alone
        // decide.
        FilterFlow flow = tcpFlow(nextFlow++, tokenOf(unknownTool), c.name);
        flow.otherHostnames = c.others;
        flow.hostnameUncertain = c.uncertain;
        EXPECT_EQ(source->deliver(flow), c.verdict) << c.what;
        // Several names, or one that may be missing, are never settled by the addresses alone.
        if (!c.others.empty() || (c.uncertain && !c.name)) {
            EXPECT_EQ(provider->decideByAddress(flow), std::nullopt) << c.what;
        }
    }
}

// A rule for inbound connections matches the flows the packet queue hands over as arriving, and only
// those; they are recorded with their direction.
TEST_F(FilterDataProviderTest, AnInboundRuleDecidesArrivingFlowsOnly) {
    // Host, port and protocol are all open, so the direction is the only thing that can keep a
    // flow from matching.
    NetworkRule inbound(Uuid::random(), HostMatcher::any(), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::inbound);
    const PolicyCatalog catalog(GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {}, {std::move(inbound)}),
                                             GlobalFilePolicy{FileAccessGrant::fullAccess, {}}, ChildProcessPolicy::followParent),
                                {}, ForcedPolicy::none(), {});
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    startWith(SnapshotEnvelope(compiler.compile(catalog, 9, Date::fromSecondsSince1970(1'750'000'000)),
                               EnforcementSettings(15, NetworkVerdict::block, true, {}, true)));
    FilterFlow arriving = tcpFlow(nextFlow++, tokenOf(unknownTool));
    // Flows made by tcpFlow are outbound unless changed. The second flow below keeps that default
    // and is allowed, though it has the same owner and the same address.
    arriving.direction = FlowDirection::inbound;
    EXPECT_EQ(source->deliver(arriving), NewFlowVerdict::drop);
    EXPECT_EQ(source->deliver(tcpFlow(nextFlow++, tokenOf(unknownTool))), NewFlowVerdict::allow);
    const auto events = flushed();
    // The events come in the order of delivery, so the first belongs to the arriving flow and the
    // second to the outgoing one.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].outcome(), Outcome::blocked);
    EXPECT_EQ(events[1].outcome(), Outcome::allowed);
}

}  // namespace
}  // namespace harrowmet
