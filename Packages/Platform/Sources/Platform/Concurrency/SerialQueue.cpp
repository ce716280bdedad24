#include "Platform/Concurrency/SerialQueue.h"

#include <cassert>
#include <pthread.h>
#include <utility>

namespace harrowmet {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)), worker_([this] { work(); }) {}

SerialQueue::~SerialQueue() {
    assert(!isCurrent() && "a SerialQueue cannot be destroyed by one of its own jobs");
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    worker_.join();
    // A post whose job has run may not have returned yet: it still notifies.
    while (posting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void SerialQueue::post(Job job) {
    // Notified after the lock is let go, and only when the worker sleeps: a worker woken under the lock
    // would at once sleep again on it. The job may have run (and its owner destroyed this queue) before
    // the notification, so the destructor waits for every post to return.
    posting_.fetch_add(1, std::memory_order_relaxed);
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        wake = idle_;
    }
    if (wake) wake_.notify_one();
    posting_.fetch_sub(1, std::memory_order_release);
}

void SerialQueue::work() {
    // Thread names are limited to 15 bytes.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            while (!closing_ && jobs_.empty()) {
                idle_ = true;
                wake_.wait(lock);
                idle_ = false;
            }
            if (jobs_.empty()) return;  // closing, and everything queued has run
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        runJob(job);
    }
}

}  // namespace harrowmet
