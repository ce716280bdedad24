#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {

struct LogEntry {
    LogLevel level;
    LogCategory category;
    std::string message;

    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

/// Keeps every entry, for tests. Levels less urgent than the minimum are off, judged by journal
/// priority as the real sinks do (so a minimum of error leaves warning on).
class CapturingLogSink final : public LogSink {
public:
    explicit CapturingLogSink(LogLevel minimum = LogLevel::debug) : maximumPriority_(journalPriority(minimum)) {}

    bool isEnabled(LogLevel level, LogCategory) const override {
        std::lock_guard lock(mutex_);
        return journalPriority(level) <= maximumPriority_;
    }
    void write(LogLevel level, LogCategory category, std::string_view message) override {
        std::lock_guard lock(mutex_);
        entries_.push_back({level, category, std::string(message)});
    }

    void setMinimumLevel(LogLevel minimum) {
        std::lock_guard lock(mutex_);
        maximumPriority_ = journalPriority(minimum);
    }
    std::vector<LogEntry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    /// The messages alone, in order.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (const LogEntry& entry : entries_) result.push_back(entry.message);
        return result;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    int maximumPriority_;
    std::vector<LogEntry> entries_;
};

/// Installs a sink for the life of a scope (a test) and puts the previous one back.
class ScopedLogSink {
public:
    explicit ScopedLogSink(std::shared_ptr<LogSink> sink) : previous_(Log::sink()) { Log::setSink(std::move(sink)); }
    ~ScopedLogSink() { Log::setSink(previous_); }
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

private:
    std::shared_ptr<LogSink> previous_;
};

}  // namespace harrowmet
