#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace harrowmet {

/// A move-only unit of work. std::function would force every capture to be copyable, and jobs often
/// carry one-shot state (a coroutine resumption, a moved-in value).
class Job {
public:
    Job() noexcept = default;
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, Job> && std::is_invocable_r_v<void, std::decay_t<F>&>)
    Job(F&& function)  // NOLINT(google-explicit-constructor): lambdas convert implicitly, as to std::function
        : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(function))) {}
    Job(Job&&) noexcept = default;
    Job& operator=(Job&&) noexcept = default;

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    void operator()() { impl_->call(); }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Model final : Concept {
        template <class G>
        explicit Model(G&& g) : function(std::forward<G>(g)) {}
        void call() override { function(); }
        F function;
    };
    std::unique_ptr<Concept> impl_;
};

/// Where work runs. Every executor of this platform is serial: jobs run one at a time, in the order they
/// were posted (FIFO), and `post` never runs the job inside the call, even when called from a job of the
/// same executor. An executor must outlive everything that may still post to it (tasks, timers, and the
/// clocks holding timers of tasks that run on it: a sleep whose timer is dropped posts the destruction of
/// its task). An executor that discards jobs when destroyed must accept posts made while it destroys
/// them (a discarded job may post another) and discard those too.
class Executor {
public:
    virtual ~Executor() = default;

    /// Queues `job` behind every job posted before it. Thread-safe.
    virtual void post(Job job) = 0;

    /// Whether the caller is running inside a job of this executor.
    virtual bool isCurrent() const;

protected:
    /// Runs one job as a job of this executor: `isCurrent` holds meanwhile, and an exception that escapes
    /// the job goes to the uncaught-exception handler instead of out of the loop.
    void runJob(Job& job);
};

/// Receives exceptions that escaped a job or a spawned task. The default writes one line to stderr.
using UncaughtExceptionHandler = std::function<void(std::exception_ptr)>;

/// Installs `handler` (an empty one restores the default) and returns the one it replaces. Thread-safe.
UncaughtExceptionHandler setUncaughtExceptionHandler(UncaughtExceptionHandler handler);

/// Hands `error` to the current handler.
void reportUncaughtException(std::exception_ptr error) noexcept;

}  // namespace harrowmet
