#include "Platform/Concurrency/VirtualClock.h"

#include "Platform/Concurrency/ManualExecutor.h"

#include <algorithm>

namespace harrowmet {

VirtualClock::VirtualClock(Date startDate, Instant startInstant) : date_(startDate), now_(startInstant) {}

VirtualClock::~VirtualClock() {
    std::vector<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(timers_);
    }
    // Drop the jobs now: they may hold the last references to waiting tasks.
    for (const Entry& entry : dropped) entry.state->cancel();
}

Date VirtualClock::currentDate() const {
    std::lock_guard lock(mutex_);
    return date_;
}

Instant VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Timer VirtualClock::schedule(Instant deadline, Executor& executor, Job job) {
    auto state = std::make_shared<detail::TimerState>(executor, std::move(job));
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        due = deadline <= now_;
        if (!due) {
            timers_.push_back(Entry{deadline, nextSequence_++, state});
            std::push_heap(timers_.begin(), timers_.end(), Later{});
        }
    }
    if (due) state->fire();
    return Timer(state);
}

void VirtualClock::advance(Duration by) {
    const Instant target = now() + by;
    while (fireNext(target)) {
    }
    std::lock_guard lock(mutex_);
    moveTo(target);
}

void VirtualClock::advance(Duration by, ManualExecutor& executor) {
    const Instant target = now() + by;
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

std::size_t VirtualClock::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(timers_.begin(), timers_.end(), [](const Entry& entry) { return entry.state->isPending(); }));
}

std::optional<Instant> VirtualClock::nextDeadline() const {
    std::lock_guard lock(mutex_);
    std::optional<Instant> earliest;
    for (const Entry& entry : timers_) {
        if (entry.state->isPending() && (!earliest || entry.deadline < *earliest)) earliest = entry.deadline;
    }
    return earliest;
}

bool VirtualClock::fireNext(Instant limit) {
    std::shared_ptr<detail::TimerState> state;
    {
        std::lock_guard lock(mutex_);
        dropCancelled();
        if (timers_.empty() || timers_.front().deadline > limit) return false;
        std::pop_heap(timers_.begin(), timers_.end(), Later{});
        Entry entry = std::move(timers_.back());
        timers_.pop_back();
        moveTo(entry.deadline);
        state = std::move(entry.state);
    }
    state->fire();
    return true;
}

void VirtualClock::moveTo(Instant instant) {
    if (instant <= now_) return;
    date_ = date_.addingTimeInterval(std::chrono::duration<double>(instant - now_).count());
    now_ = instant;
}

void VirtualClock::dropCancelled() {
    while (!timers_.empty() && !timers_.front().state->isPending()) {
        std::pop_heap(timers_.begin(), timers_.end(), Later{});
        timers_.pop_back();
    }
}

}  // namespace harrowmet
