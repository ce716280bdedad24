#include "Platform/Concurrency/Timer.h"

#include "Platform/Concurrency/Clock.h"

namespace harrowmet::detail {

bool TimerState::fire() {
    Job job;
    Executor* executor = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!job_) return false;
        job = std::move(job_);
        executor = executor_;
    }
    executor->post(std::move(job));
    return true;
}

bool TimerState::cancel() {
    Job dropped;  // destroyed after the lock is released: its captures may do work when they go
    {
        std::lock_guard lock(mutex_);
        if (!job_) return false;
        dropped = std::move(job_);
    }
    if (std::shared_ptr<TimerList> list = list_.lock()) list->noteCancelled();
    return true;
}

bool TimerState::isPending() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(job_);
}

}  // namespace harrowmet::detail
