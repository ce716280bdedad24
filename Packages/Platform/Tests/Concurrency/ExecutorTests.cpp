#include "ConcurrencyTestSupport.h"

#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SerialQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

/// One kind of executor and the way a test makes its jobs run until a condition holds.
class Harness {
public:
    virtual ~Harness() = default;
    virtual Executor& executor() = 0;
    virtual bool drive(const std::function<bool()>& done) = 0;
};

class ManualHarness final : public Harness {
public:
    Executor& executor() override { return executor_; }
    bool drive(const std::function<bool()>& done) override {
        return eventually([&] {
            executor_.runUntilIdle();
            return done();
        });
    }

private:
    ManualExecutor executor_;
};

class RunLoopHarness final : public Harness {
public:
    Executor& executor() override { return executor_; }
    bool drive(const std::function<bool()>& done) override { return executor_.runUntil(done, 5s); }

private:
    RunLoopExecutor executor_;
};

class SerialQueueHarness final : public Harness {
public:
    Executor& executor() override { return queue_; }
    bool drive(const std::function<bool()>& done) override { return eventually(done); }

private:
    SerialQueue queue_{"test-queue"};
};

struct HarnessCase {
    const char* name;
    std::function<std::unique_ptr<Harness>()> make;

    // Printed by its name: printed as bytes, the case's test names would change from run to run.
    friend void PrintTo(const HarnessCase& c, std::ostream* os) { *os << c.name; }
};

class EveryExecutor : public ::testing::TestWithParam<HarnessCase> {
protected:
    std::unique_ptr<Harness> harness = GetParam().make();
};

TEST_P(EveryExecutor, KeepsEachThreadsPostsInOrderAndRunsEachOnce) {
    constexpr int producers = 4;
    constexpr int postsEach = 3000;
    std::vector<std::vector<int>> seen(producers);  // written only by jobs, which never overlap
    std::atomic<int> ran{0};
    std::latch go(producers);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            go.arrive_and_wait();
            for (int i = 0; i < postsEach; ++i) {
                harness->executor().post([&seen, &ran, p, i] {
                    seen[p].push_back(i);
                    ran.fetch_add(1, std::memory_order_release);
                });
            }
        });
    }
    const bool finished = harness->drive([&] { return ran.load(std::memory_order_acquire) == producers * postsEach; });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(finished);
    for (int p = 0; p < producers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(postsEach));
        for (int i = 0; i < postsEach; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
}

TEST_P(EveryExecutor, MayGoAsSoonAsAJobPostedFromAnotherThreadHasRun) {
    // The poster may still be inside post(), waking the executor's thread, when the job has run and its
    // owner destroys the executor; under the sanitizers a touch of the destroyed executor is reported.
    for (int round = 0; round < 200; ++round) {
        std::unique_ptr<Harness> owner = GetParam().make();
        Executor& executor = owner->executor();
        std::atomic<bool> ran{false};
        std::thread poster([&executor, &ran] { executor.post([&ran] { ran.store(true, std::memory_order_release); }); });
        const bool finished = owner->drive([&] { return ran.load(std::memory_order_acquire); });
        owner.reset();
        poster.join();
        ASSERT_TRUE(finished) << "round " << round;
    }
}

TEST_P(EveryExecutor, WakesForEachPostThatFindsItAsleep) {
    // One job at a time from another thread, each after the executor has had time to fall asleep again,
    // some of them two at once: a wake-up lost between the executor's last look at its queue and its
    // sleep leaves a job waiting, and the round times out.
    std::atomic<int> ran{0};
    std::atomic<bool> posterDone{false};
    constexpr int rounds = 300;
    std::thread poster([&] {
        for (int round = 0; round < rounds; ++round) {
            const int before = ran.load(std::memory_order_acquire);
            const int jobs = round % 3 == 0 ? 2 : 1;
            for (int j = 0; j < jobs; ++j) harness->executor().post([&ran] { ran.fetch_add(1, std::memory_order_release); });
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (ran.load(std::memory_order_acquire) < before + jobs && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            if (ran.load(std::memory_order_acquire) < before + jobs) return;  // stuck: the check below fails
            if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 + round % 7 * 30));
        }
        posterDone.store(true, std::memory_order_release);
    });
    const int expected = rounds + (rounds + 2) / 3;
    const bool finished = harness->drive([&] { return ran.load(std::memory_order_acquire) == expected; });
    poster.join();
    ASSERT_TRUE(finished) << ran.load() << " of " << expected << " jobs ran";
    EXPECT_TRUE(posterDone.load());
}

TEST_P(EveryExecutor, NeverRunsAJobInsidePostAndQueuesNestedPostsBehindEarlierOnes) {
    Executor& executor = harness->executor();
    std::vector<char> order;  // written only by jobs
    std::atomic<bool> nestedRanInsidePost{true};
    std::atomic<int> ran{0};
    // A and B are posted from one job, so that a worker thread cannot start A (and queue C) before B
    // is queued: C must then come after B.
    executor.post([&] {
        executor.post([&] {
            order.push_back('A');
            executor.post([&] {
                order.push_back('C');
                ran.fetch_add(1);
            });
            nestedRanInsidePost = order.back() == 'C';
            ran.fetch_add(1);
        });
        executor.post([&] {
            order.push_back('B');
            ran.fetch_add(1);
        });
    });
    ASSERT_TRUE(harness->drive([&] { return ran.load() == 3; }));
    EXPECT_FALSE(nestedRanInsidePost.load());
    EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'C'}));
}

TEST_P(EveryExecutor, IsCurrentOnlyInsideItsOwnJobs) {
    Executor& executor = harness->executor();
    ManualExecutor other;
    std::atomic<int> insideOwn{-1};
    std::atomic<int> insideOther{-1};
    EXPECT_FALSE(executor.isCurrent());
    executor.post([&] {
        insideOwn = executor.isCurrent() ? 1 : 0;
        insideOther = other.isCurrent() ? 1 : 0;
    });
    ASSERT_TRUE(harness->drive([&] { return insideOther.load() >= 0; }));
    EXPECT_EQ(insideOwn.load(), 1);
    EXPECT_EQ(insideOther.load(), 0);
    EXPECT_FALSE(executor.isCurrent());
}

TEST_P(EveryExecutor, ReportsAnExceptionThatEscapesAJobAndGoesOn) {
    testing::CapturedUncaught uncaught;
    std::atomic<bool> laterJobRan{false};
    harness->executor().post([] { throw std::runtime_error("job failed"); });
    harness->executor().post([&] { laterJobRan = true; });
    ASSERT_TRUE(harness->drive([&] { return laterJobRan.load(); }));
    EXPECT_THAT(uncaught.messages(), ::testing::ElementsAre("job failed"));
}

INSTANTIATE_TEST_SUITE_P(Executors, EveryExecutor,
                         ::testing::Values(HarnessCase{"Manual", [] { return std::make_unique<ManualHarness>(); }},
                                           HarnessCase{"RunLoop", [] { return std::make_unique<RunLoopHarness>(); }},
                                           HarnessCase{"SerialQueue",
                                                       [] { return std::make_unique<SerialQueueHarness>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// MARK: Executors that wait for descriptors themselves

/// A socket pair whose first end a test watches and whose second end it writes to.
struct WatchedPair {
    int watched = -1;
    int peer = -1;
    WatchedPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        watched = fds[0];
        peer = fds[1];
    }
    ~WatchedPair() {
        ::close(watched);
        ::close(peer);
    }
    void send(std::size_t bytes) const { EXPECT_EQ(::write(peer, std::string(bytes, 'x').data(), bytes), ssize_t(bytes)); }
};

/// Counts the calls of a watch, each taking one byte, and whether each came as a job of the executor.
struct ByteTaker {
    int fd;
    Executor& executor;
    std::atomic<int> calls{0};
    std::atomic<int> outsideItsExecutor{0};
    WatchHandler handler() {
        return [this](unsigned ready) {
            if (!(ready & Readiness::readable) || !executor.isCurrent()) outsideItsExecutor.fetch_add(1);
            char byte = 0;
            (void)::read(fd, &byte, 1);
            calls.fetch_add(1);
        };
    }
};

/// Runs a job on `harness`'s executor and waits for it: whatever the executor was to do before, it did.
bool settle(Harness& harness) {
    std::atomic<bool> ran{false};
    harness.executor().post([&ran] { ran = true; });
    return harness.drive([&] { return ran.load(); });
}

using WatchingExecutor = EveryExecutor;

TEST_P(WatchingExecutor, CallsAWatchAsItsJobWhileDataWaitsAndOnlyWhileItIsWanted) {
    WatchedPair pair;
    ByteTaker taker{pair.watched, harness->executor()};
    const std::uint64_t token = harness->executor().watch(pair.watched, Readiness::readable, taker.handler());
    ASSERT_NE(token, 0u);

    // An executor asleep is woken by the data, and called again for as long as some is left.
    pair.send(3);
    ASSERT_TRUE(harness->drive([&] { return taker.calls.load() == 3; })) << taker.calls.load();

    // No interest: the data waits, and is taken once the interest is back.
    harness->executor().setInterest(token, 0);
    pair.send(1);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(settle(*harness));
    EXPECT_EQ(taker.calls.load(), 3);
    harness->executor().setInterest(token, Readiness::readable);
    ASSERT_TRUE(harness->drive([&] { return taker.calls.load() == 4; }));

    // After unwatch, never again.
    harness->executor().unwatch(token);
    pair.send(1);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(settle(*harness));
    EXPECT_EQ(taker.calls.load(), 4);
    EXPECT_EQ(taker.outsideItsExecutor.load(), 0);
}

TEST_P(WatchingExecutor, LooksAtItsDescriptorsEvenWhenItsJobsNeverRunOut) {
    WatchedPair pair;
    ByteTaker taker{pair.watched, harness->executor()};
    const std::uint64_t token = harness->executor().watch(pair.watched, Readiness::readable, taker.handler());
    ASSERT_NE(token, 0u);
    // A job that posts itself again until the watch has been called (or for far longer than a look
    // needs): with no look between jobs, the queue never empties and the data is never taken.
    std::atomic<bool> stopped{false};
    int reposts = 0;
    std::function<void()> again = [&] {
        if (taker.calls.load() == 0 && ++reposts < 200000) {
            harness->executor().post([&again] { again(); });
        } else {
            stopped = true;
        }
    };
    harness->executor().post([&again] { again(); });
    pair.send(1);
    ASSERT_TRUE(harness->drive([&] { return stopped.load(); }));
    EXPECT_EQ(taker.calls.load(), 1) << "after " << reposts << " jobs";
    harness->executor().unwatch(token);
}

TEST_P(WatchingExecutor, AWatchEndedByAnEarlierHandlerOfTheSameLookIsNotCalled) {
    // Two sockets ready at the one look, each handler ending the other's watch (as closing one connection
    // from another's handler does): whichever runs first, the second must not.
    WatchedPair first;
    WatchedPair second;
    Executor& executor = harness->executor();
    std::atomic<int> calls{0};
    std::uint64_t tokens[2] = {0, 0};  // set by the job below, before any handler can run
    const auto endingTheOther = [&](int mine, int fd) {
        return [&, mine, fd](unsigned) {
            char byte = 0;
            (void)::read(fd, &byte, 1);
            calls.fetch_add(1);
            executor.unwatch(tokens[1 - mine]);
        };
    };
    executor.post([&] {  // inside a job the executor cannot look: both are ready at its next look
        tokens[0] = executor.watch(first.watched, Readiness::readable, endingTheOther(0, first.watched));
        tokens[1] = executor.watch(second.watched, Readiness::readable, endingTheOther(1, second.watched));
        first.send(1);
        second.send(1);
    });
    ASSERT_TRUE(harness->drive([&] { return calls.load() >= 1; }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(settle(*harness));
    EXPECT_EQ(calls.load(), 1);
    executor.unwatch(tokens[0]);
    executor.unwatch(tokens[1]);
}

INSTANTIATE_TEST_SUITE_P(Executors, WatchingExecutor,
                         ::testing::Values(HarnessCase{"RunLoop", [] { return std::make_unique<RunLoopHarness>(); }},
                                           HarnessCase{"SerialQueue",
                                                       [] { return std::make_unique<SerialQueueHarness>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ManualExecutor, CannotWatchADescriptor) {
    WatchedPair pair;
    ManualExecutor executor;
    EXPECT_EQ(executor.watch(pair.watched, Readiness::readable, [](unsigned) {}), 0u);
}

TEST(SerialQueue, RunsJobsOnItsOwnThread) {
    SerialQueue queue("worker");
    std::thread::id ranOn;
    std::atomic<bool> ran{false};
    queue.post([&] {
        ranOn = std::this_thread::get_id();
        ran.store(true, std::memory_order_release);
    });
    ASSERT_TRUE(eventually([&] { return ran.load(std::memory_order_acquire); }));
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(SerialQueue, DestructionRunsEverythingAlreadyQueuedIncludingWhatThoseJobsPost) {
    int count = 0;  // read after the worker is joined
    {
        SerialQueue queue("drain");
        std::latch release(1);
        queue.post([&] { release.wait(); });  // holds the worker so that the rest is still queued
        for (int i = 0; i < 100; ++i) {
            queue.post([&count, &queue] {
                ++count;
                queue.post([&count] { ++count; });
            });
        }
        release.count_down();
    }
    EXPECT_EQ(count, 200);
}

TEST(RunLoopExecutor, StopBeforeRunMakesRunReturnAtOnce) {
    RunLoopExecutor loop;
    loop.stop();
    loop.run();  // would block forever otherwise
    SUCCEED();
}

TEST(RunLoopExecutor, EachStopEndsExactlyOneRunEvenWhenTheyComeTogether) {
    RunLoopExecutor loop;
    std::vector<std::string> ran;
    loop.stop();
    loop.stop();
    loop.post([&] {
        ran.push_back("job");
        loop.stop();
    });
    loop.run();  // the first stop
    loop.run();  // the second: returns at once, before the queued job
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(loop.runUntil([&] { return !ran.empty(); }, 5s));
    EXPECT_EQ(ran, std::vector<std::string>{"job"});
}

TEST(RunLoopExecutor, StopFromAJobEndsRunAndKeepsLaterJobsForTheNextRun) {
    RunLoopExecutor loop;
    std::vector<int> order;
    loop.post([&] { order.push_back(1); });
    loop.post([&] {
        order.push_back(2);
        loop.stop();
    });
    loop.post([&] { order.push_back(3); });
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(loop.runUntil([&] { return order.size() == 3; }, 1s));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RunLoopExecutor, StopFromAnotherThreadEndsARunThatIsUnderWay) {
    // The stop comes only once the loop runs (its first job has run), so it must wake a loop that is
    // finishing that job or already waiting for the next; many rounds meet both.
    for (int round = 0; round < 100; ++round) {
        RunLoopExecutor loop;
        std::latch running(1);
        loop.post([&] { running.count_down(); });
        std::thread stopper([&] {
            running.wait();
            loop.stop();
        });
        loop.run();
        stopper.join();
    }
}

TEST(RunLoopExecutor, RunUntilGivesUpAfterItsTimeout) {
    RunLoopExecutor loop;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop.runUntil([] { return false; }, 2ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
}

TEST(ManualExecutor, RunUntilIdleStopsAtItsLimitForJobsThatRepostThemselves) {
    ManualExecutor executor;
    std::function<void()> again = [&] { executor.post(again); };
    executor.post(again);
    EXPECT_EQ(executor.runUntilIdle(50), 50u);
    EXPECT_EQ(executor.pendingCount(), 1u);
}

TEST(ManualExecutor, DestructionDiscardsQueuedJobsWithoutRunningThem) {
    auto capture = std::make_shared<int>(0);
    bool ran = false;
    {
        ManualExecutor executor;
        executor.post([capture, &ran] { ran = true; });
        EXPECT_EQ(capture.use_count(), 2);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(capture.use_count(), 1);
}

TEST(Job, CarriesMoveOnlyCaptures) {
    ManualExecutor executor;
    auto value = std::make_unique<int>(42);
    int seen = 0;
    executor.post([value = std::move(value), &seen] { seen = *value; });
    executor.runUntilIdle();
    EXPECT_EQ(seen, 42);
}

}  // namespace
}  // namespace harrowmet
