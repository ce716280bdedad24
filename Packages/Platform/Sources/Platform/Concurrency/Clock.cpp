#include "Platform/Concurrency/Clock.h"

#include <cmath>
#include <ctime>

namespace harrowmet {

ContinuousClock::time_point ContinuousClock::now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

Timer Clock::scheduleAfter(Duration delay, Executor& executor, Job job) {
    const Duration start = now().time_since_epoch();
    Instant deadline;
    if (delay > Duration::zero() && start > Duration::max() - delay) {
        deadline = Instant::max();
    } else if (delay < Duration::zero() && start < Duration::min() - delay) {
        deadline = Instant::min();
    } else {
        deadline = Instant(start + delay);
    }
    return schedule(deadline, executor, std::move(job));
}

Duration durationFromSeconds(double seconds) {
    if (std::isnan(seconds)) return Duration::zero();
    // Beyond about 292 years the count overflows: saturate, as "forever" or "long ago" is what is meant.
    constexpr double limit = 9.2e9;
    if (seconds >= limit) return Duration::max();
    if (seconds <= -limit) return Duration::min();
    return std::chrono::round<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace harrowmet
