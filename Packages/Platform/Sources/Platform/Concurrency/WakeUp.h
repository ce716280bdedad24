#pragma once

#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskContext.h"
#include "Platform/Concurrency/Timer.h"

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <utility>

namespace harrowmet::detail {

/// How one suspension of a task ended.
enum class WaitEnd : std::uint8_t {
    pending,      // not yet
    woken,        // its source woke it (a timer, a reply, a hop back)
    interrupted,  // the task was cancelled or abandoned, and this kind of wait ends on that
    dropped,      // its wake-up was destroyed unused (the clock, executor or reply went away)
};

/// Which interruptions of the task end a wait early. Abandonment ends it, then the resumption destroys the
/// task; a cancel ends it and the awaitable reports it (a cancelled sleep, a TaskCancelled reply).
enum class Interruptible : std::uint8_t {
    never,      // runOn: its function and what it captures live in the frame until the hop returns
    byAbandon,  // waits whose source is cancelled along with the waiter (withTimeout, SerialChain)
    byCancel,   // sleeps and replies (abandonment included)
};

/// What a wake-up destroyed unused means for the waiting task.
enum class WhenDropped : std::uint8_t {
    destroyTask,  // nothing can go on: the task is destroyed on its executor (a sleep whose clock went)
    resume,       // the task resumes and the awaitable reports WaitEnd::dropped (runOn: TaskCancelled)
};

/// The state of one suspension, shared by the awaiter, its wake-up and the task's context. Whoever ends
/// the wait first — the wake-up, an interruption, or the wake-up being dropped — claims it; the others
/// do nothing. So a task is resumed at most once per suspension, and never after its frame is gone.
class WaitState {
public:
    WaitState(std::shared_ptr<TaskContext> context, std::coroutine_handle<> frame, Interruptible interruptible,
              WhenDropped whenDropped)
        : context_(std::move(context)), frame_(frame), interruptible_(interruptible), whenDropped_(whenDropped) {}
    WaitState(const WaitState&) = delete;
    WaitState& operator=(const WaitState&) = delete;

    WaitEnd end() const { return end_.load(std::memory_order_acquire); }

    /// Claims the wait for `how`; true when this call ended it.
    bool claim(WaitEnd how) {
        WaitEnd expected = WaitEnd::pending;
        return end_.compare_exchange_strong(expected, how, std::memory_order_acq_rel);
    }

    /// From the task's context (any thread): ends the wait when this kind of wait ends on `how`.
    void interrupt(Interruption how);

    /// Ends the wait as its wake-up would (the task resumes in a job of its executor).
    bool wake() {
        if (!claim(WaitEnd::woken)) return false;
        context_->post(frame_);
        return true;
    }
    /// As wake, resuming at once: only from a job of the task's executor.
    bool wakeHere() {
        if (!claim(WaitEnd::woken)) return false;
        context_->resumeNow(frame_);
        return true;
    }
    /// The wake-up went unused.
    void dropped();

    /// A timer that the wait cancels when it ends some other way (set before the wait is entered).
    void cancelOnInterrupt(Timer timer) { timer_ = std::move(timer); }

    const std::shared_ptr<TaskContext>& context() const { return context_; }

private:
    const std::shared_ptr<TaskContext> context_;
    const std::coroutine_handle<> frame_;
    const Interruptible interruptible_;
    const WhenDropped whenDropped_;
    std::atomic<WaitEnd> end_{WaitEnd::pending};
    Timer timer_;
};

/// The one way the source of a wait (a timer job, a reply slot, a hop to another executor) wakes the
/// waiting task. Move-only; used at most once. Destroyed unused, it ends the wait as the awaitable chose
/// (WhenDropped), so that no task is left suspended for ever when its source goes away.
class WakeUp {
public:
    WakeUp() noexcept = default;
    explicit WakeUp(std::shared_ptr<WaitState> state) noexcept : state_(std::move(state)) {}
    WakeUp(WakeUp&& other) noexcept = default;
    WakeUp& operator=(WakeUp&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;
    ~WakeUp() { drop(); }

    explicit operator bool() const noexcept { return state_ != nullptr; }
    bool refersTo(const WaitState* state) const noexcept { return state_.get() == state; }

    /// Resumes the task in a job of its executor, unless the wait has ended already. True when it did.
    bool wake() {
        std::shared_ptr<WaitState> state = std::move(state_);
        return state && state->wake();
    }
    /// As wake, resuming inside this call: only from a job of the task's executor.
    bool wakeHere() {
        std::shared_ptr<WaitState> state = std::move(state_);
        return state && state->wakeHere();
    }
    /// Whether the waiting task has been abandoned (its source may skip work nobody will see).
    bool isAbandoned() const { return state_ && state_->context()->isAbandoned(); }

private:
    void drop() noexcept {
        if (std::shared_ptr<WaitState> state = std::move(state_)) state->dropped();
    }

    std::shared_ptr<WaitState> state_;
};

/// The awaiter's side of one suspension: made in await_suspend, it hands out the wake-up and registers
/// the wait with the task so that interruptions reach it. When the awaiter goes (its frame resumed or
/// destroyed) the wait is closed: nothing can wake the frame any more.
class Wait {
public:
    Wait() = default;
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait() { close(); }

    /// In await_suspend: when the task has been abandoned, posts the resumption that destroys it and
    /// returns false (the awaitable then suspends and does nothing else). Otherwise prepares the wait.
    template <class P>
    bool begin(std::coroutine_handle<P> frame, Interruptible interruptible, WhenDropped whenDropped) {
        std::shared_ptr<TaskContext> context = contextOf(frame);
        if (context->stopIfAbandoned(frame)) return false;
        prepare(std::move(context), frame, interruptible, whenDropped);
        return true;
    }

    /// As begin, for an awaitable that has checked abandonment itself.
    void prepare(std::shared_ptr<TaskContext> context, std::coroutine_handle<> frame, Interruptible interruptible,
                 WhenDropped whenDropped) {
        state_ = std::make_shared<WaitState>(std::move(context), frame, interruptible, whenDropped);
    }

    /// The wake-up to hand to the source. One per wait.
    WakeUp wakeUp() const { return WakeUp(state_); }

    /// Last in await_suspend, once the source holds the wake-up: lets interruptions of the task end the
    /// wait (at once when the task is interrupted already).
    void enter() {
        entered_ = true;
        state_->context()->setWaiting(state_);
    }

    /// How the wait ended; for await_resume. Also stops interruptions from reaching it.
    WaitEnd leave() {
        if (std::exchange(entered_, false)) state_->context()->clearWaiting(state_.get());
        return state_->end();
    }

    WaitState* state() const { return state_.get(); }
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    void close() noexcept {
        if (state_ && state_->claim(WaitEnd::dropped) && entered_) state_->context()->clearWaiting(state_.get());
    }

    std::shared_ptr<WaitState> state_;
    bool entered_ = false;
};

}  // namespace harrowmet::detail
