#include "ConcurrencyTestSupport.h"

#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/TaskHandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace harrowmet {
namespace {

using testing::eventually;

/// What one waiter received: a value or an error message, and how many times it was resumed.
struct Received {
    std::atomic<int> deliveries{0};
    int value = 0;
    std::string error;
};

Task<void> receive(OneShot<int> shot, Received* received) {
    try {
        received->value = co_await shot.wait();
    } catch (const std::runtime_error& e) {
        received->error = e.what();
    }
    received->deliveries.fetch_add(1, std::memory_order_release);
}

std::exception_ptr failure(const char* message) { return std::make_exception_ptr(std::runtime_error(message)); }

TEST(OneShot, TheFirstDeliveryWinsAndLaterOnesAreIgnored) {
    struct Step {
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
        for (bool waitFirst : {true, false}) {
            ManualExecutor executor;
            OneShot<int> shot;
            Received received;
            if (waitFirst) {
                spawn(executor, receive(shot, &received));
                executor.runUntilIdle();
            }
            std::vector<bool> won;
            for (const Step& step : c.steps) won.push_back(step.fails ? shot.fail(failure("failed")) : shot.resolve(step.value));
            EXPECT_EQ(won, (std::vector<bool>{true, false})) << c.name;
            EXPECT_EQ(received.deliveries.load(), 0) << c.name << ": the waiter resumes in a job, not inside resolve";
            if (!waitFirst) spawn(executor, receive(shot, &received));
            executor.runUntilIdle();
            EXPECT_TRUE(shot.isResolved());
            EXPECT_EQ(received.deliveries.load(), 1) << c.name;
            EXPECT_EQ(received.value, c.expectedValue) << c.name;
            EXPECT_EQ(received.error, c.expectedError) << c.name;
        }
    }
}

TEST(OneShot, ExactlyOneOfAReplyAnErrorAndATimeoutRacingOnThreeThreadsIsDelivered) {
    constexpr int rounds = 300;
    constexpr int reply = 1;
    constexpr int timedOut = -1;
    SerialQueue waiterQueue("waiter");
    for (int round = 0; round < rounds; ++round) {
        OneShot<int> shot;
        Received received;
        std::latch go(4);
        std::atomic<int> winners{0};
        std::atomic<int> winner{0};  // 1 reply, 2 error, 3 timeout
        auto racer = [&](int id, std::function<bool()> deliver) {
            return std::thread([&, id, deliver] {
                go.arrive_and_wait();
                if (deliver()) {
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
        replier.join();
        failer.join();
        timer.join();
        ASSERT_TRUE(eventually([&] { return received.deliveries.load(std::memory_order_acquire) > 0; }));
        // Anything still to come would be queued behind this job.
        std::atomic<bool> drained{false};
        waiterQueue.post([&] { drained = true; });
        ASSERT_TRUE(eventually([&] { return drained.load(); }));

        ASSERT_EQ(winners.load(), 1) << "round " << round;
        ASSERT_EQ(received.deliveries.load(), 1) << "round " << round;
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
