#pragma once

#include "Platform/Concurrency/Executor.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace harrowmet {

namespace detail {

class TimerList;

/// Shared between a clock's timer list and the Timer handles: the job waits here until it is posted or
/// cancelled, whichever comes first. A cancel tells the list, which sweeps out cancelled entries.
class TimerState {
public:
    TimerState(Executor& executor, Job job, std::weak_ptr<TimerList> list = {})
        : executor_(&executor), job_(std::move(job)), list_(std::move(list)) {}

    /// Posts the job to its executor unless the timer was cancelled or has fired; true when it posted.
    bool fire();
    /// Drops the job unless it was posted; true when it did.
    bool cancel();
    bool isPending() const;

private:
    mutable std::mutex mutex_;
    Executor* executor_;
    Job job_;  // empty once posted or cancelled
    const std::weak_ptr<TimerList> list_;
};

}  // namespace detail

/// A scheduled job of a Clock. Copies refer to the same timer. Dropping every handle does not cancel it:
/// a timer that nobody needs to stop can be left to fire (ScopedTimer cancels with its last owner).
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

/// A Timer owned by whoever holds it: when the last copy of the ScopedTimer goes, the timer is cancelled
/// (so a timer that belongs to a wait or to an object cannot outlive it), unless `detach` was called.
class ScopedTimer {
public:
    ScopedTimer() = default;
    explicit ScopedTimer(Timer timer) : owner_(std::make_shared<Owner>(std::move(timer))) {}

    bool cancel() const { return owner_ && owner_->timer.cancel(); }
    bool isPending() const { return owner_ && owner_->timer.isPending(); }

    /// Leaves the timer to fire whatever becomes of this handle and its copies; returns the plain handle.
    Timer detach() const {
        if (!owner_) return {};
        owner_->detached.store(true, std::memory_order_release);
        return owner_->timer;
    }

private:
    struct Owner {
        explicit Owner(Timer t) : timer(std::move(t)) {}
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner() {
            if (!detached.load(std::memory_order_acquire)) timer.cancel();
        }
        Timer timer;
        std::atomic<bool> detached{false};
    };
    std::shared_ptr<Owner> owner_;
};

}  // namespace harrowmet
