#pragma once

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskContext.h"
#include "Platform/Concurrency/WakeUp.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace harrowmet {

namespace detail {

template <class F>
class RunOnAwaiter {
public:
    using Result = std::invoke_result_t<F&>;

    RunOnAwaiter(Executor& target, F function) : target_(target), function_(std::move(function)) {}

    bool await_ready() noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> frame) {
        // An abandoned task hops nowhere: the function never runs, and the task is destroyed.
        if (!wait_.begin(frame, Interruptible::never, WhenDropped::resume)) return;
        target_.post(Hop{this, wait_.wakeUp()});
    }
    Result await_resume() {
        if (wait_.leave() == WaitEnd::dropped) throw TaskCancelled();
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<Result>) return std::move(*value_);
    }

private:
    // Runs the function on the target, then posts the awaiter's resumption to its own executor. The wait
    // is not interruptible, so the awaiting frame (holding the function and what it refers to) lives until
    // the hop is over. Dropped unrun (the target went away), its wake-up resumes the awaiter, which then
    // throws TaskCancelled rather than hang.
    struct Hop {
        RunOnAwaiter* owner;
        WakeUp wakeUp;

        void operator()() {
            // Abandoned while queued: the owner may be gone, so its function must not run.
            if (!wakeUp.isAbandoned()) {
                try {
                    if constexpr (std::is_void_v<Result>) {
                        std::invoke(owner->function_);
                    } else {
                        owner->value_.emplace(std::invoke(owner->function_));
                    }
                } catch (...) {
                    owner->error_ = std::current_exception();
                }
            }
            wakeUp.wake();  // an abandoned task is destroyed at this resumption
        }
    };

    Executor& target_;
    F function_;
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value_;
    std::exception_ptr error_;
    Wait wait_;
};

}  // namespace detail

/// `co_await runOn(executor, function)` inside a Task: runs the (non-coroutine) `function` as a job of
/// `executor` — typically a SerialQueue guarding a resource — and resumes the task on its own executor
/// with the function's result, or its exception rethrown. `function` and what it captures live in the
/// awaiting frame until the task resumes.
///
/// A cancel does not stop it: once posted the function runs. Abandonment (the task's TaskScope went)
/// does: an abandoned task posts nothing and is destroyed at this co_await, and a hop already queued
/// skips the function if the task has been abandoned by the time its turn comes on `executor`; either
/// way the task is destroyed on its own executor once the hop is over, and none of its code runs again.
/// A function already running when the owner goes runs to its end (it cannot be interrupted).
/// When `executor` discards the hop unrun (it was destroyed), the awaiter resumes with TaskCancelled.
template <class F>
detail::RunOnAwaiter<std::decay_t<F>> runOn(Executor& executor, F&& function) {
    return {executor, std::forward<F>(function)};
}

}  // namespace harrowmet
