/*
 * Moves a task's coroutine frame into a TaskContext and starts it there, through a posted job or
 * inside the call, then returns a handle sharing that context.
 */
#include "Platform/Concurrency/TaskHandle.h"

#include <cassert>

namespace harrowmet {

namespace detail {

namespace {

Task<void>::Handle adopt(const std::shared_ptr<TaskContext>& context, Task<void> task) {
    assert(task && "spawning an empty Task");
    auto frame = task.release();
    // Stored before the first resumption, so the task's code never runs without its context;
    // release() has already taken the frame from the Task.
    frame.promise().context = context;
    return frame;
}

}  // namespace

void start(const std::shared_ptr<TaskContext>& context, Task<void> task) { context->start(adopt(context, std::move(task))); }

}  // namespace detail

TaskHandle spawn(Executor& executor, Task<void> task) {
    auto context = std::make_shared<detail::TaskContext>(executor);
    detail::start(context, std::move(task));
    return TaskHandle(std::move(context));
}

TaskHandle spawnHere(Executor& executor, Task<void> task) {
    if (!executor.isCurrent()) return spawn(executor, std::move(task));
    auto context = std::make_shared<detail::TaskContext>(executor);
    context->startHere(detail::adopt(context, std::move(task)));
    return TaskHandle(std::move(context));
}

}  // namespace harrowmet
