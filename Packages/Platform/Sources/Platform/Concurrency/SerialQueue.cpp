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
}

void SerialQueue::post(Job job) {
    // Notified under the lock: once the job can be taken the poster no longer touches this executor,
    // so the executor may be destroyed as soon as the job has run.
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
}

void SerialQueue::work() {
    // Thread names are limited to 15 bytes.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // closing, and everything queued has run
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        runJob(job);
    }
}

}  // namespace harrowmet
