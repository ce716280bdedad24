#pragma once

#include "Platform/Concurrency/Executor.h"

#include <atomic>
#include <coroutine>
#include <memory>
#include <mutex>
#include <vector>

namespace harrowmet::detail {

/// How a task is interrupted. `cancel` is cooperative: sleeps wake early reporting it and the task's
/// code decides what it means. `abandon` is the owner going away: the task is also cancelled, and at its
/// next resumption its frames are destroyed instead of resumed, so none of its code runs again.
enum class Interruption { cancel, abandon };

class TaskContext;
class WaitState;

/// The tasks of one TaskScope: those spawned in it and those they start on their behalf (withTimeout),
/// which may outlive the task that started them. Thread-safe.
class ScopeState {
public:
    /// Registers `task`; one that joins an abandoned scope is abandoned at once.
    void add(const std::shared_ptr<TaskContext>& task);
    void interruptAll(Interruption how);

private:
    std::mutex mutex_;
    bool abandoned_ = false;
    std::vector<std::weak_ptr<TaskContext>> tasks_;
};

/// The state one spawned task shares with the frames of its awaited child tasks, its handles and the
/// waits it is suspended in. The frames run only on `executor`.
class TaskContext : public std::enable_shared_from_this<TaskContext> {
public:
    explicit TaskContext(Executor& executor, std::shared_ptr<ScopeState> scope = nullptr)
        : executor_(executor), scope_(std::move(scope)) {}
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

    Executor& executor() const { return executor_; }

    /// Takes ownership of the outermost frame and posts its first resumption.
    void start(std::coroutine_handle<> root);
    /// As start, running the first step inside this call: only from a job of the executor.
    void startHere(std::coroutine_handle<> root);

    /// Posts the resumption of `frame` (a suspended frame of this task) to the executor. If that job is
    /// discarded unrun (the executor went away), the whole task is destroyed with it.
    void post(std::coroutine_handle<> frame);

    /// Posts a job that destroys the task (for a wait that can never end). Discarded unrun, it destroys
    /// the task all the same.
    void postDestruction();

    /// On the executor: resumes `frame`, or destroys the task when it was abandoned meanwhile.
    void resumeNow(std::coroutine_handle<> frame);

    /// For an awaitable entering a wait: when the task has been abandoned, posts the resumption that
    /// destroys it and returns true (the awaitable then suspends and does nothing else), so that an
    /// abandoned task stops at its next co_await even if it was running when its owner went.
    bool stopIfAbandoned(std::coroutine_handle<> frame) {
        if (!isAbandoned()) return false;
        post(frame);
        return true;
    }

    /// Destroys every frame of the task unless it has finished. On the executor, or where no frame runs.
    void destroyTask();

    /// The outermost frame reached its end: called from its final suspension, just before it is destroyed.
    void rootFinished();

    /// Thread-safe. Marks the task, wakes the wait it is suspended in, and passes the same on to the tasks
    /// started on its behalf (see makeChild).
    void interrupt(Interruption how);

    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    bool isAbandoned() const { return abandoned_.load(std::memory_order_acquire); }
    bool isFinished() const { return finished_.load(std::memory_order_acquire); }

    /// Registers the wait the task is entering, so that an interruption reaches it (see WakeUp.h). When
    /// the task is already interrupted the wait hears of it at once, from this call. One wait at a time.
    void setWaiting(const std::shared_ptr<WaitState>& wait);
    /// Forgets `wait` if it is the registered one.
    void clearWaiting(const WaitState* wait);

    /// A context for a task started on behalf of this one, on the same executor and in the same scope:
    /// interrupting this one interrupts it too (an interruption that already happened is passed on at
    /// once), and abandoning the scope abandons it even after this one has finished.
    std::shared_ptr<TaskContext> makeChild();

private:
    Executor& executor_;
    const std::shared_ptr<ScopeState> scope_;
    std::coroutine_handle<> root_;  // touched only on the executor (or when no frame can run)
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    std::weak_ptr<WaitState> waiting_;
    const WaitState* waitingAddress_ = nullptr;  // compared only: locking waiting_ could end the wait's life here
    std::vector<std::weak_ptr<TaskContext>> children_;
};

}  // namespace harrowmet::detail
