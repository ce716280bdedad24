#include "Platform/Concurrency/SerialQueue.h"

#include <cassert>
#include <pthread.h>
#include <utility>
#include <vector>

namespace harrowmet {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)), worker_([this] { work(); }) {}

SerialQueue::~SerialQueue() {
    assert(!isCurrent() && "a SerialQueue cannot be destroyed by one of its own jobs");
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        wake = idle_;
    }
    if (wake) poller_.wake();
    worker_.join();
    // A post whose job has run may not have returned yet: it still wakes.
    while (posting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void SerialQueue::post(Job job) {
    // Woken after the lock is let go, and only when the worker sleeps (once until it is up): a worker
    // woken under the lock would at once sleep again on it. The job may have run (and its owner
    // destroyed this queue) before the wake-up, so the destructor waits for every post to return.
    posting_.fetch_add(1, std::memory_order_relaxed);
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        wake = idle_ && !std::exchange(wakePending_, true);
    }
    if (wake) poller_.wake();
    posting_.fetch_sub(1, std::memory_order_release);
}

// A worker asleep since before a watch began waits for its descriptor all the same: the set is shared.
std::uint64_t SerialQueue::watch(int fd, unsigned interest, WatchHandler handler) {
    return poller_.watch(fd, interest, std::move(handler));
}

void SerialQueue::setInterest(std::uint64_t token, unsigned interest) { poller_.setInterest(token, interest); }

void SerialQueue::unwatch(std::uint64_t token) { poller_.unwatch(token); }

void SerialQueue::work() {
    // Thread names are limited to 15 bytes.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::vector<detail::DescriptorPoller::Ready> ready;
    unsigned jobsInARow = 0;
    for (;;) {
        Job job;
        bool sleep = false;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) {
                if (closing_) return;  // everything queued has run
                idle_ = true;
                sleep = true;
            } else if (jobsInARow < detail::DescriptorPoller::jobsBetweenLooks || closing_ || !poller_.watching()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
        }
        if (job) {
            ++jobsInARow;
            runJob(job);
            continue;
        }
        jobsInARow = 0;
        poller_.wait(sleep ? std::nullopt : std::optional(std::chrono::nanoseconds::zero()), ready);
        if (sleep) {
            std::lock_guard lock(mutex_);
            idle_ = false;
            wakePending_ = false;
        }
        for (const detail::DescriptorPoller::Ready& watch : ready)
            if (watch.handler->active.load()) runWatch(watch.handler->function, watch.readiness);
        ready.clear();
    }
}

}  // namespace harrowmet
