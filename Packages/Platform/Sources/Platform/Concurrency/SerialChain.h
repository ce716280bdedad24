#pragma once

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskScope.h"

#include <deque>
#include <memory>
#include <mutex>

namespace harrowmet {

/// Runs asynchronous jobs one after another in submission order: a job starts only when the previous
/// one has ended, even when that one suspends (sleeps, awaits a reply) on the way. The jobs run on the
/// chain's executor and belong to the chain: destroying it abandons the running job and drops the
/// waiting ones; their submitters' tasks then throw TaskCancelled.
class SerialChain {
public:
    explicit SerialChain(Executor& executor);
    SerialChain(const SerialChain&) = delete;
    SerialChain& operator=(const SerialChain&) = delete;
    ~SerialChain();

    /// Queues `job` now, whether or not the returned task is ever awaited. Awaiting it returns once the
    /// job has run, with its result or its exception. The job belongs to the chain, not to the awaiter:
    /// cancelling the awaiter neither cancels the job nor ends the await early. Thread-safe.
    template <class T>
    Task<T> submit(Task<T> job) {
        OneShot<detail::Outcome<T>> outcome;
        enqueue(detail::deliver(std::move(job), outcome.producer()));
        return detail::awaitDelivery<T>(outcome);
    }

private:
    struct State {
        std::mutex mutex;
        std::deque<Task<void>> waiting;
        bool running = false;
        bool closed = false;

        /// The next job, or an empty task (and not running any more) when there is none.
        Task<void> next();
    };

    void enqueue(Task<void> step);
    static Task<void> drain(std::shared_ptr<State> state);

    Executor& executor_;
    std::shared_ptr<State> state_;
    TaskScope scope_;
};

}  // namespace harrowmet
