#pragma once

#include "Platform/Concurrency/Executor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace harrowmet {

/// A strand with its own worker thread: jobs run one at a time, in post order, off the caller's thread.
/// It serialises an object that must not be used from two threads at once (the database connection, a
/// snapshot distributor).
class SerialQueue final : public Executor {
public:
    /// `name` labels the worker thread (the first 15 bytes show in ps and debuggers).
    explicit SerialQueue(std::string name);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    /// Runs every job already queued (and those they post) so that no submitted work is lost, then joins
    /// the worker. Must not be called from one of its own jobs.
    ~SerialQueue() override;

    void post(Job job) override;

    const std::string& name() const { return name_; }

private:
    void work();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool closing_ = false;
    bool idle_ = false;  // the worker waits for a job
    std::atomic<int> posting_{0};  // posts that may still touch `wake_`
    std::thread worker_;  // last: starts after the members it uses exist
};

}  // namespace harrowmet
