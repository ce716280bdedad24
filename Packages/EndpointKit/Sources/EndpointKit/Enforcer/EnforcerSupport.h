#pragma once

// Small time helpers of the enforcer.

#include <cmath>
#include <cstdint>
#include <limits>

#include "Platform/Concurrency/Clock.h"
#include "Platform/Time/Date.h"
#include "SharedModels/Settings/EnforcementSettings.h"

namespace harrowmet::enforcer {

/// Wall-clock seconds since 1970 divided by 60, truncated toward zero; 0 for a date that is no number.
inline std::int64_t minuteOf(Date date) {
    const double minutes = std::trunc(date.secondsSince1970 / 60.0);
    if (!(minutes > -9.0e18 && minutes < 9.0e18)) return 0;
    return static_cast<std::int64_t>(minutes);
}

/// The longest an ask may wait by the settings: none at all for zero or less, at most the settings'
/// maximum, the default for a value that is no number.
inline Duration askLimit(double askTimeoutSeconds) {
    if (std::isnan(askTimeoutSeconds)) return EnforcementSettings::askTimeoutDuration(askTimeoutSeconds);
    if (askTimeoutSeconds <= 0) return Duration::zero();
    if (askTimeoutSeconds >= EnforcementSettings::maximumAskTimeoutSeconds) {
        return EnforcementSettings::askTimeoutDuration(askTimeoutSeconds);
    }
    return durationFromSeconds(askTimeoutSeconds);
}

/// The time from `now` until `deadline` less `margin`, negative once that point has passed; saturating.
inline Duration timeLeft(Instant deadline, Duration margin, Instant now) {
    const std::int64_t end = deadline.time_since_epoch().count();
    const std::int64_t reserve = margin.count();
    const std::int64_t start = now.time_since_epoch().count();
    std::int64_t until = 0;
    if (__builtin_sub_overflow(end, reserve, &until)) until = std::numeric_limits<std::int64_t>::min();
    std::int64_t left = 0;
    if (__builtin_sub_overflow(until, start, &left)) {
        left = until < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return Duration(left);
}

/// The smaller of the settings' ask limit and the time left before the deadline less the margin.
inline Duration askBudget(double askTimeoutSeconds, Instant deadline, Duration margin, Instant now) {
    const Duration limit = askLimit(askTimeoutSeconds);
    const Duration left = timeLeft(deadline, margin, now);
    return left < limit ? left : limit;
}

}  // namespace harrowmet::enforcer
