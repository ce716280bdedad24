/*
 * Reads the system wall clock and folds its nanoseconds into fractional seconds.
 */
#include "Platform/Time/Date.h"

#include <ctime>

namespace harrowmet {

Date Date::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Date{static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9};
}

}  // namespace harrowmet
