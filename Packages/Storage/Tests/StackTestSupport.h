#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsyncTestSupport.h"
#include "Storage/StorageStack.h"

namespace harrowmet::testing {

/// A clock the test sets; shared by copies, readable from the database queue.
class TestClock {
public:
    explicit TestClock(double seconds = 1000) : seconds_(std::make_shared<std::atomic<double>>(seconds)) {}
    void set(double seconds) { seconds_->store(seconds); }
    StorageClock clock() const {
        return [s = seconds_] { return Date::fromSecondsSince1970(s->load()); };
    }

private:
    std::shared_ptr<std::atomic<double>> seconds_;
};

/// Keeps every entry written to a StorageLog, as "level: message" lines.
class CapturedLog {
public:
    StorageLog log() {
        auto state = state_;
        return StorageLog{
            [state](std::string_view m) { state->add("info: " + std::string(m)); },
            [state](std::string_view m) { state->add("notice: " + std::string(m)); },
            [state](std::string_view m, std::exception_ptr) { state->add("error: " + std::string(m)); },
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }
    bool contains(const std::string& prefix) const {
        for (const auto& line : lines())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
        void add(std::string line) {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace harrowmet::testing
