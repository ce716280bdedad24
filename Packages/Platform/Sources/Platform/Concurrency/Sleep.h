#pragma once

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/TaskContext.h"
#include "Platform/Concurrency/Task.h"

#include <coroutine>
#include <memory>

namespace harrowmet {

/// How a sleep ended. Callers differ in what a cancelled sleep means (stop, or go on all the same).
enum class SleepResult { elapsed, cancelled };

namespace detail {

struct SleepState;

class SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, Duration duration) : clock_(clock), duration_(duration) {}

    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> frame) {
        return suspend(contextOf(frame), frame);
    }
    SleepResult await_resume();

private:
    bool suspend(std::shared_ptr<TaskContext> context, std::coroutine_handle<> frame);

    Clock& clock_;
    Duration duration_;
    std::shared_ptr<TaskContext> context_;
    std::shared_ptr<SleepState> state_;
    SleepResult immediate_ = SleepResult::cancelled;
};

}  // namespace detail

/// `co_await sleepFor(clock, duration)` inside a Task: suspends for `duration` of the clock's continuous
/// time and resumes on the task's executor. Ends early with `cancelled` when the task is (or already
/// was) cancelled; a zero or negative duration still passes through the executor once.
inline detail::SleepAwaiter sleepFor(Clock& clock, Duration duration) { return {clock, duration}; }

}  // namespace harrowmet
