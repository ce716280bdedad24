#pragma once

#include "Platform/Concurrency/Executor.h"

#include <chrono>
#include <condition_variable>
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

    /// Runs jobs on the calling thread until `stop` is called. A `stop` that came before `run` makes it
    /// return at once; each `stop` ends one `run`.
    void run();

    /// Makes `run` return once its current job is done. Thread-safe; queued jobs stay for a later run.
    void stop();

    /// Runs jobs on the calling thread until `done()` holds (checked before waiting and after every job)
    /// or `timeout` has passed. Returns the last value of `done()`. Meant for start-up and for tests.
    bool runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopRequested_ = false;
};

}  // namespace harrowmet
