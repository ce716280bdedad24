#pragma once

#include "Platform/Concurrency/DescriptorPoller.h"
#include "Platform/Concurrency/Executor.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace harrowmet {

/// A plain event loop run by the thread that calls `run`: the main loop of the services and of the
/// headless application. While it runs it also waits for the descriptors watched on it (see
/// Executor::watch). Jobs still queued when it is destroyed are discarded (a task waiting on one of
/// them is destroyed with it).
class RunLoopExecutor final : public Executor {
public:
    RunLoopExecutor() = default;
    RunLoopExecutor(const RunLoopExecutor&) = delete;
    RunLoopExecutor& operator=(const RunLoopExecutor&) = delete;
    ~RunLoopExecutor() override;

    void post(Job job) override;
    std::uint64_t watch(int fd, unsigned interest, WatchHandler handler) override;
    void setInterest(std::uint64_t token, unsigned interest) override;
    void unwatch(std::uint64_t token) override;

    /// Runs jobs on the calling thread until `stop` is called. Each `stop` ends exactly one `run`: the one
    /// in progress (the innermost, when a job runs the loop again), or else the next one, which then
    /// returns at once without running a job. Stops are counted, never merged, so the outcome does not
    /// depend on whether the loop woke up between two of them.
    void run();

    /// Makes one `run` return once its current job is done (see run). Thread-safe; queued jobs stay for a
    /// later run.
    void stop();

    /// Runs jobs on the calling thread until `done()` holds (checked before waiting and after every job)
    /// or `timeout` has passed. Returns the last value of `done()`. Meant for start-up and for tests.
    bool runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout);

private:
    /// What one turn of a loop did.
    enum class Turn { ranJob, looked, stopped, timedOut };
    /// Runs the next job, or looks at the watched descriptors and runs the handlers of those that are
    /// ready: waiting, when there is no job, until `deadline` (none: until woken); `honourStops` for run.
    Turn turn(std::optional<std::chrono::steady_clock::time_point> deadline, bool honourStops);

    detail::DescriptorPoller poller_;
    std::mutex mutex_;
    std::deque<Job> jobs_;
    std::size_t pendingStops_ = 0;
    std::size_t sleepers_ = 0;     // runs waiting for a job
    bool wakePending_ = false;     // a post has woken the sleepers already
    unsigned jobsInARow_ = 0;      // since the last look at the descriptors
    std::atomic<int> posting_{0};  // posts that may still touch `poller_`
};

}  // namespace harrowmet
