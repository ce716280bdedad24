#pragma once

#include <cstdint>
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

/// What a watched descriptor is to be ready for, and what it was ready for: a set of these bits (the
/// transport reads through watches and leaves waiting for room to write to its I/O thread).
namespace Readiness {
constexpr unsigned readable = 1;
}  // namespace Readiness

/// Called with the readiness a watched descriptor has (see Executor::watch).
using WatchHandler = std::function<void(unsigned ready)>;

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

    /// An executor whose thread waits for descriptors itself calls `handler` as one of its jobs whenever
    /// `fd` is ready for something in `interest` (Readiness bits; an error or a hang-up counts as readable),
    /// and again at its next look for as long as it stays so: the handler takes what is there or changes
    /// the interest. The data then wakes the thread that handles it, with no thread in between. Returns a
    /// token for setInterest and unwatch, or 0 when this executor cannot watch (the default): the caller
    /// then waits for the descriptor elsewhere. Thread-safe.
    virtual std::uint64_t watch(int fd, unsigned interest, WatchHandler handler);
    /// Changes what the watch of `token` waits for (0: nothing, for now). Thread-safe.
    virtual void setInterest(std::uint64_t token, unsigned interest);
    /// Ends the watch of `token` before its descriptor is closed: no call starts after this returns (one
    /// already starting on the executor's thread, when called from another, may still run). Thread-safe.
    virtual void unwatch(std::uint64_t token);

protected:
    /// Runs one job as a job of this executor: `isCurrent` holds meanwhile, and an exception that escapes
    /// the job goes to the uncaught-exception handler instead of out of the loop.
    void runJob(Job& job);
    /// As runJob, for a watch's handler.
    void runWatch(const WatchHandler& handler, unsigned ready);
};

/// Receives exceptions that escaped a job or a spawned task. The default writes one line to stderr.
using UncaughtExceptionHandler = std::function<void(std::exception_ptr)>;

/// Installs `handler` (an empty one restores the default) and returns the one it replaces. Thread-safe.
UncaughtExceptionHandler setUncaughtExceptionHandler(UncaughtExceptionHandler handler);

/// Hands `error` to the current handler.
void reportUncaughtException(std::exception_ptr error) noexcept;

}  // namespace harrowmet
