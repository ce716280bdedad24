#pragma once

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskContext.h"

#include <memory>

namespace harrowmet {

/// Refers to a spawned task. Copies refer to the same task; dropping them leaves it running (to stop a
/// task with its owner, spawn it in the owner's TaskScope).
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskContext> context) : context_(std::move(context)) {}

    /// Cooperative cancellation: sleeps of the task (and of tasks it started through withTimeout) end at
    /// once reporting SleepResult::cancelled, and `taskIsCancelled()` answers true. Its code goes on and
    /// decides what that means. Thread-safe; no effect on a finished task.
    void cancel() const {
        if (context_) context_->interrupt(detail::Interruption::cancel);
    }
    bool isCancelled() const { return context_ && context_->isCancelled(); }
    /// Ran to its end, or was destroyed because its owner went away.
    bool isFinished() const { return context_ && context_->isFinished(); }

    explicit operator bool() const noexcept { return context_ != nullptr; }

private:
    std::shared_ptr<detail::TaskContext> context_;
};

/// Starts `task` on `executor`: its first step runs in a job posted now, and each step after a
/// suspension runs there too. An exception that escapes it goes to the uncaught-exception handler (except
/// TaskCancelled, which is how dropped work ends).
TaskHandle spawn(Executor& executor, Task<void> task);

/// As spawn, from a job of `executor`: the first step runs inside this call rather than in a job queued
/// behind the others. From anywhere else it is spawn.
TaskHandle spawnHere(Executor& executor, Task<void> task);

namespace detail {

/// Starts `task` in `context` (a fresh or child context).
void start(const std::shared_ptr<TaskContext>& context, Task<void> task);

struct CancelledQuery {
    bool cancelled = false;
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> frame) noexcept {
        cancelled = contextOf(frame)->isCancelled();
        return false;  // never suspends: it only reads the task's state
    }
    bool await_resume() noexcept { return cancelled; }
};

struct ContextQuery {
    std::shared_ptr<TaskContext> context;
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> frame) noexcept {
        context = contextOf(frame);
        return false;
    }
    std::shared_ptr<TaskContext> await_resume() noexcept { return std::move(context); }
};

}  // namespace detail

/// `co_await taskIsCancelled()` inside a Task: whether the task has been cancelled. Does not suspend.
inline detail::CancelledQuery taskIsCancelled() { return {}; }

}  // namespace harrowmet
