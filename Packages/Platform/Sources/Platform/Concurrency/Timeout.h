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

namespace detail {

/// Cancels a timer when the frame holding it goes, whichever way it goes.
struct TimerCancelGuard {
    Timer timer;
    ~TimerCancelGuard() { timer.cancel(); }
};

}  // namespace detail

/// `co_await withTimeout(clock, timeout, task)` inside a Task: runs `task` as a separate task on the
/// awaiter's executor and returns its result, or none once `timeout` of continuous time has passed,
/// whichever comes first. On timeout the task is cancelled and left to end on its own; its result is
/// ignored. It is cancelled and abandoned along with the awaiting task. Its exception is rethrown here.
template <class T>
Task<TimeoutResult<T>> withTimeout(Clock& clock, Duration timeout, Task<T> task) {
    std::shared_ptr<detail::TaskContext> context = co_await detail::ContextQuery{};
    OneShot<TimeoutResult<T>> outcome;
    std::shared_ptr<detail::TaskContext> child = context->makeChild();
    detail::start(child, detail::deliver(std::move(task), detail::SettleGuard<TimeoutResult<T>>(outcome)));
    std::weak_ptr<detail::TaskContext> weakChild = child;
    detail::TimerCancelGuard guard{clock.scheduleAfter(timeout, context->executor(), [outcome, weakChild] {
        if (!outcome.resolve(TimeoutResult<T>{})) return;
        if (std::shared_ptr<detail::TaskContext> late = weakChild.lock()) late->interrupt(detail::Interruption::cancel);
    })};
    TimeoutResult<T> result = co_await outcome.wait();
    co_return result;
}

}  // namespace harrowmet
