#include "ConcurrencyTestSupport.h"

#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/VirtualClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace harrowmet {
namespace {

using namespace std::chrono_literals;

struct Fired {
    std::string name;
    Instant at;
};

class VirtualClockTest : public ::testing::Test {
protected:
    Timer record(Duration after, std::string name) {
        return clock.scheduleAfter(after, executor, [this, name] { fired.push_back({name, clock.now()}); });
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& f : fired) result.push_back(f.name);
        return result;
    }

    ManualExecutor executor;
    VirtualClock clock;
    Instant start = clock.now();
    std::vector<Fired> fired;
};

TEST_F(VirtualClockTest, FiresInDeadlineOrderAndTiesInSchedulingOrderEachAtItsDeadline) {
    record(3s, "c");
    record(1s, "a");
    record(2s, "b1");
    record(2s, "b2");
    clock.advance(10s, executor);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b1", "b2", "c"}));
    ASSERT_EQ(fired.size(), 4u);
    EXPECT_EQ(fired[0].at - start, 1s);
    EXPECT_EQ(fired[1].at - start, 2s);
    EXPECT_EQ(fired[3].at - start, 3s);
    EXPECT_EQ(clock.now() - start, 10s);
}

TEST_F(VirtualClockTest, AdvancingFiresOnlyWhatFallsDueAndOnlyPostsTheJobs) {
    record(1s, "a");
    record(2s, "b");
    clock.advance(1500ms);
    EXPECT_TRUE(fired.empty()) << "advance posts; the executor runs";
    EXPECT_EQ(executor.pendingCount(), 1u);
    executor.runUntilIdle();
    EXPECT_EQ(names(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(clock.pendingTimers(), 1u);
    EXPECT_EQ(clock.nextDeadline(), start + 2s);
    clock.advance(500ms, executor);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(VirtualClockTest, TimersScheduledByFiredJobsFireWithinTheSameAdvance) {
    clock.scheduleAfter(1s, executor, [this] {
        fired.push_back({"first", clock.now()});
        record(1s, "second");
        record(5s, "too late");
    });
    clock.advance(3s, executor);
    EXPECT_EQ(names(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(fired[1].at - start, 2s);
}

TEST_F(VirtualClockTest, CancelStopsATimerThatHasNotFiredAndDropsItsJob) {
    auto capture = std::make_shared<int>(0);
    Timer timer = clock.scheduleAfter(1s, executor, [capture] {});
    Timer kept = record(2s, "kept");
    EXPECT_TRUE(timer.isPending());
    EXPECT_TRUE(timer.cancel());
    EXPECT_FALSE(timer.cancel());
    EXPECT_FALSE(timer.isPending());
    EXPECT_EQ(capture.use_count(), 1) << "the job goes with the cancel";
    clock.advance(5s, executor);
    EXPECT_EQ(names(), (std::vector<std::string>{"kept"}));
    EXPECT_FALSE(kept.cancel()) << "too late once fired";
}

TEST_F(VirtualClockTest, APassedDeadlineIsPostedAtOnceButNotRunInsideSchedule) {
    clock.advance(10s);
    record(-1s, "past");
    record(0s, "now");
    EXPECT_TRUE(fired.empty());
    executor.runUntilIdle();
    EXPECT_EQ(names(), (std::vector<std::string>{"past", "now"}));
}

TEST_F(VirtualClockTest, WallTimeMovesWithContinuousTimeUnlessSetApart) {
    const Date date = clock.currentDate();
    clock.advance(90s);
    EXPECT_DOUBLE_EQ(clock.currentDate().timeIntervalSince(date), 90.0);
    clock.setCurrentDate(date.addingTimeInterval(-3600));
    EXPECT_EQ(clock.now() - start, 90s) << "a wall-clock jump leaves continuous time alone";
    clock.advance(10s);
    EXPECT_DOUBLE_EQ(clock.currentDate().timeIntervalSince(date), -3590.0);
}

TEST_F(VirtualClockTest, RunUntilIdleJumpsToEveryRemainingDeadline) {
    record(1h, "late");
    record(1s, "early");
    EXPECT_EQ(clock.runUntilIdle(executor), 2u);
    EXPECT_EQ(names(), (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(clock.now() - start, 1h);
}

TEST_F(VirtualClockTest, DestructionDropsTimersThatHaveNotFired) {
    auto capture = std::make_shared<int>(0);
    {
        VirtualClock local;
        local.scheduleAfter(1s, executor, [capture] {});
        EXPECT_EQ(capture.use_count(), 2);
    }
    EXPECT_EQ(capture.use_count(), 1);
}

TEST(SystemClock, ReadsBootTimeAndWallTime) {
    SystemClock clock;
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const Instant reference(std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec));
    const Instant first = clock.now();
    const Instant second = clock.now();
    EXPECT_LE(first, second);
    EXPECT_LT(std::chrono::abs(first - reference), 1s);
    EXPECT_LT(std::abs(clock.currentDate().timeIntervalSince(Date::now())), 1.0);
}

TEST(SystemClock, FiresTimersInDeadlineOrderAndNeverACancelledOne) {
    RunLoopExecutor loop;  // outlives the clock that posts to it
    SystemClock clock;
    std::vector<int> order;  // written by jobs on this thread
    // Deadlines a little ahead, so that a busy machine cannot fire the timer before it is cancelled.
    const Instant base = clock.now() + 20ms;
    clock.schedule(base + 3ms, loop, [&] { order.push_back(3); });
    clock.schedule(base + 1ms, loop, [&] { order.push_back(1); });
    Timer cancelled = clock.schedule(base + 2ms, loop, [&] { order.push_back(-1); });
    clock.schedule(base + 2ms, loop, [&] { order.push_back(2); });
    EXPECT_TRUE(cancelled.cancel());
    ASSERT_TRUE(loop.runUntil([&] { return order.size() >= 3; }, 5s));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_GE(clock.now() - base, 3ms);
}

TEST(SystemClock, AnEarlierTimerIsNotHeldBackByALaterOne) {
    RunLoopExecutor loop;  // outlives the clock that posts to it
    SystemClock clock;
    bool fired = false;
    clock.scheduleAfter(1h, loop, [] {});
    clock.scheduleAfter(1ms, loop, [&] { fired = true; });
    EXPECT_TRUE(loop.runUntil([&] { return fired; }, 5s));
}

TEST(SystemClock, DestructionDropsTimersThatHaveNotFired) {
    auto capture = std::make_shared<int>(0);
    ManualExecutor executor;
    {
        SystemClock clock;
        clock.scheduleAfter(1h, executor, [capture] {});
    }
    EXPECT_EQ(capture.use_count(), 1);
    EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST(Clock, ScheduleAfterSaturatesInsteadOfOverflowing) {
    VirtualClock clock;
    ManualExecutor executor;
    clock.scheduleAfter(Duration::max(), executor, [] {});
    EXPECT_EQ(clock.nextDeadline(), Instant::max());
}

TEST(DurationFromSeconds, ConvertsRoundsAndSaturates) {
    struct Case {
        double seconds;
        Duration expected;
    };
    const Case cases[] = {
        {0.4, 400ms},
        {1.5, 1500ms},
        {120, 120s},
        {-2, -2s},
        {1e-10, 0ns},
        {std::numeric_limits<double>::quiet_NaN(), 0ns},
        {std::numeric_limits<double>::infinity(), Duration::max()},
        {-1e300, Duration::min()},
    };
    for (const Case& c : cases) EXPECT_EQ(durationFromSeconds(c.seconds), c.expected) << c.seconds;
}

}  // namespace
}  // namespace harrowmet
