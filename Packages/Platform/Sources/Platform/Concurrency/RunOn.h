#pragma once

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskContext.h"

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
        target_.post(Hop{this, contextOf(frame), frame});
    }
    Result await_resume() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<Result>) return std::move(*value_);
    }

private:
    // Runs the function on the target, then posts the awaiter's resumption to its own executor. Dropped
    // unrun (the target went away), it resumes the awaiter with TaskCancelled rather than leave it hanging.
    struct Hop {
        RunOnAwaiter* owner;
        std::shared_ptr<TaskContext> context;
        std::coroutine_handle<> frame;

        Hop(RunOnAwaiter* o, std::shared_ptr<TaskContext> c, std::coroutine_handle<> f)
            : owner(o), context(std::move(c)), frame(f) {}
        Hop(Hop&& other) noexcept
            : owner(std::exchange(other.owner, nullptr)), context(std::move(other.context)), frame(other.frame) {}
        Hop& operator=(Hop&&) = delete;
        ~Hop() {
            if (!owner) return;
            owner->error_ = std::make_exception_ptr(TaskCancelled());
            context->post(frame);
        }
        void operator()() {
            RunOnAwaiter* self = std::exchange(owner, nullptr);
            try {
                if constexpr (std::is_void_v<Result>) {
                    std::invoke(self->function_);
                } else {
                    self->value_.emplace(std::invoke(self->function_));
                }
            } catch (...) {
                self->error_ = std::current_exception();
            }
            context->post(frame);
        }
    };

    Executor& target_;
    F function_;
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value_;
    std::exception_ptr error_;
};

}  // namespace detail

/// `co_await runOn(executor, function)` inside a Task: runs the (non-coroutine) `function` as a job of
/// `executor` — typically a SerialQueue guarding a resource — and resumes the task on its own executor
/// with the function's result, or its exception rethrown. `function` and what it captures live in the
/// awaiting frame until the task resumes. Not cancellable: once posted the function runs.
template <class F>
detail::RunOnAwaiter<std::decay_t<F>> runOn(Executor& executor, F&& function) {
    return {executor, std::forward<F>(function)};
}

}  // namespace harrowmet
