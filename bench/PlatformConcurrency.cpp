/*
 * Times the concurrency primitives in isolation: posting work, awaiting tasks, sleeping, one-shot
 * replies, timeouts and hops between a run loop and a serial queue. Cases built on ManualExecutor
 * do their work on the benchmark's own thread, when it drains the executor or advances the virtual
 * clock. Cases that wait on a serial queue or the system clock report wall time, since the
 * benchmark thread's processor time would leave out work and waiting elsewhere.
 */
#include "Platform/Concurrency/Concurrency.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace harrowmet {
namespace {

using namespace std::chrono_literals;

void ManualExecutorPostAndRun(benchmark::State& state) {
    ManualExecutor executor;
    int counter = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) executor.post([&counter] { ++counter; });
        executor.runUntilIdle();
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(ManualExecutorPostAndRun);

void SerialQueueThroughput(benchmark::State& state) {
    SerialQueue queue("bench");
    std::atomic<int> done{0};
    for (auto _ : state) {
        done.store(0, std::memory_order_relaxed);
        for (int i = 0; i < 1000; ++i) queue.post([&done] { done.fetch_add(1, std::memory_order_release); });
        // Spins until all 1000 jobs have counted themselves, so no job of this batch can still
        // increment the counter once the next iteration resets it. The acquire load pairs with the
        // jobs' release increments.
        while (done.load(std::memory_order_acquire) != 1000) {
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(SerialQueueThroughput)->UseRealTime();

Task<int> one() { co_return 1; }

Task<void> awaitMany(int count, long* total) {
    // Each pass creates, awaits and destroys a new child task, so an item covers the task's whole
    // life.
    for (int i = 0; i < count; ++i) *total += co_await one();
}

void TaskAwait(benchmark::State& state) {
    ManualExecutor executor;
    long total = 0;
    for (auto _ : state) {
        spawn(executor, awaitMany(1000, &total));
        executor.runUntilIdle();
    }
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(TaskAwait);

Task<void> sleepOnce(Clock* clock, Duration duration) { co_await sleepFor(*clock, duration); }

void SleepOnVirtualClock(benchmark::State& state) {
    ManualExecutor executor;
    VirtualClock clock;
    for (auto _ : state) {
        // Delays cycle through 1 to 97 ms (i = 96 gives 97, i = 97 gives 1 again), all within the
        // single 1 s advance below.
        for (int i = 0; i < 1000; ++i) spawn(executor, sleepOnce(&clock, std::chrono::milliseconds(i % 97 + 1)));
        clock.advance(1s, executor);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(SleepOnVirtualClock);

Task<void> waitOnce(OneShot<int> shot, long* total) { *total += co_await shot.wait(); }

void OneShotResolveAndWait(benchmark::State& state) {
    ManualExecutor executor;
    long total = 0;
    for (auto _ : state) {
        OneShot<int> shot;
        spawn(executor, waitOnce(shot, &total));
        // Lets the waiter reach its wait before the value exists; resolving first would measure a
        // wait that finds its value ready. The second drain resumes it.
        executor.runUntilIdle();
        shot.resolve(1);
        executor.runUntilIdle();
    }
    benchmark::DoNotOptimize(total);
}
BENCHMARK(OneShotResolveAndWait);

Task<void> roundTrips(SerialQueue* queue, int count, std::atomic<bool>* done) {
    // Each hop is awaited before the next starts, so the 100 round trips never overlap.
    for (int i = 0; i < count; ++i) co_await runOn(*queue, [] { return 0; });
    done->store(true);
}

void RunOnSerialQueueRoundTrip(benchmark::State& state) {
    RunLoopExecutor loop;
    SerialQueue queue("bench-db");
    for (auto _ : state) {
        std::atomic<bool> done{false};
        spawn(loop, roundTrips(&queue, 100, &done));
        loop.runUntil([&] { return done.load(); }, 10s);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(RunOnSerialQueueRoundTrip)->UseRealTime();

Task<int> replyOf(OneShot<int> reply) {
    int value = co_await reply.wait();
    co_return value;
}

Task<void> askWithTimeout(Clock* clock, OneShot<int> reply) { co_await withTimeout(*clock, 1s, replyOf(std::move(reply))); }

// A request whose reply never comes: the timeout ends both the wait and the task waiting for the reply.
void TimeoutOfAReplyThatNeverComes(benchmark::State& state) {
    ManualExecutor executor;
    VirtualClock clock;
    for (auto _ : state) {
        std::vector<OneShot<int>::Producer> neverAnswered;
        neverAnswered.reserve(1000);
        for (int i = 0; i < 1000; ++i) {
            OneShot<int> reply;
            neverAnswered.push_back(reply.producer());
            spawn(executor, askWithTimeout(&clock, reply));
        }
        // Advances by exactly the timeout in askWithTimeout, so all 1000 deadlines fall due in
        // this one step.
        clock.advance(1s, executor);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(TimeoutOfAReplyThatNeverComes);

void SystemClockTimerLatency(benchmark::State& state) {
    RunLoopExecutor loop;
    SystemClock clock;
    for (auto _ : state) {
        bool fired = false;
        // With no delay requested, the time measured is the cost of scheduling and delivery.
        clock.scheduleAfter(0ns, loop, [&fired] { fired = true; });
        loop.runUntil([&] { return fired; }, 10s);
    }
}
BENCHMARK(SystemClockTimerLatency)->UseRealTime();

}  // namespace
}  // namespace harrowmet
