#pragma once

#include "Platform/Concurrency/DescriptorPoller.h"
#include "Platform/Concurrency/Executor.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace harrowmet {

/// A strand with its own worker thread: jobs run one at a time, in post order, off the caller's thread.
/// It serialises an object that must not be used from two threads at once (the database connection, a
/// snapshot distributor). Its thread also waits for the descriptors watched on it (see Executor::watch).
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
    std::uint64_t watch(int fd, unsigned interest, WatchHandler handler) override;
    void setInterest(std::uint64_t token, unsigned interest) override;
    void unwatch(std::uint64_t token) override;

    const std::string& name() const { return name_; }

private:
    void work();

    std::string name_;
    detail::DescriptorPoller poller_;
    std::mutex mutex_;
    std::deque<Job> jobs_;
    bool closing_ = false;
    bool idle_ = false;        // the worker waits for a job
    bool wakePending_ = false;  // a post has woken the idle worker already
    std::atomic<int> posting_{0};  // posts that may still touch `poller_`
    std::thread worker_;  // last: starts after the members it uses exist
};

}  // namespace harrowmet
