#pragma once

// Progress of the three stages that hold the machine's launches and opens: the reader of the fanotify
// group, the converter that builds the requests and the enforcer that decides them. A stage that holds
// work and makes no progress for `stallLimit` has stopped: every event it holds is past its deadline and
// every later one will be, so the service is better ended (closing the fanotify group releases every
// event) and started afresh.
//
// The reader calls `pulse` on every turn of its loop (at least twice a second); while no stage has
// stopped, that sends WATCHDOG=1 to the service manager, whose WatchdogSec then catches a reader that
// stops turning. `startWatching` adds the process's own watchdog thread for machines without systemd;
// while no reader runs (the kernel client not open yet, or gone) that thread tells the manager instead.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "Platform/Concurrency/Clock.h"

namespace harrowmet {

class EventPathWatchdog {
public:
    enum class Stage { reader, converter, enforcer };
    static constexpr std::size_t stageCount = 3;

    struct Options {
        /// How long a stage may hold work without progress.
        Duration stallLimit = std::chrono::seconds(30);
        /// How often the service manager is told (and the own watchdog looks).
        Duration interval = std::chrono::seconds(1);
        /// Sends WATCHDOG=1; the default is sd_notify.
        std::function<void()> notify;
    };

    explicit EventPathWatchdog(Options options);
    EventPathWatchdog(const EventPathWatchdog&) = delete;
    EventPathWatchdog& operator=(const EventPathWatchdog&) = delete;
    /// Stops the own watchdog thread.
    ~EventPathWatchdog();

    /// Work reached an idle stage: its clock starts (a stage already waiting keeps its start).
    void waiting(Stage stage, Instant now);
    /// The stage took or finished work: its clock starts again, or stops when nothing is left.
    void progressed(Stage stage, bool moreWaiting, Instant now);
    /// The reader's turn: it is alive; tells the manager when no stage has stopped.
    void pulse(Instant now);
    /// The reader and converter ended (the source stopped): nothing of theirs is watched any more.
    void detachReader();

    /// The first stage that has stopped at `now`.
    std::optional<Stage> stalled(Instant now) const;

    /// The process's own watchdog: a thread that looks every interval and calls `onStall` once, for the
    /// first stage that stopped (the reader too). Once.
    void startWatching(std::function<void(Stage)> onStall);

    const Options& options() const { return options_; }
    static std::string_view name(Stage stage);

private:
    static std::int64_t ticks(Instant instant) { return instant.time_since_epoch().count(); }

    const Options options_;
    // Per stage: since when it holds work without progress, in clock ticks; 0 while idle.
    std::array<std::atomic<std::int64_t>, stageCount> waitingSince_{};
    std::atomic<std::int64_t> lastNotified_{0};
    std::atomic<bool> readerAttached_{false};

    void notify(Instant now);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    std::thread watcher_;
};

}  // namespace harrowmet
