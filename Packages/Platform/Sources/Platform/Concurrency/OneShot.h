#pragma once

#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskContext.h"
#include "Platform/Concurrency/WakeUp.h"

#include <atomic>
#include <cassert>
#include <cstddef>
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
/// One Task may wait for it; it resumes on its own executor.
///
/// The answering side should hold `producer()` handles rather than copies: when the last producer goes
/// without having answered (a dropped callback, a peer that went away), the waiter gets TaskCancelled
/// instead of waiting for ever. Copies of the OneShot itself may answer too but do not count as
/// producers, so a OneShot that never handed out a producer is only answered by resolve/fail.
///
/// `wait()` ends when the waiting task is cancelled (TaskCancelled) or abandoned (the task is
/// destroyed), so a reply bounded by withTimeout leaves nothing behind when it never comes. A value
/// delivered before the wait began is returned even to a cancelled task.
template <class T>
class OneShot {
    static_assert(!std::is_void_v<T> && !std::is_reference_v<T>, "use OneShot<bool> or a value type");

    struct State;

public:
    OneShot() : state_(std::make_shared<State>()) {}

    /// Delivers `value` unless something was delivered before. True when this call won.
    bool resolve(T value) const { return settle(*state_, std::move(value), nullptr); }
    /// Delivers `error`, rethrown to the waiter, unless something was delivered before.
    bool fail(std::exception_ptr error) const { return settle(*state_, std::nullopt, std::move(error)); }

    bool isResolved() const {
        std::lock_guard lock(state_->mutex);
        return state_->resolved;
    }

    /// The answering side. Each copy counts as a producer (a moved-from one no longer does); when the last
    /// producer is destroyed before anything was delivered, the OneShot fails with TaskCancelled.
    class Producer {
    public:
        Producer(const Producer& other) : state_(other.state_) {
            if (state_) state_->producers.fetch_add(1, std::memory_order_relaxed);
        }
        Producer(Producer&& other) noexcept : state_(std::move(other.state_)) {}
        Producer& operator=(Producer other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Producer() {
            if (state_ && state_->producers.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                settle(*state_, std::nullopt, std::make_exception_ptr(TaskCancelled()));
            }
        }

        bool resolve(T value) const { return settle(*state_, std::move(value), nullptr); }
        bool fail(std::exception_ptr error) const { return settle(*state_, std::nullopt, std::move(error)); }
        bool isResolved() const {
            std::lock_guard lock(state_->mutex);
            return state_->resolved;
        }

    private:
        friend class OneShot;
        explicit Producer(std::shared_ptr<State> state) : state_(std::move(state)) {
            state_->producers.fetch_add(1, std::memory_order_relaxed);
        }

        std::shared_ptr<State> state_;
    };

    /// A new producer of this OneShot.
    Producer producer() const { return Producer(state_); }

    class Awaiter {
    public:
        Awaiter(std::shared_ptr<State> state, detail::Interruptible interruptible)
            : state_(std::move(state)), interruptible_(interruptible) {}
        Awaiter(Awaiter&& other) noexcept : state_(std::move(other.state_)), interruptible_(other.interruptible_) {}
        Awaiter& operator=(Awaiter&&) = delete;
        ~Awaiter() {
            // A frame destroyed while waiting: the slot lets go of its wake-up.
            if (!wait_ || !state_) return;
            detail::WakeUp stale;  // dropped outside the lock
            std::lock_guard lock(state_->mutex);
            if (state_->waiter.refersTo(wait_.state())) stale = std::move(state_->waiter);
        }

        bool await_ready() noexcept { return false; }  // await_suspend decides, knowing the task
        template <class P>
        bool await_suspend(std::coroutine_handle<P> frame) {
            std::shared_ptr<detail::TaskContext> context = detail::contextOf(frame);
            if (context->stopIfAbandoned(frame)) return true;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->resolved) return false;
                assert(!state_->waiter && "a OneShot has one waiter");
                wait_.prepare(std::move(context), frame, interruptible_, detail::WhenDropped::resume);
                state_->waiter = wait_.wakeUp();
            }
            wait_.enter();
            return true;
        }
        T await_resume() {
            if (wait_ && wait_.leave() != detail::WaitEnd::woken) throw TaskCancelled();
            std::lock_guard lock(state_->mutex);
            if (state_->error) std::rethrow_exception(state_->error);
            return std::move(*state_->value);
        }

    private:
        std::shared_ptr<State> state_;
        detail::Interruptible interruptible_;
        detail::Wait wait_;
    };

    /// `co_await shot.wait()` inside a Task: the first value delivered, or its error rethrown; TaskCancelled
    /// when the waiting task is cancelled first.
    Awaiter wait() const { return Awaiter(state_, detail::Interruptible::byCancel); }

    /// As wait(), except that a cancel of the waiting task does not end it (abandonment still does): for a
    /// reply whose producer is cancelled along with the waiter and answers soon after.
    Awaiter waitThroughCancel() const { return Awaiter(state_, detail::Interruptible::byAbandon); }

private:
    struct State {
        std::mutex mutex;
        bool resolved = false;
        std::optional<T> value;
        std::exception_ptr error;
        detail::WakeUp waiter;
        std::atomic<std::size_t> producers{0};
    };

    static bool settle(State& state, std::optional<T> value, std::exception_ptr error) {
        detail::WakeUp waiter;
        {
            std::lock_guard lock(state.mutex);
            if (state.resolved) return false;
            state.resolved = true;
            state.value = std::move(value);
            state.error = std::move(error);
            waiter = std::move(state.waiter);
        }
        waiter.wake();
        return true;
    }

    std::shared_ptr<State> state_;
};

namespace detail {

/// What a OneShot carries for a task's result: the value, or for void whether it ran.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

/// Runs `task` and delivers its result or exception through `producer` (which, destroyed with a frame
/// that never reached its end, answers TaskCancelled).
template <class T>
Task<void> deliver(Task<T> task, typename OneShot<Outcome<T>>::Producer producer) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            producer.resolve(true);
        } else {
            T value = co_await std::move(task);
            producer.resolve(std::optional<T>(std::move(value)));
        }
    } catch (...) {
        producer.fail(std::current_exception());
    }
}

/// Waits for what `deliver` delivers and hands it on unwrapped.
template <class T>
Task<T> awaitDelivery(OneShot<Outcome<T>> outcome) {
    if constexpr (std::is_void_v<T>) {
        co_await outcome.waitThroughCancel();
    } else {
        Outcome<T> result = co_await outcome.waitThroughCancel();
        co_return std::move(*result);
    }
}

}  // namespace detail

}  // namespace harrowmet
