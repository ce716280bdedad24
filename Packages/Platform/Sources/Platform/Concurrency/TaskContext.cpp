/*
 * Carries a task from its first resumption to the end of its frames, and spreads cancellation or
 * abandonment through scopes, tasks and their children. Each posted step travels as a Resumption
 * that owns the context, so running it resumes the frame and dropping it destroys the task.
 * Interruptions set flags under the task's mutex, then reach the current wait and the children
 * with that mutex released. A wait or child registered later reads the same flags under the same
 * mutex, so an interruption is not lost between the two.
 */
#include "Platform/Concurrency/TaskContext.h"

#include "Platform/Concurrency/WakeUp.h"

#include <optional>
#include <utility>

namespace harrowmet::detail {

namespace {

/// A posted resumption of one frame (or, without a frame, the destruction of the task). Discarded unrun
/// (its executor went away), it destroys the task: nothing else will ever resume the frame, and its
/// memory and locals would leak.
class Resumption {
public:
    Resumption(std::shared_ptr<TaskContext> context, std::coroutine_handle<> frame)
        : context_(std::move(context)), frame_(frame) {}
    // Empties the source's context, so destroying a moved-from Resumption leaves the task alone.
    Resumption(Resumption&& other) noexcept : context_(std::move(other.context_)), frame_(other.frame_) {}
    Resumption& operator=(Resumption&&) = delete;
    ~Resumption() {
        if (context_) context_->destroyTask();
    }
    void operator()() {
        // Taken out first, so the destructor that follows a run finds no context and does not
        // destroy a task that is merely suspended again.
        std::shared_ptr<TaskContext> context = std::move(context_);
        if (frame_) {
            context->resumeNow(frame_);
        } else {
            context->destroyTask();
        }
    }

private:
    std::shared_ptr<TaskContext> context_;
    std::coroutine_handle<> frame_;
};

}  // namespace

void ScopeState::add(const std::shared_ptr<TaskContext>& task) {
    bool abandoned = false;
    {
        // Adding the task and reading the flag under one lock closes the race with interruptAll:
        // either its copy holds this task, or the flag is seen here. Only abandonment is
        // remembered; a task added after a cancel starts uncancelled.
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

void TaskContext::startHere(std::coroutine_handle<> root) {
    root_ = root;
    // Keeps the context alive while the first step runs, as a posted resumption would.
    std::shared_ptr<TaskContext> self = shared_from_this();
    resumeNow(root);
}

void TaskContext::post(std::coroutine_handle<> frame) { executor_.post(Resumption(shared_from_this(), frame)); }

void TaskContext::postDestruction() { executor_.post(Resumption(shared_from_this(), {})); }

void TaskContext::resumeNow(std::coroutine_handle<> frame) {
    // The frame handle may dangle once the root is destroyed, so it must not be touched before
    // this check.
    if (!root_) return;  // the task is gone already
    if (isAbandoned()) {
        destroyTask();
        return;
    }
    frame.resume();
}

void TaskContext::destroyTask() {
    // Clearing the root first makes a second or nested call, such as one from a Resumption dropped
    // later, return without effect.
    std::coroutine_handle<> root = std::exchange(root_, {});
    if (!root) return;
    // The frames hold references to this context; keep it alive until they are gone.
    std::shared_ptr<TaskContext> self = shared_from_this();
    clearWaiting(nullptr);
    finished_.store(true, std::memory_order_release);
    root.destroy();
}

void TaskContext::rootFinished() {
    // Only forgets the handle: the caller, finishRoot, destroys the frame itself.
    root_ = {};
    clearWaiting(nullptr);
    finished_.store(true, std::memory_order_release);
}

void TaskContext::interrupt(Interruption how) {
    std::shared_ptr<WaitState> wait;
    std::vector<std::weak_ptr<TaskContext>> children;
    {
        std::lock_guard lock(mutex_);
        if (isFinished()) return;
        // An abandon sets both flags, so cancel then abandon passes twice, while a cancel after an
        // abandon stops here.
        const bool already = how == Interruption::abandon ? isAbandoned() : isCancelled();
        if (already) return;
        cancelled_.store(true, std::memory_order_release);
        if (how == Interruption::abandon) abandoned_.store(true, std::memory_order_release);
        wait = waiting_.lock();
        children = children_;
    }
    // Outside the lock: ending the wait posts to an executor and may cancel a timer.
    if (wait) wait->interrupt(how);
    for (const auto& weakChild : children) {
        if (std::shared_ptr<TaskContext> child = weakChild.lock()) child->interrupt(how);
    }
}

void TaskContext::setWaiting(const std::shared_ptr<WaitState>& wait) {
    std::optional<Interruption> already;
    {
        std::lock_guard lock(mutex_);
        waiting_ = wait;
        waitingAddress_ = wait.get();
        // Tested before cancellation because an abandoned task also counts as cancelled, and the
        // stronger interruption must win.
        if (isAbandoned()) {
            already = Interruption::abandon;
        } else if (isCancelled()) {
            already = Interruption::cancel;
        }
    }
    if (already) wait->interrupt(*already);
}

void TaskContext::clearWaiting(const WaitState* wait) {
    std::weak_ptr<WaitState> dropped;  // released outside the lock
    std::lock_guard lock(mutex_);
    // A wait that ends late must not unregister a newer one; null clears whichever is registered.
    if (wait && waitingAddress_ != wait) return;
    dropped = std::exchange(waiting_, {});
    waitingAddress_ = nullptr;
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
    // The scope may already have interrupted the child; repeating it is harmless because interrupt
    // ignores what is already set.
    if (already) child->interrupt(*already);
    return child;
}

}  // namespace harrowmet::detail
