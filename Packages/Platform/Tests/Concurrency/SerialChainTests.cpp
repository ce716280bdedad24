/*
 * Checks that a SerialChain runs submitted tasks one after another, each to its end before the
 * next begins, even when a job suspends. The jobs write to a shared log as they start and end, and
 * awaitResult turns what a submitter gets back into text. In the fixture tests clock.advance moves
 * virtual time and runs the executor, so sleeps take no real time and the order is repeatable. The
 * last test submits from several real threads instead.
 */
#include "ConcurrencyTestSupport.h"

#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/SerialChain.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/Sleep.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The name is taken by value so that it survives the sleep inside the coroutine; the clock and the
// log are pointers and must outlive the job.
Task<int> edit(Clock* clock, Duration work, std::string name, std::vector<std::string>* log, int result) {
    log->push_back(name + " starts");
    co_await sleepFor(*clock, work);
    log->push_back(name + " ends");
    co_return result;
}

Task<int> failingEdit(std::vector<std::string>* log) {
    log->push_back("failing edit");
    throw std::runtime_error("edit rejected");
    // Never reached, but it makes this function a coroutine. Without it the exception would leave
    // the call itself, before there was a task to submit.
    co_return 0;
}

// Takes over the submitted task and records its single outcome, so the tests can compare values,
// errors and cancellation in one list.
Task<void> awaitResult(Task<int> submitted, std::vector<std::string>* outcomes) {
    try {
        int value = co_await std::move(submitted);
        outcomes->push_back("value " + std::to_string(value));
    } catch (const TaskCancelled&) {
        outcomes->push_back("cancelled");
    } catch (const std::runtime_error& e) {
        outcomes->push_back(std::string("error ") + e.what());
    }
}

// The members outlive a chain declared in a test body, so jobs may hold pointers to the clock and
// log for as long as the chain exists.
class SerialChainTest : public ::testing::Test {
protected:
    ManualExecutor executor;
    VirtualClock clock;
    std::vector<std::string> log;
    std::vector<std::string> outcomes;
};

TEST_F(SerialChainTest, AJobWaitsForASlowPredecessorEvenAcrossItsSuspensions) {
    SerialChain chain(executor);
    spawn(executor, awaitResult(chain.submit(edit(&clock, 5s, "slow", &log, 1)), &outcomes));
    spawn(executor, awaitResult(chain.submit(edit(&clock, 0s, "quick", &log, 2)), &outcomes));
    spawn(executor, awaitResult(chain.submit(edit(&clock, 1s, "last", &log, 3)), &outcomes));
    // At 4s the slow job still has 1s to sleep, and the quick one has not started although it
    // needs no time.
    clock.advance(4s, executor);
    EXPECT_EQ(log, std::vector<std::string>{"slow starts"});
    // Time reaches 14s, well past the 5s + 0s + 1s that the three jobs need in sequence.
    clock.advance(10s, executor);
    EXPECT_EQ(log, (std::vector<std::string>{"slow starts", "slow ends", "quick starts", "quick ends", "last starts",
                                             "last ends"}));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"value 1", "value 2", "value 3"}));
}

TEST_F(SerialChainTest, AFailingJobReportsToItsSubmitterAndTheChainGoesOn) {
    SerialChain chain(executor);
    spawn(executor, awaitResult(chain.submit(failingEdit(&log)), &outcomes));
    spawn(executor, awaitResult(chain.submit(edit(&clock, 0s, "next", &log, 9)), &outcomes));
    clock.advance(1s, executor);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"error edit rejected", "value 9"}));
}

TEST_F(SerialChainTest, AJobRunsEvenWhenNobodyAwaitsItsResultAndInSubmissionOrder) {
    SerialChain chain(executor);
    // The returned tasks are dropped at once: submission alone queues the jobs.
    (void)chain.submit(edit(&clock, 1s, "first", &log, 1));
    (void)chain.submit(edit(&clock, 0s, "second", &log, 2));
    // The second job needs no time but must still wait out the 1s sleep of the first.
    clock.advance(2s, executor);
    EXPECT_EQ(log, (std::vector<std::string>{"first starts", "first ends", "second starts", "second ends"}));
}

TEST_F(SerialChainTest, DestroyingTheChainAbandonsTheRunningJobAndDropsTheWaitingOnes) {
    {
        SerialChain chain(executor);
        spawn(executor, awaitResult(chain.submit(edit(&clock, 5s, "running", &log, 1)), &outcomes));
        spawn(executor, awaitResult(chain.submit(edit(&clock, 0s, "waiting", &log, 2)), &outcomes));
        // Leaves the first job suspended with 4s to go, so the chain is destroyed with one job
        // running and one queued.
        clock.advance(1s, executor);
        EXPECT_EQ(log, std::vector<std::string>{"running starts"});
    }
    // Goes far beyond the 5s deadline, so a job that had survived the chain would show in the log.
    clock.advance(1h, executor);
    EXPECT_EQ(log, std::vector<std::string>{"running starts"}) << "nothing of either job runs afterwards";
    EXPECT_EQ(outcomes, (std::vector<std::string>{"cancelled", "cancelled"})) << "yet both submitters are answered";
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

Task<void> resubmitFromInside(SerialChain* chain, Clock* clock, std::vector<std::string>* log) {
    log->push_back("outer");
    (void)chain->submit(edit(clock, 0s, "inner", log, 0));
    // Logged before "inner starts" because submit only queues the new job and does not run it
    // inside the call.
    log->push_back("outer ends");
    co_return;
}

TEST_F(SerialChainTest, AJobMaySubmitAnotherWhichRunsAfterIt) {
    SerialChain chain(executor);
    (void)chain.submit(resubmitFromInside(&chain, &clock, &log));
    clock.advance(1s, executor);
    EXPECT_EQ(log, (std::vector<std::string>{"outer", "outer ends", "inner starts", "inner ends"}));
}

Task<void> exclusiveStep(std::atomic<int>* inFlight, std::atomic<int>* overlaps, std::vector<int>* order,
                         std::atomic<int>* completed, int tag) {
    // fetch_add returns the count before the increment, so anything but 0 means another job is
    // between the two counter updates.
    if (inFlight->fetch_add(1) != 0) overlaps->fetch_add(1);
    // A plain vector with no lock: it relies on the exclusion that this test checks.
    order->push_back(tag);
    inFlight->fetch_sub(1);
    // Comes last and with release, so a reader who sees the full count with acquire can also read
    // order.
    completed->fetch_add(1, std::memory_order_release);
    co_return;
}

TEST(SerialChainOnRealThreads, JobsSubmittedFromSeveralThreadsRunOnceEachOneAtATimeInEachThreadsOrder) {
    constexpr int threads = 4;
    constexpr int jobsEach = 500;
    SerialQueue queue("chain");
    SerialChain chain(queue);
    std::atomic<int> inFlight{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> completed{0};
    std::vector<int> order;  // written by the jobs only, which run on the queue one at a time
    // Counts the submitters alone; this thread does not take part in the start.
    std::latch go(threads);
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads; ++t) {
        submitters.emplace_back([&, t] {
            go.arrive_and_wait();
            for (int i = 0; i < jobsEach; ++i) {
                (void)chain.submit(exclusiveStep(&inFlight, &overlaps, &order, &completed, t * jobsEach + i));
            }
        });
    }
    for (auto& s : submitters) s.join();
    // Joining ends the submissions but not the jobs, which may still be queued.
    ASSERT_TRUE(eventually([&] { return completed.load(std::memory_order_acquire) == threads * jobsEach; }));
    EXPECT_EQ(overlaps.load(), 0);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(threads * jobsEach));
    std::vector<int> next(threads, 0);
    for (int tag : order) {
        // The tag holds thread and index: 1203 is job 203 of thread 2, as 1203 / 500 = 2 and 1203
        // % 500 = 203.
        const int t = tag / jobsEach;
        // Each thread's indices must appear as 0, 1, 2 and so on. With the size already checked,
        // this also rules out lost and repeated jobs.
        EXPECT_EQ(tag % jobsEach, next[t]++) << "thread " << t;
    }
}

}  // namespace
}  // namespace harrowmet
