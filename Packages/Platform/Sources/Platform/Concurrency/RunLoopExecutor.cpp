#include "Platform/Concurrency/RunLoopExecutor.h"

#include <thread>
#include <utility>
#include <vector>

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
    // A post whose job has run may not have returned yet: it still wakes.
    while (posting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void RunLoopExecutor::post(Job job) {
    // Woken after the lock is let go, and only when a run sleeps (once until it is up): a thread woken
    // under the lock would at once sleep again on it. The job may have run (and its owner destroyed
    // this loop) before the wake-up, so the destructor waits for every post to return.
    posting_.fetch_add(1, std::memory_order_relaxed);
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        wake = sleepers_ > 0 && !std::exchange(wakePending_, true);
    }
    if (wake) poller_.wake();
    posting_.fetch_sub(1, std::memory_order_release);
}

std::uint64_t RunLoopExecutor::watch(int fd, unsigned interest, WatchHandler handler) {
    return poller_.watch(fd, interest, std::move(handler));
}

void RunLoopExecutor::setInterest(std::uint64_t token, unsigned interest) { poller_.setInterest(token, interest); }

void RunLoopExecutor::unwatch(std::uint64_t token) { poller_.unwatch(token); }

RunLoopExecutor::Turn RunLoopExecutor::turn(std::optional<std::chrono::steady_clock::time_point> deadline,
                                            bool honourStops) {
    Job job;
    bool sleep = false;
    std::optional<std::chrono::nanoseconds> timeout = std::chrono::nanoseconds::zero();
    {
        std::lock_guard lock(mutex_);
        if (honourStops && pendingStops_ > 0) {
            --pendingStops_;
            return Turn::stopped;
        }
        if (jobs_.empty()) {
            if (deadline) {
                timeout = *deadline - std::chrono::steady_clock::now();
                if (*timeout <= std::chrono::nanoseconds::zero()) return Turn::timedOut;
            } else {
                timeout.reset();
            }
            ++sleepers_;
            sleep = true;
        } else if (jobsInARow_ < detail::DescriptorPoller::jobsBetweenLooks || !poller_.watching()) {
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
    }
    if (job) {
        ++jobsInARow_;
        runJob(job);
        return Turn::ranJob;
    }
    jobsInARow_ = 0;
    std::vector<detail::DescriptorPoller::Ready> ready;
    poller_.wait(timeout, ready);
    if (sleep) {
        std::lock_guard lock(mutex_);
        --sleepers_;
        wakePending_ = false;
    }
    for (const detail::DescriptorPoller::Ready& watch : ready)
        if (watch.handler->active.load()) runWatch(watch.handler->function, watch.readiness);
    return Turn::looked;
}

void RunLoopExecutor::run() {
    while (turn(std::nullopt, true) != Turn::stopped) {
    }
}

void RunLoopExecutor::stop() {
    std::lock_guard lock(mutex_);  // woken under the lock: once the stop is counted the loop may go
    ++pendingStops_;
    poller_.wake();
}

bool RunLoopExecutor::runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (turn(deadline, false) == Turn::timedOut) break;
    }
    return done();
}

}  // namespace harrowmet
