#include "Platform/Concurrency/TaskContext.h"

#include <optional>
#include <utility>

namespace harrowmet::detail {

namespace {

/// A posted resumption of one frame. Discarded unrun (its executor went away), it destroys the task:
/// nothing else will ever resume the frame, and its memory and locals would leak.
class Resumption {
public:
    Resumption(std::shared_ptr<TaskContext> context, std::coroutine_handle<> frame)
        : context_(std::move(context)), frame_(frame) {}
    Resumption(Resumption&& other) noexcept : context_(std::move(other.context_)), frame_(other.frame_) {}
    Resumption& operator=(Resumption&&) = delete;
    ~Resumption() {
        if (context_) context_->destroyTask();
    }
    void operator()() {
        std::shared_ptr<TaskContext> context = std::move(context_);
        context->resumeNow(frame_);
    }

private:
    std::shared_ptr<TaskContext> context_;
    std::coroutine_handle<> frame_;
};

}  // namespace

void ScopeState::add(const std::shared_ptr<TaskContext>& task) {
    bool abandoned = false;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(tasks_, [](const std::weak_ptr<TaskContext>& t) {
            std::shared_ptr<TaskContext> alive = t.lock();
            return !alive || alive->isFinished();
        });
        tasks_.push_back(task);
        abandoned = abandoned_;
    }
    if (abandoned) task->interrupt(Interruption::abandon);
}

void ScopeState::interruptAll(Interruption how) {
    std::vector<std::weak_ptr<TaskContext>> tasks;
    {
        std::lock_guard lock(mutex_);
        if (how == Interruption::abandon) abandoned_ = true;
        tasks = tasks_;
    }
    for (const auto& weakTask : tasks) {
        if (std::shared_ptr<TaskContext> task = weakTask.lock()) task->interrupt(how);
    }
}

void TaskContext::start(std::coroutine_handle<> root) {
    root_ = root;
    post(root);
}

void TaskContext::post(std::coroutine_handle<> frame) { executor_.post(Resumption(shared_from_this(), frame)); }

void TaskContext::resumeNow(std::coroutine_handle<> frame) {
    if (!root_) return;  // the task is gone already
    if (isAbandoned()) {
        destroyTask();
        return;
    }
    frame.resume();
}

void TaskContext::destroyTask() {
    std::coroutine_handle<> root = std::exchange(root_, {});
    if (!root) return;
    // The frames hold references to this context; keep it alive until they are gone.
    std::shared_ptr<TaskContext> self = shared_from_this();
    clearWaker();
    finished_.store(true, std::memory_order_release);
    root.destroy();
}

void TaskContext::rootFinished() {
    root_ = {};
    clearWaker();
    finished_.store(true, std::memory_order_release);
}

void TaskContext::interrupt(Interruption how) {
    Waker waker;
    std::vector<std::weak_ptr<TaskContext>> children;
    {
        std::lock_guard lock(mutex_);
        if (isFinished()) return;
        const bool already = how == Interruption::abandon ? isAbandoned() : isCancelled();
        if (already) return;
        cancelled_.store(true, std::memory_order_release);
        if (how == Interruption::abandon) abandoned_.store(true, std::memory_order_release);
        waker = waker_;
        children = children_;
    }
    // Called outside the lock: a waker posts to an executor and may take the wait's own lock.
    if (waker) waker(how);
    for (const auto& weakChild : children) {
        if (std::shared_ptr<TaskContext> child = weakChild.lock()) child->interrupt(how);
    }
}

void TaskContext::setWaker(Waker waker) {
    std::optional<Interruption> already;
    {
        std::lock_guard lock(mutex_);
        waker_ = waker;
        if (isAbandoned()) {
            already = Interruption::abandon;
        } else if (isCancelled()) {
            already = Interruption::cancel;
        }
    }
    if (already) waker(*already);
}

void TaskContext::clearWaker() {
    Waker dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    dropped = std::exchange(waker_, nullptr);
}

std::shared_ptr<TaskContext> TaskContext::makeChild() {
    auto child = std::make_shared<TaskContext>(executor_, scope_);
    if (scope_) scope_->add(child);
    std::optional<Interruption> already;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(children_, [](const std::weak_ptr<TaskContext>& c) { return c.expired(); });
        children_.push_back(child);
        if (isAbandoned()) {
            already = Interruption::abandon;
        } else if (isCancelled()) {
            already = Interruption::cancel;
        }
    }
    if (already) child->interrupt(*already);
    return child;
}

}  // namespace harrowmet::detail
