#pragma once

#include "Platform/Concurrency/TaskContext.h"

#include <cassert>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace harrowmet {

/// Thrown to the awaiter of work that was dropped without running to its end (a SerialChain that went
/// away, a OneShot whose producers all went without answering, a runOn hop discarded by its executor),
/// and by a OneShot wait that the waiting task's cancellation ended.
class TaskCancelled : public std::runtime_error {
public:
    TaskCancelled() : std::runtime_error("task cancelled") {}
};

template <class T>
class Task;

namespace detail {

struct PromiseBase {
    std::shared_ptr<TaskContext> context;  // set when the frame is spawned or awaited
    std::coroutine_handle<> continuation;  // the awaiting frame; empty for the outermost frame
    bool awaiterSuspended = false;         // the awaiter waits for a resumption (did not finish inline)
    std::exception_ptr exception;

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> frame) noexcept {
            PromiseBase& promise = frame.promise();
            if (promise.continuation) {
                // Finished inline: the awaiter's await_suspend sees it and goes on without a resumption.
                if (!promise.awaiterSuspended) return std::noop_coroutine();
                return promise.continuation;  // symmetric transfer to the awaiter
            }
            finishRoot(frame, promise);
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    void unhandled_exception() noexcept { exception = std::current_exception(); }

    /// The outermost frame ended: destroy it and report an exception nobody can await.
    static void finishRoot(std::coroutine_handle<> frame, PromiseBase& promise) noexcept;
};

template <class T>
struct TaskPromise : PromiseBase {
    std::optional<T> value;

    Task<T> get_return_object() noexcept;
    template <class U = T>
        requires std::is_convertible_v<U&&, T>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
    T result() {
        if (exception) std::rethrow_exception(exception);
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void result() {
        if (exception) std::rethrow_exception(exception);
    }
};

/// Lets an awaitable find the context of the task that awaits it. Only Task frames carry one.
template <class P>
std::shared_ptr<TaskContext> contextOf(std::coroutine_handle<P> frame) {
    static_assert(std::is_base_of_v<PromiseBase, P>, "only a Task coroutine can await this");
    return frame.promise().context;
}

}  // namespace detail

/// A lazy coroutine producing a T (or an exception). Nothing runs until it is awaited from another Task
/// or spawned. It has one awaiter: awaiting moves from it. Awaiting runs it at once; when it ends without
/// suspending the awaiter simply goes on, and when it ends later it resumes the awaiter by symmetric
/// transfer. Loops of awaits therefore do not grow the stack; only the nesting depth does. An exception
/// thrown inside is rethrown to the awaiter. The awaited task runs in its awaiter's context: on the same
/// executor, cancelled with it.
///
/// g++ 12 cautions: write coroutines as free or member functions taking what they need by value (never
/// a capturing lambda coroutine), and keep `co_await` out of `?:` and of complex temporaries.
template <class T = void>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(Handle frame) noexcept : frame_(frame) {}
    Task(Task&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (frame_) frame_.destroy();
            frame_ = std::exchange(other.frame_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (frame_) frame_.destroy();
    }

    explicit operator bool() const noexcept { return static_cast<bool>(frame_); }

    /// Gives up ownership of the frame (used by spawn).
    Handle release() noexcept { return std::exchange(frame_, {}); }

    struct Awaiter {
        Handle frame;
        bool await_ready() noexcept { return false; }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> awaiting) noexcept {
            assert(!frame.promise().continuation && "a Task has one awaiter");
            std::shared_ptr<detail::TaskContext> context = detail::contextOf(awaiting);
            if (context->stopIfAbandoned(awaiting)) return true;  // the child never starts
            frame.promise().context = std::move(context);
            frame.promise().continuation = awaiting;
            // Run the child here up to its first real suspension. g++ does not make symmetric transfer
            // a tail call without optimisation, so a loop awaiting tasks that finish at once would grow
            // the stack with every iteration; continuing without suspending keeps it flat. Frames of a
            // task resume only in later jobs of its executor, so nothing can resume the child meanwhile.
            frame.resume();
            if (frame.done()) return false;
            frame.promise().awaiterSuspended = true;
            return true;
        }
        T await_resume() { return frame.promise().result(); }
    };

    Awaiter operator co_await() && noexcept {
        assert(frame_ && "awaiting an empty or already awaited Task");
        return Awaiter{frame_};
    }
    Awaiter operator co_await() & noexcept { return std::move(*this).operator co_await(); }

private:
    Handle frame_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace detail

}  // namespace harrowmet
