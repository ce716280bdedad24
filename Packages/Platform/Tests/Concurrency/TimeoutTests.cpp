#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/Sleep.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/Timeout.h"
#include "Platform/Concurrency/VirtualClock.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace harrowmet {
namespace {

using namespace std::chrono_literals;

Task<int> answerAfter(Clock* clock, Duration delay, int value, std::optional<SleepResult>* slept) {
    SleepResult result = co_await sleepFor(*clock, delay);
    *slept = result;
    co_return value;
}

Task<int> failAfter(Clock* clock, Duration delay) {
    co_await sleepFor(*clock, delay);
    throw std::runtime_error("peer failed");
    co_return 0;
}

Task<void> finishAfter(Clock* clock, Duration delay) { co_await sleepFor(*clock, delay); }

Task<int> waitForReply(OneShot<int> reply) {
    int value = co_await reply.wait();
    co_return value;
}

/// What the awaiter of withTimeout saw, and when.
struct Outcome {
    bool done = false;
    std::optional<int> value;
    std::string error;
    Instant at;
};

Task<void> timed(Clock* clock, Duration timeout, Task<int> task, Outcome* outcome) {
    try {
        std::optional<int> value = co_await withTimeout(*clock, timeout, std::move(task));
        outcome->value = value;
    } catch (const std::runtime_error& e) {
        outcome->error = e.what();
    }
    outcome->at = clock->now();
    outcome->done = true;
}

Task<void> timedVoid(Clock* clock, Duration timeout, Task<void> task, std::optional<bool>* finished) {
    bool inTime = co_await withTimeout(*clock, timeout, std::move(task));
    *finished = inTime;
}

class TimeoutTest : public ::testing::Test {
protected:
    ManualExecutor executor;
    VirtualClock clock;
    Instant start = clock.now();
    Outcome outcome;
    std::optional<SleepResult> slept;
};

TEST_F(TimeoutTest, ATaskThatFinishesInTimeGivesItsValueAndLeavesNoTimer) {
    spawn(executor, timed(&clock, 2s, answerAfter(&clock, 1s, 42, &slept), &outcome));
    clock.advance(1s, executor);
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.value, 42);
    EXPECT_EQ(outcome.at - start, 1s);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(TimeoutTest, AtTheTimeoutTheAwaiterGetsNothingAndTheTaskIsCancelled) {
    spawn(executor, timed(&clock, 2s, answerAfter(&clock, 1h, 42, &slept), &outcome));
    clock.advance(2s, executor);
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.value, std::nullopt);
    EXPECT_EQ(outcome.at - start, 2s);
    EXPECT_EQ(slept, SleepResult::cancelled) << "the task's sleep was cancelled";
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(TimeoutTest, ATaskThatIgnoresCancellationDoesNotHoldTheAwaiterBeyondTheTimeout) {
    OneShot<int> reply;
    spawn(executor, timed(&clock, 2s, waitForReply(reply), &outcome));
    clock.advance(2s, executor);
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.value, std::nullopt);
    EXPECT_TRUE(reply.resolve(7)) << "the late reply ends the task; its result is ignored";
    executor.runUntilIdle();
    EXPECT_EQ(outcome.value, std::nullopt);
}

TEST_F(TimeoutTest, TheTasksExceptionReachesTheAwaiter) {
    spawn(executor, timed(&clock, 2s, failAfter(&clock, 1s), &outcome));
    clock.advance(2s, executor);
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.error, "peer failed");
    EXPECT_EQ(outcome.at - start, 1s);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(TimeoutTest, CancellingTheAwaiterCancelsTheTask) {
    TaskHandle handle = spawn(executor, timed(&clock, 1h, answerAfter(&clock, 1h, 42, &slept), &outcome));
    executor.runUntilIdle();
    handle.cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(slept, SleepResult::cancelled);
    EXPECT_EQ(outcome.value, 42) << "the task went on after its cancelled sleep and finished first";
}

TEST_F(TimeoutTest, AVoidTaskReportsWhetherItFinishedInTime) {
    struct Case {
        Duration work;
        bool expected;
    };
    for (const Case& c : {Case{1s, true}, Case{3s, false}}) {
        std::optional<bool> finished;
        spawn(executor, timedVoid(&clock, 2s, finishAfter(&clock, c.work), &finished));
        clock.advance(5s, executor);
        EXPECT_EQ(finished, c.expected);
    }
}

}  // namespace
}  // namespace harrowmet
