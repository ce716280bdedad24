#pragma once

#include "Platform/Concurrency/Clock.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace harrowmet {

class ManualExecutor;

/// A test clock: time stands still until the test advances it. Advancing fires the timers that fall due
/// in deadline order (same deadline: scheduling order), setting the time to each deadline as it fires,
/// so a job sees the time it was due. Wall time moves with continuous time unless set apart.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(Date startDate = Date::fromSecondsSince1970(1'700'000'000),
                          Instant startInstant = Instant(std::chrono::hours(1)));
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;
    ~VirtualClock() override;  // drops the timers that have not fired

    Date currentDate() const override;
    Instant now() const override;
    Timer schedule(Instant deadline, Executor& executor, Job job) override;

    /// Moves time forward by `by`, posting each timer that falls due to its executor. Jobs are only posted;
    /// a timer scheduled by one of them is seen only if it is posted before the advance returns, so tests
    /// of chains of timers use the overload below.
    void advance(Duration by);

    /// Like `advance(by)`, but runs `executor` until idle before the first timer, after each timer and at
    /// the end, so that timers scheduled by fired jobs fire in turn when they fall inside the interval.
    void advance(Duration by, ManualExecutor& executor);

    /// Runs `executor` until idle, then moves to each next deadline and fires it, until no timer is
    /// left or `limit` timers have fired. For tests whose tasks must finish whatever their sleeps.
    std::size_t runUntilIdle(ManualExecutor& executor, std::size_t limit = 10'000);

    /// Sets wall time alone (the user changed the system time); continuous time and timers are untouched.
    void setCurrentDate(Date date);

    /// Timers neither fired nor cancelled.
    std::size_t pendingTimers() const;
    /// The earliest deadline of a pending timer.
    std::optional<Instant> nextDeadline() const;

private:
    using Entry = detail::ScheduledTimer;
    using Later = detail::ScheduledTimer::Later;

    /// Fires the earliest pending timer if it is due by `limit`; false when there is none.
    bool fireNext(Instant limit);
    void moveTo(Instant instant);  // requires mutex_
    void dropCancelled();          // requires mutex_

    mutable std::mutex mutex_;
    Date date_;
    Instant now_;
    std::vector<Entry> timers_;  // a heap ordered by Later
    std::uint64_t nextSequence_ = 0;
};

}  // namespace harrowmet
