#pragma once

#include "Platform/Concurrency/Executor.h"

#include <cstddef>
#include <deque>
#include <mutex>

namespace harrowmet {

/// A test executor: jobs run only when the test says so, on the test's thread, which makes tasks,
/// timers and their interleavings deterministic. `post` is thread-safe. Jobs still queued when it is
/// destroyed are discarded (a task waiting on one of them is destroyed with it).
class ManualExecutor final : public Executor {
public:
    ManualExecutor() = default;
    ManualExecutor(const ManualExecutor&) = delete;
    ManualExecutor& operator=(const ManualExecutor&) = delete;
    ~ManualExecutor() override;

    void post(Job job) override;

    /// Runs the oldest queued job; false when there was none.
    bool runOne();

    /// Runs jobs, including those posted meanwhile, until none is queued or `limit` jobs have run (a guard
    /// against jobs that keep re-posting themselves). Returns how many ran.
    std::size_t runUntilIdle(std::size_t limit = 1'000'000);

    std::size_t pendingCount() const;

private:
    mutable std::mutex mutex_;
    std::deque<Job> jobs_;
};

}  // namespace harrowmet
