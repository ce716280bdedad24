#pragma once

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Timer.h"
#include "Platform/Time/Date.h"

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace harrowmet {

/// Continuous time: a monotonic clock that keeps counting while the machine is suspended
/// (CLOCK_BOOTTIME). Its epoch is the boot; instants compare and subtract, nothing more.
struct ContinuousClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

using Duration = std::chrono::nanoseconds;
using Instant = ContinuousClock::time_point;

/// `instant` + `delay`, saturating at the ends of Instant instead of overflowing.
Instant addSaturating(Instant instant, Duration delay);

/// `seconds` (possibly fractional, as settings store them) as a Duration, rounded to the nanosecond.
Duration durationFromSeconds(double seconds);

/// Time as the code under test sees it: wall time, continuous time and timers. Production code takes a
/// `Clock&` and receives a SystemClock; tests pass a VirtualClock. Every timer and every sleep counts
/// continuous time, so a suspended machine does not stretch them. All members are thread-safe.
class Clock {
public:
    virtual ~Clock() = default;

    /// Wall-clock time: for timestamps that are stored or shown. It can jump; never time intervals with it.
    virtual Date currentDate() const = 0;

    /// Continuous time: for intervals, deadlines and timers.
    virtual Instant now() const = 0;

    /// Posts `job` to `executor` once `deadline` is reached (at once when it has passed). Timers with the
    /// same deadline post in the order they were scheduled. The job is never run inside this call.
    virtual Timer schedule(Instant deadline, Executor& executor, Job job) = 0;

    /// `schedule` at now() + `delay` (saturating, so Duration::max() means never in practice).
    Timer scheduleAfter(Duration delay, Executor& executor, Job job);
};

namespace detail {

/// The timers of one clock that have neither fired nor been dropped: a heap with the earliest deadline
/// first, and timers with the same deadline in the order they were scheduled. A cancelled timer is
/// removed when it reaches the front, or earlier by a sweep once cancelled entries may make up more than
/// half of the list, so that many cancelled long timers (one per paused flow) do not hold memory until
/// their deadlines. Thread-safe.
class TimerList : public std::enable_shared_from_this<TimerList> {
public:
    /// Adds a timer whose job is posted to `executor`. `earliest` tells whether it is now the first.
    std::shared_ptr<TimerState> add(Instant deadline, Executor& executor, Job job, bool* earliest = nullptr);

    /// Removes and returns the earliest pending timer if its deadline is at or before `limit` (its
    /// deadline in `deadline`), dropping cancelled ones on the way; null when there is none.
    std::shared_ptr<TimerState> popDue(Instant limit, Instant* deadline = nullptr);

    /// The earliest deadline in the list (possibly that of a cancelled timer not yet removed).
    std::optional<Instant> frontDeadline() const;
    /// The earliest deadline of a pending timer.
    std::optional<Instant> nextPendingDeadline() const;
    std::size_t pendingCount() const;
    /// Entries held, cancelled ones not yet removed included.
    std::size_t size() const;

    /// Empties the list and cancels what it held (dropping their jobs outside the lock).
    void cancelAll();

    /// From TimerState::cancel.
    void noteCancelled();

private:
    struct Entry {
        Instant deadline;
        std::uint64_t sequence;
        std::shared_ptr<TimerState> state;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
        }
    };

    mutable std::mutex mutex_;
    std::vector<Entry> heap_;
    std::uint64_t nextSequence_ = 0;
    std::size_t cancelledSinceSweep_ = 0;  // may count some already removed at the front: a sweep recounts
};

}  // namespace detail

}  // namespace harrowmet
