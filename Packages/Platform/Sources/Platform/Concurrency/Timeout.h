#pragma once

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace harrowmet {

/// The result of withTimeout: the task's value, or none when time ran out (for a void task: whether it
/// finished in time).
template <class T>
using TimeoutResult = detail::Outcome<T>;

/// `co_await withTimeout(clock, timeout, task)` inside a Task: runs `task` as a separate task on the
/// awaiter's executor and returns its result, or none once `timeout` of continuous time has passed,
/// whichever comes first. On timeout the task is cancelled and left to end on its own; its result is
/// ignored. Cancellation ends its sleeps and its OneShot waits, so a task that only waits for a reply
/// that never comes ends at the timeout and leaves nothing behind. It is cancelled and abandoned along
/// with the awaiting task (a cancelled awaiter still receives the task's outcome). Its exception is
/// rethrown here.
template <class T>
Task<TimeoutResult<T>> withTimeout(Clock& clock, Duration timeout, Task<T> task) {
    std::shared_ptr<detail::TaskContext> context = co_await detail::ContextQuery{};
    OneShot<TimeoutResult<T>> outcome;
    std::shared_ptr<detail::TaskContext> child = context->makeChild();
    detail::start(child, detail::deliver(std::move(task), outcome.producer()));
    std::weak_ptr<detail::TaskContext> weakChild = child;
    ScopedTimer deadline(clock.scheduleAfter(timeout, context->executor(), [outcome, weakChild] {
        if (!outcome.resolve(TimeoutResult<T>{})) return;
        if (std::shared_ptr<detail::TaskContext> late = weakChild.lock()) late->interrupt(detail::Interruption::cancel);
    }));
    // A cancel of this task reaches the child, which ends soon after and answers here.
    TimeoutResult<T> result = co_await outcome.waitThroughCancel();
    co_return result;
}

}  // namespace harrowmet
