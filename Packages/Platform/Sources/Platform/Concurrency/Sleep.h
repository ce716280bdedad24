#pragma once

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskContext.h"
#include "Platform/Concurrency/WakeUp.h"

#include <coroutine>
#include <memory>

namespace harrowmet {

/// How a sleep ended. Callers differ in what a cancelled sleep means (stop, or go on all the same).
enum class SleepResult { elapsed, cancelled };

namespace detail {

class SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, Duration duration) : clock_(clock), duration_(duration) {}

    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> frame) {
        std::shared_ptr<TaskContext> context = contextOf(frame);
        if (context->stopIfAbandoned(frame)) return true;
        if (context->isCancelled()) return false;  // ends at once, without a timer
        wait_.prepare(std::move(context), frame, Interruptible::byCancel, WhenDropped::destroyTask);
        suspend();
        return true;
    }
    SleepResult await_resume();

private:
    void suspend();

    Clock& clock_;
    Duration duration_;
    Wait wait_;
};

}  // namespace detail

/// `co_await sleepFor(clock, duration)` inside a Task: suspends for `duration` of the clock's continuous
/// time and resumes on the task's executor. Ends early with `cancelled` when the task is (or already
/// was) cancelled; a zero or negative duration still passes through the executor once.
///
/// A sleep that can never end — its clock destroyed before the deadline, or the timer's job discarded
/// by an executor that went away — destroys the task (on its executor when that is still there), so
/// that its frames and what they hold are released; none of its code runs again.
inline detail::SleepAwaiter sleepFor(Clock& clock, Duration duration) { return {clock, duration}; }

}  // namespace harrowmet
