#pragma once

// Messages to the service manager (sd_notify). Without NOTIFY_SOCKET in the environment, as outside
// systemd, they go nowhere.

#include <optional>

#include "Platform/Concurrency/Clock.h"

namespace harrowmet::ServiceNotification {

/// READY=1: start-up is done.
void ready();
/// WATCHDOG=1: the service is making progress. Cheap enough to send every second.
void watchdog();
/// STOPPING=1.
void stopping();
/// The unit's WatchdogSec for this process, when the manager watches it.
std::optional<Duration> watchdogInterval();

}  // namespace harrowmet::ServiceNotification
