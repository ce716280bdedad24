#pragma once

#include "Platform/Concurrency/Clock.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace harrowmet {

/// The real clock: wall time from CLOCK_REALTIME, continuous time from CLOCK_BOOTTIME, and one timer
/// thread that sleeps on a CLOCK_BOOTTIME timerfd armed for the earliest deadline and posts due jobs to
/// their executors. Destroying it stops the thread and drops the timers that have not fired.
class SystemClock final : public Clock {
public:
    SystemClock();
    SystemClock(const SystemClock&) = delete;
    SystemClock& operator=(const SystemClock&) = delete;
    ~SystemClock() override;

    Date currentDate() const override;
    Instant now() const override;
    Timer schedule(Instant deadline, Executor& executor, Job job) override;

private:
    using Entry = detail::ScheduledTimer;
    using Later = detail::ScheduledTimer::Later;

    void work();
    void wakeWorker();

    std::mutex mutex_;
    std::vector<Entry> timers_;  // a heap ordered by Later
    std::uint64_t nextSequence_ = 0;
    bool stopping_ = false;
    int timerFd_ = -1;
    int wakeFd_ = -1;
    std::thread worker_;
};

}  // namespace harrowmet
