/*
 * Ties spawned tasks to one shared state, through which cancelling or destroying the scope
 * interrupts them.
 */
#include "Platform/Concurrency/TaskScope.h"

namespace harrowmet {

TaskScope::~TaskScope() { state_->interruptAll(detail::Interruption::abandon); }

TaskHandle TaskScope::spawn(Executor& executor, Task<void> task) {
    auto context = std::make_shared<detail::TaskContext>(executor, state_);
    // Joined before the start, so an interruption reaches even the first step.
    state_->add(context);
    detail::start(context, std::move(task));
    return TaskHandle(std::move(context));
}

void TaskScope::cancelAll() { state_->interruptAll(detail::Interruption::cancel); }

}  // namespace harrowmet
