#include "Platform/Concurrency/TaskScope.h"

#include <algorithm>

namespace harrowmet {

namespace {

void interruptAll(std::vector<std::weak_ptr<detail::TaskContext>> tasks, detail::Interruption how) {
    for (const auto& weakTask : tasks) {
        if (std::shared_ptr<detail::TaskContext> task = weakTask.lock()) task->interrupt(how);
    }
}

}  // namespace

TaskScope::~TaskScope() {
    std::vector<std::weak_ptr<detail::TaskContext>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    interruptAll(std::move(tasks), detail::Interruption::abandon);
}

TaskHandle TaskScope::spawn(Executor& executor, Task<void> task) {
    auto context = std::make_shared<detail::TaskContext>(executor);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(tasks_, [](const std::weak_ptr<detail::TaskContext>& t) {
            std::shared_ptr<detail::TaskContext> alive = t.lock();
            return !alive || alive->isFinished();
        });
        tasks_.push_back(context);
    }
    detail::start(context, std::move(task));
    return TaskHandle(std::move(context));
}

void TaskScope::cancelAll() {
    std::vector<std::weak_ptr<detail::TaskContext>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks = tasks_;
    }
    interruptAll(std::move(tasks), detail::Interruption::cancel);
}

}  // namespace harrowmet
