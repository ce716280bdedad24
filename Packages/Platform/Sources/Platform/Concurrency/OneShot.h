#pragma once

#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskContext.h"

#include <cassert>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace harrowmet {

/// A reply that may come from several racing sources (the answer, an error, a timeout) of which only
/// the first counts: later values are ignored. Copies share the same slot; every member is thread-safe.
/// One Task may wait for it; it resumes on its own executor. Waiting is not cancellable (bound the wait
/// with a timeout that resolves the OneShot), but an abandoned waiter is destroyed at once.
template <class T>
class OneShot {
    static_assert(!std::is_void_v<T> && !std::is_reference_v<T>, "use OneShot<bool> or a value type");

    struct State;

public:
    OneShot() : state_(std::make_shared<State>()) {}

    /// Delivers `value` unless something was delivered before. True when this call won.
    bool resolve(T value) const { return settle(std::move(value), nullptr); }
    /// Delivers `error`, rethrown to the waiter, unless something was delivered before.
    bool fail(std::exception_ptr error) const { return settle(std::nullopt, std::move(error)); }

    bool isResolved() const {
        std::lock_guard lock(state_->mutex);
        return state_->resolved;
    }

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}

        bool await_ready() noexcept { return false; }  // await_suspend decides, knowing the task
        template <class P>
        bool await_suspend(std::coroutine_handle<P> frame) {
            context_ = detail::contextOf(frame);
            if (context_->stopIfAbandoned(frame)) return true;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->resolved) return false;
                assert(!state_->waiter && "a OneShot has one waiter");
                state_->waiter = Waiter{context_, frame};
            }
            std::weak_ptr<State> weakState = state_;
            std::coroutine_handle<> waitingFrame = frame;
            context_->setWaker([weakState, waitingFrame](detail::Interruption how) {
                if (how != detail::Interruption::abandon) return;
                std::shared_ptr<State> state = weakState.lock();
                if (!state) return;
                std::optional<Waiter> waiter;
                {
                    std::lock_guard lock(state->mutex);
                    if (state->waiter && state->waiter->frame == waitingFrame) waiter = std::exchange(state->waiter, {});
                }
                // The resumption finds the task abandoned and destroys it.
                if (waiter) waiter->context->post(waiter->frame);
            });
            return true;
        }
        T await_resume() {
            if (context_) context_->clearWaker();
            std::lock_guard lock(state_->mutex);
            if (state_->error) std::rethrow_exception(state_->error);
            return std::move(*state_->value);
        }

    private:
        std::shared_ptr<State> state_;
        std::shared_ptr<detail::TaskContext> context_;
    };

    /// `co_await shot.wait()` inside a Task: the first value delivered, or its error rethrown.
    Awaiter wait() const { return Awaiter(state_); }

private:
    struct Waiter {
        std::shared_ptr<detail::TaskContext> context;
        std::coroutine_handle<> frame;
    };
    struct State {
        std::mutex mutex;
        bool resolved = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::optional<Waiter> waiter;
    };

    bool settle(std::optional<T> value, std::exception_ptr error) const {
        std::optional<Waiter> waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->resolved) return false;
            state_->resolved = true;
            state_->value = std::move(value);
            state_->error = std::move(error);
            waiter = std::exchange(state_->waiter, {});
        }
        if (waiter) waiter->context->post(waiter->frame);
        return true;
    }

    std::shared_ptr<State> state_;
};

namespace detail {

/// What a OneShot carries for a task's result: the value, or for void whether it ran.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

/// Fails a OneShot with TaskCancelled if it is dropped before being resolved, so that its waiter is
/// answered when the producing frame is destroyed without reaching its end.
template <class T>
class SettleGuard {
public:
    explicit SettleGuard(OneShot<T> shot) : shot_(std::move(shot)) {}
    SettleGuard(SettleGuard&& other) noexcept : shot_(std::exchange(other.shot_, std::nullopt)) {}
    SettleGuard& operator=(SettleGuard&&) = delete;
    ~SettleGuard() {
        if (shot_) shot_->fail(std::make_exception_ptr(TaskCancelled()));
    }
    const OneShot<T>& shot() const { return *shot_; }

private:
    std::optional<OneShot<T>> shot_;
};

/// Runs `task` and delivers its result or exception to the guarded OneShot.
template <class T>
Task<void> deliver(Task<T> task, SettleGuard<Outcome<T>> guard) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            guard.shot().resolve(true);
        } else {
            T value = co_await std::move(task);
            guard.shot().resolve(std::optional<T>(std::move(value)));
        }
    } catch (...) {
        guard.shot().fail(std::current_exception());
    }
}

/// Waits for what `deliver` delivers and hands it on unwrapped.
template <class T>
Task<T> awaitDelivery(OneShot<Outcome<T>> outcome) {
    if constexpr (std::is_void_v<T>) {
        co_await outcome.wait();
    } else {
        Outcome<T> result = co_await outcome.wait();
        co_return std::move(*result);
    }
}

}  // namespace detail

}  // namespace harrowmet
