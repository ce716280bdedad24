#include "Platform/Concurrency/TaskHandle.h"

#include <cassert>

namespace harrowmet {

namespace detail {

void start(const std::shared_ptr<TaskContext>& context, Task<void> task) {
    assert(task && "spawning an empty Task");
    auto frame = task.release();
    frame.promise().context = context;
    context->start(frame);
}

}  // namespace detail

TaskHandle spawn(Executor& executor, Task<void> task) {
    auto context = std::make_shared<detail::TaskContext>(executor);
    detail::start(context, std::move(task));
    return TaskHandle(std::move(context));
}

TaskHandle spawnHere(Executor& executor, Task<void> task) {
    if (!executor.isCurrent()) return spawn(executor, std::move(task));
    assert(task && "spawning an empty Task");
    auto context = std::make_shared<detail::TaskContext>(executor);
    auto frame = task.release();
    frame.promise().context = context;
    context->startHere(frame);
    return TaskHandle(std::move(context));
}

}  // namespace harrowmet
