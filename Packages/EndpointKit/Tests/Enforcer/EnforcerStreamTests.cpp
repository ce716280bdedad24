/*
 * Checks that an authorisation event gets exactly one answer under strain: a flood beyond the
 * inbox limit, a failing lookup, an activity sink that throws, and the enforcer's destruction with
 * events still open. source.auth() and source.notify() deliver without running the loop, so a test
 * can pile messages up and run the executor later, while send() lets the loop act before it
 * returns. Settings and paths are mostly chosen so that the rules and the fallback give different
 * verdicts, which shows who answered.
 */
#include "EnforcerTestSupport.h"

namespace harrowmet::testing {
namespace {

using Ops = FileOperationSet;

// Counts messages, not occurrences: one that holds the text twice counts once.
std::size_t countContaining(const std::vector<std::string>& messages, const std::string& part) {
    std::size_t count = 0;
    for (const std::string& m : messages) count += m.find(part) != std::string::npos ? 1 : 0;
    return count;
}

TEST_F(EnforcerTest, ABurstAboveTheHighWaterMarkIsAnsweredExactlyOnce) {
    // At most 1000 authorisation events may wait. Notifications have their own limit of eight
    // times that, 8000.
    makeEnforcer(EndpointEnforcer::Options{1000, 256});
    SettingsShape shape;
    shape.fallback = NetworkVerdict::allow;
    update(makeEnvelope(1, shape));
    source.running = {editor};
    start();
    constexpr std::uint64_t burst = 100'000;
    const Instant deadline = clock.now() + 60s;
    // The executor does not run during this loop, so nothing leaves the inbox by being decided and
    // the totals after it are exact.
    for (std::uint64_t id = 1; id <= burst; ++id) {
        // Opens of a refused folder: a decided event is denied, one answered by the fallback is allowed.
        source.auth(id, openOf(editor, "/blocked/f", Ops::read), deadline);
        if (id % 10 == 0) source.notify(EndpointNotification{EndpointNotification::Fork{editor.processID(), 5000}});
        if (id % 1000 == 0) {
            ASSERT_LE(enforcer->waitingMessages(), 1000u + 8000u) << "the inbox stays bounded";
        }
    }
    // The oldest events give way: 100,000 less the 1000 that fit makes 99,000 fallback answers.
    // One fork per ten events makes 10,000 notifications, of which 8000 fit and 2000 are dropped;
    // those need no answer.
    EXPECT_EQ(enforcer->overflowAnswered(), burst - 1000);
    EXPECT_EQ(enforcer->droppedNotifications(), burst / 10 - 8000);
    executor.runUntilIdle();
    EXPECT_EQ(enforcer->waitingMessages(), 0u);
    EXPECT_EQ(source.answeredEvents(), burst);
    EXPECT_EQ(source.repeatedAnswers(), 0u);
    EXPECT_EQ(source.answer(1), EndpointVerdict::allow()) << "the oldest took the fallback";
    EXPECT_EQ(source.answer(burst), EndpointVerdict::deny()) << "the newest were decided";
    EXPECT_EQ(fileRecords().size(), 1000u) << "only decided events are reported";
    EXPECT_EQ(countContaining(logSink->messages(), "with the fallback because too many were waiting"), 1u);

    // More overflow within the minute is logged once the minute is over, not at once.
    for (std::uint64_t id = burst + 1; id <= burst + 1500; ++id) source.auth(id, openOf(editor, "/blocked/f", Ops::read), deadline);
    executor.runUntilIdle();
    EXPECT_EQ(countContaining(logSink->messages(), "too many were waiting"), 1u);
    advance(60s);
    const auto messages = logSink->messages();
    EXPECT_EQ(countContaining(messages, "too many were waiting"), 2u);
    // The inbox was empty before the second wave, so 1500 events overflow it by 500. The late line
    // counts those alone, not the 99,000 of the burst again.
    EXPECT_EQ(countContaining(messages, "Answered 500 authorisation events"), 1u);
    EXPECT_EQ(source.answeredEvents(), burst + 1500);
}

TEST_F(EnforcerTest, OverflowFallbackFollowsTheRequestKindAndSettings) {
    struct Case {
        const char* name;
        std::optional<SettingsShape> settings;
        EndpointVerdict launch;
        EndpointVerdict file;
    };
    SettingsShape block, allow, ask, off;
    allow.fallback = NetworkVerdict::allow;
    ask.fallback = NetworkVerdict::ask;
    off.enforcing = false;
    // Without settings, or with enforcement off, both kinds pass. A fallback of ask splits them: a
    // launch is allowed, a file operation refused.
    const Case cases[] = {
        {"no envelope", std::nullopt, EndpointVerdict::allow(), EndpointVerdict::allow()},
        {"enforcement off", off, EndpointVerdict::allow(), EndpointVerdict::allow()},
        {"fallback block", block, EndpointVerdict::deny(), EndpointVerdict::deny()},
        {"fallback allow", allow, EndpointVerdict::allow(), EndpointVerdict::allow()},
        {"fallback ask", ask, EndpointVerdict::allow(), EndpointVerdict::deny()},
    };
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        makeEnforcer(EndpointEnforcer::Options{1, 256});
        if (c.settings) update(makeEnvelope(1, *c.settings));
        start();
        // With room for one event, the second pushes out the first and the third pushes out the
        // second. So the launch and the first delete take the fallback, and the last delete is
        // left for the loop.
        source.auth(++id, execOf(proc(901, "/usr/bin/x"), 1), clock.now() + 60s);
        source.auth(++id, deleteOf(editor, "/tmp/x"), clock.now() + 60s);
        source.auth(++id, deleteOf(editor, "/tmp/y"), clock.now() + 60s);
        // Read before the executor runs, because overflow is answered during delivery. In the
        // first case the ids are 1 for the launch, 2 for the first delete and 3 for the one still
        // waiting.
        EXPECT_EQ(source.answer(id - 2), c.launch) << c.name;
        EXPECT_EQ(source.answer(id - 1), c.file) << c.name;
        executor.runUntilIdle();
        EXPECT_EQ(source.answerCount(id), 1u) << c.name;
        enforcer.reset();
        executor.runUntilIdle();
    }
}

TEST_F(EnforcerTest, AFailureWhileDecidingIsAnsweredWithTheFallbackAndLogged) {
    update(makeEnvelope(1));
    start();
    source.failLookups = true;  // the parent of this launch must be looked up
    send(1, execOf(proc(901, "/usr/bin/x"), 4242));
    // A parent that is merely unknown falls to the default policy, which allows the launch. The
    // deny here is the fallback, block, taken because the lookup failed.
    EXPECT_EQ(source.answer(1), EndpointVerdict::deny());
    EXPECT_EQ(source.answerCount(1), 1u);
    EXPECT_EQ(countContaining(logSink->messages(), "Deciding an authorisation event failed; answered with the fallback"), 1u);

    source.failLookups = false;
    send(2, deleteOf(editor, "/tmp/x"));
    EXPECT_EQ(source.answer(2), EndpointVerdict::allow()) << "the loop goes on";
}

TEST_F(EnforcerTest, AFailingActivitySinkNeitherRepeatsNorLosesTheAnswer) {
    enforcer = std::make_unique<EndpointEnforcer>(source, executor, clock, nullptr, nullptr,
                                                  [](const EndpointActivityRecord&) { throw std::runtime_error("full"); });
    update(makeEnvelope(1));
    source.running = {editor};
    start();
    send(1, deleteOf(editor, "/blocked/x"));
    send(2, deleteOf(editor, "/tmp/x"));
    // A throwing sink must not count as a failed decision, or the event would be answered a second
    // time with the fallback.
    EXPECT_EQ(source.answer(1), EndpointVerdict::deny());
    EXPECT_EQ(source.answer(2), EndpointVerdict::allow());
    EXPECT_EQ(source.repeatedAnswers(), 0u);
    EXPECT_EQ(countContaining(logSink->messages(), "Activity record not delivered"), 2u);
}

TEST_F(EnforcerTest, EventsLeftWaitingWhenTheEnforcerGoesAreAnswered) {
    update(makeEnvelope(1));
    source.running = {editor, launcher};
    start();
    send(10, deleteOf(editor, "/secret/x"));
    send(11, execOf(proc(901, "/usr/bin/unknown"), launcher.processID()));
    EXPECT_EQ(fileAsks.size(), 1u);
    EXPECT_EQ(launchAsks.size(), 1u);
    // Delivered without running the executor, so this event is still in the inbox when the
    // enforcer is destroyed, while 10 and 11 are waiting for replies.
    source.auth(1, deleteOf(editor, "/tmp/x"), clock.now() + 60s);
    enforcer.reset();
    // The executor has not run since the reset, so destruction itself has to answer the waiting
    // event and both asked ones.
    EXPECT_EQ(source.answerCount(1), 1u);
    EXPECT_EQ(source.answer(10), EndpointVerdict::deny()) << "asked events get the fallback";
    EXPECT_EQ(source.answer(11), EndpointVerdict::deny());
    // An event that arrives after the enforcer has gone still needs its one answer, and gets it
    // during delivery.
    source.auth(2, deleteOf(editor, "/tmp/x"), clock.now() + 60s);
    EXPECT_EQ(source.answerCount(2), 1u);
    // Lets leftover tasks and ask timers run out; none of them may add a second answer.
    executor.runUntilIdle();
    clock.runUntilIdle(executor);
    for (std::uint64_t id : {1, 2, 10, 11}) EXPECT_EQ(source.answerCount(id), 1u) << id;
}

}  // namespace
}  // namespace harrowmet::testing
