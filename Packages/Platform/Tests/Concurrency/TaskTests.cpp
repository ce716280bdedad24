/*
 * Exercises Task from spawn to end: when a body first runs, how values and exceptions travel back
 * through co_await, how sleeps elapse, get cancelled or lose their clock, and how runOn hops to
 * another executor and returns. The coroutines write what they saw through pointers to the test's
 * locals, which therefore have to outlive them. On a ManualExecutor nothing runs until the test
 * says so, which lets it check the state between two steps. Tests with a SerialQueue poll until
 * the handle reports the end before they read any result.
 */
#include "ConcurrencyTestSupport.h"

#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/RunOn.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/Sleep.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/VirtualClock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FrameProbe;

// Coroutines are free functions taking everything by value (pointers for results): see Task.h.

Task<int> constant(int value) { co_return value; }

// The awaits run one after the other: constant(b) is not even created until the first value is
// back.
Task<int> sum(int a, int b) {
    int x = co_await constant(a);
    int y = co_await constant(b);
    co_return x + y;
}

Task<std::unique_ptr<int>> boxed(int value) { co_return std::make_unique<int>(value); }

// A unique_ptr cannot be copied, so this compiles only if co_await hands the result over by move.
Task<int> unboxed(int value) {
    std::unique_ptr<int> box = co_await boxed(value);
    co_return *box;
}

// Adapts a task with a value to the void tasks the tests spawn. The optional stays empty until the
// awaited task has returned, which tells no result from a result of 0.
Task<void> store(Task<int> task, std::optional<int>* out) { *out = co_await std::move(task); }

// Writes 1 when run as a job of the executor and 2 when run elsewhere; the tests start from 0,
// which means it has not run.
Task<void> noteWhere(Executor* executor, int* state) {
    *state = executor->isCurrent() ? 1 : 2;
    co_return;
}

Task<int> throwAtOnce(std::string message) {
    throw std::runtime_error(message);
    // Never reached, but its co_return makes this function a coroutine. Without it the throw would
    // happen in the caller when the task is made, not at the await.
    co_return 0;
}

Task<int> throwAfterSleep(Clock* clock, std::string message) {
    co_await sleepFor(*clock, 1s);
    throw std::runtime_error(message);
    co_return 0;
}

Task<int> throwTwoLevelsDown(std::string message) {
    // The exception passes through this frame uncaught, so the addition below is never reached.
    int value = co_await throwAtOnce(message);
    co_return value + 1;
}

Task<void> catchInto(Task<int> task, std::string* caught) {
    try {
        // The await has to stand inside the try block: the exception is rethrown here, when the
        // awaiter resumes, and not where the task was made.
        co_await std::move(task);
        *caught = "nothing thrown";
    } catch (const std::runtime_error& e) {
        *caught = e.what();
    }
}

Task<void> throwOut(std::string message) {
    throw std::runtime_error(message);
    // Unreachable, and needed for the same reason as in throwAtOnce: it turns the function into a
    // coroutine.
    co_return;
}

Task<void> throwCancelled() {
    throw TaskCancelled();
    co_return;
}

Task<void> countAwaits(int count, long* total) {
    // Makes and awaits a new task each time round, and each one finishes without waiting for
    // anything.
    for (int i = 0; i < count; ++i) *total += co_await constant(1);
}

Task<void> sleepThenRecord(Clock* clock, Duration duration, std::optional<SleepResult>* result, bool* ranOnExecutor,
                           Executor* executor) {
    // Kept in a local first so that the executor is asked straight after the resumption. The
    // result is written last, so a filled result means the other flag is set too.
    SleepResult r = co_await sleepFor(*clock, duration);
    *ranOnExecutor = executor->isCurrent();
    *result = r;
}

Task<void> sleepTwice(Clock* clock, std::vector<SleepResult>* results) {
    SleepResult first = co_await sleepFor(*clock, 10s);
    results->push_back(first);
    SleepResult second = co_await sleepFor(*clock, 10s);
    results->push_back(second);
}

// Asks once before and once after a long sleep, so a test can cancel in between and see the answer
// change.
Task<void> readCancellation(std::vector<bool>* seen, Clock* clock) {
    bool before = co_await taskIsCancelled();
    seen->push_back(before);
    co_await sleepFor(*clock, 1h);
    bool after = co_await taskIsCancelled();
    seen->push_back(after);
}

Task<void> neverAwaited(bool* ran, std::atomic<int>* destroyed) {
    FrameProbe probe(destroyed);
    *ran = true;
    co_return;
}

class TaskTest : public ::testing::Test {
protected:
    ManualExecutor executor;
    VirtualClock clock;
};

TEST_F(TaskTest, SpawnRunsNothingUntilTheExecutorRunsItsJob) {
    int state = 0;
    TaskHandle handle = spawn(executor, noteWhere(&executor, &state));
    EXPECT_EQ(state, 0);
    // The spawn has posted exactly one job, and the task's first step waits in it.
    EXPECT_EQ(executor.pendingCount(), 1u);
    EXPECT_FALSE(handle.isFinished());
    executor.runUntilIdle();
    EXPECT_EQ(state, 1) << "the task runs as a job of its executor";
    EXPECT_TRUE(handle.isFinished());
}

// The test's own code is not a job of the executor, so the first call only queues. The second call
// is made from a posted job, where the executor is current, and the body runs before spawnHere
// returns.
TEST_F(TaskTest, SpawnHereRunsTheFirstStepAtOnceOnlyFromAJobOfTheExecutor) {
    int outside = 0;
    TaskHandle fromOutside = spawnHere(executor, noteWhere(&executor, &outside));
    EXPECT_EQ(outside, 0) << "from another thread's code it is spawn: a job is queued";
    EXPECT_EQ(executor.pendingCount(), 1u);

    int inside = 0;
    TaskHandle fromInside;
    executor.post([&] {
        fromInside = spawnHere(executor, noteWhere(&executor, &inside));
        EXPECT_EQ(inside, 1) << "ran inside the call, as a job of its executor";
    });
    // Runs the job queued by the first call, then the posted lambda with the second call inside
    // it.
    executor.runUntilIdle();
    EXPECT_EQ(outside, 1);
    EXPECT_EQ(inside, 1);
    EXPECT_TRUE(fromOutside.isFinished());
    EXPECT_TRUE(fromInside.isFinished());
}

TEST_F(TaskTest, AnUnawaitedTaskNeverRunsAndFreesItsFrame) {
    bool ran = false;
    std::atomic<int> destroyed{0};
    {
        Task<void> task = neverAwaited(&ran, &destroyed);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(destroyed.load(), 0) << "the body never started, so its local was never built";
}

TEST_F(TaskTest, ValuesFlowBackThroughAwaitsIncludingMoveOnlyOnes) {
    std::optional<int> total;
    std::optional<int> unboxedValue;
    spawn(executor, store(sum(2, 3), &total));
    spawn(executor, store(unboxed(7), &unboxedValue));
    executor.runUntilIdle();
    EXPECT_EQ(total, 5);
    EXPECT_EQ(unboxedValue, 7);
}

TEST_F(TaskTest, AThrownExceptionReachesTheAwaiter) {
    struct Case {
        const char* name;
        // A factory and not a ready task, because a task is moved into its awaiter and nothing can
        // be moved out of a const array.
        std::function<Task<int>(Clock*)> make;
    };
    const Case cases[] = {
        {"at once", [](Clock*) { return throwAtOnce("at once"); }},
        {"after a sleep", [](Clock* c) { return throwAfterSleep(c, "after a sleep"); }},
        {"two levels down", [](Clock*) { return throwTwoLevelsDown("two levels down"); }},
    };
    for (const Case& c : cases) {
        std::string caught;
        // Each message equals the name of its case, so a single comparison shows that the right
        // exception arrived with its text intact.
        spawn(executor, catchInto(c.make(&clock), &caught));
        // Two seconds cover the 1s sleep of the second case; for the others the call merely runs
        // the executor.
        clock.advance(2s, executor);
        EXPECT_EQ(caught, c.name);
    }
}

TEST_F(TaskTest, AnExceptionLeavingASpawnedTaskIsReportedExceptCancellation) {
    // In place before the tasks run, so that it is there to collect what they report.
    testing::CapturedUncaught uncaught;
    TaskHandle failed = spawn(executor, throwOut("nobody awaits this"));
    TaskHandle cancelled = spawn(executor, throwCancelled());
    executor.runUntilIdle();
    // Exactly one message although two tasks threw: the TaskCancelled ended its task without a
    // report.
    EXPECT_THAT(uncaught.messages(), ::testing::ElementsAre("nobody awaits this"));
    EXPECT_TRUE(failed.isFinished());
    EXPECT_TRUE(cancelled.isFinished());
}

TEST_F(TaskTest, ALongLoopOfAwaitsThatFinishAtOnceKeepsTheStackFlat) {
    // Without optimisation each await would otherwise nest a frame of the resumer on the stack.
    long total = 0;
    // Deep enough that one leftover stack frame for each await would be expected to overflow the
    // stack. Every await adds 1, so the total also shows that none was skipped.
    spawn(executor, countAwaits(200'000, &total));
    executor.runUntilIdle();
    EXPECT_EQ(total, 200'000);
}

TEST_F(TaskTest, SleepEndsWhenItsDurationHasPassedAndResumesOnTheExecutor) {
    std::optional<SleepResult> result;
    bool ranOnExecutor = false;
    spawn(executor, sleepThenRecord(&clock, 1s, &result, &ranOnExecutor, &executor));
    // The task starts before time moves, so its sleep is due at 1s: still pending at 999ms, over
    // one millisecond later. Had it started after the move, it would have slept until 1999ms.
    clock.advance(999ms, executor);
    EXPECT_FALSE(result.has_value());
    clock.advance(1ms, executor);
    EXPECT_EQ(result, SleepResult::elapsed);
    EXPECT_TRUE(ranOnExecutor);
}

TEST_F(TaskTest, AZeroSleepElapsesAfterOnePassThroughTheExecutor) {
    std::optional<SleepResult> result;
    bool ranOnExecutor = false;
    spawn(executor, sleepThenRecord(&clock, 0s, &result, &ranOnExecutor, &executor));
    executor.runOne();  // starts the task, which posts its resumption
    // Even a sleep of nothing suspends once: the first job ends without a result, and a second
    // one, with the clock unmoved, delivers it.
    EXPECT_FALSE(result.has_value());
    executor.runUntilIdle();
    EXPECT_EQ(result, SleepResult::elapsed);
}

TEST_F(TaskTest, CancellingASleepingTaskEndsTheSleepAtOnceAsCancelled) {
    std::optional<SleepResult> result;
    bool ranOnExecutor = false;
    TaskHandle handle = spawn(executor, sleepThenRecord(&clock, 1h, &result, &ranOnExecutor, &executor));
    executor.runUntilIdle();
    EXPECT_EQ(clock.pendingTimers(), 1u);
    // Cancel does two things at different times: it removes the timer before returning, and it
    // leaves the resumption to a job that the next run picks up.
    handle.cancel();
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the sleep's timer goes with the cancel";
    EXPECT_FALSE(result.has_value()) << "the task resumes in a job of its executor, not inside cancel";
    executor.runUntilIdle();
    EXPECT_EQ(result, SleepResult::cancelled);
    EXPECT_TRUE(ranOnExecutor);
    EXPECT_TRUE(handle.isCancelled());
    EXPECT_TRUE(handle.isFinished()) << "cancellation is cooperative: the task went on to its end";
}

// A cancel before the start does not keep the body from running, unlike the loss of a scope. It
// also stays in force, so the second sleep is cut short just like the first.
TEST_F(TaskTest, ASleepOfAnAlreadyCancelledTaskEndsAtOnceWithoutATimer) {
    std::vector<SleepResult> results;
    TaskHandle handle = spawn(executor, sleepTwice(&clock, &results));
    handle.cancel();  // before it even started
    executor.runUntilIdle();
    EXPECT_EQ(results, (std::vector<SleepResult>{SleepResult::cancelled, SleepResult::cancelled}));
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(TaskTest, TaskIsCancelledReportsTheCancellationWithoutSuspending) {
    std::vector<bool> seen;
    TaskHandle handle = spawn(executor, readCancellation(&seen, &clock));
    executor.runUntilIdle();
    EXPECT_EQ(seen, std::vector<bool>{false});
    // Wakes the 1h sleep as well, which is how the second reading is reached without moving the
    // clock.
    handle.cancel();
    executor.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

/// Stands for a "reply exactly once" guard: records whether the frame holding it was unwound.
struct ReplyGuard {
    std::atomic<int>* unwound;
    // Runs when the body ends and also when the frame is destroyed while suspended. The flag set
    // after the sleep tells the two apart.
    ~ReplyGuard() { unwound->fetch_add(1); }
};

Task<void> sleepHoldingAGuard(Clock* clock, Duration duration, std::atomic<int>* unwound, bool* ranAfterSleep) {
    ReplyGuard guard{unwound};
    co_await sleepFor(*clock, duration);
    *ranAfterSleep = true;
}

// Each case takes away something the sleep needs to end. The task can then never resume, so its
// frame has to be destroyed for the guard to run, and the code after the sleep must stay unrun.
TEST(SleepThatCanNeverEnd, DestroysTheTaskAndRunsItsGuardsWhenTheClockOrTheExecutorGoes) {
    struct Case {
        const char* name;
        std::function<void(std::atomic<int>* unwound, bool* ranAfterSleep)> run;
    };
    const Case cases[] = {
        {"virtual clock destroyed",
         [](std::atomic<int>* unwound, bool* ran) {
             ManualExecutor executor;
             // Held by pointer so that the case can destroy the clock while the executor lives on
             // and the sleep is pending.
             auto clock = std::make_unique<VirtualClock>();
             spawn(executor, sleepHoldingAGuard(clock.get(), 1h, unwound, ran));
             executor.runUntilIdle();
             clock.reset();
             // Gives the executor a turn to destroy the frame. The check that follows is made
             // while the executor still exists, so its own destruction cannot be what unwound the
             // guard.
             executor.runUntilIdle();
             EXPECT_EQ(unwound->load(), 1) << "destroyed on its executor, not left for the executor to drop";
         }},
        {"system clock destroyed",
         [](std::atomic<int>* unwound, bool* ran) {
             ManualExecutor executor;
             auto clock = std::make_unique<SystemClock>();
             spawn(executor, sleepHoldingAGuard(clock.get(), 1h, unwound, ran));
             executor.runUntilIdle();
             clock.reset();
             executor.runUntilIdle();
         }},
        {"executor discards the fired timer's job",
         [](std::atomic<int>* unwound, bool* ran) {
             VirtualClock clock;
             auto executor = std::make_unique<ManualExecutor>();
             spawn(*executor, sleepHoldingAGuard(&clock, 1s, unwound, ran));
             executor->runUntilIdle();
             clock.advance(1s);  // posts the timer's job without running it
             // An ASSERT inside a lambda leaves only the lambda, so the checks in the loop below
             // are still made.
             ASSERT_EQ(executor->pendingCount(), 1u);
             // The job that would have resumed the task is thrown away with the executor's queue,
             // and the frame has to go with it.
             executor.reset();
         }},
    };
    for (const Case& c : cases) {
        std::atomic<int> unwound{0};
        bool ranAfterSleep = false;
        c.run(&unwound, &ranAfterSleep);
        // Read after the case's clock and executor are both gone. Exactly 1 is wanted: 0 would be
        // a frame left behind, 2 a guard run twice.
        EXPECT_EQ(unwound.load(), 1) << c.name;
        EXPECT_FALSE(ranAfterSleep) << c.name;
    }
}

TEST(TaskOnRealThreads, ASleepOnTheSystemClockElapsesOnTheTasksQueue) {
    SystemClock clock;
    SerialQueue queue("sleeper");
    std::optional<SleepResult> result;
    bool ranOnQueue = false;
    TaskHandle handle = spawn(queue, sleepThenRecord(&clock, 2ms, &result, &ranOnQueue, &queue));
    // The queue's thread writes result and ranOnQueue, which are plain variables, so they are read
    // only once the handle says the task is finished.
    ASSERT_TRUE(eventually([&] { return handle.isFinished(); }));
    EXPECT_EQ(result, SleepResult::elapsed);
    EXPECT_TRUE(ranOnQueue);
}

TEST(TaskOnRealThreads, ACancelFromAnotherThreadEndsASleepAsCancelled) {
    SystemClock clock;
    SerialQueue queue("sleeper");
    std::optional<SleepResult> result;
    bool ranOnQueue = false;
    TaskHandle handle = spawn(queue, sleepThenRecord(&clock, 1h, &result, &ranOnQueue, &queue));
    // The lambda has its own copy of the handle, and a cancel through that copy reaches the same
    // task. It may arrive before the task starts or during its sleep; both give a cancelled sleep.
    std::thread canceller([handle] { handle.cancel(); });
    canceller.join();
    ASSERT_TRUE(eventually([&] { return handle.isFinished(); }));
    EXPECT_EQ(result, SleepResult::cancelled);
    EXPECT_TRUE(ranOnQueue);
}

// The function returns 41 on the queue and the task adds 1 after resuming, so 42 shows that both
// halves ran. The second hop does the same for an exception, which crosses back and is caught at
// the await.
Task<void> readThroughQueue(SerialQueue* queue, Executor* home, std::optional<int>* value, bool* functionOnQueue,
                            bool* resumedAtHome, std::string* error) {
    int v = co_await runOn(*queue, [queue, functionOnQueue] {
        *functionOnQueue = queue->isCurrent();
        return 41;
    });
    *value = v + 1;
    *resumedAtHome = home->isCurrent();
    try {
        co_await runOn(*queue, []() -> void { throw std::runtime_error("query failed"); });
    } catch (const std::runtime_error& e) {
        *error = e.what();
    }
}

TEST(RunOn, RunsTheFunctionOnTheTargetAndResumesAtHomeWithItsResultOrError) {
    ManualExecutor home;
    SerialQueue queue("database");
    std::optional<int> value;
    bool functionOnQueue = false;
    bool resumedAtHome = false;
    std::string error;
    TaskHandle handle =
        spawn(home, readThroughQueue(&queue, &home, &value, &functionOnQueue, &resumedAtHome, &error));
    // The function runs on the queue's thread, but the task resumes only when home is run, so each
    // poll runs home again.
    ASSERT_TRUE(eventually([&] {
        home.runUntilIdle();
        return handle.isFinished();
    }));
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(functionOnQueue);
    EXPECT_TRUE(resumedAtHome);
    EXPECT_EQ(error, "query failed");
}

Task<void> readThroughDeadExecutor(Executor* target, std::string* outcome) {
    try {
        // Caught here to make the outcome visible: a TaskCancelled that left the spawned task
        // would end it without a report.
        co_await runOn(*target, [] { return 1; });
        *outcome = "ran";
    } catch (const TaskCancelled&) {
        *outcome = "cancelled";
    }
}

TEST(RunOn, AFunctionDiscardedByItsExecutorResumesTheAwaiterWithTaskCancelled) {
    // The hop's wake-up is dropped unused: runOn chose to resume its awaiter rather than destroy it.
    ManualExecutor home;
    std::string outcome;
    {
        ManualExecutor target;
        spawn(home, readThroughDeadExecutor(&target, &outcome));
        home.runUntilIdle();
        // The function is still queued when the target is destroyed at the end of this block, so
        // it is discarded without being run.
        EXPECT_EQ(target.pendingCount(), 1u);
    }
    // The awaiter resumes on its own executor, so the exception reaches it only once home runs
    // again.
    home.runUntilIdle();
    EXPECT_EQ(outcome, "cancelled");
}

}  // namespace
}  // namespace harrowmet
