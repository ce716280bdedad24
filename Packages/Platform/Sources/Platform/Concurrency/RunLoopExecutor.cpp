#include "Platform/Concurrency/RunLoopExecutor.h"

#include <thread>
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
        if (discarded.empty()) break;
    }
    // A post whose job has run may not have returned yet: it still notifies.
    while (posting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void RunLoopExecutor::post(Job job) {
    // Notified after the lock is let go, and only when a run sleeps: a thread woken under the lock would
    // at once sleep again on it. The job may have run (and its owner destroyed this loop) before the
    // notification, so the destructor waits for every post to return.
    posting_.fetch_add(1, std::memory_order_relaxed);
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        wake = sleepers_ > 0;
    }
    if (wake) wake_.notify_one();
    posting_.fetch_sub(1, std::memory_order_release);
}

void RunLoopExecutor::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            while (pendingStops_ == 0 && jobs_.empty()) {
                ++sleepers_;
                wake_.wait(lock);
                --sleepers_;
            }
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
    std::lock_guard lock(mutex_);  // notified under the lock: once the stop is counted the loop may go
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
            bool expired = false;
            while (jobs_.empty() && !expired) {
                ++sleepers_;
                expired = wake_.wait_until(lock, deadline) == std::cv_status::timeout;
                --sleepers_;
            }
            if (jobs_.empty()) break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        runJob(job);
    }
    return done();
}

}  // namespace harrowmet
