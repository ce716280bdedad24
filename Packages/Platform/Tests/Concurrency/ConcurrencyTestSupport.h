#pragma once

#include "Platform/Concurrency/Executor.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harrowmet::testing {

/// A coroutine local that counts its destruction: shows whether a task's frame has gone.
class FrameProbe {
public:
    explicit FrameProbe(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
    FrameProbe(const FrameProbe&) = delete;
    FrameProbe& operator=(const FrameProbe&) = delete;
    ~FrameProbe() { destroyed_->fetch_add(1); }

private:
    std::atomic<int>* destroyed_;
};

/// Polls `done` every 100 µs of real time; false when it still fails after `timeout`. Only for tests that
/// involve real threads, where the condition normally holds within microseconds.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

/// Collects the messages of exceptions handed to the uncaught-exception handler while it exists.
class CapturedUncaught {
public:
    CapturedUncaught() {
        previous_ = setUncaughtExceptionHandler([this](std::exception_ptr error) {
            std::string message = "?";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                message = e.what();
            } catch (...) {
            }
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
        });
    }
    CapturedUncaught(const CapturedUncaught&) = delete;
    CapturedUncaught& operator=(const CapturedUncaught&) = delete;
    ~CapturedUncaught() { setUncaughtExceptionHandler(std::move(previous_)); }

    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    UncaughtExceptionHandler previous_;
};

}  // namespace harrowmet::testing
