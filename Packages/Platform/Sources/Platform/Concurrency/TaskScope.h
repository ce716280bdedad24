#pragma once

#include "Platform/Concurrency/TaskHandle.h"

#include <memory>
#include <mutex>
#include <vector>

namespace harrowmet {

/// Owns the tasks an object starts on its own behalf, so that they hold the object weakly: when the
/// scope (a member of the object) is destroyed, each of its tasks is abandoned — a pending sleep ends at
/// once, and at its next resumption the task's frames are destroyed instead of resumed, so none of its
/// code runs afterwards. Destroy the owner on the executor its tasks run on: a task running at that very
/// moment on another thread can only be stopped at its next suspension.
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
    std::mutex mutex_;
    std::vector<std::weak_ptr<detail::TaskContext>> tasks_;
};

}  // namespace harrowmet
