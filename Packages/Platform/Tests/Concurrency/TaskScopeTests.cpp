/*
 * Checks what becomes of spawned coroutines when the TaskScope that holds them is destroyed, and
 * how that differs from a plain cancel. Small coroutines note their progress in a Trace that the
 * test owns, with one flag for code after the await and a count of destroyed frames. A typical
 * test spawns them, runs the executor until they suspend, lets the scope go, then drives clock and
 * executors on and checks that nothing past the await ran. The fixture's tests use hand-driven
 * executors and a virtual clock; those on real threads wait with latches and polling instead.
 */
#include "ConcurrencyTestSupport.h"

#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/RunOn.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/Sleep.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskScope.h"
#include "Platform/Concurrency/Timeout.h"
#include "Platform/Concurrency/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FrameProbe;

/// What a task got to do before its owner went.
struct Trace {
    // Raised by a FrameProbe local in each coroutine body, so a frame whose body never started
    // adds nothing. Atomic because some tests poll it while the task runs on a queue's thread.
    std::atomic<int> framesDestroyed{0};
    std::atomic<bool> started{false};
    // Set only by the statement after an await, so false means the task was never resumed past it.
    std::atomic<bool> ranAfterWait{false};
};

// The frame keeps plain pointers to the clock and the trace, so both have to outlive the task. The
// tests declare them before the scope for that reason.
Task<void> sleepThenMark(Clock* clock, Duration duration, Trace* trace) {
    FrameProbe probe(&trace->framesDestroyed);
    trace->started = true;
    co_await sleepFor(*clock, duration);
    trace->ranAfterWait = true;
}

// Shares its awaiter's trace, so a teardown of both frames counts 2 in one place.
Task<int> nestedSleep(Clock* clock, Trace* trace) {
    FrameProbe probe(&trace->framesDestroyed);
    co_await sleepFor(*clock, 10s);
    co_return 1;
}

Task<void> awaitNestedSleep(Clock* clock, Trace* trace) {
    FrameProbe probe(&trace->framesDestroyed);
    trace->started = true;
    co_await nestedSleep(clock, trace);
    trace->ranAfterWait = true;
}

// The one-shot is taken by value: the frame has its own copy, and the test resolves the reply
// through the one it kept.
Task<void> waitForReply(OneShot<int> reply, Trace* trace) {
    FrameProbe probe(&trace->framesDestroyed);
    trace->started = true;
    co_await reply.wait();
    trace->ranAfterWait = true;
}

Task<int> sleepyChild(Clock* clock, Trace* trace) {
    FrameProbe probe(&trace->framesDestroyed);
    co_await sleepFor(*clock, 10s);
    trace->ranAfterWait = true;  // the child's code after its sleep
    co_return 1;
}

Task<void> awaitWithTimeout(Clock* clock, Trace* parent, Trace* child) {
    FrameProbe probe(&parent->framesDestroyed);
    parent->started = true;
    // The child's 10s sleep is far shorter than the 1h limit, so if time moved on with the child
    // still alive, its code after the sleep would run before any timeout.
    co_await withTimeout(*clock, 1h, sleepyChild(clock, child));
    parent->ranAfterWait = true;
}

Task<void> waitOnQueue(SerialQueue* queue, std::latch* release, Trace* trace) {
    FrameProbe probe(&trace->framesDestroyed);
    trace->started = true;
    // The function blocks the queue's thread until the test counts the latch down, so the hop
    // cannot complete before the scope has gone.
    co_await runOn(*queue, [release] { release->wait(); });
    trace->ranAfterWait = true;
}

/// The owner goes while the task runs: its code destroys the scope it belongs to, then awaits.
Task<void> dropOwnerThenSleep(std::optional<TaskScope>* owner, Clock* clock, Trace* trace) {
    FrameProbe probe(&trace->framesDestroyed);
    // Destroys the scope from inside one of its own running tasks. The frame has to last until the
    // next await, since the lines in between still read its parameters.
    owner->reset();
    co_await sleepFor(*clock, 1s);
    trace->ranAfterWait = true;
}

Task<void> dropOwnerThenAwaitReady(std::optional<TaskScope>* owner, OneShot<int> ready, Trace* trace) {
    FrameProbe probe(&trace->framesDestroyed);
    owner->reset();
    co_await ready.wait();  // resolved already: would not need to suspend
    trace->ranAfterWait = true;
}

// Calling sleepyChild only creates a suspended task; its body would start at the co_await. That
// await is where this task stops, so the child's probe is never built.
Task<void> dropOwnerThenAwaitTask(std::optional<TaskScope>* owner, Clock* clock, Trace* trace, Trace* child) {
    FrameProbe probe(&trace->framesDestroyed);
    owner->reset();
    co_await sleepyChild(clock, child);
    trace->ranAfterWait = true;
}

class TaskScopeTest : public ::testing::Test {
protected:
    ManualExecutor executor;
    VirtualClock clock;
};

// Covers a task suspended in its own sleep and one suspended in a child's sleep. The handle is
// declared outside the block so that it can still be asked about the task after the scope is gone.
TEST_F(TaskScopeTest, DestroyingTheScopeEndsPendingSleepsAndNothingRunsAfterwards) {
    Trace first;
    Trace second;
    TaskHandle handle;
    {
        TaskScope scope;
        handle = scope.spawn(executor, sleepThenMark(&clock, 10s, &first));
        scope.spawn(executor, awaitNestedSleep(&clock, &second));
        executor.runUntilIdle();
        ASSERT_TRUE(first.started && second.started);
        // One timer for each task: awaitNestedSleep sets none itself and waits on the 10s sleep of
        // its child.
        EXPECT_EQ(clock.pendingTimers(), 2u);
    }
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the sleeps' timers go with the scope";
    // An hour is far beyond both 10s sleeps, so a timer that had survived would fire here and set
    // ranAfterWait.
    clock.advance(1h, executor);
    EXPECT_FALSE(first.ranAfterWait);
    EXPECT_FALSE(second.ranAfterWait);
    EXPECT_EQ(first.framesDestroyed.load(), 1);
    EXPECT_EQ(second.framesDestroyed.load(), 2) << "the awaited child's frame goes too";
    // An abandoned task counts as finished although its body never reached the end, so code
    // polling the handle does not wait for ever.
    EXPECT_TRUE(handle.isFinished());
    EXPECT_TRUE(handle.isCancelled());
}

TEST_F(TaskScopeTest, ATaskWhoseScopeWentBeforeItStartedNeverRuns) {
    Trace trace;
    {
        TaskScope scope;
        // Spawning only queues a job. The executor is not run inside the block, so the scope goes
        // while the task has yet to take its first step.
        scope.spawn(executor, sleepThenMark(&clock, 1s, &trace));
    }
    clock.advance(1h, executor);
    EXPECT_FALSE(trace.started);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(TaskScopeTest, AnAbandonedWaitForAOneShotIsDestroyedAndALaterReplyIsIgnored) {
    Trace trace;
    OneShot<int> reply;
    {
        TaskScope scope;
        scope.spawn(executor, waitForReply(reply, &trace));
        executor.runUntilIdle();
    }
    // Gives the executor a turn before the frame count is read, in case part of the teardown was
    // posted to it.
    executor.runUntilIdle();
    EXPECT_EQ(trace.framesDestroyed.load(), 1);
    EXPECT_TRUE(reply.resolve(5)) << "nobody waits, but the reply is still taken";
    executor.runUntilIdle();
    EXPECT_FALSE(trace.ranAfterWait);
}

TEST_F(TaskScopeTest, AbandoningATaskAlsoAbandonsTheTaskItRunsUnderATimeout) {
    Trace parent;
    Trace child;
    {
        TaskScope scope;
        scope.spawn(executor, awaitWithTimeout(&clock, &parent, &child));
        executor.runUntilIdle();
        EXPECT_EQ(clock.pendingTimers(), 2u);  // the timeout and the child's sleep
    }
    // Two hours pass both the child's 10s and the 1h timeout, so either timer would show itself if
    // it had been left behind.
    clock.advance(2h, executor);
    EXPECT_FALSE(parent.ranAfterWait);
    EXPECT_FALSE(child.ranAfterWait);
    EXPECT_EQ(parent.framesDestroyed.load(), 1);
    EXPECT_EQ(child.framesDestroyed.load(), 1);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

// The three blocks differ only in what the task awaits after dropping its owner: a sleep, a reply
// that is already there, and a child task. The scope sits in an optional so that the task can
// destroy it with reset.
TEST_F(TaskScopeTest, ATaskAbandonedWhileRunningStopsAtItsNextAwait) {
    {
        Trace trace;
        std::optional<TaskScope> owner(std::in_place);
        owner->spawn(executor, dropOwnerThenSleep(&owner, &clock, &trace));
        // Advancing with an executor also runs its jobs, so this one call starts the task and
        // would carry a 1s sleep to its end.
        clock.advance(1h, executor);
        EXPECT_FALSE(trace.ranAfterWait) << "sleep";
        EXPECT_EQ(trace.framesDestroyed.load(), 1);
    }
    {
        Trace trace;
        OneShot<int> ready;
        // Resolved before the spawn, so the wait has its value at hand and only the missing owner
        // can stop the task there.
        ready.resolve(1);
        std::optional<TaskScope> owner(std::in_place);
        owner->spawn(executor, dropOwnerThenAwaitReady(&owner, ready, &trace));
        executor.runUntilIdle();
        EXPECT_FALSE(trace.ranAfterWait) << "resolved OneShot";
        EXPECT_EQ(trace.framesDestroyed.load(), 1);
    }
    {
        Trace trace;
        Trace child;
        std::optional<TaskScope> owner(std::in_place);
        owner->spawn(executor, dropOwnerThenAwaitTask(&owner, &clock, &trace, &child));
        clock.advance(1h, executor);
        EXPECT_FALSE(trace.ranAfterWait) << "child task";
        EXPECT_FALSE(child.ranAfterWait);
        EXPECT_EQ(child.framesDestroyed.load(), 0) << "the child never started";
        EXPECT_EQ(trace.framesDestroyed.load(), 1);
    }
}

/// A task that ignores cancellation: its work waits in `target`'s queue, which the test runs.
Task<void> waitForQueuedWork(Executor* target, Trace* trace, std::atomic<bool>* functionRan) {
    FrameProbe probe(&trace->framesDestroyed);
    trace->started = true;
    co_await runOn(*target, [functionRan] { *functionRan = true; });
    trace->ranAfterWait = true;
}

// Only the child's frame is of interest here, so the parent has no probe and merely records that
// it got past the timeout.
Task<void> timeOutOnQueuedWork(Clock* clock, Executor* target, Trace* parent, Trace* child,
                               std::atomic<bool>* functionRan) {
    parent->started = true;
    co_await withTimeout(*clock, 1s, waitForQueuedWork(target, child, functionRan));
    parent->ranAfterWait = true;
}

// At 1s the timeout lets the parent finish while the child is still suspended on work in the
// target's queue. The child then has no awaiter left, and the scope is what must still end it.
TEST_F(TaskScopeTest, ATaskLeftRunningByATimeoutIsStillAbandonedWithTheScope) {
    ManualExecutor target;
    Trace parent;
    Trace child;
    std::atomic<bool> functionRan{false};
    {
        TaskScope scope;
        scope.spawn(executor, timeOutOnQueuedWork(&clock, &target, &parent, &child, &functionRan));
        clock.advance(1s, executor);
        ASSERT_TRUE(parent.ranAfterWait) << "the awaiter gave up and finished";
        ASSERT_TRUE(child.started && child.framesDestroyed.load() == 0) << "the task's hop does not end on a cancel";
    }
    // The target goes first because the child's hop waits in its queue. The home executor runs
    // after it, so that the child's frame can be torn down.
    target.runUntilIdle();
    EXPECT_FALSE(functionRan) << "the queued function of a task whose owner is gone is skipped";
    executor.runUntilIdle();
    EXPECT_EQ(child.framesDestroyed.load(), 1);
    EXPECT_FALSE(child.ranAfterWait) << "no code of a task whose owner is gone runs after its hop";
}

/// An object whose task reaches it through a pointer from the function it runs on another executor,
/// as the repositories do with their database.
struct Owner {
    // Destroying the Owner destroys this scope, and that is what ends the task; Owner has no
    // destructor of its own that would cancel or wait.
    TaskScope scope;
    int calls = 0;
};

Task<void> touchOwnerThroughRunOn(std::unique_ptr<Owner>* holder, bool dropOwnerFirst, Executor* target,
                                  Trace* trace, std::atomic<bool>* functionRan) {
    FrameProbe probe(&trace->framesDestroyed);
    trace->started = true;
    // Read before the reset below, while the holder still has the object. When the owner is
    // dropped first, the lambda carries a pointer to freed memory, and only runOn's refusal to
    // call it keeps that pointer unused.
    Owner* owner = holder->get();
    if (dropOwnerFirst) holder->reset();  // the task's own code lets go of its owner
    co_await runOn(*target, [owner, functionRan] {
        *functionRan = true;
        ++owner->calls;  // a heap use-after-free if this runs once the owner is gone
    });
    trace->ranAfterWait = true;
}

TEST_F(TaskScopeTest, NoFunctionPassedToRunOnRunsOnceTheTasksOwnerIsGone) {
    struct Case {
        const char* name;
        bool dropOwnerFirst;  // otherwise the owner goes while the hop waits in the target's queue
    };
    for (const Case& c : {Case{"owner dropped by the task's own code", true},
                          Case{"owner destroyed while the hop is queued", false}}) {
        ManualExecutor target;
        Trace trace;
        std::atomic<bool> functionRan{false};
        auto holder = std::make_unique<Owner>();
        holder->scope.spawn(executor, touchOwnerThroughRunOn(&holder, c.dropOwnerFirst, &target, &trace, &functionRan));
        executor.runUntilIdle();
        ASSERT_TRUE(trace.started) << c.name;
        // Does nothing in the first case, where the task has already emptied the holder. In the
        // second it destroys the owner while the hop sits in the target's queue.
        holder.reset();
        target.runUntilIdle();
        executor.runUntilIdle();
        EXPECT_FALSE(functionRan) << c.name;
        EXPECT_FALSE(trace.ranAfterWait) << c.name;
        EXPECT_EQ(trace.framesDestroyed.load(), 1) << c.name;
        EXPECT_EQ(target.pendingCount(), 0u) << c.name;
    }
}

Task<void> blockThenRunOn(std::latch* running, std::latch* ownerGone, Owner* owner, Executor* target, Trace* trace,
                          std::atomic<bool>* functionRan) {
    FrameProbe probe(&trace->framesDestroyed);
    // Half of a handshake: this tells the test that the task is running, and the wait below holds
    // it there until the owner has been destroyed.
    running->count_down();
    ownerGone->wait();  // the owner is destroyed on another thread while this task runs
    co_await runOn(*target, [owner, functionRan] {
        *functionRan = true;
        ++owner->calls;
    });
    trace->ranAfterWait = true;
}

TEST(TaskScopeOnRealThreads, AnOwnerDestroyedOnAnotherThreadWhileItsTaskRunsStopsItAtItsNextRunOn) {
    SerialQueue home("home");
    ManualExecutor target;
    std::latch running(1);
    std::latch ownerGone(1);
    Trace trace;
    std::atomic<bool> functionRan{false};
    auto owner = std::make_unique<Owner>();
    owner->scope.spawn(home, blockThenRunOn(&running, &ownerGone, owner.get(), &target, &trace, &functionRan));
    // Without this wait the owner might go before the task had started, which would test a
    // different path.
    running.wait();
    owner.reset();
    // Counted down only after reset has returned, so the owner is surely gone by the time the task
    // reaches runOn.
    ownerGone.count_down();
    // Ends on either outcome, so a job wrongly posted to the target fails the next check at once
    // and does not use up the whole polling time.
    ASSERT_TRUE(eventually([&] { return trace.framesDestroyed.load() == 1 || target.pendingCount() > 0; }));
    EXPECT_EQ(target.pendingCount(), 0u) << "nothing was posted to the target";
    target.runUntilIdle();
    EXPECT_FALSE(functionRan);
    EXPECT_TRUE(eventually([&] { return trace.framesDestroyed.load() == 1; }));
    EXPECT_FALSE(trace.ranAfterWait);
}

// The counterpart to destroying the scope: the 1h sleep ends early without the clock being moved,
// and the task then runs on to its last line.
TEST_F(TaskScopeTest, CancelAllIsCooperativeTheTasksGoOn) {
    Trace trace;
    TaskScope scope;
    TaskHandle handle = scope.spawn(executor, sleepThenMark(&clock, 1h, &trace));
    executor.runUntilIdle();
    scope.cancelAll();
    executor.runUntilIdle();
    EXPECT_TRUE(trace.ranAfterWait);
    EXPECT_TRUE(handle.isFinished());
}

TEST_F(TaskScopeTest, DestroyingAScopeWhoseTasksFinishedChangesNothing) {
    Trace trace;
    TaskHandle handle;
    {
        TaskScope scope;
        handle = scope.spawn(executor, sleepThenMark(&clock, 1s, &trace));
        // Exactly the length of the sleep, so the task has run to its end before the scope is
        // destroyed.
        clock.advance(1s, executor);
        ASSERT_TRUE(handle.isFinished());
    }
    EXPECT_TRUE(trace.ranAfterWait);
    EXPECT_FALSE(handle.isCancelled());
}

TEST(TaskScopeOnRealThreads, DestroyingTheScopeOnAnotherThreadDestroysASleepingTask) {
    SystemClock clock;
    SerialQueue queue("scoped");
    Trace trace;
    {
        TaskScope scope;
        scope.spawn(queue, sleepThenMark(&clock, 1h, &trace));
        // The flag is set before the sleep begins, so the scope may go just before or just after
        // the task suspends. Both must end with the frame destroyed.
        ASSERT_TRUE(eventually([&] { return trace.started.load(); }));
    }
    ASSERT_TRUE(eventually([&] { return trace.framesDestroyed.load() == 1; }));
    EXPECT_FALSE(trace.ranAfterWait);
}

TEST(TaskScopeOnRealThreads, AnAbandonedTaskDoesNotResumeAfterTheWorkItAwaitedOnAQueue) {
    ManualExecutor home;
    SerialQueue queue("busy");
    std::latch release(1);
    Trace trace;
    {
        TaskScope scope;
        scope.spawn(home, waitOnQueue(&queue, &release, &trace));
        // Takes the task as far as its hop. Whether the queue's thread has begun the function when
        // the scope goes is left open, and the result has to be the same.
        home.runUntilIdle();
    }
    release.count_down();  // the work that was running goes on to its end; the task must not
    // The wake-up comes from the queue's thread at no fixed moment, so the home executor is run
    // again on every poll.
    ASSERT_TRUE(eventually([&] {
        home.runUntilIdle();
        return trace.framesDestroyed.load() == 1;
    }));
    EXPECT_FALSE(trace.ranAfterWait);
}

}  // namespace
}  // namespace harrowmet
