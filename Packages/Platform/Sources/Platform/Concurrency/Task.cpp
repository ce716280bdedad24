#include "Platform/Concurrency/Task.h"

namespace harrowmet::detail {

namespace {

bool isTaskCancelled(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TaskCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

void PromiseBase::finishRoot(std::coroutine_handle<> frame, PromiseBase& promise) noexcept {
    // Copies: the promise goes with the frame, and the context may have no other owner.
    std::shared_ptr<TaskContext> context = promise.context;
    std::exception_ptr error = promise.exception;
    context->rootFinished();
    frame.destroy();
    if (error && !isTaskCancelled(error)) reportUncaughtException(error);
}

}  // namespace harrowmet::detail
