/*
 * Keeps posted jobs in a mutex-guarded queue and runs them only on the thread that calls runOne or
 * runUntilIdle.
 */
#include "Platform/Concurrency/ManualExecutor.h"

#include <utility>

namespace harrowmet {

ManualExecutor::~ManualExecutor() {
    // Destroying a job may post another (a dropped resumption answers its awaiter): repeat until none.
    for (;;) {
        // Swapped out so that the jobs are destroyed after the lock is released; a post from a
        // job's destructor would otherwise deadlock.
        std::deque<Job> discarded;
        {
            std::lock_guard lock(mutex_);
            discarded.swap(jobs_);
        }
        if (discarded.empty()) return;
    }
}

void ManualExecutor::post(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
}

bool ManualExecutor::runOne() {
    Job job;
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return false;
        // Taken off the queue before it runs, unlocked, so the job can post.
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    runJob(job);
    return true;
}

std::size_t ManualExecutor::runUntilIdle(std::size_t limit) {
    std::size_t count = 0;
    while (count < limit && runOne()) ++count;
    return count;
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

}  // namespace harrowmet
