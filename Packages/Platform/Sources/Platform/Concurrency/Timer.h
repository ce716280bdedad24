#pragma once

#include "Platform/Concurrency/Executor.h"

#include <memory>
#include <mutex>

namespace harrowmet {

namespace detail {

/// Shared between a clock's timer list and the Timer handles: the job waits here until it is posted or
/// cancelled, whichever comes first.
class TimerState {
public:
    TimerState(Executor& executor, Job job) : executor_(&executor), job_(std::move(job)) {}

    /// Posts the job to its executor unless the timer was cancelled or has fired; true when it posted.
    bool fire();
    /// Drops the job unless it was posted; true when it did.
    bool cancel();
    bool isPending() const;

private:
    mutable std::mutex mutex_;
    Executor* executor_;
    Job job_;  // empty once posted or cancelled
};

}  // namespace detail

/// A scheduled job of a Clock. Copies refer to the same timer. Dropping every handle does not cancel it:
/// a timer that nobody needs to stop can be left to fire.
class Timer {
public:
    Timer() = default;
    explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}

    /// Stops the job from being posted. True when this call stopped it; false when it had already been
    /// posted (it will then run) or cancelled. The job is destroyed here. Thread-safe.
    bool cancel() const { return state_ && state_->cancel(); }

    /// Neither posted nor cancelled yet.
    bool isPending() const { return state_ && state_->isPending(); }

private:
    std::shared_ptr<detail::TimerState> state_;
};

}  // namespace harrowmet
