#pragma once

#include <chrono>
#include <functional>

#include "Platform/Concurrency/Executor.h"

namespace harrowmet {

/// The program's main loop as the launch sees it: the executor every service belongs to, run until
/// stopped, and run a while longer at the end to let writes settle. The headless program's loop is a
/// plain one; the window's is the toolkit's.
class MainLoop {
public:
    virtual ~MainLoop() = default;
    virtual Executor& executor() = 0;
    /// Runs until `stop`.
    virtual void run() = 0;
    /// Thread-safe.
    virtual void stop() = 0;
    /// Runs jobs until `done()` holds or `timeout` passed; the last value of `done()`.
    virtual bool runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout) = 0;
    /// Drops the jobs still queued, while what they refer to is still there (the program's last step
    /// before its queues and clock go). A loop that runs its queue dry at the end needs nothing here.
    virtual void discardQueued() {}
};

}  // namespace harrowmet
