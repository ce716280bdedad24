#include "Platform/Concurrency/RunLoopExecutor.h"

#include <utility>

namespace harrowmet {

RunLoopExecutor::~RunLoopExecutor() {
    // Destroying a job may post another (a dropped resumption answers its awaiter): repeat until none.
    for (;;) {
        std::deque<Job> discarded;
        {
            std::lock_guard lock(mutex_);
            discarded.swap(jobs_);
        }
        if (discarded.empty()) return;
    }
}

void RunLoopExecutor::post(Job job) {
    // Notified under the lock: once the job can be taken the poster no longer touches this executor,
    // so the executor may be destroyed as soon as the job has run.
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
}

void RunLoopExecutor::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return pendingStops_ > 0 || !jobs_.empty(); });
            if (pendingStops_ > 0) {
                --pendingStops_;
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        runJob(job);
    }
}

void RunLoopExecutor::stop() {
    std::lock_guard lock(mutex_);  // notified under the lock, as in post
    ++pendingStops_;
    wake_.notify_all();
}

bool RunLoopExecutor::runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        Job job;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait_until(lock, deadline, [this] { return !jobs_.empty(); })) break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        runJob(job);
    }
    return done();
}

}  // namespace harrowmet
