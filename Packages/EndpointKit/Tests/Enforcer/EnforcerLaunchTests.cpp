/*
 * Checks how the enforcer answers process launches: at once when the parent's policy allows or
 * blocks, by a question to the application when the policy says ask, and by the configured
 * fallback when no usable answer comes. A test starts the enforcer through begin(), feeds launches
 * in with send(), then reads the verdict from the source and the activity from the records.
 * Questions collect in launchAsks, where a test resolves them by hand. Time moves when the test
 * advances the clock, so budgets can be checked to the millisecond.
 */
#include "EnforcerTestSupport.h"

namespace harrowmet::testing {
namespace {

class LaunchTest : public EnforcerTest {
protected:
    void SetUp() override {
        EnforcerTest::SetUp();
        // The enforcer reads the running processes when it starts, so this list has to be filled
        // before begin(). Launches by these three are allowed, asked about and blocked, in that
        // order.
        source.running = {editor, launcher, blocker};
    }
    // The settings go in before the loop starts, so the first event is already judged by them. The
    // default shape has block as its fallback, which is why an asked launch left without an answer
    // is denied unless a test changes the shape.
    void begin(SettingsShape shape = {}) {
        update(makeEnvelope(1, shape));
        start();
    }
};

TEST_F(LaunchTest, AllowAndBlockAreAnsweredAtOnceAndReportedWithAttribution) {
    begin();
    const ProcessIdentity child = proc(901, "/usr/bin/child", std::nullopt, editor.processID());
    send(1, execOf(child, editor.processID()));
    send(2, execOf(proc(902, "/usr/bin/child"), blocker.processID()));
    EXPECT_EQ(source.answer(1), EndpointVerdict::allow());
    EXPECT_EQ(source.answer(2), EndpointVerdict::deny());
    const auto launches = execRecords();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].child, child);
    EXPECT_EQ(launches[0].parentApp, editorApp);
    EXPECT_EQ(launches[0].verdict, EndpointVerdict::allow());
    EXPECT_EQ(launches[0].lineage.chain.front(), editor.executablePath()) << "reported with the parent's lineage";
    EXPECT_EQ(launches[1].parentApp, blockerApp);
    EXPECT_EQ(launches[1].verdict, EndpointVerdict::deny());
    EXPECT_EQ(launches[1].source, PolicySource::app);
    EXPECT_TRUE(launchAsks.empty());
}

TEST_F(LaunchTest, AnUnknownParentIsDecidedByTheDefaultPolicy) {
    begin();
    // Pid 4242 is not among the running processes set up above, so the launch cannot be tied to an
    // application and its record names none.
    send(1, execOf(proc(901, "/usr/bin/child"), 4242));
    EXPECT_EQ(source.answer(1), EndpointVerdict::allow());
    ASSERT_EQ(execRecords().size(), 1u);
    EXPECT_EQ(execRecords()[0].parentApp, std::nullopt);
}

TEST_F(LaunchTest, AskAnsweredBlockAfterThreeSeconds) {
    SettingsShape shape;
    // With allow as the fallback, the deny expected for event 1 can come from the application's
    // answer alone.
    shape.fallback = NetworkVerdict::allow;
    begin(shape);
    const ProcessIdentity child = proc(901, "/usr/bin/unknown");
    send(1, execOf(child, launcher.processID()), 30s);
    ASSERT_EQ(launchAsks.size(), 1u);
    EXPECT_EQ(launchAsks[0].question.child, child);
    EXPECT_EQ(launchAsks[0].question.parentApp, launcherApp);
    EXPECT_FALSE(source.answer(1));

    // The loop is not held up while the ask is open.
    send(2, execOf(proc(902, "/usr/bin/other"), blocker.processID()));
    send(3, deleteOf(editor, "/blocked/file"));
    source.notify(EndpointNotification{EndpointNotification::Exit{blocker.processID()}});
    executor.runUntilIdle();
    EXPECT_EQ(source.answer(2), EndpointVerdict::deny());
    EXPECT_EQ(source.answer(3), EndpointVerdict::deny());

    advance(3s);
    launchAsks[0].reply.resolve(NetworkVerdict::block);
    executor.runUntilIdle();
    EXPECT_EQ(source.answer(1), EndpointVerdict::deny());
    EXPECT_EQ(source.answerCount(1), 1u);
    // A launch is recorded when it is decided, not when it arrives: the blocker's launch, sent
    // second, is record 0 and the asked one is record 1.
    const auto launches = execRecords();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1].child, child);
    EXPECT_EQ(launches[1].verdict, EndpointVerdict::deny());
    EXPECT_EQ(launches[1].source, PolicySource::app);
    clock.runUntilIdle(executor);
    EXPECT_EQ(source.answerCount(1), 1u) << "the timer that lost answers nothing";
}

TEST_F(LaunchTest, BudgetsAndFallbacks) {
    struct Case {
        const char* name;
        Duration deadlineIn;
        double askTimeoutSeconds;
        NetworkVerdict fallback;
        bool asks;                  // the forwarder is called
        Duration answeredAfter;     // with no answer from the application
        EndpointVerdict verdict;
    };
    // The budget is the smaller of the ask timeout and the time to the deadline less 2 s. A
    // deadline 60 s away gives min(15, 58) = 15 s, one 10 s away gives min(15, 8) = 8 s. At 2 s or
    // less, or with a timeout of 0, nothing is left and the fallback answers without a question.
    const Case cases[] = {
        {"60 s away: 15 s budget", 60s, 15, NetworkVerdict::block, true, 15s, EndpointVerdict::deny()},
        {"10 s away: 8 s budget", 10s, 15, NetworkVerdict::allow, true, 8s, EndpointVerdict::allow()},
        {"fallback ask allows a launch", 60s, 15, NetworkVerdict::ask, true, 15s, EndpointVerdict::allow()},
        {"2 s away: no ask", 2s, 15, NetworkVerdict::block, false, 0s, EndpointVerdict::deny()},
        {"1.5 s away: no ask", 1500ms, 15, NetworkVerdict::allow, false, 0s, EndpointVerdict::allow()},
        {"timeout 0: no ask", 60s, 0, NetworkVerdict::block, false, 0s, EndpointVerdict::deny()},
        {"fractional timeout", 60s, 2.5, NetworkVerdict::block, true, 2500ms, EndpointVerdict::deny()},
    };
    std::uint64_t id = 10;
    for (const Case& c : cases) {
        ++id;  // the source keeps every answer: one id per case
        // A new enforcer and emptied lists make the counts of one below belong to this case alone.
        makeEnforcer();
        launchAsks.clear();
        records.clear();
        SettingsShape shape;
        shape.askTimeoutSeconds = c.askTimeoutSeconds;
        shape.fallback = c.fallback;
        begin(shape);
        send(id, execOf(proc(901, "/usr/bin/unknown"), launcher.processID()), c.deadlineIn);
        EXPECT_EQ(launchAsks.size(), c.asks ? 1u : 0u) << c.name;
        if (c.asks) {
            EXPECT_FALSE(source.answer(id)) << c.name;
            // Stops 1 ms short of the budget, then steps onto it: the 2.5 s case has no answer at
            // 2499 ms and its verdict at 2500 ms.
            advance(c.answeredAfter - 1ms);
            EXPECT_FALSE(source.answer(id)) << c.name << ": not before the budget";
            advance(1ms);
        }
        EXPECT_EQ(source.answer(id), c.verdict) << c.name;
        ASSERT_EQ(execRecords().size(), 1u) << c.name;
        EXPECT_EQ(execRecords()[0].verdict, c.verdict) << c.name;
        clock.runUntilIdle(executor);
        EXPECT_EQ(source.answerCount(id), 1u) << c.name;
        // The executor is drained after the enforcer has gone, so work it left queued is finished
        // before the next case uses the same source.
        enforcer.reset();
        executor.runUntilIdle();
    }
}

TEST_F(LaunchTest, AnswersOfAskOrNothingTakeTheFallback) {
    struct Case {
        Answer reply;
        EndpointVerdict verdict;
    };
    // Ask and an empty reply carry no decision, so both end in the default fallback, block.
    const Case cases[] = {{NetworkVerdict::allow, EndpointVerdict::allow()},
                          {NetworkVerdict::ask, EndpointVerdict::deny()},
                          {std::nullopt, EndpointVerdict::deny()}};
    begin();
    std::uint64_t id = 1;
    for (const Case& c : cases) {
        send(id, execOf(proc(900 + static_cast<int>(id), "/usr/bin/unknown"), launcher.processID()));
        // One enforcer serves all the cases and launchAsks is not cleared, so the number of
        // questions equals the id.
        ASSERT_EQ(launchAsks.size(), id);
        launchAsks.back().reply.resolve(c.reply);
        executor.runUntilIdle();
        EXPECT_EQ(source.answer(id), c.verdict) << id;
        ++id;
    }
}

TEST_F(LaunchTest, WithoutForwarderAskedLaunchesTakeTheFallbackAtOnce) {
    makeEnforcer({}, false);
    begin();
    send(1, execOf(proc(901, "/usr/bin/unknown"), launcher.processID()));
    EXPECT_EQ(source.answer(1), EndpointVerdict::deny());
    EXPECT_EQ(execRecords().size(), 1u);
}

TEST_F(LaunchTest, AForwarderThatFailsIsNoAnswer) {
    enforcer.reset();
    // The lambda has no co_await or co_return, so it is an ordinary function that throws at the
    // call, before a Task exists. The enforcer has to take that as no answer too.
    enforcer = std::make_unique<EndpointEnforcer>(
        source, executor, clock,
        [](ProcessIdentity, std::optional<AppIdentity>) -> Task<Answer> { throw std::runtime_error("no socket"); },
        nullptr, [this](const EndpointActivityRecord& record) { records.push_back(record); });
    begin();
    send(1, execOf(proc(901, "/usr/bin/unknown"), launcher.processID()));
    EXPECT_EQ(source.answer(1), EndpointVerdict::deny());
    EXPECT_EQ(source.answerCount(1), 1u);
}

}  // namespace
}  // namespace harrowmet::testing
