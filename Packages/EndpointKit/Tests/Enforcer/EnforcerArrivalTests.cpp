// Plain opens decided on arrival, on the source's thread, against what the enforcer's executor decides.

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "EnforcerTestSupport.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"

namespace harrowmet::testing {
namespace {

using Ops = FileOperationSet;
using Notification = EndpointNotification;

class ArrivalTest : public EnforcerTest {
protected:
    void SetUp() override {
        EnforcerTest::SetUp();
        source.running = {editor, plainTool, trusted, platformTool};
    }
    void begin(bool onArrival, SettingsShape shape = {}, FileAccessGrant globalDefault = FileAccessGrant::fullAccess) {
        EndpointEnforcer::Options options;
        options.decidesOpensOnArrival = onArrival;
        makeEnforcer(options);
        update(makeEnvelope(1, shape, globalDefault));
        start();
    }
    /// Hands the event on without running the executor: answered now only when decided on arrival.
    bool decidedOnArrival(std::uint64_t id, EndpointAuthRequest request) {
        source.auth(id, std::move(request), clock.now() + 60s);
        return source.answer(id).has_value();
    }
    /// An open the enforcer decides on its executor (or asks about), which leaves the process's
    /// attribution behind.
    void prime(std::uint64_t id, const ProcessIdentity& process) {
        EXPECT_FALSE(decidedOnArrival(id, openOf(process, "/etc/prime", Ops::read)));
        executor.runUntilIdle();
    }
};

// The same open, decided by the executor alone and by the arrival path after a first open of the process.
TEST_F(ArrivalTest, DecidedOnArrivalExactlyAsTheExecutorDecides) {
    struct Case {
        const char* name;
        ProcessIdentity process;
        std::string path;
        Ops operations;
        FileAccessGrant globalDefault;
        bool onArrival;  // otherwise it is left to the enforcer
    };
    const Case cases[] = {
        {"allowed by the app's default", editor, "/etc/file", Ops::read | Ops::modify, FileAccessGrant::fullAccess, true},
        {"denied by the app's rule", editor, "/blocked/b", Ops::read, FileAccessGrant::fullAccess, true},
        {"partly allowed", editor, "/mixed/m", Ops::read | Ops::modify, FileAccessGrant::fullAccess, true},
        {"open of nothing", editor, "/blocked/b", Ops::none, FileAccessGrant::fullAccess, true},
        {"allowed part of a rule that asks the rest", editor, "/docs/a.txt", Ops::read, FileAccessGrant::fullAccess, true},
        {"asks part", editor, "/docs/a.txt", Ops::read | Ops::modify, FileAccessGrant::fullAccess, false},
        {"asks all", editor, "/secret/s", Ops::read, FileAccessGrant::fullAccess, false},
        {"default policy allows", plainTool, "/etc/file", Ops::read | Ops::create, FileAccessGrant::fullAccess, true},
        {"default policy read-only", plainTool, "/etc/file", Ops::read | Ops::modify, FileAccessGrant::readOnly, true},
        {"default policy denies", plainTool, "/etc/file", Ops::read, FileAccessGrant::noAccess, true},
        {"default policy asks", plainTool, "/etc/file", Ops::read, FileAccessGrant::ask, false},
        {"trusted app", trusted, "/etc/file", Ops::read, FileAccessGrant::noAccess, false},
        {"trusted platform code", platformTool, "/etc/file", Ops::read, FileAccessGrant::noAccess, false},
    };
    std::uint64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EndpointAuthRequest request = openOf(c.process, c.path, c.operations);

        // The executor's own answer and record, with nothing decided on arrival.
        begin(false, {}, c.globalDefault);
        send(id++, openOf(c.process, "/etc/prime", Ops::read));
        records.clear();
        const std::uint64_t reference = id++;
        send(reference, request);
        const std::optional<EndpointVerdict> expected = source.answer(reference);
        const std::vector<EndpointActivityRecord> expectedRecords = records;

        begin(true, {}, c.globalDefault);
        prime(id++, c.process);
        records.clear();
        const std::uint64_t fast = id++;
        EXPECT_EQ(decidedOnArrival(fast, request), c.onArrival);
        if (c.onArrival) {
            EXPECT_EQ(source.answer(fast), expected);
            EXPECT_TRUE(records.empty()) << "the record waits for the executor";
            advance(EndpointEnforcer::arrivalReportDelay);
            EXPECT_EQ(records, expectedRecords);
            ASSERT_EQ(records.size(), 1u);
        }
        fileAsks.clear();
    }
}

TEST_F(ArrivalTest, RecordsReachTheSinkInArrivalOrderOnTheExecutor) {
    begin(true);
    prime(1, editor);
    records.clear();
    const std::vector<std::string> paths = {"/etc/a", "/blocked/b", "/mixed/c", "/etc/d"};
    std::uint64_t id = 2;
    for (const std::string& path : paths) EXPECT_TRUE(decidedOnArrival(id++, openOf(editor, path, Ops::read)));
    executor.runUntilIdle();
    EXPECT_TRUE(records.empty()) << "they gather for a moment";
    advance(EndpointEnforcer::arrivalReportDelay - 1ms);
    EXPECT_TRUE(records.empty());
    advance(1ms);
    const auto files = fileRecords();
    ASSERT_EQ(files.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(files[i].path, FilePath(paths[i]));
        EXPECT_EQ(files[i].process, editor);
        EXPECT_EQ(files[i].governingApp, editorApp);
    }
    EXPECT_EQ(files[1].verdict, EndpointVerdict::deny());
    EXPECT_EQ(source.repeatedAnswers(), 0u);

    // An event the enforcer takes brings them along before its own record.
    records.clear();
    EXPECT_TRUE(decidedOnArrival(10, openOf(editor, "/etc/e", Ops::read)));
    send(11, deleteOf(editor, "/etc/f"));
    ASSERT_EQ(fileRecords().size(), 2u);
    EXPECT_EQ(fileRecords()[0].path, FilePath("/etc/e"));
    EXPECT_EQ(fileRecords()[1].path, FilePath("/etc/f"));

    // A full batch is reported without waiting; what is left when the enforcer goes is reported then.
    records.clear();
    for (std::size_t i = 0; i < EndpointEnforcer::arrivalReportBatch; ++i)
        EXPECT_TRUE(decidedOnArrival(100 + i, openOf(editor, "/etc/g", Ops::read)));
    executor.runUntilIdle();
    EXPECT_EQ(records.size(), EndpointEnforcer::arrivalReportBatch);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(decidedOnArrival(5000 + i, openOf(editor, "/etc/g", Ops::read)));
    executor.runUntilIdle();
    EXPECT_EQ(records.size(), EndpointEnforcer::arrivalReportBatch);
    enforcer.reset();
    EXPECT_EQ(records.size(), EndpointEnforcer::arrivalReportBatch + 3);
}

// Opens decided on arrival on the source's thread while the enforcer goes: every one answered on arrival
// is recorded, none lost between its decision and its record.
TEST_F(ArrivalTest, AnOpenDecidedOnArrivalWhileTheEnforcerGoesIsStillRecorded) {
    constexpr std::uint64_t opens = 40;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        begin(true);
        const std::uint64_t first = 1000 + static_cast<std::uint64_t>(round) * (opens + 1);
        prime(first - 1, editor);
        records.clear();
        const Instant deadline = clock.now() + 60s;
        std::atomic<bool> started{false};
        std::thread opener([&] {
            started = true;
            for (std::uint64_t id = first; id < first + opens; ++id)
                source.auth(id, openOf(editor, "/etc/a", Ops::read), deadline);
        });
        while (!started) std::this_thread::yield();
        enforcer.reset();
        opener.join();
        executor.runUntilIdle();
        // Decided on arrival: allowed by the editor's default. What found the enforcer gone got the
        // fallback (block: denied) and has no record, as it was never decided.
        std::size_t allowed = 0;
        for (std::uint64_t id = first; id < first + opens; ++id) {
            ASSERT_TRUE(source.answer(id).has_value()) << id;
            if (*source.answer(id) == EndpointVerdict::allow()) ++allowed;
        }
        std::size_t recorded = 0;
        for (const auto& record : fileRecords()) recorded += record.path == FilePath("/etc/a") ? 1 : 0;
        ASSERT_EQ(recorded, allowed);
    }
}

TEST_F(ArrivalTest, DeclinedWithoutSnapshotOrEnforcementOrWhenTurnedOff) {
    {
        SCOPED_TRACE("no snapshot");
        EndpointEnforcer::Options options;
        makeEnforcer(options);
        start();
        send(1, openOf(editor, "/etc/a", Ops::read));
        EXPECT_FALSE(decidedOnArrival(2, openOf(editor, "/etc/a", Ops::read)));
        executor.runUntilIdle();
        EXPECT_EQ(source.answer(2), EndpointVerdict::allow());
        EXPECT_TRUE(records.empty());
    }
    {
        SCOPED_TRACE("enforcement off");
        SettingsShape shape;
        shape.enforcing = false;
        begin(true, shape);
        send(3, openOf(editor, "/etc/a", Ops::read));
        EXPECT_FALSE(decidedOnArrival(4, openOf(editor, "/blocked/a", Ops::read)));
        executor.runUntilIdle();
        EXPECT_EQ(source.answer(4), EndpointVerdict::allow());
    }
    {
        SCOPED_TRACE("turned off");
        begin(false);
        send(5, openOf(editor, "/etc/a", Ops::read));
        EXPECT_FALSE(decidedOnArrival(6, openOf(editor, "/etc/a", Ops::read)));
        EXPECT_EQ(enforcer->fastDecider(), nullptr);
    }
}

TEST_F(ArrivalTest, RememberedAnswersAreLeftToTheEnforcer) {
    begin(true);
    send(1, openOf(editor, "/secret/a", Ops::read));
    ASSERT_EQ(fileAsks.size(), 1u);
    fileAsks[0].reply.resolve(NetworkVerdict::allow);
    executor.runUntilIdle();
    EXPECT_EQ(enforcer->fileAnswerMemoryCount(), 1u);
    EXPECT_EQ(enforcer->fastDecider()->cachedCount(), 1u);
    // The memory would settle it without asking, but only the enforcer holds the memory.
    EXPECT_FALSE(decidedOnArrival(2, openOf(editor, "/secret/b", Ops::read)));
    executor.runUntilIdle();
    EXPECT_EQ(source.answer(2), EndpointVerdict::allow());
    EXPECT_EQ(fileAsks.size(), 1u);
}

// News of a process an attribution rests on (the process, an ancestor, the one where its ancestry stops,
// the one responsible for it) sends its next open to the enforcer; news of any other process, which a busy machine brings all the
// time, leaves it decided on arrival.
TEST_F(ArrivalTest, ProcessNewsSendsTheOpenToTheEnforcerOnlyWhenTheAttributionRestsOnIt) {
    // A helper the editor started: it rests on itself (901), the editor (100) and pid 1, where the tree
    // ends.
    const ProcessIdentity helper = proc(901, "/usr/lib/editor/helper", std::nullopt, editor.processID());
    // A service started on the launcher's behalf: it rests on the launcher (200) too.
    const ProcessIdentity served(902, 1, FilePath("/usr/libexec/served"), std::nullopt, std::nullopt, std::nullopt, false,
                                 CodeIdentity::unknown, std::nullopt, launcher.processID(), std::nullopt);
    struct Case {
        const char* name;
        ProcessIdentity opener;
        Notification notification;
        bool stillOnArrival;
    };
    const Case cases[] = {
        {"the opener execs", editor, Notification{Notification::Exec{proc(100, "/usr/bin/other")}}, false},
        {"the opener exits", editor, Notification{Notification::Exit{100}}, false},
        {"where its ancestry stops appears", editor, Notification{Notification::Exec{proc(1, "/sbin/init", std::nullopt, 0)}},
         false},
        {"its parent exits", helper, Notification{Notification::Exit{editor.processID()}}, false},
        {"its parent execs", helper, Notification{Notification::Exec{proc(100, "/usr/bin/other")}}, false},
        {"the process responsible for it execs", served, Notification{Notification::Exec{proc(200, "/usr/bin/other")}},
         false},
        {"a fork of another process", editor, Notification{Notification::Fork{1, 4242}}, true},
        {"its parent forks another child", helper, Notification{Notification::Fork{editor.processID(), 4242}}, true},
        {"another process exits", editor, Notification{Notification::Exit{plainTool.processID()}}, true},
    };
    std::uint64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        begin(true);
        prime(id++, c.opener);
        EXPECT_TRUE(decidedOnArrival(id++, openOf(c.opener, "/blocked/a", Ops::read)));
        source.notify(c.notification);
        EXPECT_EQ(decidedOnArrival(id++, openOf(c.opener, "/blocked/a", Ops::read)), c.stillOnArrival);
        executor.runUntilIdle();
        EXPECT_EQ(source.answerCount(id - 1), 1u);
    }
}

// Notifications the source hands on with more to follow leave the executor asleep; the last message of
// the run wakes it once, whichever way that message goes, so the news never wait for a later event.
TEST_F(ArrivalTest, ARunOfNotificationsWakesTheExecutorOnceAtItsEnd) {
    enum class End { notification, openDecidedOnArrival, eventForTheExecutor };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"a last notification", End::notification},
        {"an open decided on arrival", End::openDecidedOnArrival},
        {"an event the executor decides", End::eventForTheExecutor},
    };
    std::uint64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        begin(true);
        prime(id++, editor);
        for (const Notification& news : {Notification{Notification::Fork{plainTool.processID(), 4242}},
                                         Notification{Notification::Exit{4242}}})
            source.push(EndpointMessage{EndpointMessage::Notify{news}, true});
        EXPECT_EQ(executor.pendingCount(), 0u);
        EXPECT_EQ(enforcer->waitingMessages(), 2u);
        switch (c.end) {
            case End::notification: source.notify(Notification{Notification::Fork{plainTool.processID(), 4243}}); break;
            case End::openDecidedOnArrival:
                EXPECT_TRUE(decidedOnArrival(id++, openOf(editor, "/blocked/a", Ops::read)));
                break;
            case End::eventForTheExecutor:
                EXPECT_FALSE(decidedOnArrival(id++, openOf(editor, "/secret/s", Ops::read)));
                break;
        }
        executor.runUntilIdle();
        EXPECT_EQ(enforcer->waitingMessages(), 0u);
    }
}

TEST_F(ArrivalTest, AnAttributionMadeForAnEventOlderThanTheNewsItRestsOnIsNotKept) {
    begin(true);
    // The open waits in the inbox while news of the process where the editor's ancestry stops arrives:
    // the enforcer attributes it afterwards, but for the tree as it was when the open arrived.
    source.auth(1, openOf(editor, "/etc/a", Ops::read), clock.now() + 60s);
    source.notify(Notification{Notification::Exec{proc(1, "/sbin/init", std::nullopt, 0)}});
    executor.runUntilIdle();
    EXPECT_EQ(source.answer(1), EndpointVerdict::allow());
    EXPECT_EQ(enforcer->fastDecider()->cachedCount(), 0u);
    EXPECT_FALSE(decidedOnArrival(2, openOf(editor, "/etc/a", Ops::read)));
    executor.runUntilIdle();
    EXPECT_TRUE(decidedOnArrival(3, openOf(editor, "/etc/a", Ops::read)));

    // News of a process it does not rest on, meanwhile, leaves the attribution to be kept.
    begin(true);
    source.auth(4, openOf(editor, "/etc/a", Ops::read), clock.now() + 60s);
    source.notify(Notification{Notification::Fork{editor.processID(), 4242}});
    executor.runUntilIdle();
    EXPECT_EQ(enforcer->fastDecider()->cachedCount(), 1u);
    EXPECT_TRUE(decidedOnArrival(5, openOf(editor, "/etc/a", Ops::read)));
}

TEST_F(ArrivalTest, ASnapshotUpdateForgetsEveryAttribution) {
    begin(true);
    prime(1, editor);
    EXPECT_TRUE(decidedOnArrival(2, openOf(editor, "/etc/a", Ops::read)));
    EXPECT_EQ(source.answer(2), EndpointVerdict::allow());
    // The editor's own policy is unchanged, yet its attribution is made anew for the new snapshot.
    update(makeEnvelope(2, {}, FileAccessGrant::noAccess));
    EXPECT_EQ(enforcer->fastDecider()->cachedCount(), 0u);
    EXPECT_FALSE(decidedOnArrival(3, openOf(editor, "/etc/a", Ops::read)));
    executor.runUntilIdle();
    EXPECT_TRUE(decidedOnArrival(4, openOf(editor, "/etc/a", Ops::read)));
    // An older envelope changes nothing.
    update(makeEnvelope(1));
    EXPECT_TRUE(decidedOnArrival(5, openOf(editor, "/etc/a", Ops::read)));
}

TEST_F(ArrivalTest, AnotherIdentityUnderTheSamePidIsLeftToTheEnforcer) {
    begin(true);
    prime(1, editor);
    const ProcessIdentity other = proc(editor.processID(), "/usr/bin/other");
    EXPECT_FALSE(decidedOnArrival(2, openOf(other, "/blocked/a", Ops::read)));
    executor.runUntilIdle();
    EXPECT_EQ(source.answerCount(2), 1u);
    ASSERT_FALSE(fileRecords().empty());
    EXPECT_EQ(fileRecords().back().process, other);
}

TEST_F(ArrivalTest, WhileMoreWaitsAtTheSourceTheExecutorDecides) {
    begin(true);
    prime(1, editor);
    source.moreWaiting = true;
    EXPECT_FALSE(decidedOnArrival(2, openOf(editor, "/blocked/a", Ops::read)));
    executor.runUntilIdle();
    EXPECT_EQ(source.answer(2), EndpointVerdict::deny());
    source.moreWaiting = false;
    EXPECT_TRUE(decidedOnArrival(3, openOf(editor, "/blocked/a", Ops::read)));
    EXPECT_EQ(source.answer(3), EndpointVerdict::deny());
}

TEST_F(ArrivalTest, OnlyPlainOpensAreDecidedOnArrival) {
    begin(true);
    prime(1, editor);
    EXPECT_FALSE(decidedOnArrival(2, deleteOf(editor, "/blocked/a")));
    EXPECT_FALSE(decidedOnArrival(3, execOf(proc(900, "/usr/bin/x", std::nullopt, editor.processID()), editor.processID())));
    executor.runUntilIdle();
    EXPECT_EQ(source.answer(2), EndpointVerdict::deny());
}

TEST_F(ArrivalTest, AfterTheEnforcerWentEventsGetTheFallback) {
    begin(true);
    prime(1, editor);
    enforcer.reset();
    source.auth(2, openOf(editor, "/etc/a", Ops::read), clock.now() + 60s);
    EXPECT_EQ(source.answer(2), EndpointVerdict::deny()) << "the block fallback, not the policy's allow";
    executor.runUntilIdle();
}

TEST(EndpointFastDecider, FillsAreRefusedForAnotherSnapshotOrAMovedGenerationAndTheCacheIsBounded) {
    EndpointFastDecider decider(2);
    const auto envelope = std::make_shared<const SnapshotEnvelope>(makeEnvelope(3));
    ProcessTree tree;
    for (const ProcessIdentity& process : {editor, proc(1, "/a"), proc(2, "/b"), proc(3, "/c")}) tree.recordExec(process);
    const auto attributed = [&](const ProcessIdentity& process, std::uint64_t version) {
        auto attribution = ProcessPolicyResolver::attribution(process.processID(), tree, envelope->snapshot);
        return std::make_shared<const EndpointFastDecider::Attributed>(EndpointFastDecider::Attributed{
            process, attribution, EndpointEnforcer::applicationKey(attribution, process), Lineage(attribution), version,
            ProcessPolicyResolver::attributionRestsOn(process.processID(), tree)});
    };
    EXPECT_FALSE(decider.fill(decider.generation(), attributed(editor, 3))) << "no snapshot yet";
    decider.setEnvelope(envelope);
    EXPECT_FALSE(decider.fill(decider.generation(), attributed(editor, 2)));
    const std::uint64_t before = decider.generation();
    decider.advance();
    EXPECT_FALSE(decider.fill(before, attributed(editor, 3)));
    EXPECT_TRUE(decider.fill(decider.generation(), attributed(proc(1, "/a"), 3)));
    EXPECT_TRUE(decider.fill(decider.generation(), attributed(proc(2, "/b"), 3)));
    EXPECT_EQ(decider.cachedCount(), 2u);
    EXPECT_TRUE(decider.fill(decider.generation(), attributed(proc(3, "/c"), 3)));
    EXPECT_EQ(decider.cachedCount(), 1u) << "full: started again";
    decider.setEnvelope(nullptr);
    EXPECT_EQ(decider.cachedCount(), 0u);
}

TEST(EndpointFastDecider, NewsForgetsWhatRestsOnItAndRefusesFillsHandedOnBeforeIt) {
    EndpointFastDecider decider;
    const auto envelope = std::make_shared<const SnapshotEnvelope>(makeEnvelope(3));
    decider.setEnvelope(envelope);
    ProcessTree tree;
    const ProcessIdentity parent = proc(50, "/usr/bin/shell");
    const ProcessIdentity child = proc(51, "/usr/bin/tool", std::nullopt, 50);
    const ProcessIdentity other = proc(60, "/usr/bin/other");
    for (const ProcessIdentity& process : {parent, child, other}) tree.recordExec(process);
    const auto attributed = [&](const ProcessIdentity& process) {
        auto attribution = ProcessPolicyResolver::attribution(process.processID(), tree, envelope->snapshot);
        return std::make_shared<const EndpointFastDecider::Attributed>(EndpointFastDecider::Attributed{
            process, attribution, EndpointEnforcer::applicationKey(attribution, process), Lineage(attribution), 3,
            ProcessPolicyResolver::attributionRestsOn(process.processID(), tree)});
    };
    EXPECT_EQ(attributed(child)->restsOn, (std::vector<std::int32_t>{1, 50, 51}));

    // Handed on before news of its parent: refused. Before news of another process: kept.
    const std::uint64_t handedOn = decider.generation();
    decider.advance(parent.processID());
    EXPECT_FALSE(decider.fill(handedOn, attributed(child)));
    const std::uint64_t later = decider.generation();
    decider.advance(4242);
    EXPECT_TRUE(decider.fill(later, attributed(child)));
    EXPECT_TRUE(decider.fill(later, attributed(other)));
    EXPECT_EQ(decider.cachedCount(), 2u);

    // News of the parent forgets the child only; news of the first process, both.
    decider.advance(parent.processID());
    EXPECT_EQ(decider.cachedCount(), 1u);
    EXPECT_TRUE(decider.fill(decider.generation(), attributed(child)));
    decider.advance(1);
    EXPECT_EQ(decider.cachedCount(), 0u);

    // Past the news it remembers, what was handed on before is refused whatever it rests on.
    const std::uint64_t old = decider.generation();
    for (std::int32_t pid = 10'000; pid < 10'000 + static_cast<std::int32_t>(EndpointFastDecider::newsMemory) + 1; ++pid)
        decider.advance(pid);
    EXPECT_FALSE(decider.wants(old, child, 3));
    EXPECT_FALSE(decider.fill(old, attributed(child)));
    EXPECT_TRUE(decider.fill(decider.generation(), attributed(child)));
}

// Real threads (meant for TSan too): opens and process news arrive on one thread while the executor
// decides, fills and takes snapshot updates on another.
TEST(EnforcerArrivalThreads, EveryOpenIsAnsweredOnceAndRecordedOnce) {
    CountingSource source;
    SystemClock clock;
    SerialQueue queue("enforcer-arrival-test");
    std::unique_ptr<EndpointEnforcer> enforcer;
    std::atomic<std::uint64_t> recorded{0};
    std::promise<void> made;
    queue.post([&] {
        enforcer = std::make_unique<EndpointEnforcer>(
            source, queue, clock, nullptr, nullptr, [&](const EndpointActivityRecord&) { ++recorded; },
            EndpointEnforcer::Options{});
        enforcer->update(makeEnvelope(1));
        spawn(queue, enforcer->run());
        made.set_value();
    });
    made.get_future().wait();
    ASSERT_TRUE(source.waitForStream());

    constexpr std::uint64_t count = 20'000;
    std::thread producer([&] {
        const Instant deadline = clock.now() + 60s;
        for (std::uint64_t id = 1; id <= count; ++id) {
            source.push(EndpointMessage{EndpointMessage::Auth{id, openOf(editor, "/mixed/x", Ops::read), deadline}});
            if (id % 97 == 0) {
                source.push(EndpointMessage{
                    EndpointMessage::Notify{Notification{Notification::Fork{editor.processID(), 5000}}}});
            }
            if (id % 5000 == 0) {
                queue.post([&enforcer, id] { enforcer->update(makeEnvelope(1 + id)); });
            }
        }
    });
    producer.join();
    EXPECT_TRUE(source.waitForAnswers(count));
    EXPECT_EQ(source.repeated(), 0u);

    std::promise<void> gone;
    queue.post([&] {
        EXPECT_EQ(enforcer->fastDecider()->droppedRecords(), 0u);
        enforcer.reset();
        // Whatever was still gathering is reported as the enforcer goes.
        EXPECT_EQ(recorded.load(), count);
        gone.set_value();
    });
    gone.get_future().wait();
}

}  // namespace
}  // namespace harrowmet::testing
