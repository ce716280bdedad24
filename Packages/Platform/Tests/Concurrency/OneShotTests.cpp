/*
 * Checks that a OneShot gives its waiter one outcome: the first value or error delivered, or
 * TaskCancelled. Small coroutines wait on a copy of the OneShot and record what came out, while
 * the test delivers, drops producers or cancels the task. With ManualExecutor nothing resumes
 * until runUntilIdle is called, so a test fixes the order of wait and delivery by where it makes
 * that call. The last test drops this control and lets real threads race.
 */
#include "ConcurrencyTestSupport.h"

#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/TaskHandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace harrowmet {
namespace {

using testing::eventually;

/// What one waiter received: a value or an error message, and how many times it was resumed.
struct Received {
    // Also the publication flag for the two plain fields below: they may be read from another
    // thread only after a nonzero count has been loaded with acquire.
    std::atomic<int> deliveries{0};
    int value = 0;
    std::string error;
};

// The OneShot is taken by value, so the coroutine owns its copy across the suspension. The
// Received is only pointed to and must outlive the task.
Task<void> receive(OneShot<int> shot, Received* received) {
    try {
        received->value = co_await shot.wait();
    } catch (const std::runtime_error& e) {
        received->error = e.what();
    }
    // Counted last and with release, so that a reader who sees the count also sees the value or
    // error written above.
    received->deliveries.fetch_add(1, std::memory_order_release);
}

// Uses std::runtime_error because the receiving coroutines catch that type and record its text.
std::exception_ptr failure(const char* message) { return std::make_exception_ptr(std::runtime_error(message)); }

TEST(OneShot, TheFirstDeliveryWinsAndLaterOnesAreIgnored) {
    struct Step {
        // When set, the step delivers an error and its value is ignored.
        bool fails;
        int value;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int expectedValue;
        std::string expectedError;
    };
    const std::vector<Case> cases = {
        {"two values", {{false, 1}, {false, 2}}, 1, ""},
        {"value then error", {{false, 3}, {true, 0}}, 3, ""},
        {"error then value", {{true, 0}, {false, 4}}, 0, "failed"},
        {"error then error", {{true, 0}, {true, 0}}, 0, "failed"},
    };
    for (const Case& c : cases) {
        // The outcome must be the same whether the waiter is already suspended at delivery or
        // arrives after both deliveries.
        for (bool waitFirst : {true, false}) {
            ManualExecutor executor;
            OneShot<int> shot;
            Received received;
            if (waitFirst) {
                spawn(executor, receive(shot, &received));
                executor.runUntilIdle();
            }
            std::vector<bool> won;
            // Both deliveries return whether they won. For "value then error", resolve(3) gives
            // true and the later fail gives false, so 3 is what the waiter gets.
            for (const Step& step : c.steps) won.push_back(step.fails ? shot.fail(failure("failed")) : shot.resolve(step.value));
            EXPECT_EQ(won, (std::vector<bool>{true, false})) << c.name;
            EXPECT_EQ(received.deliveries.load(), 0) << c.name << ": the waiter resumes in a job, not inside resolve";
            if (!waitFirst) spawn(executor, receive(shot, &received));
            executor.runUntilIdle();
            EXPECT_TRUE(shot.isResolved());
            EXPECT_EQ(received.deliveries.load(), 1) << c.name;
            // The side that was not delivered keeps its default: value stays 0 after an error, and
            // error stays empty after a value.
            EXPECT_EQ(received.value, c.expectedValue) << c.name;
            EXPECT_EQ(received.error, c.expectedError) << c.name;
        }
    }
}

/// What the waiter got: "value N", the error's message, or "cancelled" for TaskCancelled.
Task<void> receiveOrCancelled(OneShot<int> shot, std::string* got) {
    try {
        int value = co_await shot.wait();
        *got = "value " + std::to_string(value);
    } catch (const TaskCancelled&) {
        *got = "cancelled";
    } catch (const std::runtime_error& e) {
        *got = e.what();
    }
}

TEST(OneShot, TheLossOfEveryProducerAnswersTheWaiterWithTaskCancelled) {
    using Producer = OneShot<int>::Producer;
    struct Case {
        // Runs before the waiter is spawned, so it decides which producers exist when the wait
        // begins. The function it returns runs once the waiter is suspended or has already
        // finished.
        const char* name;
        // Gets the producers; returns what happens after the waiter has started (may be nothing).
        std::function<std::function<void()>(OneShot<int>&, std::vector<Producer>&)> before;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the only producer goes after the wait began",
         [](OneShot<int>& shot, std::vector<Producer>& kept) {
             kept.push_back(shot.producer());
             return [&kept] { kept.clear(); };
         },
         "cancelled"},
        {"the only producer went before the wait began",
         [](OneShot<int>& shot, std::vector<Producer>&) {
             { Producer gone = shot.producer(); }
             return [] {};
         },
         "cancelled"},
        {"one of two producers goes, the other answers",
         [](OneShot<int>& shot, std::vector<Producer>& kept) {
             kept.push_back(shot.producer());
             // A copied producer counts as a producer of its own, so dropping one of the two must
             // not cancel the wait.
             kept.push_back(kept.front());
             return [&kept] {
                 kept.pop_back();
                 kept.front().resolve(7);
                 kept.clear();
             };
         },
         "value 7"},
        {"a producer moved into a callback that is dropped unrun",
         [](OneShot<int>& shot, std::vector<Producer>&) {
             // The job owns the producer through its capture. Once this lambda returns, the
             // closure below holds the last reference, so its reset destroys the job and the
             // producer with it.
             auto callback = std::make_shared<Job>([producer = shot.producer()] { producer.resolve(1); });
             return [callback]() mutable { callback.reset(); };
         },
         "cancelled"},
        {"an answer, then the producer goes",
         [](OneShot<int>& shot, std::vector<Producer>& kept) {
             kept.push_back(shot.producer());
             return [&kept] {
                 // The error is delivered before the producer goes, so the loss that follows finds
                 // the OneShot already answered and "refused" stands.
                 kept.front().fail(failure("refused"));
                 kept.clear();
             };
         },
         "refused"},
        {"copies of the OneShot are no producers",
         [](OneShot<int>& shot, std::vector<Producer>&) {
             // No producer is ever made here, so there is none to lose, and dropping a plain copy
             // leaves the waiter suspended.
             auto copy = std::make_shared<OneShot<int>>(shot);
             return [copy]() mutable { copy.reset(); };
         },
         "(waiting)"},
    };
    for (const Case& c : cases) {
        ManualExecutor executor;
        OneShot<int> shot;
        std::vector<Producer> kept;
        // Remains in place if the coroutine never resumes, which is how a wait still going shows
        // up in the comparison.
        std::string got = "(waiting)";
        std::function<void()> after = c.before(shot, kept);
        spawn(executor, receiveOrCancelled(shot, &got));
        executor.runUntilIdle();
        after();
        executor.runUntilIdle();
        EXPECT_EQ(got, c.expected) << c.name;
        shot.fail(failure("test over"));  // ends a wait still going, so that its task is not leaked
        executor.runUntilIdle();
    }
}

TEST(OneShot, CancellingTheWaiterEndsItsWaitWithTaskCancelledUnlessTheValueCameFirst) {
    struct Case {
        const char* name;
        bool resolveFirst;
        bool cancelBeforeWaiting;
        std::string expected;
    };
    const Case cases[] = {
        {"cancelled while waiting", false, false, "cancelled"},
        {"cancelled before the wait", false, true, "cancelled"},
        {"value before the wait, then cancelled", true, true, "value 3"},
    };
    for (const Case& c : cases) {
        ManualExecutor executor;
        OneShot<int> shot;
        // Kept alive for the whole case, so that a "cancelled" result comes from the handle and
        // not from the loss of the last producer.
        OneShot<int>::Producer producer = shot.producer();
        std::string got = "(waiting)";
        if (c.resolveFirst) producer.resolve(3);
        TaskHandle handle = spawn(executor, receiveOrCancelled(shot, &got));
        // Without this run the task has not reached its wait when cancel is called. In the third
        // case the value 3 is already there by then and wins over the cancellation.
        if (!c.cancelBeforeWaiting) executor.runUntilIdle();
        handle.cancel();
        executor.runUntilIdle();
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_TRUE(handle.isFinished()) << c.name;
        producer.resolve(9);
        executor.runUntilIdle();
        EXPECT_EQ(got, c.expected) << c.name << ": a late answer changes nothing";
    }
}

// The optional stays empty until the wait returns, and the pointer must remain valid until then.
Task<void> waitThrough(OneShot<int> shot, std::optional<int>* got) { *got = co_await shot.waitThroughCancel(); }

TEST(OneShot, WaitThroughCancelIsEndedOnlyByAnAnswer) {
    ManualExecutor executor;
    OneShot<int> shot;
    std::optional<int> got;
    TaskHandle handle = spawn(executor, waitThrough(shot, &got));
    executor.runUntilIdle();
    handle.cancel();
    executor.runUntilIdle();
    // The cancel has been processed, yet the task is still suspended; the answer 5 below is what
    // lets it finish.
    EXPECT_FALSE(handle.isFinished());
    shot.resolve(5);
    executor.runUntilIdle();
    EXPECT_EQ(got, 5);
}

TEST(OneShot, ExactlyOneOfAReplyAnErrorAndATimeoutRacingOnThreeThreadsIsDelivered) {
    constexpr int rounds = 300;
    constexpr int reply = 1;
    constexpr int timedOut = -1;
    SerialQueue waiterQueue("waiter");
    for (int round = 0; round < rounds; ++round) {
        OneShot<int> shot;
        Received received;
        // Counts the three racers and this thread, so that the spawn below starts together with
        // the deliveries.
        std::latch go(4);
        std::atomic<int> winners{0};
        std::atomic<int> winner{0};  // 1 reply, 2 error, 3 timeout
        auto racer = [&](int id, std::function<bool()> deliver) {
            // id and deliver are copied because they are parameters of racer and are gone once it
            // returns, while the thread may still be running.
            return std::thread([&, id, deliver] {
                go.arrive_and_wait();
                if (deliver()) {
                    // Counting apart from the id reveals a double win, which winner alone would
                    // hide by keeping just the last id stored.
                    winners.fetch_add(1);
                    winner.store(id);
                }
            });
        };
        std::thread replier = racer(1, [&] { return shot.resolve(reply); });
        std::thread failer = racer(2, [&] { return shot.fail(failure("connection lost")); });
        std::thread timer = racer(3, [&] { return shot.resolve(timedOut); });
        go.arrive_and_wait();
        spawn(waiterQueue, receive(shot, &received));  // the wait itself races with the deliveries
        // The joins make winners and winner final, and end the threads' use of this round's
        // locals.
        replier.join();
        failer.join();
        timer.join();
        // The joins do not cover the waiter, which resumes on the queue, so its delivery has to be
        // polled for.
        ASSERT_TRUE(eventually([&] { return received.deliveries.load(std::memory_order_acquire) > 0; }));
        // Anything still to come would be queued behind this job.
        std::atomic<bool> drained{false};
        waiterQueue.post([&] { drained = true; });
        ASSERT_TRUE(eventually([&] { return drained.load(); }));

        ASSERT_EQ(winners.load(), 1) << "round " << round;
        ASSERT_EQ(received.deliveries.load(), 1) << "round " << round;
        // The waiter must hold the outcome of the very racer whose call returned true; a count of
        // one alone would not show that.
        switch (winner.load()) {
            case 1: ASSERT_EQ(received.value, reply); break;
            case 2: ASSERT_EQ(received.error, "connection lost"); break;
            case 3: ASSERT_EQ(received.value, timedOut); break;
            default: FAIL() << "no winner";
        }
    }
}

}  // namespace
}  // namespace harrowmet
