/*
 * Detects a stalled event path from one atomic start time per stage, written by the stages without
 * a lock. Both the manager's notification and the watchdog thread judge those times through
 * `stalled`: the first is withheld during a stall, the second reports it once and ends. The mutex
 * serves only the thread's wait and its shutdown.
 */
#include "EndpointKit/Service/EventPathWatchdog.h"

#include <pthread.h>

#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/SystemExtensions/ServiceNotification.h"

namespace harrowmet {

EventPathWatchdog::EventPathWatchdog(Options options) : options_(std::move(options)) {}

// The flag is set under the mutex so the watcher cannot miss it between its check and its wait.
// The join lets a running `onStall` finish, so the object must not be destroyed from inside that
// callback.
EventPathWatchdog::~EventPathWatchdog() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
}

void EventPathWatchdog::waiting(Stage stage, Instant now) {
    std::int64_t idle = 0;
    // Replaces only 0: work arriving at 5 s and again at 9 s leaves the start at 5 s, so steady
    // arrivals cannot hide a stall.
    waitingSince_[static_cast<std::size_t>(stage)].compare_exchange_strong(idle, ticks(now), std::memory_order_relaxed);
}

void EventPathWatchdog::progressed(Stage stage, bool moreWaiting, Instant now) {
    waitingSince_[static_cast<std::size_t>(stage)].store(moreWaiting ? ticks(now) : 0, std::memory_order_relaxed);
}

void EventPathWatchdog::pulse(Instant now) {
    // Once turning, the reader is expected to keep turning: its clock never stops.
    progressed(Stage::reader, true, now);
    readerAttached_.store(true, std::memory_order_relaxed);
    notify(now);
}

void EventPathWatchdog::detachReader() {
    readerAttached_.store(false, std::memory_order_relaxed);
    // The enforcer's clock is left alone, as it may still hold work.
    progressed(Stage::reader, false, ContinuousClock::now());
    progressed(Stage::converter, false, ContinuousClock::now());
}

void EventPathWatchdog::notify(Instant now) {
    const std::int64_t last = lastNotified_.load(std::memory_order_relaxed);
    // With a 1 s interval and pulses at 0, 0.5 and 1 s, the middle one is dropped. A stored 0
    // means nothing was sent yet.
    if (last != 0 && ticks(now) - last < options_.interval.count()) return;
    if (stalled(now)) return;  // the manager's watchdog ends us if our own does not
    lastNotified_.store(ticks(now), std::memory_order_relaxed);
    if (options_.notify) {
        options_.notify();
    } else {
        ServiceNotification::watchdog();
    }
}

std::optional<EventPathWatchdog::Stage> EventPathWatchdog::stalled(Instant now) const {
    for (std::size_t i = 0; i < stageCount; ++i) {
        const std::int64_t since = waitingSince_[i].load(std::memory_order_relaxed);
        // The limit itself still passes: with 30 s, a stage counts as stopped only beyond it. When
        // several have stopped, the earliest in `Stage` order is returned.
        if (since != 0 && ticks(now) - since > options_.stallLimit.count()) return static_cast<Stage>(i);
    }
    return std::nullopt;
}

void EventPathWatchdog::startWatching(std::function<void(Stage)> onStall) {
    // A finished but unjoined thread is still joinable, so a second call does nothing even after a
    // stall was reported.
    if (watcher_.joinable() || !onStall) return;
    watcher_ = std::thread([this, onStall = std::move(onStall)] {
        ::pthread_setname_np(::pthread_self(), "event-watchdog");
        std::unique_lock lock(mutex_);
        while (!ending_) {
            // An early wake-up is harmless: it only brings the next look forward, and `notify`
            // limits its own rate.
            wake_.wait_for(lock, options_.interval);
            if (ending_) return;
            const Instant now = ContinuousClock::now();
            if (!readerAttached_.load(std::memory_order_relaxed)) notify(now);
            if (const auto stage = stalled(now)) {
                // Released so the callback runs without the mutex and a destructor on another
                // thread can set `ending_` meanwhile.
                lock.unlock();
                Log::endpointSecurity().fault("The event path stopped: the " + std::string(name(*stage)) +
                                              " made no progress for " +
                                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                                 options_.stallLimit).count()) +
                                              " s");
                onStall(*stage);
                return;
            }
        }
    });
}

std::string_view EventPathWatchdog::name(Stage stage) {
    switch (stage) {
        case Stage::reader: return "event reader";
        case Stage::converter: return "event converter";
        case Stage::enforcer: return "enforcer";
    }
    return "event path";
}

}  // namespace harrowmet
