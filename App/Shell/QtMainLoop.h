#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Application/Launch/MainLoop.h"

namespace harrowmet {

/// The Qt event loop as the services' main executor: a posted job is a queued event on a receiver
/// object of the main thread, so jobs run in posting order between the toolkit's own events.
class QtMainLoop final : public Executor, public MainLoop {
public:
    QtMainLoop();
    ~QtMainLoop() override;

    void post(Job job) override;
    Executor& executor() override { return *this; }
    void run() override;
    void stop() override;
    bool runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout) override;
    void discardQueued() override;

private:
    class Receiver;
    friend class Receiver;
    void runPosted(Job& job) { runJob(job); }

    std::mutex mutex_;
    Receiver* receiver_;
    std::atomic<std::uint64_t> posted_{0};
    bool isClosed_ = false;
};

}  // namespace harrowmet
