#pragma once

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Timer.h"
#include "Platform/Time/Date.h"

#include <chrono>
#include <cstdint>
#include <memory>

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

/// One entry of a clock's timer list, kept as a heap ordered by ScheduledTimer::Later: the earliest
/// deadline first, and timers with the same deadline in the order they were scheduled.
struct ScheduledTimer {
    Instant deadline;
    std::uint64_t sequence;
    std::shared_ptr<TimerState> state;

    struct Later {
        bool operator()(const ScheduledTimer& a, const ScheduledTimer& b) const {
            return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
        }
    };
};

}  // namespace detail

}  // namespace harrowmet
