#pragma once

#include "Platform/Concurrency/TaskHandle.h"

#include <memory>

namespace harrowmet {

/// Owns the tasks an object starts on its own behalf, so that they hold the object weakly: when the
/// scope (a member of the object) is destroyed, each of its tasks — and each task they started through
/// withTimeout, even one left running after its awaiter gave up — is abandoned: the wait it is in ends at
/// once, and its frames are destroyed at its next resumption or co_await instead of going on, so none of
/// its code runs afterwards. Destroy the owner on the executor its tasks run on: a task running at that
/// very moment on another thread runs on until its next co_await.
///
/// The one wait that does not end at once is a runOn hop (its function lives in the task's frame): a
/// hop still queued on its target skips the function when its turn comes, a function already running
/// runs to its end, and the task is destroyed when the hop comes back. So an owner whose runOn functions
/// reach it through a pointer is never touched by them once it is gone, except by one already running
/// on another thread at that moment (the owner's destructor cannot wait for it).
class TaskScope {
public:
    TaskScope() = default;
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;
    ~TaskScope();

    /// As harrowmet::spawn, with the task belonging to this scope. Thread-safe.
    TaskHandle spawn(Executor& executor, Task<void> task);

    /// Cancels (cooperatively) every task of the scope that is still running. Thread-safe.
    void cancelAll();

private:
    std::shared_ptr<detail::ScopeState> state_ = std::make_shared<detail::ScopeState>();
};

}  // namespace harrowmet
