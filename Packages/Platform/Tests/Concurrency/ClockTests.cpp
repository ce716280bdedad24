/*
 * Checks timers on two clocks: a virtual one that the test moves by hand, and a system one that
 * fires from its own thread. A timer that falls due posts its job to an executor, and the job runs
 * when that executor is driven, so tests advance or wait first and look at the recorded results
 * afterwards. Cancelling, destroying a clock and dropping scoped handles are checked by what
 * remains: jobs run, captures still referenced and entries still held.
 */
#include "ConcurrencyTestSupport.h"

#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/Timer.h"
#include "Platform/Concurrency/VirtualClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace harrowmet {
namespace {

using namespace std::chrono_literals;

// `at` is the clock's time when the job ran, which equals the deadline only if the executor runs
// before the clock moves on.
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

    // Declared before the clock and so destroyed after it: timers still pending in the clock refer
    // to this executor.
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
    // Given the executor, `advance` runs the due jobs at each deadline on the way, so they read 1
    // s, 2 s and 3 s from the clock rather than 10 s.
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
    // Passes the deadline at 1 s but not the one at 2 s. The later step of 500 ms lands exactly on
    // 2 s, and a deadline equal to the current time counts as due.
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
        // Scheduled while the clock stands at 1 s, so it falls due at 2 s, inside the 3 s advance;
        // the next one falls due at 6 s, outside it.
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
    // The job held the second reference, so a count of 1 shows that cancelling destroyed the job
    // instead of keeping it until its deadline.
    EXPECT_EQ(capture.use_count(), 1) << "the job goes with the cancel";
    clock.advance(5s, executor);
    EXPECT_EQ(names(), (std::vector<std::string>{"kept"}));
    EXPECT_FALSE(kept.cancel()) << "too late once fired";
}

TEST_F(VirtualClockTest, APassedDeadlineIsPostedAtOnceButNotRunInsideSchedule) {
    clock.advance(10s);
    // At 10 s this deadline is 9 s and the next one 10 s. Neither needs another advance: running
    // the executor is enough.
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
    // Sets the wall clock to 3600 s before `date`; the 10 s advance below then brings it to -3590
    // s.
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
    // The clock stops at the last deadline it jumped to, one hour, and not beyond it.
    EXPECT_EQ(clock.now() - start, 1h);
}

TEST_F(VirtualClockTest, DestructionDropsTimersThatHaveNotFired) {
    auto capture = std::make_shared<int>(0);
    {
        VirtualClock local;
        // The returned handle is dropped at once, yet the timer stays pending: a plain `Timer`
        // does not cancel when it goes. The count of 2 shows the job is still held.
        local.scheduleAfter(1s, executor, [capture] {});
        EXPECT_EQ(capture.use_count(), 2);
    }
    EXPECT_EQ(capture.use_count(), 1);
}

TEST(SystemClock, ReadsBootTimeAndWallTime) {
    SystemClock clock;
    timespec boot{};
    // Boot time also counts while the machine is suspended, unlike `CLOCK_MONOTONIC`. The readings
    // are taken at different moments, hence the tolerance of one second.
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const Instant reference(std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec));
    const Instant first = clock.now();
    const Instant second = clock.now();
    EXPECT_LE(first, second);
    EXPECT_LT(std::chrono::abs(first - reference), 1s);
    EXPECT_LT(std::abs(clock.currentDate().timeIntervalSince(Date::now())), 1.0);
}

/// An executor whose `post` holds the posting thread (the clock's timer thread) until the test opens
/// it (or 10 s pass, so that a failing test cannot hang): while held there it can fire nothing else.
class GateExecutor final : public Executor {
public:
    // The job is discarded without being run; only the blocking of the posting thread matters.
    void post(Job) override {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        // Waiting releases the mutex, so `open` can take it. The flag makes an `open` that came
        // before this wait count as well.
        changed_.wait_for(lock, 10s, [this] { return open_; });
    }
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return held_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
};

TEST(SystemClock, FiresTimersInDeadlineOrderAndNeverACancelledOne) {
    RunLoopExecutor loop;  // outlives the clock that posts to it
    GateExecutor gate;
    SystemClock clock;
    std::vector<int> order;  // written by jobs on this thread
    std::vector<Instant> firedAt;
    clock.scheduleAfter(0ns, gate, [] {});
    ASSERT_TRUE(gate.waitUntilHeld());  // the timer thread now waits in the gate: nothing fires meanwhile
    // Taken while the gate is shut, so the four timers below are all in place before any can fire.
    // Even if their deadlines have passed by then, they must come out in deadline order.
    const Instant base = clock.now();
    auto record = [&](int id) {
        // `id` is captured by value because it is a parameter that ends with this call; the other
        // captures outlive the jobs.
        return [&, id] {
            order.push_back(id);
            firedAt.push_back(clock.now());
        };
    };
    clock.schedule(base + 3ms, loop, record(3));
    clock.schedule(base + 1ms, loop, record(1));
    // Shares its deadline with the timer scheduled next, so cancelling it must not take that one
    // along.
    Timer cancelled = clock.schedule(base + 2ms, loop, record(-1));
    clock.schedule(base + 2ms, loop, record(2));
    EXPECT_TRUE(cancelled.cancel());
    gate.open();
    ASSERT_TRUE(loop.runUntil([&] { return order.size() >= 3; }, 5s));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(firedAt.size(), 3u);
    // Only the lower bound is checked: how late a job runs depends on the load of the machine.
    EXPECT_GE(firedAt[0] - base, 1ms) << "never before its deadline";
    EXPECT_GE(firedAt[2] - base, 3ms);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SystemClock, AnEarlierTimerIsNotHeldBackByALaterOne) {
    RunLoopExecutor loop;  // outlives the clock that posts to it
    SystemClock clock;
    bool fired = false;
    // Leaves the timer thread waiting for an hour unless the next, earlier timer makes it look
    // again.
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
    // The timer was dropped, not posted early, when its clock went.
    EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST(Clock, CancelledTimersAreNotKeptUntilTheirDeadlines) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Clock>()> make;
        // Goes through a cast to the concrete clock, so each case must pair it with the `make` of
        // the same type.
        std::function<std::size_t(Clock&)> held;
    };
    const Case cases[] = {
        {"system clock", [] { return std::make_unique<SystemClock>(); },
         [](Clock& c) { return static_cast<SystemClock&>(c).heldTimers(); }},
        {"virtual clock", [] { return std::make_unique<VirtualClock>(); },
         [](Clock& c) { return static_cast<VirtualClock&>(c).heldTimers(); }},
    };
    constexpr std::size_t count = 20'000;
    constexpr std::size_t kept = 10;
    for (const Case& c : cases) {
        ManualExecutor executor;
        std::unique_ptr<Clock> clock = c.make();
        std::vector<Timer> timers;
        for (std::size_t i = 0; i < count; ++i) {
            // One-hour timeouts and "never" ones, as paused flows arm them.
            timers.push_back(clock->scheduleAfter(i % 2 == 0 ? Duration(1h) : Duration::max(), executor, [] {}));
        }
        EXPECT_EQ(c.held(*clock), count) << c.name;
        for (std::size_t i = kept; i < count; ++i) timers[i].cancel();
        // Cancelled entries may linger for a while, but only in proportion to the pending ones:
        // with 10 kept, at most 21 entries may remain of 20,000.
        EXPECT_LE(c.held(*clock), 2 * kept + 1) << c.name << ": cancelled entries are swept out";
        for (std::size_t i = 0; i < kept; ++i) EXPECT_TRUE(timers[i].isPending()) << c.name;
        // With nothing pending the same bound, twice the pending timers plus one, comes down to a
        // single entry.
        for (std::size_t i = 0; i < kept; ++i) timers[i].cancel();
        EXPECT_LE(c.held(*clock), 1u) << c.name;
    }
}

TEST(VirtualClock, AdvancingByTheLongestDurationSaturatesAtTheEndOfTime) {
    // Covers both overloads of `advance`. The one without an executor only posts, so that branch
    // has to run the jobs itself.
    for (bool withExecutor : {false, true}) {
        ManualExecutor executor;
        VirtualClock clock;
        bool fired = false;
        clock.scheduleAfter(1h, executor, [&fired] { fired = true; });
        const Date date = clock.currentDate();
        if (withExecutor) {
            clock.advance(Duration::max(), executor);
            clock.advance(Duration::max(), executor);  // already at the end: stays there
        } else {
            clock.advance(Duration::max());
            clock.advance(Duration::max());
            executor.runUntilIdle();
        }
        EXPECT_TRUE(fired) << withExecutor;
        EXPECT_EQ(clock.now(), Instant::max()) << withExecutor;
        // The wall clock must move along with the saturated advance: 9e9 s is about 285 years.
        EXPECT_GT(clock.currentDate().timeIntervalSince(date), 9e9) << withExecutor;
    }
}

TEST(ScopedTimer, CancelsWhenItsLastCopyGoesUnlessDetached) {
    ManualExecutor executor;
    VirtualClock clock;
    std::vector<std::string> fired;
    auto record = [&fired](std::string name) { return [&fired, name] { fired.push_back(name); }; };
    Timer plain;
    {
        ScopedTimer dropped(clock.scheduleAfter(1s, executor, record("dropped")));
        ScopedTimer copied(clock.scheduleAfter(1s, executor, record("copied")));
        // Shares one timer with `copied`; it is cancelled only when no copy is left.
        ScopedTimer kept = copied;
        ScopedTimer detached(clock.scheduleAfter(1s, executor, record("detached")));
        // Takes the timer out of its scoped owner, so the end of the scope no longer cancels it.
        plain = detached.detach();
        {
            ScopedTimer last = kept;
            // Emptying this and `copied` leaves `last` as the only owner; the timer is cancelled
            // when `last` goes at the end of the inner block.
            kept = ScopedTimer();
            copied = ScopedTimer();
            EXPECT_TRUE(last.isPending()) << "a copy still owns it";
        }
        EXPECT_TRUE(dropped.isPending());
    }
    EXPECT_TRUE(plain.isPending()) << "a detached timer outlives its handles";
    clock.advance(1s, executor);
    EXPECT_EQ(fired, (std::vector<std::string>{"detached"}));
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Clock, ScheduleAfterSaturatesInsteadOfOverflowing) {
    VirtualClock clock;
    ManualExecutor executor;
    clock.scheduleAfter(Duration::max(), executor, [] {});
    // Adding the longest duration to any time after zero would overflow, so the deadline stops at
    // the latest instant.
    EXPECT_EQ(clock.nextDeadline(), Instant::max());
}

TEST(DurationFromSeconds, ConvertsRoundsAndSaturates) {
    struct Case {
        double seconds;
        Duration expected;
    };
    // Converting a NaN or an out-of-range double to an integer is undefined in C++, so such input
    // needs its own handling: NaN gives zero, and values too large either way give the nearest
    // limit. 1e-10 s is a tenth of a nanosecond and rounds to zero.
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
