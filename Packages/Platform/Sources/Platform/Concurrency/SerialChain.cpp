#include "Platform/Concurrency/SerialChain.h"

namespace harrowmet {

SerialChain::SerialChain(Executor& executor) : executor_(executor), state_(std::make_shared<State>()) {}

SerialChain::~SerialChain() {
    std::deque<Task<void>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->waiting);
    }
    // Destroying the jobs that never started answers their submitters with TaskCancelled; the scope,
    // destroyed next, abandons the running one.
    dropped.clear();
}

Task<void> SerialChain::State::next() {
    std::lock_guard lock(mutex);
    if (closed || waiting.empty()) {
        running = false;
        return {};
    }
    Task<void> step = std::move(waiting.front());
    waiting.pop_front();
    return step;
}

void SerialChain::enqueue(Task<void> step) {
    bool startDriver = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;  // the step's guard answers TaskCancelled
        state_->waiting.push_back(std::move(step));
        if (!state_->running) {
            state_->running = true;
            startDriver = true;
        }
    }
    if (startDriver) scope_.spawn(executor_, drain(state_));
}

Task<void> SerialChain::drain(std::shared_ptr<State> state) {
    for (;;) {
        Task<void> step = state->next();
        if (!step) break;
        co_await std::move(step);
    }
}

}  // namespace harrowmet
