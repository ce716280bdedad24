#include "Platform/Concurrency/Sleep.h"

#include <mutex>

namespace harrowmet::detail {

/// Who ends the sleep first — its timer or an interruption — resumes it; the other does nothing.
struct SleepState {
    std::mutex mutex;
    bool ended = false;
    SleepResult result = SleepResult::elapsed;
    Timer timer;
};

bool SleepAwaiter::suspend(std::shared_ptr<TaskContext> context, std::coroutine_handle<> frame) {
    context_ = context;
    if (context->stopIfAbandoned(frame)) return true;
    if (context->isCancelled()) {
        immediate_ = SleepResult::cancelled;
        return false;
    }
    auto state = std::make_shared<SleepState>();
    state_ = state;
    std::weak_ptr<TaskContext> weakContext = context;
    context->setWaker([state, weakContext, frame](Interruption) {
        Timer timer;
        {
            std::lock_guard lock(state->mutex);
            if (state->ended) return;
            state->ended = true;
            state->result = SleepResult::cancelled;
            timer = state->timer;
        }
        timer.cancel();
        if (std::shared_ptr<TaskContext> owner = weakContext.lock()) owner->post(frame);
    });
    std::lock_guard lock(state->mutex);
    if (state->ended) return true;  // interrupted while registering: the resumption is posted
    state->timer = clock_.scheduleAfter(duration_, context->executor(), [state, context, frame] {
        {
            std::lock_guard lock(state->mutex);
            if (state->ended) return;
            state->ended = true;
        }
        // The timer posts to the task's executor, so this is the task's turn already.
        context->resumeNow(frame);
    });
    return true;
}

SleepResult SleepAwaiter::await_resume() {
    if (context_) context_->clearWaker();
    if (!state_) return immediate_;
    std::lock_guard lock(state_->mutex);
    return state_->result;
}

}  // namespace harrowmet::detail
