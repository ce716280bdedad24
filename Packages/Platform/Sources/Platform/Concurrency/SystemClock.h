#pragma once

#include "Platform/Concurrency/Clock.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

namespace harrowmet {

/// The real clock: wall time from CLOCK_REALTIME, continuous time from CLOCK_BOOTTIME, and one timer
/// thread that sleeps on a CLOCK_BOOTTIME timerfd armed for the earliest deadline and posts due jobs to
/// their executors. Destroying it stops the thread and drops the timers that have not fired (a task
/// sleeping on one is destroyed). Cancelled timers are removed from its list as they accumulate.
class SystemClock final : public Clock {
public:
    SystemClock();
    SystemClock(const SystemClock&) = delete;
    SystemClock& operator=(const SystemClock&) = delete;
    ~SystemClock() override;

    Date currentDate() const override;
    Instant now() const override;
    Timer schedule(Instant deadline, Executor& executor, Job job) override;

    /// Timers neither fired nor cancelled.
    std::size_t pendingTimers() const { return timers_->pendingCount(); }
    /// Timer entries held, cancelled ones not yet removed included (at most about twice the pending ones).
    std::size_t heldTimers() const { return timers_->size(); }

private:
    void work();
    void wakeWorker();

    const std::shared_ptr<detail::TimerList> timers_ = std::make_shared<detail::TimerList>();
    std::mutex mutex_;
    bool stopping_ = false;
    int timerFd_ = -1;
    int wakeFd_ = -1;
    std::thread worker_;
};

}  // namespace harrowmet
