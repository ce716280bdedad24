#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsyncTestSupport.h"
#include "HarrowmetSupport/Logging/CapturingLogSink.h"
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

/// Captures what the store logs while it lives: installs a capturing sink as the process-wide log
/// sink and puts the previous one back when it goes. The entries of the storage category read as
/// "level: message" lines.
class CapturedLog {
public:
    CapturedLog() : scope_(sink_) {}

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const LogEntry& entry : sink_->entries())
            if (entry.category == LogCategory::storage)
                out.push_back(std::string(levelName(entry.level)) + ": " + entry.message);
        return out;
    }
    bool contains(const std::string& prefix) const {
        for (const auto& line : lines())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }

private:
    std::shared_ptr<CapturingLogSink> sink_ = std::make_shared<CapturingLogSink>();
    ScopedLogSink scope_;
};

}  // namespace harrowmet::testing
