/*
 * Keeps a simulated time that moves only on request, and hands due timers' jobs to their
 * executors. Each advance pops one timer at a time, sets the time to its deadline and fires it,
 * then covers what remains of the interval. One mutex guards date and instant together, and timers
 * are fired after it is released.
 */
#include "Platform/Concurrency/VirtualClock.h"

#include "Platform/Concurrency/ManualExecutor.h"


namespace harrowmet {

VirtualClock::VirtualClock(Date startDate, Instant startInstant) : date_(startDate), now_(startInstant) {}

VirtualClock::~VirtualClock() { timers_->cancelAll(); }

Date VirtualClock::currentDate() const {
    std::lock_guard lock(mutex_);
    return date_;
}

Instant VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Timer VirtualClock::schedule(Instant deadline, Executor& executor, Job job) {
    std::shared_ptr<detail::TimerState> state;
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        due = deadline <= now_;
        // A deadline equal to now counts as due; such a timer bypasses the list and is posted
        // before this call returns.
        if (due) {
            state = std::make_shared<detail::TimerState>(executor, std::move(job));
        } else {
            state = timers_->add(deadline, executor, std::move(job));
        }
    }
    if (due) state->fire();
    return Timer(state);
}

void VirtualClock::advance(Duration by) {
    const Instant target = addSaturating(now(), by);
    // From 3600 s, advancing 10 s with a timer at 3604 s fires it at 3604 s; the final moveTo adds
    // the other 6 s.
    while (fireNext(target)) {
    }
    std::lock_guard lock(mutex_);
    moveTo(target);
}

void VirtualClock::advance(Duration by, ManualExecutor& executor) {
    const Instant target = addSaturating(now(), by);
    executor.runUntilIdle();
    while (fireNext(target)) executor.runUntilIdle();
    {
        std::lock_guard lock(mutex_);
        moveTo(target);
    }
    executor.runUntilIdle();
}

std::size_t VirtualClock::runUntilIdle(ManualExecutor& executor, std::size_t limit) {
    executor.runUntilIdle();
    std::size_t fired = 0;
    // Time stays at the last deadline fired. The limit ends the loop for tasks that keep
    // scheduling timers.
    while (fired < limit && fireNext(Instant::max())) {
        ++fired;
        executor.runUntilIdle();
    }
    return fired;
}

void VirtualClock::setCurrentDate(Date date) {
    std::lock_guard lock(mutex_);
    date_ = date;
}

bool VirtualClock::fireNext(Instant limit) {
    std::shared_ptr<detail::TimerState> state;
    {
        std::lock_guard lock(mutex_);
        Instant deadline;
        state = timers_->popDue(limit, &deadline);
        if (!state) return false;
        moveTo(deadline);
    }
    // Outside the lock, so whatever posting sets off can call this clock without deadlocking.
    state->fire();
    return true;
}

void VirtualClock::moveTo(Instant instant) {
    if (instant <= now_) return;
    // In floating point: the difference of two far-apart instants does not fit the integer count.
    using Seconds = std::chrono::duration<double>;
    // Shifting by the difference keeps any offset made by setCurrentDate.
    date_ = date_.addingTimeInterval(Seconds(instant.time_since_epoch()).count() - Seconds(now_.time_since_epoch()).count());
    now_ = instant;
}

}  // namespace harrowmet
