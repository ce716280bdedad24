#pragma once

#include "Platform/Concurrency/Clock.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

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
    ~VirtualClock() override;  // drops the timers that have not fired (a task sleeping on one is destroyed)

    Date currentDate() const override;
    Instant now() const override;
    Timer schedule(Instant deadline, Executor& executor, Job job) override;

    /// Moves time forward by `by` (saturating: Duration::max() goes to the end of time), posting each timer that falls due to its executor. Jobs are only posted;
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
    std::size_t pendingTimers() const { return timers_->pendingCount(); }
    /// Timer entries held, cancelled ones not yet removed included (at most about twice the pending ones).
    std::size_t heldTimers() const { return timers_->size(); }
    /// The earliest deadline of a pending timer.
    std::optional<Instant> nextDeadline() const { return timers_->nextPendingDeadline(); }

private:
    /// Fires the earliest pending timer if it is due by `limit`; false when there is none.
    bool fireNext(Instant limit);
    void moveTo(Instant instant);  // requires mutex_

    const std::shared_ptr<detail::TimerList> timers_ = std::make_shared<detail::TimerList>();
    mutable std::mutex mutex_;  // time; taken before the list's own lock
    Date date_;
    Instant now_;
};

}  // namespace harrowmet
