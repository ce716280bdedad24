#pragma once

#include "Platform/Concurrency/Executor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace harrowmet {

/// A plain event loop run by the thread that calls `run`: the main loop of the services and of the
/// headless application. Jobs still queued when it is destroyed are discarded (a task waiting on one of
/// them is destroyed with it).
class RunLoopExecutor final : public Executor {
public:
    RunLoopExecutor() = default;
    RunLoopExecutor(const RunLoopExecutor&) = delete;
    RunLoopExecutor& operator=(const RunLoopExecutor&) = delete;
    ~RunLoopExecutor() override;

    void post(Job job) override;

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
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::size_t pendingStops_ = 0;
    std::size_t sleepers_ = 0;     // runs waiting for a job
    std::atomic<int> posting_{0};  // posts that may still touch `wake_`
};

}  // namespace harrowmet
