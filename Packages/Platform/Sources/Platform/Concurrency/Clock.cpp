/*
 * Reads the boot-based clock, does time arithmetic that saturates instead of overflowing, and
 * keeps the list of waiting timers. The list is a binary heap under one mutex, ordered by deadline
 * and then by sequence number. Cancelling only marks a timer, so its entry stays until popDue
 * meets it at the front, a sweep in noteCancelled removes it, or cancelAll empties the list.
 */
#include "Platform/Concurrency/Clock.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace harrowmet {

ContinuousClock::time_point ContinuousClock::now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

Timer Clock::scheduleAfter(Duration delay, Executor& executor, Job job) {
    return schedule(addSaturating(now(), delay), executor, std::move(job));
}

Instant addSaturating(Instant instant, Duration delay) {
    const Duration start = instant.time_since_epoch();
    // Compares against the room left, since the sum itself could overflow: with start 5 below the
    // maximum and a delay of 10, start exceeds max - 10 and the result saturates.
    if (delay > Duration::zero() && start > Duration::max() - delay) return Instant::max();
    if (delay < Duration::zero() && start < Duration::min() - delay) return Instant::min();
    return Instant(start + delay);
}

Duration durationFromSeconds(double seconds) {
    // NaN fails every comparison below and would reach the conversion to an integer, which is
    // undefined for it.
    if (std::isnan(seconds)) return Duration::zero();
    // Beyond about 292 years the count overflows: saturate, as "forever" or "long ago" is what is meant.
    constexpr double limit = 9.2e9;
    if (seconds >= limit) return Duration::max();
    if (seconds <= -limit) return Duration::min();
    return std::chrono::round<Duration>(std::chrono::duration<double>(seconds));
}

namespace detail {

std::shared_ptr<TimerState> TimerList::add(Instant deadline, Executor& executor, Job job, bool* earliest) {
    // weak_from_this gives the timer a way back to this list without keeping it alive; it needs
    // the list to be owned by a shared_ptr.
    auto state = std::make_shared<TimerState>(executor, std::move(job), weak_from_this());
    std::lock_guard lock(mutex_);
    const std::uint64_t sequence = nextSequence_++;
    heap_.push_back(Entry{deadline, sequence, state});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    if (earliest) *earliest = heap_.front().sequence == sequence;
    return state;
}

std::shared_ptr<TimerState> TimerList::popDue(Instant limit, Instant* deadline) {
    std::lock_guard lock(mutex_);
    while (!heap_.empty()) {
        const Entry& first = heap_.front();
        // Read before pop_heap, which moves other entries into the place `first` refers to. A
        // cancelled front entry is dropped even if its deadline is beyond the limit.
        const bool pending = first.state->isPending();
        if (pending && first.deadline > limit) return nullptr;
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        Entry entry = std::move(heap_.back());
        heap_.pop_back();
        if (pending) {
            if (deadline) *deadline = entry.deadline;
            return std::move(entry.state);
        }
    }
    return nullptr;
}

std::optional<Instant> TimerList::frontDeadline() const {
    std::lock_guard lock(mutex_);
    if (heap_.empty()) return std::nullopt;
    return heap_.front().deadline;
}

std::optional<Instant> TimerList::nextPendingDeadline() const {
    std::lock_guard lock(mutex_);
    std::optional<Instant> earliest;
    // Scans everything, because the heap orders only its front and that entry may be cancelled.
    for (const Entry& entry : heap_) {
        if (entry.state->isPending() && (!earliest || entry.deadline < *earliest)) earliest = entry.deadline;
    }
    return earliest;
}

std::size_t TimerList::pendingCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(heap_.begin(), heap_.end(), [](const Entry& entry) { return entry.state->isPending(); }));
}

std::size_t TimerList::size() const {
    std::lock_guard lock(mutex_);
    return heap_.size();
}

void TimerList::cancelAll() {
    std::vector<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but cancelled after it: cancel can call noteCancelled, which
        // locks the same mutex.
        dropped.swap(heap_);
        cancelledSinceSweep_ = 0;
    }
    // Their jobs may hold the last references to waiting tasks, which then end (see Sleep.h).
    for (const Entry& entry : dropped) entry.state->cancel();
}

void TimerList::noteCancelled() {
    std::vector<Entry> removed;  // released outside the lock
    std::lock_guard lock(mutex_);
    ++cancelledSinceSweep_;
    // With 10 entries the fifth cancel returns here (10 <= 10) and the sixth sweeps.
    if (cancelledSinceSweep_ * 2 <= heap_.size()) return;
    // Amortised: a sweep costs the size of the list, and it takes half that many cancels to cause one.
    auto firstCancelled = std::partition(heap_.begin(), heap_.end(), [](const Entry& entry) { return entry.state->isPending(); });
    removed.assign(std::make_move_iterator(firstCancelled), std::make_move_iterator(heap_.end()));
    heap_.erase(firstCancelled, heap_.end());
    // partition broke the heap order. The sequence numbers are kept, so equal deadlines still come
    // out in the order they were scheduled.
    std::make_heap(heap_.begin(), heap_.end(), Later{});
    cancelledSinceSweep_ = 0;
}

}  // namespace detail

}  // namespace harrowmet
