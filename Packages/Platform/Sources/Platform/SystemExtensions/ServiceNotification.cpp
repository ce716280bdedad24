/*
 * Sends the service's state to systemd and reads back the watchdog interval.
 */
#include "Platform/SystemExtensions/ServiceNotification.h"

#include <systemd/sd-daemon.h>

namespace harrowmet::ServiceNotification {

void ready() { ::sd_notify(0, "READY=1"); }

void watchdog() { ::sd_notify(0, "WATCHDOG=1"); }

void stopping() { ::sd_notify(0, "STOPPING=1"); }

std::optional<Duration> watchdogInterval() {
    std::uint64_t microseconds = 0;
    // Zero means no watchdog is expected and a negative value an error; both give none.
    if (::sd_watchdog_enabled(0, &microseconds) <= 0 || microseconds == 0) return std::nullopt;
    return std::chrono::microseconds(microseconds);
}

}  // namespace harrowmet::ServiceNotification
