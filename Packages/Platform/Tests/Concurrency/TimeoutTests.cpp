/*
 * Checks withTimeout, which gives its awaiter the task's result if that comes in time and an empty
 * optional, or false for a void task, if it does not. Tasks that sleep, fail or wait for a reply
 * are wrapped by awaiters that record what they got and when. The first tests look at results and
 * timing on a virtual clock. Others count live frames and timers, and look for lost memory where
 * LeakSanitizer is present, after replies that never come.
 */
#include "ConcurrencyTestSupport.h"

#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/Sleep.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/Timeout.h"
#include "Platform/Concurrency/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace harrowmet {
namespace {

using namespace std::chrono_literals;

// Returns its value however the sleep ended: a cancel shortens the sleep but does not stop the
// task. That is why the sleep's result is recorded apart from the value.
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
    // Needed because an empty value has two meanings: the awaiter is still waiting, or it was told
    // that time ran out.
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
    // Placed after the try block so that the time is recorded for a value, a timeout and a caught
    // exception alike.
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
    // Members are initialised in the order they are declared, so the clock has to stay above this
    // line.
    Instant start = clock.now();
    Outcome outcome;
    std::optional<SleepResult> slept;
};

TEST_F(TimeoutTest, ATaskThatFinishesInTimeGivesItsValueAndLeavesNoTimer) {
    spawn(executor, timed(&clock, 2s, answerAfter(&clock, 1s, 42, &slept), &outcome));
    // Stops at 1s, before the 2s limit. No timer may be left then, so the one for the timeout must
    // have been removed when the task finished.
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
    // The cancelled task still ran on past its sleep to write this, after the sleep of 1h had been
    // cut off at 2s.
    EXPECT_EQ(slept, SleepResult::cancelled) << "the task's sleep was cancelled";
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(TimeoutTest, ATaskThatIgnoresCancellationDoesNotHoldTheAwaiterBeyondTheTimeout) {
    OneShot<int> reply;
    spawn(executor, timed(&clock, 2s, waitForReply(reply), &outcome));
    clock.advance(2s, executor);
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.value, std::nullopt);
    // True because nothing had answered the one-shot before: giving up at the timeout does not use
    // up the reply.
    EXPECT_TRUE(reply.resolve(7)) << "the late reply ends the task; its result is ignored";
    executor.runUntilIdle();
    EXPECT_EQ(outcome.value, std::nullopt);
}

/// Counts the frames of a test that are alive.
class Alive {
public:
    // Built in the coroutine's body, so a frame counts from its first step until it is destroyed.
    // Copying is ruled out below because a copy would lower the count without having raised it.
    explicit Alive(std::atomic<int>* count) : count_(count) { count_->fetch_add(1); }
    Alive(const Alive&) = delete;
    Alive& operator=(const Alive&) = delete;
    ~Alive() { count_->fetch_sub(1); }

private:
    std::atomic<int>* count_;
};

Task<int> replyOf(OneShot<int> reply, std::atomic<int>* alive) {
    Alive here(alive);
    int value = co_await reply.wait();
    co_return value;
}

Task<void> askWithTimeout(Clock* clock, Duration timeout, OneShot<int> reply, std::atomic<int>* alive,
                          std::atomic<int>* timedOut) {
    Alive here(alive);
    std::optional<int> value = co_await withTimeout(*clock, timeout, replyOf(std::move(reply), alive));
    // Counted before this frame is gone, so a test that sees the timeout may still find the frame
    // alive for a moment.
    if (!value) timedOut->fetch_add(1);
}

/// Whether LeakSanitizer finds memory that nothing refers to any more (false without it).
bool leaksFound() {
#if defined(__SANITIZE_ADDRESS__)
    // The recoverable form reports and returns, so the test can fail in the normal way while the
    // process goes on.
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

TEST_F(TimeoutTest, AReplyThatNeverComesLeavesNothingBehindAtTheTimeout) {
    std::atomic<int> alive{0};
    std::atomic<int> timedOut{0};
    OneShot<int> reply;
    // Held to the end of the test, so an answer stays possible and only the timeout can end the
    // wait.
    OneShot<int>::Producer neverAnswers = reply.producer();
    spawn(executor, askWithTimeout(&clock, 2s, reply, &alive, &timedOut));
    executor.runUntilIdle();
    // One frame for askWithTimeout and one for the replyOf it awaits.
    EXPECT_EQ(alive.load(), 2);
    clock.advance(2s, executor);
    EXPECT_EQ(timedOut.load(), 1);
    EXPECT_EQ(alive.load(), 0) << "the task waiting for the reply ended with the timeout";
    EXPECT_EQ(clock.heldTimers(), 0u);
    EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST_F(TimeoutTest, AThousandRepliesThatNeverComeLeaveNothingBehind) {
    constexpr int count = 1000;
    std::atomic<int> alive{0};
    std::atomic<int> timedOut{0};
    {
        std::vector<OneShot<int>::Producer> neverAnswered;
        for (int i = 0; i < count; ++i) {
            OneShot<int> reply;
            neverAnswered.push_back(reply.producer());
            // The limits run from 1s to 1.999s, so they expire one after another and all lie
            // within the 2s advance below.
            spawn(executor, askWithTimeout(&clock, 1s + std::chrono::milliseconds(i), reply, &alive, &timedOut));
        }
        executor.runUntilIdle();
        ASSERT_EQ(alive.load(), 2 * count);
        clock.advance(2s, executor);
        EXPECT_EQ(timedOut.load(), count);
        EXPECT_EQ(alive.load(), 0);
        EXPECT_EQ(clock.heldTimers(), 0u);
        EXPECT_EQ(executor.pendingCount(), 0u);
    }
    executor.runUntilIdle();  // the producers' loss answers nobody
    EXPECT_EQ(executor.pendingCount(), 0u);
    // Asked after the producers are gone, since memory they still referred to would not count as
    // lost.
    EXPECT_FALSE(leaksFound());
}

TEST(TimeoutOnRealThreads, AThousandRepliesThatNeverComeLeaveNothingBehind) {
    constexpr int count = 1000;
    std::atomic<int> alive{0};
    std::atomic<int> timedOut{0};
    {
        SystemClock clock;
        SerialQueue home("asker");
        std::vector<OneShot<int>::Producer> neverAnswered;
        for (int i = 0; i < count; ++i) {
            OneShot<int> reply;
            neverAnswered.push_back(reply.producer());
            // Limits cycle through 0 to 900 microseconds, so the first timeouts can fire while the
            // loop is still spawning, and every tenth request has no time at all.
            spawn(home, askWithTimeout(&clock, std::chrono::microseconds(100 * (i % 10)), reply, &alive, &timedOut));
        }
        ASSERT_TRUE(testing::eventually([&] { return timedOut.load() == count; }, std::chrono::seconds(60)));
        // Polled separately because a timeout is counted just before the frame that counted it is
        // destroyed.
        ASSERT_TRUE(testing::eventually([&] { return alive.load() == 0; }));
        EXPECT_EQ(clock.pendingTimers(), 0u);
    }
    EXPECT_EQ(alive.load(), 0);
    EXPECT_FALSE(leaksFound());
}

TEST_F(TimeoutTest, TheTasksExceptionReachesTheAwaiter) {
    spawn(executor, timed(&clock, 2s, failAfter(&clock, 1s), &outcome));
    clock.advance(2s, executor);
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.error, "peer failed");
    // The clock was moved by 2s in one call, yet the awaiter saw 1s: advance stops at each due
    // timer and runs the jobs before going on.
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
    // Time never moves here, so the 1h limit cannot expire. The cancel passes through withTimeout
    // to the task, whose value still counts as being in time.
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
        // Long enough for either case to end. The second round starts with the clock already at
        // 5s, which does not matter because delays count from the moment they are set.
        clock.advance(5s, executor);
        EXPECT_EQ(finished, c.expected);
    }
}

}  // namespace
}  // namespace harrowmet
